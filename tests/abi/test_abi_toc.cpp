// The TOC server's kernel records against the simulator's mirrors: every
// command it sends, every request and buffer it reads.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include "qorsim/ld.h"
#include "qorsim/toc.h"
#include "toc_kinfo.h"
#include "toc_ldcalls.h"
#include "toc_vwrite.h"
#include "wextor_ldcmd.h"

// Offset and width of a field, size of a record.
#define SAME_FIELD(sys, sim, f) \
    static_assert(offsetof(sys, f) == offsetof(sim, f) && sizeof(sys::f) == sizeof(sim::f), #sys "." #f)
// Field checks see only the members they name; comparing the total size can also catch a member
// added at the end or a change in trailing padding, which would shift each later element where
// records lie back to back. Neither macro compares types, so a signed and an unsigned member of
// the same width pass.
#define SAME_RECORD(sys, sim) static_assert(sizeof(sys) == sizeof(sim), #sys)

// The kernels' TOC buffers: the memory log handed over and the settings.
static_assert(offsetof(toclog_info_t, tli_buf) == offsetof(qorsim_toclog_info_t, tli_buf));
// From here on both position and width must agree. The check on tli_buf above covers its position
// alone, so the two sides may declare that member differently as long as it starts at the same
// byte.
SAME_FIELD(toclog_info_t, qorsim_toclog_info_t, tli_type);
SAME_FIELD(toclog_info_t, qorsim_toclog_info_t, tli_node);
SAME_FIELD(toclog_info_t, qorsim_toclog_info_t, tli_online);
SAME_FIELD(toclog_info_t, qorsim_toclog_info_t, tli_recn);
SAME_FIELD(toclog_info_t, qorsim_toclog_info_t, tli_last_log_offset);
SAME_FIELD(toclog_info_t, qorsim_toclog_info_t, tli_generation);
SAME_FIELD(toclog_info_t, qorsim_toclog_info_t, tli_update_offset);
SAME_FIELD(toclog_info_t, qorsim_toclog_info_t, tli_update_len);
SAME_FIELD(toclog_info_t, qorsim_toclog_info_t, tli_online_nodes);
SAME_RECORD(qor_wextor_info_t, qorsim_wextor_info_t);
SAME_FIELD(qor_wextor_info_t, qorsim_wextor_info_t, info_set);
SAME_FIELD(qor_wextor_info_t, qorsim_wextor_info_t, startup_pct);
SAME_FIELD(qor_wextor_info_t, qorsim_wextor_info_t, pfail_pct);
SAME_FIELD(qor_wextor_info_t, qorsim_wextor_info_t, warn_pct);
SAME_FIELD(qor_wextor_info_t, qorsim_wextor_info_t, err_pct);
SAME_FIELD(qor_wextor_info_t, qorsim_wextor_info_t, sysid);
SAME_FIELD(qor_wextor_info_t, qorsim_wextor_info_t, quadport);
SAME_FIELD(qor_wextor_info_t, qorsim_wextor_info_t, sysname);
SAME_FIELD(qor_wextor_info_t, qorsim_wextor_info_t, cur_gen);
SAME_FIELD(qor_wextor_info_t, qorsim_wextor_info_t, valid_toc);
// The reserved bytes are compared like a used field. If one member grew by 4 bytes and this one
// shrank by 4, the record size would stay the same, and only the field checks would stop the
// build.
SAME_FIELD(qor_wextor_info_t, qorsim_wextor_info_t, reserved);
SAME_RECORD(wextor_info_t, qorsim_ts_info_t);
// The payload has a different name on each side, and SAME_FIELD uses one name for both, so the
// offsets are compared by hand. This leaves the width of the member to the record size check
// above.
static_assert(offsetof(wextor_info_t, wi_info) == offsetof(qorsim_ts_info_t, ts_info));

// The vector write of the disk-write engine.
SAME_RECORD(vioctl_t, qorsim_vioctl_t);
// Only the start of this member has to agree, together with the size of the whole record. Its
// declared type may differ between the two sides.
static_assert(offsetof(vioctl_t, vio_block_offset) == offsetof(qorsim_vioctl_t, vio_block_offset));
SAME_RECORD(pd_vioctl_t, qorsim_pd_vioctl_t);
static_assert(offsetof(pd_vioctl_t, pdvio_time) == offsetof(qorsim_pd_vioctl_t, pdvio_time));

// Logical-disk descriptions (calls 539 and 543).
SAME_RECORD(ldchunk_io_t, qorsim_ldchunk_io_t);
SAME_FIELD(ldchunk_io_t, qorsim_ldchunk_io_t, ldch_pdid);
SAME_FIELD(ldchunk_io_t, qorsim_ldchunk_io_t, ldch_cstate);
SAME_FIELD(ldchunk_io_t, qorsim_ldchunk_io_t, ldch_pdchunk);
SAME_FIELD(ldchunk_io_t, qorsim_ldchunk_io_t, ldch_offsetmb);
// The flags are compared as one unit: this fixes where they lie and how wide they are, but says
// nothing about the meaning of a single bit.
SAME_FIELD(ldchunk_io_t, qorsim_ldchunk_io_t, ldch_bits);
SAME_FIELD(ldchunk_io_t, qorsim_ldchunk_io_t, ldch_lgtime);
SAME_FIELD(ldchunk_io_t, qorsim_ldchunk_io_t, ldch_statereq);
SAME_FIELD(ldchunk_io_t, qorsim_ldchunk_io_t, ldch_bu_holdoffio);
// Layout checks cannot notice a constant that is renumbered on one side, since offsets and sizes
// stay the same. The values are therefore compared on their own.
static_assert(LDCH_STATSON == QORSIM_LDCH_STATSON && LDCH_PREFREC == QORSIM_LDCH_PREFREC);
SAME_RECORD(newbk_entry_t, qorsim_newbk_entry_t);
SAME_FIELD(newbk_entry_t, qorsim_newbk_entry_t, nb_len);
SAME_FIELD(newbk_entry_t, qorsim_newbk_entry_t, nb_ldid);
// Owner and backups need a check each: two members of equal width could trade places without
// changing the record size. The offsets would then differ, and the failed assertion names the
// record and the field.
SAME_FIELD(newbk_entry_t, qorsim_newbk_entry_t, nb_owner);
SAME_FIELD(newbk_entry_t, qorsim_newbk_entry_t, nb_backup);
SAME_FIELD(newbk_entry_t, qorsim_newbk_entry_t, nb_backup2);
SAME_FIELD(newbk_entry_t, qorsim_newbk_entry_t, nb_backup3);
SAME_FIELD(newbk_entry_t, qorsim_newbk_entry_t, nb_chlog);
SAME_FIELD(newbk_entry_t, qorsim_newbk_entry_t, nb_prilist);
SAME_FIELD(newbk_entry_t, qorsim_newbk_entry_t, nb_ldchcount);

// State changes: owner query, hold-offs, states and the kernel's requests.
SAME_RECORD(ldowner_t, qorsim_ldowner_t);
SAME_FIELD(ldowner_t, qorsim_ldowner_t, lo_id);
SAME_FIELD(ldowner_t, qorsim_ldowner_t, lo_owner);
SAME_FIELD(ldowner_t, qorsim_ldowner_t, lo_backup);
SAME_FIELD(ldowner_t, qorsim_ldowner_t, lo_was_missing);
SAME_RECORD(csbhio_t, qorsim_csbhio_t);
SAME_FIELD(csbhio_t, qorsim_csbhio_t, csb_ldid);
SAME_FIELD(csbhio_t, qorsim_csbhio_t, csb_chnum);
SAME_FIELD(csbhio_t, qorsim_csbhio_t, csb_pdid);
SAME_FIELD(csbhio_t, qorsim_csbhio_t, csb_pdch);
SAME_FIELD(csbhio_t, qorsim_csbhio_t, csb_state);
SAME_FIELD(csbhio_t, qorsim_csbhio_t, csb_is_owner);
SAME_FIELD(csbhio_t, qorsim_csbhio_t, csb_ld_notdefined);
SAME_RECORD(chsetst_t, qorsim_chsetst_t);
SAME_FIELD(chsetst_t, qorsim_chsetst_t, cst_ldid);
SAME_FIELD(chsetst_t, qorsim_chsetst_t, cst_pdch);
SAME_FIELD(chsetst_t, qorsim_chsetst_t, cst_state);
SAME_FIELD(chsetst_t, qorsim_chsetst_t, cst_lgtime);
SAME_FIELD(chsetst_t, qorsim_chsetst_t, cst_logld);
// C++ does not allow offsetof on a bit field, so the server's side gives the start of its flags as
// a constant, while the mirror has a plain member there. The test at the end reads the flags
// through the same constant, so its result means something only while this assertion holds.
static_assert(CHSETST_BITS_OFFSET == offsetof(qorsim_chsetst_t, cst_bits));
SAME_RECORD(ldrbhio_t, qorsim_ldrbhio_t);
SAME_FIELD(ldrbhio_t, qorsim_ldrbhio_t, ldb_ldid);
SAME_FIELD(ldrbhio_t, qorsim_ldrbhio_t, ldb_state);
SAME_FIELD(ldrbhio_t, qorsim_ldrbhio_t, ldb_setnum);
SAME_FIELD(ldrbhio_t, qorsim_ldrbhio_t, ldb_is_owner);
SAME_FIELD(ldrbhio_t, qorsim_ldrbhio_t, ldb_ld_notdefined);
SAME_RECORD(ldrsetst_t, qorsim_ldrsetst_t);
SAME_FIELD(ldrsetst_t, qorsim_ldrsetst_t, lrs_ldid);
SAME_FIELD(ldrsetst_t, qorsim_ldrsetst_t, lrs_set_num);
SAME_FIELD(ldrsetst_t, qorsim_ldrsetst_t, lrs_set_st);
SAME_FIELD(ldrsetst_t, qorsim_ldrsetst_t, lrs_was_missing);
SAME_RECORD(evt_chstcr_t, qorsim_evt_chstcr_t);
SAME_FIELD(evt_chstcr_t, qorsim_evt_chstcr_t, chstcr_ldpos);
SAME_FIELD(evt_chstcr_t, qorsim_evt_chstcr_t, chstcr_pdpos);
SAME_FIELD(evt_chstcr_t, qorsim_evt_chstcr_t, chstcr_owner);
SAME_FIELD(evt_chstcr_t, qorsim_evt_chstcr_t, chstcr_newst);
SAME_FIELD(evt_chstcr_t, qorsim_evt_chstcr_t, chstcr_status);
SAME_FIELD(evt_chstcr_t, qorsim_evt_chstcr_t, chstcr_choff);
SAME_RECORD(evt_ldrstcr_t, qorsim_evt_ldrstcr_t);
SAME_FIELD(evt_ldrstcr_t, qorsim_evt_ldrstcr_t, ldrstcr_setnum);
SAME_FIELD(evt_ldrstcr_t, qorsim_evt_ldrstcr_t, ldrstcr_owner);
SAME_FIELD(evt_ldrstcr_t, qorsim_evt_ldrstcr_t, ldrstcr_oldst);
SAME_FIELD(evt_ldrstcr_t, qorsim_evt_ldrstcr_t, ldrstcr_status);
SAME_RECORD(evt_medfail_t, qorsim_evt_word2_t);
// The mirror for this event is a general two-word record, so the member names differ and the macro
// cannot be used. The failed disk's id must be the first thing compared with w0, as the model has
// no named field for it.
static_assert(offsetof(evt_medfail_t, mf_pdid) == offsetof(qorsim_evt_word2_t, w0));
// For the ping, the server's side has a byte offset instead of a struct member. It must point at
// the same w0 that the media failure uses, because both events share one mirror record.
static_assert(EVT_WEXTOR_PING_COUNT == offsetof(qorsim_evt_word2_t, w0));
// Event codes are checked next to the layouts because a matching record is of no use under a
// different code: the receiver would take it for another event or not know it.
static_assert(EVT_CHSTCR_WEXTOR == QORSIM_EVT_CHSTCR_WEXTOR &&
              EVT_LDRSTCR_WEXTOR == QORSIM_EVT_LDRSTCR_WEXTOR && EVT_MEDERR == QORSIM_EVT_MEDERR &&
              EVT_WEXTOR_PING == QORSIM_EVT_WEXTOR_PING);

// Relocation commits (call 540).
SAME_RECORD(chqburrq_t, qorsim_chqburrq_t);
// The header is compared as a whole, by position and width; its inner members are not looked at
// here. Each request record repeats this check for its own header, because nothing in one record
// fixes where another one places it.
SAME_FIELD(chqburrq_t, qorsim_chqburrq_t, chb_hdr);
SAME_FIELD(chqburrq_t, qorsim_chqburrq_t, chb_ldid);
SAME_FIELD(chqburrq_t, qorsim_chqburrq_t, chb_ldch);
SAME_FIELD(chqburrq_t, qorsim_chqburrq_t, chb_ldnotfound);
SAME_FIELD(chqburrq_t, qorsim_chqburrq_t, chb_isowner);
SAME_FIELD(chqburrq_t, qorsim_chqburrq_t, chb_rrqfound);
SAME_RECORD(chqstate_t, qorsim_chqstate_t);
SAME_FIELD(chqstate_t, qorsim_chqstate_t, cqt_hdr);
SAME_FIELD(chqstate_t, qorsim_chqstate_t, cqt_ldid);
SAME_FIELD(chqstate_t, qorsim_chqstate_t, cqt_ldch);
SAME_FIELD(chqstate_t, qorsim_chqstate_t, cqt_pdid);
SAME_FIELD(chqstate_t, qorsim_chqstate_t, cqt_pdch);
SAME_FIELD(chqstate_t, qorsim_chqstate_t, cqt_state);
SAME_FIELD(chqstate_t, qorsim_chqstate_t, cqt_ldnotfound);
SAME_RECORD(setuprel_t, qorsim_setuprel_t);
SAME_FIELD(setuprel_t, qorsim_setuprel_t, sr_hdr);
SAME_FIELD(setuprel_t, qorsim_setuprel_t, sr_ldid);
SAME_FIELD(setuprel_t, qorsim_setuprel_t, sr_chnum);
SAME_FIELD(setuprel_t, qorsim_setuprel_t, sr_chunk);

// The volumes of a RAID set (call 541).
SAME_RECORD(ldrmarkvv_t, qorsim_ldrmarkvv_t);
SAME_FIELD(ldrmarkvv_t, qorsim_ldrmarkvv_t, lrm_hdr);
SAME_FIELD(ldrmarkvv_t, qorsim_ldrmarkvv_t, lrm_ldid);
SAME_FIELD(ldrmarkvv_t, qorsim_ldrmarkvv_t, lrm_setnum);
SAME_FIELD(ldrmarkvv_t, qorsim_ldrmarkvv_t, lrm_rsstate);
SAME_FIELD(ldrmarkvv_t, qorsim_ldrmarkvv_t, lrm_ld_count);
SAME_FIELD(ldrmarkvv_t, qorsim_ldrmarkvv_t, lrm_vv_count);
// Each side keeps this value as a constant of its own, so a change to one of them would alter
// neither a member offset nor the record size. Change both together.
static_assert(LDRMARKVV_LIST == QORSIM_MARKVV_LIST);

// The consistency check.
SAME_RECORD(lcchunk_t, qorsim_lcchunk_t);
SAME_FIELD(lcchunk_t, qorsim_lcchunk_t, lcc_cstate);
SAME_FIELD(lcchunk_t, qorsim_lcchunk_t, lcc_statereq);
SAME_FIELD(lcchunk_t, qorsim_lcchunk_t, lcc_bu_holdoffio);
SAME_FIELD(lcchunk_t, qorsim_lcchunk_t, lcc_reqstate);
SAME_FIELD(lcchunk_t, qorsim_lcchunk_t, lcc_postreqstate);
SAME_FIELD(lcchunk_t, qorsim_lcchunk_t, lcc_backup_holdoffio);
SAME_FIELD(lcchunk_t, qorsim_lcchunk_t, lcc_arcnt_holdoffio);
SAME_FIELD(lcchunk_t, qorsim_lcchunk_t, lcc_errhandled_sreq);
SAME_FIELD(lcchunk_t, qorsim_lcchunk_t, lcc_pbdone_sreq);
SAME_FIELD(lcchunk_t, qorsim_lcchunk_t, lcc_prs_holdoffio);
SAME_RECORD(ldconcheck_t, qorsim_ldconcheck_t);
SAME_FIELD(ldconcheck_t, qorsim_ldconcheck_t, lc_hdr);
SAME_FIELD(ldconcheck_t, qorsim_ldconcheck_t, lc_ldid);
SAME_FIELD(ldconcheck_t, qorsim_ldconcheck_t, lc_owner);
SAME_FIELD(ldconcheck_t, qorsim_ldconcheck_t, lc_backup);
SAME_FIELD(ldconcheck_t, qorsim_ldconcheck_t, lc_backup2);
SAME_FIELD(ldconcheck_t, qorsim_ldconcheck_t, lc_backup3);
SAME_FIELD(ldconcheck_t, qorsim_ldconcheck_t, lc_state);
SAME_FIELD(ldconcheck_t, qorsim_ldconcheck_t, lc_keep_pinned);
SAME_FIELD(ldconcheck_t, qorsim_ldconcheck_t, lc_chunkcount);
SAME_FIELD(ldconcheck_t, qorsim_ldconcheck_t, lc_ioflag);
SAME_FIELD(ldconcheck_t, qorsim_ldconcheck_t, lc_not_defined);
// The server's side declares the chunk entries as a member, while the simulator knows only the
// offset at which they begin. A field added before them moves the member but not the constant, and
// the build stops here until both agree.
static_assert(offsetof(ldconcheck_t, lc_chunks) == QORSIM_CONCHECK_CHUNKS);

// The resync after a failover start.
SAME_RECORD(ldresync_entry_t, qorsim_ldresync_entry_t);
SAME_FIELD(ldresync_entry_t, qorsim_ldresync_entry_t, lr_ldid);
SAME_FIELD(ldresync_entry_t, qorsim_ldresync_entry_t, lr_logld);
SAME_FIELD(ldresync_entry_t, qorsim_ldresync_entry_t, lr_state);
SAME_FIELD(ldresync_entry_t, qorsim_ldresync_entry_t, lr_keep_pinned);
SAME_FIELD(ldresync_entry_t, qorsim_ldresync_entry_t, lr_writethru);
SAME_FIELD(ldresync_entry_t, qorsim_ldresync_entry_t, lr_chunkval);
SAME_FIELD(ldresync_entry_t, qorsim_ldresync_entry_t, lr_chunkkrn);
SAME_FIELD(ldresync_entry_t, qorsim_ldresync_entry_t, lr_chunkcnt);
SAME_FIELD(ldresync_entry_t, qorsim_ldresync_entry_t, lr_ioflag);
SAME_FIELD(ldresync_entry_t, qorsim_ldresync_entry_t, lr_owner);
SAME_FIELD(ldresync_entry_t, qorsim_ldresync_entry_t, lr_backup);
SAME_FIELD(ldresync_entry_t, qorsim_ldresync_entry_t, lr_bits);
SAME_RECORD(ldrset_t, qorsim_ldrset_t);
SAME_FIELD(ldrset_t, qorsim_ldrset_t, ldr_rsstate);
SAME_FIELD(ldrset_t, qorsim_ldrset_t, ldr_bhio);
SAME_FIELD(ldrset_t, qorsim_ldrset_t, ldr_reqstate);
SAME_RECORD(ldrsetresync_entry_t, qorsim_ldrsetresync_entry_t);
// The names lr_ldid, lr_owner, lr_backup and lr_bits also occur in ldresync_entry_t, but they
// belong to a separate record with its own layout. The checks above therefore prove nothing about
// these.
SAME_FIELD(ldrsetresync_entry_t, qorsim_ldrsetresync_entry_t, lr_ldid);
SAME_FIELD(ldrsetresync_entry_t, qorsim_ldrsetresync_entry_t, lr_concheck);
SAME_FIELD(ldrsetresync_entry_t, qorsim_ldrsetresync_entry_t, lr_owner);
SAME_FIELD(ldrsetresync_entry_t, qorsim_ldrsetresync_entry_t, lr_backup);
SAME_FIELD(ldrsetresync_entry_t, qorsim_ldrsetresync_entry_t, lr_bits);
SAME_FIELD(ldrsetresync_entry_t, qorsim_ldrsetresync_entry_t, lr_setval);
SAME_FIELD(ldrsetresync_entry_t, qorsim_ldrsetresync_entry_t, lr_setkrn);
SAME_FIELD(ldrsetresync_entry_t, qorsim_ldrsetresync_entry_t, lr_setcnt);
// The entries for logical disks and those for RAID sets have separate not-defined constants. Each
// is held to its own mirror, so the two may differ from one another but not from the simulator.
static_assert(LR_NOT_DEFINED == QORSIM_LR_NOT_DEFINED && LRR_NOT_DEFINED == QORSIM_LRR_NOT_DEFINED);

namespace {

// The chsetst_t bit fields sit in the word the kernel model reads.
TEST(LdCommandBits, ChunkletStateFlags)
{
    // The order of bit fields within a word is left to the implementation, so this needs a
    // run-time check. Starting from all zeros matters, because the comparisons below are on the
    // whole word.
    chsetst_t c{};
    c.cst_to_owner = 1;
    c.cst_was_missing = 1;
    uint32_t w;
    // A bit field has no address, so the word is found by its byte offset. Copying it out with
    // memcpy avoids reading the struct through a pointer of another type.
    memcpy(&w, reinterpret_cast<const uint8_t *>(&c) + CHSETST_BITS_OFFSET, sizeof w);
    // Equality is stricter than testing the two masks: a further bit set anywhere in the 32-bit
    // word fails too.
    EXPECT_EQ(w, QORSIM_CST_TO_OWNER | QORSIM_CST_WAS_MISSING);
    // Without this reset the two earlier flags would still be set, and the word could not equal
    // the single mask expected next.
    c = {};
    c.cst_is_reltgt = 1;
    memcpy(&w, reinterpret_cast<const uint8_t *>(&c) + CHSETST_BITS_OFFSET, sizeof w);
    EXPECT_EQ(w, QORSIM_CST_IS_RELTGT);
}

} // namespace
