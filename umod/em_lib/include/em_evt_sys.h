/*
 * Payload records of the system, logical-disk and volume events that the
 * kernel and the daemons post (TOC downgrade, logical-disk checks, volume
 * copies, asynchronous responses, power failures, volumes, processes,
 * alerts, flash cache), and the power-failure type text.  The records
 * cross the kernel boundary: offsets count from the start of the event.
 */
#ifndef EM_EVT_SYS_H
#define EM_EVT_SYS_H

#include <stdint.h>

#include "em_evt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fixes the byte layout of event payloads, so that the side that posts an event and the side that
   reads it agree on where each field lies. Every record begins with the common evt_t header,
   either directly or through evtrsp_t, which adds the id and status shared by the asynchronous
   responses. A pointer to any record can therefore be treated as an evt_t first and converted once
   the kind of event is known. Padding and unread members hold later fields in place, and the
   compile-time checks near the end stop the build when a checked offset moves. */
typedef qor_u32 dskid_t;

typedef struct evt_downgrade_toc {
    evt_t hdr;
    qor_u32 from_ver;
    qor_u32 to_ver;
} evt_downgrade_toc_t;

typedef struct evt_ldck_status {
    evt_t hdr;
    dskid_t ldid;
    char ldname[32];
    qor_u32 completed;
} evt_ldck_status_t;

/* The name comes before the id here, the reverse of evt_ldck_status_t, so the two records can't be
   read through one another. */
typedef struct evt_need_ck {
    evt_t hdr;
    char name[32];
    dskid_t id;
} evt_need_ck_t;

typedef struct evt_request_ldck {
    evt_t hdr;
    dskid_t rck_gidx;
    qor_u32 rck_setnum;
    node_t rck_owner;
    /* Fills bytes 57 to 59 after the one-byte node number, so rck_check_all starts at 60. */
    qor_u8 rck_pad[3];
    qor_u32 rck_check_all;
} evt_request_ldck_t;

/* Response to an asynchronous operation; ASYNC_ID_TYPE(async_id) is its
 * kind. */
typedef struct evtrsp {
    evt_t hdr;
    qor_u64 async_id;
    qor_i32 er_status;
    qor_u32 op_code;
    qor_u32 sysgen;
    /* Takes bytes 68 to 71 explicitly, making the size 72 even where 64-bit integers align to 4.
       The response records embed this struct, so their own fields start at 72. */
    qor_u32 er_pad;
} evtrsp_t;

typedef struct evt_ldck_done {
    evtrsp_t ckd_hdr;
    qor_u32 ckd_ldid;
    qor_u32 ckd_setnum;
    qor_u32 ckd_ldck_status;
    qor_u32 ckd_ldck_active_cnt;
    qor_u32 ckd_err_code;
    qor_u8 ckd_skip_log;
    /* A char array needs no alignment, so it follows the flag byte directly at the odd offset 93;
       padding added before it would move the name. */
    char ckd_ldname[32];
} evt_ldck_done_t;

typedef struct evt_ldrel {
    evtrsp_t ldrel_hdr;
    dskid_t ldrel_ldid;
    qor_u32 ldrel_ldpos;
    qor_i32 ldrel_status;
    dskid_t ldrel_pdid;
    qor_u32 ldrel_pdoff;
} evt_ldrel_t;

typedef struct evt_ascdb {
    evtrsp_t ascdb_hdr;
    /* Holds bytes 72 to 87, which puts ascdb_length at 88. */
    qor_u8 ascdb_unread[16];
    qor_u32 ascdb_length;
    qor_i32 ascdb_srcpid;
    node_t ascdb_srcnid;
} evt_ascdb_t;

typedef struct evt_pdclr {
    evtrsp_t pdcev_hdr;
    qor_u32 pdcev_sequence;
    dskid_t pdcev_pdid;
    qor_u32 pdcev_pdpos;
} evt_pdclr_t;

typedef struct evt_vvcp {
    evt_t hdr;
    int64_t vvcp_blocks_total;
    int64_t vvcp_blocks_copied;
    qor_u8 vvcp_unread[20];
    qor_u8 vvcp_evt_type;
    /* Needed although only characters follow: without these 3 bytes the compiler would put
       vvcp_src_name at 85 instead of 88. */
    qor_u8 vvcp_pad[3];
    char vvcp_src_name[40];
    char vvcp_dest_name[40];
} evt_vvcp_t;

/* Each value is a single bit (0, 6, 7 and 9), so values can be combined. The text function reports
   one bit: for 64 + 128 = 192 the lowest set bit is 6, that of PFAIL_LDCK_VV. */
typedef enum pfail_type_enum {
    PFAIL_EVENT = 1,
    PFAIL_LDCK_VV = 64,
    PFAIL_LDCK_LD = 128,
    PFAIL_TOC_QUORUM = 512
} pfail_type_enum_t;

typedef struct evt_pfail {
    evt_t hdr;
    qor_i32 pfail_evt_type;
    dskid_t pfail_dsk_id;
    qor_i32 pfail_setnum;
    qor_u32 tag_type;
} evt_pfail_t;

typedef struct evt_stale_sv {
    evt_t hdr;
    dskid_t vv_id;
    char name[32];
} evt_stale_sv_t;

typedef struct evt_pinned_vv {
    evt_t hdr;
    qor_time_t fail_begin_time;
    qor_time_t fail_alert_time;
    qor_time_t fail_end_time;
    dskid_t vv_id;
    qor_u32 pinned_count;
    qor_i32 err_status;
    /* Keeps name at 88; without it the character array would start at 84, right after err_status. */
    qor_u32 pv_pad;
    char name[32];
} evt_pinned_vv_t;

typedef struct evt_vv_meta_low {
    evt_t hdr;
    qor_u8 vml_unread[8];
    dskid_t vml_halvex_id;
    qor_i32 vml_perc;
    qor_u8 vml_unread2[8];
    char vml_name[32];
} evt_vv_meta_low_t;

typedef struct evt_proc_exit {
    evt_t hdr;
    qor_i32 pe_exitstatus;
    /* Fills the event to its maximum length: 52 + 716 = 768 bytes. A change of MAX_EVENT_LEN needs
       a new array size here, or the size check fails. */
    char pe_pgm_name[716];
} evt_proc_exit_t;

/* msg runs to the end of the event. */
typedef struct evt_syslog_msg {
    evt_t hdr;
    qor_i32 comp; /* component_type_t */
    qor_i32 ct;
    char name[32];
    /* The 88 is the 48-byte header, two 4-byte integers and the 32-byte name. A field added before
       msg must be added to this number too. */
    char msg[MAX_EVENT_LEN - 88];
} evt_syslog_msg_t;

typedef struct evt_node_booted {
    evt_t hdr;
    node_t nid;
} evt_node_booted_t;
/* Both events share one layout, so the record alone can't tell a boot from a node going down, and
   a change to one changes the other. */
typedef evt_node_booted_t evt_node_down_t;

typedef struct evt_alert_change {
    evt_t hdr;
    qor_u32 alertid;
    qor_i32 old_state;
    qor_i32 new_state;
} evt_alert_change_t;

typedef struct evt_fcache_statechange {
    evt_t hdr;
    qor_u32 fcs_id;
    qor_u32 fcs_enabled;
    char fcs_name[40];
} evt_fcache_statechange_t;

/* With the 4-byte from_ver in front, this also pins the evt_t header at 48 bytes, on which the
   other offsets rest. */
EM_STATIC_ASSERT(offsetof(evt_downgrade_toc_t, to_ver) == 52, "to_ver");
EM_STATIC_ASSERT(offsetof(evt_ldck_status_t, ldname) == 52, "ldname");
EM_STATIC_ASSERT(offsetof(evt_ldck_status_t, completed) == 84, "completed");
EM_STATIC_ASSERT(offsetof(evt_need_ck_t, id) == 80, "evt_need_ck_t id");
EM_STATIC_ASSERT(offsetof(evt_request_ldck_t, rck_owner) == 56, "rck_owner");
EM_STATIC_ASSERT(offsetof(evt_request_ldck_t, rck_check_all) == 60, "rck_check_all");
EM_STATIC_ASSERT(sizeof(evtrsp_t) == 72, "evtrsp_t size");
EM_STATIC_ASSERT(offsetof(evtrsp_t, er_status) == 56, "er_status");
EM_STATIC_ASSERT(offsetof(evtrsp_t, sysgen) == 64, "sysgen");
EM_STATIC_ASSERT(offsetof(evt_ldck_done_t, ckd_ldid) == 72, "ckd_ldid");
EM_STATIC_ASSERT(offsetof(evt_ldck_done_t, ckd_err_code) == 88, "ckd_err_code");
EM_STATIC_ASSERT(offsetof(evt_ldck_done_t, ckd_skip_log) == 92, "ckd_skip_log");
EM_STATIC_ASSERT(offsetof(evt_ldck_done_t, ckd_ldname) == 93, "ckd_ldname");
EM_STATIC_ASSERT(offsetof(evt_ldrel_t, ldrel_ldid) == 72, "ldrel_ldid");
EM_STATIC_ASSERT(offsetof(evt_ldrel_t, ldrel_pdoff) == 88, "ldrel_pdoff");
EM_STATIC_ASSERT(offsetof(evt_ascdb_t, ascdb_length) == 88, "ascdb_length");
EM_STATIC_ASSERT(offsetof(evt_ascdb_t, ascdb_srcnid) == 96, "ascdb_srcnid");
EM_STATIC_ASSERT(offsetof(evt_pdclr_t, pdcev_pdid) == 76, "pdcev_pdid");
EM_STATIC_ASSERT(offsetof(evt_pdclr_t, pdcev_pdpos) == 80, "pdcev_pdpos");
EM_STATIC_ASSERT(offsetof(evt_vvcp_t, vvcp_blocks_copied) == 56, "vvcp_blocks_copied");
EM_STATIC_ASSERT(offsetof(evt_vvcp_t, vvcp_evt_type) == 84, "vvcp_evt_type");
EM_STATIC_ASSERT(offsetof(evt_vvcp_t, vvcp_src_name) == 88, "vvcp_src_name");
EM_STATIC_ASSERT(offsetof(evt_vvcp_t, vvcp_dest_name) == 128, "vvcp_dest_name");
EM_STATIC_ASSERT(offsetof(evt_pfail_t, tag_type) == 60, "tag_type");
EM_STATIC_ASSERT(offsetof(evt_stale_sv_t, name) == 52, "evt_stale_sv_t name");
EM_STATIC_ASSERT(offsetof(evt_pinned_vv_t, vv_id) == 72, "evt_pinned_vv_t vv_id");
EM_STATIC_ASSERT(offsetof(evt_pinned_vv_t, err_status) == 80, "err_status");
EM_STATIC_ASSERT(offsetof(evt_pinned_vv_t, name) == 88, "evt_pinned_vv_t name");
EM_STATIC_ASSERT(offsetof(evt_vv_meta_low_t, vml_halvex_id) == 56, "vml_halvex_id");
EM_STATIC_ASSERT(offsetof(evt_vv_meta_low_t, vml_name) == 72, "vml_name");
EM_STATIC_ASSERT(sizeof(evt_proc_exit_t) == MAX_EVENT_LEN, "evt_proc_exit_t size");
EM_STATIC_ASSERT(offsetof(evt_proc_exit_t, pe_pgm_name) == 52, "pe_pgm_name");
EM_STATIC_ASSERT(offsetof(evt_syslog_msg_t, name) == 56, "evt_syslog_msg_t name");
EM_STATIC_ASSERT(offsetof(evt_syslog_msg_t, msg) == 88, "msg");
EM_STATIC_ASSERT(sizeof(evt_syslog_msg_t) == MAX_EVENT_LEN, "evt_syslog_msg_t size");
EM_STATIC_ASSERT(offsetof(evt_alert_change_t, new_state) == 56, "new_state");
EM_STATIC_ASSERT(offsetof(evt_fcache_statechange_t, fcs_name) == 56, "fcs_name");

/* Text of the lowest set bit among bits 0 to 11; "undefined" for none. */
const char *power_fail_type_to_str(pfail_type_enum_t type);

#ifdef __cplusplus
}
#endif

#endif /* EM_EVT_SYS_H */
