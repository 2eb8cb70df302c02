// The shutdown services of the update script: the whole system through the
// system manager (with the preserved-data check before a downgrade of the
// TOC format), or one node, each as one MC_NODESHUTDOWN request that waits
// for the manager's reply without a time-out.
#include <string.h>

#include <string>

#include "csu_msg.h"
#include "update.h"
#include "update_lib.h"

namespace {

// Sends shutdown requests to the system manager and reports how they went. Both lib_ entry points
// first open the connection with upd_open_halvex and stop on a non-zero status. The system route
// then passes through mangler_shutdown and its preserved-data check, the node route goes straight
// on, and both meet in mcall_shutdown, which fills the caller's buffer with the error text.
constexpr status_t UPD_TE_INVALID = 8; /* the manager does not offer the call */
const char UPD_STILL_INITIALIZING[] = "System manager is still initializing";

/* The system's connection, opened with a ping; its status. */
status_t upd_open_halvex(void)
{
    status_t r = qoropen_sys(1);
    // Set on every attempt, so a failed open also clears an earlier 1.
    mangler_isup = r == 0;
    if (r != 0)
        upd_reported(UPD_E("ERR_HALVEXCONNFAIL", static_cast<unsigned>(r)));
    return r;
}

/* Step 1 of a system shutdown: -1 goes on, else the result. */
int upd_preserved_check(void)
{
    mcall_t *m = static_cast<mcall_t *>(mcall_alloc(MCLD_PSHOW, sizeof(pshow_t)));
    status_t r = qorcall(&m);
    int result = -1;
    // Any preserved data stops the shutdown with 1. A manager that does not offer the call counts
    // as having nothing to check, so the shutdown goes on.
    if (r == 0 && reinterpret_cast<pshow_t *>(m)->pshow_ld_count != 0) {
        upd_logged(UPD_E("ERR_PRESERVED"));
        result = 1;
    } else if (r != 0 && r != UPD_TE_INVALID) {
        // The field may fill its array without a NUL, hence strnlen. The text is copied because it
        // belongs to m, which is freed below.
        std::string text(m->mc_ertxt, strnlen(m->mc_ertxt, sizeof m->mc_ertxt));
        display_halvex_failure(text.c_str(), static_cast<int>(r));
        result = static_cast<int>(r);
    }
    mcall_free(m);
    return result;
}

// A toc_ver of 0 means no format to announce: node 3 with 0 gets OUT_SHUTDOWNMSGNODE, with 5
// OUT_SHUTDOWNMSGNODETOC.
void upd_announce(int node, int toc_ver)
{
    if (node == UPD_ALL_NODES && toc_ver != 0)
        upd_reported(UPD_O("OUT_SHUTDOWNMSGSYSTEMTOC", toc_ver));
    else if (node == UPD_ALL_NODES)
        upd_reported(UPD_O("OUT_SHUTDOWNMSGSYSTEM"));
    else if (toc_ver != 0)
        upd_reported(UPD_O("OUT_SHUTDOWNMSGNODETOC", node, toc_ver));
    else
        upd_reported(UPD_O("OUT_SHUTDOWNMSGNODE", node));
}

} // namespace

extern "C" {

int mcall_shutdown(int node, int toc_ver, int switch_root, char *ertxt, size_t len)
{
    upd_announce(node, toc_ver);
    auto *nd = static_cast<nodedown_t *>(mcall_alloc(MC_NODESHUTDOWN, sizeof(nodedown_t)));
    nd->ndid = static_cast<qor_u32>(node);
    nd->type = CL_SYS_REBOOT;
    if (toc_ver != 0)
        nd->toc_ver = static_cast<qor_u32>(toc_ver);
    nd->is_update = 1;
    nd->nd_switch_root = static_cast<qor_u32>(switch_root);
    mcall_t *m = &nd->nd_hdr;
    status_t r = qorcall(&m);
    // The buffer is written only on failure, so callers start it as "". The text is cut to fit:
    // with len 64, at most 63 bytes and the NUL.
    if (r != 0 && len > 0) {
        size_t n = strnlen(m->mc_ertxt, sizeof m->mc_ertxt);
        n = n < len - 1 ? n : len - 1;
        memcpy(ertxt, m->mc_ertxt, n);
        ertxt[n] = '\0';
    }
    mcall_free(m);
    return static_cast<int>(r);
}

void display_halvex_failure(const char *ertxt, int status)
{
    if (strstr(ertxt, UPD_STILL_INITIALIZING) != nullptr)
        upd_reported(UPD_E("ERR_HALVEXNOSHUTDOWN", from_cli ? "-nohalvex" : "--nohalvex"));
    else
        upd_reported(UPD_E("ERR_HALVEXREBOOTFAIL", static_cast<unsigned>(status), ertxt));
}

int mangler_shutdown(int old_tocver, int tocver)
{
    // The check comes before any request is sent, so a result of 0 or more returns with the system
    // still up.
    if (tocver <= UPD_PRESERVED_TOCVER) {
        int r = upd_preserved_check();
        if (r >= 0)
            return r;
    }
    upd_logged(UPD_O("OUT_SHUTDOWNHALVEX"));
    if (old_tocver != tocver && old_tocver != 0 && tocver != 0)
        upd_logged(UPD_O("OUT_TOCCONV", old_tocver, tocver));
    else
        upd_logged(UPD_O("OUT_HALVEXPREP"));
    char ertxt[UPD_HALVEX_ERTXT] = "";
    int r = mcall_shutdown(UPD_ALL_NODES, tocver, 0, ertxt, sizeof ertxt);
    if (r != 0)
        display_halvex_failure(ertxt, r);
    upd_logged(UPD_O("OUT_HALVEXDOWN"));
    return r;
}

int lib_shutdown_halvex(int old_tocver, int tocver)
{
    status_t r = upd_open_halvex();
    if (r != 0)
        return static_cast<int>(r);
    return mangler_shutdown(old_tocver, tocver);
}

int lib_shutdown_node(int node, int switch_root)
{
    status_t r = upd_open_halvex();
    if (r != 0)
        return static_cast<int>(r);
    // A node shutdown passes 0 for the TOC version, which leaves that field of the request unset
    // and skips the preserved-data check.
    char ertxt[UPD_NODE_ERTXT] = "";
    int s = mcall_shutdown(node, 0, switch_root, ertxt, sizeof ertxt);
    if (s != 0)
        upd_shown(UPD_E("ERR_SHUTDOWNFAIL", node, ertxt));
    return s;
}

} // extern "C"
