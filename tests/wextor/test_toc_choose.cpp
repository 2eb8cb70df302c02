// The choice among the TOCs found, over descriptions alone: the sorting
// into valid, invalid and below-quorum lists with their reasons, the three
// fallbacks, and the refusal of a choice that a newer TOC outnumbers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "toc_choose.h"
#include "toc_read_cases.h"

namespace {

// The sysid of the running system, which the expected reasons print; sys + 1 in the table stands
// for another system.
constexpr uint32_t sys = 34567;

// One group of disks that hold the same TOC: count of them were found, out of total expected.
struct toc {
    uint32_t sysid;
    const char *name;
    uint32_t gen, count, total, version;
};

// Serves both for the expected rows and for what collect() reads from the lists. count can differ
// from the input: where 4, 2 and 3 disks are taken together, the chosen entry shows 9.
struct listed {
    char list; // 'v' valid, 'b' below quorum, 'i' invalid
    uint32_t gen;
    const char *name;
    uint32_t count;
    int valid;
    const char *reason; // its start
};

// result is 0 when a TOC is chosen and 1 when none is. A filled valid list alone does not mean 0:
// two valid TOCs also give 1.
struct choice_case {
    const char *what;
    std::vector<toc> tocs;
    bool mismatch_ok;
    int result;
    std::vector<listed> lists;
    const char *trace; // printed during the choice, or nullptr
};

// The share must exceed 60%: 6 of 10 gets this reason, 7 of 10 does not. An entry that a fallback
// moves to the valid list keeps the text, so it also appears in 'v' rows.
const char *const below = "Not enough TOCs of this generation to make quorum (60% needed).";

// The fallbacks differ in what they leave behind. Off by one (6 and 4 of 10) marks the entry valid
// and keeps its count of 6; enough disks raises the count to 4 + 2 + 3 = 9; the highest
// generation, used when 3 + 3 + 2 = 8 is refused, leaves count 3 and valid 0 though the entry is
// in the valid list.
std::vector<choice_case> cases()
{
    return {
        {"off by one: 6 at 12 and 4 at 11 of 10",
         {{sys, "qorsim", 12, 6, 10, 191}, {sys, "qorsim", 11, 4, 10, 191}},
         false,
         0,
         {{'v', 12, "qorsim", 6, 1, below}, {'b', 11, "qorsim", 4, 0, below}},
         nullptr},
        {"3 at 12, 6 at 10, one missing: nothing chosen",
         {{sys, "qorsim", 12, 3, 10, 191}, {sys, "qorsim", 10, 6, 10, 191}},
         false,
         1,
         {{'b', 10, "qorsim", 6, 0, below}, {'b', 12, "qorsim", 3, 0, below}},
         nullptr},
        {"10 makes quorum but 12 is newer by two",
         {{sys, "qorsim", 10, 7, 10, 191}, {sys, "qorsim", 12, 3, 10, 191}},
         false,
         1,
         {{'b', 12, "qorsim", 3, 0, below},
          {'i', 10, "qorsim", 7, 0, "Higher generation TOCs have been seen."}},
         nullptr},
        {"enough disks: 4 at 12, 2 at 11, 3 at 9 of 10",
         {{sys, "qorsim", 9, 3, 10, 191}, {sys, "qorsim", 12, 4, 10, 191}, {sys, "qorsim", 11, 2, 10, 191}},
         false,
         0,
         {{'v', 12, "qorsim", 9, 1, below}},
         "exists_enough_disks_for_quorum: Found TOC for (qorsim, 12, 34567, 4/10). Included (qorsim, 9, 34567, "
         "3/10) (qorsim, 11, 34567, 2/10) .\n"},
        {"enough disks refused (A = 8), highest generation chosen",
         {{sys, "qorsim", 9, 3, 10, 191}, {sys, "qorsim", 12, 3, 10, 191}, {sys, "qorsim", 11, 2, 10, 191}},
         false,
         0,
         {{'v', 12, "qorsim", 3, 0, below},
          {'b', 9, "qorsim", 3, 0, below},
          {'b', 11, "qorsim", 2, 0, below}},
         "Choosing TOC 12 based on the highest generation algorithm.\n"},
        {"two systems' TOCs: no highest-generation choice",
         {{sys, "qorsim", 12, 3, 10, 191}, {sys + 1, "other", 5, 3, 10, 191}},
         true,
         1,
         {{'b', 5, "other", 3, 0, below}, {'b', 12, "qorsim", 3, 0, below}},
         nullptr},
        {"two valid TOCs",
         {{sys, "qorsim", 10, 7, 10, 191}, {sys, "twin", 10, 7, 10, 191}},
         false,
         1,
         {{'v', 10, "qorsim", 7, 1, ""}, {'v', 10, "twin", 7, 1, ""}},
         nullptr},
        {"another sysid without sysid_mismatch_ok",
         {{sys + 1, "qorsim", 10, 7, 10, 191}},
         false,
         1,
         {{'i', 10, "qorsim", 7, 0, "TOC sysid does not match system sysid (34567)."}},
         nullptr},
        {"another sysid with sysid_mismatch_ok",
         {{sys + 1, "qorsim", 10, 7, 10, 191}},
         true,
         0,
         {{'v', 10, "qorsim", 7, 1, ""}},
         nullptr},
        {"generation 0, version 192, sysid 0x80000",
         {{sys, "empty", 0, 2, 0, 0}, {sys, "new", 7, 7, 10, 192}, {0x80000, "wild", 8, 7, 10, 191}},
         true,
         1,
         {{'i', 0, "empty", 2, 0, "Disks have no TOC present."},
          {'i', 7, "new", 7, 0, "Uses TOC version 192, which is not understood by "},
          {'i', 8, "wild", 7, 0, "System ID is invalid."}},
         nullptr},
    };
}

// Each element goes in at the head, so the list runs opposite to the table. The zeroed memory also
// ends the name, which is copied without its terminator and so must be shorter than its field.
toc_desc_elem_t *make_list(const std::vector<toc> &tocs)
{
    toc_desc_elem_t *head = nullptr;
    for (const toc &t : tocs) {
        auto *e = static_cast<toc_desc_elem_t *>(calloc(1, sizeof(toc_desc_elem_t)));
        e->tde_desc.sysid = t.sysid;
        memcpy(e->tde_desc.sysname, t.name, strlen(t.name));
        e->tde_desc.gen = t.gen;
        e->tde_desc.count = t.count;
        e->tde_desc.total_pdcount = t.total;
        e->tde_desc.version = t.version;
        e->tde_next = head;
        head = e;
    }
    return head;
}

// The entries keep pointers to the name and reason inside the elements, so they may be used only
// until the lists are freed.
void collect(char list, const toc_desc_elem_t *e, std::vector<listed> &out)
{
    for (; e != nullptr; e = e->tde_next)
        out.push_back({list, e->tde_desc.gen, e->tde_desc.sysname, e->tde_desc.count, e->tde_desc.valid,
                       e->tde_desc.reason});
}

TEST(TocChoice, TableOverDescriptions)
{
    for (const choice_case &k : cases()) {
        SCOPED_TRACE(k.what);
        // Declared inside the loop, so each case has its own host and a sysid_mismatch_ok file is
        // made only for the cases that ask for it.
        toc_cases::host_recorder host;
        if (k.mismatch_ok) {
            std::string dir = host.root + WEXTOR_TOUCH_DIR;
            // The file must exist before the sorting, where the sysid is checked; it is left
            // empty, as its presence is what counts.
            ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
            fclose(fopen((dir + "sysid_mismatch_ok").c_str(), "w"));
        }
        toc_cases::ti_ptr ti(toc_info_alloc());
        init_wextor_brief_print();
        toc_desc_elem_t *valid = nullptr, *invalid = nullptr, *bq = nullptr;
        ::testing::internal::CaptureStdout();
        // The sorting comes first, because the choice works on the three lists it fills. An entry
        // can still change lists: generation 10 with 7 of 10 ends as invalid because 12 has been
        // seen.
        move_invalid_tocs(ti.get(), make_list(k.tocs), sys, &valid, &invalid, &bq);
        int result = determine_toc_validity(ti.get(), &valid, &invalid, &bq);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, k.result);
        std::vector<listed> got;
        // The expected rows are written in this order, valid, below quorum, invalid, and are
        // compared by position, so the order within a list matters too.
        collect('v', valid, got);
        collect('b', bq, got);
        collect('i', invalid, got);
        // The sizes must agree before the loop, which uses one index for both vectors.
        ASSERT_EQ(got.size(), k.lists.size()) << out;
        for (size_t i = 0; i < got.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].list, k.lists[i].list);
            EXPECT_EQ(got[i].gen, k.lists[i].gen);
            EXPECT_STREQ(got[i].name, k.lists[i].name);
            EXPECT_EQ(got[i].count, k.lists[i].count);
            EXPECT_EQ(got[i].valid, k.lists[i].valid);
            // rfind from position 0 tests for a prefix, so a row can stop before the part of a
            // reason it does not fix, such as the end of the version message.
            EXPECT_EQ(std::string(got[i].reason).rfind(k.lists[i].reason, 0), 0u) << got[i].reason;
        }
        if (k.trace != nullptr) {
            EXPECT_NE(out.find(k.trace), std::string::npos) << out;
        }
        // After the choice the elements are spread over these three lists, and freeing them comes
        // last because got still points into them.
        free_toc_desc_list(valid);
        free_toc_desc_list(invalid);
        free_toc_desc_list(bq);
        free_wextor_brief_print();
    }
}

} // namespace
