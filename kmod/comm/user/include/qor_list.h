/*
 * Pooled lists: a doubly linked list of the caller's data pointers held in
 * nodes from one process-wide pool that grows on demand and never shrinks.
 * A list may be kept sorted.  Lists are not locked; the pool is.
 */
#ifndef QOR_LIST_H
#define QOR_LIST_H

#include <stddef.h>

#include "qor_lock.h"
#include "qor_types.h"
#include "ulv_list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct list_elm {
    struct list_elm *next; /* first: free nodes are chained through it */
    struct list_elm *prev;
    void *data;
} list_elm_t, *list_elm_p;

typedef struct list {
    list_elm_t *head;
    list_elm_t *tail;
    int (*sort_fn)(list_elm_p a, list_elm_p b); /* NULL: unsorted */
    int nelm;
} list_t, *list_p;

/* The node pool shared by every list of the process. */
typedef struct ulst_ctrl {
    int ulst_cnt;               /* nodes in the pool */
    ulv_slist_root_t ulst_head; /* free nodes */
    qor_mutex_t ulst_mtx;
} ulst_ctrl_t;

extern ulst_ctrl_t lst_node;
extern int lst_init;

typedef bool (*filter_t)(void *element, void *argument);
typedef void (*destructor_t)(void *element);
typedef void (*visitor_t)(void *element, void *argument);

/* The first list_init or list_init_sorted of the process sets up the pool
 * and must not race with another. */
void list_init(list_t *list);
void list_init_sorted(list_t *list, int (*sort_fn)(list_elm_p a, list_elm_p b));

/* The add operations return the new node (the cookie for list_rm_elm), or
 * NULL with the list unchanged when no node can be had. */
list_elm_p list_add_back(list_t *list, void *data);
list_elm_p list_add_front(list_t *list, void *data);
list_elm_p list_add_sorted(list_t *list, void *data);

void *list_rm_front(list_t *list);
void *list_peek_front(list_t *list);
int list_default_compare(void *a, void *b);
void *list_find(list_t *list, void *data, int (*cmp)(void *d, void *data));
void *list_rm_matching(list_t *list, void *data, int (*cmp)(void *d, void *data));
void *list_rm_elm(list_t *list, list_elm_p cookie);
void list_join(list_t *root, list_t *old);
qor_i32 list_wrap_index(list_t *list, qor_i32 index);
list_elm_p list_get_element_by_index(list_t *list, qor_i32 index);
void list_free(list_t *list, size_t freedata);
void list_destroy(list_t *list, size_t element_size, destructor_t element_destructor);
void list_remove_elements(list_t *list, filter_t filter, void *filter_argument, size_t element_size,
                          destructor_t element_destructor);
list_t *list_slice(list_t *list, size_t element_size, qor_i32 start, qor_i32 end, qor_i32 stride,
                   list_t *out);
void *list_to_array(list_t *list, size_t element_size, void *out);
void list_visit_elements(list_t *list, visitor_t visitor, void *visitor_argument);

list_elm_p list_alloc_node(void);
void list_free_node(list_elm_p node);

#ifdef __cplusplus
}
#endif

#endif /* QOR_LIST_H */
