/*
 * Generic chained hash map.  New entries go to the end of their chain; when
 * the load passes the limit the map rehashes into a prime number of buckets
 * (doubling up to 100,000 buckets, then 100,000 more at a time), moving each
 * node to the front of its new chain.  Allocation failures of the map, its
 * chain arrays, its nodes and its key copies stop the process.
 */
#include "qor_hashtable.h"

#include <cstdio>
#include <cstdlib>

#include "qor_print.h"

namespace {

// Inclusive bound: a map of exactly 100,000 buckets still doubles. Beyond it, growth by a fixed
// step limits how much memory one rehash adds.
constexpr int HASHTABLE_DOUBLING_LIMIT = 100000;

// The unsigned remainder lies in 0 to buckets - 1. It depends on the current bucket count, so an
// index found before a rehash is worthless after it.
inline qor_u32 bucket_of(hashtable_t *t, void *key)
{
    return t->hash(key) % static_cast<qor_u32>(t->buckets);
}

// next_prime returns a prime strictly above its argument, so the count always rises: 10 buckets
// become next_prime(20) = 23.
int grown_bucket_count(int buckets)
{
    if (buckets <= HASHTABLE_DOUBLING_LIMIT)
        return next_prime(2 * buckets);
    return next_prime(buckets + HASHTABLE_DOUBLING_LIMIT);
}

// Relinks the existing nodes, so neither keys nor values are copied and pointers to nodes stay
// valid. Chain order and bucket indices change, which is why an iterator cannot survive a put that
// gets here.
void hashtable_rehash(hashtable_t *t)
{
    int new_buckets = grown_bucket_count(t->buckets);
    hashnode_t **new_t =
        static_cast<hashnode_t **>(calloc(static_cast<size_t>(new_buckets), sizeof(hashnode_t *)));
    QOR_ASSERT(new_t);

    for (int i = 0; i < t->buckets; i++) {
        hashnode_t *n = t->table[i];
        while (n != nullptr) {
            // Saved first, because linking the node into its new chain overwrites next.
            hashnode_t *next = n->next;
            // bucket_of would not do here: t->buckets still holds the old count until all nodes
            // have moved.
            qor_u32 b = t->hash(n->key) % static_cast<qor_u32>(new_buckets);
            n->next = new_t[b];
            new_t[b] = n;
            n = next;
        }
    }
    free(t->table);
    t->table = new_t;
    t->buckets = new_buckets;
}

// Only the one chain the key hashes to is searched, so hash and cmp must agree: keys that compare
// equal need equal hashes.
hashnode_t *hashtable_find(hashtable_t *t, void *key)
{
    for (hashnode_t *n = t->table[bucket_of(t, key)]; n != nullptr; n = n->next) {
        if (t->cmp(key, n->key) == 0)
            return n;
    }
    return nullptr;
}

/* Holds the map's lock for one operation. */
class hashtable_guard {
public:
    explicit hashtable_guard(hashtable_t *t) : t_(t) { qor_mutex_enter(&t_->lock); }
    ~hashtable_guard() { qor_mutex_exit(&t_->lock); }
    // A copy would release the same lock a second time when destroyed.
    hashtable_guard(const hashtable_guard &) = delete;
    hashtable_guard &operator=(const hashtable_guard &) = delete;

private:
    hashtable_t *t_;
};

} // namespace

extern "C" hashtable_t *new_hashtable(int buckets, float maximum_load_ratio, hashtable_hash_t hash,
                                      hashtable_cmp_t cmp, hashtable_new_key_t new_key,
                                      hashtable_delete_key_t delete_key)
{
    // The count is a divisor in bucket_of and in the load, so it can never be zero. It is used as
    // given; only a rehash makes it prime.
    QOR_ASSERT(buckets > 0);
    QOR_ASSERT(maximum_load_ratio > 0);

    hashtable_t *t = static_cast<hashtable_t *>(malloc(sizeof(hashtable_t)));
    QOR_ASSERT(t);
    // Zeroed memory makes each chain start out empty.
    t->table = static_cast<hashnode_t **>(calloc(static_cast<size_t>(buckets), sizeof(hashnode_t *)));
    QOR_ASSERT(t->table);
    t->buckets = buckets;
    t->size = 0;
    t->maximum_load_ratio = maximum_load_ratio;
    t->hash = hash;
    t->cmp = cmp;
    t->new_key = new_key;
    t->delete_key = delete_key;
    t->invalid_value = nullptr;
    qor_mutex_init(&t->lock);
    return t;
}

// Values are not freed, and the lock is not taken: no other thread may still be using the map.
extern "C" void delete_hashtable(hashtable_t *t)
{
    hashtable_clear(t);
    qor_mutex_destroy(&t->lock);
    free(t->table);
    free(t);
}

// Disposes of nodes and key copies but keeps the bucket array at its grown size, so the map can be
// filled again at once. Values remain the caller's business.
extern "C" void hashtable_clear(hashtable_t *t)
{
    for (int i = 0; i < t->buckets; i++) {
        hashnode_t *n = t->table[i];
        while (n != nullptr) {
            hashnode_t *next = n->next;
            t->delete_key(n->key);
            free(n);
            n = next;
        }
        t->table[i] = nullptr;
    }
    t->size = 0;
}

// Returns the replaced value when the key was present, with the stored key copy kept, and
// invalid_value when the entry is new.
extern "C" void *hashtable_put(hashtable_t *t, void *key, void *value)
{
    // n points at the link rather than the node, so when the loop runs out it is the empty link at
    // the chain's end, where the new node is hung.
    hashnode_t **n = &t->table[bucket_of(t, key)];

    for (; *n != nullptr; n = &(*n)->next) {
        if (t->cmp(key, (*n)->key) == 0) {
            void *old = (*n)->value;
            (*n)->value = value;
            return old;
        }
    }

    *n = static_cast<hashnode_t *>(malloc(sizeof(hashnode_t)));
    QOR_ASSERT(*n);
    hashnode_t *node = *n;
    node->key = t->new_key(key);
    /* A copy of a real key that comes back empty is a failed allocation. */
    QOR_ASSERT(node->key != NULL || key == NULL);
    node->value = value;
    node->next = nullptr;
    t->size++;

    // Checked after the insertion and strictly: with 10 buckets and a limit of 1.0, the tenth
    // entry fits and the eleventh (1.1) triggers the move to 23 buckets.
    if (static_cast<float>(t->size) / static_cast<float>(t->buckets) > t->maximum_load_ratio)
        hashtable_rehash(t);
    return t->invalid_value;
}

extern "C" void *hashtable_remove(hashtable_t *t, void *key)
{
    // Walking the links lets one assignment unhook a node at the head or in the middle of a chain
    // alike. The bucket array never shrinks.
    for (hashnode_t **n = &t->table[bucket_of(t, key)]; *n != nullptr; n = &(*n)->next) {
        hashnode_t *node = *n;
        if (t->cmp(key, node->key) == 0) {
            void *value = node->value;
            *n = node->next;
            t->delete_key(node->key);
            free(node);
            t->size--;
            return value;
        }
    }
    return t->invalid_value;
}

extern "C" void *hashtable_get(hashtable_t *t, void *key)
{
    hashnode_t *n = hashtable_find(t, key);

    // A stored value equal to invalid_value looks the same as a missing key;
    // hashtable_contains_key tells them apart.
    return n != nullptr ? n->value : t->invalid_value;
}

extern "C" bool hashtable_contains_key(hashtable_t *t, void *key)
{
    return hashtable_find(t, key) != nullptr;
}

extern "C" bool hashtable_is_empty(hashtable_t *t)
{
    return t->size == 0;
}

extern "C" int hashtable_size(hashtable_t *t)
{
    return t->size;
}

extern "C" int hashtable_buckets(hashtable_t *t)
{
    return t->buckets;
}

extern "C" float hashtable_load(hashtable_t *t)
{
    return static_cast<float>(t->size) / static_cast<float>(t->buckets);
}

extern "C" void hashtable_clear_mutex(hashtable_t *t)
{
    hashtable_guard g(t);
    hashtable_clear(t);
}

extern "C" void *hashtable_put_mutex(hashtable_t *t, void *key, void *value)
{
    hashtable_guard g(t);
    return hashtable_put(t, key, value);
}

extern "C" void *hashtable_remove_mutex(hashtable_t *t, void *key)
{
    hashtable_guard g(t);
    return hashtable_remove(t, key);
}

extern "C" void *hashtable_get_mutex(hashtable_t *t, void *key)
{
    // The lock covers the lookup only; it is released on return, so what the value points to needs
    // protection of its own.
    hashtable_guard g(t);
    return hashtable_get(t, key);
}

extern "C" bool hashtable_contains_key_mutex(hashtable_t *t, void *key)
{
    hashtable_guard g(t);
    return hashtable_contains_key(t, key);
}

extern "C" bool hashtable_is_empty_mutex(hashtable_t *t)
{
    hashtable_guard g(t);
    return hashtable_is_empty(t);
}

extern "C" int hashtable_size_mutex(hashtable_t *t)
{
    hashtable_guard g(t);
    return hashtable_size(t);
}

// For callers that need several steps, such as a whole iteration, under one lock. Between this and
// hashtable_unlock they use the plain operations, as the _mutex ones enter the same lock
// themselves.
extern "C" void hashtable_lock(hashtable_t *t)
{
    qor_mutex_enter(&t->lock);
}

extern "C" void hashtable_unlock(hashtable_t *t)
{
    qor_mutex_exit(&t->lock);
}

// Changes what later misses return, and what put returns for a new key. Stored entries are
// unaffected, and no lock is taken.
extern "C" void set_invalid_value(hashtable_t *t, void *value)
{
    t->invalid_value = value;
}

/* Position itr at the first entry of bucket i or of a later bucket. */
static void hashtable_itr_seek(hashtable_itr_t *itr, int i)
{
    for (; i < itr->t->buckets; i++) {
        if (itr->t->table[i] != nullptr) {
            itr->i = i;
            itr->n = itr->t->table[i];
            return;
        }
    }
    // The end state: a bucket index past the last one and no entry, which hashtable_has_next
    // reports as false. An empty map starts out here.
    itr->i = itr->t->buckets;
    itr->n = nullptr;
}

extern "C" hashtable_itr_t hashtable_iterator(hashtable_t *t)
{
    hashtable_itr_t itr;

    itr.t = t;
    hashtable_itr_seek(&itr, 0);
    return itr;
}

extern "C" bool hashtable_has_next(hashtable_itr_t *itr)
{
    return itr->n != nullptr;
}

// Must follow a true hashtable_has_next, since the current entry is dereferenced unchecked. Values
// come in bucket order, then chain order, not in order of insertion.
extern "C" void *hashtable_next(hashtable_itr_t *itr)
{
    void *value = itr->n->value;

    // The iterator moves on before returning, so it already points at the following entry while
    // the caller handles this one.
    if (itr->n->next != nullptr)
        itr->n = itr->n->next;
    else
        hashtable_itr_seek(itr, itr->i + 1);
    return value;
}

// Prints the chain length of every bucket, empty ones included, to show how evenly the hash
// spreads the keys. Takes no lock.
extern "C" void hashtable_print_buckets(hashtable_t *t)
{
    for (int i = 0; i < t->buckets; i++) {
        int len = 0;
        for (hashnode_t *n = t->table[i]; n != nullptr; n = n->next)
            len++;
        printf("[%d] %d\n", i, len);
    }
    printf("\n");
    hashtable_print_stats(t);
}

extern "C" void hashtable_print_stats(hashtable_t *t)
{
    printf("size: %d, buckets: %d, load: %f\n", t->size, t->buckets, static_cast<double>(hashtable_load(t)));
}
