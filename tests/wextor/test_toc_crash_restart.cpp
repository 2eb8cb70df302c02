// Crash points of the TOC disk writes with the wextor program running on
// the simulated cluster: a fixed-seed workload of updates (call 524) after a
// wipe and the admission of k TOC disks runs once without a crash to count
// every disk's writes; then, for a sample of writes and each mode, it runs
// again and the stand-in crashes at that write, then kills the server
// (kill: a new instance fails over from the kernels' memory log) or cuts
// the power (powercut: the nodes save, the next start replays the save).
// The restarted server must serve a generation no older than the last one
// acknowledged, with that generation's records byte for byte (call 523);
// a synchronous update and a cold restart from the disks alone then reach
// the next generation.  The full set runs under the "slow" label.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "qor_mcall.h"
#include "qor_status.h"
#include "qor_test_wait.h"
#include "toc_fab.h"
#include "qor_toc.h"
#include "toc_update.h"
#include "wextor_calls.h"
#include "wextor_mcall_update.h"
#include "toc_crash_support.h"
#include "wextor_manager.h"
#include "wextor_proc.h"

using namespace std::chrono_literals;
using wx_test::WextorProc;

namespace {

using namespace crash_test;
using bytes = std::vector<uint8_t>;
constexpr uint64_t wwn0 = 0x5000C500EE000000ull;
constexpr uint32_t sysid = 34567; // the simulated system's

bool contains(const std::string &s, const std::string &what)
{
    return s.find(what) != std::string::npos;
}

struct crash_point {
    int disk = -1;
    int write = 0;
    std::string mode;   // land, drop, tear
    int64_t block = -1; // the torn block
    std::string then;   // kill, powercut
};

// The digest of a run of records: its length and FNV-1a.
std::string digest(const bytes &b)
{
    uint64_t h = 1469598103934665603ull;
    for (uint8_t c : b)
        h = (h ^ c) * 1099511628211ull;
    return std::to_string(b.size()) + ":" + hex16(h);
}

// The client calls of a run go through a child process: a node that goes
// down ends every process holding its device.  The child's lines come back
// as it writes them, so what it saw before it ended is kept.
template <typename F>
std::vector<std::string> in_client(const std::string &device, F fn)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        alarm(120); // the time limit of every call of the child
        setenv("QOR_DEVICE", device.c_str(), 1);
        if (qoropen_sys(0) == TE_PASS)
            fn([&](const std::string &line) { (void)!write(fds[1], (line + "\n").data(), line.size() + 1); });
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
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    return lines;
}

using wx_mgr::update;

// The generation and FAKE records the server serves; false while it serves none.
bool served(uint32_t *gen, bytes *recs)
{
    auto *h = static_cast<mcall_t *>(mcall_alloc(523, sizeof(mcall_t)));
    bool ok = qorcall(&h) == TE_PASS && h->mc_size >= sizeof(mcts_getmarkers_t);
    if (ok) {
        const auto *m = reinterpret_cast<const mcts_getmarkers_t *>(h);
        const auto *img = reinterpret_cast<const uint8_t *>(&m->tsgm_toc_header);
        toc_header_t th;
        memcpy(&th, img, sizeof th);
        uint64_t avail = h->mc_size - offsetof(mcts_getmarkers_t, tsgm_toc_header);
        *gen = th.th_generation;
        *recs = fake_records(
            img, std::min<uint64_t>(avail, TH_SIZE + static_cast<uint64_t>(th.th_uncompressed_len)));
    }
    mcall_free(h);
    return ok;
}

// The client's line of what the server serves: "G generation digest".
template <typename W>
bool report_served(W &out)
{
    uint32_t g = 0;
    bytes r;
    if (!served(&g, &r))
        return false;
    out("G " + std::to_string(g) + " " + digest(r));
    return true;
}

// One run on its own cluster of one node: k TOC disks labelled, the
// server started, the workload, the crash when a point is given, the
// restart and its checks.
class run {
public:
    run(int k, const crash_point &p) : k_(k), p_(p) {}

    outcome go(std::map<int, std::vector<write_range>> *writes)
    {
        outcome o;
        if (!start())
            return fail(o, "the cluster or the server did not start");
        if (p_.disk >= 0 && !arm())
            return fail(o, "the crash could not be armed");
        workload();
        if (writes != nullptr)
            *writes = journal_writes(c_, wwn0);
        if (p_.disk < 0)
            return acked_ > 0 ? o : fail(o, "nothing acknowledged: " + tail(w_->output()));
        if (!qor_test::wait_until([&] { return crashed(); }, 10s)) // a write of the flusher's last round
            return fail(o, "the crash did not fire");
        if (!restart(p_.then))
            return fail(o, "no TOC served after the " + p_.then + ": " + tail(w_->output()));
        judge(o, acked_);
        if (o.lost + o.differing + o.nothing)
            return o;
        // The next generation reaches the disks and survives a cold start.
        uint32_t before = acked_;
        for (const std::string &l : in_client(c_.device(0), [](auto out) {
                 if (update(toc_fab::fake_update(99, bytes(64, 0x99)), 1) == TE_PASS)
                     (void)report_served(out);
             }))
            take(l);
        if (acked_ <= before)
            return fail(o, "the synchronous update after the restart failed");
        if (!restart("cold"))
            return fail(o, "no TOC served after the cold restart: " + tail(w_->output()));
        judge(o, acked_);
        return o;
    }

private:
    static outcome &fail(outcome &o, const std::string &why)
    {
        o.nothing++;
        o.why += why + "; ";
        return o;
    }
    // The end of the server's output, the polling calls left out.
    std::string tail(const std::string &s) const
    {
        std::string t;
        for (size_t at = 0, nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1)
            if (s.compare(at, nl - at, "MCTS_") == 0 ||
                s.substr(at, nl - at).find("{MCTS_") == std::string::npos)
                t += s.substr(at, nl + 1 - at);
        return t.size() > 1500 ? t.substr(t.size() - 1500) : t;
    }

    bool start()
    {
        if (!c_.start())
            return false;
        std::string dir = c_.state_dir();
        for (int i = 0; i < k_; i++) {
            uint64_t wwn = wwn0 + static_cast<uint64_t>(i);
            std::string prefix = dir + "/seed" + std::to_string(i);
            if (!toc_fab::write_label(toc_fab::label_block(wwn, sysid, "qorsim"), prefix))
                return false;
            if (!c_.ctl_ok("disk add " + hex16(wwn) + " --pdid " + std::to_string(i + 1) +
                           " --blocks 600000 --latency 0 --defined --from-dump " + prefix))
                return false;
        }
        server();
        return c_.wait("name TSMCALL", 20s);
    }
    void server()
    {
        w_.reset();
        w_ = std::make_unique<WextorProc>(c_, 0, WX_TEST_WEXTOR,
                                          c_.state_dir() + "/wextor" + std::to_string(starts_++) + ".out");
    }
    bool arm()
    {
        return c_.ctl_ok(
            crash_command(wwn0 + static_cast<uint64_t>(p_.disk), p_.write, p_.mode, p_.block, p_.then));
    }
    bool crashed() const { return contains(c_.ctl("journal --name \"disk crash\""), "\"disk crash\""); }

    // A line of the client: "G generation digest" after an acknowledged
    // update (or a restart), "P digest" of the records an update in flight
    // makes once applied.
    void take(const std::string &l)
    {
        char tag = l.empty() ? ' ' : l[0];
        if (tag == 'G') {
            size_t sp = l.find(' ', 2);
            uint32_t g = static_cast<uint32_t>(std::stoul(l.substr(2, sp - 2)));
            oracle_[g] = l.substr(sp + 1);
            acked_ = g;
        } else if (tag == 'P') {
            pending_ = l.substr(2);
        }
    }
    void workload()
    {
        int k = k_;
        auto lines = in_client(c_.device(0), [k](auto out) {
            auto *h = static_cast<mcall_t *>(mcall_alloc(525, sizeof(mcts_wipe_t)));
            auto *w = reinterpret_cast<mcts_wipe_t *>(h);
            w->tsw_sysid = sysid;
            memcpy(w->tsw_sysname, "qorsim", 6);
            bool ok = qorcall(&h) == TE_PASS;
            mcall_free(h);
            std::vector<uint64_t> wwns;
            for (int i = 0; i < k; i++)
                wwns.push_back(wwn0 + static_cast<uint64_t>(i));
            out("P " + digest(bytes()));
            if (!ok || update(wx_mgr::entries_of(toc_fab::disk_area(wwns, 0x1)), 1) != TE_PASS) // admission
                return;
            bytes recs;
            uint32_t g = 0;
            if (!served(&g, &recs))
                return;
            out("G " + std::to_string(g) + " " + digest(recs));
            std::mt19937 rng(20261219);
            auto commit = [&](uint32_t id, uint32_t len, int sync_after) {
                bytes data(len);
                for (uint8_t &b : data)
                    b = static_cast<uint8_t>(rng());
                bytes u = toc_fab::fake_update(id, data);
                bytes next = recs;
                next.insert(next.end(), u.begin() + sizeof(mcts_updatetoc_marker_t), u.end());
                out("P " + digest(next));
                return update(u, sync_after) == TE_PASS && served(&g, &recs) &&
                       (out("G " + std::to_string(g) + " " + digest(recs)), true);
            };
            bool go = true;
            for (uint32_t id = 1; go && id <= 3; id++)
                go = commit(id, 40, 0);    // one-block records
            go = go && commit(4, 3000, 0); // a record of several blocks
            for (uint32_t id = 5; go && id <= 12; id++)
                go = commit(id, 40000, 0); // random data: a base of several chunks
            go = go && commit(13, 100, 1); // a synchronous one
            go = go && commit(14, 200, 0);
        });
        for (const std::string &l : lines)
            take(l);
    }

    // A new server after the crash (kill: the old one is gone; powercut
    // and cold: the nodes come back first); true once it serves a TOC,
    // its generation and digest in got_.
    bool restart(const std::string &how)
    {
        if (how == "kill") {
            server();
        } else {
            if (how == "cold" && !c_.node_down(0))
                return false;
            if (!qor_test::wait_until([&] { return contains(c_.ctl("status"), "\"online\":0"); }, 20s))
                return false;
            w_.reset();
            if (!c_.ctl_ok("cluster up") || !c_.wait("online 1", 20s))
                return false;
            server();
        }
        if (!c_.wait("name TSMCALL", 20s))
            return false;
        got_.clear();
        for (const std::string &l : in_client(c_.device(0), [](auto out) {
                 for (int i = 0; i < 400; i++) {
                     if (report_served(out))
                         return;
                     auto *h = static_cast<mcall_t *>(mcall_alloc(528, sizeof(mcts_choosetoc_t)));
                     reinterpret_cast<mcts_choosetoc_t *>(h)->tsct_ovrd = 1; // the operator lets it go on
                     (void)qorcall(&h);
                     mcall_free(h);
                     usleep(100000);
                 }
             }))
            if (!l.empty() && l[0] == 'G')
                got_ = l;
        return !got_.empty();
    }
    void judge(outcome &o, uint32_t acked)
    {
        size_t sp = got_.find(' ', 2);
        uint32_t g = static_cast<uint32_t>(std::stoul(got_.substr(2, sp - 2)));
        std::string have = got_.substr(sp + 1);
        auto it = oracle_.upper_bound(g);
        const std::string *want = it == oracle_.begin() ? nullptr : &std::prev(it)->second;
        if (g < acked) {
            o.lost++;
            o.why += "generation " + std::to_string(g) + " < " + std::to_string(acked) + "; ";
        } else if ((want == nullptr || *want != have) && (g != acked + 1 || have != pending_)) {
            o.differing++;
            o.why += "generation " + std::to_string(g) + " differs; ";
        }
    }

    int k_;
    crash_point p_;
    qorsim::SimCluster c_{{.nodes = 0x1, .svcd = 0x1, .fsvc = 0x1}};
    std::unique_ptr<WextorProc> w_;
    std::map<uint32_t, std::string> oracle_; // generation: digest of its records
    uint32_t acked_ = 0;
    std::string pending_; // the digest once the update in flight is applied
    std::string got_;     // what the restarted server serves
    int starts_ = 0;
};

// Every stride-th point over the disks' writes, each mode (tear at the
// first, a middle and the last block) and then kill and powercut; and
// always the landed first write of the round that adds the disks.
void suite(int k, int stride)
{
    std::map<int, std::vector<write_range>> writes;
    outcome clean = run(k, {}).go(&writes);
    ASSERT_EQ(clean.nothing, 0) << clean.why;
    ASSERT_FALSE(writes[0].empty()) << "no writes counted";
    int seq = 0;
    printf("k=%d: %zu writes to disk 0\n", k, writes[0].size());
    tally t;
    for (int d = 0; d < k; d++) {
        const std::vector<write_range> &w = writes[d];
        for (size_t i = 0; i < w.size(); i++) {
            int n = static_cast<int>(i + 1);
            std::vector<crash_point> pts;
            for (const auto &[mode, block] : write_points(w[i]))
                pts.push_back({d, n, mode, block, ""});
            for (crash_point &p : pts)
                for (const char *then : {"kill", "powercut"}) {
                    const char *only = getenv("CRASH_ONLY"); // by hand: "DISK WRITE MODE BLOCK THEN"
                    bool admission = d == 0 && n == 1 && p.mode == "land"; // the round adding the disks
                    if (seq++ % stride != 0 && !admission && only == nullptr)
                        continue;
                    p.then = then;
                    char want[80];
                    snprintf(want, sizeof want, "%d %d %s %lld %s", p.disk, p.write, p.mode.c_str(),
                             static_cast<long long>(p.block), then);
                    if (only != nullptr && strcmp(only, want) != 0)
                        continue;
                    t.add(run(k, p).go(nullptr), "disk " + std::to_string(p.disk) + " write " +
                                                     std::to_string(p.write) + " " + p.mode + " " +
                                                     std::to_string(p.block) + " then " + p.then);
                }
        }
    }
    t.print("k=" + std::to_string(k) + ", restarted");
    EXPECT_EQ(t.lost, 0);
    EXPECT_EQ(t.differing, 0);
    EXPECT_EQ(t.nothing, 0);
}

#ifdef CRASH_ALL
constexpr bool all = true;
#define CRASH_SUITE CrashRestartAll
#else
constexpr bool all = false;
#define CRASH_SUITE CrashRestart
#endif

} // namespace

// A point costs some 25 seconds (three server starts): the slow set takes
// every 5th point of one disk and every 15th of three, the sample a few.
TEST(CRASH_SUITE, OneDisk)
{
    suite(1, all ? 5 : 150);
}
TEST(CRASH_SUITE, ThreeDisks)
{
    suite(3, all ? 15 : 700);
}
