// PCIe correctable errors: "cerrs.conf" texts against the messages, limits
// and thresholds; counts and evaluations over stepped days; the poll's
// DIMM upkeep; the PCIe error log's blocks and the thread's poll through
// the simulated kernel.
#include <sys/stat.h>

#include <cstring>

#include "hulmad_cecc_fixture.h"

namespace hm_mon {
namespace {

using strings = std::vector<std::string>;

// Compares field by field, in the order count, times, days, id and mask that the tables below also
// use.
bool same(const cerr_threshold_t &a, const cerr_threshold_t &b)
{
    return a.count == b.count && a.times == b.times && a.days == b.days && a.id == b.id && a.mask == b.mask;
}

// One set of DIMM limits. The member order is that of the initialisers in the rows, so a
// reordering would silently change what they mean.
struct limits {
    int time, threshold, bkt_size, max_dim, max_buckets;
    bool operator==(const limits &) const = default;
};
// Gathers the global limits of the CPU DIMMs into one value, so that a row can check all five at
// once.
limits cpu_limits()
{
    return {cecc_time, cecc_threshold, cecc_bkt_size, cecc_max_dim_errors, cecc_max_bucket_errors};
}
limits asic_limits()
{
    return {asic_cecc_time, asic_cecc_threshold, asic_cecc_bkt_size, asic_cecc_max_dim_errors,
            asic_cecc_max_bucket_errors};
}

// The two default thresholds: 100 errors on 8 of 14 days, and 5000 errors on 3 of 7 days. A bit
// set in the mask is left out of the id comparison, so 0xFFFF matches every function and 0 asks
// for an exact match.
const cerr_threshold_t d1 = {100, 8, 14, 0, 0xFFFF}, d2 = {5000, 3, 7, 0, 0xFFFF};
// The limits that hold when the configuration has no line for the DIMM kind. They differ from what
// a line with missing or wrong values falls back to: an "mcelog" line gets a count of 500, not
// 100.
const limits unset = {24, 100, 16, 2000, 3};
const char *defaults_text =
    "Threshold conf file non-existent, or contains errors. Using default threshods instead.\n";

// One configuration text with the output and the state it must lead to.
struct conf_row {
    const char *what;
    const char *conf; // nullptr: no file
    strings prints;   // found in what the set-up printed, in order
    std::vector<cerr_threshold_t> want;
    limits cpu, asic;
    bool debug;
};

TEST_F(Cecc, ConfTexts)
{
    std::string eleven;
    for (int i = 1; i <= 11; i++)
        eleven += "pcie count=" + std::to_string(i) + " times=1 days=1\n";
    // This line begins like a valid threshold but is 118 characters long, so it must be dropped
    // whole and not taken for its first part.
    std::string long_line = "pcie count=1 times=1 days=1 " + std::string(90, 'x') + "\n";
    std::string bad_lines = "foo\n" + long_line + "pcie count=2 times=1 days=1\n";
    const conf_row rows[] = {
        {"no file", nullptr, {defaults_text}, {d1, d2}, unset, unset, false},
        {"days and times cut",
         "pcie count=10 times=30 days=40\n",
         {},
         {{10, 21, 21, 0, 0xFFFF}},
         unset,
         unset,
         false},
        {"capitals",
         "PCIE COUNT=5 TIMES=1 DAYS=1 ID=0A:1F.3\n",
         {},
         {{5, 1, 1, 0x0AFB, 0}},
         unset,
         unset,
         false},
        {"id and mask, times raised to 1",
         "pcie count=5 times=0 days=3 id=01:00.0 mask=00:07.7\n",
         {},
         {{5, 1, 3, 0x100, 0x3F}},
         unset,
         unset,
         false},
        {"mask without id matches all",
         "pcie count=5 times=1 days=1 mask=00:07.7\n",
         {},
         {{5, 1, 1, 0, 0xFFFF}},
         unset,
         unset,
         false},
        {"no times= dropped silently",
         "pcie count=5 days=3\n",
         {defaults_text},
         {d1, d2},
         unset,
         unset,
         false},
        {"a count that is no number drops the line",
         "pcie count=x times=1 days=1\n",
         {defaults_text},
         {d1, d2},
         unset,
         unset,
         false},
        {"an id of one field drops the line",
         "pcie count=5 times=1 days=1 id=0a\n",
         {defaults_text},
         {d1, d2},
         unset,
         unset,
         false},
        {"an unreadable id matches all",
         "pcie count=5 times=1 days=1 id=zz\n",
         {},
         {{5, 1, 1, 0, 0xFFFF}},
         unset,
         unset,
         false},
        {"eleven thresholds",
         eleven.c_str(),
         {"More than 10 cerr thresholds specified in cerrs.conf file. Excess thresholds ignored\n"},
         {{1, 1, 1, 0, 0xFFFF},
          {2, 1, 1, 0, 0xFFFF},
          {3, 1, 1, 0, 0xFFFF},
          {4, 1, 1, 0, 0xFFFF},
          {5, 1, 1, 0, 0xFFFF},
          {6, 1, 1, 0, 0xFFFF},
          {7, 1, 1, 0, 0xFFFF},
          {8, 1, 1, 0, 0xFFFF},
          {9, 1, 1, 0, 0xFFFF},
          {10, 1, 1, 0, 0xFFFF}},
         unset,
         unset,
         false},
        {"mcelog values 0",
         "mcelog count=0 max_errors=0\n",
         {"cerrs.conf line:1, parm 'count' value 0 is invalid, default value set to 500.\n",
          "cerrs.conf line:1, parm 'hours' is missing and default value set to 24.\n",
          "cerrs.conf line:1, parm 'size_kb' is missing and default value set to 16.\n",
          "cerrs.conf line:1, parm 'max_errors' value 0 is invalid, default value set to 3000.\n",
          "cerrs.conf line:1, parm 'max_buckets' is missing and default value set to 3.\n", defaults_text},
         {d1, d2},
         {24, 500, 16, 3000, 3},
         unset,
         false},
        {"asic_cecc: invalid, negative kept, buckets always 3",
         "\n# note\nasic_cecc count=abc hours=-5 size_kb=32 max_errors=0 max_buckets=9\n",
         {"cerrs.conf line:3, parm 'count' invalid value, default value set to 10.\n",
          "cerrs.conf line:3, parm 'max_errors' value 0 is invalid, default value set to 100.\n"},
         {d1, d2},
         unset,
         {-5, 10, 32, 100, 3},
         false},
        {"invalid and too long lines",
         bad_lines.c_str(),
         {"cerrs.conf:[1] line ignored (invalid)\n", "cerrs.conf:[2] line ignored (too long)\n",
          "cerrs.conf:[3] line ignored (invalid)\n"},
         {{2, 1, 1, 0, 0xFFFF}},
         unset,
         unset,
         false},
        {"debug",
         "debug\nmcelog count=7 hours=1 size_kb=4 max_errors=9 max_buckets=2\n",
         {"CERR threshold debug mode enabled\n",
          "Correctable CPU DIMM threshold set to 7 errors in 1 hours with4 KB bucket and max errors 9 per dim \n",
          defaults_text,
          "Correctable ASIC DIMM ECC threshold set to 100 errors in 24 hours with and max errors 2000 per dim \n",
          "Threshold 1: id 0000, mask ffff count 100,  times 8,  days 14\n",
          "Threshold 2: id 0000, mask ffff count 5000,  times 3,  days 7\n"},
         {d1, d2},
         {1, 7, 4, 9, 2},
         unset,
         true},
    };
    for (const conf_row &row : rows) {
        SCOPED_TRACE(row.what);
        // Forgetting the last set-up and removing its file makes the rows independent; otherwise
        // the row without a file would read the one before it.
        cerr_forget_setup();
        unlink((root + CERRS_CONF).c_str());
        std::string out = setup(row.conf);
        // The search goes on behind the last text found, so the expected texts must appear in the
        // given order.
        size_t at = 0;
        for (const std::string &p : row.prints) {
            size_t found = out.find(p, at);
            EXPECT_NE(found, std::string::npos) << p << "\nin:\n" << out;
            if (found != std::string::npos)
                at = found + p.size();
        }
        // A row that expects no output must at least not have fallen back to the default
        // thresholds.
        if (row.prints.empty()) {
            EXPECT_EQ(out.find(defaults_text), std::string::npos) << out;
        }
        // This must stop the test on a wrong count, because the loop below indexes the table by
        // the expected size.
        ASSERT_EQ(num_thresholds, static_cast<int>(row.want.size()));
        for (size_t i = 0; i < row.want.size(); i++)
            EXPECT_TRUE(same(thresholds[i], row.want[i]))
                << i << ": " << thresholds[i].count << " " << thresholds[i].times << " " << thresholds[i].days
                << " " << std::hex << thresholds[i].id << " " << thresholds[i].mask;
        EXPECT_TRUE(cpu_limits() == row.cpu);
        EXPECT_TRUE(asic_limits() == row.asic);
        EXPECT_EQ(threshold_debug_mode, row.debug ? 1 : 0);
    }
}

TEST_F(Cecc, SetUpRunsOncePerProcess)
{
    (void)setup("pcie count=1 times=1 days=1\n");
    // The new file would give two thresholds, but the second set-up prints nothing and leaves the
    // first one in force.
    put(CERRS_CONF, "pcie count=2 times=1 days=1\npcie count=3 times=1 days=1\n");
    EXPECT_EQ(setup(nullptr), "");
    ASSERT_EQ(num_thresholds, 1);
    EXPECT_EQ(thresholds[0].count, 1);
}

// Feeds errors straight into the counter and lets days pass by calling the poll, without a log
// file or a thread.
class Aer : public Cecc {
protected:
    // n errors of the function id through the aer handler's counter.
    void aer(qor_u32 id, int n = 1)
    {
        char text[32];
        snprintf(text, sizeof text, "id=%04x", id);
        re_ent_t rule{};
        rule.re_found = text;
        // Group 1 of the match is the id behind "id=", so it starts at 3 and ends at the end of
        // the text: 3 to 7 for "id=0018".
        rule.re_match[1] = {3, static_cast<regoff_t>(strlen(text))};
        for (int i = 0; i < n; i++) {
            rule.re_evt_ct = 5;
            new_aer_message(&rule);
            // The handler must set the rule's event count back to 0; giving it 5 before each call
            // makes the reset visible.
            EXPECT_EQ(rule.re_evt_ct, 0);
        }
    }
    // The evaluation's events over one day of polls (one poll in debug mode).
    std::vector<posted> day()
    {
        // With a poll every 180 s, a day is 86400 / 180 = 480 polls. In debug mode a single poll
        // already counts as a day.
        int polls = threshold_debug_mode ? 1 : 86400 / cerr_poll_sleep;
        for (int i = 0; i < polls; i++)
            check_thresholds();
        return events();
    }
    static std::string text(const posted &p)
    {
        // The first 8 bytes of the event hold the node; the text follows and ends at its NUL.
        std::string t = p.bytes.substr(8);
        return t.substr(0, t.find('\0'));
    }
};

TEST_F(Aer, DefaultThresholdsFireEachDayWhileTheyHold)
{
    (void)setup(nullptr);
    // The first eight days bring 100 errors each, so the eighth is the first to satisfy 8 of 14
    // and the ninth fires again. On the tenth, 99 errors miss the count, and nothing is posted
    // although nine earlier days in the window reached it: the day itself must qualify.
    std::vector<int> fired;
    for (int d = 1; d <= 10; d++) {
        aer(0x18, d == 10 ? 99 : 100);
        aer(0x20, 100); // keeps its own history
        for (const posted &p : day()) {
            EXPECT_EQ(p.type, EVT_NODE_PCIE_CERR);
            EXPECT_EQ(p.severity, EVT_SEV_INFO);
            EXPECT_EQ(p.evt_class, EVT_NOTIFY_CLASS);
            EXPECT_EQ(p.slots[0] & 0xFFFFFFFF, 1u);
            // The id 0x18 is device 3, function 0. The other function, 0x20, fires too but as
            // 00:04.0, so it is filtered out here.
            if (text(p).starts_with("PCI 00:03.0"))
                fired.push_back(d);
            if (d == 8 && text(p).starts_with("PCI 00:03.0")) {
                EXPECT_EQ(text(p), "PCI 00:03.0 exceeded 100 cerrs 8 times in 14 days. 800 total errors");
                // The event is the text plus 9 bytes, 8 for the node and 1 for the NUL: 67
                // characters give 76 bytes.
                EXPECT_EQ(p.bytes.size(), 57 + text(p).size() - 48);
            }
        }
    }
    EXPECT_EQ(fired, (std::vector<int>{8, 9}));
    pcie_cerr_t *c = find_matching_cerr(0x18);
    ASSERT_NE(c, nullptr);
    // Nine days of 100 and one of 99 add up to 999. The newest day stands first in the history, so
    // the first day has moved to index 9, and the running count is empty because the evaluation
    // has taken it over.
    EXPECT_EQ(c->total, 999u);
    EXPECT_EQ(c->history[0], 99u);
    EXPECT_EQ(c->history[9], 100u);
    EXPECT_EQ(c->count, 0u);
}

TEST_F(Aer, FiftyOnTwoOfThreeDays)
{
    (void)setup("pcie count=50 times=2 days=3 id=00:03.0\n");
    const struct {
        qor_u32 id;
        int errors;
        bool fires;
    } days[] = {{0x18, 50, false}, {0x18, 49, false},  {0x18, 50, true},  {0x18, 50, true},
                {0x18, 0, false},  {0x19, 500, false}, {0x19, 500, false}};
    for (const auto &d : days) {
        // A day without errors sends no message but must still be polled, because the window moves
        // on with it.
        if (d.errors > 0)
            aer(d.id, d.errors);
        std::vector<posted> e = day();
        ASSERT_EQ(e.size(), d.fires ? 1u : 0u) << d.errors;
    }
}

TEST_F(Aer, HundredFirstFunctionTakesTheLeastRecentSlot)
{
    (void)setup(nullptr);
    // The first function gets a day of history before the others arrive, so that a takeover of its
    // slot has something to clear.
    aer(1, 5);
    (void)day();
    // Together with the first function this fills all 100 slots.
    for (qor_u32 id = 2; id <= 100; id++)
        aer(id);
    pcie_cerr_t *first = find_matching_cerr(1);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->history[0], 5u);
    aer(101);
    EXPECT_EQ(find_matching_cerr(1), nullptr);
    pcie_cerr_t *c = find_matching_cerr(101);
    // The new function gets the very same slot, so the pointer compares equal, but its count
    // starts at 1 and its total and history at zero; errors of the old function must not count for
    // the new one.
    EXPECT_EQ(c, first);
    EXPECT_EQ(c->count, 1u);
    EXPECT_EQ(c->total, 0u);
    for (qor_u32 h : c->history)
        EXPECT_EQ(h, 0u);
    aer(2);
    EXPECT_EQ(find_matching_cerr(2)->count, 2u); // found again, not taken over
}

TEST_F(Aer, DebugModeEvaluatesEveryPoll)
{
    (void)setup("debug\npcie count=1 times=2 days=2\n");
    testing::internal::CaptureStdout();
    aer(0x18);
    // One of the two days needed has its error, so there is no event yet; the next poll completes
    // the pair and posts.
    std::vector<posted> e1 = day();
    aer(0x18);
    std::vector<posted> e2 = day();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(e1.empty());
    ASSERT_EQ(e2.size(), 1u);
    EXPECT_EQ(text(e2[0]), "PCI 00:03.0 exceeded 1 cerrs 2 times in 2 days. 2 total errors");
    // The handler prints the state before an evaluation and the evaluation prints it afterwards.
    // The order of the lines is not checked.
    for (const char *p :
         {"ID: 0018 count 1 total 0\n", "ID: 0018 Count: 1 total 1\n", "ID: 0018 count 1 total 1\n",
          "Emit: 00:03.0 exceeded 1 cerrs 2 times in 2 days. 2 total\n", "ID: 0018 Count: 0 total 2\n"})
        EXPECT_NE(out.find(p), std::string::npos) << p << "\nin:\n" << out;
}

TEST_F(Aer, PollAgesHourlyDumpsOnRequestAndClearsDaily)
{
    (void)setup("mcelog count=100 hours=1 size_kb=16 max_errors=2000 max_buckets=3\n");
    std::string pre = "mcelog: ";
    // The report needs only the fields that are read: status 1 selects channel 1, which is DIMM 0
    // on socket 0.
    mce_pass(pre + "CPU 0 BANK 8\n" + pre + "ADDR 10000\n" + pre + "STATUS 1\n" + pre +
             "MCGCAP a b c SOCKETID 0\n");
    // The presence of this file asks for a dump when the hour is complete.
    put(CECC_DUMP_TOUCH, "");
    // The placeholder only makes the log directory exist, so that the dump can be opened.
    put("/var/log/qor/.keep", "");
    for (int i = 0; i < 19; i++)
        check_thresholds();
    EXPECT_EQ(mcelog_buckets[0].hours, 0);
    EXPECT_EQ(mcelog_buckets[0].bucket_head->count, 1u);
    // Twenty polls of 180 s make 3600 s. The limit of one hour is reached, so the bucket stays in
    // the list but its count drops to 0.
    check_thresholds(); // the 20th: an hour
    EXPECT_EQ(mcelog_buckets[0].hours, 1);
    EXPECT_EQ(asic_buckets[7].hours, 1);
    ASSERT_NE(mcelog_buckets[0].bucket_head, nullptr);
    EXPECT_EQ(mcelog_buckets[0].bucket_head->count, 0u);
    std::string dump = get(CECC_DUMP_LOG);
    EXPECT_TRUE(dump.starts_with("#-#-#-#-#-- current time of log:")) << dump;
    // The dump shows a count of 0 and a total of 1, so it is written after the hourly clearing.
    EXPECT_NE(dump.find("     ID:0             0x10000     ID:4          0             1\n"),
              std::string::npos);
    unlink((root + CECC_DUMP_TOUCH).c_str());
    // Polls 21 to 479: the buckets must survive until the very last poll of the day.
    for (int i = 20; i < 479; i++)
        check_thresholds();
    EXPECT_NE(mcelog_buckets[0].bucket_head, nullptr);
    check_thresholds(); // the 480th: a day
    // The daily step frees the buckets themselves, where the hourly one only empties them; the
    // total outlives both.
    EXPECT_EQ(mcelog_buckets[0].bucket_head, nullptr);
    EXPECT_EQ(mcelog_buckets[0].total_error, 1);
    EXPECT_EQ(get(CECC_DUMP_LOG), dump); // no dump without the touch file
}

// ---- the PCIe error log ----

class CerrsLog : public Cecc {
protected:
    void SetUp() override
    {
        // The base set-up must come first because the file below is placed under the root it
        // prepares.
        Cecc::SetUp();
        put("/var/log/qor/.keep", "");
    }
    // Builds one kernel record. The defaults give a plain device; a vendor or a slot other than -1
    // makes the log print the PCI address instead, with the slot if there is one.
    static hwerr_t rec(const char *dev, const char *desc, qor_u64 total, int slot = -1, qor_u16 vendor = 0)
    {
        hwerr_t e{};
        snprintf(e.hwe_devname, sizeof e.hwe_devname, "%s", dev);
        snprintf(e.hwe_desc, sizeof e.hwe_desc, "%s", desc);
        e.hwe_reg = 0x1f0;
        e.hwe_total = total;
        e.hwe_vendor = vendor;
        e.hwe_device = vendor;
        e.hwe_bus = 3;
        e.hwe_dev = 0;
        e.hwe_func = 1;
        e.hwe_slot = slot;
        return e;
    }
    // update_cerrs_log of these records since the given time, and what it printed.
    std::string write(time_t since, std::vector<hwerr_t> recs, int want = 0)
    {
        // The records follow the head of the request without a gap, as the kernel returns them, so
        // one zeroed buffer holds both.
        std::vector<char> buf(sizeof(getnodecerrs_ioctl_t) + recs.size() * sizeof(hwerr_t));
        auto *g = reinterpret_cast<getnodecerrs_ioctl_t *>(buf.data());
        g->gnc_since = since;
        g->gnc_count = static_cast<qor_u32>(recs.size());
        if (!recs.empty())
            memcpy(g->gnc_errors, recs.data(), recs.size() * sizeof(hwerr_t));
        testing::internal::CaptureStdout();
        // The return value is checked here, so a test of a failing write passes 1 and still gets
        // the printed text.
        EXPECT_EQ(update_cerrs_log(g), want);
        return testing::internal::GetCapturedStdout();
    }
    // The text of ctime already ends in a newline, so the one added here makes an empty line
    // before the records.
    static std::string block(time_t since, const std::string &lines)
    {
        return "\nNode 1 log results since " + std::string(ctime(&since)) + "\n" + lines + "\n" +
               std::string(80, '=') + "\n";
    }
    std::string log() { return get(CERRS_LOG); }
};

TEST_F(CerrsLog, BlocksRewrittenInPlaceAppendedAndRestarted)
{
    // The start time identifies a block. These two lie one day apart, so their headers differ.
    const time_t s1 = 1700000000, s2 = 1700086400;
    hwerr_t plain = rec("mpt3sas0", "Receiver Error", 7);
    hwerr_t pci = rec("eth0", "Bad TLP", 12, -1, 0x8086);
    hwerr_t slot = rec("qla0", "Bad DLLP", 3, 2);
    // The three forms of a line: register only, PCI address as bus, device, function and register
    // in hexadecimal, and the same with the slot.
    std::string b1 = block(s1, "mpt3sas0: 0x1f0: Receiver Error: 7\n"
                               "eth0 (pci 3.0.1.1f0): Bad TLP: 12\n"
                               "qla0 (pci 3.0.1.1f0 in Slot 2): Bad DLLP: 3\n");
    (void)write(s1, {plain, pci, slot});
    EXPECT_EQ(log(), b1);

    // The same start time, fewer records: the last block is replaced whole.
    std::string b1short = block(s1, "mpt3sas0: 0x1f0: Receiver Error: 8\n");
    plain.hwe_total = 8;
    (void)write(s1, {plain});
    // The new block is shorter than the old one, so the comparison also proves that nothing of the
    // old text is left behind it.
    EXPECT_EQ(log(), b1short);

    // A new start time appends; an earlier block rewritten keeps what follows.
    std::string b2 = block(s2, "No errors.\n");
    (void)write(s2, {});
    EXPECT_EQ(log(), b1short + b2);
    plain.hwe_total = 9;
    (void)write(s1, {plain});
    EXPECT_EQ(log(), block(s1, "mpt3sas0: 0x1f0: Receiver Error: 9\n") + b2);

    // Above 1 MiB the log starts anew.
    put(CERRS_LOG, std::string(CERRS_LOG_MAX + 1, 'x'));
    // One byte over the limit is enough: 1024 * 1024 + 1 = 1048577. The old content is gone and
    // only the new block remains.
    EXPECT_NE(write(s1, {plain}).find("log size overflow (1048577 bytes)\n"), std::string::npos);
    EXPECT_EQ(log(), block(s1, "mpt3sas0: 0x1f0: Receiver Error: 9\n"));
    // At 1 MiB exactly it is read and appended to.
    std::string full(CERRS_LOG_MAX, 'x');
    put(CERRS_LOG, full);
    (void)write(s2, {});
    EXPECT_EQ(log(), full + b2);
}

TEST_F(CerrsLog, TextsOfTheKernelAreBounded)
{
    hwerr_t e = rec("", "", 1);
    // Both fields are filled to the last byte without a NUL, so the log must stop at 32 characters
    // by itself and not run into the next field.
    memset(e.hwe_devname, 'd', sizeof e.hwe_devname);
    memset(e.hwe_desc, 'e', sizeof e.hwe_desc);
    (void)write(1700000000, {e});
    EXPECT_NE(log().find(std::string(32, 'd') + ": 0x1f0: " + std::string(32, 'e') + ": 1\n"),
              std::string::npos);
}

TEST_F(CerrsLog, UnopenableLogFails)
{
    // A directory cannot be opened for writing even by root, so this fails for every user, which a
    // change of permissions would not.
    mkdir((root + CERRS_LOG).c_str(), 0755); // a directory in its place
    EXPECT_NE(write(1700000000, {}, 1).find("Error opening /var/log/qor/cerrs\n"), std::string::npos);
}

TEST_F(CerrsLog, PollAsksWithMoreRoomUntilTheAnswerFits)
{
    (void)setup(nullptr);
    // Three devices with totals of 1, 2 and 3; the register is given as 16 and appears in the log
    // as 0x10.
    for (int i = 0; i < 3; i++)
        ASSERT_NE(c.ctl("node cerrs 1 add dev" + std::to_string(i) + " desc 16 0 " + std::to_string(i + 1) +
                        " --pci 4.0.0")
                      .find("\"ok\":true"),
                  std::string::npos);
    // One record of room is too little for three. The poll enlarges the caller's variable, so the
    // next poll starts with the larger size.
    qor_u32 room = 1;
    cerrs_poll(&room);
    EXPECT_EQ(room, 4u);
    std::string l = log();
    EXPECT_NE(l.find("\nNode 1 log results since "), std::string::npos) << l;
    EXPECT_NE(l.find("dev0: 0x10: desc: 1\ndev1: 0x10: desc: 2\ndev2: 0x10: desc: 3\n"), std::string::npos)
        << l;
    // The sum 1 + 2 + 3 is remembered and tells the next poll whether anything has changed.
    EXPECT_EQ(cerrs_last_total, 6u);

    // Unchanged figures are not logged again.
    unlink((root + CERRS_LOG).c_str());
    // The file was removed before this poll, so its absence afterwards proves that nothing was
    // written for an unchanged sum.
    cerrs_poll(&room);
    struct stat st;
    EXPECT_NE(stat((root + CERRS_LOG).c_str(), &st), 0);

    // The thread polls, waits 180 s through the clock and ends with it.
    waits_left = 1;
    EXPECT_EQ(cerrs_thread(nullptr), 0);
    // Two waits are recorded: the first is allowed and the thread polls again, the second ends it.
    EXPECT_EQ(waits, (std::vector<unsigned>{180, 180}));
}

} // namespace
} // namespace hm_mon
