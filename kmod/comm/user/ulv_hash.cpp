/*
 * Intrusive hash tables: ulv_hash_t (doubly linked buckets plus an
 * insertion-order list) and qor_hash_t (singly linked chains).  A bucket
 * function's result outside 0 .. buckets - 1 is an assertion failure.
 * Allocation failures of the bucket arrays and of the sort array are
 * reported to the caller.
 */
#include "ulv_hash.h"

#include <cstddef>
#include <cstdint>

#include "qor_memory.h"
#include "qor_print.h"

namespace {

constexpr int ULV_HASH_FAIL = 1; /* TE_FAIL */

inline ulv_hash_elm_t *elm_of_list_link(ulv_dlist_t *l)
{
    // Steps back from the embedded link to its element. Valid only for a link inside an element,
    // so callers first rule out the list head.
    return reinterpret_cast<ulv_hash_elm_t *>(reinterpret_cast<char *>(l) -
                                              offsetof(ulv_hash_elm_t, list_link));
}

inline ulv_hash_elm_t *elm_of_bucket_link(hash_elm_t *b)
{
    // The cast needs no offset while bucket_link is the first member; hash_rm depends on that
    // layout.
    static_assert(offsetof(ulv_hash_elm_t, bucket_link) == 0, "bucket link first");
    return reinterpret_cast<ulv_hash_elm_t *>(b);
}

} // namespace

/* ---- ulv_hash_t ---- */

static int hash_bucket_index(ulv_hash_t *table, hash_elm_t *elm)
{
    int index = table->hash_func(table->num_buckets, elm);

    QOR_ASSERT(0 <= index && index < table->num_buckets);
    return index;
}

static int hash_init_common(ulv_hash_t *table, int size, int wait, int (*hfnc)(int, hash_elm_t *),
                            int (*hcmp)(hash_elm_t *, hash_elm_t *))
{
    /* bucket_sz is 32 bits wide: a larger array cannot be described. */
    size_t bytes = size > 0 ? static_cast<size_t>(size) * sizeof(ulv_dlist_t) : 0;
    // With 16-byte links, 2^28 buckets need 2^32 bytes, one more than UINT32_MAX, and are refused;
    // a size of 0 or less gives 0 bytes and is refused too.
    bool fits = bytes != 0 && bytes <= UINT32_MAX;

    table->num_buckets = size;
    table->hash_elm = 0;
    table->max_chain = 0;
    table->bucket_sz = static_cast<qor_u32>(bytes);
    table->hash_func = hfnc;
    table->hash_compare = hcmp;
    dlist_init(&table->list);
    table->bucket = fits ? static_cast<ulv_dlist_t *>(qor_alloc(bytes, wait, 0)) : nullptr;
    if (table->bucket == nullptr) {
        /* No buckets: any later add or find is an index assertion. */
        table->num_buckets = 0;
        table->bucket_sz = 0;
        return ULV_HASH_FAIL;
    }
    for (int i = 0; i < size; i++)
        dlist_init(&table->bucket[i]);
    return 0;
}

extern "C" int u_hash_init(ulv_hash_t *table, int size, int (*hfnc)(int, hash_elm_t *),
                           int (*hcmp)(hash_elm_t *, hash_elm_t *))
{
    return hash_init_common(table, size, 1, hfnc, hcmp);
}

extern "C" int hash_init_no_wait(ulv_hash_t *table, int size, int (*hfnc)(int, hash_elm_t *),
                                 int (*hcmp)(hash_elm_t *, hash_elm_t *))
{
    return hash_init_common(table, size, 0, hfnc, hcmp);
}

// Each element is unlinked before free_fn gets it, so the walk does not touch released memory.
// free_fn receives the bucket link, not the list link. With a null free_fn only the bucket array
// is released. A second call returns at once because bucket is then null.
extern "C" void hash_free(ulv_hash_t *table, hash_free_fn_t free_fn, size_t sz)
{
    if (table->bucket == nullptr)
        return;
    if (free_fn != nullptr) {
        for (int i = 0; i < table->num_buckets; i++) {
            ulv_dlist_t *e;
            while ((e = dlist_rm_front(&table->bucket[i])) != nullptr)
                free_fn(e, sz);
        }
    }
    qor_free(table->bucket, table->bucket_sz);
    table->bucket = nullptr;
    table->num_buckets = 0;
}

// Links the bucket only, not table->list. Duplicates are not looked for: hash_find stops at the
// first match, so of two equal elements added here it returns the older one.
extern "C" int hash_add_elm(ulv_hash_t *table, hash_elm_t *elm)
{
    int index = hash_bucket_index(table, elm);

    table->hash_elm++;
    dlist_add_back(&table->bucket[index], elm);
    return 0;
}

extern "C" int hash_add_elm_front(ulv_hash_t *table, hash_elm_t *elm)
{
    int index = hash_bucket_index(table, elm);

    table->hash_elm++;
    dlist_add_front(&table->bucket[index], elm);
    return 0;
}

// Puts the element on both the insertion-order list and its bucket; hash_rm or hash_yank_elm takes
// it off both, while hash_rm_elm would leave it on the list.
extern "C" int hash_add(ulv_hash_t *table, ulv_hash_elm_t *elm)
{
    dlist_add_back(&table->list, &elm->list_link);
    return hash_add_elm(table, &elm->bucket_link);
}

extern "C" int hash_add_front(ulv_hash_t *table, ulv_hash_elm_t *elm)
{
    dlist_add_front(&table->list, &elm->list_link);
    return hash_add_elm_front(table, &elm->bucket_link);
}

// cmp_fn orders only table->list, which must already be sorted by it; the bucket still gets the
// element at its back.
extern "C" int hash_add_sorted(ulv_hash_t *table, ulv_hash_elm_t *elm,
                               int (*cmp_fn)(ulv_dlist_t *a, ulv_dlist_t *b))
{
    dlist_add_sorted(&table->list, &elm->list_link, cmp_fn);
    return hash_add_elm(table, &elm->bucket_link);
}

extern "C" hash_elm_t *hash_find(ulv_hash_t *table, hash_elm_t *probe)
{
    ulv_dlist_t *bucket = &table->bucket[hash_bucket_index(table, probe)];
    // Counts comparisons, so max_chain is the deepest search so far, not the longest bucket: with
    // five elements, a match on the second counts 2 and a miss counts 5.
    qor_u32 compared = 0;
    hash_elm_t *found = nullptr;

    for (ulv_dlist_t *e = bucket->next; e != bucket; e = e->next) {
        compared++;
        if (table->hash_compare(probe, e) == 0) {
            found = e;
            break;
        }
    }
    if (compared > table->max_chain)
        table->max_chain = compared;
    return found;
}

extern "C" hash_elm_t *hash_rm_elm(ulv_hash_t *table, hash_elm_t *probe)
{
    hash_elm_t *e = hash_find(table, probe);

    if (e != nullptr) {
        dlist_rm(e);
        table->hash_elm--;
    }
    return e;
}

// For elements added through hash_add, hash_add_front or hash_add_sorted: the match is treated as
// a whole ulv_hash_elm_t, and its list_link is unlinked too.
extern "C" ulv_hash_elm_t *hash_rm(ulv_hash_t *table, hash_elm_t *probe)
{
    hash_elm_t *e = hash_rm_elm(table, probe);

    if (e == nullptr)
        return nullptr;
    ulv_hash_elm_t *elm = elm_of_bucket_link(e);
    dlist_rm(&elm->list_link);
    return elm;
}

// Does no search, so elm must be in this table: the count drops whatever its links say.
extern "C" void hash_yank_elm(ulv_hash_t *table, ulv_hash_elm_t *elm)
{
    table->hash_elm--;
    dlist_rm(&elm->list_link);
    dlist_rm(&elm->bucket_link);
}

extern "C" ulv_hash_elm_t *hash_peek_from_list(ulv_hash_t *table)
{
    ulv_dlist_t *l = dlist_peek_front(&table->list);

    return l != nullptr ? elm_of_list_link(l) : nullptr;
}

extern "C" ulv_hash_elm_t *hash_rm_from_list(ulv_hash_t *table)
{
    ulv_hash_elm_t *elm = hash_peek_from_list(table);

    if (elm != nullptr)
        hash_yank_elm(table, elm);
    return elm;
}

// A null elm starts at the front, and null comes back after the last element. Fetch the next
// element before removing elm: dlist_rm points a link at itself, so asking afterwards would return
// elm again.
extern "C" ulv_hash_elm_t *hash_get_next_from_list(ulv_hash_t *table, ulv_hash_elm_t *elm)
{
    if (table == nullptr)
        return nullptr;
    ulv_dlist_t *l = elm == nullptr ? table->list.next : elm->list_link.next;
    return l != &table->list ? elm_of_list_link(l) : nullptr;
}

extern "C" ulv_hash_elm_t *hash_get_prev_from_list(ulv_hash_t *table, ulv_hash_elm_t *elm)
{
    if (table == nullptr)
        return nullptr;
    ulv_dlist_t *l = elm == nullptr ? table->list.prev : elm->list_link.prev;
    return l != &table->list ? elm_of_list_link(l) : nullptr;
}

static hash_elm_t *hash_first_from_bucket(ulv_hash_t *table, int index)
{
    for (; index < table->num_buckets; index++) {
        if (!dlist_empty(&table->bucket[index]))
            return table->bucket[index].next;
    }
    return nullptr;
}

// Keeps no position: the bucket is found again by hashing elm, so elm must still be linked and
// still hash to the bucket it was added to.
extern "C" hash_elm_t *hash_peek_next_elm_in_bucket_order(ulv_hash_t *table, hash_elm_t *elm)
{
    if (elm == nullptr)
        return hash_first_from_bucket(table, 0);

    int index = hash_bucket_index(table, elm);
    if (elm->next != &table->bucket[index])
        return elm->next;
    return hash_first_from_bucket(table, index + 1);
}

// Stops when func returns nonzero, or after as many calls as there were elements at the start,
// which spares the scan of the remaining empty buckets.
extern "C" void hash_apply_func(ulv_hash_t *table, int (*func)(hash_elm_t *elm, void *arg), void *arg)
{
    qor_u32 count = table->hash_elm;
    qor_u32 calls = 0;

    if (count == 0)
        return;
    for (int i = 0; i < table->num_buckets; i++) {
        ulv_dlist_t *bucket = &table->bucket[i];
        ulv_dlist_t *e = bucket->next;
        while (e != bucket) {
            // Read before the call, so func may unlink or free e, but not the element after it.
            ulv_dlist_t *next = e->next;
            if (func(e, arg) != 0 || ++calls == count)
                return;
            e = next;
        }
    }
}

extern "C" void hash_apply_func_onebucket(ulv_hash_t *table, int bucket_num,
                                          int (*func)(hash_elm_t *elm, void *arg), void *arg)
{
    if (table->hash_elm == 0 || bucket_num < 0 || bucket_num >= table->num_buckets)
        return;
    ulv_dlist_t *bucket = &table->bucket[bucket_num];
    ulv_dlist_t *e = bucket->next;
    while (e != bucket) {
        ulv_dlist_t *next = e->next;
        if (func(e, arg) != 0)
            return;
        e = next;
    }
}

// A nonzero cmp_func result selects the element. It leaves its bucket and the count as well as the
// list, and joins newlst through the same list_link, in the same relative order.
extern "C" void hash_move_elm_from_list(ulv_hash_t *table, ulv_dlist_t *newlst,
                                        int (*cmp_func)(ulv_hash_elm_t *elm, void *arg), void *arg)
{
    for (ulv_dlist_t *curr = table->list.next; curr != &table->list; curr = curr->next) {
        ulv_hash_elm_t *elm = elm_of_list_link(curr);
        if (cmp_func(elm, arg) != 0)
            continue;

        // Kept because curr is about to join newlst: the loop resumes from prev, whose next is by
        // then the element after the removed one. For the first element prev is the list head.
        ulv_dlist_t *prev = curr->prev;
        QOR_ASSERT(prev->next == curr);
        QOR_ASSERT(&elm->list_link == curr);
        QOR_ASSERT(!dlist_empty(&elm->bucket_link));
        table->hash_elm--;
        dlist_rm(&elm->bucket_link);
        dlist_rm(curr);
        QOR_ASSERT(prev->next != curr);
        dlist_add_back(newlst, curr);
        curr = prev;
    }
}

extern "C" qor_u32 hash_element_count(ulv_hash_t *table)
{
    return table->hash_elm;
}

extern "C" void hash_print(ulv_hash_t *table)
{
    qor_cprint("Size: 0x%x, hash_elm: 0x%x, max_chain: 0x%x\n", static_cast<unsigned>(table->num_buckets),
               table->hash_elm, table->max_chain);
    for (int i = 0; i < table->num_buckets; i++) {
        if (dlist_empty(&table->bucket[i])) {
            qor_cprint("<empty>\n");
        } else {
            qor_cprint("<%5d> ", i);
            dlist_print(&table->bucket[i]);
        }
    }
}

extern "C" void debug_hash_print(ulv_hash_t *table)
{
    hash_print(table);
}

/* ---- qor_hash_t ---- */

static int qor_hash_chain_index(qor_hash_t *tab, int bucket)
{
    QOR_ASSERT(bucket < tab->h_num_bucket);
    QOR_ASSERT(bucket >= 0);
    return bucket;
}

// Returns 1 on success and 0 on failure, whereas u_hash_init returns 0 on success.
extern "C" qor_bool qor_hash_init(qor_hash_t *tab, int size, int (*h_func)(int, link_ptr_t *),
                                  int (*h_cmp)(link_ptr_t *, link_ptr_t *))
{
    tab->h_elm = 0;
    tab->h_chain = 0;
    tab->h_num_bucket = size;
    tab->h_func = h_func;
    tab->h_cmp = h_cmp;
    tab->h_bucket =
        size > 0 ? static_cast<link_ptr_t *>(qor_alloc(static_cast<size_t>(size) * sizeof(link_ptr_t), 1, 0))
                 : nullptr;
    if (tab->h_bucket == nullptr) {
        tab->h_num_bucket = 0;
        return 0;
    }
    for (int i = 0; i < size; i++)
        elist_init(&tab->h_bucket[i]);
    return 1;
}

extern "C" void qor_hash_free(qor_hash_t *tab, hash_free_fn_t free_fn, size_t sz)
{
    if (tab->h_bucket == nullptr)
        return;
    if (free_fn != nullptr) {
        for (int i = 0; i < tab->h_num_bucket; i++) {
            link_ptr_t *l;
            while ((l = elist_rm_front(&tab->h_bucket[i])) != nullptr)
                free_fn(l, sz);
        }
    }
    // The size is computed from h_num_bucket, so that field is cleared only after the release.
    qor_free(tab->h_bucket, static_cast<size_t>(tab->h_num_bucket) * sizeof(link_ptr_t));
    tab->h_bucket = nullptr;
    tab->h_num_bucket = 0;
}

// New links go to the front of the chain, so qor_hash_find returns the latest of several equal
// links.
extern "C" void qor_hash_add(qor_hash_t *tab, link_ptr_t *link)
{
    int bucket = qor_hash_chain_index(tab, tab->h_func(tab->h_num_bucket, link));

    tab->h_elm++;
    elist_add_front(&tab->h_bucket[bucket], link);
}

extern "C" link_ptr_t *qor_hash_find(qor_hash_t *tab, link_ptr_t *link)
{
    int bucket = qor_hash_chain_index(tab, tab->h_func(tab->h_num_bucket, link));
    int compared = 0;
    link_ptr_t *found = nullptr;

    for (link_ptr_t *e = tab->h_bucket[bucket].next; e != nullptr; e = e->next) {
        compared++;
        // The stored link is the first argument here, while hash_find passes the probe first.
        if (tab->h_cmp(e, link) == 0) {
            found = e;
            break;
        }
    }
    if (compared > tab->h_chain)
        tab->h_chain = compared;
    return found;
}

extern "C" link_ptr_t *qor_hash_rm(qor_hash_t *tab, link_ptr_t *link)
{
    int bucket = qor_hash_chain_index(tab, tab->h_func(tab->h_num_bucket, link));
    link_ptr_t *e = elist_rm(&tab->h_bucket[bucket], link, tab->h_cmp);

    if (e != nullptr)
        tab->h_elm--;
    return e;
}

// func must not unlink or free e, since its next is read only after the call.
extern "C" void qor_hash_apply_func(qor_hash_t *tab, void (*func)(link_ptr_t *link, void *arg), void *arg)
{
    for (int i = 0; i < tab->h_num_bucket; i++) {
        for (link_ptr_t *e = tab->h_bucket[i].next; e != nullptr; e = e->next)
            func(e, arg);
    }
}

// Searches by a bare key. hash_func must give the bucket that h_func gives for the wanted link.
// cmp_func returns -1 to go on; any other value, 0 included, ends the search and stays in *retval.
// On a miss *retval is -1, or unchanged if the chain was empty.
extern "C" link_ptr_t *qor_hash_find_func(qor_hash_t *tab, int *retval, void *data,
                                          int (*hash_func)(int num_buckets, void *data),
                                          int (*cmp_func)(void *data, link_ptr_t *e))
{
    int bucket = qor_hash_chain_index(tab, hash_func(tab->h_num_bucket, data));
    int compared = 0;

    for (link_ptr_t *e = tab->h_bucket[bucket].next; e != nullptr; e = e->next) {
        compared++;
        *retval = cmp_func(data, e);
        if (*retval != -1)
            return e;
    }
    if (compared > tab->h_chain)
        tab->h_chain = compared;
    return nullptr;
}

// Sorts an array of link pointers; the chains keep their order. A caller's result array must have
// room for h_elm pointers; with a null result a temporary array is used, and only sort_cb sees the
// order. An empty table or a null sort_fn returns 0 without any callback.
extern "C" int qor_hash_sort(qor_hash_t *tab, link_ptr_t **result, void *arg,
                             void (*sort_fn)(void *base, size_t num, size_t size, qor_hash_sort_cmp_t cmp),
                             void (*sort_cb)(link_ptr_t *link, void *arg), qor_hash_sort_cmp_t cmp_func)
{
    if (sort_fn == nullptr || tab->h_elm <= 0)
        return 0;

    size_t count = static_cast<size_t>(tab->h_elm);
    size_t bytes = count * sizeof(link_ptr_t *);
    link_ptr_t **array = result;
    if (array == nullptr) {
        array = static_cast<link_ptr_t **>(qor_alloc(bytes, 1, 0));
        if (array == nullptr)
            return ULV_HASH_FAIL;
    }

    size_t n = 0;
    // The count bounds both loops, so the array cannot be overrun if the chains hold more links
    // than h_elm says.
    for (int i = 0; i < tab->h_num_bucket && n < count; i++) {
        for (link_ptr_t *e = tab->h_bucket[i].next; e != nullptr && n < count; e = e->next)
            array[n++] = e;
    }
    sort_fn(array, n, sizeof(link_ptr_t *), cmp_func);
    if (sort_cb != nullptr) {
        for (size_t i = 0; i < n; i++)
            sort_cb(array[i], arg);
    }
    if (result == nullptr)
        qor_free(array, bytes);
    return 0;
}
