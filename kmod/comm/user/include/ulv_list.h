/*
 * Intrusive list links: a circular doubly linked list (ulv_dlist_t), a
 * singly linked list kept with head and tail (ulv_slist_t with
 * ulv_slist_root_t) and a bare NULL-terminated chain (link_ptr_t).  The
 * caller embeds the link in its record; nothing here allocates or locks.
 */
#ifndef ULV_LIST_H
#define ULV_LIST_H

#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A list is a head link of its own; an empty list is a self-linked head. */
typedef struct ulv_dlist {
    struct ulv_dlist *next;
    struct ulv_dlist *prev;
} ulv_dlist_t;

typedef struct ulv_slist {
    struct ulv_slist *next;
} ulv_slist_t;

/* head comes first, so a root can stand in for a link whose next is head. */
typedef struct ulv_slist_root {
    ulv_slist_t *head;
    ulv_slist_t *tail;
} ulv_slist_root_t;

/* Bare chain: a head link whose next is the first element, NULL-terminated. */
typedef ulv_slist_t link_ptr_t;

/* Doubly linked lists */
void dlist_init(ulv_dlist_t *d);
int dlist_empty(ulv_dlist_t *d);
void dlist_add_front(ulv_dlist_t *d, ulv_dlist_t *e);
void dlist_add_back(ulv_dlist_t *d, ulv_dlist_t *e);
void dlist_rm(ulv_dlist_t *e);
ulv_dlist_t *dlist_peek_front(ulv_dlist_t *d);
ulv_dlist_t *dlist_rm_front(ulv_dlist_t *d);
void dlist_join(ulv_dlist_t *root, ulv_dlist_t *list);
void dlist_split(ulv_dlist_t *hdr, ulv_dlist_t *ptr, ulv_dlist_t *res);
/* Inserts e before the first element x with cmp_fn(e, x) <= 0. */
void dlist_add_sorted(ulv_dlist_t *list, ulv_dlist_t *e, int (*cmp_fn)(ulv_dlist_t *a, ulv_dlist_t *b));
/* Moves every e with cmp_func(e, arg) == 0 to the back of newlst. */
void dlist_move_elm(ulv_dlist_t *old, ulv_dlist_t *newlst, int (*cmp_func)(ulv_dlist_t *e, void *arg),
                    void *arg);
ulv_dlist_t *dlist_rm_for_each_loop(ulv_dlist_t **ptr);
void dlist_print(ulv_dlist_t *d);

/* Singly linked lists with root */
void slist_init(ulv_slist_root_t *root);
int slist_is_empty(ulv_slist_root_t *root);
void slist_add_front(ulv_slist_root_t *root, ulv_slist_t *e);
void slist_add_back(ulv_slist_root_t *root, ulv_slist_t *e);
ulv_slist_t *slist_rm_front(ulv_slist_root_t *root);
ulv_slist_t *slist_rm(ulv_slist_root_t *root, ulv_slist_t *e);
ulv_slist_t *slist_rm_matching(ulv_slist_root_t *root, int (*compare)(ulv_slist_t *e, void *arg), void *arg);
ulv_slist_t *slist_find_matching(ulv_slist_root_t *root, int (*compare)(ulv_slist_t *e, void *arg),
                                 void *arg);
int slist_move_elm(ulv_slist_root_t *root, ulv_slist_root_t *nlst, int (*sel_fn)(ulv_slist_t *e, void *arg),
                   void *arg);
void slist_join(ulv_slist_root_t *root, ulv_slist_root_t *old);
void slist_add_sorted(ulv_slist_root_t *root, ulv_slist_t *e, int (*cmp_fn)(ulv_slist_t *a, ulv_slist_t *b));
ulv_slist_t *slist_rm_iter(ulv_slist_root_t *root, ulv_slist_t **curr, ulv_slist_t **prev);

/* Bare chains */
void elist_init(link_ptr_t *head);
int elist_is_empty(link_ptr_t *head);
void elist_add_front(link_ptr_t *head, link_ptr_t *e);
link_ptr_t *elist_rm_front(link_ptr_t *head);
link_ptr_t *elist_rm(link_ptr_t *head, link_ptr_t *e, int (*cmp_func)(link_ptr_t *l, link_ptr_t *e));

#ifdef __cplusplus
}
#endif

#endif /* ULV_LIST_H */
