/*
 * Payload records of the cluster, chunklet and hardware-error events:
 * membership, media errors, chunklet and RAID-set state changes, chunklet
 * log space, control-cache memory errors, Fibre Channel link error status
 * and SAS phy event counters, disk error monitoring, interconnect-ASIC
 * errors, write-through mode of logical disks and rolling-upgrade
 * messages.  Offsets count from the start of the event.
 */
#ifndef EM_EVT_HW_H
#define EM_EVT_HW_H

#include "em_evt.h"
#include "orvan_regs.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct evt_membership {
    /* The header fills the first 48 bytes, so the payload starts at offset 48. Four 32-bit words
       then bring the record to the 64 bytes asserted below; a header of another size would shift
       the payload offsets that the assertions pin. */
    evt_t hdr;
    qor_u32 cmm_cluster; /* 0 membership, 1 legacy cluster, 2 expedition cluster */
    qor_u32 cmm_transition;
    qor_u32 cmm_node;
    qor_u32 cmm_padding;
} evt_membership_t;

typedef struct evt_medfail {
    evt_t hdr;
    qor_u32 mf_pdid;
    qor_u32 mf_pdchunk;
} evt_medfail_t;

typedef struct evt_pinfree {
    evt_t hdr;
    qor_u32 pf_pdid;
    qor_u32 pf_pdchunk;
} evt_pinfree_t;

typedef struct evt_chstcr {
    evt_t hdr;
    qor_u32 chstcr_ldid;
    qor_u32 chstcr_ldpos;
    qor_u32 chstcr_pdid;
    qor_u32 chstcr_pdpos;
    qor_u8 chstcr_owner;
    /* Spelled-out fill: the owner byte sits at 64, and these three bytes carry the next 32-bit
       field to 68. They keep the place of the gap visible instead of leaving it to the compiler. */
    qor_u8 chstcr_pad0[3];
    qor_u32 chstcr_oldst; /* chstate_e */
    qor_u32 chstcr_newst;
    qor_u32 chstcr_logld;
    qor_u32 chstcr_logtime;
    qor_i32 chstcr_status;
    /* Raw sense bytes at 88 to 105, the same 18-byte length as sense_data_t in em_evt_io.h. The
       two pad bytes after them bring chstcr_choff to 108, a multiple of four. */
    qor_u8 chstcr_sense[18];
    qor_u8 chstcr_pad1[2];
    qor_u32 chstcr_choff;
} evt_chstcr_t;

typedef struct evt_ldrstcr {
    evt_t hdr;
    qor_u32 ldrstcr_ldid;
    qor_u32 ldrstcr_setnum;
    qor_u8 ldrstcr_owner;
    /* Moves the old state to offset 60 and the new one to 64. Both states are full 32-bit words,
       so the status ends the record at 72 with no tail padding. */
    qor_u8 ldrstcr_pad[3];
    qor_u32 ldrstcr_oldst; /* rset_state_e */
    qor_u32 ldrstcr_newst;
    qor_i32 ldrstcr_status;
} evt_ldrstcr_t;

typedef struct evt_clspc {
    evt_t hdr;
    qor_u32 clspc_ldid;
    qor_u32 clspc_bound;
    qor_u32 clspc_space;
    qor_u32 clspc_reqsz;
} evt_clspc_t;

typedef struct evt_cpumem_1bit {
    evt_t hdr;
    qor_u64 cecc_addr;
    qor_u64 cecc_status;
    qor_u32 cecc_bioscount;
    qor_u8 cecc_bitnum;
    qor_u8 cecc_dimmslot;
    qor_u16 cecc_dimmsocket;
    /* Lies at 72, between dimmsocket at 70 and dimmsocket_high at 74. The two socket fields are
       therefore not adjacent and cannot be fetched with one 32-bit read. */
    qor_u16 cecc_syndrome;
    qor_u16 cecc_dimmsocket_high;
    qor_u16 cecc_padding[2];
} evt_cpumem_1bit_t;

typedef struct evt_cerr {
    evt_t hdr;
    qor_u8 cerr_devtype; /* 0: control-cache memory */
    qor_u8 cerr_devid;   /* DIMM slot */
    qor_u8 cerr_pad0[2];
    qor_u32 cerr_compid; /* DIMM socket */
    qor_u32 cerr_padding;
    /* Together with cerr_padding this holds bytes 56 to 63. Offset 56 already suits a 64-bit
       field, so the compiler would leave no gap here by itself: dropping both words would pull
       cerr_data from 64 down to 56. */
    qor_u32 cerr_pad1;
    qor_u64 cerr_data;
    qor_u64 cerr_status;
} evt_cerr_t;

/* One counter: old value, current value, difference. */
typedef struct evt_counter {
    /* Three 32-bit words make a counter 12 bytes long with 4-byte alignment, so arrays of counters
       pack without gaps. */
    qor_u32 old_val;
    qor_u32 cur_val;
    qor_u32 diff;
} evt_counter_t;

/* These counts are part of the record layout, not tunable limits: changing one resizes its arrays
   and breaks the size assertions below. For example, 50 loop entries of 4 bytes after a 56-byte
   start give the 256 bytes of both loop records. */
#define EVT_LESB_COUNTERS 6
#define EVT_PEL_COUNTERS  4
#define EVT_LOOP_ENTRIES  50

typedef struct evt_lesb {
    evt_t hdr;
    qor_u8 nid;
    qor_u8 lesb_pad[7];
    qor_u16 slot;
    qor_u16 port;
    qor_u32 alpa;
    qor_u64 port_wwn;
    qor_u64 node_wwn;
    /* The index alone tells which error a counter belongs to, so the order must stay as listed.
       Entry i starts at 80 + 12 * i: the CRC counter, index 5, starts at 140 and its diff lies at
       148. */
    evt_counter_t lesb_vals[EVT_LESB_COUNTERS]; /* link fail, sync, signal, prim seq, inv word, CRC */
} evt_lesb_t;

typedef struct evt_looplesb_err {
    evt_t hdr;
    qor_u16 slot;
    qor_u16 port;
    qor_u16 alpa_ind;
    /* Here the node byte follows the position fields, at offset 54, whereas evt_lesb_t has it
       first, at 48. Code for one record cannot read the other through a shared layout. */
    qor_u8 nid;
    qor_u8 counter_map;
    qor_u32 alpas[EVT_LOOP_ENTRIES];
} evt_looplesb_err_t;

typedef struct evt_pel {
    evt_t hdr;
    qor_u8 nid;
    /* Fills 49 to 55 so that slot starts at 56, as in evt_lesb_t. The records part after offset
       64: this one has a single 64-bit address, so its counters begin at 72 rather than 80. */
    qor_u8 pel_pad[7];
    qor_u16 slot;
    qor_u16 port;
    qor_u32 pid;
    qor_u64 sas_addr;
    evt_counter_t pel_vals[EVT_PEL_COUNTERS]; /* inv dword, disparity, dword sync, phy reset */
} evt_pel_t;

typedef struct evt_looppel_err {
    evt_t hdr;
    qor_u16 slot;
    qor_u16 port;
    qor_u16 pid_ind;
    qor_u8 nid;
    qor_u8 counter_map;
    /* Same offsets as the table in evt_looplesb_err_t, starting at 56, but the entries are port
       ids instead of loop addresses. */
    qor_u32 pids[EVT_LOOP_ENTRIES];
} evt_looppel_err_t;

typedef struct evt_pdmon {
    evt_t hdr;
    qor_u32 pdmon_pdid;
    qor_u32 pdmon_padding;
    qor_u64 pdmon_d_wwn;
    qor_u64 pdmon_err_cnt_change;
} evt_pdmon_t;

typedef struct evt_ulvhw {
    evt_t hdr;
    int ulv_nid; /* the node whose ASIC failed */
    qor_u32 ulv_pad;
    /* Embedded by value, so its size is part of this record: the text at 160 leaves exactly 104
       bytes for the registers. A change to orvan_err_regs_t that alters its size trips the
       assertions below. */
    orvan_err_regs_t eregs;
    char ulv_err_txt[80];
} evt_ulvhw_t;

typedef struct evt_qordev {
    evt_t hdr;
    qor_u32 id;
    qor_u32 padding;
    char name[32];
} evt_qordev_t;

typedef struct evt_wrtthru_batch {
    evt_t hdr;
    qor_u32 wrtevt_count;
    qor_u32 wrtevt_writethru;
} evt_wrtthru_batch_t;

/* Five 4-byte fields and no event header, 20 bytes in all. The struct is embedded in
   evt_rolling_msg_t, where it covers offsets 48 to 67 and puts roll_node at 68. */
typedef struct msg_upgr_legacy {
    qor_u32 mslm_ver;
    int mslm_type;
    int mslm_msgid;
    int mslm_paradigm_example_add1;
    int mslm_cnt;
} msg_upgr_legacy_t;

typedef struct evt_rolling_msg {
    evt_t hdr;
    msg_upgr_legacy_t roll_msg;
    qor_u8 roll_node;
    /* Ends at 76; the 8-byte alignment taken over from the header rounds the record up to 80. */
    qor_u8 roll_pad[7];
} evt_rolling_msg_t;

/* Compile-time checks of the layout that the kernel and the readers share. A size check alone
   would miss two swapped fields of equal width, which is why selected offsets are pinned as well. */
EM_STATIC_ASSERT(sizeof(evt_membership_t) == 64, "evt_membership_t size");
EM_STATIC_ASSERT(sizeof(evt_medfail_t) == 56 && sizeof(evt_pinfree_t) == 56, "evt_medfail_t size");
EM_STATIC_ASSERT(sizeof(evt_chstcr_t) == 112, "evt_chstcr_t size");
EM_STATIC_ASSERT(offsetof(evt_chstcr_t, chstcr_oldst) == 68, "chstcr_oldst");
EM_STATIC_ASSERT(offsetof(evt_chstcr_t, chstcr_status) == 84, "chstcr_status");
EM_STATIC_ASSERT(offsetof(evt_chstcr_t, chstcr_sense) == 88, "chstcr_sense");
EM_STATIC_ASSERT(offsetof(evt_chstcr_t, chstcr_choff) == 108, "chstcr_choff");
EM_STATIC_ASSERT(sizeof(evt_ldrstcr_t) == 72, "evt_ldrstcr_t size");
EM_STATIC_ASSERT(offsetof(evt_ldrstcr_t, ldrstcr_newst) == 64, "ldrstcr_newst");
EM_STATIC_ASSERT(sizeof(evt_clspc_t) == 64, "evt_clspc_t size");
EM_STATIC_ASSERT(sizeof(evt_cpumem_1bit_t) == 80, "evt_cpumem_1bit_t size");
EM_STATIC_ASSERT(offsetof(evt_cpumem_1bit_t, cecc_bitnum) == 68, "cecc_bitnum");
EM_STATIC_ASSERT(offsetof(evt_cpumem_1bit_t, cecc_dimmsocket) == 70, "cecc_dimmsocket");
EM_STATIC_ASSERT(offsetof(evt_cpumem_1bit_t, cecc_dimmsocket_high) == 74, "cecc_dimmsocket_high");
EM_STATIC_ASSERT(sizeof(evt_cerr_t) == 80, "evt_cerr_t size");
EM_STATIC_ASSERT(offsetof(evt_cerr_t, cerr_compid) == 52, "cerr_compid");
EM_STATIC_ASSERT(offsetof(evt_cerr_t, cerr_data) == 64, "cerr_data");
EM_STATIC_ASSERT(offsetof(evt_cerr_t, cerr_status) == 72, "cerr_status");
EM_STATIC_ASSERT(sizeof(evt_lesb_t) == 152, "evt_lesb_t size");
EM_STATIC_ASSERT(offsetof(evt_lesb_t, slot) == 56, "lesb slot");
EM_STATIC_ASSERT(offsetof(evt_lesb_t, alpa) == 60, "alpa");
EM_STATIC_ASSERT(offsetof(evt_lesb_t, lesb_vals) == 80, "lesb_vals");
EM_STATIC_ASSERT(offsetof(evt_lesb_t, lesb_vals[5].diff) == 148, "invalid_crc_diff");
EM_STATIC_ASSERT(sizeof(evt_looplesb_err_t) == 256, "evt_looplesb_err_t size");
EM_STATIC_ASSERT(offsetof(evt_looplesb_err_t, nid) == 54, "looplesb nid");
EM_STATIC_ASSERT(offsetof(evt_looplesb_err_t, alpas) == 56, "alpas");
EM_STATIC_ASSERT(sizeof(evt_pel_t) == 120, "evt_pel_t size");
EM_STATIC_ASSERT(offsetof(evt_pel_t, sas_addr) == 64, "sas_addr");
EM_STATIC_ASSERT(offsetof(evt_pel_t, pel_vals) == 72, "pel_vals");
EM_STATIC_ASSERT(sizeof(evt_looppel_err_t) == 256, "evt_looppel_err_t size");
EM_STATIC_ASSERT(offsetof(evt_looppel_err_t, pids) == 56, "pids");
EM_STATIC_ASSERT(sizeof(evt_pdmon_t) == 72, "evt_pdmon_t size");
EM_STATIC_ASSERT(sizeof(evt_ulvhw_t) == 240, "evt_ulvhw_t size");
EM_STATIC_ASSERT(offsetof(evt_ulvhw_t, eregs) == 56, "eregs");
EM_STATIC_ASSERT(offsetof(evt_ulvhw_t, ulv_err_txt) == 160, "ulv_err_txt");
EM_STATIC_ASSERT(sizeof(evt_qordev_t) == 88, "evt_qordev_t size");
EM_STATIC_ASSERT(offsetof(evt_qordev_t, name) == 56, "evt_qordev_t name");
EM_STATIC_ASSERT(sizeof(evt_wrtthru_batch_t) == 56, "evt_wrtthru_batch_t size");
EM_STATIC_ASSERT(offsetof(evt_rolling_msg_t, roll_msg) == 48, "roll_msg");
EM_STATIC_ASSERT(offsetof(evt_rolling_msg_t, roll_node) == 68, "roll_node");

#ifdef __cplusplus
}
#endif

#endif /* EM_EVT_HW_H */
