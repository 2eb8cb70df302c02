// Pooled lists: index access from both ends, slices, arrays, sorted lists,
// filtering removal, the node pool and allocation failures.
#include <gtest/gtest.h>

#include "qor_test_death.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "qor_list.h"
#include "qor_memory.h"

// Exercises the pooled doubly linked list through its public calls, its list_t fields and the
// global node pool lst_node. The fixture tests start from five nodes holding 0 to 4 and mostly
// compare contents through values(), which checks links and counters on the way. The node-pool
// tests first drain the shared pool, so that the next node has to come from the allocator, and
// hand the drained nodes back at the end. Allocation failure is a global switch, turned off again
// before the lists are used normally.
void qor_test_fail_allocs(bool on); // test_lists.cpp

namespace {

// A node with NULL data shows up as -1. The link checks are EXPECTs, so a wrong back link is
// reported and the walk still goes on to the end.
std::vector<int> values(list_t *l)
{
    std::vector<int> v;
    list_elm_p prev = nullptr;
    int n = 0;
    for (list_elm_p x = l->head; x != nullptr; prev = x, x = x->next, n++) {
        EXPECT_EQ(x->prev, prev);
        v.push_back(x->data != nullptr ? *static_cast<int *>(x->data) : -1);
    }
    // After the loop prev is the last node seen, or null for an empty list, so one check covers
    // both cases.
    EXPECT_EQ(l->tail, prev);
    EXPECT_EQ(l->nelm, n);
    return v;
}

int by_value(list_elm_p a, list_elm_p b)
{
    return *static_cast<int *>(a->data) - *static_cast<int *>(b->data);
}

class PooledListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        list_init(&list);
        for (int i = 0; i < 5; i++) {
            vals[i] = i;
            // The node refers to vals[i] itself, so later tests can identify an entry by address.
            // The returned node pointer is the cookie for removal.
            cookies[i] = list_add_back(&list, &vals[i]);
        }
    }
    // Size 0 because the data lies in the fixture and must not be freed with the nodes.
    void TearDown() override { list_free(&list, 0); }

    list_t list;
    int vals[5];
    list_elm_p cookies[5];
};

TEST_F(PooledListTest, IndexFromEitherEnd)
{
    // A negative index counts from the tail: -2 is 5 - 2 = 3 and -5 is the head, while -6 falls
    // before it and finds nothing.
    const struct {
        int index;
        int expect; // -1: no node
    } cases[] = {{0, 0},  {1, 1},  {2, 2},   {4, 4},    {-1, 4},   {-2, 3},
                 {-5, 0}, {5, -1}, {-6, -1}, {100, -1}, {-100, -1}};
    for (auto c : cases) {
        list_elm_p x = list_get_element_by_index(&list, c.index);
        if (c.expect < 0) {
            EXPECT_EQ(x, nullptr) << "index " << c.index;
        } else {
            ASSERT_NE(x, nullptr) << "index " << c.index;
            EXPECT_EQ(x, cookies[c.expect]) << "index " << c.index;
        }
    }
    EXPECT_EQ(list_wrap_index(&list, -1), 4);
    // Only negative indexes are shifted by the length. 7 comes back unchanged although the list
    // has five nodes, so the result may still be out of range.
    EXPECT_EQ(list_wrap_index(&list, 7), 7);
}

TEST_F(PooledListTest, Slices)
{
    // Both ends are inclusive and their order sets the direction: 3 to 1 by 2 gives 3, 1. Stride 0
    // acts as 1, a last step past the end is dropped (0, 3, then 6 is beyond 4), and a start or
    // end outside the list gives an empty slice.
    const struct {
        int start, end, stride;
        std::vector<int> expect;
    } cases[] = {
        {0, -1, 2, {0, 2, 4}}, {4, 0, 1, {4, 3, 2, 1, 0}}, {1, 3, 0, {1, 2, 3}}, {-1, -1, 1, {4}},
        {3, 1, 2, {3, 1}},     {0, 4, 3, {0, 3}},          {0, 5, 1, {}},        {-6, 2, 1, {}},
    };
    for (auto &c : cases) {
        // With a null output list the slice allocates the header as well, so it takes two frees:
        // list_free for the nodes and qor_free for the list_t. Size 0 shares the data pointers.
        list_t *out = list_slice(&list, 0, c.start, c.end, c.stride, nullptr);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(values(out), c.expect) << c.start << ".." << c.end << " by " << c.stride;
        list_free(out, 0);
        qor_free(out, sizeof(list_t));
    }
    EXPECT_EQ(values(&list), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(PooledListTest, SliceCopiesIntoCallersList)
{
    list_t out;
    list_init(&out);
    EXPECT_EQ(list_slice(&list, sizeof(int), 1, 2, 1, &out), &out);
    EXPECT_EQ(values(&out), (std::vector<int>{1, 2}));
    EXPECT_NE(out.head->data, &vals[1]); // copies, not the caller's data
    // The entries are copies owned by this list, so the element size is passed to free them with
    // the nodes.
    list_free(&out, sizeof(int));

    // A copy that cannot be made is skipped.
    qor_test_fail_allocs(true);
    list_slice(&list, sizeof(int), 0, -1, 1, &out);
    qor_test_fail_allocs(false);
    EXPECT_EQ(out.nelm, 0);
}

TEST_F(PooledListTest, ToArray)
{
    // Size 0 asks for the data pointers themselves, in a new array that the caller frees with its
    // full size.
    void **ptrs = static_cast<void **>(list_to_array(&list, 0, nullptr));
    ASSERT_NE(ptrs, nullptr);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(ptrs[i], &vals[i]);
    qor_free(ptrs, 5 * sizeof(void *));

    cookies[2]->data = nullptr; // a NULL entry leaves its slot zero
    // Starting from 9 shows that the slot of the NULL entry is really written with zero and not
    // merely skipped.
    int filled[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(list_to_array(&list, sizeof(int), filled), filled);
    EXPECT_EQ(std::vector<int>(filled, filled + 5), (std::vector<int>{0, 1, 0, 3, 4}));

    list_t empty;
    list_init(&empty);
    EXPECT_EQ(list_to_array(&empty, 0, nullptr), nullptr);
}

TEST_F(PooledListTest, JoinRemoveAndFind)
{
    list_t other;
    list_init(&other);
    int more[2] = {5, 6};
    list_add_back(&other, &more[0]);
    list_add_front(&other, &more[1]);
    // The nodes of other, 6 then 5, move to the end of list. That leaves other empty, so it needs
    // no list_free.
    list_join(&list, &other);
    EXPECT_EQ(values(&list), (std::vector<int>{0, 1, 2, 3, 4, 6, 5}));
    EXPECT_EQ(other.nelm, 0);
    EXPECT_EQ(other.head, nullptr);
    EXPECT_EQ(other.tail, nullptr);

    // Removal by cookie: middle, head, tail.
    EXPECT_EQ(list_rm_elm(&list, cookies[2]), &vals[2]);
    EXPECT_EQ(list_rm_elm(&list, cookies[0]), &vals[0]);
    EXPECT_EQ(list_rm_elm(&list, list.tail), &more[0]);
    EXPECT_EQ(list_rm_elm(&list, nullptr), nullptr);
    EXPECT_EQ(values(&list), (std::vector<int>{1, 3, 4, 6}));

    EXPECT_EQ(list_find(&list, &vals[3], nullptr), &vals[3]); // pointer identity
    int three = 3;
    EXPECT_EQ(list_find(&list, &three, nullptr), nullptr);
    // Match functions return 0 for a hit, like a comparison, whereas the removal filter is_odd
    // returns true for one.
    auto same_value = [](void *d, void *data) { return *static_cast<int *>(d) - *static_cast<int *>(data); };
    EXPECT_EQ(list_find(&list, &three, same_value), &vals[3]);
    EXPECT_EQ(list_rm_matching(&list, &three, same_value), &vals[3]);
    EXPECT_EQ(list_rm_matching(&list, &three, same_value), nullptr);
    EXPECT_EQ(list_peek_front(&list), &vals[1]);
    EXPECT_EQ(list_rm_front(&list), &vals[1]);
    EXPECT_EQ(values(&list), (std::vector<int>{4, 6}));

    list_rm_front(&list);
    list_rm_front(&list); // the only node
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list_rm_front(&list), nullptr);
    EXPECT_EQ(list_peek_front(&list), nullptr);
    EXPECT_EQ(list.nelm, 0);
}

struct disposal_log {
    std::vector<int> destroyed;
};
// log_destroy receives nothing but the data pointer, so the log is reached through this global. It
// has to be set before log_destroy is passed to a list call.
disposal_log *current_log;

// Reads the value, so it has to be called before the entry's data is freed.
void log_destroy(void *data)
{
    current_log->destroyed.push_back(*static_cast<int *>(data));
}

bool is_odd(void *data, void *)
{
    return *static_cast<int *>(data) % 2 == 1;
}

TEST_F(PooledListTest, RemoveElementsByFilter)
{
    disposal_log log;
    current_log = &log;
    list_remove_elements(&list, is_odd, nullptr, 0, log_destroy);
    EXPECT_EQ(log.destroyed, (std::vector<int>{1, 3}));
    EXPECT_EQ(values(&list), (std::vector<int>{0, 2, 4}));

    // Without a filter every entry goes; with a size the data is freed too.
    list_t owned;
    list_init(&owned);
    for (int i = 0; i < 3; i++) {
        int *p = static_cast<int *>(malloc(sizeof(int)));
        *p = 10 + i;
        list_add_back(&owned, p);
    }
    list_remove_elements(&owned, nullptr, nullptr, sizeof(int), log_destroy);
    EXPECT_EQ(log.destroyed, (std::vector<int>{1, 3, 10, 11, 12}));
    EXPECT_EQ(owned.nelm, 0);
    EXPECT_EQ(owned.head, nullptr);

    // The log is never cleared, so it keeps growing over the three calls. The list still holds 0,
    // 2 and 4 here, and TearDown later frees an empty list.
    list_destroy(&list, 0, log_destroy);
    EXPECT_EQ(log.destroyed, (std::vector<int>{1, 3, 10, 11, 12, 0, 2, 4}));
    EXPECT_EQ(list.nelm, 0);
}

TEST_F(PooledListTest, Visit)
{
    std::vector<int> seen;
    list_visit_elements(
        &list,
        [](void *d, void *arg) { static_cast<std::vector<int> *>(arg)->push_back(*static_cast<int *>(d)); },
        &seen);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(SortedPooledListTest, EveryAddInsertsInOrder)
{
    list_t l;
    list_init_sorted(&l, by_value);
    int v[7] = {5, 1, 4, 4, 9, 0, 4};
    // A new entry goes before its equals, whichever add is used: 5, then 1 5, then 1 4 5, and the
    // 4 from v[3] lands ahead of the one from v[2].
    list_add_back(&l, &v[0]);
    list_add_front(&l, &v[1]);
    list_add_sorted(&l, &v[2]);
    list_add_back(&l, &v[3]);
    list_add_front(&l, &v[4]);
    list_add_back(&l, &v[5]);
    list_add_front(&l, &v[6]);
    EXPECT_EQ(values(&l), (std::vector<int>{0, 1, 4, 4, 4, 5, 9}));
    // Equal entries stand in the reverse order of their arrival.
    list_elm_p x = list_get_element_by_index(&l, 2);
    EXPECT_EQ(x->data, &v[6]);
    EXPECT_EQ(x->next->data, &v[3]);
    EXPECT_EQ(x->next->next->data, &v[2]);
    list_free(&l, 0);
    EXPECT_EQ(l.sort_fn, by_value); // stays sorted after free
}

TEST(SortedPooledListTest, SortedAddOnUnsortedListPanics)
{
    list_t l;
    list_init(&l);
    int v = 1;
    EXPECT_QOR_PANIC(list_add_sorted(&l, &v), "Assertion failed: list->sort_fn");
}

// Drain the pool so that the next node must come from the allocator.
std::vector<list_elm_p> drain_pool()
{
    std::vector<list_elm_p> taken;
    while (lst_node.ulst_cnt > 0)
        taken.push_back(list_alloc_node());
    return taken;
}

TEST(NodePoolTest, GrowsTwoNodesAtATime)
{
    list_t l;
    list_init(&l);
    std::vector<list_elm_p> taken = drain_pool();

    list_elm_p a = list_alloc_node();
    ASSERT_NE(a, nullptr);
    // The drained pool held nothing, so the count of 1 can only come from the new block, whose two
    // nodes are adjacent in memory.
    EXPECT_EQ(lst_node.ulst_cnt, 1); // the block's second node waits in the pool
    list_elm_p b = list_alloc_node();
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(lst_node.ulst_cnt, 0);

    list_free_node(a);
    list_free_node(b);
    EXPECT_EQ(lst_node.ulst_cnt, 2);
    int v = 0;
    list_elm_p n = list_add_back(&l, &v); // reused, not allocated
    EXPECT_TRUE(n == a || n == b);
    EXPECT_EQ(lst_node.ulst_cnt, 1);
    list_free(&l, 0);
    for (list_elm_p x : taken)
        list_free_node(x);
}

TEST(NodePoolTest, AddFailsCleanlyWithoutMemory)
{
    list_t l, s;
    list_init(&l);
    list_init_sorted(&s, by_value);
    int v[3] = {1, 2, 3};
    list_add_back(&l, &v[0]);
    list_add_back(&s, &v[0]);
    // With nodes left in the pool the adds below would succeed without reaching the failing
    // allocator.
    std::vector<list_elm_p> taken = drain_pool();

    qor_test_fail_allocs(true);
    EXPECT_EQ(list_alloc_node(), nullptr);
    EXPECT_EQ(list_add_back(&l, &v[1]), nullptr);
    EXPECT_EQ(list_add_front(&l, &v[1]), nullptr);
    EXPECT_EQ(list_add_sorted(&s, &v[2]), nullptr);
    EXPECT_EQ(list_add_front(&s, &v[2]), nullptr);
    qor_test_fail_allocs(false);

    // A failed add returns null and leaves links, tail and count as they were, for both kinds of
    // list.
    EXPECT_EQ(values(&l), (std::vector<int>{1}));
    EXPECT_EQ(values(&s), (std::vector<int>{1}));
    EXPECT_NE(list_add_back(&l, &v[1]), nullptr); // works again
    EXPECT_EQ(values(&l), (std::vector<int>{1, 2}));

    list_free(&l, 0);
    list_free(&s, 0);
    for (list_elm_p x : taken)
        list_free_node(x);
}

} // namespace
