// The frame buffer reused across calls: what a call sees past its own bytes
// is zeros, never what an earlier call left in the storage.
#include <gtest/gtest.h>

#include <vector>

#include "../sim/iobuf.h"

namespace {

using qorsim::iobuf;

std::vector<uint8_t> old_storage(size_t n)
{
    return std::vector<uint8_t>(n, 0xab);
}

TEST(Iobuf, GrowingPastTheBodyGivesZerosNotOldBytes)
{
    struct row {
        size_t storage, head, len, grow;
    } rows[] = {
        {4096, 32, 100, 1000}, /* within the storage */
        {4096, 32, 100, 8000}, /* within, then past the storage */
        {4096, 0, 4096, 5000}, /* past the storage only */
        {4096, 48, 0, 4048},   /* empty body up to the storage's end */
    };
    for (const row &r : rows) {
        iobuf b(old_storage(r.storage), r.head, r.len);
        ASSERT_EQ(b.size(), r.len);
        b.resize(r.grow);
        ASSERT_EQ(b.size(), r.grow);
        for (size_t i = 0; i < r.grow; i++)
            ASSERT_EQ(b.data()[i], i < r.len ? 0xab : 0)
                << "byte " << i << " of row " << r.storage << "/" << r.head << "/" << r.len << "/" << r.grow;
    }
}

TEST(Iobuf, ShrinkThenGrowZerosTheDroppedTail)
{
    iobuf b(old_storage(1024), 16, 512);
    b.drop_front(16);
    EXPECT_EQ(b.size(), 496u);
    EXPECT_EQ(b.data()[0], 0xab);
    b.resize(10);
    b.resize(200, 0);
    for (size_t i = 10; i < 200; i++)
        ASSERT_EQ(b.data()[i], 0) << i;
}

TEST(Iobuf, ReleaseGivesTheWholeStorageBackAndEmpties)
{
    std::vector<uint8_t> s = old_storage(8192);
    const uint8_t *p = s.data();
    iobuf b(std::move(s), 100, 50);
    iobuf moved = std::move(b);
    EXPECT_TRUE(b.empty());
    std::vector<uint8_t> back = moved.release();
    EXPECT_EQ(back.data(), p);
    EXPECT_EQ(back.size(), 8192u);
    EXPECT_TRUE(moved.empty());
}

} // namespace
