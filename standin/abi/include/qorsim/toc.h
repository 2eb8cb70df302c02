/*
 * Mirrored layouts of the TOC server's kernel services: the hardware
 * inventory and its objects, block I/O through a disk handle, the vector
 * write, defined disks, the TOC log copy, the server settings, the
 * power-fail commands, the expected TOC generation and the injection
 * request; and the saved TOC log area in a node's power-fail storage.
 * Little-endian; static_asserts pin sizes and every offset the simulator
 * reads or writes. C and C++.
 */
#ifndef QORSIM_TOC_H
#define QORSIM_TOC_H

#include "qorsim/layouts.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Lays down the records exchanged with the TOC server's kernel services, and the header under
   which a node keeps its TOC log across a power failure. The commands begin with the 592-byte I/O
   header. Some records are complete, while others are only the head of a longer buffer: inventory
   objects run on from 600, block data from 624, vector-write data from 41568 and log bytes from
   628. Nothing is packed here; explicit pad fields fill the alignment gaps, and the asserts stop
   the build if a pinned position moves. */
#define QORSIM_BLOCK_SIZE 512u
/* Far above QORSIM_MAX_PDID, so it has to be tested for before an id is used to index a per-disk
   table or bitmap. */
#define QORSIM_NODSK      0xFFFFFFFEu /* no disk id */
#define QORSIM_MAX_PDID   4096u

/* ---- hardware inventory (SCCMD_HWINV) ---- */

#define QORSIM_OBJ_TYPE_DISK      34u
#define QORSIM_OBJ_TYPE_HA        36u
#define QORSIM_OBJ_OP_REPORT      116u
/* A bit within the one-byte obj_flag, so test it with a mask and not by comparing the whole byte. */
#define QORSIM_OBJ_FLAG_VANISHING 0x01u
#define QORSIM_PORT_TYPE_FC       1u

/* One inventory object (qor_obj_t, 352 bytes). The disk id, device type and
 * block count sit in bytes the system leaves unnamed (280 onward). */
typedef struct qorsim_obj {
    uint64_t obj_handle;
    uint32_t obj_type;
    uint32_t obj_op;
    uint8_t obj_attrib;
    uint8_t obj_flag;
    /* Fills 18 to 31 so that the 64-bit obj_arg falls on 32. */
    uint8_t obj_pad[14];
    uint64_t obj_arg;
    uint32_t obj_porttype; /* obj_portid (240 bytes) begins here */
    uint32_t obj_portpad;
    uint64_t obj_port_wwn; /* an adapter's port word */
    uint64_t obj_node_wwn; /* a disk's WWN */
    /* Completes the 240-byte port id that starts at 40: 4 + 4 + 8 + 8 + 216 = 240, which puts
       obj_pdid at 280. */
    uint8_t obj_portrest[216];
    uint32_t obj_pdid;
    uint32_t obj_devtype;
    uint64_t obj_blocks;
    uint8_t obj_rest[56];
} qorsim_obj_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_obj_t) == 352, "qor_obj_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_obj_t, obj_type) == 8, "obj_type");
QORSIM_STATIC_ASSERT(offsetof(qorsim_obj_t, obj_op) == 12, "obj_op");
QORSIM_STATIC_ASSERT(offsetof(qorsim_obj_t, obj_attrib) == 16, "obj_attrib");
QORSIM_STATIC_ASSERT(offsetof(qorsim_obj_t, obj_flag) == 17, "obj_flag");
QORSIM_STATIC_ASSERT(offsetof(qorsim_obj_t, obj_arg) == 32, "obj_arg");
QORSIM_STATIC_ASSERT(offsetof(qorsim_obj_t, obj_porttype) == 40, "obj_portid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_obj_t, obj_port_wwn) == 48, "port WWN");
QORSIM_STATIC_ASSERT(offsetof(qorsim_obj_t, obj_node_wwn) == 56, "node WWN");
QORSIM_STATIC_ASSERT(offsetof(qorsim_obj_t, obj_pdid) == 280, "obj_pdid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_obj_t, obj_devtype) == 284, "obj_devtype");
QORSIM_STATIC_ASSERT(offsetof(qorsim_obj_t, obj_blocks) == 288, "obj_blocks");

/* SCCMD_HWINV: sent with 600 used bytes; objects follow at 600. */
typedef struct qorsim_hwinv {
    qorsim_iohdr_t hi_hdr;
    /* Object i starts at 600 + 352 * i, so object 1 is at 952. The buffer has to hold 600 + 352 *
       hi_count bytes. */
    uint32_t hi_count;
    uint32_t hi_pad;
} qorsim_hwinv_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_hwinv_t) == 600, "HWINV header size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_hwinv_t, hi_count) == 592, "hi_count");
/* Exactly 600 + 190648 * 352: the largest whole number of objects that keeps the buffer below 64
   MiB (67108864), since one more would pass it. */
#define QORSIM_HWINV_MAX 67108696u

/* Port word of an adapter: node in bits 56-58, slot 52-55, port 48-51. */
#define QORSIM_PORT_WORD(node, slot, port) \
    (((uint64_t)((node)&7u) << 56) | ((uint64_t)((slot)&15u) << 52) | ((uint64_t)((port)&15u) << 48))

/* ---- block I/O through a disk handle (SCCMD_DOCDB) ---- */

#define QORSIM_BIO_READ  0u
#define QORSIM_BIO_WRITE 1u

typedef struct qorsim_blkio {
    qorsim_iohdr_t bio_hdr;
    uint64_t bio_handle;
    uint32_t bio_op;
    uint32_t bio_count;
    /* Being 64 bits wide, it can address past the 2 TiB that a 32-bit number of 512-byte blocks
       would reach. */
    uint64_t bio_first_block;
    uint32_t bio_block_size;
    uint32_t bio_pad;
} qorsim_blkio_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_blkio_t) == 624, "qorsim_blkio_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_blkio_t, bio_handle) == 592, "bio_handle");
QORSIM_STATIC_ASSERT(offsetof(qorsim_blkio_t, bio_op) == 600, "bio_op");
QORSIM_STATIC_ASSERT(offsetof(qorsim_blkio_t, bio_count) == 604, "bio_count");
QORSIM_STATIC_ASSERT(offsetof(qorsim_blkio_t, bio_first_block) == 608, "bio_first_block");
QORSIM_STATIC_ASSERT(offsetof(qorsim_blkio_t, bio_block_size) == 616, "bio_block_size");
/* Equal to sizeof(qorsim_blkio_t), so the data starts right behind bio_pad; a field added to the
   struct would have to move this figure too. */
#define QORSIM_BLKIO_DATA 624u

/* ---- vector write (PDCMD_VIOCTL_WR) ---- */

#define QORSIM_MAX_VIO_DISKS 1024u

/* Three 64-bit handles, two words and a 64-bit time fit without padding: 24 + 8 + 8 = 40. The
   array in qorsim_vioctl_t depends on this step, so entry 1 starts at 592 + 40 = 632. */
typedef struct qorsim_pd_vioctl {
    uint64_t pdvio_handle;
    uint64_t pdvio_mhandle;
    uint64_t pdvio_khandle;
    uint32_t pdvio_pdid;
    uint32_t pdvio_status;
    uint64_t pdvio_time;
} qorsim_pd_vioctl_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_pd_vioctl_t) == 40, "pd_vioctl_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pd_vioctl_t, pdvio_mhandle) == 8, "pdvio_mhandle");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pd_vioctl_t, pdvio_khandle) == 16, "pdvio_khandle");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pd_vioctl_t, pdvio_pdid) == 24, "pdvio_pdid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pd_vioctl_t, pdvio_status) == 28, "pdvio_status");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pd_vioctl_t, pdvio_time) == 32, "pdvio_time");

/* vioctl_t up to its data, which follows at 41,568. */
typedef struct qorsim_vioctl {
    qorsim_iohdr_t vio_hdr;
    qorsim_pd_vioctl_t vio_pd_entries[QORSIM_MAX_VIO_DISKS];
    /* Comes after room for 1024 entries even when few are used: 592 + 1024 * 40 = 41552. A valid
       number is therefore at most QORSIM_MAX_VIO_DISKS, and the data offset does not depend on it. */
    uint32_t vio_pd_entry_num;
    uint32_t vio_block_count;
    uint64_t vio_block_offset;
} qorsim_vioctl_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_vioctl_t) == 41568, "vioctl_t head size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_vioctl_t, vio_pd_entries) == 592, "vio_pd_entries");
QORSIM_STATIC_ASSERT(offsetof(qorsim_vioctl_t, vio_pd_entry_num) == 41552, "vio_pd_entry_num");
QORSIM_STATIC_ASSERT(offsetof(qorsim_vioctl_t, vio_block_count) == 41556, "vio_block_count");
QORSIM_STATIC_ASSERT(offsetof(qorsim_vioctl_t, vio_block_offset) == 41560, "vio_block_offset");
#define QORSIM_VIO_DATA 41568u

/* ---- defined disks (PDCMD_GETDEFINED) ---- */

typedef struct qorsim_getdefined {
    qorsim_iohdr_t pgd_hdr;
    /* 128 words of 32 bits match the 4096 ids of QORSIM_MAX_PDID at one bit each; raising that
       limit means enlarging this array and the 1104-byte record. */
    uint32_t pgd_defined[128];
} qorsim_getdefined_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_getdefined_t) == 1104, "GETDEFINED size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_getdefined_t, pgd_defined) == 592, "pgd_defined");

/* ---- TOC log copy (toclog_info_t) ---- */

#define QORSIM_TOCLOG_SMALL 4194304u /* series 21 or lower */
#define QORSIM_TOCLOG_LARGE 8388608u

typedef struct qorsim_toclog_info {
    qorsim_iohdr_t tli_hdr;
    uint32_t tli_type;
    uint32_t tli_node;
    uint32_t tli_online;
    uint32_t tli_recn;
    uint32_t tli_last_log_offset;
    uint32_t tli_generation;
    uint32_t tli_update_offset;
    uint32_t tli_update_len;
    uint32_t tli_online_nodes;
    /* Marks where the log bytes begin, not how many there are; they run on past the end of the
       struct. */
    uint8_t tli_buf[4];
} qorsim_toclog_info_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_toclog_info_t) == 632, "toclog_info_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_toclog_info_t, tli_node) == 596, "tli_node");
QORSIM_STATIC_ASSERT(offsetof(qorsim_toclog_info_t, tli_online) == 600, "tli_online");
QORSIM_STATIC_ASSERT(offsetof(qorsim_toclog_info_t, tli_recn) == 604, "tli_recn");
QORSIM_STATIC_ASSERT(offsetof(qorsim_toclog_info_t, tli_last_log_offset) == 608, "tli_last_log_offset");
QORSIM_STATIC_ASSERT(offsetof(qorsim_toclog_info_t, tli_generation) == 612, "tli_generation");
QORSIM_STATIC_ASSERT(offsetof(qorsim_toclog_info_t, tli_update_offset) == 616, "tli_update_offset");
QORSIM_STATIC_ASSERT(offsetof(qorsim_toclog_info_t, tli_update_len) == 620, "tli_update_len");
QORSIM_STATIC_ASSERT(offsetof(qorsim_toclog_info_t, tli_online_nodes) == 624, "tli_online_nodes");
QORSIM_STATIC_ASSERT(offsetof(qorsim_toclog_info_t, tli_buf) == 628, "tli_buf");
/* Four bytes less than QORSIM_TLI_SIZE because tli_buf is counted in the struct. A request with
   4194304 log bytes is 4194936 bytes long, its data starts at 628, and the last four bytes are
   left over. */
#define QORSIM_TLI_BUF  628u
#define QORSIM_TLI_SIZE 632u /* a request's size beyond its bytes */

/* ---- server settings (wextor_info_t around qor_wextor_info_t) ---- */

typedef struct qorsim_wextor_info {
    int32_t info_set;
    int32_t startup_pct;
    int32_t pfail_pct;
    int32_t warn_pct;
    int32_t err_pct;
    uint32_t sysid;
    uint8_t quadport;
    /* Follows the single byte quadport directly and so starts at the odd offset 25. It ends at 57,
       and the three pad bytes after it bring cur_gen to 60. */
    char sysname[32];
    uint8_t pad[3];
    uint32_t cur_gen;
    uint32_t valid_toc[128];
    int32_t reserved;
} qorsim_wextor_info_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_wextor_info_t) == 580, "qor_wextor_info_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_wextor_info_t, sysid) == 20, "sysid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_wextor_info_t, quadport) == 24, "quadport");
QORSIM_STATIC_ASSERT(offsetof(qorsim_wextor_info_t, sysname) == 25, "sysname");
QORSIM_STATIC_ASSERT(offsetof(qorsim_wextor_info_t, cur_gen) == 60, "cur_gen");
QORSIM_STATIC_ASSERT(offsetof(qorsim_wextor_info_t, valid_toc) == 64, "valid_toc");
QORSIM_STATIC_ASSERT(offsetof(qorsim_wextor_info_t, reserved) == 576, "reserved");

typedef struct qorsim_ts_info {
    qorsim_iohdr_t ts_hdr;
    qorsim_wextor_info_t ts_info;
    /* The settings end at 592 + 580 = 1172; this word rounds the record up to 1176, a multiple of
       8. */
    uint32_t ts_pad;
} qorsim_ts_info_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_ts_info_t) == 1176, "wextor_info_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ts_info_t, ts_info) == 592, "ts_info");

/* ---- power fail ---- */

typedef struct qorsim_pf_save {
    qorsim_iohdr_t pf_hdr;
    uint32_t pf_event;
    /* Sixteen bits wide, so with one bit per node it has room for nodes 0 to 15; pf_pad fills the
       other half of the word. */
    uint16_t node_mask;
    uint16_t pf_pad;
    int32_t pf_reason;
    uint32_t pf_pad2;
} qorsim_pf_save_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_pf_save_t) == 608, "pf_save_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pf_save_t, pf_event) == 592, "pf_event");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pf_save_t, node_mask) == 596, "node_mask");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pf_save_t, pf_reason) == 600, "pf_reason");

/* PF_GETSTATE (pfail_in_progress) and SCCMD_PS_STATE (nps_state). */
typedef struct qorsim_word_rec {
    qorsim_iohdr_t w_hdr;
    /* Two commands share this record, and the meaning of the word depends on which one was sent. */
    uint32_t w_value;
    uint32_t w_pad;
} qorsim_word_rec_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_word_rec_t) == 600, "PF_GETSTATE / PS_STATE size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_word_rec_t, w_value) == 592, "pfail_in_progress / nps_state");

/* SCCMD_SETEXPTOCGEN (600 bytes). */
typedef struct qorsim_setexptocgen {
    qorsim_iohdr_t tv_hdr;
    uint32_t tv_tocgen;
    uint32_t tv_pad;
} qorsim_setexptocgen_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_setexptocgen_t) == 600, "SETEXPTOCGEN size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_setexptocgen_t, tv_tocgen) == 592, "tv_tocgen");

/* Power-fail storage of a node: 32 MiB; the superblock at 18 MiB with the
 * reason at byte 76; the saved TOC log area at pf_offsets[22]. */
#define QORSIM_PFAIL_SIZE       33554432u
#define QORSIM_PFAIL_SUPER      18874368u
/* Counted from the superblock and not from the start of the storage: the reason is at 18874368 +
   76 = 18874444. */
#define QORSIM_PFAIL_REASON_OFF 76u
#define QORSIM_PFAIL_AREA       0x1400000u
/* Leaves log bytes starting behind it at 20971520 + 8192 = 20979712. Even the large 8 MiB log then
   ends at 29368320, inside the 32 MiB of storage. */
#define QORSIM_PFAIL_HDR        8192u

/* Header of the saved TOC log area (the first bytes of its 8 KiB). */
typedef struct qorsim_pfail_area {
    /* The four characters fill the array without a terminator, so compare exactly four bytes and
       do not use string functions on it. */
    char magic[4]; /* "QSPF" */
    uint32_t generation;
    uint32_t last_log_offset;
    uint32_t online;
    uint32_t log_len;
} qorsim_pfail_area_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_pfail_area_t) == 20, "saved area header size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pfail_area_t, generation) == 4, "generation");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pfail_area_t, last_log_offset) == 8, "last_log_offset");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pfail_area_t, online) == 12, "online");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pfail_area_t, log_len) == 16, "log_len");

/* ---- kernel injections (IJCMD_ADD) ---- */

#define QORSIM_KIA_PANIC 3u

/* Mixes bytes, words, names and 64-bit fields in an order that aligns each one without hidden
   gaps. The offsets pinned below lie on both sides of the name arrays, so a change to one of the
   32-byte names shows up in several asserts. */
typedef struct qorsim_inj_ifc {
    char inj_module;
    char inj_type;
    uint8_t inj_pad0[2];
    uint32_t inj_frequency;
    uint32_t inj_recurring;
    uint32_t inj_id;
    uint32_t inj_action;
    char inj_action_name[32];
    uint32_t inj_point;
    char inj_point_name[32];
    uint32_t inj_hit_count;
    char inj_name[32];
    int32_t inj_value;
    uint32_t inj_node_mask;
    char inj_device[32];
    char inj_device_name[32];
    uint32_t inj_device_id;
    uint32_t inj_status;
    uint32_t inj_op;
    uint16_t inj_lpid;
    uint8_t inj_vpi;
    uint8_t inj_stuff1;
    int32_t inj_dpid;
    uint8_t inj_scsistat;
    uint8_t inj_sense;
    uint8_t inj_asc;
    uint8_t inj_ascq;
    uint8_t inj_cdb;
    /* Fills 221 to 223, after the five single-byte fields that start at 216, so that inj_expire
       falls on 224. */
    uint8_t inj_pad1[3];
    uint32_t inj_expire;
    uint32_t inj_reset;
    char inj_text_buf[256];
    uint64_t inj_device_offset;
    uint32_t inj_device_count;
    int32_t inj_ref_cnt;
    uint64_t inj_misc1;
    uint64_t inj_misc2;
} qorsim_inj_ifc_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_inj_ifc_t) == 520, "qor_inj_ifc_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_inj_ifc_t, inj_action) == 16, "inj_action");
QORSIM_STATIC_ASSERT(offsetof(qorsim_inj_ifc_t, inj_point) == 52, "inj_point");
QORSIM_STATIC_ASSERT(offsetof(qorsim_inj_ifc_t, inj_name) == 92, "inj_name");
QORSIM_STATIC_ASSERT(offsetof(qorsim_inj_ifc_t, inj_device_id) == 196, "inj_device_id");
QORSIM_STATIC_ASSERT(offsetof(qorsim_inj_ifc_t, inj_expire) == 224, "inj_expire");
QORSIM_STATIC_ASSERT(offsetof(qorsim_inj_ifc_t, inj_text_buf) == 232, "inj_text_buf");
QORSIM_STATIC_ASSERT(offsetof(qorsim_inj_ifc_t, inj_device_offset) == 488, "inj_device_offset");
QORSIM_STATIC_ASSERT(offsetof(qorsim_inj_ifc_t, inj_device_count) == 496, "inj_device_count");
QORSIM_STATIC_ASSERT(offsetof(qorsim_inj_ifc_t, inj_misc2) == 512, "inj_misc2");

typedef struct qorsim_inj_mod {
    qorsim_iohdr_t im_hdr;
    qorsim_inj_ifc_t im_inj;
} qorsim_inj_mod_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_inj_mod_t) == 1112, "inj_mod_t size");
/* The offsets within the injection move up by the header: 592 + 16 = 608 for the action and 592 +
   52 = 644 for the point. */
QORSIM_STATIC_ASSERT(offsetof(qorsim_inj_mod_t, im_inj.inj_action) == 608, "action at 608");
QORSIM_STATIC_ASSERT(offsetof(qorsim_inj_mod_t, im_inj.inj_point) == 644, "point at 644");

#ifdef __cplusplus
}
#endif

#endif
