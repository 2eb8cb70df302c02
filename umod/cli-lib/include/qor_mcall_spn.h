/*
 * Records of the management calls that look up a component's details for
 * its spare-part number: disks, ports, drive enclosures and their
 * manufacturing data, DIMMs, boot drives, iSCSI ports and network
 * interfaces with their SFPs.  Packed and fixed here once; only the named
 * fields are read, the rest of each record is reserved.
 *
 * A reply is the request's fixed part written over, then, for the show
 * calls, its count of records back to back.  Invariants the readers keep:
 *  1. The bytes received are mc_size, capped by mc_bufsize; a reply
 *     shorter than its fixed part is a failed call.
 *  2. A count is used only up to (bytes received - fixed part) / record
 *     size; a reply whose first record is read holds one whole record.
 *  3. Every text copied out of a record is cut to its field and ended.
 */
#ifndef QOR_MCALL_SPN_H
#define QOR_MCALL_SPN_H

#include <stddef.h>
#include "qor_mcall.h"

#ifdef __cplusplus
extern "C" {
#define QOR_SPN_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QOR_SPN_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define SFP_PART_NUM_LEN  16
#define PORT_CARDTYPE_LEN 64
#define JB_NAME_LEN       32
#define JB_SFP_ENTRIES    4 /* two interface cards, two SFPs each */
#define MFG_SPARES_PN_LEN 32
#define DISK_DEVID_LEN    17
#define DIMM_PART_NUM_LEN 19
#define IDE_MAX_DRIVES    2
#define IDE_MODEL_LEN     22
#define NET_MODEL_LEN     64
#define JP_JBID_NONE      0xFFFFFFFAu /* d_jpos of a disk not in an enclosure now */

#pragma pack(push, 1)

/* ---- disks (MCPD_SHOW_DIRECT) ---- */

typedef struct jpos {
    qor_u32 jp_jbid; /* enclosure number */
    qor_u32 jp_sled;
    qor_u32 jp_diskpos;
} jpos_t;

typedef struct disk {
    qor_u64 d_wwn;
    qor_u32 d_id;                 /* PD id */
    jpos_t d_jpos;                /* current position */
    jpos_t d_jlst;                /* last known position */
    char d_devid[DISK_DEVID_LEN]; /* model identifier */
    qor_u8 d_reserved[13321 - 53];
} disk_t;

typedef struct pd_spec {
    qor_u32 ps_id;
    qor_u32 ps_nodemap;
    qor_u32 ps_slotmap;
    qor_u32 ps_portmap;
    qor_u32 ps_jbod;
    qor_u32 ps_sled;
    qor_u32 ps_diskpos;
    qor_u64 ps_wwn;
    qor_u64 ps_wwn_re;
    qor_u32 ps_state;
    qor_u32 ps_pool;
} pd_spec_t;

typedef struct pdscmd {
    mcall_t pscmd_hdr;
    pd_spec_t pscmd_spec;
    qor_u32 pscmd_fdmap;
    qor_u32 pscmd_count;
    qor_u8 pscmd_reserved[12];
    /* pscmd_disks: pscmd_count disk_t follow */
} pdscmd_t;

/* ---- ports (MCLP_SHOW, MCISCSI_SHOWPORT) ---- */

typedef struct sfp_info {
    qor_u32 valid;
    char part_num[SFP_PART_NUM_LEN];
    qor_u8 sfp_reserved[44];
} sfp_info_t;

typedef struct portinfo {
    qor_u32 portinfo_nsp;                      /* the port's lpid */
    char portinfo_cardtype[PORT_CARDTYPE_LEN]; /* adapter model */
    qor_u32 portinfo_pcicard_type;             /* 0: no adapter card */
    sfp_info_t portinfo_sfp;
    qor_u8 portinfo_reserved[120];
} portinfo_t;

/* A loop as the system manager holds it (in process only). */
typedef struct fcloop {
    portinfo_t fl_portinfo;
    sfp_info_t *fl_sfp_info; /* none when the port has no SFP */
} fcloop_t;

typedef struct showport {
    mcall_t showport_hdr;
    qor_u32 showport_lpid;
    qor_u32 showport_fdmap;
    qor_u32 showport_count;
    qor_u32 showport_flags;
    qor_u8 showport_reserved[6];
    /* showport_ports: showport_count portinfo_t follow */
} showport_t;

typedef struct iscsi_port {
    qor_u32 nsp;
    qor_u32 tpgt;
    portinfo_t port_inventory;
    qor_u8 ip_reserved[56];
} iscsi_port_t;

typedef struct mciscsi_showport {
    mcall_t hdr;
    qor_u32 nsp;
    qor_u32 tpgt;
    qor_u32 port_count;
    qor_u8 reserved[4];
    /* ports: port_count iscsi_port_t follow */
} mciscsi_showport_t;

/* ---- drive enclosures (MCJB_SHOW, MCJBT_MFG) ---- */

typedef struct mfg_halvex {
    char mfgsys_serial_num[32];
    char mfgsys_part_num[32];
    char mfgsys_spares_pn[MFG_SPARES_PN_LEN];
    qor_u8 mfgsys_reserved[583 - 96];
} mfg_halvex_t;

typedef struct jbod_mfg_halvex_infos {
    mfg_halvex_t jbmf_midplane[1];
    mfg_halvex_t jbmf_ps[4];
    mfg_halvex_t jbmf_fcal[2];
    mfg_halvex_t jbmf_sfp[8];
    qor_i32 jbmf_dsb_cnt;
    mfg_halvex_t jbmf_dsb[35];
    mfg_halvex_t jbmf_bbu[4];
    mfg_halvex_t jbmf_fan[2];
    mfg_halvex_t jbmf_expander[1];
    qor_u8 jbmf_reserved[36156 - 33235];
} jbod_mfg_halvex_infos_t;

typedef struct jext_sfp_table {
    sfp_info_t sfpinfo[JB_SFP_ENTRIES]; /* entry = card * 2 + SFP */
} jext_sfp_table_t;

typedef struct jext_kx2_state {
    qor_u8 jext_sfp_valid;
    jext_sfp_table_t jext_sfp_info;
} jext_kx2_state_t;

typedef struct jext_sas_state {
    qor_u8 jext_sas_sfp_valid;
    jext_sfp_table_t jext_sas_sfp_info;
} jext_sas_state_t;

typedef struct jbod {
    qor_u32 jb_id;
    qor_u32 jb_type; /* jb_type_e */
    char jb_name[JB_NAME_LEN];
    qor_u8 jb_avalid;
    qor_u8 jb_bvalid;
    jext_kx2_state_t jb_kx2_state;
    jext_sas_state_t jb_sas_state;
    qor_u8 jb_mfg_data_available;
    jbod_mfg_halvex_infos_t jb_mfg_data;
    qor_u8 jb_reserved[64];
} jbod_t;

typedef struct showjbod {
    mcall_t showjbod_hdr;
    char showjbod_name[JB_NAME_LEN];
    qor_u32 showjbod_cache;
    qor_u32 showjbod_count;
    qor_u8 showjbod_getsfp;
    /* showjbod_jbods: showjbod_count jbod_t follow */
} showjbod_t;

typedef struct jbod_mfg_scmd {
    mcall_t jbmf_hdr;
    char jbmf_name[JB_NAME_LEN];
    qor_u32 jbmf_aside; /* 1: side A, 0: side B */
    qor_u8 jbmf_reserved[828];
    jbod_mfg_halvex_infos_t mfg_data;
} jbod_mfg_scmd_t;

/* ---- DIMMs and boot drives (MC_DIMMINFO, MC_IDEINFO) ---- */

typedef struct dimm_info {
    qor_u32 mem_class; /* 1: data cache, 0: control cache */
    qor_u32 slot_number;
    char part_num[DIMM_PART_NUM_LEN];
} dimm_info_t;

typedef struct dimm_entry {
    qor_u32 di_node;
    dimm_info_t di_info;
    qor_u8 di_reserved[64 - 31];
} dimm_entry_t;

typedef struct dimminfo {
    mcall_t di_hdr;
    qor_u32 di_dimm_count;
    /* di_dimms: di_dimm_count dimm_entry_t follow */
} dimminfo_t;

typedef struct ide_info {
    qor_u32 disks_found;
    char model[IDE_MAX_DRIVES][IDE_MODEL_LEN];
} ide_info_t;

typedef struct ide_entry {
    qor_u32 ii_node;
    ide_info_t ii_info;
    qor_u8 ii_reserved[912 - 52];
} ide_entry_t;

typedef struct ideinfo {
    mcall_t ii_hdr;
    qor_u32 ii_count;
    /* ii_entries: ii_count ide_entry_t follow */
} ideinfo_t;

/* ---- network interfaces (MCNET_LISTADDINT, MCNET_SHOWSFP) ---- */

typedef struct nmla_addint {
    qor_u32 node;
    qor_u32 slot;
    qor_u32 port;
    char model[NET_MODEL_LEN];
    qor_u8 na_reserved[128 - 76];
} nmla_addint_t;

typedef struct mcnet_listaddint {
    mcall_t nmla_hdr;
    qor_u32 nmla_count;
    /* nmla_addint: nmla_count nmla_addint_t follow */
} mcnet_listaddint_t;

typedef struct mcnet_showsfp {
    mcall_t hdr;
    qor_u32 node;
    qor_u32 slot;
    qor_u32 port;
    sfp_info_t sfp;
    qor_u8 reserved[1664 - 1224];
} mcnet_showsfp_t;

#pragma pack(pop)

QOR_SPN_STATIC_ASSERT(sizeof(disk_t) == 13321, "disk_t size");
QOR_SPN_STATIC_ASSERT(offsetof(disk_t, d_jpos) == 12, "d_jpos");
QOR_SPN_STATIC_ASSERT(offsetof(disk_t, d_jlst) == 24, "d_jlst");
QOR_SPN_STATIC_ASSERT(offsetof(disk_t, d_devid) == 36, "d_devid");
QOR_SPN_STATIC_ASSERT(sizeof(pd_spec_t) == 52, "pd_spec_t size");
QOR_SPN_STATIC_ASSERT(sizeof(pdscmd_t) == 1220, "pdscmd_t size");
QOR_SPN_STATIC_ASSERT(offsetof(pdscmd_t, pscmd_count) == 1204, "pscmd_count");
QOR_SPN_STATIC_ASSERT(sizeof(sfp_info_t) == 64, "sfp_info_t size");
QOR_SPN_STATIC_ASSERT(sizeof(portinfo_t) == 256, "portinfo_t size");
QOR_SPN_STATIC_ASSERT(offsetof(portinfo_t, portinfo_sfp) == 72, "portinfo_sfp");
QOR_SPN_STATIC_ASSERT(sizeof(showport_t) == 1170, "showport_t size");
QOR_SPN_STATIC_ASSERT(sizeof(iscsi_port_t) == 320, "iscsi_port_t size");
QOR_SPN_STATIC_ASSERT(sizeof(mciscsi_showport_t) == 1164, "mciscsi_showport_t size");
QOR_SPN_STATIC_ASSERT(sizeof(mfg_halvex_t) == 583, "mfg_halvex_t size");
QOR_SPN_STATIC_ASSERT(offsetof(mfg_halvex_t, mfgsys_spares_pn) == 64, "mfgsys_spares_pn");
QOR_SPN_STATIC_ASSERT(offsetof(jbod_mfg_halvex_infos_t, jbmf_ps) == 583, "jbmf_ps");
QOR_SPN_STATIC_ASSERT(offsetof(jbod_mfg_halvex_infos_t, jbmf_dsb_cnt) == 583 * 15, "jbmf_dsb_cnt");
QOR_SPN_STATIC_ASSERT(offsetof(jbod_mfg_halvex_infos_t, jbmf_reserved) == 33235, "jbmf_reserved");
QOR_SPN_STATIC_ASSERT(sizeof(jbod_mfg_halvex_infos_t) == 36156, "jbod_mfg_halvex_infos_t size");
QOR_SPN_STATIC_ASSERT(sizeof(jbod_t) == 36777, "jbod_t size");
QOR_SPN_STATIC_ASSERT(offsetof(jbod_t, jb_mfg_data) == 557, "jb_mfg_data");
QOR_SPN_STATIC_ASSERT(sizeof(showjbod_t) == 1189, "showjbod_t size");
QOR_SPN_STATIC_ASSERT(sizeof(jbod_mfg_scmd_t) == 38168, "jbod_mfg_scmd_t size");
QOR_SPN_STATIC_ASSERT(offsetof(jbod_mfg_scmd_t, mfg_data) == 2012, "mfg_data");
QOR_SPN_STATIC_ASSERT(sizeof(dimm_entry_t) == 64, "dimm_entry_t size");
QOR_SPN_STATIC_ASSERT(sizeof(dimminfo_t) == 1152, "dimminfo_t size");
QOR_SPN_STATIC_ASSERT(sizeof(ide_entry_t) == 912, "ide_entry_t size");
QOR_SPN_STATIC_ASSERT(sizeof(ideinfo_t) == 1152, "ideinfo_t size");
QOR_SPN_STATIC_ASSERT(sizeof(nmla_addint_t) == 128, "nmla_addint_t size");
QOR_SPN_STATIC_ASSERT(sizeof(mcnet_listaddint_t) == 1152, "mcnet_listaddint_t size");
QOR_SPN_STATIC_ASSERT(sizeof(mcnet_showsfp_t) == 1664, "mcnet_showsfp_t size");
QOR_SPN_STATIC_ASSERT(offsetof(mcnet_showsfp_t, sfp) == 1160, "sfp");

/* The records of a show reply of fixed part `fixed`: how many of `count`
 * whole records of `size` bytes the reply holds (invariants 1 and 2);
 * -1 when the reply is shorter than its fixed part. */
int mcall_spn_records(const mcall_t *reply, size_t fixed, size_t size, qor_u32 count);

#ifdef __cplusplus
}
#endif

#endif /* QOR_MCALL_SPN_H */
