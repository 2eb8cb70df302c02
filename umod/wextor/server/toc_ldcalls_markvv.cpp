// Call 541 (MCTS_MARKVV): the volumes built on a RAID set made unavailable
// (the set pinned) or available again (the set normal, for each volume
// whose logical disks all hold no pinned set), told to every online node
// with LDCMD_MARKVV through the action list at once.
//
// A volume's logical disks are judged from their TOC records: the
// unavailable count of the map grows only from RAID-set events and the
// resync, so after a fresh start it would free the volumes of a logical
// disk whose record holds a pinned set.  Counts past the bytes sent and
// states other than normal and pinned answer 8 before anything changes.
#include <cstdio>
#include <cstring>
#include <vector>

#include "qor_ioctl.h"
#include "qor_mcall.h"
#include "qor_mcall_server.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_toc.h"
#include "toc_events.h"
#include "toc_index.h"
#include "toc_internal.h"
#include "toc_ldcalls.h"
#include "toc_records_gen.h"
#include "toc_update.h"
#include "wextor_ldcmd.h"
#include "wextor_pfail.h"
#include "wextor_state.h"

namespace {

constexpr uint32_t markvv_elems = 1168; // tsm_elems

struct __attribute__((packed)) markvv_req {
    uint32_t tsm_ldid;
    uint32_t tsm_setnum;
    uint8_t tsm_rsstate;
    uint8_t tsm_inconsistent;
    uint8_t tsm_pad[2];
    uint32_t tsm_ld_count;
    uint32_t tsm_vv_count;
};
static_assert(sizeof(markvv_req) == markvv_elems - sizeof(mcall_t), "mcts_markvv_t fixed part");

markvv_req *req(mcall_t *hdr)
{
    return reinterpret_cast<markvv_req *>(reinterpret_cast<uint8_t *>(hdr) + sizeof(mcall_t));
}
uint32_t *elems(mcall_t *hdr)
{
    return reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(hdr) + markvv_elems);
}

status_t refuse(mcall_t *hdr, const char *text)
{
    snprintf(hdr->mc_ertxt, sizeof(hdr->mc_ertxt), "%s", text);
    return TE_INVALID;
}

// True when the TOC's record of the logical disk holds no pinned set.
bool ld_sets_normal(uint32_t ldid)
{
    uint32_t key[3] = {ldid, 0, 0};
    uint32_t loc = get_toc_location(&sys_tocinfo, LD_TYPE, key);
    if (loc == 0)
        return false;
    const toc_marker_t *tm = toc_marker_at(&sys_tocinfo, loc);
    size_t sets = tm->tm_len > sizeof(toc_ld_entry_t) ? (tm->tm_len - sizeof(toc_ld_entry_t)) / 4 : 0;
    for (size_t s = 0; s < sets; s++)
        if (tm->tm_data[sizeof(toc_ld_entry_t) + 4 * s] == rs_pinned)
            return false;
    return true;
}

void send_marks(uint32_t ldid, uint32_t set, uint8_t state, const std::vector<uint32_t> &vvs)
{
    auto n = static_cast<uint32_t>(vvs.size());
    void *buf = ioctl_alloc(LDCMD_MARKVV, LDRMARKVV_LIST + 4 * n);
    auto *m = static_cast<ldrmarkvv_t *>(buf);
    m->lrm_ldid = ldid;
    m->lrm_setnum = set;
    m->lrm_rsstate = state;
    m->lrm_vv_count = n;
    if (n != 0)
        memcpy(static_cast<uint8_t *>(buf) + LDRMARKVV_LIST, vvs.data(), 4ull * n);
    qor_print("There are %d VVs being set as %s. VV ids: ", static_cast<int>(n), wextor_rsstate_text(state));
    for (uint32_t v : vvs)
        qor_cprint("%d ", static_cast<int>(v));
    qor_cprint("\n");
    uint32_t online = get_online_nodes();
    append_ioctl(buf, TS_NODE_SERVER, online, 1, static_cast<int>(ldid));
    process_ts_action_list(online);
}

// The volumes of an available request: {id, n, n logical disks} each,
// within the words sent; false when one passes them.
bool parse_available(const uint32_t *w, uint64_t words, uint32_t count,
                     std::vector<std::vector<uint32_t>> &out)
{
    uint64_t at = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (at + 2 > words || w[at + 1] > words - at - 2)
            return false;
        out.emplace_back(w + at, w + at + 2 + w[at + 1]);
        at += 2 + uint64_t{w[at + 1]};
    }
    return true;
}

} // namespace

extern "C" status_t mcall_markvv(mcall_t **hdr)
{
    if ((*hdr)->mc_size < markvv_elems && mcall_invlen(*hdr, markvv_elems))
        return TE_INVALID;
    markvv_req *r = req(*hdr);
    uint64_t words = ((*hdr)->mc_size - markvv_elems) / 4;
    if (r->tsm_rsstate != rs_normal && r->tsm_rsstate != rs_pinned)
        return refuse(*hdr, "The set state must be normal or pinned");
    if (r->tsm_vv_count > words)
        return refuse(*hdr, "Volume count is past the request");
    std::vector<std::vector<uint32_t>> avail;
    if (r->tsm_rsstate == rs_normal && r->tsm_ld_count != 0 &&
        !parse_available(elems(*hdr), words, r->tsm_vv_count, avail))
        return refuse(*hdr, "A volume's logical-disk list is past the request");
    if (!wextor_verify_rset_state(r->tsm_ldid, r->tsm_setnum, r->tsm_rsstate)) {
        qor_print("Mark/unmark VVs failed - ld %u set %u state %u\n", r->tsm_ldid, r->tsm_setnum,
                  r->tsm_rsstate);
        r->tsm_inconsistent = 1;
        return TE_PASS;
    }
    if (r->tsm_rsstate == rs_pinned) {
        qor_print("Mark VVs unavailable - ld %u set %u\n", r->tsm_ldid, r->tsm_setnum);
        std::vector<uint32_t> vvs(elems(*hdr), elems(*hdr) + r->tsm_vv_count);
        send_marks(r->tsm_ldid, r->tsm_setnum, r->tsm_rsstate, vvs);
        return TE_PASS;
    }
    if (r->tsm_ld_count == 0) {
        qor_print("LDs list is empty");
        r->tsm_inconsistent = 1;
        return TE_PASS;
    }
    qor_print("Mark VVs available - ld %u set %u\n", r->tsm_ldid, r->tsm_setnum);
    std::vector<uint32_t> vvs;
    for (size_t i = 0; i < avail.size(); i++) {
        bool free = true;
        for (size_t k = 2; k < avail[i].size(); k++)
            free = free && ld_sets_normal(avail[i][k]);
        elems(*hdr)[i] = free ? 1 : 0;
        if (free)
            vvs.push_back(avail[i][0]);
    }
    if (!vvs.empty())
        send_marks(r->tsm_ldid, r->tsm_setnum, r->tsm_rsstate, vvs);
    return TE_PASS;
}
