/*
 * Mirrored layouts of the records that cross the control device: the
 * command-buffer header, the hook record, the cluster-state and IPC records
 * and the buffers of the commands the simulator serves. Little-endian; the
 * static_asserts pin every size and the offsets that the simulator reads or
 * writes. C and C++.
 */
#ifndef QORSIM_LAYOUTS_H
#define QORSIM_LAYOUTS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
/* C++ and C spell the assertion differently; the macro lets one header stop the build in either
   language as soon as a record's size or a pinned offset moves. */
#define QORSIM_STATIC_ASSERT(c, m) static_assert(c, m)
extern "C" {
#else
#define QORSIM_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define QORSIM_IOHDR_SIZE     592u
#define QORSIM_MAX_IOCTL_SIZE 67108864u /* 64 MiB */
/* This value and the next are both 253, so the field decides the meaning: in io_node it selects
   the caller's node, in a master field it says there is none. Neither can be a real node, as 253
   lies far above QORSIM_MAX_NODES. Test for it before using a node number as an index. */
#define QORSIM_NODE_ANY       253u      /* io_node: the caller's own node */
#define QORSIM_NODE_NONE      253u      /* master / previous master: none */
#define QORSIM_MAX_NODES      8
#define QORSIM_HOOK_REQUEST   0xC0086B00ul

/* Header of every typed-ioctl buffer (592 bytes). */
typedef struct qorsim_iohdr {
    uint8_t io_node;
    uint8_t io_srcnid;
    uint16_t io_prio_flg;
    uint32_t io_status;
    uint32_t io_cmd;
    uint32_t io_total;
    uint32_t io_len;
    uint32_t io_srctype;
    int32_t io_srcpid;
    uint32_t io_sysgen;
    uint32_t io_chksum;
    /* Fills offsets 36 to 39, so that the 64-bit io_async starts at 40 without a gap made by the
       compiler. */
    uint32_t io_padding;
    uint64_t io_async;
    /* Fixed room inside the header: 48 + 512 = 560, where io_reserve begins, and its 32 bytes end
       the header at 592. Changing this length moves the payload of every buffer that starts with
       this header. */
    char io_ertxt[512];
    uint64_t io_reserve[4];
} qorsim_iohdr_t;

/* The size alone would not notice two members of equal width changing places, such as io_total and
   io_len, so each member's offset is pinned too. */
QORSIM_STATIC_ASSERT(sizeof(qorsim_iohdr_t) == 592, "iohdr size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_iohdr_t, io_node) == 0, "io_node");
QORSIM_STATIC_ASSERT(offsetof(qorsim_iohdr_t, io_srcnid) == 1, "io_srcnid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_iohdr_t, io_prio_flg) == 2, "io_prio_flg");
QORSIM_STATIC_ASSERT(offsetof(qorsim_iohdr_t, io_status) == 4, "io_status");
QORSIM_STATIC_ASSERT(offsetof(qorsim_iohdr_t, io_cmd) == 8, "io_cmd");
QORSIM_STATIC_ASSERT(offsetof(qorsim_iohdr_t, io_total) == 12, "io_total");
QORSIM_STATIC_ASSERT(offsetof(qorsim_iohdr_t, io_len) == 16, "io_len");
QORSIM_STATIC_ASSERT(offsetof(qorsim_iohdr_t, io_srctype) == 20, "io_srctype");
QORSIM_STATIC_ASSERT(offsetof(qorsim_iohdr_t, io_srcpid) == 24, "io_srcpid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_iohdr_t, io_sysgen) == 28, "io_sysgen");
QORSIM_STATIC_ASSERT(offsetof(qorsim_iohdr_t, io_chksum) == 32, "io_chksum");
QORSIM_STATIC_ASSERT(offsetof(qorsim_iohdr_t, io_padding) == 36, "io_padding");
QORSIM_STATIC_ASSERT(offsetof(qorsim_iohdr_t, io_async) == 40, "io_async");
QORSIM_STATIC_ASSERT(offsetof(qorsim_iohdr_t, io_ertxt) == 48, "io_ertxt");
QORSIM_STATIC_ASSERT(offsetof(qorsim_iohdr_t, io_reserve) == 560, "io_reserve");

/* The hook ioctl's record (40 bytes). */
typedef struct qorsim_hook_rec {
    int32_t result;
    int32_t hook;
    /* The arguments are 64-bit integers even where a hook passes an address, so the record stays
       at 40 bytes whatever the pointer width of the build. The two 32-bit words before them put
       arg1 at 8 and arg4 at 32. */
    uint64_t arg1;
    uint64_t arg2;
    uint64_t arg3;
    uint64_t arg4;
} qorsim_hook_rec_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_hook_rec_t) == 40, "hook record size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_hook_rec_t, hook) == 4, "hook");
QORSIM_STATIC_ASSERT(offsetof(qorsim_hook_rec_t, arg1) == 8, "arg1");
QORSIM_STATIC_ASSERT(offsetof(qorsim_hook_rec_t, arg4) == 32, "arg4");

/* A node's cluster session (hook 40, 8 bytes). */
typedef struct qorsim_clus {
    /* The members fall on their natural alignment, 1 + 1 + 2 + 4 = 8 bytes, so the record needs no
       padding. Reordering them could add some and break the size. */
    uint8_t nid;
    uint8_t nd_channel;
    uint16_t nd_sysid;
    uint32_t session;
} qorsim_clus_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_clus_t) == 8, "qor_clus_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_clus_t, nd_sysid) == 2, "nd_sysid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_clus_t, session) == 4, "session");

/* Cluster state of one node (112 bytes). */
typedef struct qorsim_cstate {
    uint8_t cs_mynode;
    uint8_t cs_master;
    uint16_t cs_online;
    uint32_t cs_state;
    /* The arrays here have eight entries, as many as QORSIM_MAX_NODES, but the length is written
       out. Raising the constant alone would not enlarge them, and an index up to the new limit
       would run past the end. */
    uint32_t cs_node_incns[8];
    uint32_t cs_node_recn[8];
    /* Entries are 16 bits wide, unlike the two arrays above: 72 + 8 * 2 = 88, which is a multiple
       of 8 and lets cs_start_time follow directly. */
    uint16_t cs_recn_mask[8];
    int64_t cs_start_time;
    uint32_t cs_cp_type;
    uint32_t cs_upgr_state;
    uint32_t cs_upgr_group;
    /* Brings the record from 108 to 112 bytes, the multiple of 8 that its 64-bit member requires.
       Two of these records can then stand back to back, as in qorsim_cichange_t. */
    uint32_t cs_padding;
} qorsim_cstate_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_cstate_t) == 112, "cstate_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_cstate_t, cs_master) == 1, "cs_master");
QORSIM_STATIC_ASSERT(offsetof(qorsim_cstate_t, cs_online) == 2, "cs_online");
QORSIM_STATIC_ASSERT(offsetof(qorsim_cstate_t, cs_state) == 4, "cs_state");
QORSIM_STATIC_ASSERT(offsetof(qorsim_cstate_t, cs_node_incns) == 8, "cs_node_incns");
QORSIM_STATIC_ASSERT(offsetof(qorsim_cstate_t, cs_node_recn) == 40, "cs_node_recn");
QORSIM_STATIC_ASSERT(offsetof(qorsim_cstate_t, cs_recn_mask) == 72, "cs_recn_mask");
QORSIM_STATIC_ASSERT(offsetof(qorsim_cstate_t, cs_start_time) == 88, "cs_start_time");
QORSIM_STATIC_ASSERT(offsetof(qorsim_cstate_t, cs_cp_type) == 96, "cs_cp_type");
QORSIM_STATIC_ASSERT(offsetof(qorsim_cstate_t, cs_upgr_state) == 100, "cs_upgr_state");
QORSIM_STATIC_ASSERT(offsetof(qorsim_cstate_t, cs_upgr_group) == 104, "cs_upgr_group");

/* Interconnect message descriptor (64 bytes). The destination and source
 * words hold the node in bits 0-7 and the process (thread) id in bits 8-31. */
typedef struct qorsim_ipc_msg {
    uint32_t msg_id;
    uint32_t msg_code;
    uint32_t msg_ver;
    /* Node 3 with process id 1000 is 1000 << 8 | 3 = 0x3E803. The low byte gives the node back and
       a shift right by 8 gives the id, which must therefore fit in 24 bits, at most 16777215. */
    uint32_t msg_des;
    uint32_t msg_src;
    uint32_t msg_cmpoff;
    int32_t msg_sg_cnt;
    int32_t msg_ncmp;
    int32_t msg_size8;
    int32_t msg_cmpsz8;
    int32_t usr_reason;
    int32_t sys_reason;
    /* Twelve 32-bit words come before this, 48 bytes in all, so the tag is aligned without
       padding. Adding a single 32-bit word above would shift both 64-bit members and break the
       assertions. */
    uint64_t msg_tag;
    uint64_t msg_cmps;
} qorsim_ipc_msg_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_ipc_msg_t) == 64, "ulvipc_msg_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ipc_msg_t, msg_code) == 4, "msg_code");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ipc_msg_t, msg_ver) == 8, "msg_ver");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ipc_msg_t, msg_des) == 12, "msg_des");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ipc_msg_t, msg_src) == 16, "msg_src");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ipc_msg_t, msg_sg_cnt) == 24, "msg_sg_cnt");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ipc_msg_t, msg_size8) == 32, "msg_size8");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ipc_msg_t, usr_reason) == 40, "usr_reason");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ipc_msg_t, sys_reason) == 44, "sys_reason");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ipc_msg_t, msg_tag) == 48, "msg_tag");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ipc_msg_t, msg_cmps) == 56, "msg_cmps");

/* One data buffer of an IPC call (16 bytes). */
typedef struct qorsim_ipc_buff {
    /* An address in the caller's memory, held as an integer. IPC calls pass an array of these
       elements; at 16 bytes without padding, element n starts at byte 16 * n of the list. */
    uint64_t msg_buff;
    uint64_t msg_len8;
} qorsim_ipc_buff_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_ipc_buff_t) == 16, "ulvipc_buff_t size");

/* Hook 86's first argument: handle, lookup flag, address of the sequence. */
typedef struct qorsim_ipc_info_arg {
    uint64_t handle;
    uint64_t lookup;
    /* Must stay at offset 16. The row for this hook in hooks.h sends just the first 16 bytes,
       handle and lookup, and then uses offset 16 to find the pointer through which the 4-byte
       reply is stored. No assertion pins this offset, and the size check would still pass if the
       members were swapped. */
    uint64_t seq_addr;
} qorsim_ipc_info_arg_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_ipc_info_arg_t) == 24, "hook 86 record size");

/* SCCMD_VERSION payload (728 bytes at 592). */
typedef struct qorsim_versn {
    int32_t vr_major;
    int32_t vr_minor;
    int32_t vr_release;
    int32_t vr_putbk;
    int32_t vr_ioctl;
    int32_t vr_mhz;
    int32_t vr_maxnodes;
    /* Seven 32-bit words precede the name, so it starts at 28 in the record and at 592 + 28 = 620
       in the whole buffer. */
    char vr_hname[64];
    uint8_t vr_mfg[32];
    char vr_stext[256];
    int32_t vr_cpu_mem;
    int32_t vr_ulv_mem;
    /* The three words from vr_cpu_mem to here cover 380 to 391, which leaves vr_cpu_serial aligned
       at 392, or 984 in the buffer. Removing one would open a gap rather than move the serials up. */
    int32_t vr_ncpus;
    uint64_t vr_cpu_serial[8];
    int32_t vr_bus_speed;
    int32_t vr_cp_type;
    char vr_cpu_info[128];
    char vr_cbios_versn[128];
    int32_t vr_cpu_expected;
    int32_t vr_padding;
} qorsim_versn_t;

typedef struct qorsim_iover {
    qorsim_iohdr_t iv_hdr;
    qorsim_versn_t iv_versn;
} qorsim_iover_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_versn_t) == 728, "versn_t size");
QORSIM_STATIC_ASSERT(sizeof(qorsim_iover_t) == 1320, "iover_t size");
/* These offsets count from the start of the buffer, not of the version record: vr_ioctl is at 16
   in qorsim_versn_t and at 592 + 16 = 608 here. */
QORSIM_STATIC_ASSERT(offsetof(qorsim_iover_t, iv_versn.vr_ioctl) == 608, "vr_ioctl");
QORSIM_STATIC_ASSERT(offsetof(qorsim_iover_t, iv_versn.vr_mhz) == 612, "vr_mhz");
QORSIM_STATIC_ASSERT(offsetof(qorsim_iover_t, iv_versn.vr_maxnodes) == 616, "vr_maxnodes");
QORSIM_STATIC_ASSERT(offsetof(qorsim_iover_t, iv_versn.vr_hname) == 620, "vr_hname");
QORSIM_STATIC_ASSERT(offsetof(qorsim_iover_t, iv_versn.vr_ncpus) == 980, "vr_ncpus");
QORSIM_STATIC_ASSERT(offsetof(qorsim_iover_t, iv_versn.vr_cpu_serial) == 984, "vr_cpu_serial");
QORSIM_STATIC_ASSERT(offsetof(qorsim_iover_t, iv_versn.vr_cpu_expected) == 1312, "vr_cpu_expected");

/* SCCMD_GETCINFO (704 bytes). */
typedef struct qorsim_cinfo {
    qorsim_iohdr_t ci_hdr;
    qorsim_cstate_t ci_state;
} qorsim_cinfo_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_cinfo_t) == 704, "GETCINFO size");

/* SCCMD_CICHANGE (816 bytes): the new state at 592, the old one at 704. */
typedef struct qorsim_cichange {
    qorsim_iohdr_t cc_hdr;
    /* The current state sits at 592, just as ci_state does in qorsim_cinfo_t, so code that reads a
       state at that offset works on both buffers. The old state follows at 592 + 112 = 704. */
    qorsim_cstate_t cc_cur;
    qorsim_cstate_t cc_old;
} qorsim_cichange_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_cichange_t) == 816, "CICHANGE size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_cichange_t, cc_old) == 704, "cc_old");

/* SCCMD_CLUSTERWAITCHANGE (600 bytes). */
typedef struct qorsim_clwait {
    qorsim_iohdr_t cws_hdr;
    uint32_t cws_online;
    uint32_t cws_master;
} qorsim_clwait_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_clwait_t) == 600, "CLUSTERWAITCHANGE size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_clwait_t, cws_master) == 596, "cws_master");

/* SCCMD_GETNODEPRESENT (600 bytes). */
typedef struct qorsim_nodepresent {
    qorsim_iohdr_t np_hdr;
    uint16_t nodes_present;
    /* The value takes two bytes; this and the next word fill the rest up to 600. The header's
       64-bit members make the buffer's size a multiple of 8, so those bytes would exist anyway,
       but without a name. */
    uint16_t np_pad;
    uint32_t np_pad2;
} qorsim_nodepresent_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_nodepresent_t) == 600, "GETNODEPRESENT size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_nodepresent_t, nodes_present) == 592, "nodes_present");

/* ---- single-value commands ---- */

/* SCCMD_GET_VARS (600 bytes). */
typedef struct qorsim_get_vars {
    qorsim_iohdr_t gv_hdr;
    uint32_t gv_num_logfiles;
    /* Fills the second half of the 8 bytes after the header. The single-value buffers below do the
       same, which is why they also come to 600 bytes. */
    uint32_t gv_reserved;
} qorsim_get_vars_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_get_vars_t) == 600, "GET_VARS size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_get_vars_t, gv_num_logfiles) == 592, "gv_num_logfiles");

/* SCCMD_SYSSERIES (600 bytes). */
typedef struct qorsim_sysseries {
    qorsim_iohdr_t ss_hdr;
    uint32_t ss_series;
    uint32_t ss_pad;
} qorsim_sysseries_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_sysseries_t) == 600, "SYSSERIES size");

/* SCCMD_GETSERNUM (624 bytes; 632 for the alternate system number). */
typedef struct qorsim_sernum {
    qorsim_iohdr_t sn_hdr;
    /* The quorum takes the low three bits, so it ranges from 0 to 7, and the serial has the other
       29. Serial 1234 with quorum 5 is 1234 * 8 + 5 = 9877; a shift right by 3 gives 1234 back. */
    uint32_t sernum_word; /* serial << 3 | quorum */
    uint16_t sernum_write_0;
    uint16_t sernum_caller;
    char sernum_text[12];
    char sernum_alt_text[12];
    /* The field covers 624 to 627, so 628 is the smallest length that holds it whole. A caller
       with the 624-byte form has no room here, and a write would land past the end of its buffer. */
    uint32_t sernum_alt_sysid; /* written only when io_total >= 628 */
    uint32_t sernum_pad;
} qorsim_sernum_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_sernum_t) == 632, "GETSERNUM size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_sernum_t, sernum_write_0) == 596, "sernum_write_0");
QORSIM_STATIC_ASSERT(offsetof(qorsim_sernum_t, sernum_text) == 600, "sernum_text");
QORSIM_STATIC_ASSERT(offsetof(qorsim_sernum_t, sernum_alt_text) == 612, "sernum_alt_text");
QORSIM_STATIC_ASSERT(offsetof(qorsim_sernum_t, sernum_alt_sysid) == 624, "sernum_alt_sysid");
/* Ends just before sernum_alt_sysid and is 8 bytes less than sizeof. Use it for the short form,
   since sizeof would claim the room for the alternate number as well. */
#define QORSIM_SERNUM_SIZE 624u

/* SCCMD_UPTIME (600 bytes). */
typedef struct qorsim_uptime {
    qorsim_iohdr_t up_hdr;
    uint64_t up_seconds;
} qorsim_uptime_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_uptime_t) == 600, "UPTIME size");

/* SCCMD_CACHEINFO (600 bytes). */
typedef struct qorsim_cacheinfo {
    qorsim_iohdr_t ci_hdr;
    uint32_t ci_cached_pgs;
    uint32_t ci_total_pgs;
} qorsim_cacheinfo_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_cacheinfo_t) == 600, "CACHEINFO size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_cacheinfo_t, ci_total_pgs) == 596, "ci_total_pgs");

/* One correctable-error record of SCCMD_GETNODECERRS (128 bytes). */
typedef struct qorsim_hwerr {
    char hwe_devname[32];
    char hwe_desc[32];
    uint64_t hwe_reg;
    uint32_t hwe_bit;
    /* Takes up 76 to 79 so that the 64-bit hwe_total begins at 80. */
    uint32_t hwe_pad;
    uint64_t hwe_total;
    int64_t hwe_first;
    int64_t hwe_last;
    uint16_t hwe_vendor;
    uint16_t hwe_device;
    int32_t hwe_bus;
    int32_t hwe_dev;
    int32_t hwe_func;
    int32_t hwe_slot;
    /* Ends the record at 128, a multiple of its 8-byte alignment, so records in an array follow
       one another without gaps and record n starts at 128 * n. */
    uint32_t hwe_pad2;
} qorsim_hwerr_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_hwerr_t) == 128, "hwerr_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_hwerr_t, hwe_reg) == 64, "hwe_reg");
QORSIM_STATIC_ASSERT(offsetof(qorsim_hwerr_t, hwe_total) == 80, "hwe_total");
QORSIM_STATIC_ASSERT(offsetof(qorsim_hwerr_t, hwe_vendor) == 104, "hwe_vendor");
QORSIM_STATIC_ASSERT(offsetof(qorsim_hwerr_t, hwe_slot) == 120, "hwe_slot");

/* SCCMD_GETNODECERRS: 632 bytes, then gnc_count records. */
typedef struct qorsim_getnodecerrs {
    qorsim_iohdr_t gnc_hdr;
    uint32_t gnc_version;
    /* Room for 10 records takes 632 + 10 * 128 = 1912 bytes. If 3 come back, this becomes 3 and
       the data ends at 632 + 384 = 1016. Because the answer replaces the room, set the field again
       before using the buffer for another call. */
    uint32_t gnc_count; /* in: room in records; out: records returned */
    uint32_t gnc_reset;
    uint32_t gnc_pad;
    int64_t gnc_since;
    uint64_t gnc_total;
    uint64_t gnc_padding;
} qorsim_getnodecerrs_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_getnodecerrs_t) == 632, "GETNODECERRS size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_getnodecerrs_t, gnc_count) == 596, "gnc_count");
QORSIM_STATIC_ASSERT(offsetof(qorsim_getnodecerrs_t, gnc_since) == 608, "gnc_since");
QORSIM_STATIC_ASSERT(offsetof(qorsim_getnodecerrs_t, gnc_total) == 616, "gnc_total");

/* VACMD_GET (mkaccess_t, 648 bytes). */
typedef struct qorsim_mkaccess {
    qorsim_iohdr_t mkv_hdr;
    uint32_t mkv_data;
    /* Starts at 596 and ends at 644; the word after it rounds the buffer up to 648. */
    char mkv_name[48];
    uint32_t mkv_pad;
} qorsim_mkaccess_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_mkaccess_t) == 648, "mkaccess_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_mkaccess_t, mkv_name) == 596, "mkv_name");

/* SCCMD_GETMEMVAL: the memory get/set record at 592. */
#define QORSIM_GSMV_MAX 131072u
/* With its full value array the struct takes 680 + 131072 = 131752 bytes, a lot for a stack
   variable. The assertions pin offsets but not the total size, so a change to QORSIM_GSMV_MAX
   passes them. */
typedef struct qorsim_getmemval {
    qorsim_iohdr_t gm_hdr;
    char gsmv_symbol[64];
    uint64_t gsmv_actual_address;
    uint32_t gsmv_style;
    uint32_t gsmv_size;
    uint32_t gsmv_offset;
    uint32_t gsmv_count;
    uint8_t gsmv_val[QORSIM_GSMV_MAX];
} qorsim_getmemval_t;

QORSIM_STATIC_ASSERT(offsetof(qorsim_getmemval_t, gsmv_actual_address) == 656, "gsmv_actual_address");
QORSIM_STATIC_ASSERT(offsetof(qorsim_getmemval_t, gsmv_size) == 668, "gsmv_size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_getmemval_t, gsmv_count) == 676, "gsmv_count");
QORSIM_STATIC_ASSERT(offsetof(qorsim_getmemval_t, gsmv_val) == 680, "gsmv_val");
/* The length of the fixed part before the values: a buffer with n value bytes needs 680 + n, so 4
   bytes need 684. Taking sizeof instead would count the whole 128 KiB array. */
#define QORSIM_GETMEMVAL_HDR 680u

/* SCCMD_GETDCINFO (2664 bytes). */
typedef struct qorsim_dcinfo {
    qorsim_iohdr_t cd_hdr;
    uint32_t cd_outer_mask;
    uint32_t cd_inner_mask;
    uint32_t cd_master;
    /* Bytes that this layout leaves without structure; they keep the buffer at its full length,
       604 + 2060 = 2664. A member split off from the front must be taken from this count. */
    uint8_t cd_rest[2060];
} qorsim_dcinfo_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_dcinfo_t) == 2664, "GETDCINFO size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_dcinfo_t, cd_master) == 600, "cd_master");

/* SCCMD_QUERY_LOG (628 bytes used; 632 with the tail padding). */
typedef struct qorsim_query_log {
    qorsim_iohdr_t ql_hdr;
    uint32_t ql_nodes;
    /* Eight flags of 4 bytes end at 596 + 32 = 628, the length given by QORSIM_QUERY_LOG_SIZE. */
    int32_t ql_taglog_flags[8];
    uint32_t ql_pad;
} qorsim_query_log_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_query_log_t) == 632, "QUERY_LOG size");
/* Four bytes less than sizeof, because the header's alignment rounds the struct up to 632. Code
   that checks or sends the used length needs this constant; a test against sizeof would turn away
   a buffer of 628 bytes. */
#define QORSIM_QUERY_LOG_SIZE 628u
QORSIM_STATIC_ASSERT(offsetof(qorsim_query_log_t, ql_taglog_flags) == 596, "ql_taglog_flags");

#ifdef __cplusplus
}
#endif

#endif
