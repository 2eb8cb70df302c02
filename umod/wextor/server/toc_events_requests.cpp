// The kernels' requests: a chunklet's state change, a RAID set's state
// change and a media error, each recorded early in the TOC with the
// commands and the re-post queued for after the commit; and the ping.
// The hold-off protocol keeps the order: owner query, backup hold-off,
// TOC change, backup state, owner state, re-post.
#include "em_text.h"
#include "qor_inject.h"
#include "qor_print.h"
#include "qor_toc.h"
#include "toc_events.h"
#include "toc_index.h"
#include "toc_inject_points.h"
#include "toc_internal.h"
#include "toc_update.h"
#include "em_components.h"

namespace {

// Hands the injection point a local copy, so it cannot change the caller's number.
void fire(uint32_t point, uint32_t ld)
{
    uint32_t ctx = ld;
    qor_inj(point, &ctx);
}

node_t requester(const evt_t *e)
{
    return e->evt_id.nid;
}

// Sets of a logical disk: the smaller of what its fields and its record hold.
uint32_t usable_sets(const toc_marker_t *tm)
{
    const auto *ld = reinterpret_cast<const toc_ld_entry_t *>(tm->tm_data);
    // With 40 chunklets and a set size of 6 the fields give 6 sets; if the record has room for 5,
    // the answer is 5. A set size of 0 gives 0, which makes the caller refuse every set number.
    uint32_t by_fields = ld->tl_setsize != 0 ? ld->tl_num_chunklets / ld->tl_setsize : 0;
    // Unsigned subtraction: it would wrap for a record shorter than its fixed part, which
    // ld_marker rules out.
    uint32_t in_record = (tm->tm_len - sizeof(toc_ld_entry_t)) / sizeof(toc_rset_entry_t);
    return by_fields < in_record ? by_fields : in_record;
}

// Returns null when the disk is not found or its record is too short. The result points into the
// TOC image, so it must not be used after a TOC update, which can move that image.
const toc_marker_t *ld_marker(uint32_t ldid)
{
    uint32_t id[3] = {ldid, 0, 0};
    uint32_t loc = get_toc_location(&sys_tocinfo, LD_TYPE, id);
    if (loc == 0)
        return nullptr;
    const toc_marker_t *tm = toc_marker_at(&sys_tocinfo, loc);
    return tm->tm_len >= sizeof(toc_ld_entry_t) ? tm : nullptr;
}

} // namespace

extern "C" {

// Only the owner query and the hold-off go out during this call. The TOC change is committed, and
// the queued commands and re-post sent, once the whole batch has been handled.
void wextor_evt_chstcr(evt_t *event)
{
    const auto *r = reinterpret_cast<const evt_chstcr_t *>(event);
    print_chstcr(r);
    const uint32_t ld = r->chstcr_ldid, ldpos = r->chstcr_ldpos, pd = r->chstcr_pdid, pdpos = r->chstcr_pdpos;
    const node_t owner = r->chstcr_owner, node = requester(event);
    const toc_pd_chunk_t *pdchintoc = wextor_read_pdch_entry(pd, pdpos);
    if (pdchintoc == nullptr) {
        // Prints the pending run first, so the request's own line stands above the reason for
        // ignoring it.
        flush_evt_prints();
        qor_print("evt_chstcr: pd %u ch %u not in TOC, ignoring event\n", pd, pdpos);
        return;
    }
    // Copied now: a new status record below may move the image.
    const uint32_t toc_ldid = pdchintoc->tc_ldid;
    // If the TOC gives the chunklet to disk 7 and the request names 7, it is an ordinary member.
    // If the TOC says NODSK, it is a relocation target, with no owner query, backup or TOC update.
    // Any other disk fails the assertion below.
    const bool reltgt = toc_ldid != ld;
    node_t backup = NONODE;
    if (reltgt) {
        qor_print("cherr on relocation target, not updating backup\n");
        QOR_ASSERT(toc_ldid == NODSK);
    } else {
        // Returning here leaves the TOC untouched and nothing queued.
        if (ldsk_getbackup(ld, owner, &backup) != 0) {
            qor_print("ignoring event because owner node %d is already down or LD is gone\n", owner);
            return;
        }
        fire(TIP_BEFORE_BUHOLDIO, ld);
        int is_owner = 0, not_defined = 0;
        if (send_synchronous_set_backup_holdoffio(backup, node, ld, ldpos, pd, pdpos,
                                                  get_toc_state(static_cast<int>(r->chstcr_newst)), &is_owner,
                                                  &not_defined) != 0) {
            // Without a reachable backup the change still goes ahead; NONODE makes the later
            // backup step drop out.
            backup = NONODE;
        } else if (is_owner) {
            // The node that was to be the backup now owns the disk, so the request is outdated.
            // Nothing has been recorded or queued yet.
            qor_print("ignoring event because backup node %d has already become owner\n", backup);
            return;
        } else if (not_defined) {
            backup = NONODE;
        }
        fire(TIP_AFTER_BUHOLDIO, ld);
        const int oldst = static_cast<int>(r->chstcr_oldst), newst = static_cast<int>(r->chstcr_newst);
        // Different kernel states can map to one TOC state; then nothing is recorded, but the
        // commands are still queued.
        if (get_toc_state(oldst) != get_toc_state(newst)) {
            // This transition needs a second update besides the state, with flags 0 and 1 where
            // the media error handler passes 1 and 0.
            if (oldst == cs_pinned && newst == cs_failed)
                evt_ch_update_pdch(node, pd, pdpos, 0, 1);
            evt_ch_update_pdch_kstate(node, pd, pdpos, newst);
        }
        fire(TIP_AFTER_CHSTCR_TOC, ld);
        // Queued ahead of the owner's command, so the backup learns the new state first. It gets
        // the mapped TOC state and no log details.
        if (backup != NONODE)
            setup_chcmd_state_ioctl(backup, node, ld, ldpos, pd, pdpos, get_toc_state(newst), 0, NODSK, 1, 0);
        fire(TIP_AFTER_CHSTCR_BU, ld);
    }
    // Goes to the node that posted the request, with the kernel's own state and log fields.
    setup_chcmd_state_ioctl(node, node, ld, ldpos, pd, pdpos, static_cast<int>(r->chstcr_newst),
                            r->chstcr_logtime, r->chstcr_logld, 0, reltgt ? 1 : 0);
    fire(TIP_AFTER_CHSTCR_OWN, ld);
    if (!reltgt)
        append_halvex_evt(event, TS_EVT_CHSTCR_EVT);
}

void wextor_evt_ldrstcr(evt_t *event)
{
    const auto *r = reinterpret_cast<const evt_ldrstcr_t *>(event);
    print_ldrstcr(r);
    const uint32_t ld = r->ldrstcr_ldid, set = r->ldrstcr_setnum;
    const node_t owner = r->ldrstcr_owner, node = requester(event);
    const toc_marker_t *tm = ld_marker(ld);
    if (tm == nullptr) {
        flush_evt_prints();
        qor_print("wextor_evt_ldrstcr: ld %d not found\n", static_cast<int>(ld));
        return;
    }
    // Set numbers start at 0, so with 5 usable sets 0 to 4 pass and 5 is refused.
    const uint32_t sets = usable_sets(tm);
    if (set >= sets) {
        flush_evt_prints();
        qor_print("wextor_evt_ldrstcr: setnum %u is larger than set %u\n", set, sets);
        return;
    }
    node_t backup = NONODE;
    if (ldsk_getbackup(ld, owner, &backup) != 0) {
        flush_evt_prints();
        qor_print("ignoring event because owner node %d is already down or LD is gone\n", owner);
        return;
    }
    // Placed after the checks, so a refused request is not announced; one dropped below because
    // the backup became owner already has been.
    evt_comp_printf(
        EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY_COMP, COMP_SW_LD, ld, COMP_UNDEFINED, 0,
        "RAID set state change request initiated for owner %d ld %d set %u current state %s new state "
        "%s\n",
        owner, static_cast<int>(ld), set, wextor_rsstate_text(r->ldrstcr_oldst),
        wextor_rsstate_text(r->ldrstcr_newst));
    fire(TIP_BEFORE_LDRSTCR_BUHOLDIO, ld);
    const int oldst = static_cast<int>(r->ldrstcr_oldst), newst = static_cast<int>(r->ldrstcr_newst);
    int is_owner = 0, not_defined = 0;
    // Must precede the TOC update. A failed call means going on without a backup.
    if (ld_set_backup_holdoffio(backup, ld, set, newst, &is_owner, &not_defined) != 0) {
        flush_evt_prints();
        qor_print("wextor_evt_ldrstcr: calling ld_set_backup_holdoffio failed\n");
        backup = NONODE;
    } else if (is_owner) {
        return;
    } else if (not_defined) {
        backup = NONODE;
    }
    fire(TIP_AFTER_LDRSTCR_BUHOLDIO, ld);
    // As with chunklets, the TOC is written only when the mapped state changes, while the commands
    // below are queued either way.
    if (map_toc_ldstate(oldst) != map_toc_ldstate(newst))
        evt_rset_update_toc(node, ld, set, map_toc_ldstate(newst));
    fire(TIP_AFTER_LDRSTCR_UPDATETOC, ld);
    if (backup != NONODE)
        setup_ldcmd_rsetst_ioctl(backup, node, NONODE, ld, set, newst, 1);
    fire(TIP_AFTER_LDRSTCR_BU, ld);
    // Goes to all online nodes except the backup, which has its own command queued just before,
    // possibly with a different state.
    setup_ldcmd_rsetst_ioctl(node, node, backup, ld, set, newst, 0);
    fire(TIP_AFTER_LDRSTCR_OWN, ld);
    append_halvex_evt(event, TS_EVT_LDRSTCR_EVT);
}

// Records the error in the TOC and queues the re-post; no kernel command is involved. Its lines
// are printed directly and can overtake a pending run.
void wextor_evt_mederr(evt_t *event)
{
    const auto *m = reinterpret_cast<const evt_medfail_t *>(event);
    qor_print("evt_mederr: pd %u ch %u\n", m->mf_pdid, m->mf_pdchunk);
    if (wextor_read_pdch_entry(m->mf_pdid, m->mf_pdchunk) == nullptr) {
        qor_print("evt_mederr: pd %u ch %u not in TOC, ignoring event\n", m->mf_pdid, m->mf_pdchunk);
        return;
    }
    evt_ch_update_pdch(requester(event), m->mf_pdid, m->mf_pdchunk, 1, 0);
    append_halvex_evt(event, TS_EVT_MEDERR_EVT);
}

void wextor_evt_ping(evt_t *event)
{
    uint32_t count;
    // Copied bytewise because the count may not be aligned in the event; process_wextor_evt has
    // checked that the event is long enough.
    memcpy(&count, reinterpret_cast<const uint8_t *>(event) + EVT_WEXTOR_PING_COUNT, sizeof count);
    sys_tocinfo.ti_last_evt_ping = static_cast<int>(count);
}

} // extern "C"
