// The memory and disk space watcher: passes over a node root's meminfo,
// file-system statistics and kernel core tree, stepped in time; the events
// in order, the flush and the low-space states.
#include <algorithm>

#include "hulmad_monitor_fixture.h"
#include "qor_mcall_debug.h"

namespace hm_mon {
namespace {

// Drives the watcher one pass at a time over a made-up meminfo file, a table of file-system
// statistics and a clock that the tests move by hand. Each pass reads these inputs, posts its
// events and updates freewatch_state_t, which carries the low-space flags and alert times to the
// next pass. freewatch_init starts that state afresh, so tables of independent cases call it per
// row, while the hysteresis and daily-alert tests keep the state between passes. Later tests cover
// the thread's waits, a simulated node's defaults and the meminfo parser.
constexpr time_t day = 86400;

// Gives each field its own value, so that a mix-up of two fields shows in the event. NFS_Unstable
// stands before VmallocTotal here, the reverse of their order in the event.
std::string meminfo(unsigned total, unsigned free_kb, unsigned slab = 1000)
{
    return "MemTotal:       " + std::to_string(total) + " kB\nMemFree:        " + std::to_string(free_kb) +
           " kB\nBuffers:          11 kB\nCached:           12 kB\nSlab:             " +
           std::to_string(slab) +
           " kB\nNFS_Unstable:       7 kB\nVmallocTotal:    34 kB\nCommitted_AS:   99 kB\n";
}

// Free space in MB with the file-system id.
hm_fsstat_t mb(qor_u64 free_mb, qor_u64 fsid)
{
    // Blocks of 1000 bytes, with free_mb * 1000 of them free: 5000 MB becomes 5000000 blocks, and
    // the event reports 5000 again. MB are decimal.
    return {1000, free_mb * 1000, fsid};
}

class Freewatch : public Monitors {
protected:
    void SetUp() override
    {
        // The base fixture goes first, since the files below are put under the node root it sets
        // up.
        Monitors::SetUp();
        put("/proc/meminfo", meminfo(16777216, 8388608));
        put("/proc/sys/vm/drop_caches", "0\n");
        fs["/"] = mb(5000, 1);
        fs["/altroot"] = mb(4000, 2);
        fs["/common"] = mb(20000, 3);
        freewatch_init(&st, 1);
    }
    // The watcher's own events: the slab report that follows each memory
    // check (its events are the slab suite's) is left out.
    static bool slab_report(int type) { return type == EVT_SLAB_USAGE || type == EVT_SLAB_USAGE_INFO; }
    // Runs one pass and takes its events out of the queue, so the next call returns just the new
    // ones. A test that needs the event fields calls freewatch_pass and then own_events instead,
    // because types() has already removed them here.
    std::vector<int> pass()
    {
        freewatch_pass(&st);
        all = types();
        std::vector<int> own;
        for (int t : all)
            if (!slab_report(t))
                own.push_back(t);
        return own;
    }
    std::vector<posted> own_events()
    {
        std::vector<posted> e = events();
        e.erase(std::remove_if(e.begin(), e.end(), [](const posted &p) { return slab_report(p.type); }),
                e.end());
        return e;
    }
    freewatch_state_t st;
    std::vector<int> all; // every event of the last pass
};

TEST_F(Freewatch, EachMemoryCheckIsFollowedByTheSlabReport)
{
    EXPECT_EQ(pass(), (std::vector<int>{706, 710}));
    // No slabinfo on this node: the status-only notice.
    EXPECT_EQ(all, (std::vector<int>{706, EVT_SLAB_USAGE_INFO, 710}));
}

TEST_F(Freewatch, DiskEventsByMountsAndTheDailyAlert)
{
    struct row {
        const char *what;
        bool alt_on_root, common_on_root;
        int first, later;
    } rows[] = {
        {"both mounted", false, false, 710, 710},
        {"common on /", false, true, 707, 711},
        {"altroot on /", true, false, 708, 712},
        {"neither", true, true, 709, 713},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A mount is recognised by its file-system id: the same id as "/", here 1, means that the
        // directory lies on the root file system.
        fs["/altroot"] = mb(4000, r.alt_on_root ? 1 : 2);
        fs["/common"] = mb(20000, r.common_on_root ? 1 : 3);
        freewatch_init(&st, 1);
        EXPECT_EQ(pass(), (std::vector<int>{706, r.first}));
        // An hour later the daily alert is not due, so the quieter type follows, such as 711 after
        // 707. More than a day after the first alert it is due again. With both mounted the type
        // stays 710.
        clock_now += 3600;
        EXPECT_EQ(pass(), (std::vector<int>{706, r.later}));
        clock_now += day;
        EXPECT_EQ(pass(), (std::vector<int>{706, r.first}));
    }
}

TEST_F(Freewatch, DiskEventFieldsAndMissingStatistics)
{
    fs.erase("/altroot"); // a copy of "/": not mounted
    freewatch_pass(&st);
    std::vector<posted> e = own_events();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].type, 708);
    ASSERT_GE(e[1].slots.size(), 4u); // the spare part follows
    // The slots are the node, then the free MB of "/" and of /common.
    EXPECT_EQ(std::vector<qor_u64>(e[1].slots.begin(), e[1].slots.begin() + 3),
              (std::vector<qor_u64>{1, 5000, 20000}));
    EXPECT_EQ(e[1].evt_class, 1152);
    fs.erase("/"); // no disk event at all
    clock_now += 3600;
    EXPECT_EQ(pass(), (std::vector<int>{706}));
}

TEST_F(Freewatch, LowRootHysteresis)
{
    // Low space starts under a lower limit than the one that ends it. 199 sets the state and posts
    // 272; 220 and 225 post the ordinary 710 but keep it; 226 clears it, so that 150 can raise 272
    // anew.
    struct step {
        qor_u64 root_mb;
        time_t after;
        int disk;
        int low;
    } steps[] = {
        {5000, 0, 710, 0},   {199, 3600, 272, 1}, {220, 3600, 710, 1},
        {225, 3600, 710, 1}, {226, 3600, 710, 0}, {150, 3600, 272, 1},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.root_mb);
        clock_now += s.after;
        fs["/"] = mb(s.root_mb, 1);
        EXPECT_EQ(pass(), (std::vector<int>{706, s.disk}));
        EXPECT_EQ(st.low_root, s.low);
    }
}

TEST_F(Freewatch, LowCommonCountsKernelCoresAndReserve)
{
    // Reserve: 16777216 kB * 1024 / 2000000 = 8589 MB.
    put("/var/core/kernel/1/vmcore", std::string(3000000, 'x'));
    put("/var/core/kernel/notes/big", std::string(5000000, 'x')); // not all digits: not counted
    // 3000000 bytes count as 3 MB. The file under notes would have made it 8.
    EXPECT_EQ(get_kcore_use(), 3u);
    // The limit is the reserve plus 100, 8589 + 100 = 8689, and space held by kernel cores counts
    // as free: 8685 + 3 = 8688 is just below.
    fs["/common"] = mb(8685, 3); // 8685 + 3 < 8689
    EXPECT_EQ(pass(), (std::vector<int>{706, 272}));
    EXPECT_EQ(st.low_common, 1);
    // Leaving the state takes 25 MB more, that is above 8714. 8711 + 3 only equals it, while 8712
    // + 3 = 8715 passes.
    fs["/common"] = mb(8711, 3); // 8714 not above 8714
    clock_now += 3600;
    EXPECT_EQ(pass(), (std::vector<int>{706, 710}));
    EXPECT_EQ(st.low_common, 1);
    fs["/common"] = mb(8712, 3);
    clock_now += 3600;
    (void)pass();
    EXPECT_EQ(st.low_common, 0);
}

TEST_F(Freewatch, ShortMemoryFlushesThenAlertsOncePerDay)
{
    // 100000 kB free is short. The file does not change after the flush, so memory is still short
    // at the second look and 258 follows.
    put("/proc/meminfo", meminfo(16777216, 100000));
    EXPECT_EQ(pass(), (std::vector<int>{706, 258, 710}));
    EXPECT_EQ(shell, (std::vector<std::string>{"sync", "sync", "sync"}));
    EXPECT_EQ(get("/proc/sys/vm/drop_caches").substr(0, 1), "1");
    clock_now += 3600;
    shell.clear();
    // Within the day neither the flush nor the alert is repeated, though memory is as short as
    // before.
    EXPECT_EQ(pass(), (std::vector<int>{706, 710}));
    EXPECT_TRUE(shell.empty());
    clock_now += day;
    EXPECT_EQ(pass(), (std::vector<int>{706, 258, 710}));
}

// A flush shows as three syncs and a second memory event. High slab use alerts without a flush,
// and only when the total is below 4200000 kB.
TEST_F(Freewatch, MemoryDecisions)
{
    struct row {
        const char *what;
        unsigned total, free_kb, slab;
        bool force, control_file;
        std::vector<int> want;
        size_t syncs;
    } rows[] = {
        {"plenty", 16777216, 204800, 1000, false, true, {706, 710}, 0},
        {"slab high on a small node", 4199999, 300000, 2201600, false, true, {258, 710}, 0},
        {"slab high on a large node", 4200000, 300000, 2201600, false, true, {706, 710}, 0},
        {"forced flush", 16777216, 300000, 1000, true, true, {706, 706, 710}, 3},
        {"no control file", 16777216, 100000, 1000, false, false, {258, 710}, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        put("/proc/meminfo", meminfo(r.total, r.free_kb, r.slab));
        // Nothing in the loop puts the file back, so the row without it has to stay last.
        if (!r.control_file)
            unlink((root + "/proc/sys/vm/drop_caches").c_str());
        // Forgets the alert times of the row before, which would otherwise hold back this row's
        // alert or flush.
        freewatch_init(&st, 1);
        force_flushcache = r.force ? 1 : 0;
        shell.clear();
        EXPECT_EQ(pass(), r.want);
        EXPECT_EQ(shell.size(), r.syncs);
        // The request is a global that the pass must use up; left at 1 it would force a flush on
        // every later pass.
        EXPECT_EQ(force_flushcache, 0);
    }
}

TEST_F(Freewatch, MemoryEventFieldOrder)
{
    freewatch_pass(&st);
    std::vector<posted> e = own_events();
    ASSERT_FALSE(e.empty());
    // The field numbers in the note below count from 1, so Slab (15) is slots[14].
    ASSERT_EQ(e[0].slots.size(), 23u);
    // node, MemTotal, MemFree, Buffers, Cached ... Slab (15), VmallocTotal (17) before NFS_Unstable (20).
    EXPECT_EQ(e[0].slots[0], 1u);
    EXPECT_EQ(e[0].slots[1], 16777216u);
    EXPECT_EQ(e[0].slots[3], 11u);
    EXPECT_EQ(e[0].slots[14], 1000u);
    EXPECT_EQ(e[0].slots[16], 34u);
    EXPECT_EQ(e[0].slots[19], 7u);
    EXPECT_EQ(e[0].slots[22], 99u);
}

TEST_F(Freewatch, ClockBackMovesAlertTimes)
{
    put("/proc/meminfo", meminfo(16777216, 100000));
    // Without the control file there is no flush, and short memory gives 258 directly.
    unlink((root + "/proc/sys/vm/drop_caches").c_str());
    EXPECT_EQ(pass(), (std::vector<int>{258, 710}));
    // If the alert time stayed 7 days ahead, the next alert would come 8 days from here. Moved
    // along with the clock, it is due after one day.
    clock_now -= 7 * day; // the clock went back: the alert times follow
    EXPECT_EQ(pass(), (std::vector<int>{706, 710}));
    clock_now += day;
    EXPECT_EQ(pass(), (std::vector<int>{258, 710}));
}

TEST_F(Freewatch, TmpCheckAndThreadTimings)
{
    fs["/tmp"] = mb(10, 9);
    // The events are collected after all three calls: /tmp on its own file system, on that of "/",
    // and with no statistics.
    freewatch_once(1);
    fs["/tmp"] = mb(10, 1);
    freewatch_once(1);
    fs.erase("/tmp");
    freewatch_once(1);
    EXPECT_EQ(types(), (std::vector<int>{970, 971}));

    // The run without the touch file must come first, since the file stays once it is put.
    for (bool test : {false, true}) {
        if (test)
            put("/var/opt/qor/touchfiles/freewatch_test", "");
        waits.clear();
        // waits_left lets two waits pass and the third ends the thread, which makes the call
        // return. The first wait is the start delay, the others the pause between passes.
        waits_left = 2;
        (void)freewatch_thread(nullptr);
        EXPECT_EQ(waits,
                  test ? (std::vector<unsigned>{1, 15, 15}) : (std::vector<unsigned>{1800, 3600, 3600}));
        (void)types();
    }
}

TEST_F(Monitors, SimulatedNodeGetsMemoryAndBoardDefaults)
{
    EXPECT_NE(
        c.ctl("node proc 1 meminfo").find("\"MemTotal:       16777216 kB\\nMemFree:         8388608 kB\\n\""),
        std::string::npos);
    long long series = 0;
    ASSERT_TRUE(qorsim::json_int(c.ctl("status"), "series", &series));
    char hex[32];
    // The status gives the number in decimal, the node's file in hex without 0x. The quotes are
    // part of the search, so a longer number cannot match, and the newline is in its escaped JSON
    // form.
    snprintf(hex, sizeof hex, "\"%llx\\n\"", series);
    EXPECT_NE(c.ctl("node proc 1 bios/boardseries").find(hex), std::string::npos) << hex;
}

TEST(FreewatchDebug, ForceFlushcacheIsARegisteredVariable)
{
    register_monitor_debug();
    int other = 0;
    // Points at a different variable, so the clash can come from the name alone.
    const mcall_debug_var_t again = {"force_flushcache", &other, sizeof other, 1, 0, 0};
    EXPECT_EQ(mcall_debug_register_var(&again), 8u); // the name is taken
}

TEST(Meminfo, Parse)
{
    qor_u64 v = 5;
    meminfo_parse("MemTotal: 12 kB\nMemFree:  34 kB\n", "MemFree:", &v);
    EXPECT_EQ(v, 34u);
    // v holds 34 from the call before: a missing field must set 0, not leave the old value.
    meminfo_parse("MemTotal: 12 kB\n", "Slab:", &v);
    EXPECT_EQ(v, 0u);
}

} // namespace
} // namespace hm_mon
