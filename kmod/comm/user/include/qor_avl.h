/*
 * Intrusive AVL tree.  The caller embeds an avl_node_t in each record and
 * supplies a compare function; the tree links the nodes, keeps itself
 * height-balanced and allocates nothing.  Both handles are opaque: their
 * layout lives in the library.
 */
#ifndef QOR_AVL_H
#define QOR_AVL_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct avl_node {
    void *data[4];
} avl_node_t;

typedef struct avl_tree {
    void *data[6];
} avl_tree_t;

/* Negative when a sorts before b, 0 when equal, positive after.  The tree
 * passes the probe or the new node as a. */
typedef int (*avl_compare_t)(avl_node_t *a, avl_node_t *b);

void avl_create(avl_tree_t *opaque_tree, avl_compare_t compare);
int avl_empty(avl_tree_t *opaque_tree);
avl_node_t *avl_locate(avl_tree_t *opaque_tree, avl_node_t *opaque_node);
/* Links the node and returns it, or returns the node already there that
 * compares equal (linking nothing). */
avl_node_t *avl_insert(avl_tree_t *opaque_tree, avl_node_t *opaque_node);
void avl_delete(avl_tree_t *opaque_tree, avl_node_t *opaque_node);
/* In-order successor; NULL gives the smallest node. */
avl_node_t *avl_next(avl_tree_t *opaque_tree, avl_node_t *opaque_node);

#ifdef __cplusplus
}
#endif

#endif /* QOR_AVL_H */
