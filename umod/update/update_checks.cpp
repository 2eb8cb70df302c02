// The run's preconditions after the options: one updater per node, the
// cluster's nodes integrated, paired and reachable; this node's number;
// and do_update, the install or revert itself, which never returns.
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "csu_msg.h"
#include "update_emitters.h"
#include "qor_ioctl.h"
#include "qor_platform.h"
#include "update.h"
#include "update_nodes.h"

namespace {

constexpr int UPD_NODES = 8;
constexpr size_t UPD_EXE_LEN = 1024;

/* The target of /proc/<name>/exe, "" when it cannot be read. */
std::string upd_exe_of(const char *name)
{
    // The link text holds a path of at most 1023 bytes; a longer one is cut. readlink adds no NUL,
    // so the string is built from the returned length.
    char link[64], target[UPD_EXE_LEN];
    snprintf(link, sizeof link, "/proc/%s/exe", name);
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Returns 0 when the call or its io_status fails, which getnodesonline reports as having no
// master. The 0xFF keeps bits 0 to 7, one for each of the UPD_NODES nodes.
qor_u32 upd_cluster_mask(void)
{
    auto *cd = static_cast<cd_info_t *>(ioctl_alloc(SCCMD_GETDCINFO, sizeof(cd_info_t)));
    qor_u32 mask = 0;
    if (ioctl_call(cd) >= 0 && cd->cd_hdr.io_status == 0)
        mask = cd->cd_outer_mask & 0xFFu;
    ioctl_free(&cd);
    return mask;
}

/* query_nodes_state: the nodes of the mask that are integrated. */
qor_u32 query_nodes_state(qor_u32 mask)
{
    // Each node in the mask is asked by its own call, addressed through io_node, and only bit 0 of
    // its own flag entry counts. A failed call leaves its bit clear, so an unanswering node counts
    // as not integrated.
    qor_u32 integrated = 0;
    for (int n = 0; n < UPD_NODES; n++) {
        if (!(mask & (1u << n)))
            continue;
        auto *ql = static_cast<sccmd_query_log_t *>(ioctl_alloc(SCCMD_QUERY_LOG, sizeof(sccmd_query_log_t)));
        ql->ql_hdr.io_node = static_cast<node_t>(n);
        ql->ql_nodes = mask;
        if (ioctl_call(ql) >= 0 && ql->ql_hdr.io_status == 0 && (ql->ql_taglog_flags[n] & 1))
            integrated |= 1u << n;
        ioctl_free(&ql);
    }
    return integrated;
}

[[noreturn]] void upd_fail(int code)
{
    update_failed();
    update_exit(code);
}

} // namespace

extern "C" {

// Another process counts as an updater when its exe link has the same target as ours, whatever its
// arguments.
void check_only_one_update(void)
{
    char self[16];
    snprintf(self, sizeof self, "%d", static_cast<int>(getpid()));
    std::string mine = upd_exe_of(self);
    // An empty path must stop here: it would equal the result for every process whose link cannot
    // be read.
    if (mine.empty())
        return;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return;
    bool other = false;
    while (dirent *e = readdir(d)) {
        // Process directories start with a digit; our own entry would match itself.
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || strcmp(e->d_name, self) == 0)
            continue;
        if (upd_exe_of(e->d_name) == mine) {
            other = true;
            break;
        }
    }
    closedir(d);
    if (other) {
        upd_shown(UPD_E("ERR_INPROG"));
        upd_fail(UPD_EXIT_FAIL);
    }
}

void getnodesonline(void)
{
    if (!sc_open_try())
        return;
    qor_u32 mask = upd_cluster_mask();
    if (mask == 0) {
        upd_reported(UPD_E("ERR_NOMASTER"));
        upd_fail(UPD_EXIT_FAIL);
    }
    qor_u32 integrated = query_nodes_state(mask);
    // Every absent node is reported before the run ends: mask 0x0F with integrated 0x0B names node
    // 2.
    if (integrated != mask) {
        for (int n = 0; n < UPD_NODES; n++)
            if ((mask & (1u << n)) && !(integrated & (1u << n)))
                upd_reported(UPD_E("ERR_NODENOTINTEGRATED", n));
        upd_fail(UPD_EXIT_FAIL);
    }
    // Pairs are 0/1, 2/3, 4/5 and 6/7; both nodes or neither must be in the mask. Mask 0x07 has
    // node 2 without its partner, so node 3 is reported.
    for (int pair = 0; pair < UPD_NODES; pair += 2) {
        bool a = mask & (1u << pair), b = mask & (1u << (pair + 1));
        if (a != b) {
            upd_reported(UPD_E("ERR_NODENOTPRESENT", a ? pair + 1 : pair));
            upd_fail(UPD_EXIT_FAIL);
        }
    }
    bool all = true;
    char rsh[UPD_CMD_LEN];
    const char *tool = upd_tool(UPD_RSH, rsh, sizeof rsh);
    for (int n = 0; n < UPD_NODES; n++) {
        if (!(mask & (1u << n)))
            continue;
        char host[16];
        snprintf(host, sizeof host, "node%d", n);
        // The first null ends the arguments; the other two are the prefunc and its argument. A
        // nonzero result marks the node unreachable, but the remaining nodes are still tried.
        if (ulog_execl(tool, host, "true", nullptr, nullptr, nullptr) != 0)
            all = false;
    }
    if (!all) {
        upd_reported(UPD_E("ERR_NOTALLNODES"));
        upd_fail(UPD_EXIT_FAIL);
    }
}

// Gives -1 when the device cannot be opened or the call fails.
int getthisnode(void)
{
    if (!sc_open_try())
        return -1;
    auto *ci = static_cast<cinfo_t *>(ioctl_alloc(SCCMD_GETCINFO, sizeof(cinfo_t)));
    int node = -1;
    if (ioctl_call(ci) >= 0 && ci->ci_hdr.io_status == 0)
        node = ci->ci_cstate.cs_mynode;
    ioctl_free(&ci);
    return node;
}

void do_update(const char *kit)
{
    rm_rf(UPD_PKGDIR);
    if (kit != nullptr) {
        struct stat st;
        if (access(kit, R_OK) != 0) {
            upd_reported(UPD_E("ERR_CANTREAD", kit));
            upd_fail(UPD_EXIT_KIT);
        }
        if (stat(kit, &st) != 0) {
            // errno is saved first, since later calls may overwrite it.
            int e = errno;
            upd_reported(UPD_E("ERR_STATFILEFAIL", kit, strerror(e)));
            upd_fail(UPD_EXIT_KIT);
        }
        // access and stat also succeed on a directory, so the type needs its own test.
        if (!S_ISREG(st.st_mode)) {
            upd_reported(UPD_E("ERR_BADFILEFAIL", kit));
            upd_fail(UPD_EXIT_KIT);
        }
        after_extract(extract(kit));
        upd_reported(UPD_O("OUT_APPLYING"));
    } else if (access(upd_path(UPD_LOCALREVERT).c_str(), R_OK) == 0) {
        upd_reported(UPD_O("OUT_APPINREV"));
        prepare_inplace_revert();
    } else {
        upd_reported(UPD_O("OUT_APPLYREV"));
        prepare_revert();
    }
    // From here a terminal interrupt or hangup no longer ends the updater halfway through the
    // script. Ignored signals stay ignored across fork and exec, so child programs inherit this
    // unless they change it.
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    if (run_update_script() != 0)
        upd_fail(UPD_EXIT_FAIL);
    upd_reported(UPD_O(kit == nullptr ? "OUT_RVTSUCCESS" : "OUT_UPDSUCCESS"));
    if (is_preload && mangler_isup)
        do_emit_online_upgrade_event(0, static_cast<unsigned>(getthisnode()), UPGRADE_STATUS_STARTED);
    update_exit(UPD_EXIT_OK);
}

} // extern "C"
