/*
 * Typed ioctls: command buffers with their header, the call with its
 * injection points and slow-call report, and the failure policies.
 *
 * Outcome of a call and what each policy does with it:
 *
 *   outcome                     ioctl_call  ioctl_check   ioctl_allow(list)
 *   success, io_status 0        return      return        return
 *   success, io_status S != 0   return      panic         S listed: return
 *   failure, io_status 22 / 37  return      return        return
 *   failure, io_status S        return      panic         S != 0 listed: return
 *   failure, io_status 0        return      panic         panic
 *
 * A failure whose io_status is still 0 never reached the kernel's status
 * (a lost device, a transport error): the terminating 0 of a list stands
 * for "success", so it does not tolerate such a failure.  all_ioctl_errs
 * tolerates every outcome.
 */
#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "qor_comm_memory.h"
#include "qor_inject.h"
#include "qor_ioctl.h"
#include "qor_memory.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qordev.h"

extern "C" {
iotype_t ioctl_src_type = IO_TYPE_NOTDEFINED;
node_t srcnid = IO_NODE_ANY;
int srcpid = -1;
atomic_t qor_ioctl_ct = {0};
status_t all_ioctl_errs[1] = {0};
qor_u32 iocinj_send_point_id = 0;
qor_u32 iocinj_reply_point_id = 0;
}

namespace {

iohdr_t *hdr_of(void *ptr)
{
    return static_cast<iohdr_t *>(ptr);
}

qor_u64 now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<qor_u64>(ts.tv_sec);
}

/* Commands that wait for a cluster change: never reported slow. */
bool waits_for_change(ioctl_enum_t cmd)
{
    return cmd == SCCMD_CICHANGE || cmd == SCCMD_CICHANGE_LCKSTP || cmd == SCCMD_CLUSTERWAITCHANGE;
}

void fire_point(qor_u32 id, void *ptr)
{
    if (id != 0 && qor_inj_armed(id))
        qor_real_inj(id, ptr);
}

bool powerfail_or_node_down(status_t s)
{
    return s == TE_POWERFAIL || s == ULV_NODE_DOWN;
}

QOR_NORETURN void panic_with_errtext(void *ptr)
{
    char buf[IOCTL_ERRTEXT_LEN];
    ioctl_errtext(ptr, buf, "    ");
    qor_panic("Ioctl error:\n%s", buf);
}

/* Whether a list ended by 0 tolerates the outcome (rc, status). */
bool listed(const status_t *ok_errors, int rc, status_t status)
{
    if (ok_errors == nullptr)
        return rc >= 0 && status == 0;
    for (const status_t *p = ok_errors;; p++) {
        if (*p == 0)
            return status == 0 && rc >= 0;
        if (*p == status)
            return true;
    }
}

} // namespace

extern "C" void atomic_inc(atomic_t *v)
{
    __atomic_add_fetch(&v->counter, 1, __ATOMIC_SEQ_CST);
}

extern "C" void atomic_dec(atomic_t *v)
{
    __atomic_sub_fetch(&v->counter, 1, __ATOMIC_SEQ_CST);
}

extern "C" int ioctl_outstanding_count(void)
{
    return __atomic_load_n(&qor_ioctl_ct.counter, __ATOMIC_SEQ_CST);
}

extern "C" void ioctl_set_source(iotype_t type, node_t nid, int pid)
{
    ioctl_src_type = type;
    srcnid = nid;
    srcpid = pid;
}

/* ---- buffers ---- */

extern "C" void ioctl_reinit_type(void *ptr, ioctl_enum_t cmd, qor_u32 total, iotype_t type, int clear)
{
    iohdr_t *hdr = hdr_of(ptr);
    QOR_ASSERT(total <= MAX_IOCTL_SIZE);
    QOR_ASSERT(total >= sizeof (*hdr));
    if (clear)
        memset(hdr, 0, total);
    hdr->io_node = IO_NODE_ANY;
    hdr->io_prio_flg = IO_PRIO_DEFAULT;
    hdr->io_cmd = cmd;
    hdr->io_total = total;
    hdr->io_len = total;
    hdr->io_status = TE_ACTIVE;
    hdr->io_srctype = type;
    hdr->io_srcnid = srcnid;
    hdr->io_srcpid = srcpid;
    hdr->io_sysgen = 0;
    hdr->io_async = 0;
    hdr->io_chksum = 0;
    memset(hdr->io_ertxt, 0, sizeof(hdr->io_ertxt));
    for (qor_u64 i = 0; i < 4; i++)
        hdr->io_reserve[i] = IO_RESERVE_PATTERN + i;
}

extern "C" void ioctl_reinit(void *hdr, ioctl_enum_t cmd, qor_u32 total)
{
    ioctl_reinit_type(hdr, cmd, total, ioctl_src_type, 1);
}

extern "C" void ioctl_reinitn(void *hdr, ioctl_enum_t cmd, qor_u32 total)
{
    ioctl_reinit_type(hdr, cmd, total, ioctl_src_type, 0);
}

extern "C" void *ioctl_alloc_type(ioctl_enum_t cmd, qor_u32 total, iotype_t type, int clear)
{
    iohdr_t *hdr = nullptr;
    QOR_ASSERT(total <= MAX_IOCTL_SIZE);
    QOR_ASSERT(total >= sizeof (*hdr));
    hdr = static_cast<iohdr_t *>(get_memoryn(static_cast<int>(total)));
    ioctl_reinit_type(hdr, cmd, total, type, clear);
    return hdr;
}

extern "C" void *ioctl_alloc(ioctl_enum_t cmd, qor_u32 total)
{
    return ioctl_alloc_type(cmd, total, ioctl_src_type, 1);
}

extern "C" void *ioctl_allocn(ioctl_enum_t cmd, qor_u32 total)
{
    return ioctl_alloc_type(cmd, total, ioctl_src_type, 0);
}

extern "C" void ioctl_free(void *ioptr)
{
    if (ioptr == nullptr)
        return;
    void **pp = static_cast<void **>(ioptr);
    if (*pp != nullptr)
        qor_free(*pp, hdr_of(*pp)->io_total);
    *pp = nullptr;
}

/* ---- issuing ---- */

extern "C" int ioctl_call_timed(void *ptr, int timelimit)
{
    iohdr_t *hdr = hdr_of(ptr);
    ioctl_enum_t cmd = hdr->io_cmd;
    qor_u64 start = now_seconds();

    fire_point(__atomic_load_n(&iocinj_send_point_id, __ATOMIC_RELAXED), ptr);
    atomic_inc(&qor_ioctl_ct);
    int rc = qordev_ioctl(__atomic_load_n(&sys_handle, __ATOMIC_ACQUIRE), cmd, ptr);
    int err = errno;
    atomic_dec(&qor_ioctl_ct);
    fire_point(__atomic_load_n(&iocinj_reply_point_id, __ATOMIC_RELAXED), ptr);

    qor_u64 secs = now_seconds() - start;
    if (timelimit != 0 && !waits_for_change(cmd) && secs > static_cast<qor_u64>(timelimit))
        qor_print("ioctl %s ran for %lu seconds - node %u status %d length %d ertxt %.*s\n",
                  ioctl_cmdtext(cmd), static_cast<unsigned long>(secs), static_cast<unsigned>(hdr->io_node),
                  hdr->io_status, static_cast<int>(hdr->io_len), static_cast<int>(sizeof(hdr->io_ertxt)),
                  hdr->io_ertxt);
    errno = err;
    return rc;
}

extern "C" int ioctl_call(void *ptr)
{
    return ioctl_call_timed(ptr, IOCTL_DEFAULT_TIMELIMIT);
}

extern "C" int ioctl_call_no_eintr(void *ptr)
{
    for (;;) {
        int rc = ioctl_call(ptr);
        if (rc >= 0 || errno != EINTR)
            return rc;
        qor_print("Retrying ioctl %d due to interrupt\n", static_cast<int>(hdr_of(ptr)->io_cmd));
        sleep(1);
    }
}

extern "C" int ioctl_check(void *ptr)
{
    iohdr_t *hdr = hdr_of(ptr);
    int rc = ioctl_call_no_eintr(ptr);
    if (rc >= 0) {
        if (hdr->io_status != 0)
            qor_panic("Ioctl error - bad status: %d\n", hdr->io_status);
        return rc;
    }
    if (!powerfail_or_node_down(hdr->io_status))
        panic_with_errtext(ptr);
    return rc;
}

extern "C" int ioctl_allow(void *ptr, const status_t *ok_errors)
{
    iohdr_t *hdr = hdr_of(ptr);
    int rc = ioctl_call(ptr);
    if (ok_errors == all_ioctl_errs)
        return rc;
    if (rc < 0 && powerfail_or_node_down(hdr->io_status))
        return rc;
    if (!listed(ok_errors, rc, hdr->io_status))
        panic_with_errtext(ptr);
    return rc;
}

extern "C" qor_u32 ioctl_allnodes(void *ptr, qor_u32 mask)
{
    iohdr_t *hdr = hdr_of(ptr);
    qor_u32 remaining = mask, done = 0, failed = 0;
    for (qor_u32 n = 0; remaining != 0 && n < 32; n++) {
        qor_u32 bit = 1u << n;
        if (!(remaining & bit))
            continue;
        hdr->io_node = static_cast<node_t>(n);
        if (ioctl_check(ptr) < 0)
            failed |= bit;
        remaining &= ~bit;
        done |= bit;
        ioctl_allnodes_injctx_t ctx = {remaining, done, static_cast<node_t>(n), hdr};
        qor_inj(IOCTL_ALLNODES_INJ_POINT, &ctx);
    }
    return failed;
}

extern "C" qor_u32 ioctl_allow_allnodes(void *ptr, const status_t *ok_errors, qor_u32 mask, int *io_status)
{
    iohdr_t *hdr = hdr_of(ptr);
    qor_u32 result = 0;
    if (io_status != nullptr)
        *io_status = 0;
    for (qor_u32 n = 0; n < 8; n++) {
        if (!(mask & (1u << n)))
            continue;
        hdr->io_node = static_cast<node_t>(n);
        int rc = ioctl_allow(ptr, ok_errors);
        if (rc < 0) {
            result |= 1u << n;
            if (io_status != nullptr)
                *io_status = hdr->io_status;
        } else if (rc > 0) {
            result |= 1u << (n + 8);
        }
    }
    return result;
}
