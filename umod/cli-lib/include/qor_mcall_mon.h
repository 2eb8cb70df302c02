/*
 * Monitor of a management-call server's handler pool ("mcall_handler"):
 * which opcode each busy handler runs and since when, the call most
 * overdue by an allowance that depends on its opcode, and a report of the
 * pool and its busy threads.
 */
#ifndef QOR_MCALL_MON_H
#define QOR_MCALL_MON_H

#include "qor_mcall.h"
#include "qor_thdpool.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MCALL_MON_NEVER 0xFFFFFFFFu /* allowance of a call that never returns */

/* qor_thdpool_mon callback: entry idx of the opcode array caller_ctx
 * (mcops_e_t[]) = the opcode of the busy thread's request. */
void mcall_mon_ctx_base(void *work_req_ctx, void *caller_ctx, qor_u32 idx);
/* Seconds a call of this opcode may run before it is overdue. */
qor_u32 mcall_mon_mcop_bias_sec(mcops_e_t mcop);
/* Takes the snapshot (into stats, room for thd_ary_max threads) and finds
 * the most overdue call: its due time in ticks, or 0.  caller_ctx is the
 * opcode array that caller_ctx_sts fills. */
qor_u64 mcall_mon_get(qor_thdpool_t *thd_pool, qor_thdpool_mon_fn caller_ctx_sts, void *caller_ctx,
                      qor_u32 thd_ary_max, qor_u32 tk_per_usec, qor_u32 *count, qor_thdpool_mstats_t *stats,
                      qor_thread_t *min_pid, mcops_e_t *min_op, qor_u64 *min_tk);
/* Prints the snapshot through qor_print; 0. */
qor_i32 mcall_mon_report(qor_thdpool_mstats_t *stats, mcops_e_t *thd_mc_ops, qor_u32 cpu_ticks_per_usec);

#ifdef __cplusplus
}
#endif

#endif /* QOR_MCALL_MON_H */
