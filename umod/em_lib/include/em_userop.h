/*
 * Fixed payloads of the user-operation, internal-drive, power-failure
 * recovery, port, host, process, authentication-helper, file-transfer,
 * task and SCSI loop-echo events, and the name/value pieces that XML
 * renderers add parameters with.  Offsets are from the start of the event.
 */
#ifndef EM_USEROP_H
#define EM_USEROP_H

#include "em_evt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* total_len of the earlier layout: operation in reserved1, address in
 * reserved2. */
#define EVT_USEROP_LEGACY_LEN 442

/* 614 bytes: laid out on 2-byte alignment. */
typedef struct __attribute__((packed, aligned(2))) evt_userop {
    /* The header takes 48 bytes, as the assertion of reserved1 at 56 shows once the two 4-byte
       fields are subtracted. The members add up to exactly 614; natural alignment would round the
       size up to a multiple of the widest member and fail the size assertion. */
    evt_t hdr;
    qor_i32 component; /* component_type_t */
    qor_u32 padding;
    char reserved1[64];
    char user[32];
    char reserved2[16]; /* current layout: a qualifier of the operation */
    char port[16];
    char data[256];
    /* Begins at 440, so an event of EVT_USEROP_LEGACY_LEN (442) bytes ends two bytes into this
       field and carries no opstr. A reader has to look at total_len before using either. */
    char addr[46];
    char opstr[128];
} evt_userop_t;

typedef struct evt_ide_error_handling {
    evt_t hdr;
    qor_u8 nid;
    /* Fills offsets 49 to 51 so that the first 32-bit field falls on 52 without hidden padding. */
    qor_u8 pad[3];
    qor_i32 node_being_halted;
    qor_i32 node_being_rebooted;
    qor_i32 ld_availability_compromised;
    qor_i32 last_node_left_in_system;
    qor_i32 handled_by_halvex;
} evt_ide_error_handling_t;

typedef struct evt_too_many_events {
    evt_t hdr;
    qor_i32 num_rollovers, num_seconds, saved_away, saved_dir;
} evt_too_many_events_t;

typedef struct evt_pfrec_done {
    evt_t hdr;
    qor_i32 prd_nm1_recovery;
    qor_u32 prd_curr_online;
    qor_u32 prd_nodes_alive;
    qor_i32 prd_pfail_reason;
    qor_u8 prd_missing_node;
    /* Named bytes bring the end from 65 to 72, a multiple of 8, so the struct has no unnamed tail. */
    qor_u8 pad[7];
} evt_pfrec_done_t;

typedef struct evt_bad_pfhdr {
    evt_t hdr;
    qor_u8 bph_reporting_node;
    /* The pad puts bph_size_mismatch at 56, although a 4-byte field could already start at 52.
       Shortening it therefore moves both mismatch fields. */
    qor_u8 pad[7];
    qor_i32 bph_size_mismatch;
    qor_i32 bph_crc_mismatch;
} evt_bad_pfhdr_t;

typedef struct evt_pdevunavail {
    evt_t hdr;
    qor_u32 pu_id;
    qor_u32 pu_ldid;
    char pu_name[32];
    char pu_ldname[32];
    qor_u32 pu_domain_id;
    char pu_domain_name[32];
    /* Extends the struct from 156 to 160 bytes, so the tail up to 8-byte alignment is a named
       field. */
    qor_u32 pu_padding;
} evt_pdevunavail_t;

typedef struct evt_pdinval_conf {
    evt_t hdr;
    qor_u32 pi_id;
    qor_u16 pi_lpid;
    /* Completes offsets 54 and 55, so the three 64-bit names start at 56, 64 and 72. */
    qor_u8 pad[2];
    qor_u64 pi_nodewwn;
    qor_u64 pi_portwwn1;
    qor_u64 pi_portwwn2;
} evt_pdinval_conf_t;

typedef struct evt_corrupt_ide {
    evt_t hdr;
    qor_i32 count; /* invalid files found; 0: the check passed */
    qor_i32 partial_list;
    qor_i32 run_failure;
    /* Starts at 60 after three 4-byte fields; 60 + 660 = 720, which needs no tail padding. */
    char filelist[660];
} evt_corrupt_ide_t;

/* 48 for the header, 2 for the id, 6 of padding and 256 of text make 312. */
#define EVT_HPORT_LEN 312
typedef struct evt_hport {
    evt_t hdr;
    qor_u16 hport_id;
    qor_u16 pad[3];
    char hport_str[256];
} evt_hport_t;

/* Events carry these values as a plain qor_i32, so the numbers are part of the event layout: add
   new ones at the end and do not renumber. */
typedef enum pt_tp_enum {
    PT_TP_FREE = 0,
    PT_TP_HOST = 1,
    PT_TP_JBOD = 2,
    PT_TP_IPORT = 3,
    PT_TP_FCRC = 4,
    PT_TP_RCIP = 5,
    PT_TP_ISCSI = 6,
    PT_TP_PEER = 7,
    PT_TP_CNA = 8,
    PT_TP_FSVC = 9
} pt_tp_enum_t;

/* Includes unnamed padding: the last member ends at 58, and the header's 8-byte alignment rounds
   the size up to 64. */
#define EVT_PORT_INCOMP_PSA_LEN 64
typedef struct evt_port_incomp_psa {
    evt_t hdr;
    qor_u16 port_id;
    qor_u8 pad0[2];
    qor_i32 port_tp; /* pt_tp_enum_t */
    qor_u8 pad1[2];
} evt_port_incomp_psa_t;

typedef struct evt_rm_pfail_recovery {
    evt_t hdr;
    qor_u64 off;
    qor_u64 len;
    qor_u32 vv_id;
    /* Ends at 70 while the struct is rounded up to 72, so two unnamed bytes follow it. */
    qor_u16 target_ID;
} evt_rm_pfail_recovery_t;

typedef struct evt_process_unresponsive {
    evt_t hdr;
    char name[32];
    qor_i32 evt_unresponsive;
    qor_u32 padding;
} evt_process_unresponsive_t;

typedef enum evt_auth_helper_type {
    ahe_syscall_err = 0,
    ahe_nonzero_exit = 1,
    ahe_signal_kill = 2,
    ahe_alloc_failure = 3,
    ahe_internal_err = 4,
    ahe_client_info = 5,
    ahe_gen_err = 6
} evt_auth_helper_type_t;

typedef struct evt_auth_helper {
    evt_t hdr;
    qor_i32 type; /* evt_auth_helper_type_t */
    qor_u32 padding;
    /* The members share offset 56, so a reader needs type to know which one was stored. The size
       follows msg, 56 + 592 = 648, even when only a 4-byte number is carried. */
    union {
        char msg[592];
        qor_i32 exval;
        qor_i32 signum;
    } u;
} evt_auth_helper_t;

/* All 32 bits set, in the same unsigned width as node, so this value cannot also serve as the
   number of a single node. */
#define EVT_TRANSFER_ALL_NODES 0xFFFFFFFFu
typedef struct evt_transfer_request {
    evt_t hdr;
    qor_u32 node;
    qor_u32 padding;
    char filename[256];
} evt_transfer_request_t;

/* Stored as qor_i32 in both evt_host_id and evt_host_id_ready; renumbering would change the
   meaning of both payloads. */
typedef enum port_type {
    PORT_TYPE_UNKNOWN = 0,
    PORT_TYPE_FC = 1,
    PORT_TYPE_ISCSI = 2,
    PORT_TYPE_SAS = 3
} port_type_t;

typedef struct evt_host_id {
    evt_t hdr;
    qor_i32 source_type; /* port_type_t */
    qor_u32 padding;
    qor_u64 source_wwn;
    char source_iscsiname[224];
    qor_u32 count;
    qor_i32 last_section;
    /* 296 is this array's own offset, so the struct fills MAX_EVENT_LEN exactly. A change to the
       fields before it must change the 296 too, or the size assertion fails. */
    qor_u8 data[MAX_EVENT_LEN - 296];
} evt_host_id_t;

typedef struct evt_host_id_ready {
    evt_t hdr;
    qor_u8 handle[8];
    qor_i32 porttype; /* port_type_t */
    qor_u16 portid_lpid;
    qor_u16 portid_vpi;
    /* Takes 232 bytes, from 64 to 296, whichever member is in use; porttype has to be read first
       to tell a wwn from an iscsi_name. */
    union {
        qor_u64 wwn;
        char iscsi_name[232];
    } port;
    qor_i32 type; /* HOSTINFO_IN 1, HOSTINFO_OUT 2 */
    qor_u32 num_bytes;
} evt_host_id_ready_t;

typedef struct evt_task_update {
    evt_t hdr;
    qor_u32 task_id;
    qor_u32 padding;
    char update_str[256];
} evt_task_update_t;

typedef struct evt_scsi_loop_echo {
    evt_t hdr;
    qor_u8 sle_version;
    qor_u8 pad0[7];
    qor_u64 sle_seq_num;
    qor_u16 sle_lpid;
    /* Together with pad0 this keeps the 64-bit members aligned by named bytes: sle_seq_num at 56
       and sle_arg at 72. */
    qor_u8 pad1[6];
    qor_u64 sle_arg[6];
} evt_scsi_loop_echo_t;

/* These assertions pin the layouts at compile time. A member that is added, resized or moved stops
   the build here instead of shifting the data that readers find by offset. */
EM_STATIC_ASSERT(sizeof(evt_userop_t) == 614, "evt_userop_t size");
EM_STATIC_ASSERT(offsetof(evt_userop_t, reserved1) == 56, "reserved1");
EM_STATIC_ASSERT(offsetof(evt_userop_t, user) == 120, "user");
EM_STATIC_ASSERT(offsetof(evt_userop_t, reserved2) == 152, "reserved2");
EM_STATIC_ASSERT(offsetof(evt_userop_t, data) == 184, "data");
EM_STATIC_ASSERT(offsetof(evt_userop_t, addr) == 440, "addr");
EM_STATIC_ASSERT(offsetof(evt_userop_t, opstr) == 486, "opstr");
EM_STATIC_ASSERT(offsetof(evt_ide_error_handling_t, handled_by_halvex) == 68, "handled_by_halvex");
EM_STATIC_ASSERT(sizeof(evt_pfrec_done_t) == 72, "evt_pfrec_done_t size");
EM_STATIC_ASSERT(offsetof(evt_bad_pfhdr_t, bph_crc_mismatch) == 60, "bph_crc_mismatch");
EM_STATIC_ASSERT(sizeof(evt_pdevunavail_t) == 160, "evt_pdevunavail_t size");
EM_STATIC_ASSERT(offsetof(evt_pdevunavail_t, pu_domain_name) == 124, "pu_domain_name");
EM_STATIC_ASSERT(offsetof(evt_pdinval_conf_t, pi_portwwn2) == 72, "pi_portwwn2");
EM_STATIC_ASSERT(sizeof(evt_corrupt_ide_t) == 720, "evt_corrupt_ide_t size");
EM_STATIC_ASSERT(sizeof(evt_hport_t) == EVT_HPORT_LEN, "evt_hport_t size");
EM_STATIC_ASSERT(offsetof(evt_hport_t, hport_str) == 56, "hport_str");
EM_STATIC_ASSERT(sizeof(evt_port_incomp_psa_t) == EVT_PORT_INCOMP_PSA_LEN, "evt_port_incomp_psa_t size");
EM_STATIC_ASSERT(offsetof(evt_port_incomp_psa_t, port_tp) == 52, "port_tp");
EM_STATIC_ASSERT(offsetof(evt_rm_pfail_recovery_t, target_ID) == 68, "target_ID");
EM_STATIC_ASSERT(offsetof(evt_process_unresponsive_t, evt_unresponsive) == 80, "evt_unresponsive");
EM_STATIC_ASSERT(sizeof(evt_auth_helper_t) == 648, "evt_auth_helper_t size");
EM_STATIC_ASSERT(offsetof(evt_auth_helper_t, u) == 56, "auth union");
EM_STATIC_ASSERT(offsetof(evt_transfer_request_t, filename) == 56, "filename");
EM_STATIC_ASSERT(offsetof(evt_host_id_t, source_iscsiname) == 64, "source_iscsiname");
EM_STATIC_ASSERT(offsetof(evt_host_id_t, count) == 288, "host id count");
EM_STATIC_ASSERT(sizeof(evt_host_id_t) == MAX_EVENT_LEN, "evt_host_id_t size");
EM_STATIC_ASSERT(offsetof(evt_host_id_ready_t, portid_lpid) == 60, "portid_lpid");
EM_STATIC_ASSERT(offsetof(evt_host_id_ready_t, port) == 64, "portid wwn");
EM_STATIC_ASSERT(offsetof(evt_host_id_ready_t, type) == 296, "host id ready type");
EM_STATIC_ASSERT(offsetof(evt_host_id_ready_t, num_bytes) == 300, "num_bytes");
EM_STATIC_ASSERT(offsetof(evt_task_update_t, update_str) == 56, "update_str");
EM_STATIC_ASSERT(sizeof(evt_scsi_loop_echo_t) == 120, "evt_scsi_loop_echo_t size");
EM_STATIC_ASSERT(offsetof(evt_scsi_loop_echo_t, sle_lpid) == 64, "sle_lpid");

/* Name/value parameters of an XML fragment: each writes into buf (at most
 * maxlen bytes) and returns the length written, or -1 when the result is
 * empty or does not fit.  The value is escaped as element content. */
int evt_add_namevalue_header(char *buf, int maxlen);
int evt_add_namevalue_tail(char *buf, int maxlen);
/* Test the result for -1 before adding it to a running offset, or the next piece would start one
   byte too early. */
int evt_add_namevalue_pair(char *buf, int maxlen, const char *name, const char *value);

#ifdef __cplusplus
}
#endif

#endif /* EM_USEROP_H */
