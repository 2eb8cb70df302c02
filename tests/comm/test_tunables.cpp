// Tunable variables (limits, texts, reset) and the memory get/set engine.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "qor_mkdef.h"
#include "qor_status.h"
#include "ulv_list.h"

namespace tunables_test {

// Exercises the set, get and reset of table-driven tunable variables, then the memory engine that
// copies values, strings and list elements between an address and a getset_memval_t. The tunables
// test works on a copy of table_template whose rows point at these static variables, and its steps
// build on each other's stored values. The memory tests use the MemvalTest fixture, which creates
// an arena and installs an address check limited to it. Their run() fills in the request and calls
// the engine, which leaves its result in mv and its error text in ertxt.
static qor_u32 v_free = 7, v_5_10 = 7, v_0_10 = 7, v_func = 7, v_ro = 7;
static qor_u32 set_calls;

// Stores twice the value, so a store made through this function differs from a direct one: setting
// 3 leaves 6, and resetting to 7 leaves 14.
extern "C" status_t tun_test_set(mkdef_t *def, qor_u32 value, char *)
{
    set_calls++;
    *def->mkd_addr = value * 2;
    return TE_PASS;
}

// No variable holds 4242, so a get that yields it must have come through this function.
extern "C" status_t tun_test_get(mkdef_t *, qor_u32 *value, char *)
{
    *value = 4242;
    return TE_PASS;
}

// Limits of 0 and 0 mean no limits, while 0 and 10 are a real range. The callers pass no row
// count, so the row with the empty name has to stay last. The test also reaches the "computed" row
// by its index, 4.
static const mkdef_t table_template[] = {
    {&v_free, "free", "no limits", 0, 0, nullptr, nullptr, 0, NOT_IN_TOC_ID, 0},
    {&v_5_10, "five_ten", "5 to 10", 5, 10, nullptr, nullptr, 0, CHINIT_FORCE_ID, 0},
    {&v_0_10, "zero_ten", "0 to 10", 0, 10, nullptr, nullptr, 0, NOT_IN_TOC_ID, 0},
    {&v_func, "by_func", "set function", 0, 0, tun_test_set, nullptr, 0, NOT_IN_TOC_ID, 0},
    {nullptr, "computed", "get function", 0, 0, nullptr, tun_test_get, 0, NOT_IN_TOC_ID, 0},
    {&v_ro, "read_only", "read only", 0, 0, qor_mkvar_rdonly, nullptr, 0, NOT_IN_TOC_ID, 0},
    {nullptr, "nowhere", "neither", 0, 0, nullptr, nullptr, 0, NOT_IN_TOC_ID, 0},
    {nullptr, "", "", 0, 0, nullptr, nullptr, 0, NOT_IN_TOC_ID, 0},
};

// One set request and its outcome. The stored value is checked after a refusal too, and var is
// null where there is no variable to look at.
struct SetCase {
    const char *name;
    qor_u32 value;
    status_t want;
    const char *text; // "" when accepted
    qor_u32 *var;
    qor_u32 stored;
};

TEST(Tunables, LimitsAgainstAcceptedAndRefusedValuesWithTheirTexts)
{
    // A program has one table; its defaults are taken at the first set.
    mkdef_t table[sizeof(table_template) / sizeof(table_template[0])];
    // The calls below write into the rows, for example mkd_disable_reset, so they need a copy of
    // the constant template.
    memcpy(table, table_template, sizeof(table));
    v_free = v_5_10 = v_0_10 = v_func = v_ro = 7;
    // Cleared after the sevens are stored, so that the first set takes 7 as the default of each
    // variable. The reset checks further down rely on that.
    mkvar_defaults_initialized = 0;

    // The order matters, because the cases share variables: five_ten is refused at 4 and 11 while
    // it still holds 7, then accepts 5 and 10. The final 10 is what the get cases read back.
    const SetCase cases[] = {
        {"free", 0, TE_PASS, "", &v_free, 0},
        {"free", 0xFFFFFFFF, TE_PASS, "", &v_free, 0xFFFFFFFF},
        {"five_ten", 4, TE_INVALID, "Value for five_ten must be from 5 to 10: 4", &v_5_10, 7},
        {"five_ten", 11, TE_INVALID, "Value for five_ten must be from 5 to 10: 11", &v_5_10, 7},
        {"five_ten", 5, TE_PASS, "", &v_5_10, 5},
        {"five_ten", 10, TE_PASS, "", &v_5_10, 10},
        {"zero_ten", 11, TE_INVALID, "Value for zero_ten must be from 0 to 10: 11", &v_0_10, 7},
        {"zero_ten", 0, TE_PASS, "", &v_0_10, 0},
        {"by_func", 3, TE_PASS, "", &v_func, 6},
        {"read_only", 1, TE_INVALID, "Variable read_only is read only", &v_ro, 7},
        {"nowhere", 1, TE_INVALID, "Variable nowhere is read only", nullptr, 0},
        {"missing", 1, TE_NOTFOUND, "Variable missing not found", nullptr, 0},
        {"fiv", 6, TE_NOTFOUND, "Variable fiv not found", nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " = " << c.value);
        char erbuf[512] = "";
        EXPECT_EQ(c.want, qor_mkvar_set(table, c.name, c.value, erbuf));
        EXPECT_STREQ(c.text, erbuf);
        if (c.var) {
            EXPECT_EQ(c.stored, *c.var);
        }
    }

    // An unknown name gives TE_INVALID here, whereas a set gives TE_NOTFOUND. After a failed get
    // the value must still be 0.
    struct {
        const char *name;
        status_t want;
        qor_u32 value;
        const char *text;
    } gets[] = {
        {"five_ten", TE_PASS, 10, ""},
        {"computed", TE_PASS, 4242, ""},
        {"nowhere", TE_FAIL, 0, "The variable nowhere cannot be read"},
        {"missing", TE_INVALID, 0, "Variable missing not found"},
    };
    for (const auto &g : gets) {
        SCOPED_TRACE(g.name);
        char erbuf[512] = "";
        qor_u32 value = 0;
        EXPECT_EQ(g.want, qor_mkvar_get(table, g.name, &value, erbuf));
        EXPECT_EQ(g.value, value);
        EXPECT_STREQ(g.text, erbuf);
    }

    // Reset restores what the variables held before the first set.
    v_func = 0; // unlike its default: the set function runs
    // The by_func case above has already counted one call, so the counter starts again for the
    // reset.
    set_calls = 0;
    qor_mkvar_reset(table);
    EXPECT_EQ(7u, v_free);
    EXPECT_EQ(7u, v_5_10);
    EXPECT_EQ(7u, v_0_10);
    EXPECT_EQ(14u, v_func); // through the set function
    EXPECT_EQ(1u, set_calls);
    EXPECT_EQ(1u, table[4].mkd_disable_reset); // a get-function row is not reset
    // The doubled 14 differs from the default of 7 and would trigger another call, so the variable
    // is put back by hand first.
    v_func = 7;
    qor_mkvar_reset(table);
    EXPECT_EQ(1u, set_calls); // already at its default: not called

    // The record names the variable and receives details of its row. The refused 3 leaves
    // NOT_IN_TOC_ID, while the accepted 8 fills in the row's id and its default of 7, not the new
    // value.
    mkdef_t var{};
    strcpy(var.mkd_name, "five_ten");
    char erbuf[512] = "";
    EXPECT_EQ(TE_INVALID, qor_mkvar_infoback_set(table, &var, 3, erbuf));
    EXPECT_EQ(NOT_IN_TOC_ID, var.mkd_id);
    EXPECT_EQ(TE_PASS, qor_mkvar_infoback_set(table, &var, 8, erbuf));
    EXPECT_EQ(CHINIT_FORCE_ID, var.mkd_id);
    EXPECT_EQ(7u, var.mkd_default);
    EXPECT_EQ(8u, v_5_10);
    strcpy(var.mkd_name, "nowhere");
    EXPECT_EQ(TE_INVALID, qor_mkvar_infoback_set(table, &var, 1, erbuf));
    EXPECT_STREQ("Variable nowhere is read only", erbuf);
}

// The memory engine, with a check that admits only the test's own arena.
static char *g_arena_lo, *g_arena_hi;

// Returns 0 to admit a range, or 1 with a text to refuse it. The length is compared with the space
// left instead of being added to the address, so a huge length cannot wrap around. With 8 bytes
// left, a request for 16 is refused.
extern "C" status_t tun_test_check(const void *addr, qor_u64 len, int is_write, char *ertxt)
{
    auto *p = static_cast<const char *>(addr);
    if (p >= g_arena_lo && p <= g_arena_hi && len <= static_cast<qor_u64>(g_arena_hi - p))
        return 0;
    snprintf(ertxt, 512, "outside %s", is_write ? "writable" : "readable");
    return 1;
}

class MemvalTest : public ::testing::Test {
protected:
    std::unique_ptr<char[]> arena{new char[1 << 20]()};
    std::unique_ptr<getset_memval_t> mv{new getset_memval_t()};
    char ertxt[512] = "";
    // The check gets no pointer to the fixture, so the arena's bounds reach it through globals,
    // which must be set before the first run().
    void SetUp() override
    {
        g_arena_lo = arena.get();
        g_arena_hi = arena.get() + (1 << 20);
        common_getsetval_set_check(tun_test_check);
    }
    // The check is global to the engine and the arena is about to be freed, so it must not outlive
    // the test.
    void TearDown() override { common_getsetval_set_check(nullptr); }
    // Sets every request field anew, because gsmv_count is also a result: list dumps replace it
    // with the number of bytes copied. Clearing ertxt ties any text to this call.
    status_t run(void *addr, int is_get, gsmv_style_t style, qor_u32 size, qor_u32 count, qor_u32 offset = 0)
    {
        mv->gsmv_style = style;
        mv->gsmv_size = size;
        mv->gsmv_count = count;
        mv->gsmv_offset = offset;
        ertxt[0] = '\0';
        return common_getsetval_inner(addr, is_get, mv.get(), ertxt);
    }
};

struct RefuseCase {
    int is_get;
    gsmv_style_t style;
    qor_u32 size, count;
    const char *text;
};

TEST_F(MemvalTest, RequestsRefusedWithTheirTexts)
{
    // 40000 values of 4 bytes make 160000 bytes, over the limit. 0x80000000 times 2 is 0 in 32
    // bits, so that case passes only if the product is formed in a wider type. Size 0 stands for a
    // string, which needs the simple style and a count of 1.
    const RefuseCase cases[] = {
        {1, GSMV_SIMPLE, 0, 2, "Strings must have a count of 1"},
        {1, GSMV_SIMPLE, 4, 40000, "Too many values at once (max 131072 bytes)"},
        {1, GSMV_SIMPLE, 0x80000000u, 2, "Too many values at once (max 131072 bytes)"},
        {1, GSMV_SIMPLE, 3, 1, "Invalid size 3"},
        {0, GSMV_LIST, 4, 1, "Cannot do GSMV_LIST with set"},
        {0, GSMV_ULVDLIST, 4, 1, "Cannot do GSMV_ULVDLIST with set"},
        {0, GSMV_ADDR, 4, 1, "Cannot do GSMV_ADDR with set"},
        {1, GSMV_LIST, 0, 1, "Invalid size 0"},
        {1, static_cast<gsmv_style_t>(9), 4, 1, "Bad gsmv_style 9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TE_INVALID, run(arena.get(), c.is_get, c.style, c.size, c.count));
        EXPECT_STREQ(c.text, ertxt);
    }
    EXPECT_EQ(TE_PASS, run(arena.get(), 1, GSMV_SIMPLE, 3, 0)); // a count of 0 refuses no size

    // Without a check the engine must refuse even an arena address that it accepted before.
    common_getsetval_set_check(nullptr);
    EXPECT_EQ(TE_INVALID, run(arena.get(), 1, GSMV_SIMPLE, 4, 1));
    EXPECT_STREQ("Memory access has no address check", ertxt);
}

TEST_F(MemvalTest, SimpleValuesStringsAndTheAddress)
{
    qor_u32 *words = reinterpret_cast<qor_u32 *>(arena.get() + 64);
    for (qor_u32 i = 0; i < 5; i++)
        words[i] = 0x11111111u * (i + 1);
    // The 0xEE filler shows where the copy ends: 4 values of 4 bytes must leave byte 16 untouched.
    memset(mv->gsmv_val, 0xEE, 32);
    ASSERT_EQ(TE_PASS, run(words, 1, GSMV_SIMPLE, 4, 4));
    EXPECT_EQ(0, memcmp(mv->gsmv_val, words, 16));
    EXPECT_EQ('\xEE', mv->gsmv_val[16]); // 16 bytes exactly

    // An 8-byte store covers two words, with the low half first on a little-endian machine, and
    // must leave the third word alone.
    qor_u64 v = 0x0102030405060708ULL;
    memcpy(mv->gsmv_val, &v, 8);
    ASSERT_EQ(TE_PASS, run(words, 0, GSMV_SIMPLE, 8, 1));
    EXPECT_EQ(0x05060708u, words[0]);
    EXPECT_EQ(0x01020304u, words[1]);
    EXPECT_EQ(0x33333333u, words[2]);

    // Rounding down gives a page boundary 4097 to 8192 bytes into the arena, so starting 3 bytes
    // earlier stays inside it. "hel" lies before the boundary, and "lo" with its terminator after
    // it.
    uintptr_t page = (reinterpret_cast<uintptr_t>(arena.get()) + 8192) & ~static_cast<uintptr_t>(4095);
    char *text = reinterpret_cast<char *>(page - 3); // crosses a page boundary
    strcpy(text, "hello");
    ASSERT_EQ(TE_PASS, run(text, 1, GSMV_SIMPLE, 0, 1));
    EXPECT_STREQ("hello", mv->gsmv_val);
    strcpy(mv->gsmv_val, "bye");
    ASSERT_EQ(TE_PASS, run(text, 0, GSMV_SIMPLE, 0, 1));
    EXPECT_STREQ("bye", text);

    ASSERT_EQ(TE_PASS, run(text, 1, GSMV_ADDR, 0, 0));
    EXPECT_EQ((qor_u64)(uintptr_t)text, mv->gsmv_actual_address);

    // Only 8 bytes are left in the arena, and 4 values of 4 bytes need 16.
    EXPECT_EQ(TE_INVALID, run(g_arena_hi - 8, 1, GSMV_SIMPLE, 4, 4)); // the check refuses
    EXPECT_STREQ("outside readable", ertxt);
    EXPECT_EQ(TE_INVALID, run(g_arena_hi - 8, 0, GSMV_SIMPLE, 4, 4));
    EXPECT_STREQ("outside writable", ertxt);
}

// Elements of 100 bytes, the link to the next at offset 8.
static char *elem(char *base, int i)
{
    return base + static_cast<size_t>(i) * 100;
}

static void link_to(char *e, const void *next)
{
    // With elements 100 bytes apart, a link may sit at an address not aligned for a pointer, so it
    // is copied bytewise.
    memcpy(e + 8, &next, sizeof(next));
}

TEST_F(MemvalTest, ListDumpStopsAtTheByteCapOrTheEnd)
{
    const int n = 1400;
    char *base = arena.get();
    for (int i = 0; i < n; i++) {
        memset(elem(base, i), 0, 100);
        elem(base, i)[16] = static_cast<char>(i);
        link_to(elem(base, i), i + 1 < n ? elem(base, i + 1) : nullptr);
    }
    // 131072 / 100 leaves room for 1310 whole elements, so the dump stops at 131000 bytes although
    // the list has 1400.
    ASSERT_EQ(TE_PASS, run(base, 1, GSMV_LIST, 100, 0, 8));
    EXPECT_EQ(131000u, mv->gsmv_count); // 1310 elements
    EXPECT_EQ((char)1309, mv->gsmv_val[1309 * 100 + 16]);

    link_to(elem(base, 2), nullptr);
    ASSERT_EQ(TE_PASS, run(base, 1, GSMV_LIST, 100, 0, 8));
    EXPECT_EQ(300u, mv->gsmv_count);

    char outside[100] = {};
    // Elements 0 and 1 are copied before the bad link is followed, so the count reports 200 bytes
    // even though the call fails.
    link_to(elem(base, 1), outside); // a link the check does not admit
    EXPECT_EQ(TE_INVALID, run(base, 1, GSMV_LIST, 100, 0, 8));
    EXPECT_STREQ("outside readable", ertxt);
    EXPECT_EQ(200u, mv->gsmv_count);
}

struct DElem {
    qor_u32 value;
    qor_u32 pad;
    ulv_dlist_t link; // at offset 8
};

TEST_F(MemvalTest, DoublyLinkedListDumpWalksFromTheHeadBackToIt)
{
    auto *head = reinterpret_cast<ulv_dlist_t *>(arena.get());
    auto *el = reinterpret_cast<DElem *>(arena.get() + 64);
    dlist_init(head);
    for (qor_u32 i = 0; i < 3; i++) {
        el[i].value = 10 + i;
        dlist_add_back(head, &el[i].link);
    }
    // The list joins the link members, so the offset of 8 is taken off each link to reach its
    // element. Size 4 then copies just the value field, and the head adds nothing to the output.
    ASSERT_EQ(TE_PASS, run(head, 1, GSMV_ULVDLIST, 4, 0, offsetof(DElem, link)));
    EXPECT_EQ(12u, mv->gsmv_count);
    qor_u32 got[3];
    memcpy(got, mv->gsmv_val, sizeof(got));
    EXPECT_EQ(10u, got[0]);
    EXPECT_EQ(11u, got[1]);
    EXPECT_EQ(12u, got[2]);

    dlist_init(head);
    ASSERT_EQ(TE_PASS, run(head, 1, GSMV_ULVDLIST, 4, 0, offsetof(DElem, link)));
    EXPECT_EQ(0u, mv->gsmv_count);
}

} // namespace tunables_test
