// Operations on the image beside the entry loop: the RAID-set states that
// a logical disk's record carries over from its stored form, the
// compaction of the marker area and the empty update of a checkpoint.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "qor_hashtable.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_toc.h"
#include "toc_index.h"
#include "toc_update.h"
#include "toc_walk.h"
#include "wextor_state.h"

namespace {

// The RAID-set array starts 164 bytes into the marker's data, 4 bytes per set: a tm_len of 176
// gives (176 - 164) / 4 = 3 sets. A shorter record counts as none, so the unsigned subtraction
// cannot wrap.
constexpr uint32_t ld_head = 164;
constexpr uint32_t rset_size = 4;

uint32_t rset_count(const toc_marker_t *tm)
{
    return tm->tm_len >= ld_head ? (tm->tm_len - ld_head) / rset_size : 0;
}

toc_rset_entry_v114 *rsets(toc_marker_t *tm)
{
    return reinterpret_cast<toc_rset_entry_v114 *>(tm->tm_data + ld_head);
}

// Shared sets take the stored state; further sets start normal, unchecked.
void carry_sets(toc_marker_t *tm, const toc_marker_t *old)
{
    // Growing from 2 sets to 3 keeps the stored states of sets 0 and 1 and gives set 2 state 1.
    // For shared sets only tr_state is replaced; their tr_ldck_status stays as the update brought
    // it.
    uint32_t n = rset_count(tm), o = old != nullptr ? rset_count(old) : 0;
    toc_rset_entry_v114 *s = rsets(tm);
    for (uint32_t i = 0; i < n; i++) {
        if (i < o) {
            s[i].tr_state = reinterpret_cast<const toc_rset_entry_v114 *>(old->tm_data + ld_head)[i].tr_state;
        } else {
            s[i].tr_state = 1;
            s[i].tr_ldck_status = 0;
        }
    }
}

} // namespace

extern "C" {

// Edits the new record in place before it is used. The states come from the stored record if
// stored_offset is nonzero, else from a removed record of the same disk, else from the defaults.
void update_ld_rset_state(toc_info_t *ti, toc_marker_t *tm, uint32_t stored_offset)
{
    const auto *ld = reinterpret_cast<const toc_ld_entry_t *>(tm->tm_data);
    if (stored_offset != 0) {
        qor_print("Update RAID set states from existing LD - ld %u, sets %d\n", ld->tl_id,
                  static_cast<int>(rset_count(tm)));
        carry_sets(tm, toc_marker_at(ti, stored_offset));
        return;
    }
    uint32_t key = ld->tl_id;
    // The table's value is itself an image offset held in the pointer, not an address to follow; 0
    // means no removed record.
    auto loc =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hashtable_get(ti->ti_ld_removed_temporary, &key)));
    const toc_marker_t *old = loc != 0 ? toc_marker_at(ti, loc) : nullptr;
    // An id can be reused, so only an equal creation time shows that this is the same disk being
    // added again.
    if (old != nullptr && old->tm_len >= ld_head &&
        reinterpret_cast<const toc_ld_entry_t *>(old->tm_data)->tl_create_time == ld->tl_create_time) {
        qor_print("Update RAID set states from deleted LD - ld %u, new sets %d, old sets %d\n", ld->tl_id,
                  static_cast<int>(rset_count(tm)), static_cast<int>(rset_count(old)));
        carry_sets(tm, old);
        return;
    }
    carry_sets(tm, nullptr);
}

// One pass slides the kept markers down over the gaps. With lengths 100, 60 (empty) and 200, the
// last moves from 160 to 100, put ends at 300 and the final 60 bytes are cleared. As put never
// passes the read position, no unread marker is overwritten.
void compact_toc(toc_info_t *ti)
{
    toc_header_t *th = ti->ti_toc;
    auto *area = reinterpret_cast<uint8_t *>(th) + TH_SIZE;
    uint32_t old_len = th->th_uncompressed_len, put = 0;
    for (uint32_t pos = 0; pos + TM_SIZE <= old_len;) {
        auto *tm = reinterpret_cast<toc_marker_t *>(area + pos);
        uint32_t full = get_marker_length(tm);
        // A zero length would keep the walk in place forever, and one past the end would read
        // outside the area.
        if (full == 0 || full > old_len - pos || (tm->tm_struct_id == 0 && tm->tm_len == 0))
            break;
        uint32_t at = pos;
        pos += full;
        if (tm->tm_type == EMPTY_TYPE)
            continue;
        if (tm->tm_type == PDCH_STATUS_TYPE && is_default_pdch_status_marker(tm)) {
            qor_print("compact_toc: Skipping boring marker at %ld\n", static_cast<long>(at));
            const auto *cs = reinterpret_cast<const toc_pd_chunk_status_t *>(tm->tm_data);
            uint32_t id[3] = {cs->tc_pdid, cs->tc_pdpos, 0};
            // The key is removed while the marker's bytes are still intact, since later moves may
            // overwrite them.
            wextor_process_remove_mrk(ti, tm, PDCH_STATUS_TYPE, id);
            continue;
        }
        if (put != at)
            memmove(area + put, area + at, full);
        // Index offsets count from the TOC header, not from the marker area, hence TH_SIZE.
        add_toc_location(ti, reinterpret_cast<toc_marker_t *>(area + put), put + TH_SIZE, 0);
        put += full;
    }
    memset(area + put, 0, old_len - put);
    th->th_uncompressed_len = put;
    th->th_toc_empty_len = 0;
    qor_print("compact_toc: Done (old size %d new size %d)\n", static_cast<int>(old_len),
              static_cast<int>(put));
}

void create_empty_update(void)
{
    toc_info_t *ti = &sys_tocinfo;
    if (ti->ti_toc->th_version != TH_VER_LATEST) {
        qor_print("Downgrade; skipping empty update as we will not be using memory log\n");
        return;
    }
    uint32_t s = ti->ti_current_log_start, n = ti->ti_next_log_offset, l = ti->ti_log_size;
    // The same room test as add_to_memory_log, for a record of one block, made before building
    // because a refusal would trip the assertion below. With S = 0 and N one block short of L, the
    // sum equals L and the update is skipped.
    uint64_t limit = n < s ? s : static_cast<uint64_t>(l) + s;
    if (static_cast<uint64_t>(n) + DBLK_UNTAGGED_SZ >= limit) {
        qor_print("Log area is completely full; unable to create empty update\n");
        return;
    }
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    status_t status = build_toc_log(ti, nullptr, 0, &buf, &len, nullptr);
    QOR_ASSERT(status == TE_PASS);
    status = add_to_memory_log(buf, len);
    QOR_ASSERT(status == TE_PASS);
    // The memory log holds its own copy of the record, so the buffer can go.
    free(buf);
    qor_print("Empty update is generation %d\n", static_cast<int>(ti->ti_toc->th_generation));
}

} // extern "C"
