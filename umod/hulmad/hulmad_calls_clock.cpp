// The clock, time-zone and collector calls of the node server: every
// node's clock through its file service (464), the time-zone list (465),
// the zone set on every node through its process manager (466), this
// node's zone (477), and the performance-data collector stopped or
// restarted on every node (501, 502).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "em_obj.h"
#include "hulmad_mcall.h"
#include "qor_clus.h"
#include "qor_fs_client.h"
#include "qor_mcall_server.h"
#include "qor_node_utils.h"
#include "qor_status.h"

namespace {

// Node ids run from 0 to 7.
constexpr int node_count = 8;
constexpr time_t clock_min = 86400;
// The end is exclusive: 2145916800 is 2038-01-01 00:00:00 UTC and the last second accepted.
constexpr time_t clock_end = 2145916801;
constexpr const char *zoneinfo_dir = "/usr/share/zoneinfo/";

// A request that ends before the fields the call writes or reads is
// refused with the length text.
bool too_short(mcall_t *hdr, size_t size)
{
    return hdr->mc_size < size && mcall_invlen(hdr, static_cast<qor_u32>(size)) != 0;
}

bool in_tz_list(const char *name)
{
    // Unused slots are empty and skipped, so an empty name never matches one.
    for (const char *slot : tz_list)
        if (slot[0] != '\0' && strncmp(name, slot, TZ_NAME_LEN) == 0)
            return true;
    return false;
}

bool is_zone_file(const char *name)
{
    struct stat st;
    // Only this node's zone directory is looked at. A name that leads to a directory is refused as
    // well.
    return stat((std::string(zoneinfo_dir) + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Appends ", node" to a text of MC_ERTXT_LEN bytes, cut at its end.
void append_node(char *text, int node)
{
    size_t used = strnlen(text, MC_ERTXT_LEN);
    // There must be room for one more character besides the NUL. "... node(s) 2" becomes "...
    // node(s) 2, 5".
    if (used + 1 < MC_ERTXT_LEN)
        snprintf(text + used, MC_ERTXT_LEN - used, ", %d", node);
}

// Runs the collector command on every node; the text names the last node
// whose exit status is above 0.  True when any was named.
bool run_on_every_node(const char *command, mcall_t *hdr, bool stop)
{
    bool failed = false;
    for (int n = 0; n < node_count; n++) {
        // The nodes are served one after another; a result of 0 or below is not counted as a
        // failure.
        int rc = system_on_node(command, static_cast<node_t>(n), nullptr);
        if (rc <= 0)
            continue;
        if (stop)
            snprintf(hdr->mc_ertxt, sizeof(hdr->mc_ertxt), "Failure (%d) calling stopgorvel on node(s) %d",
                     rc, n);
        else
            snprintf(hdr->mc_ertxt, sizeof(hdr->mc_ertxt), "Failure (%d) calling startgorvel on node(s) %d",
                     rc, n);
        failed = true;
    }
    return failed;
}

} // namespace

extern "C" {

status_t mcall_sysclock(mcall_t **hdr)
{
    if (too_short(*hdr, sizeof(sysclock_t)))
        return TE_INVALID;
    auto *c = reinterpret_cast<sysclock_t *>(*hdr);
    // Slot 0 is both the request and node 0's answer, so the wanted time is kept in t before the
    // loop overwrites it. A 0 asks only for the clocks to be read.
    auto t = static_cast<time_t>(c->sysclock_time[0]);
    if (c->sysclock_time[0] != 0 && (c->sysclock_time[0] < static_cast<qor_u64>(clock_min) ||
                                     c->sysclock_time[0] >= static_cast<qor_u64>(clock_end))) {
        snprintf(c->sysclock_hdr.mc_ertxt, sizeof(c->sysclock_hdr.mc_ertxt),
                 "Time cannot be set to before 1970-01-02 or after 2038-01-01 UTC");
        return TE_INVALID;
    }
    for (int n = 0; n < node_count; n++) {
        auto nid = static_cast<node_t>(n);
        // 0 is the answer for a node that is down or whose clock could not be set. After a
        // successful set the wanted time is returned without reading the clock back.
        qor_u64 v = 0;
        if (cluster_node_up(nid)) {
            if (t != 0)
                v = os_set_time(nid, t) ? static_cast<qor_u64>(t) : 0;
            else
                v = static_cast<qor_u64>(os_get_time(nid));
        }
        c->sysclock_time[n] = v;
    }
    return TE_PASS;
}

status_t mcall_gettzlist(mcall_t **hdr)
{
    constexpr qor_u32 shown = TZ_LIST_COUNT - 2;
    constexpr size_t size = (shown + 18) * TZ_NAME_LEN;
    // The reply may move, so r is taken from *hdr only afterwards.
    realloc_reply_n(hdr, size, sizeof(mcall_t));
    auto *r = reinterpret_cast<mcgettzlist_t *>(*hdr);
    // Bytes past the header that are not filled below go out as zeros.
    memset(reinterpret_cast<char *>(r) + sizeof(mcall_t), 0, size - sizeof(mcall_t));
    r->gt_hdr.mc_opcode = MC_GETTZLIST;
    r->gt_hdr.mc_size = static_cast<qor_u32>(size);
    r->gt_count = shown;
    for (qor_u32 i = 0; i < shown; i++) {
        // strncpy leaves no NUL after a name that fills its slot, so the last byte is set by hand.
        strncpy(r->gt_list[i], tz_list[i], TZ_NAME_LEN);
        r->gt_list[i][TZ_NAME_LEN - 1] = '\0';
    }
    return TE_PASS;
}

status_t mcall_settz(mcall_t **hdr)
{
    if (too_short(*hdr, sizeof(mcsettz_t)))
        return TE_INVALID;
    auto *s = reinterpret_cast<mcsettz_t *>(*hdr);
    // The extra byte ends a field that has no NUL of its own; its length is then TZ_NAME_LEN and
    // the name is refused.
    char name[TZ_NAME_LEN + 1] = {};
    memcpy(name, s->st_tzname, TZ_NAME_LEN);
    // The name goes unquoted into a shell command below, so this check against the list has to
    // come first.
    if (strlen(name) == TZ_NAME_LEN || !in_tz_list(name) || !is_zone_file(name)) {
        snprintf(s->st_hdr.mc_ertxt, sizeof(s->st_hdr.mc_ertxt), "Invalid timezone name: %s", name);
        return TE_INVALID;
    }
    char command[1024];
    // The "&&" chain stops at the first step that fails, so the copies are made only after both
    // links. cp follows /etc/localtime, so they hold the zone data and not a link.
    snprintf(
        command, sizeof(command),
        "ln -sf /usr/share/zoneinfo/%s /etc/localtime &&ln -sf /usr/share/zoneinfo/%s /altroot/etc/localtime "
        "&&cp -f /etc/localtime /opt/qor/lib/clisockroot/etc/localtime &&cp -f /etc/localtime "
        "/altroot/opt/qor/lib/clisockroot/etc/localtime",
        name, name);
    bool failed = false;
    for (int n = 0; n < node_count; n++) {
        if (system_on_node(command, static_cast<node_t>(n), nullptr) <= 0)
            continue;
        // The first failure writes the whole sentence and later ones add their number: nodes 2 and
        // 5 give "... on node(s) 2, 5".
        if (!failed)
            snprintf(s->st_hdr.mc_ertxt, sizeof(s->st_hdr.mc_ertxt), "Failure setting timezone on node(s) %d",
                     n);
        else
            append_node(s->st_hdr.mc_ertxt, n);
        failed = true;
    }
    // Posted even after failures, since the zone may have changed on the other nodes.
    evt_post_modified_obj(COMP_SW_TZ, 0);
    return failed ? TE_FAIL : TE_PASS;
}

status_t mcall_timezone(mcall_t **hdr)
{
    // A buffer too small for the answer is replaced; the smaller of the two sizes keeps the copy
    // within both the message and the old buffer.
    if ((*hdr)->mc_bufsize < MC_TIMEZONE_END)
        realloc_reply_n(hdr, MC_TIMEZONE_END, std::min((*hdr)->mc_size, (*hdr)->mc_bufsize));
    auto *z = reinterpret_cast<mctimezone_t *>(*hdr);
    if (z->tz_hdr.mc_size < MC_TIMEZONE_END) {
        // Clears from the request's old end on, so no stale bytes of the buffer go out with the
        // longer reply.
        memset(reinterpret_cast<char *>(z) + z->tz_hdr.mc_size, 0, MC_TIMEZONE_END - z->tz_hdr.mc_size);
        z->tz_hdr.mc_size = MC_TIMEZONE_END;
    }
    // The C library's value is in seconds west of UTC without daylight saving: 18000 for UTC-5,
    // -3600 for UTC+1.
    z->tz_secs = timezone; // loaded once before the service started
    get_tz_name(z->tz_name, sizeof(z->tz_name));
    return TE_PASS;
}

status_t mcall_gorvel_stop(mcall_t **hdr)
{
    auto *g = reinterpret_cast<mcgorvel_t *>(*hdr);
    // Cleared first, so any text in the reply comes from a node that failed in this call.
    g->srst_hdr.mc_ertxt[0] = '\0';
    // A request without the flag asks for no force.
    bool force = g->srst_hdr.mc_size >= sizeof(mcgorvel_t) && g->srst_force != 0;
    char command[64];
    snprintf(command, sizeof(command), "/opt/qor/bin/gorvelstop %s", force ? "-f" : "");
    return run_on_every_node(command, *hdr, true) ? TE_FAIL : TE_PASS;
}

status_t mcall_gorvel_start(mcall_t **hdr)
{
    (*hdr)->mc_ertxt[0] = '\0';
    // killall exits with 1 when no process matches, so a node where gorvel is not running is
    // reported as a failure too.
    return run_on_every_node("killall gorvel", *hdr, false) ? TE_FAIL : TE_PASS;
}

} // extern "C"
