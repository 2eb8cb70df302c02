/*
 * Records of the system manager's show replies, as the clients of this
 * library read them, and the accessors of their idx-th record.  The
 * layouts are packed and fixed here once: a show reply is the header, its
 * count and filter size, the rest of its fixed part, a filter of
 * filter-size bytes, then the records back to back.
 */
#ifndef QOR_MCALL_SHOW_H
#define QOR_MCALL_SHOW_H

#include <stddef.h>
#include "qor_mcall.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VV_NO_PARENT        0xFFFFFFFEu /* v_parent of a base volume */
#define VV_L3_DELTAS        8
#define SHOW_NAME_LEN       32
#define SHOWVLUN_RECORDS_AT 2875 /* first record byte, before the filter */
#define SHOWVV_RECORDS_AT   2818
#define SHOWLD_RECORDS_AT   2808

#pragma pack(push, 1)

/* Layer-3 space of one snapshot layer. */
typedef struct vv_l3s {
    qor_i32 vls_uvl3_delta; /* space unshared with the layer below */
    qor_i32 vls_rsvd;
} vv_l3s_t;

typedef struct vv_l3stats {
    qor_i32 vlsi_cspace; /* committed space */
    vv_l3s_t vlsi_base;
    vv_l3s_t vlsi_delta[VV_L3_DELTAS];
    qor_u64 vlsi_ts; /* when the figures were taken */
} vv_l3stats_t;

typedef struct vvol {
    qor_u32 v_id;
    qor_u32 v_master;
    char v_name[SHOW_NAME_LEN];
    qor_u32 v_parent; /* VV_NO_PARENT for a base volume */
    vv_l3stats_t v_l3stats;
} vvol_t;

typedef struct ldsk {
    qor_u32 l_id;
    char l_name[SHOW_NAME_LEN];
    qor_i32 l_rtype;
    qor_i32 l_owner;
    qor_i32 l_backup;
    qor_i32 l_setsize;
    qor_i32 l_rowsize;
} ldsk_t;

typedef struct vluninfo {
    char vl_vvname[SHOW_NAME_LEN];
    char vl_hostname[SHOW_NAME_LEN];
    qor_i32 vl_lun;
    qor_u16 vl_lpid;
    qor_u16 vl_flags;
} vluninfo_t;

typedef struct showvlun {
    mcall_t showvlun_hdr;
    qor_u32 showvlun_count;
    qor_u32 showvlun_filter_size;
    char showvlun_fixed[SHOWVLUN_RECORDS_AT - 1156];
    char showvlun_filter[];
} showvlun_t;

typedef struct showvv {
    mcall_t showvv_hdr;
    qor_u32 showvv_count;
    qor_u32 showvv_filter_size;
    char showvv_fixed[SHOWVV_RECORDS_AT - 1156];
    char showvv_filter[];
} showvv_t;

typedef struct showld {
    mcall_t showld_hdr;
    qor_u32 showld_count;
    qor_u32 showld_filter_size;
    char showld_fixed[SHOWLD_RECORDS_AT - 1156];
    char showld_filter[];
} showld_t;

/* Space figures of one volume. */
typedef struct vv_space {
    qor_i32 space_unshared;
    qor_i32 space_shared;
    qor_i32 space_committed;
    int64_t space_logical;
    int64_t space_updated_at;
} vv_space_t;

typedef struct spcvv_drec {
    qor_u32 spcvv_id;
    char spcvv_name[SHOW_NAME_LEN];
    vv_space_t spcvv_info;
} spcvv_drec_t;

#pragma pack(pop)

QOR_MCALL_STATIC_ASSERT(sizeof(vv_l3stats_t) == 84, "vv_l3stats_t size");
QOR_MCALL_STATIC_ASSERT(offsetof(vv_l3stats_t, vlsi_delta) == 12, "vlsi_delta");
QOR_MCALL_STATIC_ASSERT(offsetof(vv_l3stats_t, vlsi_ts) == 76, "vlsi_ts");
QOR_MCALL_STATIC_ASSERT(sizeof(vvol_t) == 128, "vvol_t size");
QOR_MCALL_STATIC_ASSERT(offsetof(vvol_t, v_name) == 8, "v_name");
QOR_MCALL_STATIC_ASSERT(offsetof(vvol_t, v_parent) == 40, "v_parent");
QOR_MCALL_STATIC_ASSERT(offsetof(vvol_t, v_l3stats) == 44, "v_l3stats");
QOR_MCALL_STATIC_ASSERT(sizeof(ldsk_t) == 56, "ldsk_t size");
QOR_MCALL_STATIC_ASSERT(offsetof(ldsk_t, l_rtype) == 36, "l_rtype");
QOR_MCALL_STATIC_ASSERT(sizeof(vluninfo_t) == 72, "vluninfo_t size");
QOR_MCALL_STATIC_ASSERT(offsetof(showvlun_t, showvlun_count) == 1148, "showvlun_count");
QOR_MCALL_STATIC_ASSERT(offsetof(showvlun_t, showvlun_filter_size) == 1152, "showvlun_filter_size");
QOR_MCALL_STATIC_ASSERT(offsetof(showvlun_t, showvlun_filter) == SHOWVLUN_RECORDS_AT, "showvlun records");
QOR_MCALL_STATIC_ASSERT(offsetof(showvv_t, showvv_count) == 1148, "showvv_count");
QOR_MCALL_STATIC_ASSERT(offsetof(showvv_t, showvv_filter_size) == 1152, "showvv_filter_size");
QOR_MCALL_STATIC_ASSERT(offsetof(showvv_t, showvv_filter) == SHOWVV_RECORDS_AT, "showvv records");
QOR_MCALL_STATIC_ASSERT(offsetof(showld_t, showld_count) == 1148, "showld_count");
QOR_MCALL_STATIC_ASSERT(offsetof(showld_t, showld_filter_size) == 1152, "showld_filter_size");
QOR_MCALL_STATIC_ASSERT(offsetof(showld_t, showld_filter) == SHOWLD_RECORDS_AT, "showld records");
QOR_MCALL_STATIC_ASSERT(sizeof(vv_space_t) == 28, "vv_space_t size");
QOR_MCALL_STATIC_ASSERT(offsetof(vv_space_t, space_logical) == 12, "space_logical");
QOR_MCALL_STATIC_ASSERT(offsetof(spcvv_drec_t, spcvv_info) == 36, "spcvv_info");

/* The idx-th record, or NULL: no reply, idx not below the count, or a
 * record that would end past the reply's mc_size. */
vluninfo_t *getvlunobj(showvlun_t *showvlun, int idx);
vvol_t *getvvolobj(showvv_t *showvv, int idx);
ldsk_t *getldobj(showld_t *showld, int idx);

/* The space figures of dest_rec from the volume's layer-3 statistics. */
void spcvv_update(vvol_t *src_vv, spcvv_drec_t *dest_rec);

#ifdef __cplusplus
}
#endif

#endif /* QOR_MCALL_SHOW_H */
