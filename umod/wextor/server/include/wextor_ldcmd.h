/*
 * The storage kernel's logical-disk commands the TOC server sends while it
 * records state changes (owner query, chunklet and set hold-offs, chunklet
 * and set states), commits relocations, marks a set's volumes, resyncs
 * after a failover and checks consistency, and the payloads of the kernel's requests to it
 * (events 10, 178, 216 and 265).  Buffers begin with the 592-byte iohdr_t;
 * answers come back in fields sent as zero.  Little-endian.
 */
#ifndef WEXTOR_LDCMD_H
#define WEXTOR_LDCMD_H

#include <stddef.h>
#include <stdint.h>
#include "em_evt.h"
#include "qor_ioctl.h"
#include "toc_ldcalls.h"

#ifdef __cplusplus
extern "C" {
/* The header is read by both C and C++ units, and the two languages spell the compile-time check
   differently. The wrapper lets one set of layout checks run in both, so that neither side can be
   built with a differing structure. */
#define WX_LD_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define WX_LD_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* The id goes in and the three byte fields after it are the answer. Each of those is one byte
   wide, unlike the 32-bit owner flags of the commands below, and lo_pad completes their word: 592
   + 4 + 4 = 600. */
typedef struct ldowner {
    iohdr_t lo_hdr;
    uint32_t lo_id;
    uint8_t lo_owner;
    uint8_t lo_backup;
    uint8_t lo_was_missing;
    uint8_t lo_pad;
} ldowner_t;

/* The kernel reads these bytes by position, so a field that is added, widened or moved must stop
   the build here instead of shifting what the other side sees. The same reason holds for the
   checks after each structure below. */
WX_LD_STATIC_ASSERT(sizeof(ldowner_t) == 600, "ldowner_t size");
WX_LD_STATIC_ASSERT(offsetof(ldowner_t, lo_id) == 592, "lo_id");
WX_LD_STATIC_ASSERT(offsetof(ldowner_t, lo_owner) == 596, "lo_owner");
WX_LD_STATIC_ASSERT(offsetof(ldowner_t, lo_backup) == 597, "lo_backup");
WX_LD_STATIC_ASSERT(offsetof(ldowner_t, lo_was_missing) == 598, "lo_was_missing");

/* CHCMD_SBHIO and CHCMD_CBHIO. */
typedef struct csbhio {
    /* One layout serves both setting and clearing the hold-off, so the command number and not a
       field tells which is meant. */
    iohdr_t csb_hdr;
    uint32_t csb_ldid;
    /* The chunklet is named twice: by its position in the logical disk here, and by disk and
       position on that disk in the next two fields. */
    uint32_t csb_chnum;
    uint32_t csb_pdid;
    uint32_t csb_pdch;
    uint32_t csb_state;
    uint32_t csb_is_owner;
    uint32_t csb_ld_notdefined;
    /* The seven words before it end at 620. This one brings the size to 624, a multiple of 8, so
       no unnamed tail bytes appear even where the header is aligned to 8. */
    uint32_t csb_pad;
} csbhio_t;

WX_LD_STATIC_ASSERT(sizeof(csbhio_t) == 624, "csbhio_t size");
WX_LD_STATIC_ASSERT(offsetof(csbhio_t, csb_ldid) == 592, "csb_ldid");
WX_LD_STATIC_ASSERT(offsetof(csbhio_t, csb_chnum) == 596, "csb_chnum");
WX_LD_STATIC_ASSERT(offsetof(csbhio_t, csb_pdid) == 600, "csb_pdid");
WX_LD_STATIC_ASSERT(offsetof(csbhio_t, csb_pdch) == 604, "csb_pdch");
WX_LD_STATIC_ASSERT(offsetof(csbhio_t, csb_state) == 608, "csb_state");
WX_LD_STATIC_ASSERT(offsetof(csbhio_t, csb_is_owner) == 612, "csb_is_owner");
WX_LD_STATIC_ASSERT(offsetof(csbhio_t, csb_ld_notdefined) == 616, "csb_ld_notdefined");

/* The first five words are laid out as in csbhio_t, from the logical disk at 592 to the state at
   608. The two differ from 612 on, so a buffer of one cannot be reused as the other although both
   are 624 bytes. */
typedef struct chsetst {
    iohdr_t cst_hdr;
    uint32_t cst_ldid;
    uint32_t cst_chnum;
    uint32_t cst_pdid;
    uint32_t cst_pdch;
    uint32_t cst_state;
    uint32_t cst_lgtime;
    uint32_t cst_logld;
    /* Bit-fields are filled from the lowest bit on the little-endian platforms this layout is for:
       this one is 0x1 of the word, cst_is_reltgt 0x2 and cst_was_missing 0x4. Their order is
       therefore part of the layout. */
    uint32_t cst_to_owner : 1;
    uint32_t cst_is_reltgt : 1;
    uint32_t cst_was_missing : 1;
    /* 3 + 29 = 32, so the flags fill exactly one word. A new flag must be taken out of this width,
       or the structure grows. */
    uint32_t cst_pad : 29;
} chsetst_t;

WX_LD_STATIC_ASSERT(sizeof(chsetst_t) == 624, "chsetst_t size");
WX_LD_STATIC_ASSERT(offsetof(chsetst_t, cst_ldid) == 592, "cst_ldid");
WX_LD_STATIC_ASSERT(offsetof(chsetst_t, cst_chnum) == 596, "cst_chnum");
WX_LD_STATIC_ASSERT(offsetof(chsetst_t, cst_pdid) == 600, "cst_pdid");
WX_LD_STATIC_ASSERT(offsetof(chsetst_t, cst_pdch) == 604, "cst_pdch");
WX_LD_STATIC_ASSERT(offsetof(chsetst_t, cst_state) == 608, "cst_state");
WX_LD_STATIC_ASSERT(offsetof(chsetst_t, cst_lgtime) == 612, "cst_lgtime");
WX_LD_STATIC_ASSERT(offsetof(chsetst_t, cst_logld) == 616, "cst_logld");
/* offsetof cannot be applied to a bit-field, so the position of the flag word is given by hand:
   cst_logld at 616 plus its 4 bytes. It has to be changed together with the fields before it. */
#define CHSETST_BITS_OFFSET 620u /* the word of cst_to_owner ... cst_was_missing */

/* LDCMD_SBHIO and LDCMD_CBHIO. */
typedef struct ldrbhio {
    iohdr_t ldb_hdr;
    uint32_t ldb_ldid;
    /* The state comes before the set number here, while ldrsetst_t has the set number first.
       Filling one by analogy with the other would swap the two words. */
    uint32_t ldb_state;
    uint32_t ldb_setnum;
    uint32_t ldb_is_owner;
    uint32_t ldb_ld_notdefined;
    uint32_t ldb_pad;
} ldrbhio_t;

WX_LD_STATIC_ASSERT(sizeof(ldrbhio_t) == 616, "ldrbhio_t size");
WX_LD_STATIC_ASSERT(offsetof(ldrbhio_t, ldb_ldid) == 592, "ldb_ldid");
WX_LD_STATIC_ASSERT(offsetof(ldrbhio_t, ldb_state) == 596, "ldb_state");
WX_LD_STATIC_ASSERT(offsetof(ldrbhio_t, ldb_setnum) == 600, "ldb_setnum");
WX_LD_STATIC_ASSERT(offsetof(ldrbhio_t, ldb_is_owner) == 604, "ldb_is_owner");
WX_LD_STATIC_ASSERT(offsetof(ldrbhio_t, ldb_ld_notdefined) == 608, "ldb_ld_notdefined");

typedef struct ldrsetst {
    iohdr_t lrs_hdr;
    uint32_t lrs_ldid;
    uint32_t lrs_set_num;
    /* The set state is a single byte here but a 32-bit word in ldrbhio_t, so a value must fit in 0
       to 255 to pass through both. */
    uint8_t lrs_set_st;
    uint8_t lrs_was_missing;
    /* Six bytes complete the eight that begin at 600: 600 + 1 + 1 + 6 = 608. */
    uint8_t lrs_pad[6];
} ldrsetst_t;

WX_LD_STATIC_ASSERT(sizeof(ldrsetst_t) == 608, "ldrsetst_t size");
WX_LD_STATIC_ASSERT(offsetof(ldrsetst_t, lrs_ldid) == 592, "lrs_ldid");
WX_LD_STATIC_ASSERT(offsetof(ldrsetst_t, lrs_set_num) == 596, "lrs_set_num");
WX_LD_STATIC_ASSERT(offsetof(ldrsetst_t, lrs_set_st) == 600, "lrs_set_st");
WX_LD_STATIC_ASSERT(offsetof(ldrsetst_t, lrs_was_missing) == 601, "lrs_was_missing");

/* ---- relocation commits (call 540) ---- */

/* CHCMD_QUERY_BURRQ: does the backup hold the chunklet's request, is it
 * the owner now. */
typedef struct __attribute__((packed)) chqburrq {
    /* The logical disk and chunklet ask the question and the three words after them hold the
       answer. The fields already lie on their natural boundaries, so packing moves none of them;
       it only lowers the alignment the compiler may assume. */
    iohdr_t chb_hdr;
    uint32_t chb_ldid;
    uint32_t chb_ldch;
    uint32_t chb_ldnotfound;
    uint32_t chb_isowner;
    uint32_t chb_rrqfound;
    uint32_t chb_pad;
} chqburrq_t;

WX_LD_STATIC_ASSERT(sizeof(chqburrq_t) == 616, "CHCMD_QUERY_BURRQ size");
WX_LD_STATIC_ASSERT(offsetof(chqburrq_t, chb_ldid) == 592, "chb_ldid");
WX_LD_STATIC_ASSERT(offsetof(chqburrq_t, chb_rrqfound) == 608, "chb_rrqfound");

/* CHCMD_QUERY_STATE: the owner's state of a chunklet. */
typedef struct __attribute__((packed)) chqstate {
    iohdr_t cqt_hdr;
    uint32_t cqt_ldid;
    uint32_t cqt_ldch;
    uint32_t cqt_pdid;
    uint32_t cqt_pdch;
    /* The state follows the full address of the chunklet, logical and physical, so an answer can
       be matched to one particular disk position while a move has the chunklet in two places. */
    uint32_t cqt_state;
    uint32_t cqt_ldnotfound;
} chqstate_t;

WX_LD_STATIC_ASSERT(sizeof(chqstate_t) == 616, "CHCMD_QUERY_STATE size");
WX_LD_STATIC_ASSERT(offsetof(chqstate_t, cqt_state) == 608, "cqt_state");

/* LDCMD_SETUPREL: the move set up on the backup. */
typedef struct __attribute__((packed)) setuprel {
    iohdr_t sr_hdr;
    uint32_t sr_ldid;
    uint32_t sr_chnum;
    /* This is the same 28-byte description that follows a newbk_entry_t in a definition batch, so
       a change to ldchunk_io_t alters this command too. It runs from 600 to 628, and sr_pad rounds
       the whole to 632. */
    ldchunk_io_t sr_chunk;
    uint32_t sr_pad;
} setuprel_t;

WX_LD_STATIC_ASSERT(sizeof(setuprel_t) == 632, "LDCMD_SETUPREL size");
WX_LD_STATIC_ASSERT(offsetof(setuprel_t, sr_chunk) == 600, "sr_chunk");

/* ---- the volumes of a RAID set marked (call 541) ---- */

/* LDCMD_MARKVV: the head, then lrm_vv_count 32-bit volume ids from
 * LDRMARKVV_LIST. */
typedef struct __attribute__((packed)) ldrmarkvv {
    iohdr_t lrm_hdr;
    uint32_t lrm_ldid;
    uint32_t lrm_setnum;
    uint8_t lrm_rsstate;
    uint8_t lrm_pad[3];
    uint32_t lrm_ld_count;
    /* Gives the number of ids after the head, and so the length of the request: with 3 volumes it
       is 616 + 3 x 4 = 628 bytes. */
    uint32_t lrm_vv_count;
    uint32_t lrm_padding;
} ldrmarkvv_t;

/* The check below ties this offset to the size of the head, so the list cannot overlap a field
   added later. */
#define LDRMARKVV_LIST 616u

WX_LD_STATIC_ASSERT(sizeof(ldrmarkvv_t) == LDRMARKVV_LIST, "ldrmarkvv_t fixed part");
WX_LD_STATIC_ASSERT(offsetof(ldrmarkvv_t, lrm_vv_count) == 608, "lrm_vv_count");

/* ---- the kernels' consistency check (an injection action) ---- */

/* One chunklet of LDCMD_CONCHECK's answer. */
typedef struct lcchunk {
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
    /* Five words and five bytes make 25. The gap names the three bytes the compiler would add
       anyway, so that consecutive chunklets lie 28 bytes apart. */
    uint8_t lcc_gap[3];
} lcchunk_t;

WX_LD_STATIC_ASSERT(sizeof(lcchunk_t) == 28, "lcchunk_t size");
WX_LD_STATIC_ASSERT(offsetof(lcchunk_t, lcc_reqstate) == 12, "lcc_reqstate");
WX_LD_STATIC_ASSERT(offsetof(lcchunk_t, lcc_backup_holdoffio) == 20, "lcc_backup_holdoffio");
WX_LD_STATIC_ASSERT(offsetof(lcchunk_t, lcc_prs_holdoffio) == 24, "lcc_prs_holdoffio");

/* LDCMD_CONCHECK: a logical disk's state and lc_chunkcount chunklets. */
typedef struct ldconcheck {
    iohdr_t lc_hdr;
    uint32_t lc_ldid;
    uint8_t lc_owner;
    uint8_t lc_backup;
    uint8_t lc_backup2;
    uint8_t lc_backup3;
    uint32_t lc_state;
    uint32_t lc_keep_pinned;
    uint32_t lc_chunkcount;
    uint32_t lc_ioflag;
    int32_t lc_not_defined;
    uint32_t lc_padding;
    /* A flexible array adds nothing to sizeof, so the buffer must be allocated with room for the
       answer: for 10 chunklets, 624 + 10 x 28 = 904 bytes. */
    lcchunk_t lc_chunks[];
} ldconcheck_t;

WX_LD_STATIC_ASSERT(sizeof(ldconcheck_t) == 624, "ldconcheck_t fixed part");
WX_LD_STATIC_ASSERT(offsetof(ldconcheck_t, lc_chunkcount) == 608, "lc_chunkcount");

/* ---- the resync after a failover start ---- */

/* One logical disk of LDCMD_RESYNC's answer; lr_chunkcnt ldchunk_io_t
 * follow it. */
#define LR_NOT_DEFINED 0x2u
/* The entry varies in length: with 10 chunklets it takes 40 + 10 x 28 = 320 bytes. An array index
   over ldresync_entry_t would therefore land inside the first entry's chunklets. */
typedef struct __attribute__((packed)) ldresync_entry {
    uint32_t lr_ldid;
    uint32_t lr_logld;
    uint32_t lr_state;
    uint32_t lr_keep_pinned;
    uint32_t lr_writethru;
    uint32_t lr_chunkval;
    uint32_t lr_chunkkrn;
    uint32_t lr_chunkcnt;
    uint32_t lr_ioflag;
    uint8_t lr_owner;
    uint8_t lr_backup;
    uint8_t lr_bits; /* LR_NOT_DEFINED */
    uint8_t lr_pad;
} ldresync_entry_t;

WX_LD_STATIC_ASSERT(sizeof(ldresync_entry_t) == 40, "ldresync_entry_t head");
WX_LD_STATIC_ASSERT(offsetof(ldresync_entry_t, lr_owner) == 36, "lr_owner");

/* One RAID set of LDCMD_RSETRESYNC's answer. */
typedef struct __attribute__((packed)) ldrset {
    /* Three bytes per set with no rounding, so 5 sets take 15 bytes and the end of the list need
       not fall on a word boundary. */
    uint8_t ldr_rsstate;
    uint8_t ldr_bhio;
    uint8_t ldr_reqstate;
} ldrset_t;

WX_LD_STATIC_ASSERT(sizeof(ldrset_t) == 3, "ldrset_t size");

/* One logical disk of LDCMD_RSETRESYNC's answer; lr_setcnt ldrset_t follow
 * it. */
#define LRR_NOT_DEFINED 0x1u
typedef struct __attribute__((packed)) ldrsetresync_entry {
    uint32_t lr_ldid;
    uint8_t lr_concheck;
    uint8_t lr_owner;
    uint8_t lr_backup;
    /* Both resync heads call this field lr_bits, but the not-defined flag is 0x1 here and 0x2 in
       ldresync_entry_t. Testing with the other head's constant compiles and reads the wrong bit. */
    uint8_t lr_bits; /* LRR_NOT_DEFINED */
    uint32_t lr_setval;
    uint32_t lr_setkrn;
    uint32_t lr_setcnt;
} ldrsetresync_entry_t;

WX_LD_STATIC_ASSERT(sizeof(ldrsetresync_entry_t) == 20, "ldrsetresync_entry_t head");

/* ---- the kernel's requests ---- */

typedef struct evt_chstcr {
    evt_t hdr;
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
    status_t chstcr_status;
    /* 18 bytes from 88 end at 106, so the two pad bytes after them bring chstcr_choff to its word
       boundary at 108. */
    uint8_t chstcr_sense[18];
    uint8_t chstcr_pad2[2];
    uint32_t chstcr_choff;
} evt_chstcr_t;

WX_LD_STATIC_ASSERT(sizeof(evt_chstcr_t) == 112, "evt_chstcr_t size");
WX_LD_STATIC_ASSERT(offsetof(evt_chstcr_t, chstcr_ldid) == 48, "chstcr_ldid");
WX_LD_STATIC_ASSERT(offsetof(evt_chstcr_t, chstcr_pdid) == 56, "chstcr_pdid");
WX_LD_STATIC_ASSERT(offsetof(evt_chstcr_t, chstcr_owner) == 64, "chstcr_owner");
WX_LD_STATIC_ASSERT(offsetof(evt_chstcr_t, chstcr_oldst) == 68, "chstcr_oldst");
WX_LD_STATIC_ASSERT(offsetof(evt_chstcr_t, chstcr_newst) == 72, "chstcr_newst");
WX_LD_STATIC_ASSERT(offsetof(evt_chstcr_t, chstcr_logld) == 76, "chstcr_logld");
WX_LD_STATIC_ASSERT(offsetof(evt_chstcr_t, chstcr_logtime) == 80, "chstcr_logtime");
WX_LD_STATIC_ASSERT(offsetof(evt_chstcr_t, chstcr_status) == 84, "chstcr_status");
WX_LD_STATIC_ASSERT(offsetof(evt_chstcr_t, chstcr_sense) == 88, "chstcr_sense");
WX_LD_STATIC_ASSERT(offsetof(evt_chstcr_t, chstcr_choff) == 108, "chstcr_choff");

/* The counterpart of evt_chstcr_t for a RAID set. A set has no single disk position, so there are
   no physical fields, and the owner already stands at 56. */
typedef struct evt_ldrstcr {
    evt_t hdr;
    uint32_t ldrstcr_ldid;
    uint32_t ldrstcr_setnum;
    uint8_t ldrstcr_owner;
    uint8_t ldrstcr_pad[3];
    uint32_t ldrstcr_oldst;
    uint32_t ldrstcr_newst;
    status_t ldrstcr_status;
} evt_ldrstcr_t;

WX_LD_STATIC_ASSERT(sizeof(evt_ldrstcr_t) == 72, "evt_ldrstcr_t size");
WX_LD_STATIC_ASSERT(offsetof(evt_ldrstcr_t, ldrstcr_setnum) == 52, "ldrstcr_setnum");
WX_LD_STATIC_ASSERT(offsetof(evt_ldrstcr_t, ldrstcr_owner) == 56, "ldrstcr_owner");
WX_LD_STATIC_ASSERT(offsetof(evt_ldrstcr_t, ldrstcr_oldst) == 60, "ldrstcr_oldst");
WX_LD_STATIC_ASSERT(offsetof(evt_ldrstcr_t, ldrstcr_newst) == 64, "ldrstcr_newst");
WX_LD_STATIC_ASSERT(offsetof(evt_ldrstcr_t, ldrstcr_status) == 68, "ldrstcr_status");

/* EVT_MEDERR (216) and its re-post 217. */
typedef struct evt_medfail {
    evt_t hdr;
    /* Only the physical place is given. Which logical disk uses the chunklet has to be looked up
       by the receiver. */
    uint32_t mf_pdid;
    uint32_t mf_pdchunk;
} evt_medfail_t;

WX_LD_STATIC_ASSERT(sizeof(evt_medfail_t) == 56, "evt_medfail_t size");
WX_LD_STATIC_ASSERT(offsetof(evt_medfail_t, mf_pdid) == 48, "mf_pdid");
WX_LD_STATIC_ASSERT(offsetof(evt_medfail_t, mf_pdchunk) == 52, "mf_pdchunk");

/* EVT_WEXTOR_PING (265): the watchdog's count. */
#define EVT_WEXTOR_PING_COUNT 48u

#ifdef __cplusplus
}
#endif
#endif
