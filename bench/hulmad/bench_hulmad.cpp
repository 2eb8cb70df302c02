// The file service of hulmad_core on node 1, its client on node 0: a
// 20,000-entry listing in pieces (code 0) beside readdir and stat of the
// same directory, and a 512 KiB read (code 1) beside a local pread, each
// pair measured in the same run (counter x_local: service / local).  The
// read also runs beside a server loop on the same node that answers 512 KiB
// without touching a file (ipc_us, x_ipc): the transport's share.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hulmad_conf.h"
#include "hulmad_fs.h"
#include "hulmad_start.h"
#include "qor_fs_client.h"
#include "qor_ioctl.h"
#include "qor_ipcmsg.h"
#include "hulmad_bench_child.h"
#include "qor_node_root.h"
#include "qor_node_utils.h"
#include "qorsim/sim_cluster.h"

namespace {

constexpr int entries = 20000;
constexpr int read_len = 512 * 1024;

qorsim::SimCluster *g_cluster;
std::string g_root;

/* Answers every request with read_len bytes. */
void echo_reply(ulvipc_msg_t *msg, void *, void *)
{
    // The buffer is built once and reused, so a request to the echo loop pays for no allocation.
    // Its size, the reply header plus 524288 bytes, is that of a full reply to the real read.
    static std::vector<char> reply(sizeof(fs_read_file_msg_reply_t) + read_len);
    (void)send_reply(msg->msg_id, reply.data(), static_cast<int>(reply.size()));
}

[[noreturn]] void serve(const std::string &root)
{
    hulmad_bench::configure_node_server(root);
    // The echo loop runs in a thread of its own beside the file service, so both answer from the
    // same process on node 1. If the name cannot be taken, the thread ends and the file service
    // still starts.
    std::thread([] {
        ulvipc_phandle_t ph;
        if (ulvipc_get_phandle("HMECHO", &ph) == 0)
            start_server(echo_reply);
    }).detach();
    bind_client_to_nameserver();
    start_server(process_fs_svr_all);
}

double seconds_of(const std::function<void()> &work)
{
    auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void list_local()
{
    std::string dir = g_root + "/many";
    DIR *d = opendir(dir.c_str());
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        struct stat st;
        // Building the full path and the stat of each entry are both part of the local time.
        // readdir also returns "." and "..", so the directory costs 20002 stat calls, not 20000.
        benchmark::DoNotOptimize(stat((dir + "/" + e->d_name).c_str(), &st));
    }
    closedir(d);
}

void list_service()
{
    int token = 0;
    do {
        fs_ls_msg_reply_t *r = fs_ls(1, "/many", token);
        // Token 0 asks for the first piece, and each reply's token asks for the next. A token of 0
        // in the reply ends the listing, and so does an error. The token must be copied out before
        // the reply is freed.
        token = r->err == 0 ? r->token : 0;
        free(r);
    } while (token != 0);
}

void read_local()
{
    // The static buffer keeps allocation and first-touch page faults out of all reads but the
    // first; open and close stay inside the timed span.
    static std::vector<char> buf(read_len);
    int fd = open((g_root + "/big").c_str(), O_RDONLY);
    benchmark::DoNotOptimize(pread(fd, buf.data(), buf.size(), 0));
    close(fd);
}

void read_service()
{
    free(fs_read_file(1, "/big", 0, read_len));
}

/* The same request to the echo loop: no file, the same reply size. */
void read_transport()
{
    // The handle is looked up at the first call and kept, so later calls time the message exchange
    // alone.
    static ulvipc_phandle_t ph = 0;
    if (ph == 0 && ulvipc_find_phandle("HMECHO", &ph) != 0)
        return;
    fs_read_file_msg_t req = {};
    void *buf = nullptr;
    int len = 0;
    (void)get_ph();
    // The reply is fetched only if the send succeeded, and buf is freed only if the fetch filled
    // it.
    if (send_message(ph, &req, sizeof(req), FS_MSG_READ_FILE, FS_MSG_VERSION) == 0 &&
        alloc_and_get_reply(&buf, &len) == 0)
        free(buf);
}

// Times both functions in turn within each iteration, so that a slow phase of the machine hits
// both. The ratio is taken from the sums: 20 ms local and 60 ms service over 10 iterations give
// local_us 2000, service_us 6000 and x_local 3.
void pair(benchmark::State &state, void (*service)(), void (*local)())
{
    double local_s = 0, service_s = 0;
    for (auto _ : state) {
        local_s += seconds_of(local);
        service_s += seconds_of(service);
    }
    state.counters["local_us"] = local_s * 1e6 / static_cast<double>(state.iterations());
    state.counters["service_us"] = service_s * 1e6 / static_cast<double>(state.iterations());
    state.counters["x_local"] = service_s / local_s;
}

void BM_List20000(benchmark::State &state)
{
    pair(state, list_service, list_local);
}
void BM_Read512KiB(benchmark::State &state)
{
    double ipc_s = 0;
    // These 20 rounds run before the state loop, so they do not count towards the benchmark's own
    // time.
    for (int i = 0; i < 20; i++)
        ipc_s += seconds_of(read_transport);
    pair(state, read_service, read_local);
    state.counters["ipc_us"] = ipc_s * 1e6 / 20;
    // service_us is set by pair, so this line has to come after that call.
    state.counters["x_ipc"] = state.counters["service_us"] / state.counters["ipc_us"];
}

// Real time is used because the service's work is done in the child process, which this process's
// CPU time would not show.
BENCHMARK(BM_List20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read512KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    g_cluster = new qorsim::SimCluster({.nodes = 0x3});
    if (!g_cluster->start())
        return 1;
    std::string t = g_cluster->state_dir() + "/bench_root";
    mkdir(t.c_str(), 0700);
    g_root = t;
    mkdir((g_root + "/many").c_str(), 0700);
    for (int i = 0; i < entries; i++)
        close(open((g_root + "/many/entry_" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600));
    // The temporary stream closes at the end of this statement, so the whole file is written
    // before the fork and no buffered bytes are carried into the child.
    std::ofstream(g_root + "/big") << std::string(read_len, 'b');
    pid_t pid = fork();
    if (pid == 0) {
        // Ties the server's life to the benchmark's: if the parent exits early, as it does when
        // the wait below fails, the kernel kills the child.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setenv("QOR_DEVICE", g_cluster->device(1).c_str(), 1);
        serve(g_root);
    }
    // The parent opens its device only after the fork, so the child inherits no open device of
    // node 0 and opens node 1's itself.
    setenv("QOR_DEVICE", g_cluster->device(0).c_str(), 1);
    sc_open();
    log_message_init();
    if (!g_cluster->wait("name 1.node", std::chrono::seconds(10)))
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // The server loop does not return, so the child is killed, and it is reaped before the cluster
    // stops.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    g_cluster->stop();
    return 0;
}
