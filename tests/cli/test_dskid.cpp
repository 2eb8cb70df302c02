// The disk-id store in both shapes: counts, growth, the reserved id,
// order and head, a walk that sees ids added during it, the difference,
// type lookups, and stores that track no types.
#include <gtest/gtest.h>

#include <vector>

#include "qor_dskid.h"
#include "qor_status.h"

namespace {

// Owns one store for the length of a scope, so a test that an ASSERT ends early still frees it.
// The first constructor argument turns type tracking on, the second picks the tree over the array.
struct store {
    dskid_store_t *ds;
    store(int track, int tree) : ds(dskid_store_alloc(track, tree)) {}
    ~store() { dskid_store_free(&ds); }
};

// Collects the ids with their types in the order the iterator gives them. The cursor has to start
// at 0 for a full walk, and a return of 0 from the iterator ends it.
std::vector<std::pair<dskid_t, int>> walk(dskid_store_t *ds)
{
    std::vector<std::pair<dskid_t, int>> out;
    qor_u32 iter = 0;
    dskid_t id;
    int sp;
    while (dskid_sp_getnext(ds, &iter, &id, &sp))
        out.push_back({id, sp});
    return out;
}

using pairs = std::vector<std::pair<dskid_t, int>>;

TEST(DskidStore, ArrayKeepsOrderAndDuplicates)
{
    store s(1, 0);
    dskid_sp_add(s.ds, 5, 3);
    dskid_sp_add(s.ds, 5, 3);
    dskid_sp_add(s.ds, 2, 7);
    // Adding the reserved id stores nothing: four adds leave a size of 3.
    dskid_add(s.ds, DSKID_NONE);
    EXPECT_EQ(dskid_size(s.ds), 3u);
    EXPECT_EQ(walk(s.ds), (pairs{{5, 3}, {5, 3}, {2, 7}}));
    EXPECT_EQ(dskid_sp_exists(s.ds, 2, 7), 1);
    // A type of -1 in the query matches an entry of any type, here the stored (2, 7), while the
    // query for type 3 below fails.
    EXPECT_EQ(dskid_sp_exists(s.ds, 2, -1), 1);
    EXPECT_EQ(dskid_sp_exists(s.ds, 2, 3), 0);
    // The reserved id is reported as present although the add above stored nothing.
    EXPECT_EQ(dskid_sp_exists(s.ds, DSKID_NONE, 3), 1);
    int sp = 0;
    EXPECT_EQ(dskid_sp_find(s.ds, 5, &sp), TE_FAIL) << "find and update are the tree's";
    EXPECT_EQ(dskid_sp_update(s.ds, 5, 1), TE_FAIL);
}

TEST(DskidStore, ArrayGrowth)
{
    store s(1, 0);
    std::vector<qor_u32> rooms;
    for (dskid_t id = 0; id < 40000; id++) {
        dskid_sp_add(s.ds, id, (int)id);
        // Records the capacity only when it changes, so rooms lists the growth steps: doubling
        // from 100 up to 12800, then 10000 more each time. 32800 is too small for 40000 ids, so
        // the last step is 42800.
        if (rooms.empty() || rooms.back() != s.ds->ds_maxlen)
            rooms.push_back(s.ds->ds_maxlen);
    }
    EXPECT_EQ(rooms,
              (std::vector<qor_u32>{100, 200, 400, 800, 1600, 3200, 6400, 12800, 22800, 32800, 42800}));
    EXPECT_EQ(s.ds->ds_space_types[39999], 39999) << "the types grow with the ids";
}

TEST(DskidStore, TreeKeepsEachPairOnceInOrder)
{
    store s(1, 1);
    dskid_sp_add(s.ds, 9, -1);
    dskid_sp_add(s.ds, 4, -1);
    dskid_sp_add(s.ds, 7, -1);
    dskid_sp_add(s.ds, 7, -1);
    dskid_sp_add(s.ds, 5, 3);
    dskid_sp_add(s.ds, 5, -1); // ignored: 5 is there with a type
    dskid_sp_add(s.ds, 0xFFFFFFF0u, 1);
    dskid_sp_add(s.ds, DSKID_NONE, 1);
    // Eight adds leave five entries: the second 7, the untyped 5 and the reserved id add nothing.
    EXPECT_EQ(dskid_size(s.ds), 5u);
    dskid_t head = 0;
    int sp = 0;
    // The head is the id added first, 9, not the smallest one, which is where the walk starts.
    ASSERT_EQ(dskid_sp_head(s.ds, &head, &sp), 1);
    EXPECT_EQ(head, 9u);
    EXPECT_EQ(sp, -1);
    // Ids sort as unsigned numbers, so 0xFFFFFFF0 comes last and not before 4 as a negative number
    // would.
    EXPECT_EQ(walk(s.ds), (pairs{{4, -1}, {5, 3}, {7, -1}, {9, -1}, {0xFFFFFFF0u, 1}}));

    store t(1, 1);
    dskid_sp_add(t.ds, 5, -1);
    dskid_sp_add(t.ds, 5, 3); // a second entry, after the untyped one
    EXPECT_EQ(walk(t.ds), (pairs{{5, -1}, {5, 3}}));
    // An untyped entry does not stand in for a type that is asked for: (5, -1) and (5, 3) are
    // stored, yet type 4 is absent.
    EXPECT_EQ(dskid_sp_exists(t.ds, 5, 4), 0);
    EXPECT_EQ(dskid_sp_exists(t.ds, 5, 3), 1);
    // With two entries for 5 only success is checked, not which entry's type comes back.
    ASSERT_EQ(dskid_sp_find(t.ds, 5, &sp), 0);
    ASSERT_EQ(dskid_sp_update(t.ds, 5, 8), 0);
    EXPECT_EQ(dskid_sp_find(t.ds, 6, &sp), TE_FAIL);
    EXPECT_EQ(dskid_sp_update(t.ds, 6, 1), TE_FAIL);
}

TEST(DskidStore, TreeWalkReturnsIdsAddedDuringIt)
{
    store s(0, 1);
    for (dskid_t id : {3, 7, 9})
        dskid_add(s.ds, id);
    std::vector<dskid_t> seen;
    qor_u32 iter = 0;
    dskid_t id;
    while (dskid_getnext(s.ds, &iter, &id)) {
        seen.push_back(id);
        if (id == 7) {
            dskid_add(s.ds, 1); // sorts before the cursor
            dskid_add(s.ds, 8); // sorts after it
        }
    }
    // Both new ids come after the original three, even 8, which sorts between 7 and 9. The cursor
    // ends at 5, the number of ids returned.
    EXPECT_EQ(seen, (std::vector<dskid_t>{3, 7, 9, 1, 8}));
    EXPECT_EQ(iter, 5u);
    // Setting the cursor back to 0 is what starts a new walk, and this one is in plain id order.
    iter = 0;
    seen.clear();
    while (dskid_getnext(s.ds, &iter, &id))
        seen.push_back(id);
    EXPECT_EQ(seen, (std::vector<dskid_t>{1, 3, 7, 8, 9})) << "a new walk starts over";
}

TEST(DskidStore, Difference)
{
    for (int tree : {0, 1}) {
        // The result is a tree in both rounds; only the shape of the inputs varies. The second
        // store tracks types and the first does not, so 2 must drop out although just one side
        // holds it with type 6.
        store a(0, tree), b(1, tree), d(0, 1);
        for (dskid_t id : {1, 2, 3})
            dskid_add(a.ds, id);
        dskid_sp_add(b.ds, 2, 6);
        dskid_store_diff(a.ds, b.ds, d.ds);
        std::vector<dskid_t> ids;
        qor_u32 iter = 0;
        dskid_t id;
        while (dskid_getnext(d.ds, &iter, &id))
            ids.push_back(id);
        EXPECT_EQ(ids, (std::vector<dskid_t>{1, 3})) << "tree " << tree;
    }
}

TEST(DskidStore, UntypedStoresAnswerAnyType)
{
    for (int tree : {0, 1}) {
        store s(0, tree);
        dskid_sp_add(s.ds, 5, 3);
        dskid_t id = 0;
        int sp = 0;
        // The type given to the add is not kept: 3 goes in and -1 comes back, so a lookup for 3
        // fails and one for -1 succeeds.
        ASSERT_EQ(dskid_sp_head(s.ds, &id, &sp), 1);
        EXPECT_EQ(sp, -1) << "tree " << tree;
        EXPECT_EQ(walk(s.ds), (pairs{{5, -1}})) << "tree " << tree;
        EXPECT_EQ(dskid_sp_exists(s.ds, 5, 3), 0) << "tree " << tree;
        EXPECT_EQ(dskid_sp_exists(s.ds, 5, -1), 1) << "tree " << tree;
    }
}

TEST(DskidStore, EmptyReinitAndFree)
{
    store s(1, 1);
    dskid_t id;
    EXPECT_TRUE(dskid_empty(s.ds));
    EXPECT_EQ(dskid_head(s.ds, &id), 0);
    EXPECT_EQ(dskid_sp_exists(s.ds, DSKID_NONE, 2), 1) << "present even in an empty store";
    qor_u32 iter = 0;
    // A null store walks like an empty one.
    EXPECT_EQ(dskid_getnext(nullptr, &iter, &id), 0);
    dskid_add(s.ds, 4);
    // Reinit drops the stored id and can change the shape. The two equal adds that follow show it,
    // since a tree would keep one of them.
    dskid_store_reinit(s.ds, 0, 0);
    EXPECT_TRUE(dskid_empty(s.ds));
    dskid_add(s.ds, 4);
    dskid_add(s.ds, 4);
    EXPECT_EQ(dskid_size(s.ds), 2u) << "now an array";
    dskid_store_t *none = nullptr;
    // Both a pointer to a null store and a null pointer are accepted.
    dskid_store_free(&none);
    dskid_store_free(nullptr);
}

} // namespace
