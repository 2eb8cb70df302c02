// Power failure from the TOC server's side: the check of the nodes' power
// state made before the disks are touched (every node asked at once), the
// immediate power-fail of the whole cluster, clearing the nodes' saves of
// the memory log, the stuck regulator of a missing node and the
// present-node mask.
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <initializer_list>

#include "qor_ioctl.h"
#include "qor_lock.h"
#include "qor_print.h"
#include "qor_thdpool.h"
#include "wextor_paths.h"
#include "wextor_pfail.h"
#include "wextor_state.h"

namespace {

bool node_in(uint32_t mask, int node)
{
    return node >= 0 && node < 32 && (mask & (1u << node)) != 0;
}

void pfail_sleep_for_ever()
{
    for (;;)
        sleep(5);
}

template <typename T>
T *node_buf(ioctl_enum_t cmd, int node)
{
    auto *buf = static_cast<T *>(ioctl_alloc(cmd, sizeof(T)));
    reinterpret_cast<iohdr_t *>(buf)->io_node = static_cast<node_t>(node);
    return buf;
}

// One question of the power-fail check to one node, a job of "toc_pool".
struct power_question {
    ioctl_enum_t cmd; // PF_GETSTATE or SCCMD_PS_STATE
    int node;
    bool yes;         // in progress, or a power-supply failure
    int *outstanding; // under power_fanout().mtx
};

struct fanout_sync {
    qor_mutex_t mtx;
    qor_cv_t cv;
    fanout_sync()
    {
        qor_mutex_init(&mtx);
        qor_cv_init(&cv);
    }
};

fanout_sync &power_fanout()
{
    static fanout_sync s;
    return s;
}

bool ask_node(ioctl_enum_t cmd, int node)
{
    if (cmd == PF_GETSTATE) {
        auto *pf = node_buf<pfail_state_t>(PF_GETSTATE, node);
        ioctl_check(pf);
        bool in_progress = pf->pfail_in_progress != 0;
        ioctl_free(&pf);
        return in_progress;
    }
    auto *ps = node_buf<node_ps_state_t>(SCCMD_PS_STATE, node);
    ps->nps_state = 0;
    ioctl_check(ps);
    bool failed = ps->nps_state != 0;
    ioctl_free(&ps);
    return failed;
}

void ask_power_question(void *arg)
{
    auto *q = static_cast<power_question *>(arg);
    q->yes = ask_node(q->cmd, q->node);
    fanout_sync &f = power_fanout();
    qor::mutex_guard g(&f.mtx);
    if (--*q->outstanding == 0)
        qor_cv_broadcast(&f.cv);
}

// Both questions to every online node at once, on the pool as the other
// fan-outs are (here, without one); returns when every answer is in.
// The questions only read, so asking a node the serial order would have
// skipped changes nothing.
void ask_all(uint32_t online, power_question *qs, int *count)
{
    int outstanding = 0;
    bool here[2 * WEXTOR_NODES] = {};
    fanout_sync &f = power_fanout();
    {
        qor::mutex_guard g(&f.mtx);
        for (int n = 0; n < WEXTOR_NODES; n++) {
            if (!node_in(online, n))
                continue;
            for (ioctl_enum_t cmd : {PF_GETSTATE, SCCMD_PS_STATE}) {
                power_question &q = qs[*count];
                q = {cmd, n, false, &outstanding};
                outstanding++;
                qor_thdpool_t *pool = sys_tocinfo.ti_pool;
                here[*count] = pool == nullptr || qor_thdpool_dispatch(pool, ask_power_question, &q) != 0;
                (*count)++;
            }
        }
    }
    for (int i = 0; i < *count; i++)
        if (here[i])
            ask_power_question(&qs[i]);
    qor::mutex_guard g(&f.mtx);
    while (outstanding > 0)
        qor_cv_wait(&f.cv, &f.mtx);
}

// 2 when a node handles a power failure, else the nodes that report one;
// the answers are read node by node in ascending order.
int pfail_reports(uint32_t online)
{
    power_question qs[2 * WEXTOR_NODES];
    int asked = 0, count = 0;
    ask_all(online, qs, &asked);
    for (int i = 0; i < asked; i += 2) {
        int n = qs[i].node;
        if (qs[i].yes) {
            qor_print("check_pfail_now found pfail_in_progress set on node %d\n", n);
            return 2;
        }
        if (qs[i + 1].yes) {
            qor_print("check_pfail_now found pfail on node %d\n", n);
            count++;
        }
    }
    return count;
}

void clear_one(int node)
{
    qor_print("Clearing pfail for %d\n", node);
    void *buf = node_buf<iohdr_t>(SCCMD_TOCLOG_CLEARPFAIL, node);
    int rc = ioctl_call(buf);
    if (rc < 0 || static_cast<iohdr_t *>(buf)->io_status != 0) {
        char text[IOCTL_ERRTEXT_LEN];
        qor_print("Clear failed: %s\n", ioctl_errtext(buf, text, ""));
    }
    ioctl_free(&buf);
}

} // namespace

extern "C" {

uint32_t (*wextor_por_state_reader)(node_t node) = get_kaldur_fpga_state;
void (*wextor_pfail_after)(void) = pfail_sleep_for_ever;
unsigned wextor_pfail_pause_secs = 1;

uint32_t get_online_nodes(void)
{
    return wextor_online_nodes();
}

uint32_t get_present_nodes(int extrapolate_missing)
{
    auto *np = static_cast<node_present_t *>(ioctl_alloc(SCCMD_GETNODEPRESENT, sizeof(node_present_t)));
    ioctl_check(np);
    uint32_t mask = np->nodes_present;
    ioctl_free(&np);
    if (extrapolate_missing) {
        mask |= (mask & 0xAAu) >> 1;
        mask |= (mask & 0x55u) << 1;
    }
    return mask;
}

void check_pfail_now(void)
{
    if (wextor_touch_file_exists("noacfailshutdown"))
        return;
    if (sys_tocinfo.ti_state == TS_PFAILING || wextor_touch_file_exists("wextor_force_pfail")) {
        wextor_immediate_pfail();
        return;
    }
    uint32_t online = get_online_nodes();
    int count = pfail_reports(online);
    if (count >= 2 || (online != 0 && count == std::popcount(online)))
        wextor_immediate_pfail();
}

void wextor_clear_pfail(uint32_t mask)
{
    for (int n = 0; n < WEXTOR_NODES; n++)
        if (node_in(mask, n))
            clear_one(n);
}

int consistent_bad_power_regulator_state(uint32_t online, uint32_t nodes)
{
    static uint32_t last = WEXTOR_NO_POR_READING;
    static int repeats = 0;
    int missing = -1;
    for (int n = WEXTOR_NODES - 1; n >= 0 && missing < 0; n--)
        if (node_in(nodes, n) && !node_in(online, n))
            missing = n;
    if (missing < 0)
        return 0;
    uint32_t state = wextor_por_state_reader(static_cast<node_t>(missing));
    if (state > 16) {
        last = WEXTOR_NO_POR_READING;
        repeats = 0;
        return 0;
    }
    if (state != last) {
        last = state;
        repeats = 1;
        return 0;
    }
    if (++repeats <= 2)
        return 0;
    qor_print("Node %d's POR state is stuck at 0x%02x, it is not expected to recover; starting without it.\n",
              missing, state);
    sys_tocinfo.ti_tell_halvex_delayed_nm1 = 1;
    return 1;
}

void wextor_immediate_pfail(void)
{
    qor_print("Starting powerfail directly from wextor.\n");
    sleep(wextor_pfail_pause_secs);
    sync();
    sleep(wextor_pfail_pause_secs);
    uint32_t online = get_online_nodes();
    auto *pf = static_cast<pf_save_t *>(ioctl_alloc(PF_SAVE, sizeof(pf_save_t)));
    pf->pf_event = 0;
    pf->node_mask = static_cast<uint16_t>(online);
    pf->pf_reason = WEXTOR_PF_REASON_TOC;
    ioctl_allnodes(pf, online);
    ioctl_free(&pf);
    void *sub = ioctl_alloc(PF_SUBLCK_SAVE, sizeof(iohdr_t));
    node_t me = sys_tocinfo.ti_my_node;
    uint32_t mine = node_in(online, me) ? 1u << me : 0; // none for a scratch instance
    ioctl_allnodes(sub, online & ~mine);
    if (mine)
        ioctl_allnodes(sub, mine);
    ioctl_free(&sub);
    wextor_pfail_after();
}

} // extern "C"
