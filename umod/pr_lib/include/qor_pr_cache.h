/*
 * Cached repository tables: an in-process hashed copy of a table's
 * entries, filled inside a transaction and then looked up, walked and
 * deleted from without ioctls.  The cache never writes back.  Hashing and
 * comparison are the owner's, on entries seen as pr_keyvalue_t.  No locks:
 * one thread owns a cached table at a time.
 */
#ifndef QOR_PR_CACHE_H
#define QOR_PR_CACHE_H

#include "qor_pr.h"
#include "ulv_hash.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PR_CACHE_NO_NODE 253

typedef int (*pr_valid_entry_fn)(pr_keyvalue_t *kv);
typedef int (*pr_hash_fn)(int num_buckets, pr_keyvalue_t *kv);
typedef int (*pr_hash_cmp_fn)(pr_keyvalue_t *a, pr_keyvalue_t *b);

/* Where a walk in progress goes on: the entry after the one its callback
 * has, in insertion order or in one bucket; a delete moves it past an
 * entry it removes. */
typedef struct pr_cached_walk_pos {
    ulv_hash_elm_t *next;
    struct pr_cached_walk_pos *outer; /* the walk this one runs inside */
    ulv_dlist_t *bucket;              /* the bucket walked; NULL: the list */
} pr_cached_walk_pos_t;

typedef struct pr_cached_table {
    pr_valid_entry_fn valid_entry;
    pr_hash_fn hash_func;
    pr_hash_cmp_fn hash_cmp;
    int pr_state;
    node_t pr_node;
    ulv_hash_t pr_entries;
    pr_cached_walk_pos_t *pr_walks; /* walks in progress, innermost first */
} pr_cached_table_t;

/* One allocation: the fixed part, the key padded to 8 bytes, the value. */
typedef struct pr_cached_entry {
    ulv_hash_elm_t pr_link;
    struct pr_cached_table *p;
    qor_u32 keylen;
    qor_u32 valuelen;
    qor_u8 data[];
} pr_cached_entry_t;

QOR_PR_STATIC_ASSERT(offsetof(pr_cached_entry_t, pr_link) == 0, "pr_link first");
QOR_PR_STATIC_ASSERT(offsetof(pr_cached_entry_t, data) % 8 == 0, "data aligned");

pr_cached_table_t *pr_create_cached_table(int num_buckets, pr_valid_entry_fn valid_entry,
                                          pr_hash_fn hash_func, pr_hash_cmp_fn hash_cmp);
pr_error_t pr_populate_cache(pr_cached_table_t *p, pr_tableid *tableid, pr_transid *transid,
                             int max_cache_entries, int *entries_cnt_over_max);
void pr_add_cached_entry(pr_cached_table_t *p, pr_keyvalue_t *k);
/* 0 and ret_k pointing into the cached entry, 1 when none matches. */
int pr_find_cached_entry(pr_cached_table_t *p, pr_keyvalue_t *k, pr_keyvalue_t *ret_k);
int pr_delete_cached_entry(pr_cached_table_t *p, pr_keyvalue_t *k);
void pr_delete_all_entries(pr_cached_table_t *p);
void pr_cached_walk(pr_cached_table_t *p, pr_iterate_cb_t walk_cb, void *arg);
void pr_cached_walk_bucket(pr_cached_table_t *p, int bucket_num, pr_iterate_cb_t walk_cb, void *arg);

#ifdef __cplusplus
}
#endif

#endif /* QOR_PR_CACHE_H */
