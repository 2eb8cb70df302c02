/*
 * Remote-copy events: the fixed payloads that the remote-copy engine
 * posts (volume synchronisation, links, volume status, cache management,
 * snapshots, groups) and the texts that other programs share.
 * Offsets are from the start of the event; little-endian.
 */
#ifndef EM_RMM_H
#define EM_RMM_H

#include "em_evt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Width of the name arrays below. Changing it moves the fields that follow such an array:
   rmm_link_ID sits at 90 because rmm_halvex_name starts at 58 and takes 32 bytes, so the offset
   checks would stop the build. */
#define EVT_RMM_NAME_LEN  32
/* The largest record using this is evt_rmm_vvstatus_t: its text starts at 104 and ends at 616,
   inside the 768 bytes of MAX_EVENT_LEN. */
#define EVT_RMM_ERTXT_LEN 512

typedef struct evt_rmm_status {
    evt_t hdr;
    /* Node first at 48, status second at 49; evt_rmm_vvsync_v1_t has the two bytes the other way
       round, so code for one record can't be reused on the other. */
    qor_u8 rmm_node;
    qor_u8 rmm_status;    /* 1 primary side, else secondary */
    qor_u8 rmm_td_status; /* ticket dispenser: 1 primary, 2 backup */
    qor_u8 pad[5];
} evt_rmm_status_t;

typedef struct evt_rmm_vvsync_v1 {
    evt_t hdr;
    qor_u8 rmm_status;
    qor_u8 rmm_node;
    /* Fills bytes 50 and 51 so that rmm_vid lands on 52; the explicit pads keep gaps visible
       instead of leaving them to the compiler. */
    qor_u8 pad0[2];
    qor_u32 rmm_vid;
    qor_u64 rmm_offset; /* blocks */
    qor_u64 rmm_copied;
    qor_u64 rmm_actual_sent;
    qor_u64 rmm_length;
    char rmm_group[EVT_RMM_NAME_LEN];
    char rmm_target[EVT_RMM_NAME_LEN];
    qor_u8 rmm_next_node;
    /* Carries the single byte at 152 up to 160, which puts rmm_sync_time at 168 on an 8-byte
       boundary. */
    qor_u8 pad1[7];
    /* Declared as bytes, so a reader that wants one 64-bit number should copy it out with memcpy
       rather than cast the pointer. */
    qor_u8 rmm_sync_thread[8];
    int64_t rmm_sync_time;
    qor_u64 rmm_tag;
    qor_u8 rmm_sync_tag[8];
} evt_rmm_vvsync_v1_t;

typedef struct evt_rmm_down {
    evt_t hdr;
    char rmm_target_name[EVT_RMM_NAME_LEN];
} evt_rmm_down_t;

typedef struct evt_rmm_link {
    evt_t hdr;
    qor_u8 rmm_node;
    qor_u8 rmm_status; /* 3 up, 4 down, 5 exited, 7 degraded sockets, 8 round-trip spike */
    /* Starts at 50 and ends at 58, so the name after it is not aligned; both are char arrays and
       need no alignment. */
    char rmm_ipcname[8];
    char rmm_halvex_name[EVT_RMM_NAME_LEN];
    qor_u16 rmm_link_ID;
    /* Check rmm_status before reading this field and the next: with status 7 they hold socket
       counts, not versions. */
    qor_u16 rmm_target_version;     /* status 7: sockets wanted */
    qor_u16 rmm_target_min_version; /* status 7: sockets opened */
    qor_u8 alert;
    qor_u8 pad[7];
    qor_u64 rmm_iteration_num;
} evt_rmm_link_t;

typedef struct evt_rmm_vvstatus {
    evt_t hdr;
    /* Sixteen bits wide at 48. Fields called rmm_status differ between these records: one byte at
       49 in evt_rmm_link_t, four bytes at 72 in evt_rmm_snapvv_done_t. Each must be read through
       its own type. */
    qor_u16 rmm_status;
    qor_u16 rmm_local;
    qor_u32 rmm_error;
    qor_u32 rmm_remote_sysID;
    qor_u32 rmm_primary_vid;
    char rmm_primary_name[EVT_RMM_NAME_LEN];
    qor_u32 rmm_secondary_vid;
    qor_u16 rmm_remote_targetID;
    qor_u16 rmm_local_targetID;
    char rmm_ertxt[EVT_RMM_ERTXT_LEN];
} evt_rmm_vvstatus_t;

typedef struct evt_rmm_version_mismatch {
    evt_t hdr;
    char rmm_target_name[EVT_RMM_NAME_LEN];
    qor_u16 my_version;
    qor_u16 my_min_version;
    qor_u16 target_version;
    qor_u16 target_min_version;
} evt_rmm_version_mismatch_t;

/* Also the layout of evt_rmm_bad_rcfc_port_config_t. */
typedef struct evt_rmm_bad_config {
    evt_t hdr;
    /* Runs from 48 to 560. A change here also changes the second event type that shares this
       layout. */
    char rmm_ertxt[EVT_RMM_ERTXT_LEN];
} evt_rmm_bad_config_t;

typedef struct evt_rmm_vv_failed_io_panic {
    evt_t hdr;
    /* Only 16 bits, while the volume numbers in the other records are 32 bits wide; a number above
       65535 would be cut. */
    qor_u16 rmm_volume_ID;
} evt_rmm_vv_failed_io_panic_t;

/* 92 bytes: the kernel lays it out on 4-byte alignment. */
typedef struct __attribute__((packed, aligned(4))) rm_res_mgmt_event {
    evt_t hdr;
    qor_u8 rm_res_evt_node;
    /* Packing removes the compiler's own padding, so these three bytes are what brings the usage
       counter to 52. */
    qor_u8 pad0[3];
    qor_u32 rm_res_evt_usage;
    qor_u32 rm_res_evt_hwm;
    qor_u32 rm_res_evt_lwm;
    qor_u32 rm_res_evt_type; /* 1 to 8 */
    qor_u16 journal_id;
    qor_u16 journal_stream_id;
    qor_u8 journal_node_id;
    qor_u8 pad1[3];
    qor_u32 rm_res_evt_io_inflight;
    qor_u32 rm_res_evt_io_hwm;
    qor_u32 rm_res_evt_io_lwm;
    /* Ends the members at byte 90; the 4-byte alignment then rounds the size up to 92. With 8-byte
       alignment it would become 96 and fail the size check. */
    qor_u8 pad2[2];
} rm_res_mgmt_event_t;

typedef struct evt_rmm_snapvv {
    evt_t hdr;
    /* The group number comes first here and the volume number only at 84; evt_rmm_snapvv_done_t
       starts with the volume number at 48. */
    qor_u16 rmm_gid;
    char rmm_snapname[EVT_RMM_NAME_LEN];
    /* The name ends at 82, so two bytes are needed to bring rmm_vid to 84. */
    qor_u8 pad0[2];
    qor_u32 rmm_vid;
    qor_u16 rmm_target_id;
    qor_u8 pad1[2];
    qor_u32 rmm_ticket_id;
    qor_u16 rmm_css_request_iter;
} evt_rmm_snapvv_t;

typedef struct evt_rmm_snapvv_done {
    evt_t hdr;
    qor_u32 rmm_vid;
    qor_u16 rmm_gid;
    qor_u16 rmm_target_id;
    qor_u32 rmm_ticket_id;
    qor_u16 rmm_snap_flags;
    qor_u8 pad[2];
    qor_u32 rmm_css_id;
    qor_u32 rmm_snap_type;
    qor_u32 rmm_status;
} evt_rmm_snapvv_done_t;

typedef struct evt_xport_flying_chunks {
    evt_t hdr;
    qor_u8 xp_node;
    qor_u8 xp_dst_node;
    qor_u8 pad0[2];
    qor_u32 xp_chunk_flying;
    char xp_dst_type_name[EVT_RMM_NAME_LEN];
    qor_u8 alert;
} evt_xport_flying_chunks_t;

/* These checks run at compile time. A size check catches a change in total length, while an offset
   check catches two members swapped without changing the size. */
EM_STATIC_ASSERT(sizeof(evt_rmm_status_t) == 56, "evt_rmm_status_t size");
EM_STATIC_ASSERT(sizeof(evt_rmm_vvsync_v1_t) == 192, "evt_rmm_vvsync_v1_t size");
EM_STATIC_ASSERT(offsetof(evt_rmm_vvsync_v1_t, rmm_vid) == 52, "rmm_vid");
EM_STATIC_ASSERT(offsetof(evt_rmm_vvsync_v1_t, rmm_length) == 80, "rmm_length");
EM_STATIC_ASSERT(offsetof(evt_rmm_vvsync_v1_t, rmm_target) == 120, "rmm_target");
EM_STATIC_ASSERT(offsetof(evt_rmm_vvsync_v1_t, rmm_next_node) == 152, "rmm_next_node");
EM_STATIC_ASSERT(offsetof(evt_rmm_vvsync_v1_t, rmm_sync_time) == 168, "rmm_sync_time");
EM_STATIC_ASSERT(offsetof(evt_rmm_vvsync_v1_t, rmm_sync_tag) == 184, "rmm_sync_tag");
EM_STATIC_ASSERT(sizeof(evt_rmm_link_t) == 112, "evt_rmm_link_t size");
EM_STATIC_ASSERT(offsetof(evt_rmm_link_t, rmm_halvex_name) == 58, "rmm_halvex_name");
EM_STATIC_ASSERT(offsetof(evt_rmm_link_t, rmm_link_ID) == 90, "rmm_link_ID");
EM_STATIC_ASSERT(offsetof(evt_rmm_link_t, alert) == 96, "alert");
EM_STATIC_ASSERT(offsetof(evt_rmm_link_t, rmm_iteration_num) == 104, "rmm_iteration_num");
EM_STATIC_ASSERT(sizeof(evt_rmm_vvstatus_t) == 616, "evt_rmm_vvstatus_t size");
EM_STATIC_ASSERT(offsetof(evt_rmm_vvstatus_t, rmm_primary_name) == 64, "rmm_primary_name");
EM_STATIC_ASSERT(offsetof(evt_rmm_vvstatus_t, rmm_secondary_vid) == 96, "rmm_secondary_vid");
EM_STATIC_ASSERT(offsetof(evt_rmm_vvstatus_t, rmm_local_targetID) == 102, "rmm_local_targetID");
EM_STATIC_ASSERT(offsetof(evt_rmm_vvstatus_t, rmm_ertxt) == 104, "rmm_ertxt");
/* The last member's offset accounts for what precedes it: 48 for the header, 32 for the name and
   three 2-byte versions make 86. */
EM_STATIC_ASSERT(offsetof(evt_rmm_version_mismatch_t, target_min_version) == 86, "target_min_version");
EM_STATIC_ASSERT(sizeof(rm_res_mgmt_event_t) == 92, "rm_res_mgmt_event_t size");
EM_STATIC_ASSERT(offsetof(rm_res_mgmt_event_t, rm_res_evt_type) == 64, "rm_res_evt_type");
EM_STATIC_ASSERT(offsetof(rm_res_mgmt_event_t, journal_node_id) == 72, "journal_node_id");
EM_STATIC_ASSERT(offsetof(rm_res_mgmt_event_t, rm_res_evt_io_lwm) == 84, "rm_res_evt_io_lwm");
EM_STATIC_ASSERT(offsetof(evt_rmm_snapvv_t, rmm_vid) == 84, "snapvv rmm_vid");
EM_STATIC_ASSERT(offsetof(evt_rmm_snapvv_t, rmm_ticket_id) == 92, "snapvv rmm_ticket_id");
EM_STATIC_ASSERT(offsetof(evt_rmm_snapvv_t, rmm_css_request_iter) == 96, "rmm_css_request_iter");
EM_STATIC_ASSERT(offsetof(evt_rmm_snapvv_done_t, rmm_ticket_id) == 56, "done rmm_ticket_id");
EM_STATIC_ASSERT(offsetof(evt_rmm_snapvv_done_t, rmm_status) == 72, "done rmm_status");
EM_STATIC_ASSERT(offsetof(evt_xport_flying_chunks_t, xp_dst_type_name) == 56, "xp_dst_type_name");
EM_STATIC_ASSERT(offsetof(evt_xport_flying_chunks_t, alert) == 88, "xport alert");

/* Texts shared with other programs. */
extern const char evt_rmm_target_down_str[];
/* The arrays are declared without a length, so sizeof does not work on them here; use strlen. A
   C++ file defining one must include this header, or the const array would get internal linkage
   and not link. */
extern const char evt_rmm_link_str[];
extern const char evt_rmm_version_mismatch_str[];
extern const char evt_rmm_vv_status_str1[];
extern const char evt_rmm_vv_status_str2[];
extern const char evt_rmm_vv_status_str3[];
extern const char evt_rmm_vv_status_str4[];
extern const char evt_rmm_vv_status_str5[];
extern const char evt_rmm_vvsync_failure_str1[];
extern const char evt_rmm_vvsync_failure_str2[];
extern const char evt_rmm_vvsync_failure_str3[];
extern const char evt_rmm_vvsync_failure_str4[];
extern const char evt_rmm_link_degraded_str[];
extern const char evt_rmm_link_rtt_warning_str[];

/* The text of a volume-synchronisation event into buf (8192 bytes). */
void prt_evt_rmm_vvsync(evt_rmm_vvsync_v1_t *e, char *buf);

#ifdef __cplusplus
}
#endif

#endif /* EM_RMM_H */
