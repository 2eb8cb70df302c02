/*
 * Mirrored layouts of the spare-part lookups' management calls, as the
 * stand-in system manager and network configuration service answer
 * them: the request's fixed part written over, then its records back to
 * back; and the kernel's cage state record beside the enclosure record.
 * Packed. C and C++.
 */
#ifndef QORSIM_SPN_H
#define QORSIM_SPN_H

#include <stddef.h>
#include <stdint.h>

#include "qorsim/mcall.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Describes, byte for byte, the answers from which part numbers and models of disks, port
   adapters, SFPs, enclosures, DIMMs, boot drives and network cards are read. A call begins with
   the management header and a fixed part; the listing calls give a count there, and that many
   records follow directly behind it. Packing is 1, so records of odd size leave later ones
   unaligned, and a reader should step by sizeof and copy multi-byte fields out instead of casting
   to naturally aligned types. The asserts after the packed section pin the sizes that this
   stepping relies on. */
#define QORSIM_SFP_PART_NUM_LEN  16
#define QORSIM_PORT_CARDTYPE_LEN 64
#define QORSIM_JB_NAME_LEN       32
/* Room for two cards with two SFPs each under the card * 2 + SFP index: card 1, SFP 0 is entry 2,
   and card 1, SFP 1 is the last entry, 3. */
#define QORSIM_JB_SFP_ENTRIES    4
#define QORSIM_MFG_SPARES_PN_LEN 32
#define QORSIM_DISK_DEVID_LEN    17
#define QORSIM_DIMM_PART_NUM_LEN 19
#define QORSIM_IDE_MAX_DRIVES    2
#define QORSIM_IDE_MODEL_LEN     22
#define QORSIM_NET_MODEL_LEN     64
/* Lies at the top of the uint32_t range of jp_jbid, so 0 is not the marker for a missing enclosure
   and must not be tested for as one. */
#define QORSIM_JP_JBID_NONE      0xFFFFFFFAu

#pragma pack(push, 1)

/* ---- disks (MCPD_SHOW_DIRECT) ---- */

typedef struct qorsim_jpos {
    uint32_t jp_jbid; /* enclosure number */
    uint32_t jp_sled;
    uint32_t jp_diskpos;
} qorsim_jpos_t;

typedef struct qorsim_disk {
    uint64_t d_wwn;
    uint32_t d_id;                       /* PD id */
    qorsim_jpos_t d_jpos;                /* current position */
    qorsim_jpos_t d_jlst;                /* last known position */
    char d_devid[QORSIM_DISK_DEVID_LEN]; /* model identifier */
    /* The named fields take 8 + 4 + 12 + 12 + 17 = 53 bytes. A new field has to be taken out of
       this filler, or each following disk in the list shifts. */
    uint8_t d_reserved[13321 - 53];
} qorsim_disk_t;

/* Packing puts ps_wwn at 28. Natural alignment would move it to 32 and grow the record from 52 to
   56 bytes, which would also displace pscmd_count. */
typedef struct qorsim_pd_spec {
    uint32_t ps_id;
    uint32_t ps_nodemap;
    uint32_t ps_slotmap;
    uint32_t ps_portmap;
    uint32_t ps_jbod;
    uint32_t ps_sled;
    uint32_t ps_diskpos;
    uint64_t ps_wwn;
    uint64_t ps_wwn_re;
    uint32_t ps_state;
    uint32_t ps_pool;
} qorsim_pd_spec_t;

typedef struct qorsim_pdscmd {
    qorsim_mcall_t pscmd_hdr;
    qorsim_pd_spec_t pscmd_spec;
    uint32_t pscmd_fdmap;
    uint32_t pscmd_count;
    /* Separates the count at 1204 from the list: disk 0 starts at 1220 and disk 1 at 1220 + 13321
       = 14541. */
    uint8_t pscmd_reserved[12];
    /* pscmd_disks: pscmd_count qorsim_disk_t follow */
} qorsim_pdscmd_t;

/* ---- ports (MCLP_SHOW, MCISCSI_SHOWPORT) ---- */

typedef struct qorsim_sfp_info {
    uint32_t valid;
    /* A part number of 16 characters fills the array without a terminator, so reads have to be
       bounded by the array length. */
    char part_num[QORSIM_SFP_PART_NUM_LEN];
    uint8_t sfp_reserved[44];
} qorsim_sfp_info_t;

typedef struct qorsim_portinfo {
    uint32_t portinfo_nsp;                            /* the port's lpid */
    char portinfo_cardtype[QORSIM_PORT_CARDTYPE_LEN]; /* adapter model */
    uint32_t portinfo_pcicard_type;                   /* 0: no adapter card */
    qorsim_sfp_info_t portinfo_sfp;
    uint8_t portinfo_reserved[120];
} qorsim_portinfo_t;

typedef struct qorsim_showport {
    qorsim_mcall_t showport_hdr;
    uint32_t showport_lpid;
    uint32_t showport_fdmap;
    uint32_t showport_count;
    uint32_t showport_flags;
    /* Makes the fixed part 1170 bytes, which is not a multiple of 4. Port 1 starts at 1170 + 256 =
       1426 and its card type at 1430. */
    uint8_t showport_reserved[6];
    /* showport_ports: showport_count qorsim_portinfo_t follow */
} qorsim_showport_t;

typedef struct qorsim_iscsi_port {
    uint32_t nsp;
    uint32_t tpgt;
    /* The same 256-byte record that MCLP_SHOW lists on its own, here 8 bytes into the entry, so
       one routine can read card type and SFP for both kinds of port. */
    qorsim_portinfo_t port_inventory;
    uint8_t ip_reserved[56];
} qorsim_iscsi_port_t;

typedef struct qorsim_mciscsi_showport {
    qorsim_mcall_t hdr;
    uint32_t nsp;
    uint32_t tpgt;
    uint32_t port_count;
    uint8_t reserved[4];
    /* ports: port_count qorsim_iscsi_port_t follow */
} qorsim_mciscsi_showport_t;

/* ---- drive enclosures (MCJB_SHOW, MCJBT_MFG) ---- */

typedef struct qorsim_mfg_halvex {
    char mfgsys_serial_num[32];
    char mfgsys_part_num[32];
    char mfgsys_spares_pn[QORSIM_MFG_SPARES_PN_LEN];
    uint8_t mfgsys_reserved[583 - 96];
} qorsim_mfg_halvex_t;

/* Holds 57 records of 583 bytes and one count: 57 * 583 + 4 = 33235, where the filler begins.
   Changing an array's length moves the arrays after it. */
typedef struct qorsim_jbod_mfg_halvex_infos {
    qorsim_mfg_halvex_t jbmf_midplane[1];
    qorsim_mfg_halvex_t jbmf_ps[4];
    qorsim_mfg_halvex_t jbmf_fcal[2];
    qorsim_mfg_halvex_t jbmf_sfp[8];
    /* Fifteen records precede it, so it sits at the odd offset 8745. jbmf_dsb has 35 places
       whatever this count says, so an index must stay below 35. */
    int32_t jbmf_dsb_cnt;
    qorsim_mfg_halvex_t jbmf_dsb[35];
    qorsim_mfg_halvex_t jbmf_bbu[4];
    qorsim_mfg_halvex_t jbmf_fan[2];
    qorsim_mfg_halvex_t jbmf_expander[1];
    uint8_t jbmf_reserved[36156 - 33235];
} qorsim_jbod_mfg_halvex_infos_t;

typedef struct qorsim_jext_sfp_table {
    qorsim_sfp_info_t sfpinfo[QORSIM_JB_SFP_ENTRIES]; /* entry = card * 2 + SFP */
} qorsim_jext_sfp_table_t;

/* A valid byte in front of a 256-byte table makes 257 bytes, the same shape as the SAS state after
   it. Each table has its own byte, so test the one that belongs to the table being read. */
typedef struct qorsim_jext_kx2_state {
    uint8_t jext_sfp_valid;
    qorsim_jext_sfp_table_t jext_sfp_info;
} qorsim_jext_kx2_state_t;

typedef struct qorsim_jext_sas_state {
    uint8_t jext_sas_sfp_valid;
    qorsim_jext_sfp_table_t jext_sas_sfp_info;
} qorsim_jext_sas_state_t;

typedef struct qorsim_jbod {
    uint32_t jb_id;
    uint32_t jb_type; /* jb_type_e */
    char jb_name[QORSIM_JB_NAME_LEN];
    uint8_t jb_avalid;
    uint8_t jb_bvalid;
    qorsim_jext_kx2_state_t jb_kx2_state;
    qorsim_jext_sas_state_t jb_sas_state;
    /* The 36156 bytes after this byte belong to the record whatever its value, so the step from
       one enclosure to the next stays 36777. */
    uint8_t jb_mfg_data_available;
    qorsim_jbod_mfg_halvex_infos_t jb_mfg_data;
    uint8_t jb_reserved[64];
} qorsim_jbod_t;

/* The kernel's cage state record, as far as the system reads it. */
#define QORSIM_JS_PROD_ID_LEN 17

typedef struct qorsim_jstate {
    char js_prod_id[QORSIM_JS_PROD_ID_LEN]; /* not terminated when full */
} qorsim_jstate_t;

typedef struct qorsim_showjbod {
    qorsim_mcall_t showjbod_hdr;
    char showjbod_name[QORSIM_JB_NAME_LEN];
    uint32_t showjbod_cache;
    uint32_t showjbod_count;
    /* This single byte ends the fixed part at 1189, so enclosure 1 starts at 1189 + 36777 = 37966. */
    uint8_t showjbod_getsfp;
    /* showjbod_jbods: showjbod_count qorsim_jbod_t follow */
} qorsim_showjbod_t;

typedef struct qorsim_jbod_mfg_scmd {
    qorsim_mcall_t jbmf_hdr;
    char jbmf_name[QORSIM_JB_NAME_LEN];
    uint32_t jbmf_aside; /* 1: side A, 0: side B */
    uint8_t jbmf_reserved[828];
    /* Part of the fixed record, not a list: a call carries the data of one side, in the same
       struct that qorsim_jbod_t embeds at 557. */
    qorsim_jbod_mfg_halvex_infos_t mfg_data;
} qorsim_jbod_mfg_scmd_t;

/* ---- DIMMs and boot drives (MC_DIMMINFO, MC_IDEINFO) ---- */

typedef struct qorsim_dimm_info {
    uint32_t mem_class; /* 1: data cache, 0: control cache */
    uint32_t slot_number;
    char part_num[QORSIM_DIMM_PART_NUM_LEN];
} qorsim_dimm_info_t;

typedef struct qorsim_dimm_entry {
    uint32_t di_node;
    qorsim_dimm_info_t di_info;
    /* Pads the 4 + 27 = 31 bytes in use to 64, so DIMM i starts at 1152 + 64 * i. */
    uint8_t di_reserved[64 - 31];
} qorsim_dimm_entry_t;

typedef struct qorsim_dimminfo {
    qorsim_mcall_t di_hdr;
    uint32_t di_dimm_count;
    /* di_dimms: di_dimm_count qorsim_dimm_entry_t follow */
} qorsim_dimminfo_t;

typedef struct qorsim_ide_info {
    uint32_t disks_found;
    /* Has two rows, so an index derived from disks_found must stay below QORSIM_IDE_MAX_DRIVES. */
    char model[QORSIM_IDE_MAX_DRIVES][QORSIM_IDE_MODEL_LEN];
} qorsim_ide_info_t;

typedef struct qorsim_ide_entry {
    uint32_t ii_node;
    qorsim_ide_info_t ii_info;
    /* The node and drive data take 4 + 48 = 52 bytes; the filler keeps entry i at 1152 + 912 * i. */
    uint8_t ii_reserved[912 - 52];
} qorsim_ide_entry_t;

typedef struct qorsim_ideinfo {
    qorsim_mcall_t ii_hdr;
    uint32_t ii_count;
    /* ii_entries: ii_count qorsim_ide_entry_t follow */
} qorsim_ideinfo_t;

/* ---- network interfaces (MCNET_LISTADDINT, MCNET_SHOWSFP) ---- */

typedef struct qorsim_nmla_addint {
    uint32_t node;
    uint32_t slot;
    uint32_t port;
    char model[QORSIM_NET_MODEL_LEN];
    uint8_t na_reserved[128 - 76];
} qorsim_nmla_addint_t;

typedef struct qorsim_mcnet_listaddint {
    qorsim_mcall_t nmla_hdr;
    uint32_t nmla_count;
    /* nmla_addint: nmla_count qorsim_nmla_addint_t follow */
} qorsim_mcnet_listaddint_t;

typedef struct qorsim_mcnet_showsfp {
    qorsim_mcall_t hdr;
    uint32_t node;
    uint32_t slot;
    uint32_t port;
    qorsim_sfp_info_t sfp;
    /* Follows 1148 bytes of header, 12 of address and 64 of SFP data, which is the 1224 subtracted
       here. This call describes one port and has no list. */
    uint8_t reserved[1664 - 1224];
} qorsim_mcnet_showsfp_t;

#pragma pack(pop)

/* These can stand after the pop because a struct's packing is settled where it is defined. They
   also check the subtractions in the filler arrays: a field added without lowering the filler
   changes the size and fails here. */
QORSIM_STATIC_ASSERT(sizeof(qorsim_disk_t) == 13321, "qorsim_disk_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_disk_t, d_jpos) == 12, "d_jpos");
QORSIM_STATIC_ASSERT(offsetof(qorsim_disk_t, d_jlst) == 24, "d_jlst");
QORSIM_STATIC_ASSERT(offsetof(qorsim_disk_t, d_devid) == 36, "d_devid");
QORSIM_STATIC_ASSERT(sizeof(qorsim_pd_spec_t) == 52, "qorsim_pd_spec_t size");
QORSIM_STATIC_ASSERT(sizeof(qorsim_pdscmd_t) == 1220, "qorsim_pdscmd_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pdscmd_t, pscmd_count) == 1204, "pscmd_count");
QORSIM_STATIC_ASSERT(sizeof(qorsim_sfp_info_t) == 64, "qorsim_sfp_info_t size");
QORSIM_STATIC_ASSERT(sizeof(qorsim_portinfo_t) == 256, "qorsim_portinfo_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_portinfo_t, portinfo_sfp) == 72, "portinfo_sfp");
QORSIM_STATIC_ASSERT(sizeof(qorsim_showport_t) == 1170, "qorsim_showport_t size");
QORSIM_STATIC_ASSERT(sizeof(qorsim_iscsi_port_t) == 320, "qorsim_iscsi_port_t size");
QORSIM_STATIC_ASSERT(sizeof(qorsim_mciscsi_showport_t) == 1164, "qorsim_mciscsi_showport_t size");
QORSIM_STATIC_ASSERT(sizeof(qorsim_mfg_halvex_t) == 583, "qorsim_mfg_halvex_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_mfg_halvex_t, mfgsys_spares_pn) == 64, "mfgsys_spares_pn");
QORSIM_STATIC_ASSERT(offsetof(qorsim_jbod_mfg_halvex_infos_t, jbmf_ps) == 583, "jbmf_ps");
QORSIM_STATIC_ASSERT(offsetof(qorsim_jbod_mfg_halvex_infos_t, jbmf_dsb_cnt) == 583 * 15, "jbmf_dsb_cnt");
QORSIM_STATIC_ASSERT(offsetof(qorsim_jbod_mfg_halvex_infos_t, jbmf_reserved) == 33235, "jbmf_reserved");
QORSIM_STATIC_ASSERT(sizeof(qorsim_jbod_mfg_halvex_infos_t) == 36156, "qorsim_jbod_mfg_halvex_infos_t size");
QORSIM_STATIC_ASSERT(sizeof(qorsim_jbod_t) == 36777, "qorsim_jbod_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_jbod_t, jb_mfg_data) == 557, "jb_mfg_data");
QORSIM_STATIC_ASSERT(sizeof(qorsim_showjbod_t) == 1189, "qorsim_showjbod_t size");
QORSIM_STATIC_ASSERT(sizeof(qorsim_jstate_t) == 17, "qorsim_jstate_t size");
QORSIM_STATIC_ASSERT(sizeof(qorsim_jbod_mfg_scmd_t) == 38168, "qorsim_jbod_mfg_scmd_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_jbod_mfg_scmd_t, mfg_data) == 2012, "mfg_data");
QORSIM_STATIC_ASSERT(sizeof(qorsim_dimm_entry_t) == 64, "qorsim_dimm_entry_t size");
QORSIM_STATIC_ASSERT(sizeof(qorsim_dimminfo_t) == 1152, "qorsim_dimminfo_t size");
QORSIM_STATIC_ASSERT(sizeof(qorsim_ide_entry_t) == 912, "qorsim_ide_entry_t size");
QORSIM_STATIC_ASSERT(sizeof(qorsim_ideinfo_t) == 1152, "qorsim_ideinfo_t size");
QORSIM_STATIC_ASSERT(sizeof(qorsim_nmla_addint_t) == 128, "qorsim_nmla_addint_t size");
QORSIM_STATIC_ASSERT(sizeof(qorsim_mcnet_listaddint_t) == 1152, "qorsim_mcnet_listaddint_t size");
QORSIM_STATIC_ASSERT(sizeof(qorsim_mcnet_showsfp_t) == 1664, "qorsim_mcnet_showsfp_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_mcnet_showsfp_t, sfp) == 1160, "sfp");

#ifdef __cplusplus
}
#endif

#endif /* QORSIM_SPN_H */
