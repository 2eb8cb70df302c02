// Crash points of the TOC disk writes: a fixed-seed workload (one- and
// multi-block records, a base of several chunks, a checkpoint asked for by
// a flag, a cleared stale copy) runs once without a crash to count every
// disk's writes; then, for each write, mode and tear point, it runs again
// and the stand-in crashes cold at that write (every node down unsaved).
// The disks alone must then read back, each at a generation no older than
// the last one whose write had completed, with that generation's records
// byte for byte.  Every run is a child process with its own in-process
// cluster.  The full set runs under the "slow" label (CRASH_ALL).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <map>
#include <thread>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "em_post.h"
#include "qor_ioctl.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qorsim/sim_cluster.h"
#include "toc_checkpoint.h"
#include "toc_fab.h"
#include "toc_read.h"
#include "toc_update.h"
#include "toc_vwrite.h"
#include "toc_crash_support.h"
#include "wextor_cli.h"
#include "wextor_pfail.h"
#include "wextor_state.h"

namespace {

using namespace crash_test;
using bytes = std::vector<uint8_t>;
toc_info_t &ti = sys_tocinfo;
std::atomic<bool> server_parked{false};
constexpr uint64_t wwn0 = 0x5000C500FF000000ull;

struct crash_point {
    int disk = -1;
    int write = 0;
    std::string mode;   // land, drop, tear
    int64_t block = -1; // the torn block
};

// The FAKE records of an image in order.
bytes records(const toc_header_t *th)
{
    return fake_records(reinterpret_cast<const uint8_t *>(th),
                        TH_SIZE + static_cast<uint64_t>(th->th_uncompressed_len));
}

// One run: k TOC disks and a stale copy, the workload, the crash when a
// point is given; then every TOC disk read back.
class run {
public:
    run(int k, const crash_point &p) : k_(k), p_(p) {}

    outcome go(std::map<int, std::vector<write_range>> *writes)
    {
        outcome o;
        start();
        if (p_.disk >= 0)
            arm();
        // The server side runs on its own thread; once the crash fired the
        // server must stop (its machine is gone): it ends its workload, or
        // parks in the power-fail it starts.  Only then are the disks read.
        std::thread([this] {
            workload();
            done_ = true;
        }).detach();
        bool stopped = false;
        for (int i = 0; i < 6000 && !stopped; i++) {
            usleep(10000);
            stopped = done_ || (server_parked && crashed());
        }
        if (!stopped) {
            o.nothing = 1;
            o.why = "the server did not stop";
            return o;
        }
        if (writes != nullptr)
            *writes = journal_writes(*c_, wwn0);
        if (p_.disk >= 0 && !crashed()) {
            o.nothing = 1;
            o.why = "the crash did not fire";
            return o;
        }
        check(o);
        return o;
    }

private:
    void start()
    {
        qor_print_use_timestamp = 0;
        std::vector<qorsim::SimDisk> d;
        for (int i = 0; i <= k_; i++)
            d.push_back({.wwn = wwn0 + static_cast<uint64_t>(i),
                         .pdid = static_cast<uint32_t>(i + 1),
                         .blocks = 600000,
                         .defined = true,
                         .latency_ms = 0});
        c_ = new qorsim::SimCluster({.nodes = 0x1, .in_process = true, .disks = d}); // lives until _exit
        if (!c_->start())
            _exit(3);
        setenv("QOR_DEVICE", c_->device(0).c_str(), 1);
        if (sc_open_try() != 1)
            _exit(3);
        em_producer_init();
        wextor_init(1);
        wextor_set_online_nodes(0x1);
        wextor_pfail_pause_secs = 0;
        wextor_pfail_after = [] {
            server_parked = true; // the power-fail the server starts after the crash: it stops here
            for (;;)
                pause();
        };
        ti.ti_log_size = TOC_LOG_LEN_LARGE;
        ti.ti_toc = static_cast<toc_header_t *>(calloc(1, 8388608));
        ti.ti_toc_alloc_size = 8388608;
        ti.ti_toc->th_struct_id = TH_STRUCT_ID;
        ti.ti_toc->th_version = TH_VER_LATEST;
        ti.ti_toc->th_total_tocs = static_cast<uint32_t>(k_);
        ti.ti_state = TS_READY;
        toc_fab::toc_disks(&ti, k_ + 1, wwn0, PD_TS_INVALID);
        ti.ti_disks[k_].tid_is_toc_pd = 0; // the last disk holds a stale copy
        ti.ti_disks[k_].tid_toc_state = PD_TS_VALID;
        ti.ti_toc_clear_needed = 1;
        start_toc_flusher_thread();
    }
    void arm()
    {
        if (!c_->ctl_ok(
                crash_command(wwn0 + static_cast<uint64_t>(p_.disk), p_.write, p_.mode, p_.block, "cold")))
            _exit(4);
    }
    bool crashed() const
    {
        return c_->ctl("journal --name \"disk crash\"").find("\"disk crash\"") != std::string::npos;
    }

    // The image's records at its generation; the generation acknowledged
    // once its commit returned without a crash.
    void acked()
    {
        oracle_[ti.ti_toc->th_generation] = records(ti.ti_toc);
        if (p_.disk >= 0 && crashed())
            throw 0;
        acked_ = ti.ti_toc->th_generation;
    }
    // One node online: the commit waits for the flusher's disk write.
    void commit(uint32_t id, uint32_t len)
    {
        bytes data(len);
        for (uint8_t &b : data)
            b = static_cast<uint8_t>(rng_());
        bytes u = toc_fab::fake_update(id, data);
        const bytes *now = expected(ti.ti_toc->th_generation);
        pending_ = now != nullptr ? *now : bytes();
        pending_.insert(pending_.end(), u.begin() + sizeof(mcts_updatetoc_marker_t), u.end());
        char erbuf[TOC_UPD_ERBUF_LEN] = {};
        (void)apply_updates(u.data(), static_cast<uint32_t>(u.size()), erbuf);
        acked();
    }
    void checkpoint()
    {
        ti.ti_need_checkpoint = 1;
        qor_cv_broadcast(&toc_cv);
        sync_flusher(0);
        acked();
    }
    void workload()
    {
        bool quiet = getenv("CRASH_VERBOSE") == nullptr; // by hand: see what a run prints
        if (quiet)
            ::testing::internal::CaptureStdout();
        try {
            qor::mutex_guard g(&toc_mtx);
            for (uint32_t id = 1; id <= 3; id++)
                commit(id, 40); // the first rounds, then the first base
            checkpoint();       // and the stale copy cleared
            commit(4, 40);      // a one-block record
            commit(5, 3000);    // a record of several blocks
            for (uint32_t id = 6; id <= 27; id++)
                commit(id, 40000); // random data: a base of several chunks
            checkpoint();
            ti.ti_need_checkpoint = 1; // a checkpoint asked for: the round becomes one
            commit(28, 100);
            commit(29, 40);
        } catch (int) {
        }
        if (quiet)
            (void)::testing::internal::GetCapturedStdout();
    }
    void check(outcome &o)
    {
        (void)c_->ctl_ok("node up 0");
        (void)c_->wait("online 0x1", std::chrono::seconds(10));
        for (int d = 0; d < k_; d++) {
            toc_info_t *r = toc_info_alloc();
            r->ti_log_size = TOC_LOG_LEN_LARGE;
            char reason[TOC_REASON_LEN] = "";
            toc_header_t *image = nullptr;
            status_t st = read_toc(r, 0, 0x5100000000000000ull | static_cast<uint64_t>(d) << 8,
                                   wwn0 + static_cast<uint64_t>(d), nullptr, &image, 0, reason);
            if (st != 0 && acked_ == 0) {
                // nothing was acknowledged: a disk without a TOC is right
            } else if (st != 0) {
                o.nothing++;
                o.why += "disk " + std::to_string(d) + ": " + reason + "; ";
            } else {
                uint32_t g = image->th_generation;
                bytes got = records(image);
                if (g < acked_) {
                    o.lost++;
                    o.why += "disk " + std::to_string(d) + " at " + std::to_string(g) + " < " +
                             std::to_string(acked_) + "; ";
                } else if ((expected(g) == nullptr || *expected(g) != got) &&
                           (g <= acked_ || got != pending_)) {
                    o.differing++;
                    o.why += "disk " + std::to_string(d) + " generation " + std::to_string(g) + " differs; ";
                }
            }
            if (r->ti_toc == image)
                r->ti_toc = nullptr;
            free(image);
            toc_info_free(r);
        }
    }

    // The records of generation g: those of the newest generation up to g
    // that the workload saw (an empty update adds a generation, no record).
    const bytes *expected(uint32_t g) const
    {
        auto it = oracle_.upper_bound(g);
        return it == oracle_.begin() ? nullptr : &std::prev(it)->second;
    }

    int k_;
    crash_point p_;
    qorsim::SimCluster *c_ = nullptr;
    std::mt19937 rng_{20261219};
    std::map<uint32_t, bytes> oracle_;
    uint32_t acked_ = 0;
    bytes pending_; // the records once the commit in flight is applied
    std::atomic<bool> done_{false};
};

// A run in a child process; its outcome comes back through a pipe.
outcome in_child(int k, const crash_point &p, std::map<int, std::vector<write_range>> *writes)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {0, 0, 1, "pipe"};
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::map<int, std::vector<write_range>> w;
        outcome o = run(k, p).go(&w);
        std::string line = std::to_string(o.lost) + " " + std::to_string(o.differing) + " " +
                           std::to_string(o.nothing) + "\n";
        for (auto &[disk, list] : w)
            for (const write_range &r : list)
                line += std::to_string(disk) + " " + std::to_string(r.first) + " " +
                        std::to_string(r.blocks) + "\n";
        line += "why " + o.why + "\n";
        (void)!write(fds[1], line.data(), line.size());
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    outcome o;
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || text.empty())
        return {0, 0, 1, "the run ended with status " + std::to_string(st)};
    sscanf(text.c_str(), "%d %d %d", &o.lost, &o.differing, &o.nothing);
    size_t at = text.find('\n') + 1, why = text.find("why ");
    o.why = text.substr(why + 4);
    if (writes != nullptr) {
        std::string body = text.substr(at, why - at);
        int disk;
        unsigned long long first, blocks;
        for (const char *p = body.c_str(); sscanf(p, "%d %llu %llu", &disk, &first, &blocks) == 3;) {
            (*writes)[disk].push_back({first, blocks});
            p = strchr(p, '\n');
            if (p == nullptr)
                break;
            p++;
        }
    }
    return o;
}

// Every stride-th write of every disk_step-th disk (and each disk's last).
void suite(int k, int stride, int disk_step)
{
    std::map<int, std::vector<write_range>> writes;
    outcome clean = in_child(k, {}, &writes);
    ASSERT_EQ(clean.lost + clean.differing + clean.nothing, 0) << clean.why;
    ASSERT_FALSE(writes[0].empty()) << "no writes counted";
    tally t;
    for (int d = 0; d < k; d += disk_step) {
        const std::vector<write_range> &w = writes[d];
        for (size_t i = 0; i < w.size(); i++) {
            if ((i + static_cast<size_t>(d)) % static_cast<size_t>(stride) != 0 && i + 1 != w.size())
                continue;
            std::vector<crash_point> pts;
            for (const auto &[mode, block] : write_points(w[i]))
                pts.push_back({d, static_cast<int>(i + 1), mode, block});
            for (const crash_point &p : pts) {
                const char *only = getenv("CRASH_ONLY"); // by hand: "DISK WRITE MODE BLOCK"
                char want[64];
                snprintf(want, sizeof want, "%d %d %s %lld", p.disk, p.write, p.mode.c_str(),
                         static_cast<long long>(p.block));
                if (only != nullptr && strcmp(only, want) != 0)
                    continue;
                t.add(in_child(k, p, nullptr), "disk " + std::to_string(p.disk) + " write " +
                                                   std::to_string(p.write) + " " + p.mode + " " +
                                                   std::to_string(p.block));
            }
        }
    }
    t.print("k=" + std::to_string(k));
    EXPECT_EQ(t.lost, 0);
    EXPECT_EQ(t.differing, 0);
    EXPECT_EQ(t.nothing, 0);
}

#ifdef CRASH_ALL
constexpr bool all = true;
#define CRASH_SUITE CrashPointsAll
#else
constexpr bool all = false;
#define CRASH_SUITE CrashPoints
#endif

} // namespace

TEST(CRASH_SUITE, OneDisk)
{
    suite(1, all ? 1 : 13, 1);
}
TEST(CRASH_SUITE, ThreeDisks)
{
    suite(3, all ? 1 : 40, 1);
}
TEST(CRASH_SUITE, TenDisks)
{
    suite(10, all ? 1 : 200, all ? 1 : 4);
}
