/*
 * The storage kernel's logical-disk commands the TOC server sends while it
 * records state changes (owner query, chunklet and set hold-offs, chunklet
 * and set states), and the payloads of the kernel's requests to it
 * (events 10, 178, 216 and 265).  Buffers begin with the 592-byte iohdr_t;
 * answers come back in fields sent as zero.  Little-endian.
 */
#ifndef WEXTOR_LDCMD_H
#define WEXTOR_LDCMD_H

#include <stddef.h>
#include <stdint.h>
#include "em_evt.h"
#include "qor_ioctl.h"

#ifdef __cplusplus
extern "C" {
/* C++ has static_assert as a keyword and C11 has _Static_assert, so one macro lets both languages
   compile the same layout checks. They cost nothing at run time: a field that moves stops the
   build. */
#define WX_LD_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define WX_LD_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* The id and the four single-byte fields take 4 + 4 bytes after the 592-byte header, which makes
   600. Single bytes need no alignment, so they sit at 596 to 599 without gaps. */
typedef struct ldowner {
    iohdr_t lo_hdr;
    uint32_t lo_id;
    uint8_t lo_owner;
    uint8_t lo_backup;
    uint8_t lo_was_missing;
    uint8_t lo_pad;
} ldowner_t;

/* The kernel finds the fields by offset, so a field that is added, widened or reordered must leave
   these numbers as they are. */
WX_LD_STATIC_ASSERT(sizeof(ldowner_t) == 600, "ldowner_t size");
WX_LD_STATIC_ASSERT(offsetof(ldowner_t, lo_id) == 592, "lo_id");
WX_LD_STATIC_ASSERT(offsetof(ldowner_t, lo_owner) == 596, "lo_owner");
WX_LD_STATIC_ASSERT(offsetof(ldowner_t, lo_backup) == 597, "lo_backup");
WX_LD_STATIC_ASSERT(offsetof(ldowner_t, lo_was_missing) == 598, "lo_was_missing");

/* CHCMD_SBHIO and CHCMD_CBHIO. */
typedef struct csbhio {
    /* The header comes first, so the address of the record is also the address of its iohdr_t. */
    iohdr_t csb_hdr;
    uint32_t csb_ldid;
    uint32_t csb_chnum;
    uint32_t csb_pdid;
    uint32_t csb_pdch;
    uint32_t csb_state;
    uint32_t csb_is_owner;
    uint32_t csb_ld_notdefined;
    /* The padding word completes eight 32-bit words after the header: 592 + 8 * 4 = 624, a
       multiple of 8. */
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

typedef struct chsetst {
    iohdr_t cst_hdr;
    uint32_t cst_ldid;
    uint32_t cst_chnum;
    uint32_t cst_pdid;
    uint32_t cst_pdch;
    uint32_t cst_state;
    uint32_t cst_lgtime;
    uint32_t cst_logld;
    /* The three flags and the 29 padding bits share one 32-bit word. With the usual little-endian
       bit-field layout cst_to_owner is bit 0, cst_is_reltgt bit 1 and cst_was_missing bit 2, so a
       word of 5 means the first and the third are set. */
    uint32_t cst_to_owner : 1;
    uint32_t cst_is_reltgt : 1;
    uint32_t cst_was_missing : 1;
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
/* offsetof cannot be applied to a bit-field, so the offset is written by hand: cst_logld at 616
   plus its 4 bytes. It has to be changed together with the fields before it. */
#define CHSETST_BITS_OFFSET 620u           /* the word of cst_to_owner ... cst_was_missing */

/* LDCMD_SBHIO and LDCMD_CBHIO. */
typedef struct ldrbhio {
    iohdr_t ldb_hdr;
    uint32_t ldb_ldid;
    /* The state stands before the set number here, while ldrsetst_t has the set number first, so
       code that fills one record by position does not fit the other. */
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
    /* The set state is a single byte here but 32 bits wide in ldrbhio_t and evt_ldrstcr_t. A value
       above 255 would lose its upper bits when copied into this field. */
    uint8_t lrs_set_st;
    uint8_t lrs_was_missing;
    uint8_t lrs_pad[6];
} ldrsetst_t;

/* 592 + 4 + 4 + 1 + 1 + 6 = 608; the six padding bytes fill up the last eight. */
WX_LD_STATIC_ASSERT(sizeof(ldrsetst_t) == 608, "ldrsetst_t size");
WX_LD_STATIC_ASSERT(offsetof(ldrsetst_t, lrs_ldid) == 592, "lrs_ldid");
WX_LD_STATIC_ASSERT(offsetof(ldrsetst_t, lrs_set_num) == 596, "lrs_set_num");
WX_LD_STATIC_ASSERT(offsetof(ldrsetst_t, lrs_set_st) == 600, "lrs_set_st");
WX_LD_STATIC_ASSERT(offsetof(ldrsetst_t, lrs_was_missing) == 601, "lrs_was_missing");

/* ---- the kernel's requests ---- */

typedef struct evt_chstcr {
    /* The event header takes 48 bytes, so the payload starts at 48, not at 592 as in the command
       records above. */
    evt_t hdr;
    uint32_t chstcr_ldid;
    uint32_t chstcr_ldpos;
    uint32_t chstcr_pdid;
    uint32_t chstcr_pdpos;
    uint8_t chstcr_owner;
    /* The owner is one byte at 64; three named bytes bring the next 32-bit field to 68, where the
       compiler would otherwise leave an unnamed gap. */
    uint8_t chstcr_pad[3];
    uint32_t chstcr_oldst;
    uint32_t chstcr_newst;
    uint32_t chstcr_logld;
    uint32_t chstcr_logtime;
    status_t chstcr_status;
    uint8_t chstcr_sense[18];
    /* The sense bytes end at 88 + 18 = 106, and two more bring chstcr_choff to a multiple of 4, at
       108. */
    uint8_t chstcr_pad2[2];
    uint32_t chstcr_choff;
} evt_chstcr_t;

/* The two position fields have no check of their own but are held by their neighbours:
   chstcr_ldpos between 48 and 56, chstcr_pdpos between 56 and 64. */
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

typedef struct evt_ldrstcr {
    evt_t hdr;
    uint32_t ldrstcr_ldid;
    uint32_t ldrstcr_setnum;
    uint8_t ldrstcr_owner;
    uint8_t ldrstcr_pad[3];
    uint32_t ldrstcr_oldst;
    uint32_t ldrstcr_newst;
    /* The status closes the record: 68 + 4 = 72. Unlike evt_chstcr_t, no sense bytes follow it. */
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
    /* Both event numbers use this layout, and the payload does not tell them apart. Two words
       after the 48-byte header make 56. */
    evt_t hdr;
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
