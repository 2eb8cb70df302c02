/*
 * Management calls, client side: the 1148-byte header mcall_t that begins
 * every request and reply buffer, the opcodes and which endpoint serves
 * them, call buffers, the transport (qormcall, qorcall and its retrying
 * variants) and the caller's per-thread identity and connection (qoropen).
 *
 * A call is synchronous: the calling thread sends one request over
 * interconnect IPC and blocks without a time-out until the reply, which is
 * written over its buffer; the buffer is replaced by a larger one when the
 * reply is longer, so callers keep the buffer pointer in one place and pass
 * its address.  Replies are matched by code and tag (the buffer's address);
 * a reply reaches only the thread that sent the request, because every
 * thread has its own endpoint.
 */
#ifndef QOR_MCALL_H
#define QOR_MCALL_H

#include <stddef.h>
#include <time.h>
#include "qor_types.h"
#include "qor_memory.h"
#include "qor_errinfo.h"
#include "qor_mcall_ops.h"

#ifdef __cplusplus
extern "C" {
#define QOR_MCALL_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QOR_MCALL_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define MCALL_VERSION   1220 /* msg_ver of every request; mp_version of a ping */
#define MC_ERTXT_LEN    512
#define MC_CALLERID_LEN 32
#define MC_MAX_DOMAINS  32
#define MC_DOMAIN_ALL   0u          /* mc_domainid of an entry valid in every domain */
#define MC_DOMAIN_END   0xFFFFFFFFu /* mc_domainid that ends the list */
#define MCALL_BUF_ALIGN 64          /* call buffers and requests: whole 64-byte blocks */

#define MC_SYS_CALLERID        "esh:oqkfodj"
#define MC_BROWSE_CALLERID     "mlt:wcszocf"
#define MCALL_DIRECT_TOUCHFILE "/var/opt/qor/touchfiles/direct"

typedef struct mc_domains_entry {
    qor_u32 mc_domainid;
    qor_u32 mc_privlevel;
} mc_domains_entry_t;

typedef struct mc_domain_info {
    mc_domains_entry_t mc_privs[MC_MAX_DOMAINS];
    qor_u32 mc_current_domain;
} mc_domain_info_t;

QOR_MCALL_STATIC_ASSERT(sizeof(mc_domain_info_t) == 260, "mc_domain_info_t size");

/* Header of every request and reply; little-endian, no padding. */
typedef struct mcall {
    mcops_e_t mc_opcode;
    qor_u32 mc_size;    /* bytes of header and payload in use */
    qor_u32 mc_bufsize; /* bytes allocated for the buffer */
    status_t mc_status;
    char mc_ertxt[MC_ERTXT_LEN];
    err_info_t mc_errinfo;
    char mc_callerid[MC_CALLERID_LEN];
    mc_domain_info_t mc_domain_info;
} mcall_t;

QOR_MCALL_STATIC_ASSERT(sizeof(mcops_e_t) == 4, "opcodes are 32 bits");
QOR_MCALL_STATIC_ASSERT(sizeof(mcall_t) == 1148, "mcall_t size");
QOR_MCALL_STATIC_ASSERT(offsetof(mcall_t, mc_size) == 4, "mc_size");
QOR_MCALL_STATIC_ASSERT(offsetof(mcall_t, mc_bufsize) == 8, "mc_bufsize");
QOR_MCALL_STATIC_ASSERT(offsetof(mcall_t, mc_status) == 12, "mc_status");
QOR_MCALL_STATIC_ASSERT(offsetof(mcall_t, mc_ertxt) == 16, "mc_ertxt");
QOR_MCALL_STATIC_ASSERT(offsetof(mcall_t, mc_errinfo) == 528, "mc_errinfo");
QOR_MCALL_STATIC_ASSERT(offsetof(mcall_t, mc_errinfo.parms.count) == 532, "parms.count");
QOR_MCALL_STATIC_ASSERT(offsetof(mcall_t, mc_errinfo.parms.parm) == 536, "parms.parm");
QOR_MCALL_STATIC_ASSERT(offsetof(mcall_t, mc_callerid) == 856, "mc_callerid");
QOR_MCALL_STATIC_ASSERT(offsetof(mcall_t, mc_domain_info) == 888, "mc_domain_info");
QOR_MCALL_STATIC_ASSERT(offsetof(mcall_t, mc_domain_info.mc_current_domain) == 1144, "mc_current_domain");

/* The version ping (MC_PING). */
typedef struct mcping {
    mcall_t mp_hdr;
    qor_u32 mp_version; /* the answering server's protocol version */
} mcping_t;

QOR_MCALL_STATIC_ASSERT(sizeof(mcping_t) == 1152, "mcping_t size");
QOR_MCALL_STATIC_ASSERT(offsetof(mcping_t, mp_version) == 1148, "mp_version");

/* Which endpoint serves which opcodes: inclusive ascending ranges that
 * include their marker opcodes; ended by a row whose svrname is NULL. */
typedef struct mcall_svrname_table {
    const char *svrname;
    qor_u32 start_opcode;
    qor_u32 end_opcode;
} mcall_svrname_table_t;

#define MCALL_SVRNAME_ROWS 35
extern const mcall_svrname_table_t svrname_table[MCALL_SVRNAME_ROWS + 1];

/* Cached show opcodes and the direct opcodes that replace them in direct
 * mode; ended by {1, 1}. */
typedef struct mcall_direct_trans {
    qor_u32 from;
    qor_u32 to;
} mcall_direct_trans_t;

extern const mcall_direct_trans_t direct_trans[];

/* Direct mode: set by every qormopen from the touch file "direct". */
extern int force_direct;

/* ---- buffers and transport ---- */

/* A zeroed buffer of size bytes in use (at least the header), allocated
 * in whole 64-byte blocks, with the calling thread's identity.  Never NULL. */
void *mcall_alloc(qor_u32 opcode, size_t size);
void mcall_free(void *hdr);
const char *mcall_to_svrname(qor_u32 opcode);
/* Name of opcodes 2 to 908; "MC_FIRST" for any other. */
const char *mcall_opcode_to_str(mcops_e_t opcode);
/* Sends *hdr to its server and receives the reply over it; returns
 * mc_status or a transport status.  1 (header untouched) for an opcode
 * that no server owns. */
status_t qormcall(mcall_t **hdr);
/* 0 when the system manager answers with version 1220; 8 on another. */
status_t mc_ping(void);

/* ---- identity and connections ---- */

typedef struct per_thread_buffer {
    char callerid[MC_CALLERID_LEN];
    mc_domain_info_t domains;
    int connected; /* the thread's last connection step succeeded */
} per_thread_buffer_t;

QOR_MCALL_STATIC_ASSERT(sizeof(per_thread_buffer_t) == 296, "per_thread_buffer_t size");

extern qor_thread_key_t per_thread_buffer_key;
extern int per_thread_buffer_enabled;         /* the key exists */
extern const mc_domain_info_t sys_domains;    /* {all domains, level 8} */
extern const mc_domain_info_t browse_domains; /* {all domains, level 2} */

/* Opens the calling thread's connection with this identity; a thread that
 * opened successfully before keeps its identity and gets 0 at once.
 * domains NULL: no privilege at all. */
status_t qoropen(const char *userid, const mc_domain_info_t *domains, int do_ping);
status_t qoropen_sys(int do_ping);
status_t qoropen_browse(int do_ping);
/* Up to retry_cnt rounds (1 when 0), retry_slp_time seconds apart; stops
 * at a result of 0 or 8. */
status_t qoropen_sys_retry(qor_u32 retry_cnt, time_t retry_slp_time, int do_ping);
/* The connection step: endpoint, direct mode, optional ping. */
status_t qormopen(int do_ping);
status_t init_thread_local_connection(int do_ping, int overwrite_user, const char *callerid,
                                      const mc_domain_info_t *domains);

status_t qorcall(mcall_t **hdr);
/* Up to retry_cnt calls (1 when 0), retry_slp_time seconds apart, each
 * sending the original request; stops at a status of 0 or 8. */
status_t qorcall_retry(mcall_t **m, qor_u32 retry_cnt, time_t retry_slp_time);
/* qorcall_retry again while it gives ULVIPC_QUEUE_FULL, at most 6 rounds. */
status_t qorcall_rty_ulvipc_qfull(mcall_t **m, qor_u32 retry_cnt, time_t retry_slp_time);

void set_mcall_current_domain(qor_u32 domain);
void get_current_user_domains(mc_domain_info_t *domains);
int check_user_domain(qor_u32 domainid, qor_u32 min_priv);
per_thread_buffer_t *get_thread_specific_buffer(void);

#ifdef __cplusplus
}
#endif

#endif /* QOR_MCALL_H */
