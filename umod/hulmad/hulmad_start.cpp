// The daemon's start: configuration, the control device and logging come
// first; then it forks away unless told to stay in the foreground, and
// only then starts the repository client, whose worker must run in the
// process that serves.  The main thread ends as the receiver of the file
// and OS service.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "em_post.h"
#include "hulmad_cerrs.h"
#include "hulmad_conf.h"
#include "hulmad_fs.h"
#include "hulmad_health.h"
#include "hulmad_mcall.h"
#include "hulmad_monitor.h"
#include "hulmad_opts.h"
#include "hulmad_plx.h"
#include "hulmad_start.h"
#include "qor_clus.h"
#include "qor_ioctl.h"
#include "qor_logmgr.h"
#include "qor_node_utils.h"
#include "qor_pr_client.h"
#include "qor_print.h"
#include "ulvipc.h"

namespace {

constexpr size_t kernel_name_max = 15;

} // namespace

extern "C" {

/* Every thread's kernel name is its start function's, cut to 15 characters. */
void qor_thread_wrapper_perprog(qor_thread_fn_t vfp)
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(vfp), &info) == 0 || info.dli_sname == nullptr)
        return;
    char name[kernel_name_max + 1];
    snprintf(name, sizeof(name), "%s", info.dli_sname);
    (void)pthread_setname_np(pthread_self(), name);
}

int fork_or_evt(ffork_handle_enum_t now_what)
{
    int was = qor_print_use_timestamp;
    pid_t pid = fork();
    qor_print_use_timestamp = 0;
    if (pid < 0)
        pid = evt_fork_fail(now_what);
    if (pid != 0)
        qor_print_use_timestamp = was;
    return pid;
}

void become_a_daemon(void)
{
    fflush(stdout);
    fflush(stderr);
    if (fork_or_evt(FFORK_PANIC) > 0)
        exit(0);
    (void)setsid();
    if (fork_or_evt(FFORK_PANIC) > 0)
        _exit(0);
}

void crthread_detached(qor_thread_fn_t proc, void *arg, const char *name)
{
    if (qor_thread_create_detached(proc, arg) == 0) {
        log_message(1, "hulmad: could not create %s thread.\n", name);
        exit(1);
    }
}

void bind_client_to_nameserver(void)
{
    char name[ULVIPC_NAME_LEN];
    get_binding_name_for_file_server(static_cast<int>(cluster_my_node_id()), name);
    ulvipc_phandle_t ph;
    int status = ulvipc_get_phandle(name, &ph);
    if (status != 0) {
        log_message(1, "NS: Error (%x) binding local process handle\n", static_cast<unsigned>(status));
        exit(1);
    }
}

void init_server(void)
{
    em_producer_init();
    start_monitors();
    crthread_detached(mcall_svr, nullptr, "mcall_svr");
    start_health_threads();
    logmgr_spawn_monitorthread("hulmad", 0);
    bind_client_to_nameserver();
    em_init();
    start_master_watch_threads();
    crthread_detached(cerrs_thread, nullptr, "cerrs_thread");
    // The PCIe switch monitor, last.
    plx_init();
}

int hulmad_main(int argc, char **argv)
{
    hulmad_argc = argc;
    hulmad_argv = argv;
    // The options file lies beneath the node root, which the device seam
    // names once it has the device: opened here, checked at step 2.
    (void)sc_open_try();
    configure_hulmad(argc, argv);
    sc_open();
    log_message_init();
    if (!HAVE_OPT(FOREGROUND))
        become_a_daemon();
    pr_init();
    init_server();
    start_server(process_fs_svr_all);
}

} // extern "C"
