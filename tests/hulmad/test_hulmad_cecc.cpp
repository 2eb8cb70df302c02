// DIMM correctable-ECC accounting: machine-check and ASIC chunks against
// the counts, buckets and events; DIMM names by board series; the ASIC
// report clock; the bucket shift; ageing, clearing and the dump.
#include <cstdio>

#include "hulmad_cecc_fixture.h"
#include "hulmad_configure.h"

namespace hm_mon {
namespace {

using strings = std::vector<std::string>;
using bucket_list = std::vector<std::pair<qor_u32, qor_u32>>;

// The four lines of one machine-check report (channel 1 of socket 0: DIMM 0).
std::string mce(const char *addr, const char *status = "8c00004000010091", const char *socket = "0")
{
    std::string pre = "Dec 19 10:00:00 node1 mcelog: ";
    return pre + "CPU 0 BANK 8\n" + pre + "MISC 86 ADDR " + addr + "\n" + pre + "STATUS " + status + "\n" +
           pre + "MCGCAP 1000c14 APICID 0 SOCKETID " + socket + "\n";
}

// One case: the limits handed to the set-up, the chunks fed in order and the state expected of a
// single DIMM. The total counts errors, while "created" counts buckets ever made, so it can exceed
// the number still in the list.
struct mce_row {
    const char *what;
    int threshold, max_dim, max_buckets;
    strings chunks;
    qor_u32 dimm;
    int total, created;
    bucket_list left; // the DIMM's buckets afterwards, newest first
    int alerts;       // EVT_CPUMEM_CECC_LIMIT events
};

TEST_F(Cecc, MachineCheckChunks)
{
    std::string r = mce("10000");
    // The 30 is the length of the log prefix, which makes the cut fall exactly between two lines;
    // a change to the prefix needs a change here.
    std::string cut = r.substr(0, r.find("STATUS") - 30); // after the MISC/ADDR line
    std::string pre = "Dec 19 10:00:00 node1 mcelog: ";
    // With 16 KB buckets the id is the address shifted right by 14: 0x13FFF gives 4 and 0x14000
    // gives 5. In the threshold row the third error posts and frees bucket 4, and the fourth makes
    // a new one, hence a total of 4, two buckets created and one error left. In the row with two
    // buckets at most, the second one posts and is freed while the older stays.
    const mce_row rows[] = {
        {"one report", 100, 2000, 3, {r}, 0, 1, 1, {{4, 1}}, 0},
        {"split over two chunks", 100, 2000, 3, {cut, r.substr(cut.size())}, 0, 1, 1, {{4, 1}}, 0},
        {"no STATUS: not counted, next CPU/BANK starts afresh",
         100,
         2000,
         3,
         {pre + "CPU 0 BANK 8\n" + pre + "ADDR 20000\n" + pre + "MCGCAP 1 APICID 0 SOCKETID 0\n" + r},
         0,
         1,
         1,
         {{4, 1}},
         0},
        {"no bank line: not counted", 100, 2000, 3, {r.substr(r.find('\n') + 1)}, 0, 0, 0, {}, 0},
        {"16 KB buckets: 0x10000 and 0x13FFF share id 4, 0x14000 is id 5",
         100,
         2000,
         3,
         {mce("10000") + mce("13FFF") + mce("14000")},
         0,
         3,
         2,
         {{5, 1}, {4, 2}},
         0},
        {"bucket threshold: the 3rd error posts and frees the bucket, the total grows on",
         3,
         2000,
         10,
         {r + r + r + r},
         0,
         4,
         2,
         {{4, 1}},
         1},
        {"DIMM limit: every error from the limit on posts again", 100, 2, 10, {r + r + r}, 0, 3, 2, {}, 2},
        {"bucket count limit", 100, 2000, 2, {mce("10000") + mce("90000")}, 0, 2, 2, {{4, 1}}, 1},
        {"channel 2 is DIMM 16", 100, 2000, 3, {mce("10000", "2")}, 16, 1, 1, {{4, 1}}, 0},
        {"channel 0 is DIMM 31", 100, 2000, 3, {mce("10000", "0")}, 31, 1, 1, {{4, 1}}, 0},
        {"socket 1 is DIMM 31", 100, 2000, 3, {mce("10000", "1", "1")}, 31, 1, 1, {{4, 1}}, 0},
    };
    for (const mce_row &row : rows) {
        SCOPED_TRACE(row.what);
        init_mcelog_buckets(CPU_DIMM, 24, row.threshold, 16, row.max_dim, row.max_buckets);
        // The parser remembers a half-read report from one chunk to the next, as the split row
        // needs, so a row must not inherit that state from the row before.
        have_bank = have_status = 0;
        for (const std::string &c : row.chunks)
            mce_pass(c);
        const qor_mcelog_bucket_hdr &h = mcelog_buckets[row.dimm];
        EXPECT_EQ(h.total_error, row.total);
        EXPECT_EQ(h.num_bucket_errors, row.created);
        EXPECT_EQ(buckets(h), row.left);
        int alerts = 0;
        for (const posted &p : events()) {
            ASSERT_EQ(p.type, EVT_CPUMEM_CECC_LIMIT);
            EXPECT_EQ(p.slots[0], 1u); // node
            EXPECT_EQ(p.slots[1], row.dimm);
            alerts++;
        }
        EXPECT_EQ(alerts, row.alerts);
    }
}

// The same DIMM id is printed in a form that depends on the board series. Bit 0x100 raises the
// leading number, so 0x110 becomes CC_1.1.0 where 16 gives CC_0.1.0. Series 0x700 is not known and
// takes the longer form, with a message.
TEST_F(Cecc, DimmNamesBySeries)
{
    const struct {
        int series;
        qor_u32 id;
        const char *name;
        bool default_print;
    } rows[] = {
        {0x914, 16, "CC_1.0", false}, {0xA02, 16, "CC_0.1.0", false}, {0xA02, 0x110, "CC_1.1.0", false},
        {0x950, 16, "0", false},      {0x700, 16, "CC_0.1.0", true},
    };
    for (const auto &row : rows) {
        board_series_cache = row.series;
        char name[DIMM_NAME_LEN];
        testing::internal::CaptureStdout();
        get_dimm_string(row.id, name, sizeof name);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_STREQ(name, row.name) << std::hex << row.series;
        // The message must appear for the unknown series and must be absent for the others.
        EXPECT_EQ(out.find("Using default dimm numbering for unhandled board series 0x700\n") !=
                      std::string::npos,
                  row.default_print);
    }
    // A buffer of four bytes takes three characters and the NUL, so the name is cut and not
    // written past the end.
    char small[4];
    board_series_cache = 0xA02;
    get_dimm_string(0x110, small, sizeof small);
    EXPECT_STREQ(small, "CC_");

    // The name goes into the limit event.
    board_series_cache = 0x914;
    // A threshold of 1 makes the first error post. Status "2" selects channel 2 and thus DIMM 16,
    // which this series prints as CC_1.0.
    init_mcelog_buckets(CPU_DIMM, 24, 1, 16, 2000, 3);
    mce_pass(mce("10000", "2"));
    std::vector<posted> e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_NE(e[0].bytes.find("CC_1.0"), std::string::npos);
}

// An ASIC report takes two lines: this one names the DIMM, and the address line completes the
// report. The three numbers lead to a list head: 0.1.1 to 3, 1.0.0 to 4 and 0.0.1 to 1, which fits
// weights of 4, 2 and 1.
std::string asic_info(const char *dimm)
{
    return std::string("kernel: asic_cecc: Data Cache Memory CECC detected on DIMM") + dimm + "\n";
}
// The address has two hexadecimal words around a colon. The memory name must be present for the
// address to be read.
std::string asic_addr_line(const char *addr, const char *mem = "DDR3")
{
    return std::string("kernel: asic_cecc: ") + mem + " ecc error at addr " + addr + "\n";
}

// Like the machine-check row, but the DIMM is given by its list head and the bucket limit is left
// out.
struct asic_row {
    const char *what;
    int threshold;
    strings chunks;
    int head, total, created;
    bucket_list left;
    int alerts; // EVT_CM_CECC_LIMIT events
};

TEST_F(Cecc, AsicChunks)
{
    std::string r = asic_info("0.1.1") + asic_addr_line("0:10000");
    // In the DDR2 row the high word 7 does not enter the bucket id: 0x14000 alone gives 5. In the
    // limit row the second error reaches the threshold of 2, posts and resets the counters, so the
    // third leaves a total of 1; the machine-check total keeps growing in the same situation.
    const asic_row rows[] = {
        {"one report (head 3)", 100, {r}, 3, 1, 1, {{4, 1}}, 0},
        {"split over two chunks", 100, {asic_info("0.1.1"), asic_addr_line("0:10000")}, 3, 1, 1, {{4, 1}}, 0},
        {"DDR2 and the high word",
         100,
         {asic_info("1.0.0") + asic_addr_line("7:14000", "DDR2")},
         4,
         1,
         1,
         {{5, 1}},
         0},
        {"no memory name: no address read",
         100,
         {asic_info("0.1.1") + "kernel: asic_cecc: addr 0:10000\n"},
         3,
         0,
         0,
         {},
         0},
        {"socket 2 would index past the heads: skipped",
         100,
         {asic_info("2.0.1") + asic_addr_line("0:10000")},
         3,
         0,
         0,
         {},
         0},
        {"DIMM 5 skipped", 100, {asic_info("0.0.5") + asic_addr_line("0:10000")}, 1, 0, 0, {}, 0},
        {"limit: the DIMM's total and bucket count start again", 2, {r + r + r}, 3, 1, 1, {{4, 1}}, 1},
    };
    for (const asic_row &row : rows) {
        SCOPED_TRACE(row.what);
        init_mcelog_buckets(ASIC_DIMM, 24, row.threshold, 16, 2000, 99);
        have_asic_info = have_asic_addr = 0;
        for (const std::string &c : row.chunks)
            asic_pass(c);
        // Sums over the whole table to prove that no error landed on another head, which matters
        // most for the skipped DIMMs.
        int all = 0;
        for (const qor_mcelog_bucket_hdr &h : asic_buckets)
            all += h.total_error;
        const qor_mcelog_bucket_hdr &h = asic_buckets[row.head];
        EXPECT_EQ(all, h.total_error);
        EXPECT_EQ(h.total_error, row.total);
        EXPECT_EQ(h.num_bucket_errors, row.created);
        EXPECT_EQ(buckets(h), row.left);
        int alerts = 0;
        for (const posted &p : events()) {
            // Reports of this type follow the report clock and not the limits, so they are left
            // out of the count.
            if (p.type == EVT_ULV_MEM_CERR)
                continue;
            ASSERT_EQ(p.type, EVT_CM_CECC_LIMIT);
            EXPECT_EQ(p.slots[1], 1u); // the DIMM number as slot
            EXPECT_NE(p.bytes.find("0.1.1"), std::string::npos);
            alerts++;
        }
        EXPECT_EQ(alerts, row.alerts);
    }
    // The set-up was given 99 buckets, but the limit for ASIC DIMMs stays 3.
    EXPECT_EQ(asic_cecc_max_bucket_errors, 3);
}

TEST_F(Cecc, AsicReportAtMostOncePerTwoReportsAnd300s)
{
    init_mcelog_buckets(ASIC_DIMM, 24, 100, 16, 2000, 3);
    std::string r = asic_info("0.0.1") + asic_addr_line("0:10000");
    const struct {
        time_t at;
        // A post needs more than 300 s since the last one. At 601 two reports have come since 301,
        // but 601 - 301 is only 300; at 602 it is 301 and the event goes out.
        bool posts;
    } steps[] = {{0, false}, {301, true}, {302, false}, {601, false}, {602, true}};
    for (const auto &s : steps) {
        mono_now = s.at;
        asic_pass(r);
        // Taking the events also empties the queue, so each step sees only its own.
        std::vector<posted> e = events();
        ASSERT_EQ(e.size(), s.posts ? 1u : 0u) << s.at;
        if (!s.posts)
            continue;
        EXPECT_EQ(e[0].type, EVT_ULV_MEM_CERR);
        EXPECT_EQ(e[0].slots[0], 1u);
        // node, an empty result text, then the decoded registers without
        // their last newline
        std::string text = e[0].bytes.substr(16);
        // The string is cut at its NUL because the rest of the event follows in the same bytes.
        text = text.substr(0, text.find('\0'));
        EXPECT_FALSE(text.empty());
        EXPECT_NE(text.back(), '\n');
    }
}

TEST_F(Cecc, BucketShiftEndsForEverySize)
{
    // Sizes between the powers of two take the next power above.
    const std::pair<int, int> rows[] = {{-8, 12}, {0, 12}, {3, 12},  {4, 12},    {8, 13},
                                        {16, 14}, {5, 13}, {12, 14}, {1000, 20}, {0x7FFFFFFF, 41}};
    for (auto [size, shift] : rows)
        EXPECT_EQ(bkt_shifter(size), shift) << size;
}

TEST_F(Cecc, AgeingClearingAndDump)
{
    // The two kinds age at different speeds: ASIC buckets are due after one hour and CPU buckets
    // after two, so the first hour must touch only the ASIC DIMM.
    init_mcelog_buckets(CPU_DIMM, 2, 100, 16, 2000, 3);
    init_mcelog_buckets(ASIC_DIMM, 1, 100, 16, 2000, 3);
    mce_pass(mce("10000") + mce("10000"));
    asic_pass(asic_info("0.0.1") + asic_addr_line("0:20000"));
    threshold_debug_mode = 1;
    testing::internal::CaptureStdout();
    // The hour is added first and the buckets that have become due are cleared after it; both
    // calls together make one hour pass.
    bkt_add1hr_2dimm();
    cecc_hourly_update();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(buckets(mcelog_buckets[0]), (bucket_list{{4, 2}}));
    // Ageing sets the count to 0 but keeps the bucket: 0x20000 shifted by 14 is id 8.
    EXPECT_EQ(buckets(asic_buckets[1]), (bucket_list{{8, 0}}));
    EXPECT_NE(out.find("cecc error count for ASIC DIMM 1 ,BUCKET_ID 8  was: 1 when reset\n"),
              std::string::npos);

    clock_now = 86400 * 365;
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    dump_cecc_dimm_info(f);
    std::string dump(4096, '\0');
    // Going back to the start is required between writing and reading the same stream.
    rewind(f);
    dump.resize(fread(dump.data(), 1, dump.size(), f));
    fclose(f);
    // The expected date is made with ctime from the same clock value, so the comparison holds in
    // any time zone.
    time_t t = clock_now;
    std::string banner = std::string(28, '-');
    std::string d8(8, '-');
    std::string cols = d8 + "ID# " + d8 + "--phys addr------bucket-" + d8 + "count---" + d8 + "total\n";
    EXPECT_EQ(dump, std::string("#-#-#-#-#-- current time of log:") + ctime(&t) + banner +
                        "CPU DIMM INFO---" + banner + "-\n" + cols +
                        "     ID:0             0x10000     ID:4          2             2\n" + banner +
                        "ASIC DIMM INFO--" + banner + "-\n" + cols +
                        "     ID:1             0x20000     ID:8          0             1\n");

    testing::internal::CaptureStdout();
    bkt_add1hr_2dimm();
    cecc_hourly_update();
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(buckets(mcelog_buckets[0]), (bucket_list{{4, 0}}));
    EXPECT_NE(out.find("cecc error count for CPU DIMM 0 ,BUCKET_ID 4  was: 2 when reset\n"),
              std::string::npos);
    EXPECT_EQ(out.find("ASIC DIMM 1"), std::string::npos); // already 0

    // Freeing removes the buckets and nothing else: totals, hours and the number of buckets
    // created stay as they were.
    free_all_cecc_buckets();
    EXPECT_EQ(mcelog_buckets[0].bucket_head, nullptr);
    EXPECT_EQ(mcelog_buckets[0].total_error, 2);
    EXPECT_EQ(mcelog_buckets[0].hours, 2);
    EXPECT_EQ(asic_buckets[1].num_bucket_errors, 1);
}

// The system-log monitor hands its chunks to both passes (the machine-check
// pass only above series 0x8FF) and the aer handler to the PCIe counter.
TEST_F(Cecc, MonitorRunsThePassesAndTheAerHandler)
{
    std::string rule = "<name>pcie</name><pattern>AER: Corrected error received: id=([0-9a-f]+)</pattern>"
                       "<type>aer</type><frequency>0</frequency>";
    // The two series lie on either side of the limit: 0x8FF must leave the machine-check report
    // uncounted, while the ASIC pass and the aer rule work for both.
    for (int series : {0x8FF, 0x914}) {
        SCOPED_TRACE(series);
        // The set-up takes effect once per process, so the second series needs it forgotten first.
        cerr_forget_setup();
        (void)hm_configure({"--logmessage", rule, "--log-file", "/var/log/messages"});
        board_series_cache = series;
        put("/var/log/messages", "");
        // The lines are added during the first wait, when the handler is already following the
        // empty log, so they reach it as new text.
        on_wait = [&](size_t i) {
            if (i == 0)
                std::ofstream(root + "/var/log/messages", std::ios::app)
                    << mce("10000") << asic_info("0.1.1") << asic_addr_line("0:10000")
                    << "kernel: pcieport 0000:00:03.0: AER: Corrected error received: id=0018\n";
        };
        waits.clear();
        // Bounds the number of waits so that the handler returns.
        waits_left = 2;
        (void)syslog_handler(nullptr);
        EXPECT_EQ(mcelog_buckets[0].total_error, series > 0x8FF ? 1 : 0);
        EXPECT_EQ(asic_buckets[3].total_error, 1);
        // The error table belongs to the threshold mutex, which must be held for as long as the
        // entry found in it is used.
        qor::mutex_guard g(&threshold_mutex);
        pcie_cerr_t *c = find_matching_cerr(0x18);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->count, 1u);
    }
}

} // namespace
} // namespace hm_mon
