// The check of an update before it changes anything, and the test for
// the default chunklet status records that are never stored.
//
// An update is outside input: every entry is checked in entry order
// against the image as the entries before it leave it (an overlay of the
// keys they add and remove, and of which chunklets their maps put in a
// logical disk), so that nothing the apply step would trust can corrupt
// the image or the index, or stop the process.  A failure names the
// entry's offset and changes nothing.
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "qor_status.h"
#include "qor_toc.h"
#include "toc_index.h"
#include "toc_update.h"
#include "toc_walk.h"

namespace {

thread_local bool from_caller;

constexpr uint32_t entry_head = sizeof(mcts_updatetoc_marker_t);
constexpr int16_t init_pdid_default = static_cast<int16_t>(0xFFFE);
constexpr uint32_t init_pdpos_default = 0xFFFFFFF2u;

using key_t3 = std::tuple<int, uint32_t, uint32_t, uint32_t>;

// The state of the keys as the entries checked so far leave them.
class overlay {
public:
    explicit overlay(toc_info_t *ti) : ti_(ti) {}
    // Full length of the stored marker, 0 when absent.
    uint32_t length(int type, const uint32_t *id) const
    {
        auto it = keys_.find(key_t3{type, id[0], id[1], id[2]});
        if (it != keys_.end())
            return it->second;
        uint32_t loc = ti_->ti_toc != nullptr ? get_toc_location(ti_, type, id) : 0;
        return loc != 0 ? get_marker_length(toc_marker_at(ti_, loc)) : 0;
    }
    void set(int type, const uint32_t *id, uint32_t len) { keys_[key_t3{type, id[0], id[1], id[2]}] = len; }

    // Whether the chunklet is in a logical disk; none when no map holds it.
    std::optional<bool> in_ld(uint32_t pd, uint32_t pos) const
    {
        for (auto it = maps_.lower_bound({pd, 0}); it != maps_.end() && it->first.first == pd; ++it)
            if (pos >= it->first.second && pos - it->first.second < it->second.size())
                return it->second[pos - it->first.second] != 0;
        if (cleared_.count(pd) != 0 || ti_->ti_toc == nullptr || ti_->ti_pdch_per_marker <= 0)
            return std::nullopt;
        uint32_t id[3] = {pd, pos, 0};
        uint32_t loc = get_toc_location(ti_, PDCH_TYPE, id);
        if (loc == 0)
            return std::nullopt;
        const toc_marker_t *tm = toc_marker_at(ti_, loc);
        const auto *pc = reinterpret_cast<const toc_pd_chunk_list_t *>(tm->tm_data);
        uint32_t n =
            tm->tm_len >= sizeof(toc_pd_chunk_list_t) ? (tm->tm_len - sizeof(toc_pd_chunk_list_t)) / 8 : 0;
        if (pos < pc->tc_first_pdpos || pos - pc->tc_first_pdpos >= n ||
            maps_.count({pd, pc->tc_first_pdpos}) != 0)
            return std::nullopt; // beyond the stored map, or an earlier entry replaced or removed it
        return pc->tc_chunks[pos - pc->tc_first_pdpos].tc_ldid != NODSK;
    }
    // The chunklet state nibble of the stored status record.
    uint8_t stored_state(const uint32_t *id) const
    {
        auto it = states_.find({id[0], id[1]});
        if (it != states_.end())
            return it->second;
        uint32_t loc = ti_->ti_toc != nullptr ? get_toc_location(ti_, PDCH_STATUS_TYPE, id) : 0;
        return loc != 0 ? static_cast<uint8_t>(toc_marker_at(ti_, loc)->tm_data[12] >> 4) : 0;
    }
    // An accepted entry's effect on the maps and status states (held: the
    // key was there before it).
    void apply(const toc_update_entry_t &e, const toc_marker_t *tm, uint8_t state, bool held)
    {
        if (e.type == PD_TYPE && e.marker_length == 0 && held) {
            // The disk's chunklet tables go with its record.
            maps_.erase(maps_.lower_bound({e.id[0], 0}), maps_.lower_bound({e.id[0] + 1, 0}));
            cleared_.insert(e.id[0]);
        } else if (e.type == PDCH_TYPE) {
            maps_[{e.id[0], e.id[1]}] = e.marker_length != 0 ? used_chunks(e, tm) : std::vector<uint8_t>{};
        } else if (e.type == PDCH_STATUS_TYPE && e.marker_length != 0) {
            states_[{e.id[0], e.id[1]}] = state;
        }
    }

private:
    // Per chunklet of the new map, 1 when it is in a logical disk; a flag
    // 4 entry flagged to be kept is the stored one.
    std::vector<uint8_t> used_chunks(const toc_update_entry_t &e, const toc_marker_t *tm) const
    {
        const auto *pc = reinterpret_cast<const toc_pd_chunk_list_t *>(tm->tm_data);
        uint32_t n = (tm->tm_len - sizeof(toc_pd_chunk_list_t)) / 8;
        std::vector<uint8_t> used(n);
        for (uint32_t i = 0; i < n; i++) {
            toc_pd_chunk_v60 c;
            memcpy(&c, &pc->tc_chunks[i], sizeof c);
            if ((e.special_case & TOC_UPD_PARTIAL_MAP) && (c.tc_flags & TOC_UPD_KEEP_CHUNK))
                used[i] = in_ld(e.id[0], e.id[1] + i).value_or(false);
            else
                used[i] = c.tc_ldid != NODSK;
        }
        return used;
    }

    toc_info_t *ti_;
    std::map<key_t3, uint32_t> keys_;
    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> maps_; // {disk, first}; empty: removed
    std::set<uint32_t> cleared_;                                         // disks whose record was removed
    std::map<std::pair<uint32_t, uint32_t>, uint8_t> states_;            // {disk, position}
};

bool has_handler(int type)
{
    return type > 0 && type < TI_TYPE_SLOTS && toc_process_handlers[type].type != 0 &&
           toc_process_handlers[type].update != nullptr;
}

// The fixed part of the record is there and the type's handler would take it.
bool record_acceptable(toc_info_t *ti, const toc_marker_t *tm)
{
    toc_marker_ref_t ref{tm, tm->tm_data, 0, tm->tm_type, tm->tm_ver, tm->tm_len};
    if (toc_record(&ref) == nullptr)
        return false;
    switch (tm->tm_type) {
    case PD_TYPE: return reinterpret_cast<const toc_pd_entry_t *>(tm->tm_data)->tp_id < TI_MAX_DISKS;
    case PDCH_TYPE:
        return reinterpret_cast<const toc_pd_chunk_list_t *>(tm->tm_data)->tc_pdid < TI_MAX_DISKS &&
               (ti->ti_pdch_per_marker != -1 || tm->tm_len > sizeof(toc_pd_chunk_list_t));
    case PDCH_STATUS_TYPE:
        return reinterpret_cast<const toc_pd_chunk_status_t *>(tm->tm_data)->tc_pdid < TI_MAX_DISKS;
    default: return true;
    }
}

bool marker_matches(const toc_update_entry_t &e, const toc_marker_t *tm)
{
    return tm->tm_struct_id == TM_STRUCT_ID && tm->tm_type == e.type &&
           tm->tm_len + TM_SIZE == static_cast<int64_t>(e.marker_length) &&
           get_marker_id1(e.type, tm) == e.id[0] && get_marker_id2(e.type, tm) == e.id[1] &&
           get_marker_id3(e.type, tm) == e.id[2];
}

// Some chunklet of the stored map still has a status record.
bool map_has_status(toc_info_t *ti, const overlay &ov, const uint32_t *id)
{
    uint32_t loc = get_toc_location(ti, PDCH_TYPE, id);
    if (loc == 0)
        return false;
    const toc_marker_t *tm = toc_marker_at(ti, loc);
    const auto *pc = reinterpret_cast<const toc_pd_chunk_list_t *>(tm->tm_data);
    uint32_t n =
        tm->tm_len >= sizeof(toc_pd_chunk_list_t) ? (tm->tm_len - sizeof(toc_pd_chunk_list_t)) / 8 : 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t sid[3] = {pc->tc_pdid, pc->tc_first_pdpos + i, 0};
        if (ov.length(PDCH_STATUS_TYPE, sid) != 0)
            return true;
    }
    return false;
}

status_t invalid_entry(char *erbuf, uint32_t at)
{
    if (erbuf != nullptr)
        snprintf(erbuf, TOC_UPD_ERBUF_LEN, "Invalid TOC update entry at offset %u.", at);
    return TE_INVALID;
}

// The structural checks of one entry at `at`, against the overlay.
bool entry_acceptable(toc_info_t *ti, const overlay &ov, const toc_update_entry_t &e, const uint8_t *marker)
{
    if (!has_handler(e.type))
        return false;
    uint32_t flags = e.special_case;
    if ((flags & TOC_UPD_KEEP_STORED) && from_caller)
        return false;
    if ((flags & TOC_UPD_CARRY_STATE) && e.type != PDCH_STATUS_TYPE)
        return false;
    uint32_t stored = ov.length(e.type, e.id);
    if (e.marker_length == 0)
        return e.type != PDCH_TYPE || stored == 0 || !map_has_status(ti, ov, e.id);
    if (e.marker_length < TM_SIZE)
        return false;
    const auto *tm = reinterpret_cast<const toc_marker_t *>(marker);
    if (!marker_matches(e, tm) || !record_acceptable(ti, tm))
        return false;
    if ((flags & TOC_UPD_PARTIAL_MAP) && (e.type != PDCH_TYPE || stored != e.marker_length))
        return false;
    // A map of another length is removed first, which its status records forbid.
    if (e.type == PDCH_TYPE && stored != 0 && stored != e.marker_length && map_has_status(ti, ov, e.id))
        return false;
    return true;
}

// The state nibble the status handler will see: with flag 1 a replacement
// keeps the stored one and an addition gets 1 in a logical disk, else 0.
uint8_t status_state(const overlay &ov, const toc_update_entry_t &e, const toc_pd_chunk_status_t &cs)
{
    if (!(e.special_case & TOC_UPD_CARRY_STATE))
        return cs.tc_kstate;
    if (ov.length(e.type, e.id) == e.marker_length)
        return ov.stored_state(e.id);
    return ov.in_ld(cs.tc_pdid, cs.tc_pdpos).value_or(false) ? 1 : 0;
}

// A status record the handler takes: a chunklet in a logical disk has a
// state and a usage, a free one is not in use by a logical disk.
bool status_acceptable(const overlay &ov, const toc_pd_chunk_status_t &cs, uint8_t state)
{
    if (ov.in_ld(cs.tc_pdid, cs.tc_pdpos).value_or(false))
        return state != cs_none && cs.tc_usage != cu_avail;
    return cs.tc_usage != cu_ld;
}

status_t invalid_status(char *erbuf, uint32_t at, const toc_pd_chunk_status_t &cs, uint8_t state)
{
    if (erbuf != nullptr)
        snprintf(
            erbuf, TOC_UPD_ERBUF_LEN,
            "Invalid TOC update entry at offset %u: chunklet status of PD %u CH %u with usage %u and state %u.",
            at, static_cast<unsigned>(cs.tc_pdid), cs.tc_pdpos, static_cast<unsigned>(cs.tc_usage),
            static_cast<unsigned>(state));
    return TE_INVALID;
}

// A new volume's record must be followed by its set's record.
bool vv_has_set(toc_info_t *ti, const toc_update_entry_t &e, const uint8_t *p, uint32_t pos, uint32_t len,
                std::set<uint32_t> &seen)
{
    if (e.type != VV_TYPE || e.marker_length == 0 || !seen.insert(e.id[0]).second)
        return true;
    if (ti->ti_toc != nullptr && get_toc_location(ti, VV_TYPE, e.id) != 0)
        return true;
    uint32_t next = pos + entry_head + e.marker_length;
    if (len - next < entry_head)
        return false;
    toc_update_entry_t n = toc_update_entry_at(p + next);
    return n.type == VVSG_TYPE && n.marker_length != 0 && n.id[0] == e.id[0];
}

} // namespace

extern "C" {

void toc_update_from_caller(int on)
{
    from_caller = on != 0;
}

status_t validate_toc_update(toc_info_t *ti, char *erbuf, const void *updated_markers,
                             uint32_t markers_length)
{
    const auto *p = static_cast<const uint8_t *>(updated_markers);
    if (p == nullptr && markers_length != 0)
        return invalid_entry(erbuf, 0);
    overlay ov(ti);
    std::set<uint32_t> vv_seen;
    for (uint32_t pos = 0; pos < markers_length;) {
        if (markers_length - pos < entry_head)
            return invalid_entry(erbuf, pos);
        toc_update_entry_t e = toc_update_entry_at(p + pos);
        const uint8_t *marker = p + pos + entry_head;
        if (e.marker_length > markers_length - pos - entry_head || !entry_acceptable(ti, ov, e, marker))
            return invalid_entry(erbuf, pos);
        uint8_t state = 0;
        if (e.type == PDCH_STATUS_TYPE && e.marker_length != 0) {
            toc_pd_chunk_status_t cs;
            memcpy(&cs, marker + TM_SIZE, sizeof cs);
            state = status_state(ov, e, cs);
            if (!(e.special_case & TOC_UPD_KEEP_STORED) && !status_acceptable(ov, cs, state))
                return invalid_status(erbuf, pos, cs, state);
        }
        if (!vv_has_set(ti, e, p, pos, markers_length, vv_seen)) {
            if (erbuf != nullptr)
                snprintf(erbuf, TOC_UPD_ERBUF_LEN,
                         "Attempted to add VV %u without a corresponding VVSG_TYPE marker.", e.id[0]);
            return TE_INVALID;
        }
        bool skipped = e.marker_length != 0 &&
                       should_skip_new_marker(reinterpret_cast<const mcts_updatetoc_marker_t *>(p + pos)) &&
                       ov.length(e.type, e.id) == 0;
        bool held = ov.length(e.type, e.id) != 0;
        ov.set(e.type, e.id, skipped ? 0 : e.marker_length);
        ov.apply(e, reinterpret_cast<const toc_marker_t *>(marker), state, held);
        pos += entry_head + e.marker_length;
    }
    return TE_PASS;
}

int is_default_pdch_status_marker(const toc_marker_t *tm)
{
    toc_pd_chunk_status_t cs;
    if (tm->tm_len < sizeof cs)
        return 0;
    memcpy(&cs, tm->tm_data, sizeof cs);
    if (cs.tc_init_pdid != init_pdid_default || cs.tc_init_pdpos != init_pdpos_default)
        return 0;
    const toc_pd_chunk_v60 *ch = wextor_read_pdch_entry(cs.tc_pdid, cs.tc_pdpos);
    if (ch == nullptr)
        return 1;
    if (ch->tc_ldid == NODSK)
        return cs.tc_usage == 0 && cs.tc_kstate == 0;
    return cs.tc_usage == 1 && cs.tc_kstate == 1;
}

int should_skip_new_marker(const mcts_updatetoc_marker_t *entry)
{
    toc_update_entry_t e = toc_update_entry_at(reinterpret_cast<const uint8_t *>(entry));
    if (e.type != PDCH_STATUS_TYPE || e.marker_length < TM_SIZE + sizeof(toc_pd_chunk_status_t))
        return 0;
    return is_default_pdch_status_marker(reinterpret_cast<const toc_marker_t *>(entry->marker));
}

} // extern "C"
