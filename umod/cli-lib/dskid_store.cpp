/*
 * The disk-id store in its two shapes.
 *
 * Array shape: ds_ids holds every id in the order of adding (and
 * ds_space_types their types); the room grows from 0 to 100 entries, then
 * doubles while it is at most 10000, then grows by 10000.  Tree shape:
 * each (id, type) pair is a node of ds_ids_avl; ds_ids holds only the
 * first id ever added, for the head operations.
 *
 * A store without tracked types keeps every entry with type -1, so that
 * it answers -1 for a type and finds no entry of a particular type.  A
 * growth or node that cannot be allocated stops the process.
 */
#include <stdlib.h>
#include <string.h>

#include "qor_dskid.h"
#include "qor_memory.h"
#include "qor_print.h"
#include "qor_status.h"

namespace {

// Collects disk ids, each with an optional type, and lets callers test for one, take the first,
// walk them or subtract one store from another. The duplicate-check flag given at initialisation
// picks the shape: a growing array that keeps duplicates, or a tree that drops them. ds_cnt counts
// the entries in both shapes. A tree walk keeps its position and its marks in the store itself, so
// a tree store carries one walk at a time.
constexpr qor_u32 ds_grow_min = 100;
constexpr qor_u32 ds_grow_max = 10000;

// The cast needs the tree node to be the first member of the entry. A null node stays null, which
// the callers use as their end or not-found test.
dskid_store_avl_info_t *info_of(avl_node_t *n)
{
    return reinterpret_cast<dskid_store_avl_info_t *>(n);
}

void *must_realloc(void *p, size_t bytes)
{
    void *q = realloc(p, bytes);
    if (q == nullptr)
        qor_panic("Unable to allocate %u bytes", (unsigned)bytes);
    return q;
}

// The tree shape needs one slot, for the head entry. An array goes 100, 200, 400 and so on to 6400
// and 12800; that is above 10000, so the next size is 22800.
qor_u32 next_room(const dskid_store_t *ds)
{
    if (ds->ds_check_duplicate)
        return 1;
    if (ds->ds_maxlen == 0)
        return ds_grow_min;
    if (ds->ds_maxlen <= ds_grow_max)
        return ds->ds_maxlen * 2;
    return ds->ds_maxlen + ds_grow_max;
}

int type_kept(const dskid_store_t *ds, int sp)
{
    return ds->ds_track_vvsp ? sp : DSKID_ANY_TYPE;
}

/* The array step of adding: no duplicate check. */
void add_nochecks(dskid_store_t *ds, dskid_t id, int sp)
{
    if (id == DSKID_NONE)
        return;
    // Both arrays share ds_maxlen, so they must grow together, before it is raised.
    if (ds->ds_cnt == ds->ds_maxlen) {
        qor_u32 room = next_room(ds);
        ds->ds_ids = static_cast<dskid_t *>(must_realloc(ds->ds_ids, (size_t)room * sizeof(dskid_t)));
        if (ds->ds_track_vvsp)
            ds->ds_space_types =
                static_cast<int *>(must_realloc(ds->ds_space_types, (size_t)room * sizeof(int)));
        ds->ds_maxlen = room;
    }
    ds->ds_ids[ds->ds_cnt] = id;
    if (ds->ds_track_vvsp)
        ds->ds_space_types[ds->ds_cnt] = sp;
    ds->ds_cnt++;
}

// A search for type DSKID_ANY_TYPE matches an entry of the id whatever its type; with several
// types, the order does not say which one is found.
dskid_store_avl_info_t *tree_find(dskid_store_t *ds, dskid_t id, int sp)
{
    dskid_store_avl_info_t key{};
    key.ds_avl_id = id;
    key.ds_avl_type = sp;
    return info_of(avl_locate(ds->ds_ids_avl, &key.ds_avl_node));
}

dskid_store_avl_info_t *tree_first(dskid_store_t *ds)
{
    return info_of(avl_next(ds->ds_ids_avl, nullptr));
}

dskid_store_avl_info_t *tree_next(dskid_store_t *ds, dskid_store_avl_info_t *n)
{
    return info_of(avl_next(ds->ds_ids_avl, &n->ds_avl_node));
}

// Returns the next entry not yet handed out and marks it. With 1, 5 and 9 stored and 1 and 5
// returned, an added 3 lies behind the cursor: 9 comes next, then the walk starts over, skips 1
// and returns 3.
int tree_getnext(dskid_store_t *ds, dskid_t *id, int *sp, bool restart)
{
    bool from_first = false;
    if (restart) {
        for (dskid_store_avl_info_t *n = tree_first(ds); n != nullptr; n = tree_next(ds, n))
            n->ds_avl_returned = false;
        ds->ds_next = nullptr;
    }
    if (ds->ds_next == nullptr) {
        ds->ds_next = tree_first(ds);
        from_first = true;
    }
    // Reaching the end from a cursor in the middle proves nothing about the entries before it, so
    // the search wraps to the first entry, once.
    for (;;) {
        while (ds->ds_next != nullptr && ds->ds_next->ds_avl_returned)
            ds->ds_next = tree_next(ds, ds->ds_next);
        if (ds->ds_next != nullptr || from_first)
            break;
        ds->ds_next = tree_first(ds);
        from_first = true;
    }
    // The caller asks only while its count is below ds_cnt, so an unreturned entry must be left.
    QOR_ASSERT(ds->ds_next);
    dskid_store_avl_info_t *n = ds->ds_next;
    *id = n->ds_avl_id;
    if (sp != nullptr)
        *sp = n->ds_avl_type;
    n->ds_avl_returned = true;
    ds->ds_next = tree_next(ds, n);
    return 1;
}

void free_tree(dskid_store_t *ds)
{
    dskid_store_avl_info_t *n = tree_first(ds);
    while (n != nullptr) {
        // The successor is fetched first, since n is gone after the free.
        dskid_store_avl_info_t *next = tree_next(ds, n);
        avl_delete(ds->ds_ids_avl, &n->ds_avl_node);
        free(n);
        n = next;
    }
    free(ds->ds_ids_avl);
    ds->ds_ids_avl = nullptr;
}

} // namespace

extern "C" {

// Orders by id, then type. The wildcard works only on the key side: key (7, any) equals node (7,
// 2), but key (7, 3) does not equal node (7, any), so a typed entry can join an untyped one of the
// same id.
int dskid_compare(avl_node_t *key, avl_node_t *node)
{
    const dskid_store_avl_info_t *k = info_of(key), *n = info_of(node);
    if (k->ds_avl_id != n->ds_avl_id)
        return k->ds_avl_id < n->ds_avl_id ? -1 : 1;
    if (k->ds_avl_type == DSKID_ANY_TYPE || k->ds_avl_type == n->ds_avl_type)
        return 0;
    return k->ds_avl_type < n->ds_avl_type ? -1 : 1;
}

// Overwrites the store's pointers without freeing them, so it is for raw memory or a store just
// emptied by dskid_store_reinit.
void dskid_store_internal_init(dskid_store_t *ds, int track_vvsp, int check_duplicate)
{
    memset(ds, 0, sizeof(*ds));
    ds->ds_track_vvsp = track_vvsp ? 1 : 0;
    ds->ds_check_duplicate = check_duplicate ? 1 : 0;
    if (check_duplicate) {
        ds->ds_ids_avl = static_cast<avl_tree_t *>(must_realloc(nullptr, sizeof(avl_tree_t)));
        avl_create(ds->ds_ids_avl, dskid_compare);
    }
}

dskid_store_t *dskid_store_alloc(int track_vvsp, int check_duplicate)
{
    auto *ds = static_cast<dskid_store_t *>(qor_alloc(sizeof(dskid_store_t), 1, 1));
    dskid_store_internal_init(ds, track_vvsp, check_duplicate);
    return ds;
}

// Reads the old pointers to free them, so the store must have been initialised before.
void dskid_store_reinit(dskid_store_t *ds, int track_vvsp, int check_duplicate)
{
    free(ds->ds_ids);
    free(ds->ds_space_types);
    if (ds->ds_ids_avl != nullptr)
        free_tree(ds);
    dskid_store_internal_init(ds, track_vvsp, check_duplicate);
}

void dskid_store_free(dskid_store_t **ds)
{
    if (ds == nullptr || *ds == nullptr)
        return;
    // Reinitialising with both flags off frees the contents and allocates no new tree.
    dskid_store_reinit(*ds, 0, 0);
    qor_free(*ds, sizeof(dskid_store_t));
    *ds = nullptr;
}

int dskid_sp_exists(dskid_store_t *ds, dskid_t id, int sp)
{
    // The "no disk" id counts as present, which matches adding, where it is silently ignored.
    if (id == DSKID_NONE)
        return 1;
    if (ds->ds_check_duplicate)
        return tree_find(ds, id, sp) != nullptr;
    for (qor_u32 i = 0; i < ds->ds_cnt; i++) {
        if (ds->ds_ids[i] != id)
            continue;
        int type = ds->ds_track_vvsp ? ds->ds_space_types[i] : DSKID_ANY_TYPE;
        if (sp == DSKID_ANY_TYPE || sp == type)
            return 1;
    }
    return 0;
}

void dskid_sp_add(dskid_store_t *ds, dskid_t id, int sp)
{
    sp = type_kept(ds, sp);
    if (ds->ds_check_duplicate) {
        if (id == DSKID_NONE)
            return;
        auto *n = static_cast<dskid_store_avl_info_t *>(calloc(1, sizeof(dskid_store_avl_info_t)));
        if (n == nullptr)
            qor_panic("Unable to allocate %u bytes", (unsigned)sizeof(dskid_store_avl_info_t));
        n->ds_avl_id = id;
        n->ds_avl_type = sp;
        /* The insert finds an entry the pair matches (any entry of the id
         * for type -1) with the same order as the existence check. */
        if (avl_insert(ds->ds_ids_avl, &n->ds_avl_node) != &n->ds_avl_node) {
            free(n);
            return;
        }
        // Only the first tree entry goes on to the array step, which stores it for the head and
        // counts it; later ones are counted here.
        if (ds->ds_cnt > 0) {
            ds->ds_cnt++;
            return;
        }
    }
    add_nochecks(ds, id, sp);
}

void dskid_add(dskid_store_t *ds, dskid_t id)
{
    dskid_sp_add(ds, id, DSKID_ANY_TYPE);
}

qor_u32 dskid_size(const dskid_store_t *ds)
{
    return ds->ds_cnt;
}

bool dskid_empty(const dskid_store_t *ds)
{
    return ds->ds_cnt == 0;
}

// Gives the first id added. A tree walk follows the comparison order instead: after adding 9 and
// then 4, the head is 9 but the walk starts with 4.
int dskid_sp_head(dskid_store_t *ds, dskid_t *id, int *sp)
{
    if (ds->ds_cnt == 0)
        return 0;
    *id = ds->ds_ids[0];
    if (sp != nullptr)
        *sp = ds->ds_track_vvsp ? ds->ds_space_types[0] : DSKID_ANY_TYPE;
    return 1;
}

int dskid_head(dskid_store_t *ds, dskid_t *id)
{
    return dskid_sp_head(ds, id, nullptr);
}

// Start with *iter at 0 and pass it back unchanged. In the array shape it is the index; in the
// tree shape it only counts, and 0 clears the marks of the previous walk.
int dskid_sp_getnext(dskid_store_t *ds, qor_u32 *iter, dskid_t *id, int *sp)
{
    if (ds == nullptr || *iter >= ds->ds_cnt)
        return 0;
    if (ds->ds_check_duplicate) {
        tree_getnext(ds, id, sp, *iter == 0);
    } else {
        *id = ds->ds_ids[*iter];
        if (sp != nullptr)
            *sp = ds->ds_track_vvsp ? ds->ds_space_types[*iter] : DSKID_ANY_TYPE;
    }
    (*iter)++;
    return 1;
}

int dskid_getnext(dskid_store_t *ds, qor_u32 *iter, dskid_t *id)
{
    return dskid_sp_getnext(ds, iter, id, nullptr);
}

// Only the tree shape answers; an array store gives TE_FAIL even for an id it holds, and *sp is
// then left untouched.
status_t dskid_sp_find(dskid_store_t *ds, dskid_t id, int *sp)
{
    dskid_store_avl_info_t *n = ds->ds_check_duplicate ? tree_find(ds, id, DSKID_ANY_TYPE) : nullptr;
    if (n == nullptr)
        return TE_FAIL;
    *sp = n->ds_avl_type;
    return 0;
}

status_t dskid_sp_update(dskid_store_t *ds, dskid_t id, int sp)
{
    dskid_store_avl_info_t *n = ds->ds_check_duplicate ? tree_find(ds, id, DSKID_ANY_TYPE) : nullptr;
    if (n == nullptr)
        return TE_FAIL;
    n->ds_avl_type = type_kept(ds, sp);
    return 0;
}

// Appends to dsdiff without clearing it, and drops the types. With 1, 2, 2 in ds1 and 1 in ds2, an
// array dsdiff gains 2 twice, a tree one once. A tree ds1 has its walk restarted.
void dskid_store_diff(dskid_store_t *ds1, dskid_store_t *ds2, dskid_store_t *dsdiff)
{
    qor_u32 iter = 0;
    dskid_t id;
    while (dskid_getnext(ds1, &iter, &id))
        if (!dskid_sp_exists(ds2, id, DSKID_ANY_TYPE))
            dskid_add(dsdiff, id);
}

} // extern "C"
