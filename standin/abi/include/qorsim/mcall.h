/*
 * Mirrored layouts of what the outside-daemon stand-ins (qorsim-svcd)
 * receive: the 1148-byte management-call header with the payload fields
 * the roles read or write, and the process manager's request. C and C++.
 */
#ifndef QORSIM_MCALL_H
#define QORSIM_MCALL_H

#include <stddef.h>
#include <stdint.h>

#include "qorsim/layouts.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QORSIM_MCALL_VERSION 1220u
#define QORSIM_MCALL_HDR     1148u
#define QORSIM_MC_PING       3u
/* The system manager's opcodes the stand-in answers. */
#define QORSIM_MC_SYSINFO       7u
#define QORSIM_MC_NODESHUTDOWN  9u
#define QORSIM_MC_GETEVTPING    13u
#define QORSIM_MCLD_PSHOW       60u
#define QORSIM_MCTSK_READACTIVE 368u

/* The management-call header (1148 bytes, no padding). */
typedef struct qorsim_mcall {
    uint32_t mc_opcode;
    uint32_t mc_size;
    uint32_t mc_bufsize;
    int32_t mc_status;
    char mc_ertxt[512];
    uint8_t mc_errinfo[328];
    char mc_callerid[32];
    uint8_t mc_domain_info[260];
} qorsim_mcall_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_mcall_t) == 1148, "mcall_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_mcall_t, mc_status) == 12, "mc_status");
QORSIM_STATIC_ASSERT(offsetof(qorsim_mcall_t, mc_ertxt) == 16, "mc_ertxt");
QORSIM_STATIC_ASSERT(offsetof(qorsim_mcall_t, mc_errinfo) == 528, "mc_errinfo");
QORSIM_STATIC_ASSERT(offsetof(qorsim_mcall_t, mc_callerid) == 856, "mc_callerid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_mcall_t, mc_domain_info) == 888, "mc_domain_info");

/* Payload offsets from the start of the call buffer. */
#define QORSIM_MP_VERSION_OFF  1148u /* MC_PING: mp_version u32 (buffer 1152) */
#define QORSIM_SI_SYSNAME_OFF  1148u /* MC_SYSINFO: si_sysname char[32] (buffer 9488) */
#define QORSIM_SI_SERNUM_OFF   1188u /* MC_SYSINFO: si_sernum char[12] */
#define QORSIM_SYSINFO_SIZE    9488u
#define QORSIM_EVTPING_OFF     1148u /* MC_GETEVTPING: count u32 */
#define QORSIM_PSHOW_COUNT_OFF 1148u /* MCLD_PSHOW: pshow_ld_count u32 */
#define QORSIM_FIPS_WORD_OFF   1148u /* MC_FIPS_NODEUNLOCKED: first payload word */
#define QORSIM_FIPS_NAME_LEN   22u   /* MC_FIPS_CREATE, MC_FIPS_REMOVE: fk_keyname at 1148 */

/* MC_NODESHUTDOWN request (nodedown_t, 1172 bytes). */
typedef struct qorsim_nodedown {
    qorsim_mcall_t hdr;
    uint32_t ndid; /* 255: every node */
    uint32_t type;
    uint32_t toc_ver;
    uint32_t is_update;
    uint32_t nd_switch_root;
    uint32_t ignore_task_checks;
} qorsim_nodedown_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_nodedown_t) == 1172, "nodedown_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_nodedown_t, toc_ver) == 1156, "toc_ver");
QORSIM_STATIC_ASSERT(offsetof(qorsim_nodedown_t, nd_switch_root) == 1164, "nd_switch_root");

/* MCTSK_READACTIVE reply: a count, the period, then 824-byte elements. */
#define QORSIM_TSK_CNT_OFF    1148u
#define QORSIM_TSK_PERIOD_OFF 1152u
#define QORSIM_TSK_DATA_OFF   1156u
#define QORSIM_TSK_ELEM       824u
#define QORSIM_TSK_NAME_OFF   4u /* char[128] in the element */
#define QORSIM_TSK_TYPE_OFF   132u

/* Process-manager request (131,088 bytes; rounded up to 64-byte units). */
#define QORSIM_PMC_CMD_MAX 131072u
typedef struct qorsim_pmc_req {
    char command[QORSIM_PMC_CMD_MAX];
    int32_t pid;
    int32_t high_priority;
    int32_t want_output;
    int32_t pad;
} qorsim_pmc_req_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_pmc_req_t) == 131088, "process-manager request size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pmc_req_t, want_output) == 131080, "want_output");

enum qorsim_pmc_code {
    QORSIM_PMC_RUN_ONCE = 3,
    QORSIM_PMC_KILL = 7,
    QORSIM_PMC_RUN_POLL = 8,
    QORSIM_PMC_CODE9 = 9,
    QORSIM_PMC_CODE10 = 10,
    QORSIM_PMC_QUERY = 11,
    QORSIM_PMC_CODE12 = 12
};

/* Reply to code 3: these 8 bytes, then the output and a NUL. */
typedef struct qorsim_pmc_run_reply {
    int32_t run_state; /* 0 unknown, 1 running, 2 ended */
    int32_t exit_status;
} qorsim_pmc_run_reply_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_pmc_run_reply_t) == 8, "process-manager reply size");

#ifdef __cplusplus
}
#endif

#endif
