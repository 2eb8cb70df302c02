// The per-type handlers of the TOC index: each record that is added,
// changed or removed passes through its type's update or remove function,
// which keeps the location maps, the disk slots and the chunklet maps of
// logical disks in step.  Also the readers of the chunklet records.
//
// Disk ids index tables of 4096 entries: a record naming a disk id from
// 4096 up touches nothing and its update is refused (1).
#include <cstdlib>
#include <cstring>

#include "qor_hashtable.h"
#include "qor_print.h"
#include "toc_index.h"
#include "toc_records_gen.h"

namespace {

constexpr uint8_t flag_mfailed = 0x10;
constexpr uint8_t flag_dostats = 0x08;
// A map starts at 64 slots and then grows in steps of 32, so adding chunklets one at a time does
// not reallocate on each call.
constexpr uint32_t map_first_alloc = 64;
constexpr uint32_t map_step = 32;

// The length test comes first because the subtraction is unsigned: a marker shorter than the list
// header would otherwise wrap to a huge count. Each entry takes 8 bytes, and a partial entry at
// the end is not counted.
uint32_t pdch_entries(const toc_marker_t *tm)
{
    return tm->tm_len >= sizeof(toc_pd_chunk_list_t) ? (tm->tm_len - sizeof(toc_pd_chunk_list_t)) / 8 : 0;
}

// The result points into the TOC image itself, not at a copy. Until the first chunklet list has
// taught ti_pdch_per_marker a positive value, which toc_info_init sets to -1, the answer is null.
toc_pd_chunk_v60 *read_pdch_entry(toc_info_t *ti, uint32_t pdid, uint32_t pdpos)
{
    if (pdid >= TI_MAX_DISKS || ti->ti_toc == nullptr || ti->ti_pdch_per_marker <= 0)
        return nullptr;
    uint32_t id[3] = {pdid, pdpos, 0};
    uint32_t loc = get_toc_location(ti, PDCH_TYPE, id);
    if (loc == 0)
        return nullptr;
    toc_marker_t *tm = toc_marker_at(ti, loc);
    auto *pc = reinterpret_cast<toc_pd_chunk_list_t *>(tm->tm_data);
    // Testing the lower bound first keeps the unsigned subtraction from wrapping. With a first
    // position of 16 and 16 entries, position 20 gives index 4, while position 32 gives 16 and is
    // refused.
    if (pdpos < pc->tc_first_pdpos || pdpos - pc->tc_first_pdpos >= pdch_entries(tm))
        return nullptr;
    return &pc->tc_chunks[pdpos - pc->tc_first_pdpos];
}

toc_pd_chunk_status_t *read_pdch_status_entry(toc_info_t *ti, uint32_t pdid, uint32_t pdpos)
{
    if (ti->ti_toc == nullptr)
        return nullptr;
    uint32_t id[3] = {pdid, pdpos, 0};
    uint32_t loc = get_toc_location(ti, PDCH_STATUS_TYPE, id);
    return loc != 0 ? reinterpret_cast<toc_pd_chunk_status_t *>(toc_marker_at(ti, loc)->tm_data) : nullptr;
}

// Called with ldch at or beyond pdmap_allocated, so the new size is larger than the old one and
// the memset length cannot wrap.
void grow_ld_map(ld_info_t *ld, uint32_t ldch)
{
    // The rounding yields a size above ldch: 10 gives 64, 64 gives 96, 95 gives 96 and 96 gives
    // 128.
    uint32_t want = ldch < map_first_alloc ? map_first_alloc : (ldch + map_step) / map_step * map_step;
    auto *e = static_cast<ld_pd_map_entry_t *>(realloc(ld->pdmap_entries, want * sizeof(ld_pd_map_entry_t)));
    QOR_ASSERT(e != nullptr);
    // realloc leaves the added slots undefined, so only those are filled with all-ones bytes; the
    // entries already in the map keep their values.
    memset(e + ld->pdmap_allocated, 0xFF, (want - ld->pdmap_allocated) * sizeof(ld_pd_map_entry_t));
    ld->pdmap_entries = e;
    ld->pdmap_allocated = want;
}

// The caller asks for this only when the two logical disk ids differ, so both sides being unused
// does not occur here.
void log_chunklet_move(const toc_pd_chunk_list_t *pc, uint32_t p, const toc_pd_chunk_v60 &o,
                       const toc_pd_chunk_v60 &n)
{
    if (o.tc_ldid == NODSK)
        qor_print("pd %d ch %d went from unused to ld %d ch %d\n", pc->tc_pdid, p, n.tc_ldid, n.tc_ldch);
    else if (n.tc_ldid == NODSK)
        qor_print("pd %d ch %d went from ld %d ch %d to unused\n", pc->tc_pdid, p, o.tc_ldid, o.tc_ldch);
    else
        qor_print("pd %d ch %d went from ld %d ch %d to ld %d ch %d\n", pc->tc_pdid, p, o.tc_ldid, o.tc_ldch,
                  n.tc_ldid, n.tc_ldch);
}

// The chunklet left logical disk pdch_old->tc_ldid in place.
void chunklet_left(toc_info_t *ti, const toc_pd_chunk_v60 *pdch_old)
{
    ld_info_t *ld_info = get_ld_info(ti, pdch_old->tc_ldid);
    QOR_ASSERT(pdch_old->tc_ldch < ld_info->pdmap_allocated);
    ld_info->pdmap_entries[pdch_old->tc_ldch].pdid = NODSK;
    // pdmap_used counts the chunklets mapped to the logical disk. When the last one leaves, its
    // info is dropped, so ld_info must not be used after that call.
    ld_info->pdmap_used--;
    if (ld_info->pdmap_used == 0)
        remove_ld_info(ti, pdch_old->tc_ldid);
}

// Writes the chunklet into its logical disk's map, enlarging the map when needed. The count flag
// separates a chunklet that is new to the map from a refresh of one already counted; without it,
// repeated updates of a record would inflate pdmap_used.
void chunklet_joined(toc_info_t *ti, const toc_pd_chunk_list_t *pc, uint32_t p, const toc_pd_chunk_v60 &n,
                     bool count)
{
    ld_info_t *ld = get_ld_info(ti, n.tc_ldid);
    if (n.tc_ldch >= ld->pdmap_allocated)
        grow_ld_map(ld, n.tc_ldch);
    // The reference is taken only after the growth, because realloc may move the whole map.
    ld_pd_map_entry_t &e = ld->pdmap_entries[n.tc_ldch];
    e.pdid = pc->tc_pdid;
    e.pdpos = p;
    e.mfailed = (n.tc_flags & flag_mfailed) != 0;
    e.dostats = (n.tc_flags & flag_dostats) != 0;
    if (count)
        ld->pdmap_used++;
    // A status record may be processed before its chunklet list or after it. One that came earlier
    // is picked up here; one that comes later writes kstate itself in wextor_process_pdch_status.
    // No record, or cs_none, counts as cs_normal.
    const toc_pd_chunk_status_t *cs = read_pdch_status_entry(ti, pc->tc_pdid, p);
    e.kstate = cs != nullptr && cs->tc_kstate != cs_none ? cs->tc_kstate : static_cast<uint8_t>(cs_normal);
}

// TOC-disk bookkeeping of a disk record; the caller holds ti_disks_mtx.
void count_toc_disk(toc_info_t *ti, toc_info_disk_t &d, const toc_pd_entry_t *pd, int is_new, bool in_use)
    REQUIRES(ti->ti_disks_mtx)
{
    toc_header_t *th = ti->ti_toc;
    // Adding -1 works through unsigned wraparound: the cast gives 0xFFFFFFFF, and adding that
    // lowers the total by one. Without an image there is no header to count in.
    auto add = [th](int n) {
        if (th != nullptr)
            th->th_total_tocs += static_cast<uint32_t>(n);
    };
    // A new record is counted by its own flag alone. A changed one counts only when the flag
    // differs from the slot's, and a record that is not new but finds its slot free leaves both
    // the total and the state alone.
    if (is_new) {
        if (pd->tp_is_toc_pd) {
            d.tid_toc_state = 2;
            add(1);
            ti->ti_disks_inuse_list = nullptr;
        } else {
            d.tid_toc_state = 3;
            ti->ti_toc_clear_needed = 1;
        }
    } else if (in_use) {
        if (d.tid_is_toc_pd && !pd->tp_is_toc_pd) {
            d.tid_toc_state = 3;
            add(-1);
            ti->ti_toc_clear_needed = 1;
        } else if (!d.tid_is_toc_pd && pd->tp_is_toc_pd) {
            d.tid_toc_state = 2;
            add(1);
            ti->ti_disks_inuse_list = nullptr;
        }
    }
}

// Types 0, 5, 13 and 44 have no handlers: wextor_process_mrk refuses them and
// wextor_process_remove_mrk returns 0 for them.
constexpr toc_process_handler_t handler_row(int type)
{
    switch (type) {
    case 0:
    case 5:
    case 13:
    case 44: return {0, nullptr, nullptr};
    case PD_TYPE: return {type, wextor_process_pd, wextor_process_remove_pd};
    case LD_TYPE: return {type, wextor_process_default, wextor_process_remove_ld};
    case EMPTY_TYPE: return {type, wextor_process_null, wextor_process_remove_null};
    case CLUSTER_TYPE: return {type, wextor_process_cluster, wextor_process_remove_default};
    case PDCH_TYPE: return {type, wextor_process_pdch, wextor_process_remove_default};
    case PDCH_STATUS_TYPE: return {type, wextor_process_pdch_status, wextor_process_remove_pdch_status};
    default: return {type, wextor_process_default, wextor_process_remove_default};
    }
}

} // namespace

extern "C" {

#define H(i) handler_row(i)
// The marker type is the index into this table, so the rows must stay in numeric order without
// gaps.
toc_process_handler_t toc_process_handlers[TI_TYPE_SLOTS] = {
    H(0),  H(1),  H(2),  H(3),  H(4),  H(5),  H(6),  H(7),  H(8),  H(9),  H(10), H(11), H(12),
    H(13), H(14), H(15), H(16), H(17), H(18), H(19), H(20), H(21), H(22), H(23), H(24), H(25),
    H(26), H(27), H(28), H(29), H(30), H(31), H(32), H(33), H(34), H(35), H(36), H(37), H(38),
    H(39), H(40), H(41), H(42), H(43), H(44), H(45), H(46), H(47), H(48), H(49),
};
#undef H

toc_pd_chunk_v60 *wextor_read_pdch_entry(uint32_t pdid, uint32_t pdpos)
{
    return read_pdch_entry(&sys_tocinfo, pdid, pdpos);
}

toc_pd_chunk_status_t *wextor_read_pdch_status_entry(uint32_t pdid, uint32_t pdpos)
{
    return read_pdch_status_entry(&sys_tocinfo, pdid, pdpos);
}

// Unlike the chunklet readers this does not return null: a missing image or an unknown id ends in
// a panic, so callers must know that the logical disk exists.
toc_ld_entry_t *wextor_read_ld_entry(uint32_t ldid)
{
    uint32_t id[3] = {ldid, 0, 0};
    uint32_t loc = sys_tocinfo.ti_toc != nullptr ? get_toc_location(&sys_tocinfo, LD_TYPE, id) : 0;
    if (loc == 0)
        qor_panic("Could not find specified LD");
    return reinterpret_cast<toc_ld_entry_t *>(toc_marker_at(&sys_tocinfo, loc)->tm_data);
}

// Dispatches on the marker's type and returns 0 when the record was taken, 1 when it was refused.
// For a changed record the call must come before the image at offset is overwritten, since the
// chunklet handler reads the old content there.
int wextor_process_mrk(toc_info_t *ti, toc_marker_t *tm, uint32_t offset, int is_new)
{
    int type = tm->tm_type;
    if (type == 0 || type >= TI_TYPE_SLOTS || toc_process_handlers[type].update == nullptr) {
        qor_print("Could not process marker type (%d) %d\n", type, tm->tm_len);
        return 1;
    }
    return toc_process_handlers[type].update(ti, tm, offset, is_new);
}

uint32_t wextor_process_remove_mrk(toc_info_t *ti, toc_marker_t *tm, int type, const uint32_t *id)
{
    QOR_ASSERT(type < LAST_TYPE);
    toc_remove_fn_t fn = type >= 0 ? toc_process_handlers[type].remove : nullptr;
    return fn != nullptr ? fn(ti, tm, type, id) : 0;
}

int wextor_process_default(toc_info_t *ti, toc_marker_t *tm, uint32_t offset, int)
{
    add_toc_location(ti, tm, offset, 0);
    return 0;
}

// Empty records get no entry in the location maps, so their removal has nothing to undo and
// reports location 0.
int wextor_process_null(toc_info_t *, toc_marker_t *, uint32_t, int)
{
    return 0;
}

uint32_t wextor_process_remove_default(toc_info_t *ti, toc_marker_t *, int type, const uint32_t *id)
{
    return remove_toc_location(ti, type, id);
}

uint32_t wextor_process_remove_null(toc_info_t *, toc_marker_t *, int, const uint32_t *)
{
    return 0;
}

int wextor_process_cluster(toc_info_t *ti, toc_marker_t *tm, uint32_t offset, int is_new)
{
    ti->ti_quadport = reinterpret_cast<const toc_cluster_entry_t *>(tm->tm_data)->tc_quadport;
    return wextor_process_default(ti, tm, offset, is_new);
}

int wextor_process_pd(toc_info_t *ti, toc_marker_t *tm, uint32_t offset, int is_new)
{
    const auto *pd = reinterpret_cast<const toc_pd_entry_t *>(tm->tm_data);
    if (pd->tp_id >= TI_MAX_DISKS) {
        qor_print("LABEL DEBUG! %s", "\"Invalid PD ID\\n\"");
        return 1;
    }
    {
        // The guard's scope ends before the location is added, so ti_disks_mtx covers only the
        // disk slot and its counters.
        qor::mutex_guard g(&ti->ti_disks_mtx);
        // The first disk record that is seen sets the chunk size for the whole instance; later
        // records do not change it once it is nonzero.
        if (ti->ti_chunksize == 0)
            ti->ti_chunksize = static_cast<int>(pd->tp_chunklet_size);
        toc_info_disk_t &d = ti->ti_disks[pd->tp_id];
        // Must be read before tid_id is set on the next line, or a free slot would look occupied
        // and a new disk could miss its registration by WWN.
        bool in_use = d.tid_id != NODSK;
        d.tid_id = pd->tp_id;
        // ti_disks_end is one past the highest slot in use: disk 7 arriving when it is 5 raises it
        // to 8.
        if (ti->ti_disks_end < pd->tp_id + 1)
            ti->ti_disks_end = pd->tp_id + 1;
        d.tid_pd_mstate = static_cast<int>(pd->tp_med_state);
        if (d.tid_pd_mstate == 1 && d.tid_toc_state == 1)
            d.tid_toc_state = 2;
        if (!in_use || d.tid_wwn != pd->tp_wwn) {
            d.tid_wwn = pd->tp_wwn;
            set_wextor_disk_by_wwn(ti, &d);
        }
        // Runs before tid_is_toc_pd is overwritten, because it finds a change by comparing the
        // slot's old flag with the record's.
        count_toc_disk(ti, d, pd, is_new, in_use);
        d.tid_is_toc_pd = static_cast<int>(pd->tp_is_toc_pd);
        d.tid_devtype = static_cast<devtype_e>(pd->tp_devtype);
        d.tid_chunklet_size = pd->tp_chunklet_size;
        d.tid_mfailed = pd->tp_med_state == 1;
        d.tid_fake_base = pd->tp_fake_base;
    }
    return wextor_process_default(ti, tm, offset, is_new);
}

uint32_t wextor_process_remove_pd(toc_info_t *ti, toc_marker_t *tm, int type, const uint32_t *id)
{
    if (id[0] >= TI_MAX_DISKS)
        return 0;
    {
        qor::mutex_guard g(&ti->ti_disks_mtx);
        toc_info_disk_t &d = ti->ti_disks[id[0]];
        d.tid_id = NODSK;
        // Trims free slots from the top only. With disks 0, 2 and 5 the end is 6; removing 2
        // leaves it at 6, and removing 5 after that brings it down to 1.
        while (ti->ti_disks_end > 0 && ti->ti_disks[ti->ti_disks_end - 1].tid_id == NODSK)
            ti->ti_disks_end--;
        if (d.tid_is_toc_pd && ti->ti_toc != nullptr) {
            // The total is unsigned, so lowering it from 0 would wrap.
            QOR_ASSERT(ti->ti_toc->th_total_tocs > 0);
            ti->ti_toc->th_total_tocs--;
        }
    }
    return wextor_process_remove_default(ti, tm, type, id);
}

uint32_t wextor_process_remove_ld(toc_info_t *ti, toc_marker_t *tm, int type, const uint32_t *id)
{
    uint32_t location = wextor_process_remove_default(ti, tm, type, id);
    // The removed record's location is kept under the logical disk's id. The number itself is
    // stored in the pointer value, so it must not be dereferenced or freed.
    if (location != 0)
        hashtable_put(ti->ti_ld_removed_temporary, const_cast<uint32_t *>(id),
                      reinterpret_cast<void *>(static_cast<uintptr_t>(location)));
    return location;
}

// Compares the record entry by entry with the one it replaces and moves chunklets between the
// logical disks' maps. If one of 16 chunklets goes from disk 3 to disk 5, disk 3 loses one, disk 5
// gains one, and the other 15 are refreshed without being counted.
int wextor_process_pdch(toc_info_t *ti, toc_marker_t *tm, uint32_t offset, int is_new)
{
    const auto *pc = reinterpret_cast<const toc_pd_chunk_list_t *>(tm->tm_data);
    uint32_t n = pdch_entries(tm);
    if (pc->tc_pdid >= TI_MAX_DISKS)
        return 1;
    if (ti->ti_pdch_per_marker == -1) {
        if (n == 0)
            return 1; // learning 0 would divide by it
        ti->ti_pdch_per_marker = static_cast<int>(n);
    }
    // The old record is still in the image at offset. If tm is that same record, as when an image
    // is indexed in place, old and new are equal and no move is seen.
    const toc_marker_t *old_tm = !is_new && ti->ti_toc != nullptr ? toc_marker_at(ti, offset) : nullptr;
    const auto *old_pc = old_tm ? reinterpret_cast<const toc_pd_chunk_list_t *>(old_tm->tm_data) : nullptr;
    uint32_t old_n = old_tm ? pdch_entries(old_tm) : 0;
    const toc_pd_chunk_v60 unused = {NODSK, 0, 0, {0}};
    for (uint32_t i = 0; i < n; i++) {
        uint32_t p = pc->tc_first_pdpos + i;
        // Positions beyond the end of a shorter old record are treated as previously unused.
        const toc_pd_chunk_v60 o = i < old_n ? old_pc->tc_chunks[i] : unused;
        const toc_pd_chunk_v60 nw = pc->tc_chunks[i];
        bool moved = o.tc_ldid != nw.tc_ldid;
        if (ti->ti_log_all_markers && moved)
            log_chunklet_move(pc, p, o, nw);
        if (!is_new && moved && o.tc_ldid != NODSK)
            chunklet_left(ti, &o);
        // In TS_INITING the maps are still being built, so an entry counts even though it equals
        // the one in the image.
        if (nw.tc_ldid != NODSK)
            chunklet_joined(ti, pc, p, nw, is_new || moved || ti->ti_state == TS_INITING);
        if (!is_new && nw.tc_ldid == NODSK && o.tc_ldid != NODSK) {
            // The info is looked up again and its size checked because chunklet_left may just have
            // removed it along with its last chunklet.
            ld_info_t *ld = get_ld_info(ti, o.tc_ldid);
            if (o.tc_ldch < ld->pdmap_allocated)
                ld->pdmap_entries[o.tc_ldch].pdid = TOC_NO_PDID;
        }
    }
    return wextor_process_default(ti, tm, offset, is_new);
}

int wextor_process_pdch_status(toc_info_t *ti, toc_marker_t *tm, uint32_t offset, int is_new)
{
    const auto *chs = reinterpret_cast<const toc_pd_chunk_status_t *>(tm->tm_data);
    if (chs->tc_pdid >= TI_MAX_DISKS)
        return 1;
    bool first_parse = ti->ti_first_parse_in_progress != 0;
    // When an image holds two status records for one chunklet, the one parsed later wins and the
    // earlier is turned into an empty record in place. The offset test keeps a record from erasing
    // itself.
    if (first_parse && ti->ti_toc != nullptr) {
        uint32_t id[3] = {chs->tc_pdid, chs->tc_pdpos, 0};
        uint32_t earlier = get_toc_location(ti, PDCH_STATUS_TYPE, id);
        if (earlier != 0 && earlier != offset) {
            toc_marker_at(ti, earlier)->tm_type = EMPTY_TYPE;
            qor_print("Removing old chunklet status marker at %u\n", earlier);
        }
    }
    const toc_pd_chunk_v60 *ch = read_pdch_entry(ti, chs->tc_pdid, chs->tc_pdpos);
    if (ch != nullptr && ch->tc_ldid != NODSK) {
        ld_info_t *ld = get_ld_info(ti, ch->tc_ldid);
        if (ch->tc_ldch < ld->pdmap_allocated)
            ld->pdmap_entries[ch->tc_ldch].kstate = chs->tc_kstate;
        // During the first parse the chunklet list and the status can arrive in either order, so
        // their agreement is asserted only afterwards. From then on, a chunklet's list entry must
        // name its logical disk before a status with cu_ld is processed.
        if (!first_parse) {
            QOR_ASSERT(chs->tc_kstate != cs_none);
            QOR_ASSERT(chs->tc_usage != cu_avail);
        }
    } else if (!first_parse) {
        QOR_ASSERT(chs->tc_usage != cu_ld);
    }
    return wextor_process_default(ti, tm, offset, is_new);
}

uint32_t wextor_process_remove_pdch_status(toc_info_t *ti, toc_marker_t *tm, int type, const uint32_t *id)
{
    const toc_pd_chunk_v60 *ch = read_pdch_entry(ti, id[0], id[1]);
    if (ch != nullptr && ch->tc_ldid != NODSK) {
        ld_info_t *ld = get_ld_info(ti, ch->tc_ldid);
        // Without a status record the state falls back to cs_normal, the same value
        // chunklet_joined gives a chunklet that has none.
        if (ch->tc_ldch < ld->pdmap_allocated)
            ld->pdmap_entries[ch->tc_ldch].kstate = cs_normal;
    }
    return wextor_process_remove_default(ti, tm, type, id);
}

} // extern "C"
