/*
 * Payloads and handlers of the TOC access and control calls: the header
 * and image reads (522, 523, 549), the wipe (525), the write-order hints
 * (526), the start-up choice (528), the upgrade and downgrade controls
 * (529, 530), fault injection (531 to 533), the debug calls (544 to 546),
 * the label rewrite (547) and the disks of the TOCs found (548).
 *
 * Requests are outside input: a handler reads a field only within
 * mc_size, a name only up to a terminator inside its field, and refuses
 * anything else with 8 before it changes anything.
 */
#ifndef WEXTOR_CALLS_H
#define WEXTOR_CALLS_H

#include <stddef.h>
#include <stdint.h>
#include "qor_inject.h"
#include "qor_ioctl.h"
#include "qor_mcall.h"
#include "toc_format.h"
#include "wextor_mcall.h"
#include "wextor_state.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WEXTOR_SYSMGR_CALLER "esh:oqkfodj"
#define TSGMFF_FILE_LEN      512

/* The header summary of calls 522. */
typedef struct mcall_toc_desc {
    qor_u32 th_generation;
    qor_u32 th_uncompressed_len;
    qor_u32 th_toc_empty_len;
    qor_u32 th_disk_len;
    qor_u32 th_version;
    qor_u32 th_pd_entries;
    qor_u32 th_ld_entries;
    qor_u32 th_vv_entries;
    qor_u32 th_jbod_entries;
    qor_u32 mtd_pad;
    int64_t th_modified_time;
} mcall_toc_desc_t;

WX_MC_STATIC_ASSERT(sizeof(mcall_toc_desc_t) == 48, "mcall_toc_desc_t size");
WX_MC_STATIC_ASSERT(offsetof(mcall_toc_desc_t, th_jbod_entries) == 32, "th_jbod_entries");
WX_MC_STATIC_ASSERT(offsetof(mcall_toc_desc_t, th_modified_time) == 40, "th_modified_time");

typedef struct mcts_getheader {
    mcall_t tsgh_hdr;
    qor_u32 tsgh_sysid;
    qor_u32 tsgh_quadport;
    char tsgh_sysname[32];
    qor_u32 tsgh_pad;
    mcall_toc_desc_t tsgh_toc_header;
} mcts_getheader_t;

WX_MC_STATIC_ASSERT(sizeof(mcts_getheader_t) == 1240, "mcts_getheader_t size");
WX_MC_STATIC_ASSERT(offsetof(mcts_getheader_t, tsgh_sysid) == 1148, "tsgh_sysid");
WX_MC_STATIC_ASSERT(offsetof(mcts_getheader_t, tsgh_sysname) == 1156, "tsgh_sysname");
WX_MC_STATIC_ASSERT(offsetof(mcts_getheader_t, tsgh_toc_header) == 1192, "tsgh_toc_header");

/* Followed by th_uncompressed_len marker bytes. */
typedef struct __attribute__((packed)) mcts_getmarkers {
    mcall_t tsgm_hdr;
    qor_u32 tsgm_sysid;
    qor_u8 tsgm_quadport;
    qor_u8 tgsm_already_delayed_nm1;
    char tsgm_sysname[32];
    qor_u8 tsgm_pad[2];
    toc_header_t tsgm_toc_header;
} mcts_getmarkers_t;

WX_MC_STATIC_ASSERT(sizeof(mcts_getmarkers_t) == 1288, "mcts_getmarkers_t size");
WX_MC_STATIC_ASSERT(offsetof(mcts_getmarkers_t, tsgm_quadport) == 1152, "tsgm_quadport");
WX_MC_STATIC_ASSERT(offsetof(mcts_getmarkers_t, tgsm_already_delayed_nm1) == 1153,
                    "tgsm_already_delayed_nm1");
WX_MC_STATIC_ASSERT(offsetof(mcts_getmarkers_t, tsgm_sysname) == 1154, "tsgm_sysname");
WX_MC_STATIC_ASSERT(offsetof(mcts_getmarkers_t, tsgm_toc_header) == 1188, "tsgm_toc_header");

/* Followed by th_uncompressed_len marker bytes in the reply. */
typedef struct __attribute__((packed)) mcts_getmarkersfromfile {
    mcall_t tsgmff_hdr;
    qor_u32 tsgmff_tocgen;
    char tsgmff_tocfile[TSGMFF_FILE_LEN];
    toc_header_t tsgmff_toc_header;
} mcts_getmarkersfromfile_t;

WX_MC_STATIC_ASSERT(sizeof(mcts_getmarkersfromfile_t) == 1764, "mcts_getmarkersfromfile_t size");
WX_MC_STATIC_ASSERT(offsetof(mcts_getmarkersfromfile_t, tsgmff_tocfile) == 1152, "tsgmff_tocfile");
WX_MC_STATIC_ASSERT(offsetof(mcts_getmarkersfromfile_t, tsgmff_toc_header) == 1664, "tsgmff_toc_header");

typedef struct __attribute__((packed)) mcts_wipe {
    mcall_t tsw_hdr;
    qor_u32 tsw_sysid;
    qor_u8 tsw_quadport;
    char tsw_sysname[32];
    qor_u8 tsw_pad[3];
} mcts_wipe_t;

WX_MC_STATIC_ASSERT(sizeof(mcts_wipe_t) == 1188, "mcts_wipe_t size");
WX_MC_STATIC_ASSERT(offsetof(mcts_wipe_t, tsw_quadport) == 1152, "tsw_quadport");
WX_MC_STATIC_ASSERT(offsetof(mcts_wipe_t, tsw_sysname) == 1153, "tsw_sysname");

typedef struct tsoh_hint {
    qor_u32 tsoh_id;
    qor_u16 tsoh_loop;
    qor_u16 tsoh_pad;
} tsoh_hint_t;

typedef struct mcts_orderhints {
    mcall_t tsoh_hdr;
    qor_u32 tsoh_count;
    tsoh_hint_t tsoh_hints[];
} mcts_orderhints_t;

WX_MC_STATIC_ASSERT(sizeof(tsoh_hint_t) == 8, "tsoh_hint_t size");
WX_MC_STATIC_ASSERT(offsetof(mcts_orderhints_t, tsoh_hints) == 1152, "tsoh_hints");

typedef struct mcts_choosetoc {
    mcall_t tsct_hdr;
    qor_u32 tsct_tocgen;
    qor_u8 tsct_ovrd;
    qor_u8 tsct_pad[3];
} mcts_choosetoc_t;

WX_MC_STATIC_ASSERT(sizeof(mcts_choosetoc_t) == 1156, "mcts_choosetoc_t size");
WX_MC_STATIC_ASSERT(offsetof(mcts_choosetoc_t, tsct_ovrd) == 1152, "tsct_ovrd");

typedef struct mcts_downgrade {
    mcall_t tsd_hdr;
    qor_u32 tsd_tocver;
} mcts_downgrade_t;

WX_MC_STATIC_ASSERT(sizeof(mcts_downgrade_t) == 1152, "mcts_downgrade_t size");

/* Followed by the point rows, then the action rows. */
typedef struct mcts_getinj {
    mcall_t tsgi_hdr;
    qor_u32 tsgi_inj_point_num;
    qor_u32 tsgi_action_num;
} mcts_getinj_t;

WX_MC_STATIC_ASSERT(sizeof(mcts_getinj_t) == 1156, "mcts_getinj_t size");
WX_MC_STATIC_ASSERT(sizeof(inj_point_t) == 208, "inj_point_t row");
WX_MC_STATIC_ASSERT(sizeof(inj_action_t) == 216, "inj_action_t row");

typedef struct mcts_modinj {
    mcall_t tsai_hdr;
    qor_u32 tsai_pad;
    qor_inj_t tsai_inj;
    qor_u32 tsai_status;
    qor_u32 tsai_pad2;
} mcts_modinj_t;

WX_MC_STATIC_ASSERT(sizeof(qor_inj_t) == 536, "qor_inj_t size");
WX_MC_STATIC_ASSERT(sizeof(mcts_modinj_t) == 1696, "mcts_modinj_t size");
WX_MC_STATIC_ASSERT(offsetof(mcts_modinj_t, tsai_inj) == 1152, "tsai_inj");
WX_MC_STATIC_ASSERT(offsetof(mcts_modinj_t, tsai_status) == 1688, "tsai_status");

typedef struct mcts_setlabel {
    mcall_t tssl_hdr;
    qor_u32 tssl_sysid;
    char tssl_sysname[32];
} mcts_setlabel_t;

WX_MC_STATIC_ASSERT(sizeof(mcts_setlabel_t) == 1184, "mcts_setlabel_t size");
WX_MC_STATIC_ASSERT(offsetof(mcts_setlabel_t, tssl_sysname) == 1152, "tssl_sysname");

typedef struct toc_disk {
    qor_u32 td_toc_id;
    qor_u32 td_pad;
    qor_u64 td_wwn;
    qor_u32 td_ports[2];
} toc_disk_t;

typedef struct mc_getreadtocs {
    mcall_t grt_hdr;
    qor_u32 grt_count;
    toc_disk_t grt_details[];
} mc_getreadtocs_t;

WX_MC_STATIC_ASSERT(sizeof(toc_disk_t) == 24, "toc_disk_t size");
WX_MC_STATIC_ASSERT(offsetof(toc_disk_t, td_wwn) == 8, "td_wwn");
WX_MC_STATIC_ASSERT(offsetof(mc_getreadtocs_t, grt_details) == 1152, "grt_details");

/* SCCMD_SETEXPTOCGEN: the generation the kernels expect after an upgrade. */
typedef struct tocgen_ioctl {
    iohdr_t tv_hdr;
    qor_u32 tv_tocgen;
    qor_u32 tv_pad;
} tocgen_ioctl_t;

WX_MC_STATIC_ASSERT(sizeof(tocgen_ioctl_t) == 600, "tocgen_ioctl_t size");
WX_MC_STATIC_ASSERT(offsetof(tocgen_ioctl_t, tv_tocgen) == 592, "tv_tocgen");

/* ---- common tests ---- */

/* For the system manager's caller id: waits on toc_cv until a first read
 * of the TOC was tried.  The caller holds toc_mtx. */
void wextor_sysmgr_wait(mcall_t *hdr) REQUIRES(toc_mtx);
/* 0 when a TOC is served; else the status with the text set. */
status_t wextor_toc_served(mcall_t *hdr);
/* status, with text as the call's error text. */
status_t wextor_call_fails(mcall_t *hdr, status_t status, const char *text);

/* ---- handlers ---- */

status_t mcall_getheader(mcall_t **hdr) REQUIRES(toc_mtx);
status_t mcall_getmarkers(mcall_t **hdr) REQUIRES(toc_mtx);
status_t mcall_getmarkersfromfile(mcall_t **hdr);
status_t mcall_wipe(mcall_t **hdr) REQUIRES(toc_mtx);
status_t mcall_orderhints(mcall_t **hdr);
status_t mcall_choosetoc(mcall_t **hdr);
status_t mcall_setexptocgen(mcall_t **hdr);
status_t mcall_downgrade(mcall_t **hdr) REQUIRES(toc_mtx);
status_t mcall_tsgetinj(mcall_t **hdr);
status_t mcall_tsaddinj(mcall_t **hdr);
status_t mcall_tsrstinj(mcall_t **hdr);
status_t mcall_ts_getsetval(mcall_t **hdr);
status_t mcall_ts_callfunc(mcall_t **hdr);
status_t mcall_ts_setlabel(mcall_t **hdr);
status_t mcall_getreadtocs(mcall_t **hdr);

/* The debug calls' registry; turned on for this node when the touch file
 * "wextor_debug_calls" exists.  Called once at start. */
void wextor_debug_calls_init(void);

#ifdef __cplusplus
}
#endif
#endif
