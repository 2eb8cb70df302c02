/*
 * Single posts: every event of the process goes through the one EMCMD_POST
 * buffer em_cmd under em_cmd_lock, so a process's events reach the kernel
 * one at a time in lock order.  The caller's event is never changed; the
 * ordering is written into the copy.
 *
 * The buffer is reused, so its err is cleared before each call: a call that
 * fails with a status ioctl_check tolerates (power failure, node down)
 * returns EM_EIO, never the err a previous post left there.
 */
#include <string.h>

#include "em_post.h"
#include "em_post_impl.h"
#include "qor_inject.h"

extern "C" {

int evt_post_ordered(evt_t *e, int order)
{
    QOR_ASSERT(mod_p_init);
    em_fire_post_point(e);
    QOR_ASSERT(e->total_len <= MAX_EVENT_LEN);
    if (e->type < EVT_FIRST_TYPE || e->type > EVT_LAST_TYPE)
        return EM_TOO_BIG;
    QOR_ASSERT((e->severity >= EVT_SEV_FATAL) && (e->severity <= EVT_SEV_DEBUG));
    QOR_ASSERT((order >= 0) && (order <= EVT_ORDER_MAX));

    qor::mutex_guard g(&em_cmd_lock);
    memcpy(&em_cmd->evt, e, e->total_len);
    em_cmd->evt.ordering = static_cast<qor_u32>(order);
    em_cmd->hdr.io_len = EVT_POST_EVT_OFF + e->total_len;
    em_cmd->err = EM_SUCCESS;
    int rc = ioctl_check(em_cmd);
    return rc < 0 ? EM_EIO : em_cmd->err;
}

int evt_post(evt_t *e)
{
    return evt_post_ordered(e, EVT_POST_ORDER);
}

int evt_post_params(evt_t *e, int severity, int class_, int type, qor_u32 len)
{
    evt_init(e, severity, class_, type, len);
    return evt_post(e);
}

int evt_post_params_autofix(evt_t *e, int severity, int class_, int type, qor_u32 len)
{
    evt_init_autofix(e, severity, class_, type, len);
    return evt_post(e);
}

} // extern "C"

void em_fire_post_point(evt_t *e)
{
    qor_u32 id = __atomic_load_n(&evtinj_post_point_id, __ATOMIC_RELAXED);
    if (id != 0 && qor_inj_armed(id))
        qor_real_inj(id, e);
}
