// Building the log record of an update while its entries change the image:
// removals leave an empty marker in place, new markers go to the end of the
// marker area (the buffer grows in steps of 8 MiB), replacements overwrite
// the stored marker, and every change is logged byte for byte.  While a
// checkpoint runs, every place also gets its offset in the old base's image.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "qor_hashtable.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_toc.h"
#include "toc_index.h"
#include "toc_update.h"
#include "toc_walk.h"

namespace {

constexpr uint32_t entry_head = sizeof(mcts_updatetoc_marker_t);
constexpr uint32_t log_head = sizeof(toc_log_t);
constexpr uint32_t removal_bytes = 20; // marker header and 12 record bytes
constexpr uint32_t image_step = 8388608;
// Largest image, header included, that alloc_marker_blk accepts. Rounded up to the next step it
// becomes 0xFF800000, which still survives the cast to 32 bits.
constexpr uint64_t image_max = 0xFF7FFFFEull;

// Adds and modifications are tallied only while quiet_type holds, but remove_marker tallies
// removals of both types whatever ti_log_all_markers says.
struct counts {
    uint32_t add_pdch, add_vvm, mod_pdch, mod_vvm, rm_pdch, rm_vvm;
};

// State of one build_toc_log call. log_ptr is the next free byte of the record, and log_len must
// equal the bytes written through it, since complete_record takes the lengths and the data
// checksum from log_len.
struct record_builder {
    toc_info_t *ti;
    uint8_t *log_ptr;
    uint32_t log_cnt = 0;
    uint32_t log_len = 0;
    counts n{};
};

bool quiet_type(const toc_info_t *ti, int type)
{
    return ti->ti_log_all_markers == 0 && (type == PDCH_TYPE || type == VV_MEMB_TYPE);
}

void report(record_builder &b, const toc_update_entry_t &e, uint32_t place, uint32_t old, bool is_new)
{
    if (quiet_type(b.ti, e.type)) {
        if (e.type == PDCH_TYPE)
            (is_new ? b.n.add_pdch : b.n.mod_pdch)++;
        else
            (is_new ? b.n.add_vvm : b.n.mod_vvm)++;
        return;
    }
    if (is_new)
        qor_print("TOC add: %02d %02d %02d %02d at %d/%d\n", e.type, e.id[0], e.id[1], e.id[2],
                  static_cast<int>(place), static_cast<int>(old));
    else
        qor_print("TOC modify: %02d %02d %02d %02d at %d/%d\n", e.type, e.id[0], e.id[1], e.id[2],
                  static_cast<int>(place), static_cast<int>(old));
}

void print_totals(const counts &n)
{
    if (n.add_pdch != 0)
        qor_print("TOC add: %u PDCH_TYPE markers\n", n.add_pdch);
    if (n.add_vvm != 0)
        qor_print("TOC add: %u VV_MEMB_TYPE markers\n", n.add_vvm);
    if (n.mod_pdch != 0)
        qor_print("TOC modify: %u PDCH_TYPE markers\n", n.mod_pdch);
    if (n.mod_vvm != 0)
        qor_print("TOC modify: %u VV_MEMB_TYPE markers\n", n.mod_vvm);
    if (n.rm_pdch != 0)
        qor_print("TOC remove: %u PDCH_TYPE markers\n", n.rm_pdch);
    if (n.rm_vvm != 0)
        qor_print("TOC remove: %u VV_MEMB_TYPE markers\n", n.rm_vvm);
}

// Flag 4: the entries the new map marks as kept come from the stored map.
void keep_partial_map(toc_marker_t *src, const toc_marker_t *dst)
{
    // src is the caller's update and dst the stored marker. Equal lengths give both the same
    // number of slots, and the kept entries are copied into src because apply_entry then writes
    // src over dst as a whole.
    QOR_ASSERT(dst->tm_type == PDCH_TYPE && src->tm_type == PDCH_TYPE);
    QOR_ASSERT(dst->tm_len == src->tm_len);
    auto *n = reinterpret_cast<toc_pd_chunk_list_t *>(src->tm_data);
    const auto *o = reinterpret_cast<const toc_pd_chunk_list_t *>(dst->tm_data);
    uint32_t count = (src->tm_len - sizeof(toc_pd_chunk_list_t)) / sizeof(toc_pd_chunk_v60);
    for (uint32_t i = 0; i < count; i++)
        if (n->tc_chunks[i].tc_flags & TOC_UPD_KEEP_CHUNK)
            memcpy(&n->tc_chunks[i], &o->tc_chunks[i], sizeof(toc_pd_chunk_v60));
}

// Flag 1: the chunklet state nibble comes from the stored record, or from
// whether the chunklet is in use for a new one.
void carry_chunklet_state(const toc_update_entry_t *current_marker, toc_marker_t *src,
                          const toc_marker_t *stored)
{
    QOR_ASSERT(current_marker->type == PDCH_STATUS_TYPE);
    // Only the high nibble is replaced: with 0x35 stored and 0x0A incoming, state is 3 and the
    // byte becomes 0x3A. The low nibble stays as the update sent it.
    uint8_t &b = src->tm_data[12];
    uint8_t state;
    if (stored != nullptr) {
        state = stored->tm_data[12] >> 4;
    } else {
        const auto *cs = reinterpret_cast<const toc_pd_chunk_status_t *>(src->tm_data);
        const toc_pd_chunk_v60 *ch = wextor_read_pdch_entry(cs->tc_pdid, cs->tc_pdpos);
        // A new record gets 1 when the map entry names an owner in tc_ldid, and 0 when it names
        // none or there is no map entry.
        state = ch != nullptr && ch->tc_ldid != NODSK ? 1 : 0;
    }
    b = static_cast<uint8_t>((state << 4) | (b & 0x0F));
}

// One entry with a marker: place it, fix its bytes up, store and log it.
status_t apply_entry(record_builder &b, const toc_update_entry_t &e, toc_marker_t *src,
                     const mcts_updatetoc_marker_t *raw)
{
    toc_info_t *ti = b.ti;
    uint32_t place = get_toc_location(ti, e.type, e.id);
    if (place != 0) {
        uint32_t current = get_marker_length(toc_marker_at(ti, place));
        // A marker cannot grow or shrink in place, since other markers follow it directly. The
        // stored one is emptied and logged as removed, and clearing place sends the entry down the
        // path for new markers, so one entry can yield two log pieces.
        if (current != e.marker_length) {
            qor_print("Following changed size from %d to %d\n", static_cast<int>(current),
                      static_cast<int>(e.marker_length));
            remove_marker(ti, raw, &b.log_ptr, &b.log_cnt, &b.log_len, &b.n.rm_pdch, &b.n.rm_vvm);
            place = 0;
        }
    }
    const bool is_new = place == 0;
    uint32_t old_offset = 0;
    if (is_new) {
        if (should_skip_new_marker(raw))
            return TE_PASS;
        toc_header_t *th = ti->ti_toc;
        // Growing the image may free the old buffer, so marker pointers taken before this call are
        // dead; dst is therefore worked out afterwards from ti and place.
        place = alloc_marker_blk(ti, e.marker_length, &th, &old_offset);
        if (place == 0)
            return TE_NOSPACE;
        report(b, e, place, old_offset, true);
    } else {
        if (ti->ti_checkpoint_in_progress)
            old_offset = get_old_toc_location(ti, e.type, e.id);
        report(b, e, place, old_offset, false);
        const toc_marker_t *tm = toc_marker_at(ti, place);
        const uint32_t current_length = e.marker_length;
        QOR_ASSERT(get_marker_length(tm) == current_length);
    }
    // Counted only after the skip and no-space exits, because each count must match one piece
    // written by build_actual_log.
    b.log_cnt++;
    b.log_len += e.marker_length + log_head;
    toc_marker_t *dst = toc_marker_at(ti, place);
    if (e.type == LD_TYPE)
        update_ld_rset_state(ti, src, is_new ? 0 : place);
    if (e.special_case & TOC_UPD_PARTIAL_MAP)
        keep_partial_map(src, dst);
    if (e.special_case & TOC_UPD_CARRY_STATE)
        carry_chunklet_state(&e, src, is_new ? nullptr : dst);
    // With this flag the stored bytes stay and src is not processed, yet the marker is still
    // logged from the image below.
    if (!(e.special_case & TOC_UPD_KEEP_STORED)) {
        int status = wextor_process_mrk(ti, src, place, is_new);
        QOR_ASSERT(status == TE_PASS);
        memcpy(toc_marker_at(ti, place), src, e.marker_length);
    }
    if (is_new && ti->ti_checkpoint_in_progress)
        add_toc_location(ti, toc_marker_at(ti, place), old_offset, 1);
    build_actual_log(ti->ti_toc, &b.log_ptr, place, old_offset, e.marker_length);
    return TE_PASS;
}

void complete_record(toc_info_t *ti, uint8_t *buf, const record_builder &b, uint32_t *len)
{
    auto *rh = reinterpret_cast<toc_header_t *>(buf);
    toc_header_t *th = ti->ti_toc;
    rh->th_total_tocs = th->th_total_tocs; // a disk record of this update may have changed it
    rh->th_toc_len = b.log_len;
    rh->th_uncompressed_len = b.log_len;
    rh->th_mtoc_len = th->th_uncompressed_len;
    rh->th_log_cnt = b.log_cnt;
    rh->th_log_start = ti->ti_current_log_start;
    rh->th_base_tocgen = ti->ti_base_tocgen;
    rh->th_old_base_tocgen = ti->ti_old_base_tocgen;
    rh->th_old_mtoc_len = ti->ti_old_toc_size;
    rh->th_old_base_toc_offset = ti->ti_old_base_toc_offset;
    ti->ti_unsafe_to_checkpoint = ti->ti_old_base_tocgen != 0 ? 1 : 0;
    *len = static_cast<uint32_t>(toc_log_record_len(TH_SIZE, b.log_len));
    // rh started as a copy of the image's header, so it still holds the log use from before this
    // record. Adding the record length gives the new total, which is copied back to the image
    // below.
    rh->th_log_used += *len;
    rh->th_data_crc32 = build_crc32(buf + TH_SIZE, b.log_len);
    // Comes last because it runs over the fields set above; changing one of the first TH_CRC_BYTES
    // bytes of rh after this would break the checksum.
    rh->th_crc32 = build_crc32(rh, TH_CRC_BYTES);
    th->th_mtoc_len = rh->th_mtoc_len;
    th->th_log_used = rh->th_log_used;
}

} // namespace

extern "C" {

// Gives an upper bound for the log data, not its exact length. An entry with a marker is counted
// as a removal plus a write, because a size change causes both: a 100-byte marker reserves 2 *
// log_head + 120 bytes, an entry without one log_head + 20. build_actual_log has no bounds check
// and relies on this.
uint32_t next_log_size(toc_info_t *, const void *updated_markers, uint32_t markers_length)
{
    const auto *p = static_cast<const uint8_t *>(updated_markers);
    uint64_t n = 0;
    for (uint32_t pos = 0; pos + entry_head <= markers_length;) {
        toc_update_entry_t e = toc_update_entry_at(p + pos);
        n += log_head + removal_bytes;
        if (e.marker_length != 0)
            n += e.marker_length + log_head;
        pos += entry_head + e.marker_length;
    }
    // The sum is kept in 64 bits so that an oversized update trips this assertion instead of
    // wrapping to a small buffer.
    QOR_ASSERT(n <= UINT32_MAX);
    return static_cast<uint32_t>(n);
}

// Appends one piece, a toc_log_t followed by length bytes, and moves *log_ptr past it. The bytes
// are read from the image and not from the update, so callers store or empty the marker first.
void build_actual_log(toc_header_t *th, uint8_t **log_ptr, uint32_t offset, uint32_t old_offset,
                      uint32_t length)
{
    toc_log_t l{TLG_STRUCT_ID_V2, offset, old_offset, length};
    memcpy(*log_ptr, &l, sizeof l);
    memcpy(*log_ptr + sizeof l, reinterpret_cast<const uint8_t *>(th) + offset, length);
    *log_ptr += sizeof l + length;
}

// Reserves size bytes at the end of the marker area and returns their offset from the start of the
// header. The header lies before every marker, which leaves 0 free to mean no room.
uint32_t alloc_marker_blk(toc_info_t *ti, uint32_t size, toc_header_t **th, uint32_t *old_offset)
{
    QOR_ASSERT(size > 0);
    toc_header_t *h = ti->ti_toc;
    uint64_t need = static_cast<uint64_t>(h->th_uncompressed_len) + size + TH_SIZE;
    if (need > image_max)
        return 0;
    if (need > ti->ti_toc_alloc_size) {
        // Rounds up to whole steps: a need of 8388609 gives 16777216, while exactly 8388608 stays
        // one step.
        uint64_t grown = (need + image_step - 1) / image_step * image_step;
        auto *n = static_cast<uint8_t *>(malloc(grown));
        QOR_ASSERT(n != nullptr);
        uint64_t used = static_cast<uint64_t>(h->th_uncompressed_len) + TH_SIZE;
        memcpy(n, h, used);
        memset(n + used, 0, grown - used);
        free(h);
        h = reinterpret_cast<toc_header_t *>(n);
        ti->ti_toc = h;
        ti->ti_toc_alloc_size = static_cast<uint32_t>(grown);
    }
    *th = h;
    uint32_t place = h->th_uncompressed_len + TH_SIZE;
    h->th_uncompressed_len += size;
    if (ti->ti_checkpoint_in_progress) {
        *old_offset = ti->ti_old_toc_size + TH_SIZE;
        // Only the old image's length is advanced, which reserves the marker's place there; this
        // function writes no bytes to that image.
        ti->ti_old_toc_size += size;
    }
    return place;
}

void remove_marker(toc_info_t *ti, const mcts_updatetoc_marker_t *entry, uint8_t **log_ptr, uint32_t *log_cnt,
                   uint32_t *log_len, uint32_t *removed_pdch, uint32_t *removed_vvm)
{
    toc_update_entry_t e = toc_update_entry_at(reinterpret_cast<const uint8_t *>(entry));
    uint32_t loc = get_toc_location(ti, e.type, e.id);
    if (loc == 0)
        return;
    (*log_cnt)++;
    *log_len += log_head + removal_bytes;
    toc_marker_t *tm = toc_marker_at(ti, loc);
    if (tm->tm_type == PDCH_TYPE) {
        const auto *pc = reinterpret_cast<const toc_pd_chunk_list_t *>(tm->tm_data);
        // A map marker may go only after the status markers of its chunklets, so an update has to
        // list those removals first. The same check applies to a map marker that changes size in
        // apply_entry.
        for (uint32_t i = 0; i < (tm->tm_len - TM_SIZE) / 8u; i++) {
            uint32_t sid[3] = {pc->tc_pdid, pc->tc_first_pdpos + i, 0};
            if (get_toc_location(ti, PDCH_STATUS_TYPE, sid) != 0)
                qor_panic("pdch status markers should have been removed before pdch markers");
        }
    }
    // tm_len is left alone here, so the empty marker still tells how much space it covers. From
    // now on the type must be taken from e, as the stored one is gone.
    tm->tm_type = EMPTY_TYPE;
    // Looked up before wextor_process_remove_mrk is told about the removal, so the result does not
    // depend on what that call does with the index.
    uint32_t old_offset = ti->ti_checkpoint_in_progress ? get_old_toc_location(ti, e.type, e.id) : 0;
    wextor_process_remove_mrk(ti, tm, e.type, e.id);
    ti->ti_toc->th_toc_empty_len += tm->tm_len;
    if (e.type == PDCH_TYPE)
        (*removed_pdch)++;
    else if (e.type == VV_MEMB_TYPE)
        (*removed_vvm)++;
    else
        qor_print("TOC remove: %02d %02d %02d %02d at %d/%d\n", e.type, e.id[0], e.id[1], e.id[2],
                  static_cast<int>(loc), static_cast<int>(old_offset));
    build_actual_log(ti->ti_toc, log_ptr, loc, old_offset, removal_bytes);
}

// Validates first, so a rejected update changes nothing in this function. On success the caller
// owns *buf and must free it; on failure *buf is null and *len is 0.
status_t build_toc_log(toc_info_t *ti, void *updated_markers, uint32_t markers_length, uint8_t **buf,
                       uint32_t *len, char *erbuf)
{
    *buf = nullptr;
    *len = 0;
    status_t status = validate_toc_update(ti, erbuf, updated_markers, markers_length);
    if (status != TE_PASS)
        return status;
    toc_header_t *th = ti->ti_toc;
    QOR_ASSERT(th != NULL);
    // The header changes before it is copied into the record, so that the record carries the new
    // generation and time.
    th->th_generation++;
    th->th_modified_time = static_cast<uint32_t>(time(nullptr));
    ti->ti_tocgen = th->th_generation;
    uint64_t size =
        get_tocsize_ver(th->th_version, TH_SIZE, next_log_size(ti, updated_markers, markers_length));
    auto *rec = static_cast<uint8_t *>(calloc(1, size));
    QOR_ASSERT(rec != nullptr);
    memcpy(rec, th, TH_SIZE);
    record_builder b{ti, rec + TH_SIZE};
    auto *p = static_cast<uint8_t *>(updated_markers);
    for (uint32_t pos = 0; pos < markers_length;) {
        auto *raw = reinterpret_cast<mcts_updatetoc_marker_t *>(p + pos);
        toc_update_entry_t e = toc_update_entry_at(p + pos);
        pos += entry_head + e.marker_length;
        if (e.marker_length == 0) {
            remove_marker(ti, raw, &b.log_ptr, &b.log_cnt, &b.log_len, &b.n.rm_pdch, &b.n.rm_vvm);
            continue;
        }
        status = apply_entry(b, e, reinterpret_cast<toc_marker_t *>(raw->marker), raw);
        if (status != TE_PASS) {
            free(rec);
            hashtable_clear(ti->ti_ld_removed_temporary);
            return status;
        }
    }
    // Emptied here as well as on the failure path, so nothing left in the table reaches the next
    // update.
    hashtable_clear(ti->ti_ld_removed_temporary);
    print_totals(b.n);
    complete_record(ti, rec, b, len);
    *buf = rec;
    return TE_PASS;
}

} // extern "C"
