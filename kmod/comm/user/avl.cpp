/*
 * Intrusive AVL tree.  The tree's own sentinel node sits above the top node
 * (the top node is its left child), so every real node has a parent and
 * rotations at the top need no special case.  Balance codes are 1 (left
 * subtree one level higher), 2 (even) and 3 (right subtree higher).
 * Broken invariants stop the process; nothing else can fail.
 */
#include "avl_impl.h"

#include <cstddef>

#include "qor_print.h"

#ifndef NUM_ELEMENTS
// Keeps caller-owned nodes in sorted order, working only on the links embedded in them and
// allocating nothing. Searches steer by the sign of the tree's comparison callback. Insertion
// descends to an empty place and climbs back while subtrees grow; deletion unlinks a node and
// climbs while subtrees shrink. Where one side would become two levels higher, the climb hands
// over to the grew and shorter helpers, which rotate and set new balance codes. avl_create must
// run before the other calls, and nothing here takes a lock, so callers must serialize changes
// themselves.
#define NUM_ELEMENTS(a) (sizeof(a) / sizeof((a)[0]))
#endif

namespace {

/* Spelled like this so that the assertion texts read "... != null". */
constexpr std::nullptr_t null = nullptr;

// Bounds the path avl_insert records. An AVL tree 64 levels high holds at least about 2.8 * 10^13
// nodes, so memory runs out long before this does.
constexpr int AVL_MAX_DEPTH = 64;

// The cast relies on the size asserts in avl_impl.h: the opaque handle must be at least as large
// as the structure laid over it.
inline avl_tree_impl_t *tree_impl(avl_tree_t *t)
{
    return reinterpret_cast<avl_tree_impl_t *>(t);
}

inline avl_node_impl_t *node_impl(avl_node_t *n)
{
    return reinterpret_cast<avl_node_impl_t *>(n);
}

inline avl_node_t *node_opaque(avl_node_impl_t *n)
{
    return reinterpret_cast<avl_node_t *>(n);
}

inline int avl_cmp(avl_tree_impl_t *tree, avl_node_impl_t *a, avl_node_impl_t *b)
{
    return tree->at_compare(node_opaque(a), node_opaque(b));
}

} // namespace

// Puts a node in the detached state. The null parent is what avl_delete's first assertion catches
// when a node is not in a tree.
static void avl_init_node(avl_node_impl_t *node)
{
    node->an_parent = nullptr;
    node->an_left = nullptr;
    node->an_right = nullptr;
    node->an_balance = AVL_BALANCED;
    node->an_root = 0;
}

/* Make node's parent point at new_top instead of node. */
static void avl_replace_child(avl_node_impl_t *node, avl_node_impl_t *new_top)
{
    // Changes only the downward link; the caller still has to set new_top's parent.
    if (node->an_parent->an_left == node) {
        node->an_parent->an_left = new_top;
    } else {
        QOR_ASSERT(node -> an_parent -> an_right == node);
        node->an_parent->an_right = new_top;
    }
}

// Lifts the right child over node and hands that child's left subtree to node, which keeps the
// in-order sequence. With 10 above 20 and 15 as 20's left child, 20 ends on top, 10 is its left
// child and 15 becomes 10's right child. Balance codes are left to the caller.
static avl_node_impl_t *avl_rotate_left(avl_node_impl_t *node)
{
    QOR_ASSERT(node -> an_right != null);
    avl_node_impl_t *top = node->an_right;

    // Has to come before node's parent is overwritten below, because it finds the link to change
    // through that parent.
    avl_replace_child(node, top);
    top->an_parent = node->an_parent;
    node->an_right = top->an_left;
    if (node->an_right != nullptr)
        node->an_right->an_parent = node;
    top->an_left = node;
    node->an_parent = top;
    return top;
}

static avl_node_impl_t *avl_rotate_right(avl_node_impl_t *node)
{
    QOR_ASSERT(node -> an_left != null);
    avl_node_impl_t *top = node->an_left;

    // For the top node this test fails, as the sentinel's right link stays null, and the left link
    // is changed instead.
    if (node->an_parent->an_right == node) {
        node->an_parent->an_right = top;
    } else {
        QOR_ASSERT(node -> an_parent -> an_left == node);
        node->an_parent->an_left = top;
    }
    top->an_parent = node->an_parent;
    node->an_left = top->an_right;
    if (node->an_left != nullptr)
        node->an_left->an_parent = node;
    top->an_right = node;
    node->an_parent = top;
    return top;
}

/* x was left-heavy and its left subtree grew by one level. */
static void avl_grew_left(avl_node_impl_t *x)
{
    avl_node_impl_t *l = x->an_left;

    switch (l->an_balance) {
    // l cannot be even: x already leaned left, so l is not the new node, and a subtree that has
    // just grown leans to one side.
    case AVL_BALANCED: qor_panic("avl_grew_left:  what balance?");
    case AVL_LEFT_HEAVY:
        // With x's right subtree at height h, l has h+1 outside and h inside. After one rotation x
        // holds h on both sides and l holds h+1 on both, so the height is again the h+2 it was
        // before the insertion.
        avl_rotate_right(x);
        x->an_balance = AVL_BALANCED;
        l->an_balance = AVL_BALANCED;
        return;
    case AVL_RIGHT_HEAVY: {
        avl_node_impl_t *lr = l->an_right;
        // In the double rotation l receives lr's left subtree and x its right one, so whichever
        // gets the lower of the two ends up leaning away from it. lr is even only when it is the
        // new node itself.
        switch (lr->an_balance) {
        case AVL_BALANCED:
            x->an_balance = AVL_BALANCED;
            l->an_balance = AVL_BALANCED;
            break;
        case AVL_RIGHT_HEAVY:
            x->an_balance = AVL_BALANCED;
            l->an_balance = AVL_LEFT_HEAVY;
            break;
        default: /* left-heavy */
            x->an_balance = AVL_RIGHT_HEAVY;
            l->an_balance = AVL_BALANCED;
            break;
        }
        lr->an_balance = AVL_BALANCED;
        // l must turn first: that brings lr up to be x's left child, which the second rotation
        // then lifts to the top. Rotations do not touch the balance codes set above.
        avl_rotate_left(l);
        avl_rotate_right(x);
        return;
    }
    default: qor_panic("avl_grew_left:  bad node 2");
    }
}

/* x was right-heavy and its right subtree grew by one level. */
static void avl_grew_right(avl_node_impl_t *x)
{
    avl_node_impl_t *r = x->an_right;

    switch (r->an_balance) {
    case AVL_BALANCED: qor_panic("avl_grew_right:  balance is even?");
    case AVL_RIGHT_HEAVY:
        avl_rotate_left(x);
        x->an_balance = AVL_BALANCED;
        r->an_balance = AVL_BALANCED;
        return;
    case AVL_LEFT_HEAVY: {
        // Inserting 10, 30, 20 arrives here with x = 10, r = 30 and rl = 20. rl is even, so all
        // three become even, and 20 ends above 10 and 30.
        avl_node_impl_t *rl = r->an_left;
        switch (rl->an_balance) {
        case AVL_BALANCED:
            x->an_balance = AVL_BALANCED;
            r->an_balance = AVL_BALANCED;
            break;
        case AVL_LEFT_HEAVY:
            x->an_balance = AVL_BALANCED;
            r->an_balance = AVL_RIGHT_HEAVY;
            break;
        default: /* right-heavy */
            x->an_balance = AVL_LEFT_HEAVY;
            r->an_balance = AVL_BALANCED;
            break;
        }
        rl->an_balance = AVL_BALANCED;
        avl_rotate_right(r);
        avl_rotate_left(x);
        return;
    }
    default: qor_panic("avl_grew_right:  bad node 2");
    }
}

/*
 * p's left subtree shrank while p was right-heavy.  Returns 1 when the
 * rebalanced subtree is one level lower than before, 0 when its height held.
 */
static int avl_left_shorter(avl_node_impl_t *p)
{
    avl_node_impl_t *right = p->an_right;
    QOR_ASSERT(right != null);

    switch (right->an_balance) {
    // An even sibling can occur only on deletion. With p's left subtree now at h and right at h+2,
    // both of right's subtrees are h+1 high. After the rotation p holds h and h+1, and right holds
    // h+2 and h+1, so the total stays h+3 and the climb can stop.
    case AVL_BALANCED:
        avl_rotate_left(p);
        p->an_balance = AVL_RIGHT_HEAVY;
        right->an_balance = AVL_LEFT_HEAVY;
        return 0;
    // Here right's inner subtree is only h high, so p becomes even at h+1 and the whole drops from
    // h+3 to h+2; the levels above must be checked too.
    case AVL_RIGHT_HEAVY:
        avl_rotate_left(p);
        p->an_balance = AVL_BALANCED;
        right->an_balance = AVL_BALANCED;
        return 1;
    case AVL_LEFT_HEAVY: {
        avl_node_impl_t *rl = right->an_left;
        // p takes over rl's left subtree and right takes its right one. If rl leaned right, p gets
        // the lower part and so becomes left-heavy.
        switch (rl->an_balance) {
        case AVL_BALANCED:
            p->an_balance = AVL_BALANCED;
            right->an_balance = AVL_BALANCED;
            break;
        case AVL_RIGHT_HEAVY:
            p->an_balance = AVL_LEFT_HEAVY;
            right->an_balance = AVL_BALANCED;
            break;
        default: /* left-heavy */
            p->an_balance = AVL_BALANCED;
            right->an_balance = AVL_RIGHT_HEAVY;
            break;
        }
        rl->an_balance = AVL_BALANCED;
        avl_rotate_right(right);
        avl_rotate_left(p);
        return 1;
    }
    default: qor_panic("avl_left_shorter:  no such balance");
    }
}

/* Mirror of avl_left_shorter: p's right subtree shrank while p was left-heavy. */
static int avl_right_shorter(avl_node_impl_t *p)
{
    avl_node_impl_t *left = p->an_left;
    QOR_ASSERT(left != null);

    switch (left->an_balance) {
    // As in the mirror case, the inner subtree that moves to p is as high as the outer one, so p
    // still leans left and the height holds.
    case AVL_BALANCED:
        avl_rotate_right(p);
        p->an_balance = AVL_LEFT_HEAVY;
        left->an_balance = AVL_RIGHT_HEAVY;
        return 0;
    case AVL_LEFT_HEAVY:
        avl_rotate_right(p);
        p->an_balance = AVL_BALANCED;
        left->an_balance = AVL_BALANCED;
        return 1;
    case AVL_RIGHT_HEAVY: {
        avl_node_impl_t *lr = left->an_right;
        switch (lr->an_balance) {
        case AVL_BALANCED:
            p->an_balance = AVL_BALANCED;
            left->an_balance = AVL_BALANCED;
            break;
        case AVL_LEFT_HEAVY:
            p->an_balance = AVL_RIGHT_HEAVY;
            left->an_balance = AVL_BALANCED;
            break;
        default: /* right-heavy */
            p->an_balance = AVL_BALANCED;
            left->an_balance = AVL_LEFT_HEAVY;
            break;
        }
        lr->an_balance = AVL_BALANCED;
        avl_rotate_left(left);
        avl_rotate_right(p);
        return 1;
    }
    default: qor_panic("avl_right_shorter:  no such balance");
    }
}

/*
 * Swap node's place in the tree with its in-order predecessor (the rightmost
 * node of its left subtree): links and balance change hands, so that node
 * ends up with at most one child.
 */
static void avl_exchange_with_prev(avl_node_impl_t *node)
{
    QOR_ASSERT(! node -> an_root);
    avl_node_impl_t *prev = node->an_left;
    QOR_ASSERT(prev != null);
    while (prev->an_right != nullptr)
        prev = prev->an_right;

    avl_node_impl_t *parent = node->an_parent;
    avl_node_impl_t *prev_left = prev->an_left;

    // Uses node's parent link, so it must run before that link is rewritten below.
    avl_replace_child(node, prev);

    // The balance code describes a place in the tree, not a node, so it must be swapped along with
    // the links.
    char balance = node->an_balance;
    node->an_balance = prev->an_balance;
    prev->an_balance = balance;

    // Adjacent nodes need their own case: the general branch would copy node's left link into prev
    // and make prev its own child.
    if (prev == node->an_left) {
        /* predecessor is the left child itself */
        prev->an_left = node;
        prev->an_right = node->an_right;
        node->an_parent = prev;
    } else {
        avl_node_impl_t *prev_parent = prev->an_parent;
        prev->an_left = node->an_left;
        prev->an_right = node->an_right;
        prev->an_left->an_parent = prev;
        prev_parent->an_right = node;
        node->an_parent = prev_parent;
    }
    prev->an_parent = parent;
    if (prev->an_right != nullptr)
        prev->an_right->an_parent = prev;
    node->an_left = prev_left;
    // prev was a rightmost node, so its old place has no right child; node keeps at most prev's
    // left subtree.
    node->an_right = nullptr;
    if (prev_left != nullptr)
        prev_left->an_parent = node;
}

// Makes the tree empty by clearing the sentinel's links. Nodes still linked from an earlier use
// are not visited or reset.
extern "C" void avl_create(avl_tree_t *opaque_tree, avl_compare_t compare)
{
    avl_tree_impl_t *tree = tree_impl(opaque_tree);

    avl_init_node(&tree->at_root);
    tree->at_root.an_root = 1;
    tree->at_compare = compare;
}

extern "C" int avl_empty(avl_tree_t *opaque_tree)
{
    avl_node_impl_t *root = &tree_impl(opaque_tree)->at_root;

    return root->an_left == nullptr && root->an_right == nullptr && root->an_parent == nullptr;
}

// The probe's links are never read, so it need not be in a tree; it only has to hold what the
// comparison looks at.
extern "C" avl_node_t *avl_locate(avl_tree_t *opaque_tree, avl_node_t *opaque_node)
{
    avl_tree_impl_t *tree = tree_impl(opaque_tree);
    avl_node_impl_t *probe = node_impl(opaque_node);
    avl_node_impl_t *current = tree->at_root.an_left;

    while (current != nullptr) {
        int c = avl_cmp(tree, probe, current);
        if (c == 0)
            return node_opaque(current);
        current = c < 0 ? current->an_left : current->an_right;
    }
    return nullptr;
}

// Returns the inserted node, or the node already present that compares equal. In that second case
// neither the tree nor the new node is changed, so a caller detects a duplicate by comparing the
// returned pointer with its own.
extern "C" avl_node_t *avl_insert(avl_tree_t *opaque_tree, avl_node_t *opaque_node)
{
    avl_tree_impl_t *tree = tree_impl(opaque_tree);
    avl_node_impl_t *node = node_impl(opaque_node);
    avl_node_impl_t *current = tree->at_root.an_left;

    if (current == nullptr) {
        avl_init_node(node);
        node->an_parent = &tree->at_root;
        tree->at_root.an_left = node;
        return opaque_node;
    }

    /* Walk down, remembering the side taken at every level. */
    signed char comparisons[AVL_MAX_DEPTH];
    size_t depth = 0;
    for (;;) {
        int c = avl_cmp(tree, node, current);
        if (c == 0)
            return node_opaque(current);
        QOR_ASSERT(depth < NUM_ELEMENTS(comparisons));
        // The climb needs the side at every level to know which subtree grew, and reading it here
        // spares a second round of callbacks.
        comparisons[depth++] = c < 0 ? -1 : 1;
        avl_node_impl_t *next = c < 0 ? current->an_left : current->an_right;
        if (next == nullptr)
            break;
        current = next;
    }

    avl_init_node(node);
    node->an_parent = current;
    if (comparisons[depth - 1] < 0)
        current->an_left = node;
    else
        current->an_right = node;

    /* Rebalance upwards while the subtree below grew. */
    while (depth > 0) {
        // After 1 and 2, inserting 3 records right, right. Node 2 goes from even to right-heavy
        // and the climb goes on; node 1 is already right-heavy, so avl_grew_right lifts 2 to the
        // top.
        QOR_ASSERT(! current -> an_root);
        avl_node_impl_t *parent = current->an_parent;
        bool grow_on = false;

        if (comparisons[--depth] < 0) {
            switch (current->an_balance) {
            case AVL_BALANCED:
                current->an_balance = AVL_LEFT_HEAVY;
                grow_on = true;
                break;
            case AVL_RIGHT_HEAVY: current->an_balance = AVL_BALANCED; break;
            case AVL_LEFT_HEAVY: avl_grew_left(current); break;
            default:
                qor_panic("avl_insert: 1 no such balance %p %d", static_cast<void *>(current),
                          current->an_balance);
            }
        } else {
            switch (current->an_balance) {
            case AVL_BALANCED:
                current->an_balance = AVL_RIGHT_HEAVY;
                grow_on = true;
                break;
            case AVL_LEFT_HEAVY: current->an_balance = AVL_BALANCED; break;
            case AVL_RIGHT_HEAVY: avl_grew_right(current); break;
            default:
                qor_panic("avl_insert: 2 no such balance %p %d", static_cast<void *>(current),
                          current->an_balance);
            }
        }
        // Evening out a leaning node leaves its height as it was, and a rotation restores the old
        // height, so nothing above needs a change.
        if (!grow_on)
            break;
        current = parent;
    }
    return opaque_node;
}

// The node must be linked in a tree. The tree argument is not needed because the climb recognizes
// the sentinel by its an_root flag. The node's memory remains the caller's.
extern "C" void avl_delete(avl_tree_t *opaque_tree, avl_node_t *opaque_node)
{
    (void)opaque_tree;
    avl_node_impl_t *node = node_impl(opaque_node);

    QOR_ASSERT(node -> an_parent != null);
    QOR_ASSERT(node -> an_parent -> an_right == node || node -> an_parent -> an_left == node);

    if (node->an_left != nullptr && node->an_right != nullptr)
        avl_exchange_with_prev(node);

    /* Splice the node out: it has at most one child now. */
    avl_node_impl_t *parent = node->an_parent;
    // With no children this is null, which simply empties the parent's link.
    avl_node_impl_t *child = node->an_left != nullptr ? node->an_left : node->an_right;
    bool left_shrunk;
    if (parent->an_left == node) {
        parent->an_left = child;
        left_shrunk = true;
    } else {
        QOR_ASSERT(parent -> an_right == node);
        parent->an_right = child;
        left_shrunk = false;
    }
    if (child != nullptr)
        child->an_parent = parent;

    /* Rebalance upwards while the subtree below got shorter. */
    avl_node_impl_t *current = parent;
    while (!current->an_root) {
        bool shorter = false;

        if (left_shrunk) {
            switch (current->an_balance) {
            // The other side still sets the height, so the loss is not visible from above and the
            // climb ends.
            case AVL_BALANCED: current->an_balance = AVL_RIGHT_HEAVY; break;
            case AVL_LEFT_HEAVY:
                current->an_balance = AVL_BALANCED;
                shorter = true;
                break;
            case AVL_RIGHT_HEAVY:
                shorter = avl_left_shorter(current) != 0;
                current = current->an_parent; /* the new subtree top */
                break;
            default: qor_panic("avl_delete:  no such balance");
            }
        } else {
            switch (current->an_balance) {
            case AVL_BALANCED: current->an_balance = AVL_LEFT_HEAVY; break;
            case AVL_RIGHT_HEAVY:
                current->an_balance = AVL_BALANCED;
                shorter = true;
                break;
            case AVL_LEFT_HEAVY:
                shorter = avl_right_shorter(current) != 0;
                current = current->an_parent;
                break;
            default: qor_panic("avl_delete:  no such balance");
            }
        }
        if (!shorter)
            break;
        avl_node_impl_t *up = current->an_parent;
        // Must be worked out again at each level, from the top of the subtree as it stands after
        // any rotation.
        left_shrunk = up->an_left == current;
        current = up;
    }

    // Leaves the node detached, so it can be inserted again.
    avl_init_node(node);
}

extern "C" avl_node_t *avl_next(avl_tree_t *opaque_tree, avl_node_t *opaque_node)
{
    avl_tree_impl_t *tree = tree_impl(opaque_tree);
    avl_node_impl_t *node = node_impl(opaque_node);

    // A null node asks for the smallest element, so a full walk starts with null and passes each
    // result back in until null returns.
    if (node == nullptr) {
        node = tree->at_root.an_left;
        if (node == nullptr)
            return nullptr;
        while (node->an_left != nullptr)
            node = node->an_left;
        return node_opaque(node);
    }
    // The successor is the leftmost node of the right subtree when there is one.
    if (node->an_right != nullptr) {
        node = node->an_right;
        while (node->an_left != nullptr)
            node = node->an_left;
        return node_opaque(node);
    }
    avl_node_impl_t *parent = node->an_parent;
    if (parent->an_left == node)
        return parent->an_root ? nullptr : node_opaque(parent);
    // Climbs out of every subtree whose last element was node. With 2 above 1 and 3, starting at 3
    // passes 2 and reaches the sentinel, so the walk ends with null.
    while (!parent->an_root && parent->an_right == node) {
        node = parent;
        parent = parent->an_parent;
    }
    return parent->an_root ? nullptr : node_opaque(parent);
}
