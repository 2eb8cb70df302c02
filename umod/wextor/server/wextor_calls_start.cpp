// The calls about the TOCs found at start: the operator's choice of a
// generation (528), the label rewrite before start (547) and the disks of
// every TOC found (548).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qor_ioctl.h"
#include "qor_mcall_server.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_toc.h"
#include "toc_choose.h"
#include "toc_thresholds.h"
#include "wextor_calls.h"
#include "wextor_state.h"

namespace {

// Works on the list of TOC descriptions in sys_startup_tocs and on the state in sys_tocinfo.
// Choosing a TOC only records the generation and wakes the waiters on toc_cv; the loading is left
// to them. Relabelling is allowed only in state TS_INITING and rewrites the label block disk by
// disk. The listing walks the descriptions twice, first to size the reply and then to fill it, so
// both walks must stop at the same description.
constexpr uint64_t readtocs_max = static_cast<uint64_t>(TI_MAX_DISKS) * TOC_DESC_MAX;

// Found: a description of the generation, or a reason; the last one found
// gives the total.  The counts of all descriptions with a generation.
bool find_generation(qor_u32 gen, int *sum, int *total)
{
    // The sum runs over all generations, while the total comes from the last match. With
    // generation 7 (count 10, total 12) and generation 8 (count 3, total 14), a request for 7
    // gives sum 13 and total 12.
    bool found = false;
    *sum = *total = 0;
    for (const toc_desc_elem_t *e = sys_startup_tocs; e != nullptr; e = e->tde_next) {
        const toc_desc_t &d = e->tde_desc;
        // An entry with TOC_REASON_GEN matches whatever generation was asked for.
        if (d.gen == gen || d.gen == TOC_REASON_GEN) {
            found = true;
            *total = static_cast<int>(d.total_pdcount);
        }
        // Entries of generation 0 add nothing to the sum, though a request for 0 still matches
        // them above.
        if (d.gen != 0)
            *sum += static_cast<int>(d.count);
    }
    return found;
}

// The label block of a disk with the new identity; false when the label
// cannot be read.
bool relabelled(const trdl_t *d, const mcts_setlabel_t *r, uint8_t *block)
{
    label_header_t lh;
    if (read_label(d->trdl_node, d->trdl_handle, &lh) != 0)
        return false;
    // The caller reuses one block for all disks, so it is cleared to keep the bytes behind the
    // label zero.
    memset(block, 0, DBLK_UNTAGGED_SZ);
    // A system id of 0 in the request keeps the id on the disk, and an empty name likewise keeps
    // the name.
    if (r->tssl_sysid != 0)
        lh.lh_sysid = r->tssl_sysid;
    if (r->tssl_sysname[0] != '\0') {
        // Clearing first removes the tail of a longer old name: "ab" over "wxyz" leaves "ab" and
        // zeros. A name as long as the field is stored without a terminator.
        memset(lh.lh_sysname, 0, sizeof(lh.lh_sysname));
        memcpy(lh.lh_sysname, r->tssl_sysname, strnlen(r->tssl_sysname, sizeof(lh.lh_sysname)));
    }
    memcpy(block, &lh, sizeof(lh));
    // The checksum is taken from the finished block, so it has to come after the new identity is
    // copied in and before its own field is filled.
    uint32_t crc = build_crc32_label(block, LH_CRC_BYTES);
    memcpy(block + offsetof(label_header_t, lh_crc32), &crc, sizeof(crc));
    return true;
}

} // namespace

extern "C" {

status_t mcall_choosetoc(mcall_t **hdr)
{
    if (mcall_invlen(*hdr, sizeof(mcts_choosetoc_t)))
        return TE_INVALID;
    const auto *r = reinterpret_cast<const mcts_choosetoc_t *>(*hdr);
    toc_info_t &ti = sys_tocinfo;
    qor_u32 gen = r->tsct_tocgen;
    qor_print("Selecting TOC generation %d\n", static_cast<int>(gen));
    // Once a TOC is loaded the choice is settled. Asking for the same generation, or for 0,
    // succeeds without changing anything.
    if (ti.ti_toc != nullptr) {
        if (gen == 0 || gen == ti.ti_tocgen)
            return TE_PASS;
        return wextor_call_fails(*hdr, TE_INVALID, "Already chose TOC.");
    }
    int sum = 0, total = 0;
    bool found = find_generation(gen, &sum, &total);
    // Generation 0 names no particular TOC, so finding no match is an error only for a nonzero
    // number.
    if (gen != 0 && !found) {
        snprintf((*hdr)->mc_ertxt, sizeof((*hdr)->mc_ertxt), "Could not find TOC with generation number %u.",
                 gen);
        return TE_INVALID;
    }
    // The quorum test is passed over in two cases: the server is already in manual startup, or the
    // request sets its override.
    if (!ti.ti_manual_startup && !r->tsct_ovrd && !above_pfail_threshold(sum, total)) {
        return wextor_call_fails(
            *hdr, TE_INVALID,
            "Insufficient TOC PDs seen; system would shut down again due to loss of TOC quorum.");
    }
    ti.ti_tocgen = gen;
    ti.ti_manual_startup = 0;
    ti.ti_early_pfail_start = 1;
    ti.ti_need_all_nodes_incase_of_pf_passed = 1;
    // The broadcast comes after the four fields are set, so that a woken waiter finds the whole
    // choice.
    qor_cv_broadcast(&toc_cv);
    return TE_PASS;
}

status_t mcall_ts_setlabel(mcall_t **hdr)
{
    if (mcall_invlen(*hdr, sizeof(mcts_setlabel_t)))
        return TE_INVALID;
    if (sys_tocinfo.ti_state != TS_INITING) {
        return wextor_call_fails(*hdr, TE_FAIL, "Can only be done when system has not yet started.");
    }
    const auto *r = reinterpret_cast<const mcts_setlabel_t *>(*hdr);
    trdl_t *disks = build_list_of_pds();
    int written = 0, failed = 0;
    uint8_t block[DBLK_UNTAGGED_SZ];
    for (const trdl_t *d = disks; d != nullptr; d = d->trdl_next) {
        // A disk whose label cannot be read is left alone and counts as neither written nor
        // failed, so TE_PASS does not mean that every disk was relabelled.
        if (!relabelled(d, r, block))
            continue;
        // Counts attempts, failed ones included: five attempts with two errors report "2 of 5".
        written++;
        // A non-null result is an error buffer that belongs to this loop and is released with
        // ioctl_free.
        void *err =
            node_handle_write(d->trdl_node, d->trdl_handle, 0, block, DBLK_UNTAGGED_SZ, 1, TOC_LABEL_BLOCK);
        if (err != nullptr) {
            failed++;
            ioctl_free(&err);
        }
    }
    free_list_of_pds(disks);
    if (failed == 0)
        return TE_PASS;
    snprintf((*hdr)->mc_ertxt, sizeof((*hdr)->mc_ertxt), "Label write failed on %d of %d disks.", failed,
             written);
    return TE_FAIL;
}

status_t mcall_getreadtocs(mcall_t **hdr)
{
    // A 64-bit sum, checked against readtocs_max before it enters the size calculation.
    uint64_t count = 0;
    int n = 0;
    for (const toc_desc_elem_t *e = sys_startup_tocs; e != nullptr && n < TOC_DESC_MAX; e = e->tde_next, n++)
        count += e->tde_desc.count;
    if (count > readtocs_max) {
        return wextor_call_fails(*hdr, TE_INVALID, "Too many TOC disks to list.");
    }
    size_t size = sizeof(mc_getreadtocs_t) + count * sizeof(toc_disk_t);
    realloc_reply_n(hdr, (size + 63) / 64 * 64, sizeof(mcall_t));
    auto *r = reinterpret_cast<mc_getreadtocs_t *>(*hdr);
    // Everything behind the call header is cleared, because the disk lists may hold fewer entries
    // than the counts promised. Counts of 3 and 2 with lists of 3 and 1 give grt_count 5, four
    // filled rows and one row of zeros.
    memset(reinterpret_cast<char *>(r) + sizeof(mcall_t), 0, size - sizeof(mcall_t));
    r->grt_hdr.mc_size = static_cast<qor_u32>(size);
    r->grt_hdr.mc_opcode = static_cast<mcops_e_t>(548);
    r->grt_count = static_cast<qor_u32>(count);
    uint64_t filled = 0;
    qor_u32 i = 0;
    // The limit on filled keeps a disk list longer than its count from writing past the rows that
    // were sized above.
    for (const toc_desc_elem_t *e = sys_startup_tocs; e != nullptr && i < TOC_DESC_MAX; e = e->tde_next, i++)
        for (const desc_dsklst_t *dl = e->tde_disks; dl != nullptr && filled < count; dl = dl->dl_next) {
            toc_disk_t &t = r->grt_details[filled++];
            // The id is the position of the description in the list, not its generation.
            t.td_toc_id = i;
            t.td_wwn = dl->dl_disk->trdl_wwn;
            t.td_ports[0] = dl->dl_disk->trdl_ports[0];
            t.td_ports[1] = dl->dl_disk->trdl_ports[1];
        }
    return TE_PASS;
}

} // extern "C"
