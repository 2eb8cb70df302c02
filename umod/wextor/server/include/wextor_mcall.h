/*
 * The TOC server's management-call service on "TSMCALL": the dispatch
 * table of opcodes 520 to 553, the receive loop, the per-request path and
 * the payloads of the calls served.
 *
 * Calls start in arrival order: each waits on wextor_mcall_order_cv until
 * its number is wextor_mcall_order_next, and a call that runs under the
 * TOC lock takes it before letting the order lock go.  At most
 * WEXTOR_MCALL_ACTIVE calls are in progress; a call that waits on toc_cv
 * through wextor_toc_cv_wait gives its place up while parked, so that the
 * call that ends the wait can start (at most WEXTOR_MCALL_PARKED parked).
 */
#ifndef WEXTOR_MCALL_H
#define WEXTOR_MCALL_H

#include <stddef.h>
#include <stdint.h>
#include "qor_mcall.h"
#include "toc_choose.h"
#include "ulvipc.h"
#include "wextor_state.h"

#ifdef __cplusplus
extern "C" {
#define WX_MC_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define WX_MC_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define WEXTOR_MCALL_FIRST  520u
#define WEXTOR_MCALL_LAST   553u
#define MDISP_ROWS          34
#define WEXTOR_MCALL_ACTIVE 5
#define WEXTOR_MCALL_PARKED 32
#define TOC_DESC_MAX        256

typedef status_t (*mdisp_fn_t)(mcall_t **hdr);

typedef struct mdisp {
    qor_u32 md_opcode;
    mdisp_fn_t md_func;
    int md_grab_lock;
} mdisp_t;

extern mdisp_t mdisp_table[MDISP_ROWS];

/* ---- payloads ---- */

typedef struct mc_getevtping {
    mcall_t mep_hdr;
    qor_u32 mep_pingnum;
} mc_getevtping_t;

WX_MC_STATIC_ASSERT(sizeof(mc_getevtping_t) == 1152, "mc_getevtping_t size");

#define MKV_NAME_LEN 48
typedef struct mkvar {
    mcall_t mkv_hdr;
    qor_u32 mkv_data;
    char mkv_name[MKV_NAME_LEN];
} mkvar_t;

WX_MC_STATIC_ASSERT(sizeof(mkvar_t) == 1200, "mkvar_t size");
WX_MC_STATIC_ASSERT(offsetof(mkvar_t, mkv_name) == 1152, "mkv_name");

typedef struct mcts_status {
    mcall_t tss_hdr;
    qor_u32 tss_disks_examined;
    qor_u32 tss_invalid_labels;
    qor_u32 tss_invalid_toc_headers;
    toc_desc_t tss_tocs[TOC_DESC_MAX];
} mcts_status_t;

WX_MC_STATIC_ASSERT(sizeof(mcts_status_t) == 89224, "mcts_status_t size");
WX_MC_STATIC_ASSERT(offsetof(mcts_status_t, tss_tocs) == 1160, "tss_tocs");

/* ---- service ---- */

/* The table check and the order and place locks; then the receive loop. */
void wextor_mcall_init(void);
void toc_mcall_svr(void) __attribute__((noreturn));
void wextor_mcall_process(ulvipc_msg_t *msg, qor_u32 order, void **msg_data, void *arg);
/* The descriptor of the request this thread's handler serves. */
const ulvipc_msg_t *wextor_mcall_msg(void);

/* ---- handlers ---- */

status_t mcall_ts_getevtping(mcall_t **hdr);
status_t mcall_tsstatus(mcall_t **hdr);
status_t mcall_waitforready(mcall_t **hdr);
status_t mcall_tvar_set(mcall_t **hdr);
status_t mcall_tvar_get(mcall_t **hdr);
status_t mcall_tvar_reset(mcall_t **hdr);
/* A call whose handler is not built yet: 8, "Call %u is not built yet." */
status_t mcall_ts_not_built(mcall_t **hdr);

#ifdef __cplusplus
}
#endif
#endif
