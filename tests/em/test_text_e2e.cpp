// Text events end to end: the prefix and the standard-output copy, the
// cuts at the rooms, the process name, the kind checks; and a fatal coding
// bug, which stops the process after its event is posted.
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <string>

#include "cli_seam.h"
#include "em_components.h"
#include "em_e2e.h"
#include "qor_coding_bug.h"
#include "qor_test_death.h"

namespace em_e2e {

// Sends text through the printf-like and plain posting calls and compares the bytes that arrive.
// Text starts at offset 48 in a plain event, 72 in a component event and 120 in a volume event,
// and text_at reads it from there. The printf-like calls can put the process name and thread id in
// front and copy the bare text to standard output, so the tests capture that output around them.
// The remaining tests cover arguments and severities that stop the process, and the lookup of the
// process name that the prefix uses.
std::string text_at(const std::vector<char> &e, size_t off)
{
    // An offset at or past the end gives an empty string, so a missing event fails the comparison
    // instead of being read out of bounds.
    return e.size() > off ? std::string(e.data() + off) : std::string();
}

TEST_F(EmSim, ComponentPrintfPrefixesAndPrintsWithoutIt)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(evt_comp_printf(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY, COMP_SW_SYSTEM, 7, COMP_HW_NODE, 1,
                              "disk %d is %s", 4, "fine"),
              EM_SUCCESS);
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<char> e = fetch();
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(hdr(e)->type, EVT_NOTIFY_COMP) << "type 3 is posted as 4";
    auto *cs = reinterpret_cast<const evt_comp_str_t *>(e.data());
    EXPECT_EQ(cs->component_type, COMP_SW_SYSTEM);
    EXPECT_EQ(cs->component_id, 7u);
    EXPECT_EQ(cs->container_type, COMP_HW_NODE);
    EXPECT_EQ(cs->container_id, 1u);
    // The number is the calling thread's id, not the process id.
    std::string prefix = "(" + std::string(pname) + " : " + std::to_string(syscall(SYS_gettid)) + ") ";
    // An empty name would appear on both sides of the next comparison and go unnoticed.
    EXPECT_FALSE(std::string(pname).empty());
    EXPECT_EQ(text_at(e, 72), prefix + "disk 4 is fine");
    // 15 is the 14 characters of "disk 4 is fine" and the terminator; the event is only as long as
    // its text needs.
    EXPECT_EQ(e.size(), 72 + prefix.size() + 15);
    EXPECT_NE(out.find("disk 4 is fine"), std::string::npos) << out;
    EXPECT_EQ(out.find(prefix), std::string::npos) << out;

    testing::internal::CaptureStdout();
    // With both option arguments 0 there is neither a prefix nor a copy on standard output.
    evt_comp_printf_options(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY_COMP, 0, 0, 0, 0, 0, 0, "%s", "bare");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(text_at(fetch(), 72), "bare");
}

TEST_F(EmSim, LongTextsAreCutAtTheirRooms)
{
    // Longer than any room below, so every call has to cut.
    std::string big(1000, 'k');
    EXPECT_EQ(evt_post_str(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY, big.data()), EM_SUCCESS);
    std::vector<char> e = fetch();
    EXPECT_EQ(e.size(), 768u);
    // 48 + 719 characters + the terminator fill the 768 bytes exactly.
    EXPECT_EQ(text_at(e, 48).size(), 719u);

    EXPECT_EQ(evt_post_comp_str(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_CODING_BUG, COMP_SW_SYSTEM, 0, 0, 0,
                                big.data()),
              EM_SUCCESS);
    e = fetch();
    EXPECT_EQ(e.size(), 768u);
    // The larger fixed part takes 24 bytes from the text: 72 + 695 + 1 = 768.
    EXPECT_EQ(text_at(e, 72).size(), 695u);

    testing::internal::CaptureStdout();
    evt_comp_printf_options(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY_COMP, 0, 0, 0, 0, 1, 0, "%s",
                            big.c_str());
    testing::internal::GetCapturedStdout();
    e = fetch();
    EXPECT_EQ(e.size(), 767u) << "72 + the room of 695 bytes";
    // The formatted path keeps one character fewer than evt_post_comp_str: 694 and the terminator
    // fill its room of 695, and the event ends at 767.
    EXPECT_EQ(text_at(e, 72).size(), 694u);

    std::string vv_name(40, 'v');
    testing::internal::CaptureStdout();
    evt_vv_printf(EVT_SEV_INFO, EVT_NOTIFY_CLASS, 12, vv_name.data(), 3, nullptr, "%s", big.c_str());
    testing::internal::GetCapturedStdout();
    e = fetch();
    ASSERT_FALSE(e.empty());
    auto *vv = reinterpret_cast<const evt_notify_vv_str_t *>(e.data());
    EXPECT_EQ(hdr(e)->type, EVT_NOTIFY_VV);
    EXPECT_EQ(vv->nv_vv_id, 12u);
    // The name is cut on its own, from 40 to 31 characters, whatever the length of the text.
    EXPECT_EQ(std::string(vv->nv_vv_name), std::string(31, 'v'));
    EXPECT_EQ(vv->nv_domain_id, 3u);
    EXPECT_EQ(e.size(), 120u + 647u);
    // The prefix shares the 647-byte room with the text, and the cut must fall at the end, not on
    // the prefix.
    EXPECT_EQ(text_at(e, 120).rfind("(", 0), 0u);
}

TEST_F(EmSim, ComponentKindsAreChecked)
{
    // COMP_LAST is the first value outside the range. The other kinds are 0, which is accepted, so
    // only the argument under test can fail.
    EXPECT_QOR_PANIC(evt_comp_printf(5, 128, 4, COMP_LAST, 0, 0, 0, "x"),
                     regex_literal("(ctype >= COMP_UNDEFINED) && (ctype < COMP_LAST)"));
    EXPECT_QOR_PANIC(evt_comp_printf(5, 128, 4, 0, 0, -1, 0, "x"),
                     regex_literal("(cont_type >= COMP_UNDEFINED) && (cont_type < COMP_LAST)"));
    char text[] = "x";
    // This check compares as unsigned, so one test also rejects negative kinds, which become very
    // large.
    EXPECT_QOR_PANIC(evt_post_comp_str(5, 128, 4, 0, 0, COMP_LAST, 0, text),
                     regex_literal("(unsigned)container_type < COMP_LAST"));
}

// The name between the first '(' and the last ')' of the stat line.
TEST_F(EmSim, ProcessNameKeepsBlanksAndParentheses)
{
    // Run in a child, so that the changed thread name and the cleared pname do not reach the later
    // tests of this process.
    simtest::Child child(c, 1, [] {
        prctl(PR_SET_NAME, "we (x) y");
        // Cleared so that a name found earlier cannot pass for the result. Stopping at the first
        // ')' would give "we (x", and stopping at the first blank "we".
        pname[0] = '\0';
        evt_get_pname(static_cast<int>(syscall(SYS_gettid)));
        return std::string(pname) == "we (x) y" ? 0 : 1;
    });
    EXPECT_EQ(child.reap(), 0);
}

TEST_F(EmSim, FatalCodingBugStopsAfterItsEvent)
{
    // A forked child posts through this process's connection to the cluster.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The argument itself contains "%n%s", which must come out unchanged: the finished text may
    // not be used as a format again.
    EXPECT_QOR_PANIC(qor_coding_bug(EVT_SEV_FATAL, "pool.c", 12, "lost %d of %s", 3, "%n%s"),
                     regex_literal("lost 3 of %n%s"));
    std::vector<char> e = fetch();
    ASSERT_FALSE(e.empty()) << "the report is posted before the stop";
    EXPECT_EQ(hdr(e)->type, EVT_CODING_BUG);
    EXPECT_EQ(hdr(e)->evt_class, EVT_NOTIFY_CLASS);
    auto *cs = reinterpret_cast<const evt_comp_str_t *>(e.data());
    EXPECT_EQ(cs->component_type, COMP_SW_SYSTEM);
    std::string text = text_at(e, 72);
    // The leading ")" is the end of the prefix, so this also shows that the report carries one.
    EXPECT_NE(text.find(") coding bug in pool.c line 12: lost 3 of %n%s"), std::string::npos) << text;

    // Not fatal: posted and the program goes on.
    testing::internal::CaptureStdout();
    // Only the severity differs in kind from the call above; reaching the next line shows that the
    // call returned.
    qor_coding_bug(EVT_SEV_MINOR, "pool.c", 13, "odd");
    testing::internal::GetCapturedStdout();
    EXPECT_NE(text_at(fetch(), 72).find("coding bug in pool.c line 13: odd"), std::string::npos);
}

} // namespace em_e2e
