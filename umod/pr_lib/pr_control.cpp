/*
 * Control requests to the repository server, sent and answered on the
 * calling thread (no queue, no retry): transitions, sync of the internal
 * drive, stop, state; the wait for a ready state and the admin volume
 * test.  A reply is checked against the bytes that arrived.
 */
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "pr_impl.h"
#include "qor_clus.h"
#include "qor_ipcmsg.h"
#include "qor_pr_client.h"

namespace {

constexpr int ready_margin_s = 6;
constexpr qor_u32 wait_sleep_ms = 5000;

/* Sends one control message from this thread; false when the server is
 * unknown or the send failed.  A handle that no longer names a server is
 * dropped and the server looked up and sent to once more. */
bool send_control(qor_u32 msgcode, const void *data, int datalen)
{
    (void)get_ph();
    qor_u64 ph = pr::server_handle(0);
    for (int attempt = 0; ph != 0 && attempt < 2; attempt++) {
        qor_u32 rc = send_message(ph, data, datalen, msgcode - PRCMD_LOOKUP_TABLE, PR_MSG_VERSION);
        if (!pr::handle_gone(rc))
            return rc == 0;
        pr::forget_server_handle(ph);
        ph = pr::server_handle(0);
    }
    return false;
}

/* A control exchange whose reply must hold `need` bytes, copied to out. */
bool control_call(qor_u32 msgcode, const void *data, int datalen, void *out, size_t need)
{
    if (!send_control(msgcode, data, datalen))
        return false;
    void *buf = nullptr;
    int len = 0;
    if (alloc_and_get_reply(&buf, &len) != 0)
        return false;
    bool ok = (size_t)len >= need;
    if (ok)
        memcpy(out, buf, need);
    free(buf);
    return ok;
}

pr_error_t error_call(qor_u32 msgcode, const void *data, int datalen)
{
    pr_transition_msg_reply_t rep;
    if (!control_call(msgcode, data, datalen, &rep, sizeof(rep)))
        return PR_NO_SVR;
    return (pr_error_t)rep.error;
}

pr_error_t transition(int type)
{
    pr_transition_msg_t m = {type};
    return error_call(PRCMD_TRANSITION, &m, (int)sizeof(m));
}

bool wanted(int state, int got)
{
    if (state == 0)
        return got == PR_STATE_ON_IDE || got == PR_STATE_ON_ADMIN_VOL;
    return got == state;
}

} // namespace

extern "C" {

pr_error_t pr_transition_to_admin_vol(void)
{
    return transition(PR_TRANSITION_ADMIN_VOL);
}

pr_error_t pr_transition_to_ide(void)
{
    return transition(PR_TRANSITION_IDE);
}

pr_error_t pr_sync_ide(void)
{
    pr_sync_ide_msg_t m = {cluster_my_node_id()};
    return error_call(PRCMD_SYNC_IDE, &m, (int)sizeof(m));
}

pr_error_t pr_stop_on_node(node_t nid)
{
    pr_stop_msg_t m = {nid};
    if (!send_control(PRCMD_STOP, &m, (int)sizeof(m)))
        return PR_NO_SVR;
    /* The server that stops ends without replying. */
    return get_reply(nullptr, 0) != 0 ? PR_SUCCESS : PR_EIO;
}

pr_error_t pr_stop(void)
{
    return pr_stop_on_node(PR_STOP_ALL_NODES);
}

int pr_get_state_node(node_t *nid)
{
    pr_get_state_msg_reply_t rep;
    if (!control_call(PRCMD_GET_STATE, nullptr, 0, &rep, sizeof(rep)))
        return PR_STATE_NO_SVR;
    if (nid != nullptr)
        *nid = rep.nid;
    return rep.state;
}

int pr_get_state(void)
{
    return pr_get_state_node(nullptr);
}

int pr_wait_ready_state(int state, int *pr_state, int time_wait)
{
    struct timespec start, now;
    if (pr::clock_now(&start) != 0)
        return 0;
    if (state != 0 && state != PR_STATE_ON_IDE && state != PR_STATE_ON_ADMIN_VOL)
        return 0;
    if (time_wait < 1)
        time_wait = PR_WAIT_DEFAULT;
    int got;
    for (;;) {
        got = pr_get_state();
        if (wanted(state, got)) {
            if (pr_state != nullptr)
                *pr_state = got;
            return 1;
        }
        if (pr::clock_now(&now) != 0)
            break;
        time_t passed = now.tv_sec - start.tv_sec;
        if (passed >= time_wait || time_wait - passed < ready_margin_s)
            break;
        pr::sleep_ms(wait_sleep_ms);
    }
    if (pr_state != nullptr)
        *pr_state = got;
    return 0;
}

int pr_wait_ready(int *state)
{
    return pr_wait_ready_state(0, state, 0);
}

int pr_vv_setup(void)
{
    struct stat st;
    return stat(pr::vvadmin_path(), &st) == 0;
}

} // extern "C"
