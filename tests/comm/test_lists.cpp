// Intrusive lists and hashes: link kinds, the sorted-insert rules, removal
// while walking, both hash tables (bucket and insertion order, apply and
// move functions, allocation failures, bucket-index checks) and the
// reader-counted list.
#include <gtest/gtest.h>

#include "qor_test_death.h"
#include "qor_test_wait.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "dlist_rw.h"
#include "qor_lock.h"
#include "qor_memory.h"
#include "ulv_hash.h"
#include "ulv_list.h"

// ---- allocation failure seam ------------------------------------------
// The executable's qor_alloc takes precedence over libosdep's for every
// library of the process; it forwards to the real one unless a test asks
// for failures (qor_test_fail_allocs, also used by test_pooled_list.cpp).
namespace {
// Atomic because the switch acts on the whole process: an allocation in any thread reads it.
std::atomic<bool> fail_allocs{false};
}

// Outside the unnamed namespace, since another test file links to it.
void qor_test_fail_allocs(bool on)
{
    fail_allocs = on;
}

extern "C" void *qor_alloc(size_t size, int wait, int zero)
{
    using alloc_fn = void *(*)(size_t, int, int);
    // RTLD_NEXT finds the next definition after this one; an ordinary lookup would find this
    // function again and recurse. The static is initialised once, on the first call, even when
    // that call is made to fail.
    static alloc_fn real = reinterpret_cast<alloc_fn>(dlsym(RTLD_NEXT, "qor_alloc"));
    if (fail_allocs)
        return nullptr;
    return real(size, wait, zero);
}

namespace {

// Ties the failures to a scope, so they also end when an ASSERT leaves the test early. Scopes do
// not nest: the end of an inner one turns failures off for the outer one too.
struct failing_allocs {
    failing_allocs() { qor_test_fail_allocs(true); }
    ~failing_allocs() { qor_test_fail_allocs(false); }
};

// ---- doubly linked lists ------------------------------------------------

struct ditem {
    ulv_dlist_t link;
    int key;
    int id;
};

// Steps back from the embedded link to its record. This holds for links inside a ditem only; a
// list head has no record around it, so walks must stop before it.
ditem *ditem_of(ulv_dlist_t *l)
{
    return reinterpret_cast<ditem *>(reinterpret_cast<char *>(l) - offsetof(ditem, link));
}

std::vector<int> dids(ulv_dlist_t *head)
{
    std::vector<int> ids;
    for (ulv_dlist_t *l = head->next; l != head; l = l->next) {
        // Checks the backward link while walking forward. At the last element l->next is the head,
        // so the head's prev is checked as well.
        EXPECT_EQ(l->next->prev, l);
        ids.push_back(ditem_of(l)->id);
    }
    return ids;
}

int dcmp(ulv_dlist_t *a, ulv_dlist_t *b)
{
    // Negative puts a before b and 0 means equal. The keys in these tests are small, so the
    // subtraction cannot overflow.
    return ditem_of(a)->key - ditem_of(b)->key;
}

TEST(DlistTest, AddRemovePeek)
{
    ulv_dlist_t head;
    dlist_init(&head);
    EXPECT_TRUE(dlist_empty(&head));
    EXPECT_EQ(dlist_peek_front(&head), nullptr);
    EXPECT_EQ(dlist_peek_front(nullptr), nullptr);
    // Removing from an empty list and passing no list at all both give null, so a caller can drain
    // a list without testing it first.
    EXPECT_EQ(dlist_rm_front(&head), nullptr);
    EXPECT_EQ(dlist_rm_front(nullptr), nullptr);

    ditem a{{}, 0, 1}, b{{}, 0, 2}, c{{}, 0, 3};
    dlist_add_back(&head, &a.link);
    dlist_add_front(&head, &b.link);
    dlist_add_back(&head, &c.link);
    EXPECT_EQ(dids(&head), (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(dlist_peek_front(&head), &b.link);

    // On an element: add_front goes after it, add_back before it.
    ditem d{{}, 0, 4}, e{{}, 0, 5};
    // The head is a link like any other, so the same two functions work relative to an element.
    // From 2 1 3, adding 4 after 1 and 5 before it gives 2 5 1 4 3.
    dlist_add_front(&a.link, &d.link);
    dlist_add_back(&a.link, &e.link);
    EXPECT_EQ(dids(&head), (std::vector<int>{2, 5, 1, 4, 3}));

    dlist_rm(&a.link);
    EXPECT_TRUE(dlist_empty(&a.link)); // self-linked after removal
    EXPECT_EQ(a.link.prev, &a.link);
    EXPECT_EQ(dlist_rm_front(&head), &b.link);
    EXPECT_EQ(dids(&head), (std::vector<int>{5, 4, 3}));
}

TEST(DlistTest, JoinAndSplit)
{
    ulv_dlist_t a, b, res;
    dlist_init(&a);
    dlist_init(&b);
    dlist_init(&res);
    ditem it[6];
    for (int i = 0; i < 6; i++) {
        it[i].id = i;
        dlist_add_back(i < 3 ? &a : &b, &it[i].link);
    }
    // The elements of the second list are appended in order, and its head is left empty and ready
    // for use.
    dlist_join(&a, &b);
    EXPECT_TRUE(dlist_empty(&b));
    EXPECT_EQ(dids(&a), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    dlist_join(&a, &b); // joining an empty list changes nothing
    EXPECT_EQ(dids(&a), (std::vector<int>{0, 1, 2, 3, 4, 5}));

    // The named element and those after it move to the result list: splitting 0 to 5 at 2 leaves 0
    // 1 and moves 2 3 4 5.
    dlist_split(&a, &it[2].link, &res);
    EXPECT_EQ(dids(&a), (std::vector<int>{0, 1}));
    EXPECT_EQ(dids(&res), (std::vector<int>{2, 3, 4, 5}));

    ulv_dlist_t res2;
    dlist_init(&res2);
    dlist_split(&res, &it[2].link, &res2); // from the first element: all move
    EXPECT_TRUE(dlist_empty(&res));
    EXPECT_EQ(dids(&res2), (std::vector<int>{2, 3, 4, 5}));

    ditem loose{};
    dlist_init(&loose.link);
    dlist_split(&a, &loose.link, &res); // a self-linked element: nothing happens
    EXPECT_EQ(dids(&a), (std::vector<int>{0, 1}));
    EXPECT_TRUE(dlist_empty(&res));
}

// Ordering rules of the sorted inserts: (key, id) pairs added in order; the
// expected result lists ids.  A new key equal to existing ones goes before
// the first of them in a dlist; in an slist it goes after an equal tail but
// before an equal element further up.
struct sorted_case {
    std::vector<std::pair<int, int>> adds;
    std::vector<int> dlist_ids;
    std::vector<int> slist_ids;
};

// Two cases show where the lists differ. Adding (3,3) to keys 1 3 meets an equal element: the
// dlist puts id 3 before id 2, while the slist finds an equal tail and appends. Adding (2,4) to
// keys 1 2 3 meets an equal element that is not the tail, so both give 1 4 2 3.
const sorted_case sorted_cases[] = {
    {{{1, 1}, {3, 2}, {3, 3}}, {1, 3, 2}, {1, 2, 3}},
    {{{5, 1}, {1, 2}, {3, 3}}, {2, 3, 1}, {2, 3, 1}},
    {{{2, 1}, {2, 2}, {2, 3}}, {3, 2, 1}, {1, 2, 3}},
    {{{1, 1}, {2, 2}, {3, 3}, {2, 4}}, {1, 4, 2, 3}, {1, 4, 2, 3}},
    {{{4, 1}, {3, 2}, {2, 3}, {1, 4}}, {4, 3, 2, 1}, {4, 3, 2, 1}},
};

TEST(SortedInsertTest, DlistRules)
{
    for (const auto &c : sorted_cases) {
        // Sized once before linking. The list stores addresses of the elements, so a vector that
        // grew during the loop would leave dangling links.
        std::vector<ditem> items(c.adds.size());
        ulv_dlist_t head;
        dlist_init(&head);
        for (size_t i = 0; i < c.adds.size(); i++) {
            items[i].key = c.adds[i].first;
            items[i].id = c.adds[i].second;
            dlist_add_sorted(&head, &items[i].link, dcmp);
        }
        EXPECT_EQ(dids(&head), c.dlist_ids);
    }
}

struct sitem {
    ulv_slist_t link;
    int key;
    int id;
};

sitem *sitem_of(ulv_slist_t *l)
{
    return reinterpret_cast<sitem *>(reinterpret_cast<char *>(l) - offsetof(sitem, link));
}

std::vector<int> sids(ulv_slist_root_t *root)
{
    std::vector<int> ids;
    // Remembers the last element reached so that root->tail can be compared with it. For an empty
    // list this stays null, which is what tail must then be.
    ulv_slist_t *last = nullptr;
    for (ulv_slist_t *l = root->head; l != nullptr; l = l->next) {
        ids.push_back(sitem_of(l)->id);
        last = l;
    }
    EXPECT_EQ(root->tail, last);
    return ids;
}

int scmp(ulv_slist_t *a, ulv_slist_t *b)
{
    return sitem_of(a)->key - sitem_of(b)->key;
}

TEST(SortedInsertTest, SlistRules)
{
    for (const auto &c : sorted_cases) {
        std::vector<sitem> items(c.adds.size());
        ulv_slist_root_t root;
        slist_init(&root);
        for (size_t i = 0; i < c.adds.size(); i++) {
            items[i].key = c.adds[i].first;
            items[i].id = c.adds[i].second;
            slist_add_sorted(&root, &items[i].link, scmp);
        }
        EXPECT_EQ(sids(&root), c.slist_ids);
    }
}

TEST(SortedInsertTest, DlistOnUnsortedListPanics)
{
    ulv_dlist_t head;
    dlist_init(&head);
    ditem a{{}, 1, 1}, e{{}, 2, 2};
    dlist_add_back(&head, &a.link);
    // Answering 1 whichever way round two elements are compared describes no sorted order. The
    // insert is expected to panic instead of linking the element at an arbitrary place.
    auto never_before = [](ulv_dlist_t *, ulv_dlist_t *) { return 1; };
    EXPECT_QOR_PANIC(dlist_add_sorted(&head, &e.link, never_before),
                     "dlist_add_sorted: corrupt or non-sorted list\\?");
}

int key_is_odd(ulv_dlist_t *e, void *)
{
    return ditem_of(e)->key % 2 == 1 ? 0 : 1; // 0 selects
}

TEST(DlistTest, MoveAndRemoveDuringWalk)
{
    ulv_dlist_t head, odd;
    dlist_init(&head);
    dlist_init(&odd);
    ditem it[6];
    for (int i = 0; i < 6; i++) {
        it[i].key = it[i].id = i;
        dlist_add_back(&head, &it[i].link);
    }
    // Both lists keep the original relative order: 0 2 4 stay and 1 3 5 move.
    dlist_move_elm(&head, &odd, key_is_odd, nullptr);
    EXPECT_EQ(dids(&head), (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(dids(&odd), (std::vector<int>{1, 3, 5}));

    // Remove every element during a walk, including the first and last.
    std::vector<int> removed;
    // A removed element links to itself, so the walk would never end if l stayed on it. The helper
    // takes the address of l in order to leave it on a link whose next is the following element,
    // even after the first one is removed.
    for (ulv_dlist_t *l = head.next; l != &head; l = l->next)
        removed.push_back(ditem_of(dlist_rm_for_each_loop(&l))->id);
    EXPECT_EQ(removed, (std::vector<int>{0, 2, 4}));
    EXPECT_TRUE(dlist_empty(&head));
}

// ---- singly linked lists and bare chains -------------------------------

TEST(SlistTest, AddRemoveJoin)
{
    ulv_slist_root_t root, other;
    slist_init(&root);
    slist_init(&other);
    EXPECT_TRUE(slist_is_empty(&root));
    EXPECT_EQ(slist_rm_front(&root), nullptr);

    sitem it[5];
    for (int i = 0; i < 5; i++)
        it[i].id = it[i].key = i;
    slist_add_back(&root, &it[1].link);
    slist_add_front(&root, &it[0].link);
    slist_add_back(&root, &it[2].link);
    EXPECT_EQ(sids(&root), (std::vector<int>{0, 1, 2}));

    // Removing the tail moves the tail back.
    EXPECT_EQ(slist_rm(&root, &it[2].link), &it[2].link);
    // The link is cleared on removal, so the element no longer leads into its former list.
    EXPECT_EQ(it[2].link.next, nullptr);
    EXPECT_EQ(sids(&root), (std::vector<int>{0, 1}));

    // An element that is not in the list comes back; the list is unchanged.
    sitem stranger{{&it[0].link}, 9, 9};
    // The argument comes back whether or not it was in the list, so the return value cannot tell a
    // caller that something was removed.
    EXPECT_EQ(slist_rm(&root, &stranger.link), &stranger.link);
    EXPECT_EQ(sids(&root), (std::vector<int>{0, 1}));

    slist_add_front(&other, &it[3].link);
    slist_add_back(&other, &it[4].link);
    slist_join(&root, &other);
    EXPECT_TRUE(slist_is_empty(&other));
    // The tail has to be cleared together with the head; a stale tail would make a later
    // slist_add_back() link onto an element of the other list.
    EXPECT_EQ(other.tail, nullptr);
    EXPECT_EQ(sids(&root), (std::vector<int>{0, 1, 3, 4}));

    EXPECT_EQ(slist_rm_front(&root), &it[0].link);
    EXPECT_EQ(it[0].link.next, nullptr);
    while (slist_rm_front(&root) != nullptr) {
    }
    EXPECT_EQ(root.tail, nullptr);
}

int key_equals(ulv_slist_t *e, void *arg)
{
    // Nonzero means a match for slist_find_matching() and slist_rm_matching(), the opposite of the
    // selectors passed to dlist_move_elm(), where 0 selects.
    return sitem_of(e)->key == *static_cast<int *>(arg);
}

int select_code(ulv_slist_t *e, void *)
{
    return sitem_of(e)->key; // only exactly 1 moves
}

TEST(SlistTest, MatchingAndMove)
{
    ulv_slist_root_t root, moved;
    slist_init(&root);
    slist_init(&moved);
    sitem it[6];
    const int keys[6] = {1, 2, 1, 0, 1, 3};
    for (int i = 0; i < 6; i++) {
        it[i].id = i;
        it[i].key = keys[i];
        slist_add_back(&root, &it[i].link);
    }
    int three = 3, seven = 7;
    EXPECT_EQ(slist_find_matching(&root, key_equals, &three), &it[5].link);
    EXPECT_EQ(slist_find_matching(&root, key_equals, &seven), nullptr);
    EXPECT_EQ(slist_rm_matching(&root, key_equals, &three), &it[5].link);
    EXPECT_EQ(sids(&root), (std::vector<int>{0, 1, 2, 3, 4})); // tail moved back
    EXPECT_EQ(slist_rm_matching(&root, key_equals, &seven), nullptr);

    // Returns the number moved. Ids 0, 2 and 4 have key 1; id 1 with key 2 and id 3 with key 0
    // stay, so neither another nonzero value nor 0 selects.
    EXPECT_EQ(slist_move_elm(&root, &moved, select_code, nullptr), 3);
    EXPECT_EQ(sids(&moved), (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(sids(&root), (std::vector<int>{1, 3}));
}

TEST(SlistTest, RemoveDuringWalk)
{
    // Covers removal of everything, the first, the last, a neighbouring pair in the middle, and
    // both ends.
    struct {
        std::vector<int> drop; // ids to remove during the walk
        std::vector<int> left;
    } cases[] = {
        {{0, 1, 2, 3}, {}}, {{0}, {1, 2, 3}}, {{3}, {0, 1, 2}}, {{1, 2}, {0, 3}}, {{0, 3}, {1, 2}},
    };
    for (auto &c : cases) {
        ulv_slist_root_t root;
        slist_init(&root);
        sitem it[4];
        for (int i = 0; i < 4; i++) {
            it[i].id = i;
            slist_add_back(&root, &it[i].link);
        }
        std::vector<int> removed;
        ulv_slist_t *prev = nullptr;
        // The loop step runs after a removal too and reads curr->next. slist_rm_iter() therefore
        // gets both cursors by address and must leave them so that this step reaches the element
        // after the removed one, even when the head was removed.
        for (ulv_slist_t *curr = root.head; curr != nullptr; prev = curr, curr = curr->next) {
            int id = sitem_of(curr)->id;
            if (std::find(c.drop.begin(), c.drop.end(), id) != c.drop.end()) {
                ulv_slist_t *e = slist_rm_iter(&root, &curr, &prev);
                EXPECT_EQ(e->next, nullptr);
                removed.push_back(sitem_of(e)->id);
            }
        }
        EXPECT_EQ(removed, c.drop);
        EXPECT_EQ(sids(&root), c.left);
        if (c.left.empty()) {
            EXPECT_EQ(root.head, nullptr);
            EXPECT_EQ(root.tail, nullptr);
        }
    }
}

int link_is(link_ptr_t *l, link_ptr_t *e)
{
    // Here 0 means a match, as in a comparison function.
    return l == e ? 0 : 1;
}

TEST(ElistTest, PushPopRemove)
{
    link_ptr_t head, a, b, c;
    elist_init(&head);
    EXPECT_TRUE(elist_is_empty(&head));
    EXPECT_EQ(elist_rm_front(&head), nullptr);
    elist_add_front(&head, &a);
    elist_add_front(&head, &b);
    elist_add_front(&head, &c); // c b a
    EXPECT_EQ(elist_rm(&head, &b, link_is), &b);
    EXPECT_EQ(b.next, nullptr);
    // A second removal gives null, so unlike slist_rm() the result tells whether the element was
    // found.
    EXPECT_EQ(elist_rm(&head, &b, link_is), nullptr);
    EXPECT_EQ(elist_rm_front(&head), &c);
    EXPECT_EQ(c.next, nullptr);
    EXPECT_EQ(elist_rm_front(&head), &a);
    EXPECT_TRUE(elist_is_empty(&head));
}

// ---- ulv_hash_t ----------------------------------------------------------

struct hitem {
    // Carries two links, bucket_link for the hash chain and list_link for the insertion order, so
    // an item sits on two lists at once. Code that gets a link must subtract the offset of the
    // right one.
    ulv_hash_elm_t h;
    int key;
};

hitem *hitem_of(hash_elm_t *b)
{
    return reinterpret_cast<hitem *>(reinterpret_cast<char *>(b) - offsetof(hitem, h.bucket_link));
}

int hkey_func(int num_buckets, hash_elm_t *e)
{
    // The keys used here are not negative, so the result lies between 0 and num_buckets - 1, which
    // the table asserts.
    return hitem_of(e)->key % num_buckets;
}

int hkey_cmp(hash_elm_t *a, hash_elm_t *b)
{
    // 0 means equal; the order of unequal keys does not matter to the table.
    return hitem_of(a)->key != hitem_of(b)->key;
}

std::vector<int> insertion_keys(ulv_hash_t *t)
{
    std::vector<int> keys;
    // A null element asks for the first one, and null comes back after the last.
    for (ulv_hash_elm_t *e = hash_get_next_from_list(t, nullptr); e != nullptr;
         e = hash_get_next_from_list(t, e))
        keys.push_back(hitem_of(&e->bucket_link)->key);
    return keys;
}

class UlvHashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With four buckets the index is key % 4, so 1, 5 and 9 collide in bucket 1, and 2 and 6
        // in bucket 2.
        ASSERT_EQ(u_hash_init(&table, 4, hkey_func, hkey_cmp), 0);
        for (int i = 0; i < 10; i++)
            items[i].key = i;
    }
    // No free function is passed, because the items are members of the fixture. One test has
    // already freed the table by now, which hash_free() accepts.
    void TearDown() override { hash_free(&table, nullptr, 0); }

    hash_elm_t *find(int key)
    {
        // Lookup goes by key through a throwaway probe, and the result is the element stored in
        // the table, not the probe.
        hitem probe{};
        probe.key = key;
        return hash_find(&table, &probe.h.bucket_link);
    }

    ulv_hash_t table;
    hitem items[10];
};

TEST_F(UlvHashTest, FindAddAndInsertionOrder)
{
    for (int k : {5, 2, 9, 6})
        hash_add(&table, &items[k].h);
    hash_add_front(&table, &items[1].h);
    EXPECT_EQ(hash_element_count(&table), 5u);
    EXPECT_EQ(insertion_keys(&table), (std::vector<int>{1, 5, 2, 9, 6}));
    EXPECT_EQ(hitem_of(&hash_peek_from_list(&table)->bucket_link)->key, 1);
    // Passing null walks from the other end: the previous element of nothing is the last one, key
    // 6.
    EXPECT_EQ(hitem_of(&hash_get_prev_from_list(&table, nullptr)->bucket_link)->key, 6);
    EXPECT_EQ(hash_get_prev_from_list(&table, &items[1].h), nullptr);
    EXPECT_EQ(hash_get_next_from_list(nullptr, nullptr), nullptr);

    for (int k : {1, 5, 2, 9, 6})
        EXPECT_EQ(find(k), &items[k].h.bucket_link);
    EXPECT_EQ(find(3), nullptr);
    EXPECT_EQ(table.max_chain, 3u); // bucket 1 holds 1, 5, 9

    // hash_add_elm_front puts the element first in its bucket only.
    hitem other{};
    other.key = 13;
    // 13 % 4 is 1, so the element joins bucket 1 ahead of 1, 5 and 9. The functions named with elm
    // leave the insertion list alone.
    hash_add_elm_front(&table, &other.h.bucket_link);
    EXPECT_EQ(table.bucket[1].next, &other.h.bucket_link);
    EXPECT_EQ(insertion_keys(&table), (std::vector<int>{1, 5, 2, 9, 6}));
    // Taken out again because other is a local variable and would otherwise be counted below,
    // where 4 elements are expected.
    hash_rm_elm(&table, &other.h.bucket_link);

    // Takes the oldest position of the insertion list, and the element leaves its bucket as well,
    // so find(1) fails afterwards.
    EXPECT_EQ(hash_rm_from_list(&table), &items[1].h);
    EXPECT_EQ(hash_element_count(&table), 4u);
    EXPECT_EQ(find(1), nullptr);
}

TEST_F(UlvHashTest, RmElmKeepsInsertionListRmRemovesBoth)
{
    for (int k : {1, 2, 3})
        hash_add(&table, &items[k].h);
    hitem probe{};
    probe.key = 2;
    // The probe is matched by key and the stored element comes back. The count drops to 2 while
    // the insertion list still shows three, so the caller has to finish the job.
    EXPECT_EQ(hash_rm_elm(&table, &probe.h.bucket_link), &items[2].h.bucket_link);
    EXPECT_EQ(find(2), nullptr);
    EXPECT_EQ(hash_element_count(&table), 2u);
    EXPECT_EQ(insertion_keys(&table), (std::vector<int>{1, 2, 3}));
    // Completes the removal by hand. Without it the insertion list would still hold key 2 in the
    // checks below.
    dlist_rm(&items[2].h.list_link);

    probe.key = 3;
    EXPECT_EQ(hash_rm(&table, &probe.h.bucket_link), &items[3].h);
    EXPECT_EQ(insertion_keys(&table), (std::vector<int>{1}));
    EXPECT_EQ(hash_rm(&table, &probe.h.bucket_link), nullptr);

    // Works on the element itself, with no probe or key comparison, and takes it off both lists.
    hash_yank_elm(&table, &items[1].h);
    EXPECT_EQ(hash_element_count(&table), 0u);
    EXPECT_EQ(hash_peek_from_list(&table), nullptr);
    EXPECT_EQ(hash_rm_from_list(&table), nullptr);
}

int hitem_list_cmp(ulv_dlist_t *a, ulv_dlist_t *b)
{
    auto key = [](ulv_dlist_t *l) {
        // The sorted insert compares links of the insertion list, so the offset is that of
        // list_link; hitem_of() expects a bucket link and would give a wrong address here.
        return reinterpret_cast<hitem *>(reinterpret_cast<char *>(l) - offsetof(hitem, h.list_link))->key;
    };
    return key(a) - key(b);
}

TEST_F(UlvHashTest, SortedInsertionList)
{
    for (int k : {7, 3, 9, 1})
        hash_add_sorted(&table, &items[k].h, hitem_list_cmp);
    EXPECT_EQ(insertion_keys(&table), (std::vector<int>{1, 3, 7, 9}));
    EXPECT_EQ(find(7), &items[7].h.bucket_link);
}

struct visit_log {
    ulv_hash_t *table;
    std::vector<int> keys;
    // No item has key -1, so with this default visit_until() runs to the end.
    int stop_at = -1;
};

int visit_and_remove(hash_elm_t *e, void *arg)
{
    auto *log = static_cast<visit_log *>(arg);
    log->keys.push_back(hitem_of(e)->key);
    // Unlinks the element being visited, so hash_apply_func() cannot rely on that element's links
    // once the callback returns.
    hash_yank_elm(log->table, &hitem_of(e)->h);
    return 0;
}

int visit_until(hash_elm_t *e, void *arg)
{
    auto *log = static_cast<visit_log *>(arg);
    log->keys.push_back(hitem_of(e)->key);
    // A nonzero result ends the walk after the current element has been logged.
    return hitem_of(e)->key == log->stop_at;
}

TEST_F(UlvHashTest, ApplyAndBucketOrder)
{
    for (int k : {5, 2, 9, 6, 1, 4})
        hash_add(&table, &items[k].h);

    // Bucket order: bucket 0 (4), 1 (5 9 1), 2 (2 6).
    std::vector<int> order;
    for (hash_elm_t *e = hash_peek_next_elm_in_bucket_order(&table, nullptr); e != nullptr;
         e = hash_peek_next_elm_in_bucket_order(&table, e))
        order.push_back(hitem_of(e)->key);
    EXPECT_EQ(order, (std::vector<int>{4, 5, 9, 1, 2, 6}));

    visit_log stop{&table, {}, 9};
    hash_apply_func(&table, visit_until, &stop);
    // 9 itself is visited and the walk then stops, leaving 1 in the same bucket and the whole of
    // bucket 2 unvisited.
    EXPECT_EQ(stop.keys, (std::vector<int>{4, 5, 9}));

    visit_log one{&table, {}, -1};
    hash_apply_func_onebucket(&table, 2, visit_until, &one);
    EXPECT_EQ(one.keys, (std::vector<int>{2, 6}));
    hash_apply_func_onebucket(&table, 4, visit_until, &one); // outside: nothing
    hash_apply_func_onebucket(&table, -1, visit_until, &one);
    EXPECT_EQ(one.keys.size(), 2u);

    // A function that removes each element still visits every one once.
    visit_log all{&table, {}, -1};
    hash_apply_func(&table, visit_and_remove, &all);
    EXPECT_EQ(all.keys, order);
    EXPECT_EQ(hash_element_count(&table), 0u);
}

int key_below_five(ulv_hash_elm_t *e, void *)
{
    return hitem_of(&e->bucket_link)->key < 5 ? 0 : 1;
}

TEST_F(UlvHashTest, MoveFromList)
{
    for (int k : {5, 2, 9, 0, 6, 4})
        hash_add(&table, &items[k].h);
    ulv_dlist_t out;
    dlist_init(&out);
    hash_move_elm_from_list(&table, &out, key_below_five, nullptr);
    EXPECT_EQ(insertion_keys(&table), (std::vector<int>{5, 9, 6}));
    EXPECT_EQ(hash_element_count(&table), 3u);
    std::vector<int> moved;
    for (ulv_dlist_t *l = out.next; l != &out; l = l->next) {
        // The output list is strung through list_link, the link that was in the insertion list.
        hitem *h = reinterpret_cast<hitem *>(reinterpret_cast<char *>(l) - offsetof(hitem, h.list_link));
        // A self-linked bucket link shows that the element has left its hash chain too, so the
        // caller owns it completely.
        EXPECT_TRUE(dlist_empty(&h->h.bucket_link));
        moved.push_back(h->key);
    }
    EXPECT_EQ(moved, (std::vector<int>{2, 0, 4}));
    EXPECT_EQ(find(2), nullptr);
    EXPECT_EQ(find(9), &items[9].h.bucket_link);
}

// Global because the free callback receives a pointer and a size but no argument of the caller's.
// Tests clear it before use.
std::vector<void *> freed;

void record_free(void *p, size_t sz)
{
    EXPECT_EQ(sz, sizeof(hitem));
    freed.push_back(p);
}

TEST_F(UlvHashTest, FreeHandsEveryElementBack)
{
    for (int k : {3, 4, 8})
        hash_add(&table, &items[k].h);
    freed.clear();
    hash_free(&table, record_free, sizeof(hitem));
    EXPECT_EQ(freed.size(), 3u);
    // The bucket pointer is reset, which lets TearDown() call hash_free() on the same table again.
    EXPECT_EQ(table.bucket, nullptr);
}

TEST(UlvHashInitTest, AllocationFailureIsReported)
{
    ulv_hash_t t;
    {
        failing_allocs no_memory;
        // These two init functions return 1 on failure and 0 on success, the reverse of
        // qor_hash_init(), which returns true on success.
        EXPECT_EQ(u_hash_init(&t, 16, hkey_func, hkey_cmp), 1);
        EXPECT_EQ(t.bucket, nullptr);
        EXPECT_EQ(t.num_buckets, 0);
        EXPECT_EQ(hash_init_no_wait(&t, 16, hkey_func, hkey_cmp), 1);
    }
    hash_free(&t, nullptr, 0); // harmless on a table without buckets
    // A table left without buckets refuses adds with the index assertion.
    t.hash_func = [](int, hash_elm_t *) { return 0; };
    hitem h{};
    // Index 0 is the smallest valid one, yet with num_buckets 0 the test 0 < 0 fails, so the
    // assertion fires before the null bucket array is touched.
    EXPECT_QOR_PANIC(hash_add(&t, &h.h), "Assertion failed: 0 <= index && index < table->num_buckets");

    // The same table can be initialised again after a failure. bucket_sz is in bytes, not in
    // buckets.
    ASSERT_EQ(hash_init_no_wait(&t, 16, hkey_func, hkey_cmp), 0);
    EXPECT_EQ(t.bucket_sz, 16 * sizeof(ulv_dlist_t));
    hash_free(&t, nullptr, 0);
}

TEST(UlvHashInitTest, BucketIndexOutsideRangePanics)
{
    ulv_hash_t t;
    // -1 is just below the range. The later function returns n, here 4, which is just above it, so
    // both halves of the assertion are reached.
    ASSERT_EQ(u_hash_init(
                  &t, 4, [](int, hash_elm_t *) { return -1; }, hkey_cmp),
              0);
    hitem h{};
    EXPECT_QOR_PANIC(hash_add_elm(&t, &h.h.bucket_link),
                     "Assertion failed: 0 <= index && index < table->num_buckets");
    EXPECT_QOR_PANIC(hash_find(&t, &h.h.bucket_link),
                     "Assertion failed: 0 <= index && index < table->num_buckets");
    t.hash_func = [](int n, hash_elm_t *) { return n; };
    EXPECT_QOR_PANIC(hash_add_elm(&t, &h.h.bucket_link),
                     "Assertion failed: 0 <= index && index < table->num_buckets");
    hash_free(&t, nullptr, 0);
}

// ---- qor_hash_t ----------------------------------------------------------

struct qitem {
    link_ptr_t link; // first, so a link is its record
    int key;
};

qitem *qitem_of(link_ptr_t *l)
{
    // A plain cast, which works because link is the first member; moving it would break every use
    // of this function.
    return reinterpret_cast<qitem *>(l);
}

int qkey_func(int n, link_ptr_t *l)
{
    return qitem_of(l)->key % n;
}

int qkey_cmp(link_ptr_t *a, link_ptr_t *b)
{
    return qitem_of(a)->key != qitem_of(b)->key;
}

class QorHashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With three buckets 9 falls in bucket 0, 1, 4 and 7 in bucket 1, and 2 in bucket 2.
        // Elements are pushed at the front, so bucket 1 reads 7 4 1.
        ASSERT_TRUE(qor_hash_init(&tab, 3, qkey_func, qkey_cmp));
        for (int i = 0; i < 10; i++)
            items[i].key = i;
        for (int k : {1, 4, 7, 2, 9})
            qor_hash_add(&tab, &items[k].link);
    }
    void TearDown() override { qor_hash_free(&tab, nullptr, 0); }

    link_ptr_t *find(int key)
    {
        qitem probe{{nullptr}, key};
        return qor_hash_find(&tab, &probe.link);
    }

    qor_hash_t tab;
    qitem items[10];
};

TEST_F(QorHashTest, AddFindRemove)
{
    EXPECT_EQ(tab.h_elm, 5);
    EXPECT_EQ(find(4), &items[4].link);
    EXPECT_EQ(find(5), nullptr); // walks bucket 2: 2
    // Bucket 1 is 7 4 1 (pushed at the front): finding 1 compares three.
    EXPECT_EQ(find(1), &items[1].link);
    // Records the longest search so far, counted in elements compared. It is raised by lookups, as
    // the reset to 0 in the next test shows.
    EXPECT_EQ(tab.h_chain, 3);

    qitem probe{{nullptr}, 4};
    EXPECT_EQ(qor_hash_rm(&tab, &probe.link), &items[4].link);
    EXPECT_EQ(tab.h_elm, 4);
    // A miss gives null and leaves the element count alone.
    EXPECT_EQ(qor_hash_rm(&tab, &probe.link), nullptr);
    EXPECT_EQ(tab.h_elm, 4);
    EXPECT_EQ(find(4), nullptr);
}

int data_mod(int n, void *data)
{
    // Hashes the caller's data directly, so a lookup needs no probe element. It must agree with
    // qkey_func, or the search would walk the wrong bucket.
    return *static_cast<int *>(data) % n;
}

TEST_F(QorHashTest, FindFuncStopsOnAnyResultButMinusOne)
{
    int key = 1;
    // A value that no compare function returns, so the check on ret proves it was written.
    int ret = 99;
    // Bucket 1 holds 7, 4, 1: a compare that answers 1 stops at the first.
    auto answer_one = [](void *, link_ptr_t *) { return 1; };
    EXPECT_EQ(qor_hash_find_func(&tab, &ret, &key, data_mod, answer_one), &items[7].link);
    EXPECT_EQ(ret, 1);

    // 0 reports a match and -1 means keep looking. Any other answer also ends the search, and ret
    // hands the answer to the caller.
    auto match_key = [](void *d, link_ptr_t *e) {
        return qitem_of(e)->key == *static_cast<int *>(d) ? 0 : -1;
    };
    EXPECT_EQ(qor_hash_find_func(&tab, &ret, &key, data_mod, match_key), &items[1].link);
    EXPECT_EQ(ret, 0);

    tab.h_chain = 0;
    key = 10; // bucket 1, no match: all three compared
    EXPECT_EQ(qor_hash_find_func(&tab, &ret, &key, data_mod, match_key), nullptr);
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(tab.h_chain, 3);
}

int by_key(const void *a, const void *b)
{
    // qsort passes pointers to array slots, and the slots hold link pointers, so one dereference
    // is needed before the link can be taken as a record.
    const qitem *x = qitem_of(*static_cast<link_ptr_t *const *>(a));
    const qitem *y = qitem_of(*static_cast<link_ptr_t *const *>(b));
    return x->key - y->key;
}

void collect_key(link_ptr_t *l, void *arg)
{
    static_cast<std::vector<int> *>(arg)->push_back(qitem_of(l)->key);
}

TEST_F(QorHashTest, SortAndApply)
{
    std::vector<int> sorted;
    // With no result array the function needs memory of its own for the sorting, which is why the
    // failing allocation below makes the same call return 1.
    EXPECT_EQ(qor_hash_sort(&tab, nullptr, &sorted, qsort, collect_key, by_key), 0);
    EXPECT_EQ(sorted, (std::vector<int>{1, 2, 4, 7, 9}));

    // Sized for the five elements in the table; the caller's array must have room for h_elm
    // pointers. Without a callback the sorted links are delivered here alone.
    link_ptr_t *result[5];
    std::vector<int> again;
    EXPECT_EQ(qor_hash_sort(&tab, result, &again, qsort, nullptr, by_key), 0);
    EXPECT_EQ(qitem_of(result[0])->key, 1);
    EXPECT_EQ(qitem_of(result[4])->key, 9);
    EXPECT_TRUE(again.empty());

    std::vector<int> all;
    qor_hash_apply_func(&tab, collect_key, &all);
    EXPECT_EQ(all, (std::vector<int>{9, 7, 4, 1, 2})); // chain by chain

    {
        failing_allocs no_memory;
        std::vector<int> none;
        // The failure is reported before any element is handed to the callback, so the caller does
        // not see a partial result.
        EXPECT_EQ(qor_hash_sort(&tab, nullptr, &none, qsort, collect_key, by_key), 1);
        EXPECT_TRUE(none.empty());
    }
}

TEST_F(QorHashTest, FreeAndInitFailure)
{
    freed.clear();
    qor_hash_free(
        &tab, [](void *p, size_t) { freed.push_back(p); }, 0);
    EXPECT_EQ(freed.size(), 5u);

    // Lasts until the end of the test body, so allocations work again when TearDown() runs. That
    // call then meets a table whose h_bucket is null.
    failing_allocs no_memory;
    EXPECT_FALSE(qor_hash_init(&tab, 3, qkey_func, qkey_cmp));
    EXPECT_EQ(tab.h_bucket, nullptr);
}

TEST_F(QorHashTest, BucketOutsideRangePanics)
{
    // Returning n, here 3, is one past the last bucket; -2 below tests the lower bound, for adding
    // and for finding.
    tab.h_func = [](int n, link_ptr_t *) { return n; };
    EXPECT_QOR_PANIC(qor_hash_add(&tab, &items[0].link), "Assertion failed: bucket < tab->h_num_bucket");
    tab.h_func = [](int, link_ptr_t *) { return -2; };
    EXPECT_QOR_PANIC(qor_hash_add(&tab, &items[0].link), "Assertion failed: bucket >= 0");
    EXPECT_QOR_PANIC(find(0), "Assertion failed: bucket >= 0");
    int key = 0, ret = 0;
    // This search uses the hash function passed in rather than tab.h_func, so its range check
    // needs a case of its own.
    EXPECT_QOR_PANIC(
        qor_hash_find_func(
            &tab, &ret, &key, [](int, void *) { return -1; }, [](void *, link_ptr_t *) { return 0; }),
        "Assertion failed: bucket >= 0");
    tab.h_func = qkey_func;
}

// ---- reader-counted list -------------------------------------------------

struct rw_rec {
    // Placed before the link on purpose of the test: the walk must subtract the offset it is
    // given, and would hand over a wrong record if it took the link's address.
    int value;
    ulv_dlist_t link;
};

TEST(DlistRwTest, WalkVisitsRecordsAndStopsOnNegative)
{
    qor_mutex_t mtx;
    qor_cv_t cv;
    qor_mutex_init(&mtx);
    qor_cv_init(&cv);
    dlist_rw_t l;
    dlist_rw_init(&l, &cv, &mtx);
    rw_rec recs[4] = {{10, {}}, {20, {}}, {-1, {}}, {40, {}}};
    for (auto &r : recs)
        dlist_add_back(&l.rw_head, &r.link);

    std::vector<int> seen;
    // The callback's result steers the walk: 10 and 20 let it go on, and -1 ends it after that
    // record has been visited, so 40 is not reached.
    dlist_rw_iter(
        &l, offsetof(rw_rec, link),
        [](void *rec, void *arg) {
            int v = static_cast<rw_rec *>(rec)->value;
            static_cast<std::vector<int> *>(arg)->push_back(v);
            return v;
        },
        &seen);
    EXPECT_EQ(seen, (std::vector<int>{10, 20, -1}));
    // The reader count returns to zero after an early stop too; a count left behind would block
    // writers for good.
    EXPECT_EQ(l.rw_rd_cnt, 0);
}

struct rw_shared {
    dlist_rw_t *list;
    qor_mutex_t *mtx;
    // The flags are atomic because the reader, the writer and the test thread exchange them
    // without holding the list's mutex.
    std::atomic<bool> reader_in{false};
    std::atomic<bool> release_reader{false};
    std::atomic<bool> reader_done{false};
    std::atomic<bool> writer_saw_reader_done{false};
};

TEST(DlistRwTest, WriterWaitsForWalkingReader)
{
    qor_mutex_t mtx;
    qor_cv_t cv;
    qor_mutex_init(&mtx);
    qor_cv_init(&cv);
    dlist_rw_t l;
    dlist_rw_init(&l, &cv, &mtx);
    rw_rec rec{1, {}};
    dlist_add_back(&l.rw_head, &rec.link);

    rw_shared s;
    s.list = &l;
    s.mtx = &mtx;

    std::thread reader([&s] {
        dlist_rw_iter(
            s.list, offsetof(rw_rec, link),
            [](void *, void *arg) {
                auto *sh = static_cast<rw_shared *>(arg);
                // Announces that the walk is under way, then blocks inside the callback, so the
                // list stays occupied for as long as the test wants.
                sh->reader_in = true;
                qor_test::wait_or_fail([sh] { return sh->release_reader.load(); },
                                       "the test to let the reader go");
                return 0;
            },
            &s);
        s.reader_done = true;
    });
    // The writer must start second. If it ran before the reader had entered, it would get the lock
    // at once and the test would prove nothing.
    qor_test::wait_or_fail([&s] { return s.reader_in.load(); }, "the reader to enter the list");

    std::thread writer([&s] {
        dlist_rw_acquire_wrlck(s.list);
        // Evaluated while the write lock is held: the reader count must already have dropped to
        // zero when the acquire returns.
        s.writer_saw_reader_done = s.list->rw_rd_cnt == 0;
        dlist_rw_release_wrlck(s.list);
    });

    // Wait until the writer has counted itself as waiting, then let the reader go.
    qor_test::wait_or_fail(
        [&] {
            // rw_wr_wait is an ordinary field of the list, so it is read under the mutex the list
            // was set up with.
            qor::mutex_guard g(&mtx);
            return l.rw_wr_wait == 1;
        },
        "the writer to count itself as waiting");
    // Released only now that the writer is known to be waiting, so the test covers a writer that
    // really had to wait and be woken.
    s.release_reader = true;
    reader.join();
    writer.join();
    EXPECT_TRUE(s.writer_saw_reader_done);
    EXPECT_EQ(l.rw_wr_wait, 0);
    EXPECT_EQ(l.rw_rd_cnt, 0);
}

} // namespace
