// The daemon watcher of the master node: a pinger per daemon posts ping
// events and asks, by a management call, how many the daemon has handled;
// every 15 minutes the watcher reports a daemon that did not answer, or
// that answered without handling the pings, at most once a day while its
// calls fail.  "housekeeper" hands old process cores to the analyser.
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "em_evt.h"
#include "em_post.h"
#include "hulmad_emitters.h"
#include "hulmad_fs.h"
#include "hulmad_health.h"
#include "hulmad_monitor.h"
#include "hulmad_start.h"
#include "qor_clus.h"
#include "qor_lock.h"
#include "qor_mcall.h"
#include "qor_node_root.h"
#include "qor_node_utils.h"
#include "qor_platform.h"
#include "qor_print.h"

namespace {

constexpr unsigned check_period = 900;
constexpr time_t report_interval = 86400;
constexpr unsigned call_retry = 15;
constexpr unsigned ping_interval = 300;
constexpr size_t ping_len = 56;
constexpr size_t call_len = 1152;
// The count fills the last four bytes of the call buffer: 1148 + 4 = 1152.
constexpr size_t count_at = 1148;
constexpr size_t name_max = 32;
constexpr time_t core_age = 300;
constexpr unsigned core_pass = 60;
constexpr char core_dir[] = "/var/core/proc";

// Guards the answer flags and last_sent in pingers, which the pinger threads and the watcher both
// change.
qor_mutex_t watcher_mtx = QOR_MUTEX_INITIALIZER;

// A ping event: the header, then the sequence number in its 8-byte slot.
struct ping_event {
    evt_t hdr;
    qor_u32 seq;
    qor_u32 pad;
};
// Stops the build if a change to evt_t would alter the size of the posted event.
static_assert(sizeof(ping_event) == ping_len, "ping event length");

std::string joined(const char *dir, const char *name)
{
    return std::string(dir) + "/" + name;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace

extern "C" {

pinger_type_t pingers[PINGER_COUNT] = {
    {"halvex", 13, EVT_HALVEX_CLASS | EVT_INTERNAL_CLASS, 264, 0, 0, 0},
    {"wextor", 521, EVT_WEXTOR_CLASS | EVT_INTERNAL_CLASS, 265, 0, 0, 0},
};

// The result tells whether the call was answered, not whether the pings were handled; that goes
// into event_processed. No call buffer counts as no answer.
int pinger_once(pinger_type_t *row, qor_u32 seq)
{
    ping_event e;
    memset(&e, 0, sizeof e);
    e.seq = seq;
    (void)evt_post_params(&e.hdr, EVT_SEV_DEBUG, static_cast<int>(row->evt_class),
                          static_cast<int>(row->evt_type), sizeof e);
    auto *hdr = static_cast<mcall_t *>(mcall_alloc(row->mcall_num, call_len));
    if (hdr == nullptr)
        return 0;
    bool answered = qorcall(&hdr) == 0;
    if (answered) {
        qor_u32 count = 0;
        // A reply too short to hold the count leaves it at 0.
        if (hdr->mc_size >= count_at + sizeof count)
            memcpy(&count, reinterpret_cast<const char *>(hdr) + count_at, sizeof count);
        // The flags are only set here; watcher_check clears them. A lag of one ping is accepted,
        // as the newest may still be on its way: seq 5 passes with count 4 but not with count 3.
        // Count 9 gives -4 through the signed cast and passes too.
        qor_mutex_enter(&watcher_mtx);
        row->could_mcall = 1;
        // A daemon that handled pings of an earlier pinger counts above seq.
        if (static_cast<qor_i32>(seq - count) <= 1)
            row->event_processed = 1;
        // An answer ends the daily hold, so the next failure is reported at the next check.
        row->last_sent = 0;
        qor_mutex_exit(&watcher_mtx);
    }
    mcall_free(hdr);
    return answered;
}

int pinger_func(void *arg)
{
    auto *row = static_cast<pinger_type_t *>(arg);
    while (qoropen_sys(0) != 0)
        if (hm_wait(call_retry) == 0)
            return 0;
    // The number advances only after an answered call. A failed one is retried after 15 seconds
    // instead of 300, posting a ping with the same number again.
    for (qor_u32 seq = 1;;) {
        if (!pinger_once(row, seq)) {
            if (hm_wait(call_retry) == 0)
                return 0;
            continue;
        }
        if (hm_wait(ping_interval) == 0)
            return 0;
        seq++;
    }
}

void watcher_check(unsigned node)
{
    time_t now = hm_now();
    qor_mutex_enter(&watcher_mtx);
    for (pinger_type_t &row : pingers) {
        // A last_sent of 0 lies far more than a day back, so a first failure is reported at once.
        if ((row.could_mcall && row.event_processed) || now - row.last_sent <= report_interval)
            continue;
        char name[name_max + 1];
        snprintf(name, sizeof name, "%s", row.name);
        if (row.could_mcall)
            (void)do_emit_process_unresponsive_event_event(node, name);
        else
            (void)do_emit_process_unresponsive_name_event(node, name);
        // This holds back repeats only while calls fail: an answering daemon has it reset by
        // pinger_once and can be reported at each check.
        row.last_sent = now;
    }
    // Each period needs fresh answers. Clearing under the same lock as the check keeps an answer
    // from slipping in between and being lost.
    for (pinger_type_t &row : pingers) {
        row.could_mcall = 0;
        row.event_processed = 0;
    }
    qor_mutex_exit(&watcher_mtx);
}

int watcher(void *)
{
    wait_for_this_node_master();
    unsigned node = static_cast<unsigned>(cluster_my_node_id());
    // The threads keep a pointer to their row, which is valid because pingers is static.
    for (pinger_type_t &row : pingers)
        crthread_detached(pinger_func, &row, "pinger_func");
    for (;;) {
        time_t start = hm_now();
        // The elapsed time is measured again after each wait, so a wait that returns early does
        // not shorten the period.
        for (time_t gone = 0; gone < static_cast<time_t>(check_period); gone = hm_now() - start) {
            time_t left = static_cast<time_t>(check_period) - gone;
            // If the clock steps back by 100 seconds, left becomes 1000 and the wait is capped at
            // 900.
            if (hm_wait(static_cast<unsigned>(left > check_period ? check_period : left)) == 0)
                return 0;
        }
        watcher_check(node);
    }
}

void analyze_core(void)
{
    std::string dir = qor_node_file(core_dir);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        qor_print("Cannot open directory %s for core analyzing\n", core_dir);
        return;
    }
    time_t now = hm_now();
    // Names are gathered first so that the directory is closed before the analyser runs.
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
        if (strncmp(e->d_name, "core", 4) == 0)
            names.emplace_back(e->d_name);
    closedir(d);
    for (const std::string &entry : names) {
        size_t dot = entry.find('.');
        if (dot == std::string::npos)
            continue;
        // The program is the part between the first two dots: "core.halvex.12" has them at 4 and
        // 11, giving 6 characters, "halvex". Without a second dot the length is huge and substr
        // takes the rest.
        std::string program = entry.substr(dot + 1, entry.find('.', dot + 1) - dot - 1);
        if (program.empty())
            continue;
        std::string core = qor_node_file(joined(core_dir, entry.c_str()).c_str());
        std::string binary = qor_node_file(joined("/opt/qor/bin", program.c_str()).c_str());
        std::string log = qor_node_file(joined("/var/log/qor", program.c_str()).c_str());
        struct stat st;
        // Writing to a file renews its change time, so a core still growing is left for a later
        // pass.
        if (stat(core.c_str(), &st) != 0 || now - st.st_ctime <= core_age)
            continue;
        qor_print("Analyze runaway core %s\n", entry.c_str());
        std::vector<std::string> args = {qor_node_file("/opt/qor/bin/analyze_core"), core};
        // The binary and the log are passed as a pair or not at all.
        if (exists(binary) && exists(log)) {
            args.push_back(binary);
            args.push_back(log);
        }
        std::vector<char *> argv;
        // argv points into the strings of args, so args must not change from here until the
        // command has run.
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        char out[1024];
        (void)capture_output(argv.data(), out, sizeof out, nullptr, 0);
    }
}

int housekeeper(void *)
{
    do
        analyze_core();
    while (hm_wait(core_pass) != 0);
    return 0;
}

void start_health_threads(void)
{
    crthread_detached(housekeeper, nullptr, "housekeeper");
    if (is_dual_boot_platform() && solen_has_dualbootdisks())
        crthread_detached(check_mdstat_thread, nullptr, "check_mdstat_thread");
}

// May run before this node is master, since watcher itself waits for that.
void start_master_watch_threads(void)
{
    crthread_detached(match_idefiles, nullptr, "match_idefiles");
    crthread_detached(watcher, nullptr, "watcher");
}

} // extern "C"
