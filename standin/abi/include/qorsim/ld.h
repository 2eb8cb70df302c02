/*
 * Mirrored layouts of the logical-disk commands of the kernels: the batch
 * definition (LDCMD_NEWBK_BATCH), owner query, chunklet and set hold-offs
 * and states, the relocation queries and set-up, volume marking, the
 * consistency check and the two resync buffers; and the payloads of the
 * kernel's requests to the TOC server (events 10, 178, 216 and 265).
 * Offsets that the system leaves open are fixed here: u32 fields packed in
 * their order, the u8 groups as named. Little-endian. C and C++.
 */
#ifndef QORSIM_LD_H
#define QORSIM_LD_H

#include "qorsim/layouts.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Chunklet states (chstate_e) and RAID-set states (rset_state_e). */
enum qorsim_chstate {
    /* These values are plain ordinals, not bit flags: FAILED is 2 and LOGGING is 3, so masking
       would mix states up. Compare with equality. A zeroed state field reads as NONE. */
    QORSIM_CS_NONE = 0,
    QORSIM_CS_NORMAL = 1,
    QORSIM_CS_FAILED = 2,
    QORSIM_CS_LOGGING = 3,
    QORSIM_CS_PLAYBACK = 4,
    QORSIM_CS_PASSTHRU = 5,
    QORSIM_CS_PINNED = 6,
    QORSIM_CS_PINNED_PLAYBACK = 7,
    QORSIM_CS_SVCMAG = 8
};
/* Set states are numbered apart from chunklet states. Only 0 and 1 mean the same in both enums:
   PINNED is 2 here but 6 for a chunklet, and PLAYBACK is 3 here but 4 there, so a state must be
   translated by name and not copied across. */
enum qorsim_rsstate {
    QORSIM_RS_NONE = 0,
    QORSIM_RS_NORMAL = 1,
    QORSIM_RS_PINNED = 2,
    QORSIM_RS_PLAYBACK = 3
};

/* ldchunk_io_t (28 bytes). */
#define QORSIM_LDCH_STATSON 0x1u
/* The preferred-record bit is 0x2 in a chunklet's ldch_bits, while the similarly named
   QORSIM_LR_PREFREC_SET is 0x1 in a resync entry's lr_bits. The masks are not interchangeable. */
#define QORSIM_LDCH_PREFREC 0x2u
/* This record is shared: the batch definition and the LDCMD_RESYNC entries carry arrays of it, and
   LDCMD_SETUPREL embeds one. A change here moves data in all three, and the 28-byte stride is also
   part of nb_len. */
typedef struct qorsim_ldchunk_io {
    uint32_t ldch_pdid;
    uint8_t ldch_cstate;
    /* Explicit padding brings ldch_pdchunk to offset 8, where the compiler would align a u32
       anyway. Naming the bytes lets a sender clear them instead of leaking stack contents. */
    uint8_t ldch_pad[3];
    uint32_t ldch_pdchunk;
    uint32_t ldch_offsetmb;
    uint32_t ldch_bits; /* QORSIM_LDCH_STATSON, QORSIM_LDCH_PREFREC */
    uint32_t ldch_lgtime;
    uint8_t ldch_statereq;
    uint8_t ldch_bu_holdoffio;
    uint8_t ldch_pad2[2];
} qorsim_ldchunk_io_t;

/* The structs carry no packing attribute, so the layout rests on natural alignment plus the named
   pads. These assertions stop the build if a field is added, widened or moved, before a wrong
   layout can reach the other side. */
QORSIM_STATIC_ASSERT(sizeof(qorsim_ldchunk_io_t) == 28, "ldchunk_io_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldchunk_io_t, ldch_cstate) == 4, "ldch_cstate");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldchunk_io_t, ldch_pdchunk) == 8, "ldch_pdchunk");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldchunk_io_t, ldch_offsetmb) == 12, "ldch_offsetmb");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldchunk_io_t, ldch_bits) == 16, "ldch bits");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldchunk_io_t, ldch_lgtime) == 20, "ldch_lgtime");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldchunk_io_t, ldch_statereq) == 24, "ldch_statereq");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldchunk_io_t, ldch_bu_holdoffio) == 25, "ldch_bu_holdoffio");

/* ---- LDCMD_NEWBK_BATCH: nb_noflush at 592, entries from 596 to io_len ---- */

#define QORSIM_NEWBK_ENTRIES 596u
/* Fixed head of a variable-length entry. The chunklet records start 56 bytes in, and the set
   states start at 56 + 28 x nb_ldchcount, so the count must be read before the states can be
   found. */
typedef struct qorsim_newbk_entry {
    /* The number of sets has no field of its own; it is what remains of the length. With 4
       chunklets and nb_len 170, 170 - 56 - 112 leaves 2 sets. Check that nb_len is at least 56 +
       28 x nb_ldchcount first, or the unsigned subtraction wraps. The length need not be a
       multiple of four, so a position reached by adding it may be misaligned for direct u32
       access. */
    uint32_t nb_len; /* 56 + 28 x chunklets + one byte per set */
    uint32_t nb_ldid;
    /* The four node fields take 8 bytes each, filling offsets 8 to 39. LDCMD_GETOWNER and
       LDCMD_CONCHECK carry owner and backup as single bytes, so the two forms cannot be copied
       over each other. */
    qorsim_clus_t nb_owner;
    qorsim_clus_t nb_backup;
    qorsim_clus_t nb_backup2;
    qorsim_clus_t nb_backup3;
    uint32_t nb_chlog;
    uint8_t nb_prilist[8];
    /* Bound this count against nb_len before multiplying by 28: in 32-bit arithmetic a large count
       wraps and could pass a check made on the product alone. */
    uint32_t nb_ldchcount;
    /* nb_ldchcount x qorsim_ldchunk_io_t, then one u8 state per set */
} qorsim_newbk_entry_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_newbk_entry_t) == 56, "newbk_entry_t head size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_newbk_entry_t, nb_ldid) == 4, "nb_ldid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_newbk_entry_t, nb_owner) == 8, "nb_owner");
QORSIM_STATIC_ASSERT(offsetof(qorsim_newbk_entry_t, nb_backup) == 16, "nb_backup");
QORSIM_STATIC_ASSERT(offsetof(qorsim_newbk_entry_t, nb_backup2) == 24, "nb_backup2");
QORSIM_STATIC_ASSERT(offsetof(qorsim_newbk_entry_t, nb_backup3) == 32, "nb_backup3");
QORSIM_STATIC_ASSERT(offsetof(qorsim_newbk_entry_t, nb_chlog) == 40, "nb_chlog");
QORSIM_STATIC_ASSERT(offsetof(qorsim_newbk_entry_t, nb_prilist) == 44, "nb_prilist");
QORSIM_STATIC_ASSERT(offsetof(qorsim_newbk_entry_t, nb_ldchcount) == 52, "nb_ldchcount");

/* ---- LDCMD_GETOWNER (600) ---- */

typedef struct qorsim_ldowner {
    /* The common header fills the first 592 bytes, which is why command fields begin at offset 592
       throughout. If its size changed, the offset assertions of every command struct here would
       fail together. */
    qorsim_iohdr_t lo_hdr;
    uint32_t lo_id;
    uint8_t lo_owner;
    uint8_t lo_backup;
    uint8_t lo_was_missing;
    uint8_t lo_pad;
} qorsim_ldowner_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_ldowner_t) == 600, "ldowner size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldowner_t, lo_id) == 592, "lo_id");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldowner_t, lo_owner) == 596, "lo_owner");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldowner_t, lo_backup) == 597, "lo_backup");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldowner_t, lo_was_missing) == 598, "lo_was_missing");

/* ---- CHCMD_SBHIO / CHCMD_CBHIO (624) ---- */

typedef struct qorsim_csbhio {
    qorsim_iohdr_t csb_hdr;
    /* The five words from here to csb_state sit at the same offsets, 592 to 608, as the first five
       of qorsim_chsetst_t. The layouts part at 612, where this one has csb_is_owner and the other
       has cst_lgtime. */
    uint32_t csb_ldid;
    uint32_t csb_chnum;
    uint32_t csb_pdid;
    uint32_t csb_pdch;
    uint32_t csb_state;
    uint32_t csb_is_owner;
    uint32_t csb_ld_notdefined;
    /* Fills bytes 620 to 623 and makes the total 624, the same as CHCMD_STATE. The size alone
       therefore does not tell the two commands apart. */
    uint32_t csb_pad;
} qorsim_csbhio_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_csbhio_t) == 624, "csbhio size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_csbhio_t, csb_ldid) == 592, "csb_ldid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_csbhio_t, csb_chnum) == 596, "csb_chnum");
QORSIM_STATIC_ASSERT(offsetof(qorsim_csbhio_t, csb_pdid) == 600, "csb_pdid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_csbhio_t, csb_pdch) == 604, "csb_pdch");
QORSIM_STATIC_ASSERT(offsetof(qorsim_csbhio_t, csb_state) == 608, "csb_state");
QORSIM_STATIC_ASSERT(offsetof(qorsim_csbhio_t, csb_is_owner) == 612, "csb_is_owner");
QORSIM_STATIC_ASSERT(offsetof(qorsim_csbhio_t, csb_ld_notdefined) == 616, "csb_ld_notdefined");

/* ---- CHCMD_STATE (624) ---- */

#define QORSIM_CST_TO_OWNER    0x1u
/* The cst_bits masks combine freely: a value of 0x5 means TO_OWNER and WAS_MISSING together, so
   test each bit and not the whole word. */
#define QORSIM_CST_IS_RELTGT   0x2u
#define QORSIM_CST_WAS_MISSING 0x4u
typedef struct qorsim_chsetst {
    qorsim_iohdr_t cst_hdr;
    uint32_t cst_ldid;
    uint32_t cst_chnum;
    uint32_t cst_pdid;
    uint32_t cst_pdch;
    uint32_t cst_state;
    uint32_t cst_lgtime;
    uint32_t cst_logld;
    uint32_t cst_bits; /* QORSIM_CST_* */
} qorsim_chsetst_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_chsetst_t) == 624, "chsetst size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_chsetst_t, cst_ldid) == 592, "cst_ldid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_chsetst_t, cst_chnum) == 596, "cst_chnum");
QORSIM_STATIC_ASSERT(offsetof(qorsim_chsetst_t, cst_pdid) == 600, "cst_pdid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_chsetst_t, cst_pdch) == 604, "cst_pdch");
QORSIM_STATIC_ASSERT(offsetof(qorsim_chsetst_t, cst_state) == 608, "cst_state");
QORSIM_STATIC_ASSERT(offsetof(qorsim_chsetst_t, cst_lgtime) == 612, "cst_lgtime");
QORSIM_STATIC_ASSERT(offsetof(qorsim_chsetst_t, cst_logld) == 616, "cst_logld");
QORSIM_STATIC_ASSERT(offsetof(qorsim_chsetst_t, cst_bits) == 620, "cst bits");

/* ---- LDCMD_SBHIO / LDCMD_CBHIO (616) ---- */

typedef struct qorsim_ldrbhio {
    qorsim_iohdr_t ldb_hdr;
    uint32_t ldb_ldid;
    /* Here the state comes before the set number, at 596 and 600. LDCMD_RSETST and LDCMD_MARKVV
       have the set number at 596 and a state at 600, so the order must not be carried over from
       one to another. */
    uint32_t ldb_state;
    uint32_t ldb_setnum;
    uint32_t ldb_is_owner;
    uint32_t ldb_ld_notdefined;
    uint32_t ldb_pad;
} qorsim_ldrbhio_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_ldrbhio_t) == 616, "ldrbhio size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldrbhio_t, ldb_ldid) == 592, "ldb_ldid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldrbhio_t, ldb_state) == 596, "ldb_state");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldrbhio_t, ldb_setnum) == 600, "ldb_setnum");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldrbhio_t, ldb_is_owner) == 604, "ldb_is_owner");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldrbhio_t, ldb_ld_notdefined) == 608, "ldb_ld_notdefined");

/* ---- LDCMD_RSETST (608) ---- */

typedef struct qorsim_ldrsetst {
    qorsim_iohdr_t lrs_hdr;
    uint32_t lrs_ldid;
    uint32_t lrs_set_num;
    /* One byte, unlike the u32 ldb_state. Reading four bytes here would also pick up
       lrs_was_missing and two pad bytes: state 1 with was_missing 1 would read as 0x101. */
    uint8_t lrs_set_st;
    uint8_t lrs_was_missing;
    uint8_t lrs_pad[6];
} qorsim_ldrsetst_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_ldrsetst_t) == 608, "ldrsetst size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldrsetst_t, lrs_ldid) == 592, "lrs_ldid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldrsetst_t, lrs_set_num) == 596, "lrs_set_num");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldrsetst_t, lrs_set_st) == 600, "lrs_set_st");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldrsetst_t, lrs_was_missing) == 601, "lrs_was_missing");

/* ---- CHCMD_QUERY_STATE and CHCMD_QUERY_BURRQ (616) ---- */

typedef struct qorsim_chqstate {
    qorsim_iohdr_t cqt_hdr;
    uint32_t cqt_ldid;
    uint32_t cqt_ldch;
    uint32_t cqt_pdid;
    uint32_t cqt_pdch;
    uint32_t cqt_state;
    /* The not-found word is last here, at 612, but CHCMD_QUERY_BURRQ has its own at 600, where
       this struct keeps cqt_pdid. Both are 616 bytes, so using the wrong struct gives wrong
       answers without a size error. */
    uint32_t cqt_ldnotfound;
} qorsim_chqstate_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_chqstate_t) == 616, "CHCMD_QUERY_STATE size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_chqstate_t, cqt_ldid) == 592, "cqt_ldid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_chqstate_t, cqt_ldch) == 596, "cqt_ldch");
QORSIM_STATIC_ASSERT(offsetof(qorsim_chqstate_t, cqt_pdid) == 600, "cqt_pdid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_chqstate_t, cqt_pdch) == 604, "cqt_pdch");
QORSIM_STATIC_ASSERT(offsetof(qorsim_chqstate_t, cqt_state) == 608, "cqt_state");
QORSIM_STATIC_ASSERT(offsetof(qorsim_chqstate_t, cqt_ldnotfound) == 612, "cqt_ldnotfound");

typedef struct qorsim_chqburrq {
    qorsim_iohdr_t chb_hdr;
    uint32_t chb_ldid;
    uint32_t chb_ldch;
    uint32_t chb_ldnotfound;
    uint32_t chb_isowner;
    uint32_t chb_rrqfound;
    uint32_t chb_pad;
} qorsim_chqburrq_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_chqburrq_t) == 616, "CHCMD_QUERY_BURRQ size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_chqburrq_t, chb_ldid) == 592, "chb_ldid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_chqburrq_t, chb_ldch) == 596, "chb_ldch");
QORSIM_STATIC_ASSERT(offsetof(qorsim_chqburrq_t, chb_ldnotfound) == 600, "chb_ldnotfound");
QORSIM_STATIC_ASSERT(offsetof(qorsim_chqburrq_t, chb_isowner) == 604, "chb_isowner");
QORSIM_STATIC_ASSERT(offsetof(qorsim_chqburrq_t, chb_rrqfound) == 608, "chb_rrqfound");

/* ---- LDCMD_SETUPREL (632) ---- */

typedef struct qorsim_setuprel {
    qorsim_iohdr_t sr_hdr;
    uint32_t sr_ldid;
    uint32_t sr_chnum;
    /* The whole chunklet record is embedded by value, so its fields lie at 600 plus their own
       offsets; ldch_bits, for example, is at 616. The record ends at 628 and sr_pad rounds the
       total to 632. */
    qorsim_ldchunk_io_t sr_chunk;
    uint32_t sr_pad;
} qorsim_setuprel_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_setuprel_t) == 632, "LDCMD_SETUPREL size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_setuprel_t, sr_ldid) == 592, "sr_ldid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_setuprel_t, sr_chnum) == 596, "sr_chnum");
QORSIM_STATIC_ASSERT(offsetof(qorsim_setuprel_t, sr_chunk) == 600, "sr_chunk");

/* ---- LDCMD_MARKVV (616 + 4 x volumes) ---- */

typedef struct qorsim_ldrmarkvv {
    qorsim_iohdr_t lrm_hdr;
    uint32_t lrm_ldid;
    uint32_t lrm_setnum;
    uint8_t lrm_rsstate;
    uint8_t lrm_pad[3];
    uint32_t lrm_ld_count;
    /* Only this count sizes the trailing list; lrm_ld_count does not enter into it. Three volumes
       need 616 + 4 x 3 = 628 bytes, and zero volumes leave just the head. */
    uint32_t lrm_vv_count;
    uint32_t lrm_padding;
    /* lrm_vv_list: lrm_vv_count x u32 */
} qorsim_ldrmarkvv_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_ldrmarkvv_t) == 616, "ldrmarkvv head size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldrmarkvv_t, lrm_ldid) == 592, "lrm_ldid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldrmarkvv_t, lrm_setnum) == 596, "lrm_setnum");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldrmarkvv_t, lrm_rsstate) == 600, "lrm_rsstate");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldrmarkvv_t, lrm_ld_count) == 604, "lrm_ld_count");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldrmarkvv_t, lrm_vv_count) == 608, "lrm_vv_count");
/* Equals the head size asserted above, so the list starts directly after lrm_padding. Both must
   change together if the head grows. */
#define QORSIM_MARKVV_LIST 616u

/* ---- LDCMD_CONCHECK (624 + 28 x chunklets) ---- */

typedef struct qorsim_lcchunk {
    /* This record is also 28 bytes but is laid out differently from qorsim_ldchunk_io_t: the state
       is a signed 32-bit word at 0 here and a byte at 4 there. Convert field by field; a block
       copy would compile and give wrong values. */
    int32_t lcc_cstate;
    int32_t lcc_statereq;
    int32_t lcc_bu_holdoffio;
    uint32_t lcc_reqstate;
    uint32_t lcc_postreqstate;
    uint8_t lcc_backup_holdoffio;
    uint8_t lcc_arcnt_holdoffio;
    uint8_t lcc_errhandled_sreq;
    uint8_t lcc_pbdone_sreq;
    uint8_t lcc_prs_holdoffio;
    /* Five hold-off and request bytes end at offset 25, so three more keep the stride at 28 and
       the next record's words aligned. */
    uint8_t lcc_gap[3];
} qorsim_lcchunk_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_lcchunk_t) == 28, "lcchunk_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_lcchunk_t, lcc_statereq) == 4, "lcc_statereq");
QORSIM_STATIC_ASSERT(offsetof(qorsim_lcchunk_t, lcc_bu_holdoffio) == 8, "lcc_bu_holdoffio");
QORSIM_STATIC_ASSERT(offsetof(qorsim_lcchunk_t, lcc_reqstate) == 12, "lcc_reqstate");
QORSIM_STATIC_ASSERT(offsetof(qorsim_lcchunk_t, lcc_postreqstate) == 16, "lcc_postreqstate");
QORSIM_STATIC_ASSERT(offsetof(qorsim_lcchunk_t, lcc_backup_holdoffio) == 20, "lcc_backup_holdoffio");
QORSIM_STATIC_ASSERT(offsetof(qorsim_lcchunk_t, lcc_arcnt_holdoffio) == 21, "lcc_arcnt_holdoffio");
QORSIM_STATIC_ASSERT(offsetof(qorsim_lcchunk_t, lcc_errhandled_sreq) == 22, "lcc_errhandled_sreq");
QORSIM_STATIC_ASSERT(offsetof(qorsim_lcchunk_t, lcc_pbdone_sreq) == 23, "lcc_pbdone_sreq");
QORSIM_STATIC_ASSERT(offsetof(qorsim_lcchunk_t, lcc_prs_holdoffio) == 24, "lcc_prs_holdoffio");

typedef struct qorsim_ldconcheck {
    qorsim_iohdr_t lc_hdr;
    uint32_t lc_ldid;
    uint8_t lc_owner;
    uint8_t lc_backup;
    uint8_t lc_backup2;
    uint8_t lc_backup3;
    uint32_t lc_state;
    uint32_t lc_keep_pinned;
    /* Gives the number of records after the head. Record i starts at 624 + 28 x i, so with 8
       chunklets the last starts at 820 and the buffer ends at 848. */
    uint32_t lc_chunkcount;
    uint32_t lc_ioflag;
    int32_t lc_not_defined;
    uint32_t lc_padding;
    /* lc_chunkcount x qorsim_lcchunk_t */
} qorsim_ldconcheck_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_ldconcheck_t) == 624, "ldconcheck head size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldconcheck_t, lc_ldid) == 592, "lc_ldid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldconcheck_t, lc_owner) == 596, "lc_owner");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldconcheck_t, lc_backup3) == 599, "lc_backup3");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldconcheck_t, lc_state) == 600, "lc_state");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldconcheck_t, lc_keep_pinned) == 604, "lc_keep_pinned");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldconcheck_t, lc_chunkcount) == 608, "lc_chunkcount");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldconcheck_t, lc_ioflag) == 612, "lc_ioflag");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldconcheck_t, lc_not_defined) == 616, "lc_not_defined");
#define QORSIM_CONCHECK_CHUNKS 624u

/* ---- LDCMD_RESYNC and LDCMD_RSETRESYNC: count at 592, entries from 600 ---- */

#define QORSIM_RESYNC_COUNT   592u
/* The count word ends at 596, so four bytes lie between it and the first entry. Starting at 596,
   as the batch definition does, would misread every field. */
#define QORSIM_RESYNC_ENTRIES 600u

#define QORSIM_LR_PREFREC_SET 0x1u
/* NOT_DEFINED is 0x2 here but 0x1 in the set resync, where the matching mask is
   QORSIM_LRR_NOT_DEFINED. Using that mask on this entry would test PREFREC_SET instead. */
#define QORSIM_LR_NOT_DEFINED 0x2u
#define QORSIM_LR_NO_LDCH     0x4u
typedef struct qorsim_ldresync_entry {
    uint32_t lr_ldid;
    uint32_t lr_logld;
    uint32_t lr_state;
    uint32_t lr_keep_pinned;
    uint32_t lr_writethru;
    uint32_t lr_chunkval;
    uint32_t lr_chunkkrn;
    /* Of the three chunk words only this one sizes the tail, so walk the buffer by it and not by
       lr_chunkval or lr_chunkkrn. An entry takes 40 + 28 x lr_chunkcnt bytes: 3 chunklets give
       124, always a multiple of four. */
    uint32_t lr_chunkcnt;
    uint32_t lr_ioflag;
    uint8_t lr_owner;
    uint8_t lr_backup;
    uint8_t lr_bits; /* QORSIM_LR_* */
    uint8_t lr_pad;
    /* lr_chunks: lr_chunkcnt x qorsim_ldchunk_io_t */
} qorsim_ldresync_entry_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_ldresync_entry_t) == 40, "ldresync_entry_t head size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldresync_entry_t, lr_logld) == 4, "lr_logld");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldresync_entry_t, lr_state) == 8, "lr_state");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldresync_entry_t, lr_keep_pinned) == 12, "lr_keep_pinned");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldresync_entry_t, lr_writethru) == 16, "lr_writethru");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldresync_entry_t, lr_chunkval) == 20, "lr_chunkval");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldresync_entry_t, lr_chunkkrn) == 24, "lr_chunkkrn");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldresync_entry_t, lr_chunkcnt) == 28, "lr_chunkcnt");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldresync_entry_t, lr_ioflag) == 32, "lr_ioflag");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldresync_entry_t, lr_owner) == 36, "lr_owner");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldresync_entry_t, lr_backup) == 37, "lr_backup");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldresync_entry_t, lr_bits) == 38, "lr bits");

/* ldrset_t (3 bytes). */
typedef struct qorsim_ldrset {
    /* All fields are single bytes, so the record has alignment 1 and arrays of it are packed at a
       stride of 3. A wider field would bring in padding and break that. */
    uint8_t ldr_rsstate;
    uint8_t ldr_bhio;
    uint8_t ldr_reqstate;
} qorsim_ldrset_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_ldrset_t) == 3, "ldrset_t size");

#define QORSIM_LRR_NOT_DEFINED 0x1u
/* It shares the lr_ prefix with the chunklet resync entry but not its layout: the owner is at 5
   here and at 36 there. Only lr_ldid at 0 coincides. */
typedef struct qorsim_ldrsetresync_entry {
    uint32_t lr_ldid;
    uint8_t lr_concheck;
    uint8_t lr_owner;
    uint8_t lr_backup;
    uint8_t lr_bits; /* QORSIM_LRR_NOT_DEFINED */
    uint32_t lr_setval;
    uint32_t lr_setkrn;
    /* The tail takes 3 x lr_setcnt bytes, so 5 sets make an entry of 20 + 15 = 35 bytes. As that
       is not a multiple of four, do not assume that data placed right after it is aligned; copy
       words out instead of casting. */
    uint32_t lr_setcnt;
    /* lr_rset: lr_setcnt x qorsim_ldrset_t */
} qorsim_ldrsetresync_entry_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_ldrsetresync_entry_t) == 20, "ldrsetresync_entry_t head size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldrsetresync_entry_t, lr_concheck) == 4, "lr_concheck");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldrsetresync_entry_t, lr_owner) == 5, "lr_owner");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldrsetresync_entry_t, lr_backup) == 6, "lr_backup");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldrsetresync_entry_t, lr_bits) == 7, "lr bits");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldrsetresync_entry_t, lr_setval) == 8, "lr_setval");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldrsetresync_entry_t, lr_setkrn) == 12, "lr_setkrn");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ldrsetresync_entry_t, lr_setcnt) == 16, "lr_setcnt");

/* ---- the kernel's requests (event payloads after the 48-byte header) ---- */

#define QORSIM_EVT_CHSTCR_WEXTOR  10
#define QORSIM_EVT_LDRSTCR_WEXTOR 178
#define QORSIM_EVT_MEDERR         216
#define QORSIM_EVT_WEXTOR_PING    265
#define QORSIM_KREQ_SEVERITY      5
#define QORSIM_KREQ_CLASS         512
/* 2560 is 2048 + 512, so a mask test against QORSIM_KREQ_CLASS also matches a ping, while an
   equality test keeps the two classes apart. */
#define QORSIM_PING_CLASS         2560

typedef struct qorsim_evt_chstcr {
    /* The event header is held as raw bytes only to put the payload at offset 48. The struct still
       needs 4-byte alignment because of the words that follow. */
    uint8_t hdr[48];
    uint32_t chstcr_ldid;
    uint32_t chstcr_ldpos;
    uint32_t chstcr_pdid;
    uint32_t chstcr_pdpos;
    uint8_t chstcr_owner;
    uint8_t chstcr_pad[3];
    uint32_t chstcr_oldst;
    uint32_t chstcr_newst;
    uint32_t chstcr_logld;
    uint32_t chstcr_logtime;
    int32_t chstcr_status;
    /* The 18 sense bytes end at 106, so two pad bytes are needed to put chstcr_choff at 108. The
       payload is 112 - 48 = 64 bytes. */
    uint8_t chstcr_sense[18];
    uint8_t chstcr_pad2[2];
    uint32_t chstcr_choff;
} qorsim_evt_chstcr_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_evt_chstcr_t) == 112, "evt_chstcr_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_chstcr_t, chstcr_ldid) == 48, "chstcr_ldid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_chstcr_t, chstcr_owner) == 64, "chstcr_owner");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_chstcr_t, chstcr_oldst) == 68, "chstcr_oldst");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_chstcr_t, chstcr_newst) == 72, "chstcr_newst");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_chstcr_t, chstcr_logld) == 76, "chstcr_logld");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_chstcr_t, chstcr_logtime) == 80, "chstcr_logtime");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_chstcr_t, chstcr_status) == 84, "chstcr_status");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_chstcr_t, chstcr_sense) == 88, "chstcr_sense");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_chstcr_t, chstcr_choff) == 108, "chstcr_choff");

typedef struct qorsim_evt_ldrstcr {
    uint8_t hdr[48];
    uint32_t ldrstcr_ldid;
    uint32_t ldrstcr_setnum;
    /* The owner byte is at 56 here but at 64 in the chunklet request, which has two more words
       before it. Old and new state follow it in both, after three pad bytes. */
    uint8_t ldrstcr_owner;
    uint8_t ldrstcr_pad[3];
    uint32_t ldrstcr_oldst;
    uint32_t ldrstcr_newst;
    int32_t ldrstcr_status;
} qorsim_evt_ldrstcr_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_evt_ldrstcr_t) == 72, "evt_ldrstcr_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_ldrstcr_t, ldrstcr_setnum) == 52, "ldrstcr_setnum");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_ldrstcr_t, ldrstcr_owner) == 56, "ldrstcr_owner");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_ldrstcr_t, ldrstcr_oldst) == 60, "ldrstcr_oldst");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_ldrstcr_t, ldrstcr_newst) == 64, "ldrstcr_newst");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_ldrstcr_t, ldrstcr_status) == 68, "ldrstcr_status");

/* EVT_MEDERR: disk id and chunklet; EVT_WEXTOR_PING: the count (56 bytes each). */
typedef struct qorsim_evt_word2 {
    uint8_t hdr[48];
    /* Both 56-byte events use this type, so the event number must be known before the words are
       read: the same word is part of a disk location in one and may be a count in the other. */
    uint32_t w0;
    uint32_t w1;
} qorsim_evt_word2_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_evt_word2_t) == 56, "56-byte kernel event size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_word2_t, w0) == 48, "first payload word");

#ifdef __cplusplus
}
#endif

#endif
