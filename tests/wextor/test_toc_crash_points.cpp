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
#include <map>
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
#include "toc_read.h"
#include "toc_update.h"
#include "toc_vwrite.h"
#include "wextor_cli.h"
#include "wextor_pfail.h"
#include "wextor_state.h"

namespace {

using bytes = std::vector<uint8_t>;
toc_info_t &ti = sys_tocinfo;
constexpr uint64_t wwn0 = 0x5000C500FF000000ull;

std::string hex16(uint64_t v)
{
    char b[17];
    snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
    return b;
}

struct write_range {
    uint64_t first, blocks;
};

struct crash_point {
    int disk = -1;
    int write = 0;
    std::string mode;     // land, drop, tear
    int64_t block = -1;   // the torn block
};

struct outcome {
    int lost = 0, differing = 0, nothing = 0;
    std::string why;
};

bytes fake_update(uint32_t id, uint32_t data_len, std::mt19937 &rng)
{
    bytes u(sizeof(mcts_updatetoc_marker_t) + TM_SIZE + 8 + data_len);
    for (size_t i = sizeof(mcts_updatetoc_marker_t) + TM_SIZE + 8; i < u.size(); i++)
        u[i] = static_cast<uint8_t>(rng());
    mcts_updatetoc_marker_t e{};
    e.type = FAKE_TYPE;
    e.id[0] = id;
    e.marker_length = TM_SIZE + 8 + data_len;
    memcpy(u.data(), &e, sizeof e);
    toc_marker_t m{TM_STRUCT_ID, FAKE_TYPE, 0, static_cast<uint16_t>(8 + data_len)};
    memcpy(u.data() + sizeof e, &m, TM_SIZE);
    uint32_t head[2] = {id, data_len};
    memcpy(u.data() + sizeof e + TM_SIZE, head, sizeof head);
    return u;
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
        workload();
        if (writes != nullptr)
            *writes = journal_writes();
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
            d.push_back({.wwn = wwn0 + static_cast<uint64_t>(i), .pdid = static_cast<uint32_t>(i + 1),
                         .blocks = 600000, .defined = true, .latency_ms = 0});
        c_ = new qorsim::SimCluster({.nodes = 0x1, .in_process = true, .disks = d});   // lives until _exit
        if (!c_->start())
            _exit(3);
        setenv("QOR_DEVICE", c_->device(0).c_str(), 1);
        if (sc_open_try() != 1)
            _exit(3);
        em_producer_init();
        wextor_init(1);
        wextor_set_online_nodes(0x1);
        wextor_pfail_after = [] {};
        ti.ti_log_size = TOC_LOG_LEN_LARGE;
        ti.ti_toc = static_cast<toc_header_t *>(calloc(1, 8388608));
        ti.ti_toc_alloc_size = 8388608;
        ti.ti_toc->th_struct_id = TH_STRUCT_ID;
        ti.ti_toc->th_version = TH_VER_LATEST;
        ti.ti_toc->th_total_tocs = static_cast<uint32_t>(k_);
        ti.ti_state = TS_READY;
        for (int i = 0; i <= k_; i++) {
            toc_info_disk_t &e = ti.ti_disks[i];
            e.tid_id = static_cast<uint32_t>(i + 1);
            e.tid_wwn = wwn0 + static_cast<uint64_t>(i);
            e.tid_is_toc_pd = i < k_;                    // the last disk holds a stale copy
            e.tid_toc_state = i < k_ ? PD_TS_INVALID : PD_TS_VALID;
            e.tid_devtype = devtype_fc;
        }
        ti.ti_disks_end = static_cast<uint32_t>(k_ + 1);
        ti.ti_toc_clear_needed = 1;
    }
    void arm()
    {
        std::string cmd = "fault crash --disk " + hex16(wwn0 + static_cast<uint64_t>(p_.disk)) + " --write " +
                          std::to_string(p_.write) + " --mode " + p_.mode + " --then cold --seed 11";
        if (p_.block >= 0)
            cmd += " --block " + std::to_string(p_.block);
        if (!c_->ctl_ok(cmd))
            _exit(4);
    }
    bool crashed() const { return c_->ctl("journal --name \"disk crash\"").find("\"disk crash\"") != std::string::npos; }

    void apply(uint32_t id, uint32_t len)
    {
        bytes u = fake_update(id, len, rng_);
        char erbuf[TOC_UPD_ERBUF_LEN] = {};
        (void)apply_updates(u.data(), static_cast<uint32_t>(u.size()), erbuf);
    }
    // One synchronous step: the round (or checkpoint) and its generation
    // acknowledged once it returns.
    void step(bool checkpoint)
    {
        uint32_t gen = ti.ti_toc->th_generation;
        const auto *m = reinterpret_cast<const uint8_t *>(ti.ti_toc) + TH_SIZE;
        oracle_[gen] = bytes(m, m + ti.ti_toc->th_uncompressed_len);
        ti.ti_unwritten_log_end_prewrite = ti.ti_unwritten_log_end;
        if (checkpoint)
            (void)do_checkpoint_toc(1);
        else
            write_log_to_log_area(ti.ti_unwritten_log_start, ti.ti_unwritten_log_end, ti.ti_unwritten_last_header);
        ti.ti_unwritten_log_start = ti.ti_unwritten_log_end_prewrite;
        ti.ti_current_pheader_num++;
        if (p_.disk >= 0 && crashed())
            throw 0;
        acked_ = gen;
    }
    void workload()
    {
        ::testing::internal::CaptureStdout();
        try {
            qor::mutex_guard g(&toc_mtx);
            for (uint32_t id = 1; id <= 3; id++)
                apply(id, 40);
            step(true);                                  // the first base, and the stale copy cleared
            apply(4, 40);
            step(false);                                 // a one-block record
            apply(5, 3000);
            step(false);                                 // a record of several blocks
            for (uint32_t id = 6; id <= 45; id++)
                apply(id, 40000);                        // random data: a base of several chunks
            step(false);
            step(true);
            apply(46, 100);
            ti.ti_need_checkpoint = 1;                   // a checkpoint asked for: the round becomes one
            step(false);
            apply(47, 40);
            step(false);
        } catch (int) {
        }
        (void)::testing::internal::GetCapturedStdout();
    }
    std::map<int, std::vector<write_range>> journal_writes() const
    {
        std::map<int, std::vector<write_range>> w;
        std::string j = c_->ctl("journal --name \"disk write\" --limit 100000");
        std::regex one("\"wwn\":\"([0-9a-f]+)\",\"first\":([0-9]+),\"blocks\":([0-9]+)");
        for (auto it = std::sregex_iterator(j.begin(), j.end(), one); it != std::sregex_iterator(); ++it) {
            int disk = static_cast<int>(std::stoull((*it)[1], nullptr, 16) - wwn0);
            w[disk].push_back({std::stoull((*it)[2]), std::stoull((*it)[3])});
        }
        return w;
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
            ::testing::internal::CaptureStdout();
            status_t st = read_toc(r, 0, 0x5100000000000000ull | static_cast<uint64_t>(d) << 8,
                                   wwn0 + static_cast<uint64_t>(d), nullptr, &image, 0, reason);
            (void)::testing::internal::GetCapturedStdout();
            if (st != 0) {
                o.nothing++;
                o.why += "disk " + std::to_string(d) + ": " + reason + "; ";
            } else {
                uint32_t g = image->th_generation;
                auto *m = reinterpret_cast<const uint8_t *>(image) + TH_SIZE;
                bytes got(m, m + image->th_uncompressed_len);
                if (g < acked_) {
                    o.lost++;
                    o.why += "disk " + std::to_string(d) + " at " + std::to_string(g) + " < " + std::to_string(acked_) + "; ";
                } else if (oracle_.count(g) == 0 || oracle_[g] != got) {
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

    int k_;
    crash_point p_;
    qorsim::SimCluster *c_ = nullptr;
    std::mt19937 rng_{20261219};
    std::map<uint32_t, bytes> oracle_;
    uint32_t acked_ = 0;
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
                line += std::to_string(disk) + " " + std::to_string(r.first) + " " + std::to_string(r.blocks) + "\n";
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

void suite(int k, int stride)
{
    std::map<int, std::vector<write_range>> writes;
    outcome clean = in_child(k, {}, &writes);
    ASSERT_EQ(clean.lost + clean.differing + clean.nothing, 0) << clean.why;
    ASSERT_FALSE(writes[0].empty()) << "no writes counted";
    int tried = 0, lost = 0, differing = 0, nothing = 0;
    std::string reasons;
    for (int d = 0; d < k; d++) {
        const std::vector<write_range> &w = writes[d];
        for (size_t i = 0; i < w.size(); i++) {
            if ((i + static_cast<size_t>(d)) % static_cast<size_t>(stride) != 0 && i + 1 != w.size())
                continue;
            std::vector<crash_point> pts = {{d, static_cast<int>(i + 1), "land"}, {d, static_cast<int>(i + 1), "drop"}};
            for (uint64_t b : {w[i].first, w[i].first + w[i].blocks / 2, w[i].first + w[i].blocks - 1})
                pts.push_back({d, static_cast<int>(i + 1), "tear", static_cast<int64_t>(b)});
            for (const crash_point &p : pts) {
                outcome o = in_child(k, p, nullptr);
                tried++;
                lost += o.lost;
                differing += o.differing;
                nothing += o.nothing;
                if (o.lost + o.differing + o.nothing)
                    reasons += "  disk " + std::to_string(p.disk) + " write " + std::to_string(p.write) + " " +
                               p.mode + " " + std::to_string(p.block) + ": " + o.why;
            }
        }
    }
    printf("k=%d: crash points tried %d, acknowledged generations lost %d, records differing %d, "
           "restarts that chose nothing %d\n%s", k, tried, lost, differing, nothing, reasons.c_str());
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(differing, 0);
    EXPECT_EQ(nothing, 0);
}

#ifdef CRASH_ALL
constexpr int stride = 1;
#else
constexpr int stride = 7;
#endif

}  // namespace

TEST(CrashPoints, OneDisk) { suite(1, stride); }
TEST(CrashPoints, ThreeDisks) { suite(3, stride * 2); }
TEST(CrashPoints, TenDisks) { suite(10, stride * 10); }
