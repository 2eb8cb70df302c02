/*
 * The handler-pool monitor.  A call is due at its start plus its opcode's
 * allowance; the most overdue is the busy call due first (the first one on
 * ties).  Tick arithmetic is 64-bit and saturates at 2^64 - 1, so neither
 * a long allowance nor a fast clock wraps a due time into the past.
 */
#include "qor_ipcmsg.h"
#include "qor_mcall_mon.h"
#include "qor_memory.h"
#include "qor_print.h"

namespace {

// Takes a snapshot of the handler pool, picks the busy call that falls due first, and prints the
// snapshot. mcall_mon_get has the pool fill the statistics while a callback such as
// mcall_mon_ctx_base stores each call's opcode in a parallel array. Index i must mean the same
// thread in both, since the selection and mcall_mon_report pair them by index alone.
constexpr qor_u64 tick_max = ~(qor_u64)0;
constexpr qor_u64 usec_per_sec = 1000000;

qor_u64 sat_add(qor_u64 a, qor_u64 b)
{
    qor_u64 r;
    return __builtin_add_overflow(a, b, &r) ? tick_max : r;
}

qor_u64 sat_mul(qor_u64 a, qor_u64 b)
{
    qor_u64 r;
    return __builtin_mul_overflow(a, b, &r) ? tick_max : r;
}

/* Milliseconds from start to now, or 2^64 - 1 when now is before start. */
qor_u64 busy_ms(qor_u64 now, qor_u64 start, qor_u32 ticks_per_usec)
{
    if (now < start)
        return tick_max;
    // A rate of 0 is taken as 1 to avoid dividing by zero. Both divisions round down: 2999999
    // ticks at 1000 per microsecond give 2999 us, then 2 ms.
    return (now - start) / (ticks_per_usec != 0 ? ticks_per_usec : 1) / 1000;
}

} // namespace

extern "C" {

void mcall_mon_ctx_base(void *work_req_ctx, void *caller_ctx, qor_u32 idx)
{
    const mcall_process_req_t *req = (const mcall_process_req_t *)work_req_ctx;
    ((mcops_e_t *)caller_ctx)[idx] = (mcops_e_t)req->context;
}

// Allowance in seconds: 172800 is 48 hours, 2700 is 45 minutes. MCALL_MON_NEVER is a marker, so
// callers must test for it before doing arithmetic; an opcode not listed gets 0 and is due as soon
// as it starts.
qor_u32 mcall_mon_mcop_bias_sec(mcops_e_t mcop)
{
    switch (mcop) {
    case MCMV_CH2SPARE:
    case MCMV_PD2SPARE:
    case MCMV_PD2SPARENR:
    case MCMV_PD2SPAREFP:
    case MCMV_BACKPD: return 172800;
    case MCJB_DNLOAD: return 2700;
    case MC_NEVER_RETURN: return MCALL_MON_NEVER;
    default: return 0;
    }
}

// Returns the due time as an absolute tick value, or 0 when nothing was picked. *count is set in
// either case; with min_pid NULL the selection is skipped, otherwise min_op and min_tk must be
// valid too.
qor_u64 mcall_mon_get(qor_thdpool_t *thd_pool, qor_thdpool_mon_fn caller_ctx_sts, void *caller_ctx,
                      qor_u32 thd_ary_max, qor_u32 tk_per_usec, qor_u32 *count, qor_thdpool_mstats_t *stats,
                      qor_thread_t *min_pid, mcops_e_t *min_op, qor_u64 *min_tk)
{
    qor_thdpool_mon(thd_pool, stats, caller_ctx_sts, caller_ctx, thd_ary_max);
    *count = stats->tps_cthd_active_ary_ct;
    if (min_pid == NULL)
        return 0;
    *min_pid = 0;
    *min_op = (mcops_e_t)0;
    *min_tk = 0;
    const mcops_e_t *ops = (const mcops_e_t *)caller_ctx;
    qor_u32 n = stats->tps_cthd_active_ary_ct;
    if (n == 0 || ops == NULL)
        return 0;

    // n is one past the last index and stands for "none picked yet", as 0 is a real slot.
    qor_u32 best = n;
    qor_u64 best_due = 0;
    for (qor_u32 i = 0; i < n; i++) {
        qor_u32 bias = mcall_mon_mcop_bias_sec(ops[i]);
        if (bias == MCALL_MON_NEVER)
            continue;
        // For example, 2700 s at 2000 ticks per microsecond is 2700 * 2000 * 1000000 = 5.4e12
        // ticks.
        qor_u64 allowance = sat_mul(sat_mul(bias, tk_per_usec), usec_per_sec);
        qor_u64 due = sat_add(stats->qor_cthd_active_ary[i].tpst_ticks, allowance);
        // The first candidate is taken whatever its due time, even a saturated one; after that the
        // strict comparison keeps the earlier slot on ties.
        if (best == n || due < best_due) {
            best = i;
            best_due = due;
        }
    }
    if (best == n || stats->qor_cthd_active_ary[best].tpst_tid == 0)
        return 0;
    *min_pid = stats->qor_cthd_active_ary[best].tpst_tid;
    *min_op = ops[best];
    *min_tk = stats->qor_cthd_active_ary[best].tpst_ticks;
    return best_due;
}

qor_i32 mcall_mon_report(qor_thdpool_mstats_t *stats, mcops_e_t *thd_mc_ops, qor_u32 cpu_ticks_per_usec)
{
    qor_u32 n = stats->tps_cthd_active_ary_ct;
    // The clock is read once, after the snapshot, so all printed ages refer to the same moment.
    // With no busy thread it is not read and the oldest age prints as 0.
    qor_u64 now = n != 0 ? qor_cputicks() : 0;
    qor_u64 oldest_ms = n != 0 ? busy_ms(now, stats->tps_cthd_ticks_old, cpu_ticks_per_usec) : 0;
    qor_print("mcallmon: legend: cthd:'consumer thread'; pthd:'producer thread'; wreq='work request'; "
              "tid:'thread id'; ticks:'cpu ticks'\n");
    qor_print("mcallmon: cthdTotal=%u cthdActive=%u cthdIdle=%u wreqWaiting=%u pthdBlocked=%u thdArrayCt=%u "
              "cthdTicksMaxTid=%llu cthdTicksMaxMs=%llu\n",
              stats->tps_cthd_total, stats->tps_cthd_active, stats->tps_cthd_idle, stats->tps_wreq_waiting,
              stats->tps_pthd_blocked, n, (unsigned long long)stats->tps_cthd_ticks_old_tid,
              (unsigned long long)oldest_ms);
    for (qor_u32 i = 0; i < n; i++) {
        const qor_thdpool_mstats_thd_t &t = stats->qor_cthd_active_ary[i];
        qor_u64 ms = busy_ms(now, t.tpst_ticks, cpu_ticks_per_usec);
        qor_print("mcallmon: %2u: tid=%llu mcallMsec=%llu mcallOp=%s(%d)\n", i,
                  (unsigned long long)t.tpst_tid, (unsigned long long)ms, mcall_opcode_to_str(thd_mc_ops[i]),
                  (int)thd_mc_ops[i]);
    }
    return 0;
}

} // extern "C"
