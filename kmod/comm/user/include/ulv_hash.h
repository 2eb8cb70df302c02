/*
 * Intrusive hash tables.  ulv_hash_t keeps doubly linked buckets plus a
 * second list in insertion order; qor_hash_t keeps singly linked chains.
 * The caller embeds the links; only the bucket arrays (and the sort array
 * of qor_hash_sort) are allocated.  Nothing here locks.
 */
#ifndef ULV_HASH_H
#define ULV_HASH_H

#include "qor_types.h"
#include "ulv_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The bucket link alone; bucket operations take and return it. */
typedef ulv_dlist_t hash_elm_t;

/* Links of a record kept in a ulv_hash_t: bucket first, then insertion list. */
typedef struct ulv_hash_elm {
    ulv_dlist_t bucket_link;
    ulv_dlist_t list_link;
} ulv_hash_elm_t;

typedef struct ulv_hash {
    ulv_dlist_t list;    /* insertion-order list of list_links */
    ulv_dlist_t *bucket; /* num_buckets heads of bucket_links */
    int num_buckets;
    qor_u32 hash_elm;                                   /* number of elements */
    qor_u32 max_chain;                                  /* longest chain any search walked */
    qor_u32 bucket_sz;                                  /* size of the bucket array in bytes */
    int (*hash_func)(int num_buckets, hash_elm_t *elm); /* 0 .. num_buckets - 1 */
    int (*hash_compare)(hash_elm_t *a, hash_elm_t *b);  /* 0 on a match */
} ulv_hash_t;

typedef void (*hash_free_fn_t)(void *elm, size_t sz);

/* 0 on success, 1 (TE_FAIL) when the bucket array cannot be allocated; the
 * table then has no buckets and every later add is an assertion failure. */
int u_hash_init(ulv_hash_t *table, int size, int (*hfnc)(int, hash_elm_t *),
                int (*hcmp)(hash_elm_t *, hash_elm_t *));
int hash_init_no_wait(ulv_hash_t *table, int size, int (*hfnc)(int, hash_elm_t *),
                      int (*hcmp)(hash_elm_t *, hash_elm_t *));
void hash_free(ulv_hash_t *table, hash_free_fn_t free_fn, size_t sz);

int hash_add(ulv_hash_t *table, ulv_hash_elm_t *elm);
int hash_add_front(ulv_hash_t *table, ulv_hash_elm_t *elm);
int hash_add_sorted(ulv_hash_t *table, ulv_hash_elm_t *elm, int (*cmp_fn)(ulv_dlist_t *a, ulv_dlist_t *b));
int hash_add_elm(ulv_hash_t *table, hash_elm_t *elm);
int hash_add_elm_front(ulv_hash_t *table, hash_elm_t *elm);

hash_elm_t *hash_find(ulv_hash_t *table, hash_elm_t *probe);
hash_elm_t *hash_rm_elm(ulv_hash_t *table, hash_elm_t *probe);
ulv_hash_elm_t *hash_rm(ulv_hash_t *table, hash_elm_t *probe);
void hash_yank_elm(ulv_hash_t *table, ulv_hash_elm_t *elm);

ulv_hash_elm_t *hash_peek_from_list(ulv_hash_t *table);
ulv_hash_elm_t *hash_rm_from_list(ulv_hash_t *table);
ulv_hash_elm_t *hash_get_next_from_list(ulv_hash_t *table, ulv_hash_elm_t *elm);
ulv_hash_elm_t *hash_get_prev_from_list(ulv_hash_t *table, ulv_hash_elm_t *elm);
hash_elm_t *hash_peek_next_elm_in_bucket_order(ulv_hash_t *table, hash_elm_t *elm);

void hash_apply_func(ulv_hash_t *table, int (*func)(hash_elm_t *elm, void *arg), void *arg);
void hash_apply_func_onebucket(ulv_hash_t *table, int bucket_num, int (*func)(hash_elm_t *elm, void *arg),
                               void *arg);
void hash_move_elm_from_list(ulv_hash_t *table, ulv_dlist_t *newlst,
                             int (*cmp_func)(ulv_hash_elm_t *elm, void *arg), void *arg);
qor_u32 hash_element_count(ulv_hash_t *table);
void hash_print(ulv_hash_t *table);
void debug_hash_print(ulv_hash_t *table);

/* ---- qor_hash_t: singly linked chains ---- */

typedef struct qor_hash {
    int h_num_bucket;
    int h_elm;                                        /* number of elements */
    int h_chain;                                      /* longest chain walked */
    int (*h_func)(int num_buckets, link_ptr_t *link); /* 0 .. h_num_bucket - 1 */
    int (*h_cmp)(link_ptr_t *a, link_ptr_t *b);       /* 0 when equal */
    link_ptr_t *h_bucket;                             /* h_num_bucket chain heads */
} qor_hash_t;

typedef int (*qor_hash_sort_cmp_t)(const void *a, const void *b);

/* 1 on success, 0 when the chain heads cannot be allocated. */
qor_bool qor_hash_init(qor_hash_t *tab, int size, int (*h_func)(int, link_ptr_t *),
                       int (*h_cmp)(link_ptr_t *, link_ptr_t *));
void qor_hash_free(qor_hash_t *tab, hash_free_fn_t free_fn, size_t sz);
void qor_hash_add(qor_hash_t *tab, link_ptr_t *link);
link_ptr_t *qor_hash_find(qor_hash_t *tab, link_ptr_t *link);
link_ptr_t *qor_hash_rm(qor_hash_t *tab, link_ptr_t *link);
void qor_hash_apply_func(qor_hash_t *tab, void (*func)(link_ptr_t *link, void *arg), void *arg);
/* *retval gets cmp_func(data, e) for each element compared: 0 is a match,
 * -1 goes on, any other value stops the search at e. */
link_ptr_t *qor_hash_find_func(qor_hash_t *tab, int *retval, void *data,
                               int (*hash_func)(int num_buckets, void *data),
                               int (*cmp_func)(void *data, link_ptr_t *e));
/* Sorts pointers to all elements with sort_fn (the shape of qsort) into
 * result (or a temporary array) and calls sort_cb on each in order.
 * Returns 0, or 1 (TE_FAIL) when the temporary array cannot be allocated. */
int qor_hash_sort(qor_hash_t *tab, link_ptr_t **result, void *arg,
                  void (*sort_fn)(void *base, size_t num, size_t size, qor_hash_sort_cmp_t cmp),
                  void (*sort_cb)(link_ptr_t *link, void *arg), qor_hash_sort_cmp_t cmp_func);

#ifdef __cplusplus
}
#endif

#endif /* ULV_HASH_H */
