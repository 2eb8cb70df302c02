/*
 * Layout behind the opaque AVL handles of qor_avl.h.
 */
#ifndef QOR_AVL_IMPL_H
#define QOR_AVL_IMPL_H

#include <stddef.h>

#include "qor_avl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* an_balance values */
enum {
    AVL_LEFT_HEAVY = 1,
    AVL_BALANCED = 2,
    AVL_RIGHT_HEAVY = 3,
};

typedef struct avl_node_impl {
    struct avl_node_impl *an_parent;
    struct avl_node_impl *an_left;
    struct avl_node_impl *an_right;
    char an_balance;
    char an_root; /* 1 only in the tree's sentinel */
} avl_node_impl_t;

typedef struct avl_tree_impl {
    avl_node_impl_t at_root; /* sentinel: an_left is the top node */
    avl_compare_t at_compare;
} avl_tree_impl_t;

#ifdef __cplusplus
}

static_assert(sizeof(avl_node_impl_t) <= sizeof(avl_node_t), "avl node layout");
static_assert(sizeof(avl_tree_impl_t) <= sizeof(avl_tree_t), "avl tree layout");
static_assert(offsetof(avl_tree_impl_t, at_root) == 0, "avl sentinel first");
#endif

#endif /* QOR_AVL_IMPL_H */
