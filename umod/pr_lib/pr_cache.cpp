/*
 * Cached repository tables: entries copied out of an open table into an
 * intrusive hash with an insertion-order list.  An entry is one
 * zero-filled allocation (fixed part, key padded to 8 bytes, value); the
 * hash's adapters show each entry to the owner's functions as a
 * pr_keyvalue_t whose key and value point into it.  Entries with the same
 * key are kept side by side (filling twice, or adding one already there).
 * A walk's callback may delete any entries, the one fetched as next
 * included: each delete moves the walks in progress past what it removes.
 */
#include <string.h>

#include "pr_impl.h"
#include "qor_pr_cache.h"
#include "qor_pr_client.h"

namespace {

qor_u32 padded(qor_u32 keylen)
{
    return (keylen + 7u) & ~7u;
}

size_t entry_size(qor_u32 keylen, qor_u32 valuelen)
{
    return sizeof(pr_cached_entry_t) + padded(keylen) + valuelen;
}

pr_cached_entry_t *entry_of(hash_elm_t *elm)
{
    return reinterpret_cast<pr_cached_entry_t *>(elm);
}

pr_keyvalue_t view(pr_cached_entry_t *e)
{
    return {nullptr, nullptr, e->keylen, e->valuelen, e->data, e->data + padded(e->keylen)};
}

int hash_adapter(int num_buckets, hash_elm_t *elm)
{
    pr_cached_entry_t *e = entry_of(elm);
    pr_keyvalue_t kv = view(e);
    return e->p->hash_func(num_buckets, &kv);
}

int cmp_adapter(hash_elm_t *a, hash_elm_t *b)
{
    pr_cached_entry_t *ea = entry_of(a), *eb = entry_of(b);
    pr_keyvalue_t ka = view(ea), kb = view(eb);
    return ea->p->hash_cmp(&ka, &kb);
}

pr_cached_entry_t *make_entry(pr_cached_table_t *p, const pr_keyvalue_t *k)
{
    size_t sz = entry_size(k->keylen, k->valuelen);
    auto *e = static_cast<pr_cached_entry_t *>(qor_alloc(sz, 1, 1));
    e->p = p;
    e->keylen = k->keylen;
    e->valuelen = k->valuelen;
    if (k->keylen > 0)
        memcpy(e->data, k->key, k->keylen);
    if (k->valuelen > 0)
        memcpy(e->data + padded(k->keylen), k->value, k->valuelen);
    return e;
}

void free_entry(pr_cached_entry_t *e)
{
    qor_free(e, entry_size(e->keylen, e->valuelen));
}

/* The entry after e in the order walk w goes. */
ulv_hash_elm_t *walk_after(pr_cached_table_t *p, const pr_cached_walk_pos_t *w, ulv_hash_elm_t *e)
{
    if (w->bucket == nullptr)
        return hash_get_next_from_list(&p->pr_entries, e);
    ulv_dlist_t *n = e->bucket_link.next; // bucket_link comes first
    return n != w->bucket ? reinterpret_cast<ulv_hash_elm_t *>(n) : nullptr;
}

/* Before elm leaves the table (every entry: elm null): the walks in
 * progress go on past it. */
void walks_skip(pr_cached_table_t *p, ulv_hash_elm_t *elm)
{
    for (pr_cached_walk_pos_t *w = p->pr_walks; w != nullptr; w = w->outer)
        if (elm == nullptr)
            w->next = nullptr;
        else if (w->next == elm)
            w->next = walk_after(p, w, elm);
}

/* Calls walk_cb for each entry from first on, in the list's order or the
 * bucket's, until it returns non-zero. */
void walk(pr_cached_table_t *p, ulv_dlist_t *bucket, ulv_hash_elm_t *first, pr_iterate_cb_t walk_cb,
          void *arg)
{
    pr_cached_walk_pos_t pos = {nullptr, p->pr_walks, bucket};
    p->pr_walks = &pos;
    for (ulv_hash_elm_t *e = first; e != nullptr; e = pos.next) {
        pos.next = walk_after(p, &pos, e);
        pr_keyvalue_t kv = view(reinterpret_cast<pr_cached_entry_t *>(e));
        if (walk_cb(&kv, arg) != 0)
            break;
    }
    p->pr_walks = pos.outer;
}

struct fill_ctx {
    pr_cached_table_t *p;
    int max;
    int over;
};

int fill_one(pr_keyvalue_t *kv, void *arg)
{
    auto *c = static_cast<fill_ctx *>(arg);
    if (c->p->valid_entry(kv) == 0)
        return 0;
    if ((int)hash_element_count(&c->p->pr_entries) >= c->max)
        c->over++;
    else
        pr_add_cached_entry(c->p, kv);
    return 0;
}

} // namespace

extern "C" {

pr_cached_table_t *pr_create_cached_table(int num_buckets, pr_valid_entry_fn valid_entry,
                                          pr_hash_fn hash_func, pr_hash_cmp_fn hash_cmp)
{
    auto *p = static_cast<pr_cached_table_t *>(qor_alloc(sizeof(pr_cached_table_t), 1, 1));
    p->valid_entry = valid_entry;
    p->hash_func = hash_func;
    p->hash_cmp = hash_cmp;
    p->pr_state = 0;
    p->pr_node = PR_CACHE_NO_NODE;
    u_hash_init(&p->pr_entries, num_buckets, hash_adapter, cmp_adapter);
    return p;
}

pr_error_t pr_populate_cache(pr_cached_table_t *p, pr_tableid *tableid, pr_transid *transid,
                             int max_cache_entries, int *entries_cnt_over_max)
{
    p->pr_state = pr_get_state_node(&p->pr_node);
    fill_ctx c = {p, max_cache_entries, 0};
    pr_error_t err = pr_iterate_open_table(tableid, transid, fill_one, &c);
    if (entries_cnt_over_max != nullptr)
        *entries_cnt_over_max = c.over;
    return err;
}

void pr_add_cached_entry(pr_cached_table_t *p, pr_keyvalue_t *k)
{
    hash_add(&p->pr_entries, &make_entry(p, k)->pr_link);
}

int pr_find_cached_entry(pr_cached_table_t *p, pr_keyvalue_t *k, pr_keyvalue_t *ret_k)
{
    pr_cached_entry_t *probe = make_entry(p, k);
    hash_elm_t *found = hash_find(&p->pr_entries, &probe->pr_link.bucket_link);
    free_entry(probe);
    if (found == nullptr)
        return 1;
    pr_keyvalue_t kv = view(entry_of(found));
    ret_k->key = kv.key;
    ret_k->value = kv.value;
    ret_k->keylen = kv.keylen;
    ret_k->valuelen = kv.valuelen;
    return 0;
}

int pr_delete_cached_entry(pr_cached_table_t *p, pr_keyvalue_t *k)
{
    pr_cached_entry_t *probe = make_entry(p, k);
    hash_elm_t *e2 = hash_find(&p->pr_entries, &probe->pr_link.bucket_link);
    int rc = 1;
    if (e2 != nullptr) {
        walks_skip(p, &entry_of(e2)->pr_link);
        hash_elm_t *e3 = &hash_rm(&p->pr_entries, &probe->pr_link.bucket_link)->bucket_link;
        PR_ASSERT(e3 == e2);
        free_entry(entry_of(e2));
        rc = 0;
    }
    free_entry(probe);
    return rc;
}

void pr_delete_all_entries(pr_cached_table_t *p)
{
    walks_skip(p, nullptr);
    while (ulv_hash_elm_t *elm = hash_peek_from_list(&p->pr_entries)) {
        ulv_hash_elm_t *e = hash_rm_from_list(&p->pr_entries);
        PR_ASSERT((void *)e == (void *)elm);
        free_entry(reinterpret_cast<pr_cached_entry_t *>(e));
    }
}

void pr_cached_walk(pr_cached_table_t *p, pr_iterate_cb_t walk_cb, void *arg)
{
    walk(p, nullptr, hash_get_next_from_list(&p->pr_entries, nullptr), walk_cb, arg);
}

void pr_cached_walk_bucket(pr_cached_table_t *p, int bucket_num, pr_iterate_cb_t walk_cb, void *arg)
{
    ulv_hash_t *t = &p->pr_entries;
    if (t->hash_elm == 0 || bucket_num < 0 || bucket_num >= t->num_buckets)
        return;
    ulv_dlist_t *head = &t->bucket[bucket_num];
    walk(p, head, head->next != head ? reinterpret_cast<ulv_hash_elm_t *>(head->next) : nullptr, walk_cb,
         arg);
}

} // extern "C"
