// Debug checks of the in-memory image and of its index: marker types, the
// marker walk, and the chunklet maps of logical disks against the disks'
// chunklet-list records.
#include <cstdio>

#include "qor_print.h"
#include "qor_toc.h"
#include "toc_index.h"
#include "toc_records_gen.h"

namespace {

constexpr uint32_t verify_step = 16;

[[noreturn]] void label_debug(const char *what)
{
    qor_panic("LABEL DEBUG! %s", what);
}

// One chunklet's entry against its logical disk's map; an entry at or
// beyond the map's end fails like a mismatch.
void verify_chunklet(toc_info_t *ti, const toc_pd_entry_t *pd, const toc_pd_chunk_v60 &ch, uint32_t pdch_num,
                     uint32_t pdch_plus)
{
    ld_info_t *ld = get_ld_info(ti, ch.tc_ldid);
    QOR_ASSERT(ch.tc_ldch < ld->pdmap_allocated);
    const ld_pd_map_entry_t *pdmap_entry = &ld->pdmap_entries[ch.tc_ldch];
    QOR_ASSERT(pdmap_entry->pdid == pd->tp_id);
    QOR_ASSERT(pdmap_entry->pdpos == pdch_num + pdch_plus);
}

} // namespace

extern "C" {

int wextor_validate_marker(toc_marker_t *tm)
{
    if (tm->tm_type >= LAST_TYPE)
        label_debug("\"Marker is not of a recognized type\"");
    return 0;
}

int wextor_validate_toc(toc_header_t *thptr)
{
    if (thptr == nullptr || check_toc_header(thptr) == 1)
        return 1;
    auto *base = reinterpret_cast<uint8_t *>(thptr);
    for (uint32_t off = sizeof(toc_header_t); off + TM_SIZE <= thptr->th_uncompressed_len;) {
        auto *tm = reinterpret_cast<toc_marker_t *>(base + off);
        if (tm->tm_len == 0 || wextor_validate_marker(tm) != 0)
            label_debug("\"Fail validate marker\"");
        off += get_marker_length(tm);
    }
    return 0;
}

void verify_wextor_ld_info(void)
{
    toc_info_t *ti = &sys_tocinfo;
    for (uint32_t pdid = 0; pdid < TI_MAX_DISKS; pdid++) {
        uint32_t id[3] = {pdid, 0, 0};
        uint32_t loc = get_toc_location(ti, PD_TYPE, id);
        if (loc == 0)
            break;
        const auto *pd = reinterpret_cast<const toc_pd_entry_t *>(toc_marker_at(ti, loc)->tm_data);
        for (uint32_t pdch_plus = 0; pdch_plus < pd->tp_num_chunklets; pdch_plus += verify_step) {
            uint32_t cid[3] = {pdid, pdch_plus, 0};
            uint32_t cloc = get_toc_location(ti, PDCH_TYPE, cid);
            if (cloc == 0)
                break;
            toc_marker_t *tm = toc_marker_at(ti, cloc);
            const auto *pc = reinterpret_cast<const toc_pd_chunk_list_t *>(tm->tm_data);
            uint32_t n = (tm->tm_len - sizeof(toc_pd_chunk_list_t)) / 8;
            for (uint32_t pdch_num = 0; pdch_num < n; pdch_num++)
                if (pc->tc_chunks[pdch_num].tc_ldid != NODSK)
                    verify_chunklet(ti, pd, pc->tc_chunks[pdch_num], pdch_num, pdch_plus);
        }
    }
    puts("verify_wextor_ld_info OK");
}

} // extern "C"
