// The slab usage report: fixtures of "/proc/slabinfo" beneath a node root
// to the status, totals, entry order and event this node posts; the text
// against the event's room; the machine's own file beside slabtop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "em_post.h"
#include "hulmad_slabwatch.h"
#include "qor_clus.h"
#include "qor_node_root.h"
#include "qor_test_e2e.h"
#include "qor_test_events.h"

namespace {

// The same consumer number empties the queue in SetUp and fetches the event in report(), so events
// left from the start are not taken for a report's own.
constexpr int consumer = 2;
const std::string header =
    "# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab> : tunables <limit> "
    "<batchcount> <sharedfactor> : slabdata <active_slabs> <num_slabs> <sharedavail>\n";

// Holds the two figures that decide a cache's memory; line() derives the others from slabs.
struct cache {
    std::string name;
    unsigned pages_per_slab, slabs;
};

// Formats a cache as one line of the kernel's table, with four objects of 128 bytes to a slab,
// three of them active, and one slab fewer active than present. Twenty slabs give 60 active of 80
// objects and 19 active slabs. slabs must be at least 1, since slabs - 1 is unsigned. The padding
// makes a line longer without adding a field.
std::string line(const cache &c, size_t pad = 0)
{
    char b[512];
    snprintf(b, sizeof b, "%-17s %6u %6u %4u %4u %4u : tunables %4u %4u %4u : slabdata %6u %6u %6u",
             c.name.c_str(), c.slabs * 3, c.slabs * 4, 128u, 4u, c.pages_per_slab, 0u, 0u, 0u, c.slabs - 1,
             c.slabs, 0u);
    return std::string(b) + std::string(pad, ' ') + "\n";
}

std::string slabinfo(const char *version, const std::vector<cache> &caches, size_t pad = 0)
{
    std::string s = std::string("slabinfo - version: ") + version + "\n" + header;
    for (const cache &c : caches)
        s += line(c, pad);
    return s;
}

// Each cache has one page per slab and one slab more than the cache before, so the largest comes
// last in the file and sorting by size reverses the order.
std::vector<cache> numbered(int n, unsigned base = 1)
{
    std::vector<cache> v;
    for (int i = 0; i < n; i++)
        v.push_back({"cache" + std::to_string(i), 1, base + static_cast<unsigned>(i)});
    return v;
}

// The posted event: its header, the six numbers and the text.
struct posted {
    std::vector<char> bytes;
    const evt_t *hdr() const { return reinterpret_cast<const evt_t *>(bytes.data()); }
    // The numbers follow the header as 8-byte values: node id, status, memory in KB, slabs, active
    // slabs and count of entries. memcpy avoids a read through a pointer that may not be aligned.
    // The text begins after these six, at 48 bytes.
    qor_u64 slot(int i) const
    {
        qor_u64 v;
        memcpy(&v, bytes.data() + sizeof(evt_t) + 8 * i, sizeof v);
        return v;
    }
    std::string text() const { return std::string(bytes.data() + sizeof(evt_t) + 48); }
    // The names of the entries in the text, in order.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        std::string t = text();
        // An entry counts only if its name and the ": mem=" behind it are complete. A text cut
        // inside an entry can therefore give fewer names than slot 5 says.
        std::regex re(" \\(([0-9]+)\\) ([^ :]+): mem=");
        for (auto it = std::sregex_iterator(t.begin(), t.end(), re); it != std::sregex_iterator(); ++it)
            out.push_back((*it)[2]);
        return out;
    }
};

// Gives each test an empty node root with a /proc directory, an initialised event producer and a
// drained queue. A test writes its table with write_file(), calls report() and examines the event
// that comes back.
class SlabReport : public e2e::SimTest {
public:
    SlabReport() : e2e::SimTest(0x3) {}
    void SetUp() override
    {
        e2e::SimTest::SetUp();
        em_producer_init();
        root_ = tmp / "root";
        ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root_ + "/proc").c_str(), 0700), 0);
        // Stores a pointer into root_, so root_ must not change while a test runs. TearDown clears
        // the pointer before the string goes away.
        qor_node_host.root = root_.c_str();
        // This style starts the test program afresh for a death test instead of only forking, so
        // flags that were set once in the parent are unset in the child.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        while (!qor_test_next_event(consumer).empty()) {
        }
    }
    void TearDown() override
    {
        qor_node_host.root = nullptr;
        e2e::SimTest::TearDown();
    }
    void write_file(const std::string &text)
    {
        std::ofstream(root_ + SLABINFO_PATH, std::ios::binary) << text;
    }
    // Runs one report; its event, and what it printed.
    posted report(int alert, std::string *printed = nullptr)
    {
        testing::internal::CaptureStdout();
        slab_watcher(alert, 0);
        std::string out = testing::internal::GetCapturedStdout();
        if (printed != nullptr)
            *printed = out;
        posted p{qor_test_next_event(consumer)};
        EXPECT_TRUE(qor_test_next_event(consumer).empty()) << "one event per report";
        return p;
    }
    std::string root_;
};

// A row without a file means that none exists, which differs from one with little in it. For a
// status above 1 the test also expects the totals to be zero.
struct slab_case {
    const char *what;
    std::optional<std::string> file;
    qor_u32 status;
    std::vector<std::string> names; // the text's entries in order
    const char *printed = nullptr;  // a line the report prints
};

TEST_F(SlabReport, FixturesGiveTheirStatusTotalsAndEntryOrder)
{
    std::vector<cache> twenty = numbered(20);
    // The cache after the broken line would be the largest of all with 9 * 999 pages, so its
    // absence from the top ten shows that parsing stops at the bad line. The twenty read before it
    // are still reported, with status 1.
    std::string bad = slabinfo("2.1", twenty) + "broken 1 2 3\n" + line({"after", 9, 999});
    std::vector<std::string> top10;
    for (int i = 19; i >= 10; i--)
        top10.push_back("cache" + std::to_string(i));
    std::vector<std::string> top10_of_600;
    // Of 600 caches only the first 512 fit in the table. The largest of those is cache511, not
    // cache599, and the top ten run down from there.
    for (int i = 511; i >= 502; i--)
        top10_of_600.push_back("cache" + std::to_string(i));
    // About 400 lines of 400 bytes: the text is cut inside a line.
    std::vector<cache> wide = numbered(400);
    std::vector<std::string> top10_wide;
    // Entries are ordered by pages per slab times slabs. In the last row x, y and z all come to 4
    // and stay in file order, while top with 9 moves to the front.
    const slab_case cases[] = {
        {"three caches, largest first",
         slabinfo("2.1", {{"small", 1, 10}, {"big", 2, 20}, {"least", 1, 5}}),
         0,
         {"big", "small", "least"}},
        {"version 3.0", slabinfo("3.0", {{"a", 1, 1}}), 5, {}, "slabWatch: unsupported version 3.0\n"},
        {"version 2.2 is parsed",
         slabinfo("2.2", {{"a", 1, 1}, {"b", 1, 2}}),
         0,
         {"b", "a"},
         "slabWatch: uncertain version support for 2.2\n"},
        {"a bad line after twenty", bad, 1, top10, "slabWatch: bad entry arg count = 4 (entries = 20)\n"},
        {"a bad first cache line", slabinfo("2.1", {}) + "broken 1 2\n", 4, {}},
        {"six hundred caches", slabinfo("2.1", numbered(600)), 1, top10_of_600},
        {"header only", slabinfo("2.1", {}), 2, {}},
        {"no version line", std::string("hello\n"), 4, {}, "slabWatch: bad version format arg count = 0\n"},
        {"version line without its end",
         std::string("slabinfo - version: 2.1"),
         5,
         {},
         "slabWatch: unexpected end of buffer in the version line\n"},
        {"no file", std::nullopt, 2, {}, "slabWatch: slabinfo open failed (rc=-1 errno=2)\n"},
        {"equal metrics keep file order",
         slabinfo("2.1", {{"x", 2, 2}, {"y", 1, 4}, {"top", 1, 9}, {"z", 4, 1}}),
         0,
         {"top", "x", "y", "z"}},
    };
    for (const slab_case &k : cases) {
        SCOPED_TRACE(k.what);
        // The previous row's file would otherwise still be there for the row that expects none.
        unlink((root_ + SLABINFO_PATH).c_str());
        if (k.file)
            write_file(*k.file);
        std::string printed;
        posted p = report(0, &printed);
        // The slots and the text are read at fixed offsets, so an event that is too short has to
        // end the test here.
        ASSERT_GE(p.bytes.size(), sizeof(evt_t) + 48);
        EXPECT_EQ(p.hdr()->type, EVT_SLAB_USAGE_INFO);
        EXPECT_EQ(p.slot(0), static_cast<qor_u64>(cluster_my_node_id()));
        EXPECT_EQ(p.slot(1), k.status);
        EXPECT_EQ(p.slot(5), k.names.size());
        // Ten entries fill the text before its end: the text holds the first.
        std::vector<std::string> names = p.names();
        // The text may run out of room before the tenth entry. At least five names, or all if
        // there are fewer, have to be there, and those present have to match the start of the
        // expected order.
        EXPECT_GE(names.size(), std::min<size_t>(k.names.size(), 5));
        names.resize(std::min(names.size(), k.names.size()));
        EXPECT_EQ(names, std::vector<std::string>(k.names.begin(), k.names.begin() + names.size()));
        if (k.printed != nullptr) {
            EXPECT_NE(printed.find(k.printed), std::string::npos) << printed;
        }
        if (k.status > 1) {
            EXPECT_EQ(p.slot(2) + p.slot(3) + p.slot(4), 0u) << "the status alone";
        }
    }
}

TEST_F(SlabReport, TotalsAndEntryFiguresFollowThePageSize)
{
    write_file(slabinfo("2.1", {{"small", 1, 10}, {"big", 2, 20}}));
    posted p = report(0);
    qor_u64 page = static_cast<qor_u64>(sysconf(_SC_PAGESIZE));
    // Pages are summed before the conversion to KB: 1 * 10 and 2 * 20 make 50 pages, or 200 KB
    // with 4096-byte pages.
    EXPECT_EQ(p.slot(2), page * (10 + 40) / 1024);
    EXPECT_EQ(p.slot(3), 30u);
    EXPECT_EQ(p.slot(4), 28u) << "active slabs are one fewer per cache";
    // With 4096-byte pages one slab of big takes 8 KB and its twenty slabs 160 KB. The entry's
    // figures follow from line()'s rule: 80 objects, 60 of them active, and 19 active slabs.
    std::string want = " (1) big: mem=" + std::to_string(2 * page / 1024 * 20) +
                       "KB ct=20 activeCt=19 memPerSlab=" + std::to_string(2 * page / 1024) +
                       "KB objSize=128 objCt=80 activeObjCt=60";
    EXPECT_EQ(p.text().substr(0, want.size()), want);
}

// Both reports read the same table, so the differences in type, severity, class and tier come from
// the argument alone.
TEST_F(SlabReport, AlertChoosesTheMajorTierFourEvent)
{
    write_file(slabinfo("2.1", {{"a", 1, 1}}));
    posted alert = report(1);
    EXPECT_EQ(alert.hdr()->type, EVT_SLAB_USAGE);
    EXPECT_EQ(alert.hdr()->severity, EVT_SEV_MAJOR);
    EXPECT_EQ(alert.hdr()->evt_class, EVT_SVCALERT_CLASS + EVT_NOTIFY_CLASS);
    EXPECT_EQ(alert.hdr()->evt_tier, EVT_TIER_SW_CHECK);
    posted notice = report(0);
    EXPECT_EQ(notice.hdr()->type, EVT_SLAB_USAGE_INFO);
    EXPECT_EQ(notice.hdr()->severity, EVT_SEV_INFO);
    EXPECT_EQ(notice.hdr()->evt_class, EVT_NOTIFY_CLASS);
    EXPECT_EQ(notice.hdr()->evt_tier, 0);
    unlink((root_ + SLABINFO_PATH).c_str());
    EXPECT_EQ(report(1).hdr()->type, EVT_SLAB_USAGE) << "a failed report keeps the alert";
}

// Long names fill the text to its room, each cut to 35 characters.
TEST_F(SlabReport, LongNamesFillTheTextCutToItsRoom)
{
    std::vector<cache> longs;
    for (int i = 0; i < 12; i++)
        longs.push_back({std::string(60, static_cast<char>('a' + i)), 1, 100u - i});
    write_file(slabinfo("2.1", longs));
    posted p = report(0);
    evt_t probe{};
    probe.type = EVT_SLAB_USAGE;
    // The text shares its room of 767 with the event's fixed description and the digits of four
    // numbers, so 30 takes up two. The totals change with the page size, which is why the digits
    // are counted here; snprintf with no buffer returns only the length.
    int fixed = static_cast<int>(find_display_desc_length(&probe)) +
                snprintf(nullptr, 0, "%d%d%d%d", static_cast<int>(p.slot(2)), static_cast<int>(p.slot(3)),
                         static_cast<int>(p.slot(4)), static_cast<int>(p.slot(5)));
    EXPECT_EQ(static_cast<int>(p.text().size()), 767 - fixed);
    EXPECT_EQ(p.slot(5), 10u);
    EXPECT_NE(p.text().find(" (1) " + std::string(35, 'a') + ": mem="), std::string::npos)
        << "names cut to 35";
    EXPECT_EQ(p.text().find(std::string(36, 'a')), std::string::npos);
    // A second report of the same file has to give the same text, so nothing carries over from the
    // first.
    EXPECT_EQ(p.text(), report(0).text());
}

// Each limit's message prints once per process: checked in a fresh
// process (the death-test child runs this test alone).
bool limits_print_once(SlabReport *t)
{
    struct limit {
        std::string file, text;
    };
    std::vector<cache> longs;
    for (int i = 0; i < 12; i++)
        longs.push_back({std::string(60, static_cast<char>('a' + i)), 1, 100u - i});
    // Each file goes past one limit: the room for text, the table's entries, or the read buffer.
    // For the last, a line is 104 characters plus 250 of padding and the newline, and 400 such
    // lines make 142000 bytes, more than the 131071 read.
    const limit limits[] = {
        {slabinfo("2.1", longs), "slabUsage: exceeds event max length (count="},
        {slabinfo("2.1", numbered(600)), "slabWatch: sw_table_idx limit hit\n"},
        {slabinfo("2.1", numbered(400), 250), "slabwatch: sw_buf size limit hit (totalRead=131071)\n"},
    };
    bool ok = true;
    for (const limit &l : limits) {
        t->write_file(l.file);
        std::string first, second;
        posted p = t->report(0, &first);
        t->report(0, &second);
        // The first report has to print the message and the second of the same file must not. The
        // order of the two calls is the whole check.
        if (first.find(l.text) == std::string::npos || second.find(l.text) != std::string::npos) {
            // This runs in the child process, where the result reaches the parent only as an exit
            // code, so the details go to stderr.
            fprintf(stderr, "%s: first run:\n%s\nsecond run:\n%s\n", l.text.c_str(), first.c_str(),
                    second.c_str());
            ok = false;
        }
        // Running into the table or buffer limit leaves part of the input unread, which is status
        // 1. Shortening the text is not checked for a status here.
        if (p.slot(1) != 1 && l.text.find("slabUsage") == std::string::npos) {
            fprintf(stderr, "%s: status %llu\n", l.text.c_str(), static_cast<unsigned long long>(p.slot(1)));
            ok = false;
        }
    }
    return ok;
}

TEST_F(SlabReport, LimitsPrintOncePerProcess)
{
    // _exit ends the child at once with the result, without running exit handlers or the fixture's
    // teardown there.
    EXPECT_EXIT(_exit(limits_print_once(this) ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST_F(SlabReport, DebugPrintsTheEntriesAndTotals)
{
    write_file(slabinfo("2.1", {{"small", 1, 10}, {"big", 2, 20}}));
    testing::internal::CaptureStdout();
    ASSERT_EQ(slabWatchStartfunc(3), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(posted{qor_test_next_event(consumer)}.hdr()->type, EVT_SLAB_USAGE);
    EXPECT_NE(out.find("slabWatch: slabTotals: memTot="), std::string::npos) << out;
    EXPECT_NE(out.find("slabWatch: boilerplate: slabEntries=2 pageSize="), std::string::npos) << out;
    // Entry 0 is big, the largest: pc=40 is 2 pages times 20 slabs, and the remaining figures are
    // those that line() wrote.
    EXPECT_NE(out.find("slabWatch: entry    0 pc=40 ao=60 no=80 osz=128 opsl=4 ppsl=2 asl=19 nsl=20 ll="),
              std::string::npos)
        << out;
}

// The machine's own file: the largest cache is slabtop's first (or ties it).
TEST_F(SlabReport, MachinesOwnLargestCacheIsSlabtopsFirst)
{
    // The kernel's file is normally readable by root only, so the test is skipped, not failed,
    // where the file or the tool cannot be used.
    if (access("/proc/slabinfo", R_OK) != 0 || access("/usr/bin/slabtop", X_OK) != 0)
        GTEST_SKIP() << "needs root and procps' slabtop";
    qor_node_host.root = "/";
    bool same = false;
    std::string mine, theirs;
    // The caches keep changing between our reading and slabtop's, so a mismatch gets up to two
    // more tries with fresh readings of both.
    for (int attempt = 0; attempt < 3 && !same; attempt++) {
        posted p = report(0);
        ASSERT_FALSE(p.names().empty());
        mine = p.names()[0];
        FILE *f = popen("/usr/bin/slabtop -o -s c", "r");
        ASSERT_NE(f, nullptr);
        char buf[512];
        std::vector<std::pair<std::string, std::string>> rows; // cache size, name
        bool table = false;
        while (fgets(buf, sizeof buf, f) != nullptr) {
            char size[64], name[128];
            if (!table) {
                // Lines up to and including the column titles are passed over. After them the
                // seventh column is the cache size and the eighth the name.
                table = strstr(buf, "CACHE SIZE") != nullptr;
                continue;
            }
            if (sscanf(buf, "%*s %*s %*s %*s %*s %*s %63s %127s", size, name) == 2)
                rows.emplace_back(size, name);
        }
        pclose(f);
        ASSERT_FALSE(rows.empty());
        theirs = rows[0].second;
        for (const auto &r : rows)
            if (r.first == rows[0].first && r.second.substr(0, 35) == mine)
                same = true;
    }
    EXPECT_TRUE(same) << "ours " << mine << ", slabtop's " << theirs;
}

} // namespace
