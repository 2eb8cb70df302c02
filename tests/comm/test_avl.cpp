// AVL tree: model test against std::set with a structural checker (order,
// parent links, balance codes against real heights), every insertion and
// deletion order of seven keys, the documented edge cases and panic texts.
#include <gtest/gtest.h>

#include "qor_test_death.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "qor_avl.h"
#include "avl_impl.h"

namespace {

struct rec {
    avl_node_t node;
    long key;
};

// Steps back from the embedded node to its record. The sentinel at_root is not inside a rec and
// must not be passed here.
rec *rec_of(avl_node_t *n)
{
    return reinterpret_cast<rec *>(reinterpret_cast<char *>(n) - offsetof(rec, node));
}

// Views the public node through its internal layout, which lets the tests read and damage links
// and balance codes directly.
avl_node_impl_t *impl(avl_node_t *n)
{
    return reinterpret_cast<avl_node_impl_t *>(n);
}

avl_node_impl_t *impl(rec &r)
{
    return impl(&r.node);
}

avl_tree_impl_t *impl(avl_tree_t *t)
{
    return reinterpret_cast<avl_tree_impl_t *>(t);
}

long key_of(avl_node_impl_t *n)
{
    return rec_of(reinterpret_cast<avl_node_t *>(n))->key;
}

// Gives -1, 0 or 1 without subtracting the keys, which could overflow: for 3 and 5 it is 0 - 1 =
// -1.
int cmp_rec(avl_node_t *a, avl_node_t *b)
{
    long x = rec_of(a)->key;
    long y = rec_of(b)->key;
    return (x > y) - (x < y);
}

// Checks one subtree; returns its height, counts its nodes into *count.
int check_subtree(avl_node_impl_t *n, avl_node_impl_t *parent, const long *lo, const long *hi, size_t *count,
                  bool *ok)
{
    // An empty subtree has height 0. Links and order are checked on the way down, balance on the
    // way back up, when both heights are known. *ok is only ever cleared here, so the caller has
    // to set it first.
    if (n == nullptr)
        return 0;
    (*count)++;
    if (n->an_parent != parent || n->an_root != 0) {
        ADD_FAILURE() << "bad parent link at key " << key_of(n);
        *ok = false;
    }
    long k = key_of(n);
    // The bounds are exclusive and come from all ancestors, with null meaning unbounded. Under
    // root 4 with left child 2, a right child 5 of that 2 gets the bounds 2 and 4 and fails,
    // although it is in order with its own parent.
    if ((lo != nullptr && k <= *lo) || (hi != nullptr && k >= *hi)) {
        ADD_FAILURE() << "order broken at key " << k;
        *ok = false;
    }
    int hl = check_subtree(n->an_left, n, lo, &k, count, ok);
    int hr = check_subtree(n->an_right, n, &k, hi, count, ok);
    // The expected code comes from the measured heights, not from the stored codes: heights 2 and
    // 1 must be stored as AVL_LEFT_HEAVY.
    int expect = hl == hr ? AVL_BALANCED : hl > hr ? AVL_LEFT_HEAVY : AVL_RIGHT_HEAVY;
    if (hl - hr > 1 || hr - hl > 1 || n->an_balance != expect) {
        ADD_FAILURE() << "balance " << static_cast<int>(n->an_balance) << " at key " << k << " heights " << hl
                      << "/" << hr;
        *ok = false;
    }
    return 1 + std::max(hl, hr);
}

// Full structural check; returns the number of nodes.
size_t check_tree(avl_tree_t *t, bool *ok)
{
    // The real tree hangs from the left link of a sentinel, the one node with an_root set to 1.
    // Its right and parent links must stay null.
    avl_node_impl_t *root = &impl(t)->at_root;
    *ok = root->an_root == 1 && root->an_right == nullptr && root->an_parent == nullptr;
    if (!*ok)
        ADD_FAILURE() << "sentinel damaged";
    size_t count = 0;
    // An empty tree passes null here and counts 0 nodes.
    check_subtree(root->an_left, root, nullptr, nullptr, &count, ok);
    return count;
}

std::vector<long> in_order(avl_tree_t *t)
{
    std::vector<long> keys;
    // A null node asks avl_next for the smallest key; null comes back after the largest.
    for (avl_node_t *n = avl_next(t, nullptr); n != nullptr; n = avl_next(t, n))
        keys.push_back(rec_of(n)->key);
    return keys;
}

class AvlTest : public ::testing::Test {
protected:
    void SetUp() override { avl_create(&tree, cmp_rec); }

    rec *make(long key)
    {
        // Each record is allocated separately because the tree links the node inside it; records
        // stored directly in the vector would move when it grows.
        recs.push_back(std::make_unique<rec>());
        recs.back()->key = key;
        return recs.back().get();
    }

    avl_node_t *locate(long key)
    {
        // A temporary record is enough for a lookup, since cmp_rec reads nothing but the key.
        rec probe{};
        probe.key = key;
        return avl_locate(&tree, &probe.node);
    }

    avl_tree_t tree;
    std::vector<std::unique_ptr<rec>> recs;
};

TEST_F(AvlTest, RandomOperationsMatchStdSet)
{
    // The fixed seed repeats the same sequence of operations, so a failure can be reproduced.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<long> keys(0, 19999);
    std::set<long> model;
    // The index of a record is its key, so the expected address for key k is &pool[k].node. The
    // vector is never resized while nodes are linked.
    std::vector<rec> pool(20000);
    for (long k = 0; k < 20000; k++)
        pool[k].key = k;

    for (int op = 0; op < 100000; op++) {
        long k = keys(rng);
        // An even draw inserts, an odd one looks up and deletes. With 100000 operations on 20000
        // keys, each key is drawn five times on average, so repeated inserts and failed lookups
        // occur too.
        if (rng() % 2 == 0) {
            avl_node_t *got = avl_insert(&tree, &pool[k].node);
            bool fresh = model.insert(k).second;
            // A fresh key links the caller's node; an equal key returns the
            // node already in the tree, which is that same record.
            ASSERT_EQ(got, &pool[k].node) << "key " << k << (fresh ? " new" : " old");
        } else {
            avl_node_t *found = locate(k);
            ASSERT_EQ(found != nullptr, model.count(k) == 1) << "key " << k;
            if (found != nullptr) {
                avl_delete(&tree, found);
                model.erase(k);
                ASSERT_EQ(impl(found)->an_parent, nullptr);
            }
        }
        // The check walks the whole tree, so it runs on every 2000th operation, 50 times in the
        // loop, and once more after it.
        if (op % 2000 == 0) {
            bool ok;
            ASSERT_EQ(check_tree(&tree, &ok), model.size());
            ASSERT_TRUE(ok) << "after op " << op;
        }
    }
    bool ok;
    ASSERT_EQ(check_tree(&tree, &ok), model.size());
    ASSERT_TRUE(ok);
    EXPECT_EQ(in_order(&tree), std::vector<long>(model.begin(), model.end()));

    // Drain the way callers do: take the successor before deleting.
    for (avl_node_t *n = avl_next(&tree, nullptr); n != nullptr;) {
        // avl_delete clears the links of the node, so nothing would be left to step on from
        // afterwards.
        avl_node_t *next = avl_next(&tree, n);
        avl_delete(&tree, n);
        n = next;
    }
    EXPECT_TRUE(avl_empty(&tree));
}

// Every insertion order of 1..7, each followed by deletion in that order:
// exercises every rotation of both insertion and deletion.
TEST_F(AvlTest, AllOrdersOfSevenKeys)
{
    std::vector<long> perm(7);
    // next_permutation reaches all 7! = 5040 orders only when it starts from the sorted one; it
    // returns false on wrapping back to it.
    std::iota(perm.begin(), perm.end(), 1);
    do {
        avl_tree_t t;
        avl_create(&t, cmp_rec);
        // Indexed by key, so slot 0 stays unused.
        rec r[8];
        for (long k = 1; k <= 7; k++)
            r[k].key = k;
        for (long k : perm) {
            ASSERT_EQ(avl_insert(&t, &r[k].node), &r[k].node);
            bool ok;
            check_tree(&t, &ok);
            ASSERT_TRUE(ok);
        }
        ASSERT_EQ(in_order(&t), (std::vector<long>{1, 2, 3, 4, 5, 6, 7}));
        size_t left = 7;
        for (long k : perm) {
            avl_delete(&t, &r[k].node);
            bool ok;
            // ASSERT_EQ evaluates --left once, so the expected count runs from 6 after the first
            // deletion to 0 after the last.
            ASSERT_EQ(check_tree(&t, &ok), --left);
            ASSERT_TRUE(ok);
        }
        ASSERT_TRUE(avl_empty(&t));
    } while (std::next_permutation(perm.begin(), perm.end()));
}

TEST_F(AvlTest, SingleAndDoubleRotationsOnInsert)
{
    struct {
        std::vector<long> keys;
        long top;
    } cases[] = {
        {{1, 2, 3}, 2}, // right-right: single left rotation
        {{3, 2, 1}, 2}, // left-left: single right rotation
        {{3, 1, 2}, 2}, // left-right: double rotation
        {{1, 3, 2}, 2}, // right-left: double rotation
    };
    for (auto &c : cases) {
        avl_tree_t t;
        avl_create(&t, cmp_rec);
        rec r[4];
        for (long k : c.keys) {
            r[k].key = k;
            avl_insert(&t, &r[k].node);
        }
        // All four orders must end in the same shape: 2 on top with the leaves 1 and 3, and every
        // node balanced.
        avl_node_impl_t *top = impl(&t)->at_root.an_left;
        EXPECT_EQ(key_of(top), c.top);
        for (long k = 1; k <= 3; k++)
            EXPECT_EQ(impl(r[k])->an_balance, AVL_BALANCED) << "key " << k;
        EXPECT_EQ(key_of(top->an_left), 1);
        EXPECT_EQ(key_of(top->an_right), 3);
    }
}

TEST_F(AvlTest, InsertingEqualKeyReturnsExistingNode)
{
    for (long k : {5, 3, 8})
        avl_insert(&tree, &make(k)->node);
    rec *dup = make(3);
    avl_node_t *got = avl_insert(&tree, &dup->node);
    // A returned address other than the caller's own is how a caller learns that the key was
    // taken. The duplicate stays unlinked, so the count remains 3.
    EXPECT_NE(got, &dup->node);
    EXPECT_EQ(rec_of(got)->key, 3);
    EXPECT_EQ(locate(3), got);
    bool ok;
    EXPECT_EQ(check_tree(&tree, &ok), 3u);
    EXPECT_TRUE(ok);
}

TEST_F(AvlTest, EmptyTreeAndSingleNode)
{
    EXPECT_TRUE(avl_empty(&tree));
    EXPECT_EQ(avl_next(&tree, nullptr), nullptr);
    EXPECT_EQ(locate(1), nullptr);

    rec *r = make(1);
    avl_insert(&tree, &r->node);
    EXPECT_FALSE(avl_empty(&tree));
    EXPECT_EQ(avl_next(&tree, nullptr), &r->node);
    // The only node is both first and last, so it has no successor.
    EXPECT_EQ(avl_next(&tree, &r->node), nullptr);
    avl_delete(&tree, &r->node);
    EXPECT_TRUE(avl_empty(&tree));
}

TEST_F(AvlTest, DeletedNodeIsClearedAndCanBeInsertedAgain)
{
    // This order needs no rotation and gives a full tree with 4 on top, so 2 has the children 1
    // and 3.
    for (long k : {4, 2, 6, 1, 3, 5, 7})
        avl_insert(&tree, &make(k)->node);
    avl_node_t *two = locate(2); // two children: swapped with its predecessor
    avl_delete(&tree, two);
    // The cleared fields must be those of the node passed in, even though another node took over
    // its place.
    avl_node_impl_t *n = impl(two);
    EXPECT_EQ(n->an_parent, nullptr);
    EXPECT_EQ(n->an_left, nullptr);
    EXPECT_EQ(n->an_right, nullptr);
    EXPECT_EQ(n->an_balance, AVL_BALANCED);
    EXPECT_EQ(in_order(&tree), (std::vector<long>{1, 3, 4, 5, 6, 7}));

    EXPECT_EQ(avl_insert(&tree, two), two);
    EXPECT_EQ(in_order(&tree), (std::vector<long>{1, 2, 3, 4, 5, 6, 7}));
    bool ok;
    check_tree(&tree, &ok);
    EXPECT_TRUE(ok);
}

TEST_F(AvlTest, PanicTexts)
{
    // A node that is not in a tree has no parent.
    rec loose{};
    // The node is zeroed and its balance set to a valid code, so the missing parent is all that is
    // wrong with it.
    avl_node_impl_t *ln = impl(loose);
    ln->an_balance = AVL_BALANCED;
    EXPECT_QOR_PANIC(avl_delete(&tree, &loose.node), "Assertion failed: node -> an_parent != null");

    for (long k : {2, 1, 3})
        avl_insert(&tree, &make(k)->node);
    // Inserting 2, 1, 3 leaves 2 on top with two leaves, so any change in height reaches the
    // damaged node directly.
    avl_node_impl_t *top = impl(&tree)->at_root.an_left;

    // Damaged balance codes.
    top->an_balance = 7;
    // Key 0 goes below 1 and key 9 below 3, so the growth reaches the damaged top from the left
    // and then from the right; the digit in the text tells the two apart.
    EXPECT_QOR_PANIC(avl_insert(&tree, &make(0)->node), "avl_insert: 1 no such balance");
    EXPECT_QOR_PANIC(avl_insert(&tree, &make(9)->node), "avl_insert: 2 no such balance");
    EXPECT_QOR_PANIC(avl_delete(&tree, locate(1)), "avl_delete:  no such balance");
    // Restore a valid code, so that the next check meets only the broken link.
    top->an_balance = AVL_BALANCED;

    // A parent that does not point back at the node.
    avl_node_impl_t *one = top->an_left;
    // Node 1 still names 2 as its parent, but 2 now has a null left link and 3 on its right, so
    // neither link leads back.
    top->an_left = nullptr;
    EXPECT_QOR_PANIC(avl_delete(&tree, reinterpret_cast<avl_node_t *>(one)),
                     "Assertion failed: node -> an_parent -> an_right == node \\|\\| "
                     "node -> an_parent -> an_left == node");
    top->an_left = one;
}

TEST_F(AvlTest, PathLongerThanSixtyFourComparisonsPanics)
{
    // A degenerate chain (only a damaged tree can be this deep).
    std::vector<rec> chain(66);
    avl_node_impl_t *parent = &impl(&tree)->at_root;
    for (size_t i = 0; i < chain.size(); i++) {
        // Keys 0 to 65 form a chain of right children, each stored as balanced. The first hangs
        // from the sentinel's left link as the real root.
        chain[i].key = static_cast<long>(i);
        avl_node_impl_t *n = impl(chain[i]);
        *n = avl_node_impl_t{parent, nullptr, nullptr, AVL_BALANCED, 0};
        if (i == 0)
            parent->an_left = n;
        else
            parent->an_right = n;
        parent = n;
    }
    // Key 1000 is larger than all 66 keys, so the descent would need 66 comparisons, two more than
    // the 64 allowed. The parentheses are escaped because the expected text is a pattern.
    EXPECT_QOR_PANIC(avl_insert(&tree, &make(1000)->node),
                     "Assertion failed: depth < NUM_ELEMENTS\\(comparisons\\)");
}

} // namespace
