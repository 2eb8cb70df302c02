// The server's own record changes: the prepares that queue a copy of a
// chunklet-list or chunklet-status marker as a change record, the early
// application of a changed copy to the index and image, a chunklet's
// first status record, and the chunklet, RAID-set and relocation changes
// made for the event handler and the relocation commit.
#include <cstring>

#include "qor_print.h"
#include "qor_status.h"
#include "qor_toc.h"
#include "toc_index.h"
#include "toc_internal.h"
#include "toc_update.h"

namespace {

// Changes single TOC records in two places at once: the request list, which carries them onward,
// and this server's own index and image in sys_tocinfo. A prepare finds the stored marker, queues
// a full copy and returns pointers into that queued copy; the caller edits it there and then
// passes it to update_mem_toc_early, so list and image end up with the same bytes. The order
// prepare, edit, apply matters, since an edit made after the last step would reach the list but
// not the image.
constexpr int16_t no_init_pdid = -2;
constexpr uint32_t no_init_pdpos = 0xFFFFFFF2u;
constexpr uint32_t status_record_bytes = TM_SIZE + sizeof(toc_pd_chunk_status_t);

// tm_len counts the data without the marker's head, so the head is added wherever a whole marker
// is copied: a tm_len of 92 with the 8-byte head gives 100.
uint32_t marker_bytes(const toc_marker_t *tm)
{
    return tm->tm_len + TM_SIZE;
}

// Queues the whole marker as a change record; the copy's marker.
toc_marker_t *queue_copy(node_t orig, int type, uint32_t id0, uint32_t id1, uint32_t special,
                         const toc_marker_t *tm)
{
    uint32_t len = marker_bytes(tm);
    // The record is the fixed request part followed directly by the marker, so a 100-byte marker
    // needs 100 bytes beyond the header.
    auto *e = static_cast<mcts_updatetoc_marker_t *>(
        extend_ts_req_list(orig, len + sizeof(mcts_updatetoc_marker_t)));
    e->type = static_cast<uint8_t>(type);
    e->id[0] = id0;
    e->id[1] = id1;
    e->id[2] = 0;
    e->special_case = special;
    e->marker_length = len;
    memcpy(e->marker, tm, len);
    return reinterpret_cast<toc_marker_t *>(e->marker);
}

// Zero means no such record, and also that no TOC is loaded yet.
uint32_t status_location(uint32_t pd, uint32_t pos)
{
    uint32_t id[3] = {pd, pos, 0};
    return sys_tocinfo.ti_toc != nullptr ? get_toc_location(&sys_tocinfo, PDCH_STATUS_TYPE, id) : 0;
}

uint32_t ld_location(uint32_t ldid)
{
    uint32_t id[3] = {ldid, 0, 0};
    return sys_tocinfo.ti_toc != nullptr ? get_toc_location(&sys_tocinfo, LD_TYPE, id) : 0;
}

// RAID sets fill the data after the fixed part, so their number follows from the length. The size
// test comes first because the subtraction is unsigned and a short record would wrap to a huge
// count.
uint32_t ld_sets(const toc_marker_t *tm)
{
    return tm->tm_len >= sizeof(toc_ld_entry_t)
               ? (tm->tm_len - sizeof(toc_ld_entry_t)) / sizeof(toc_rset_entry_t)
               : 0;
}

} // namespace

extern "C" {

void prepare_wextor_pdch_update(node_t orig, uint32_t pd, uint32_t pos, uint32_t *location,
                                toc_marker_t **marker, toc_pd_chunk_t **entry)
{
    toc_info_t *ti = &sys_tocinfo;
    // Checked before the lookup, whose result is used below without a test for zero.
    if (wextor_read_pdch_entry(pd, pos) == nullptr)
        qor_panic("Could not find specified chunklet");
    uint32_t id[3] = {pd, pos, 0};
    uint32_t loc = get_toc_location(ti, PDCH_TYPE, id);
    const toc_marker_t *tm = toc_marker_at(ti, loc);
    const auto *pc = reinterpret_cast<const toc_pd_chunk_list_t *>(tm->tm_data);
    uint32_t first = pc->tc_first_pdpos;
    // One marker lists a run of chunklets, and the change is keyed by the run's first position,
    // not by the one asked for. For position 37 in a list starting at 32 the id is (pd, 32) and
    // the entry is index 5.
    toc_marker_t *copy = queue_copy(orig, PDCH_TYPE, pd, first, TOC_UPD_KEEP_STORED, tm);
    *location = loc;
    *marker = copy;
    *entry = &reinterpret_cast<toc_pd_chunk_list_t *>(copy->tm_data)->tc_chunks[pos - first];
}

void prepare_wextor_pdch_status_update(node_t orig, uint32_t pd, uint32_t pos, uint32_t *location,
                                       toc_marker_t **marker, toc_pd_chunk_status_t **record)
{
    toc_info_t *ti = &sys_tocinfo;
    uint32_t offset = status_location(pd, pos);
    // A chunklet may have no status record yet. The new one is queued first with its defaults as
    // the server's own change, and the caller's copy follows under the originating node.
    if (offset == 0) {
        create_pdch_status_marker(pd, pos);
        offset = status_location(pd, pos);
        // Catches a failed allocation, on which create_pdch_status_marker returns without a word.
        QOR_ASSERT(offset);
        queue_copy(TS_NODE_SERVER, PDCH_STATUS_TYPE, pd, pos, TOC_UPD_KEEP_STORED, toc_marker_at(ti, offset));
    }
    toc_marker_t *copy =
        queue_copy(orig, PDCH_STATUS_TYPE, pd, pos, TOC_UPD_KEEP_STORED, toc_marker_at(ti, offset));
    *location = offset;
    *marker = copy;
    *record = reinterpret_cast<toc_pd_chunk_status_t *>(copy->tm_data);
}

// Overwrites the marker in place, so size must equal that of the stored one; a longer copy would
// run into the next marker. The index step comes first, while the image still holds the old bytes.
void update_mem_toc_early(toc_marker_t *tm, uint32_t offset, uint32_t size)
{
    toc_info_t *ti = &sys_tocinfo;
    int status = wextor_process_mrk(ti, tm, offset, 0);
    QOR_ASSERT(status == TE_PASS);
    memcpy(toc_marker_at(ti, offset), tm, size);
}

void create_pdch_status_marker(uint32_t pdid, uint32_t pdpos)
{
    toc_info_t *ti = &sys_tocinfo;
    const toc_pd_chunk_t *pdch = wextor_read_pdch_entry(pdid, pdpos);
    QOR_ASSERT(pdch != NULL);
    // The defaults follow the list entry: a chunklet with an LD id starts as cu_ld and cs_normal,
    // one with NODSK as cu_avail and cs_none.
    const bool in_ld = pdch->tc_ldid != NODSK;
    toc_header_t *th = nullptr;
    uint32_t old_offset = 0;
    uint32_t place = alloc_marker_blk(ti, status_record_bytes, &th, &old_offset);
    if (place == 0)
        return;
    auto *tm = toc_marker_at(ti, place);
    tm->tm_struct_id = TM_STRUCT_ID;
    tm->tm_type = PDCH_STATUS_TYPE;
    tm->tm_ver = 1;
    tm->tm_len = sizeof(toc_pd_chunk_status_t);
    auto *cs = reinterpret_cast<toc_pd_chunk_status_t *>(tm->tm_data);
    memset(cs, 0, sizeof *cs);
    cs->tc_pdid = static_cast<uint16_t>(pdid);
    cs->tc_pdpos = pdpos;
    cs->tc_init_pdid = no_init_pdid;
    cs->tc_init_pdpos = no_init_pdpos;
    cs->tc_usage = in_ld ? cu_ld : cu_avail;
    cs->tc_kstate = in_ld ? cs_normal : cs_none;
    int status = wextor_process_mrk(ti, tm, place, 1);
    QOR_ASSERT(status == TE_PASS);
    // During a checkpoint the record has a second location, old_offset, which must be indexed too.
    if (ti->ti_checkpoint_in_progress)
        add_toc_location(ti, tm, old_offset, 1);
}

// Flags are set here and never cleared; with both arguments zero an unchanged copy is still
// queued.
void evt_ch_update_pdch(node_t originating_node, uint32_t pdid, uint32_t pdpos, int fail_media,
                        int markpinfree)
{
    uint32_t loc;
    toc_marker_t *tm;
    toc_pd_chunk_t *entry;
    prepare_wextor_pdch_update(originating_node, pdid, pdpos, &loc, &tm, &entry);
    if (fail_media)
        entry->tc_flags |= TC_FLAG_MEDIA_FAILED;
    if (markpinfree)
        entry->tc_flags |= TC_FLAG_PINNED_FREE;
    update_mem_toc_early(tm, loc, marker_bytes(tm));
}

void evt_ch_update_pdch_kstate(node_t originating_node, uint32_t pdid, uint32_t pdpos, int state)
{
    QOR_ASSERT(state != -1);
    int toc_state = get_toc_state(state);
    uint32_t loc;
    toc_marker_t *tm;
    toc_pd_chunk_status_t *cs;
    prepare_wextor_pdch_status_update(originating_node, pdid, pdpos, &loc, &tm, &cs);
    cs->tc_kstate = static_cast<uint8_t>(toc_state & 0x0F);
    update_mem_toc_early(tm, loc, marker_bytes(tm));
}

// Counts calls, not sets, and does not know the former state, so call it once per real change. The
// floor keeps the count from wrapping below 0.
void wextor_set_ld_unavailable_cnt(uint32_t ldid, int state, int needreset)
{
    ld_info_t *li = get_ld_info(&sys_tocinfo, ldid);
    if (state == rs_pinned)
        li->ld_unavailcnt++;
    else if (needreset && li->ld_unavailcnt > 0)
        li->ld_unavailcnt--;
}

void evt_rset_update_toc(node_t originating_node, uint32_t ldid, uint32_t set, int state)
{
    qor_print("evt_rset_update_toc: node %d ld %d set %d state %d\n", originating_node,
              static_cast<int>(ldid), static_cast<int>(set), state);
    toc_info_t *ti = &sys_tocinfo;
    wextor_read_ld_entry(ldid);
    uint32_t loc = ld_location(ldid);
    const toc_marker_t *tm = toc_marker_at(ti, loc);
    uint32_t total_sets = ld_sets(tm);
    QOR_ASSERT(set < total_sets);
    toc_marker_t *copy = queue_copy(originating_node, LD_TYPE, ldid, 0, 0, tm);
    QOR_ASSERT(state != rs_playback);
    auto *ld = reinterpret_cast<toc_ld_entry_t *>(copy->tm_data);
    // A repeated state must not touch the count: a second rs_pinned for the same set would add 1
    // again. The copy is already queued by then.
    if (ld->tl_rsets[set].tr_state != state) {
        ld->tl_rsets[set].tr_state = static_cast<uint8_t>(state);
        wextor_set_ld_unavailable_cnt(ldid, state, 1);
        update_mem_toc_early(copy, loc, marker_bytes(copy));
    }
}

// 0 covers a different state, an unknown LD and a set beyond the record alike.
int wextor_verify_rset_state(uint32_t ldid, uint32_t set, int state)
{
    QOR_ASSERT(state != rs_playback);
    uint32_t loc = ld_location(ldid);
    if (loc == 0)
        return 0;
    const toc_marker_t *tm = toc_marker_at(&sys_tocinfo, loc);
    if (set >= ld_sets(tm))
        return 0;
    return reinterpret_cast<const toc_ld_entry_t *>(tm->tm_data)->tl_rsets[set].tr_state == state ? 1 : 0;
}

void rel_ch_update_toc(uint32_t pdid, uint32_t pdpos, uint32_t ldid, uint32_t ldpos, int state, int usage,
                       int initpdid, uint32_t initpdpos)
{
    QOR_ASSERT(state == cs_normal || state == cs_failed || state == cs_none);
    QOR_ASSERT(usage == cu_avail || usage == cu_ld);
    uint32_t loc;
    toc_marker_t *tm;
    toc_pd_chunk_t *entry;
    prepare_wextor_pdch_update(TS_NODE_SERVER, pdid, pdpos, &loc, &tm, &entry);
    entry->tc_ldid = ldid;
    entry->tc_ldch = static_cast<uint16_t>(ldpos);
    // Read before the status change below overwrites it. A pinned chunklet may only be released,
    // and the flag keeps that fact once cs_pinned is gone.
    const toc_pd_chunk_status_t *now = wextor_read_pdch_status_entry(pdid, pdpos);
    if (now != nullptr && now->tc_kstate == cs_pinned) {
        QOR_ASSERT(ldid == NODSK);
        entry->tc_flags |= TC_FLAG_PINNED_FREE;
    }
    // Applied before the status prepare, because a status record created there takes its defaults
    // from this entry's new LD id.
    update_mem_toc_early(tm, loc, marker_bytes(tm));

    toc_pd_chunk_status_t *cs;
    prepare_wextor_pdch_status_update(TS_NODE_SERVER, pdid, pdpos, &loc, &tm, &cs);
    cs->tc_kstate = static_cast<uint8_t>(state);
    cs->tc_usage = static_cast<uint8_t>(usage);
    cs->tc_init_pdid = static_cast<int16_t>(initpdid);
    cs->tc_init_pdpos = initpdpos;
    update_mem_toc_early(tm, loc, marker_bytes(tm));
}

} // extern "C"
