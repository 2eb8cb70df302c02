/*
 * A set of physical-disk ids, each optionally with a space type, that a
 * caller builds up, walks and compares.  Two shapes, chosen at set-up: a
 * growable array that keeps every id in the order of adding (no duplicate
 * check), and an AVL tree that keeps each (id, type) pair once in sorted
 * order.  The id DSKID_NONE is never stored and always present; the type
 * -1 means any type.  A store without tracked types answers type -1.  A
 * store belongs to one thread at a time.
 */
#ifndef QOR_DSKID_H
#define QOR_DSKID_H

#include <stdbool.h>
#include "qor_types.h"
#include "qor_avl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef qor_u32 dskid_t;

#define DSKID_NONE     0xFFFFFFFEu
#define DSKID_ANY_TYPE (-1)

typedef struct dskid_store_avl_info {
    avl_node_t ds_avl_node;
    dskid_t ds_avl_id;
    int ds_avl_type;
    bool ds_avl_returned; /* the current walk returned it */
} dskid_store_avl_info_t;

typedef struct dskid_store {
    dskid_t *ds_ids;        /* array: every id; tree: the first id added */
    avl_tree_t *ds_ids_avl; /* tree shape only */
    int *ds_space_types;    /* parallel to ds_ids, with tracked types */
    qor_u32 ds_track_vvsp : 1;
    qor_u32 ds_check_duplicate : 1;
    qor_u32 ds_cnt;
    qor_u32 ds_maxlen;               /* room of ds_ids */
    dskid_store_avl_info_t *ds_next; /* cursor of the tree walk */
} dskid_store_t;

/* Order of the tree: id (unsigned), then type (signed); a key of type -1
 * equals every entry of its id. */
int dskid_compare(avl_node_t *key, avl_node_t *node);

dskid_store_t *dskid_store_alloc(int track_vvsp, int check_duplicate);
void dskid_store_internal_init(dskid_store_t *ds, int track_vvsp, int check_duplicate);
void dskid_store_reinit(dskid_store_t *ds, int track_vvsp, int check_duplicate);
void dskid_store_free(dskid_store_t **ds);

void dskid_sp_add(dskid_store_t *ds, dskid_t id, int sp);
void dskid_add(dskid_store_t *ds, dskid_t id);
int dskid_sp_exists(dskid_store_t *ds, dskid_t id, int sp);
qor_u32 dskid_size(const dskid_store_t *ds);
bool dskid_empty(const dskid_store_t *ds);
int dskid_head(dskid_store_t *ds, dskid_t *id);
int dskid_sp_head(dskid_store_t *ds, dskid_t *id, int *sp);
/* The walk: iter starts at 0 and counts the entries returned; entries
 * added during a tree walk are returned later in the same walk. */
int dskid_sp_getnext(dskid_store_t *ds, qor_u32 *iter, dskid_t *id, int *sp);
int dskid_getnext(dskid_store_t *ds, qor_u32 *iter, dskid_t *id);
/* Tree shape: the type of the id's entry (any type); 0 found, 1 not (also
 * for an array store). */
status_t dskid_sp_find(dskid_store_t *ds, dskid_t id, int *sp);
status_t dskid_sp_update(dskid_store_t *ds, dskid_t id, int sp);
/* Adds to dsdiff every id of ds1 that ds2 holds with no type. */
void dskid_store_diff(dskid_store_t *ds1, dskid_store_t *ds2, dskid_store_t *dsdiff);

#ifdef __cplusplus
}
#endif

#endif /* QOR_DSKID_H */
