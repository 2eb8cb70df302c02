// The management-call service of the TOC server: the dispatch table, the
// receive loop on "TSMCALL" and the path of one request (arrival order,
// the TOC lock, the handler, failure statuses, reply, audit).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "qor_ipcmsg.h"
#include "qor_mcall_log.h"
#include "qor_mcall_server.h"
#include "qor_node_utils.h"
#include "qor_print.h"
#include "qor_status.h"
#include "toc_choose.h"
#include "toc_ldcalls.h"
#include "wextor_calls.h"
#include "wextor_mcall.h"
#include "wextor_mcall_update.h"
#include "wextor_state.h"

extern "C" {

#define MD_ROW(op, fn, lock) \
    {                        \
        op, fn, lock         \
    }
mdisp_t mdisp_table[MDISP_ROWS] = {
    MD_ROW(520, nullptr, 0), // MCTS_FIRST
    MD_ROW(521, mcall_ts_getevtping, 1),
    MD_ROW(522, mcall_getheader, 1),
    MD_ROW(523, mcall_getmarkers, 1),
    MD_ROW(524, mcall_updatetoc, 1),
    MD_ROW(525, mcall_wipe, 1),
    MD_ROW(526, mcall_orderhints, 1),
    MD_ROW(527, mcall_tsstatus, 1),
    MD_ROW(528, mcall_choosetoc, 1),
    MD_ROW(529, mcall_setexptocgen, 1),
    MD_ROW(530, mcall_downgrade, 1),
    MD_ROW(531, mcall_tsgetinj, 1),
    MD_ROW(532, mcall_tsaddinj, 1),
    MD_ROW(533, mcall_tsrstinj, 1),
    MD_ROW(534, mcall_waitforready, 1),
    MD_ROW(535, mcall_shutting_down, 1),
    MD_ROW(536, mcall_tvar_set, 1),
    MD_ROW(537, mcall_tvar_get, 1),
    MD_ROW(538, mcall_tvar_reset, 1),
    MD_ROW(539, mcall_ldsk_newbk, 1),
    MD_ROW(540, mcall_syncproc, 1),
    MD_ROW(541, mcall_markvv, 1),
    MD_ROW(542, mcall_dar_wait, 1),
    MD_ROW(543, mcall_set_ldowner, 1),
    MD_ROW(544, mcall_ts_getsetval, 0),
    MD_ROW(545, mcall_ts_getsetval, 0),
    MD_ROW(546, mcall_ts_callfunc, 0),
    MD_ROW(547, mcall_ts_setlabel, 1),
    MD_ROW(548, mcall_getreadtocs, 1),
    MD_ROW(549, mcall_getmarkersfromfile, 1),
    MD_ROW(550, mcall_unsupported, 0),
    MD_ROW(551, mcall_unsupported, 0),
    MD_ROW(552, mcall_unsupported, 0),
    MD_ROW(553, nullptr, 0), // MCTS_LAST
};
#undef MD_ROW

} // extern "C"

namespace {

// Places of the calls in progress; a call parked on toc_cv gives its place
// up.  wextor_mcall_slot_mtx is a leaf: taken under the order lock or the
// TOC lock, never the other way.
qor_mutex_t slot_mtx;
qor_cv_t slot_cv;
int slots_active;
int slots_parked;
thread_local bool holds_slot;
thread_local bool is_parked;
thread_local const ulvipc_msg_t *current_msg;

void take_slot()
{
    qor::mutex_guard s(&slot_mtx);
    while (slots_active >= WEXTOR_MCALL_ACTIVE)
        qor_cv_wait(&slot_cv, &slot_mtx);
    slots_active++;
    holds_slot = true;
}

// Before a wait on toc_cv: a call in progress becomes a parked one.
void park_slot()
{
    if (!holds_slot)
        return;
    qor::mutex_guard s(&slot_mtx);
    if (slots_parked < WEXTOR_MCALL_PARKED) {
        slots_parked++;
        slots_active--;
        holds_slot = false;
        is_parked = true;
        qor_cv_broadcast(&slot_cv);
    }
}

// The TOC wait parks the calls of this service from the start of the process.
[[maybe_unused]] const bool parks_on_toc_wait = (wextor_toc_wait_park = park_slot, true);

void leave_slot()
{
    qor::mutex_guard s(&slot_mtx);
    if (holds_slot)
        slots_active--;
    if (is_parked)
        slots_parked--;
    holds_slot = is_parked = false;
    qor_cv_broadcast(&slot_cv);
}

const mdisp_t *row_of(qor_u32 opcode)
{
    if (opcode <= WEXTOR_MCALL_FIRST || opcode >= WEXTOR_MCALL_LAST)
        return nullptr;
    return &mdisp_table[opcode - WEXTOR_MCALL_FIRST];
}

// Waits for the request's turn and takes its place, then checks the
// request: nothing reads it before the check admitted its length.  A
// refused request has been answered and keeps its place in the order;
// an admitted one is audited and, when its row says so, takes the TOC
// lock before the next call in order may start.
const mdisp_t *start_in_order(ulvipc_msg_t *msg, qor_u32 order, mcall_t *hdr,
                              std::optional<qor::mutex_guard> &toc)
{
    qor::mutex_guard o(&wextor_mcall_order_mtx);
    while (order != wextor_mcall_order_next)
        qor_cv_wait(&wextor_mcall_order_cv, &wextor_mcall_order_mtx);
    take_slot();
    // Written under the order lock; an atomic word so that it can be watched without it.
    __atomic_store_n(&wextor_mcall_order_next, wextor_mcall_order_next + 1, __ATOMIC_RELEASE);
    qor_cv_broadcast(&wextor_mcall_order_cv);
    if (mcall_check_inputs(msg, hdr, WEXTOR_MCALL_FIRST, WEXTOR_MCALL_LAST))
        return nullptr;
    hdr->mc_ertxt[0] = '\0';
    mcall_logentry(0, hdr, 0);
    const mdisp_t *row = row_of(hdr->mc_opcode);
    if (row->md_grab_lock != 0)
        toc.emplace(&toc_mtx);
    return row;
}

// held: the bytes of the buffer the reply goes from.
void reply(const ulvipc_msg_t *msg, mcall_t *hdr, status_t status, size_t held)
{
    QOR_ASSERT(hdr->mc_size <= hdr->mc_bufsize);
    hdr->mc_status = status;
    QOR_ASSERT(hdr->mc_size >= sizeof (*hdr));
    mcall_send_reply(msg, hdr, status, held);
}

} // namespace

extern "C" {

const ulvipc_msg_t *wextor_mcall_msg(void)
{
    return current_msg;
}

void wextor_mcall_process(ulvipc_msg_t *msg, qor_u32 order, void **msg_data, void *)
{
    auto *hdr = static_cast<mcall_t *>(*msg_data);
    std::optional<qor::mutex_guard> toc;
    const mdisp_t *row = start_in_order(msg, order, hdr, toc);
    if (row == nullptr) {
        leave_slot();
        return;
    }
    current_msg = msg;
    status_t status = row->md_func(reinterpret_cast<mcall_t **>(msg_data));
    current_msg = nullptr;
    toc.reset();
    leave_slot();
    // The request's own buffer holds the bytes received; a buffer a builder
    // made holds mc_bufsize.
    bool own = *msg_data == hdr;
    hdr = static_cast<mcall_t *>(*msg_data);
    size_t held = own ? static_cast<size_t>(msg->msg_size8) * 8 : hdr->mc_bufsize;
    if (status == TE_POWERFAIL) {
        qor_print("Requesting for halvex to start powerfail\n");
        fflush(stdout);
        sync();
    }
    if (status != TE_PASS)
        mcall_fill_missing_ertxt(hdr, status);
    reply(msg, hdr, status, held);
    mcall_logentry(1, hdr, status);
    if (status == TE_NOSPACE) {
        qor_print("wextor will be confused due to running out of TOC space for request; restarting.\n");
        exit(0);
    }
}

void wextor_mcall_init(void)
{
    for (qor_u32 i = 0; i < MDISP_ROWS - 1; i++)
        QOR_ASSERT(mdisp_table[i].md_opcode == i + MCTS_FIRST);
    qor_mutex_init(&wextor_mcall_order_mtx);
    qor_cv_init(&wextor_mcall_order_cv);
    qor_mutex_init(&slot_mtx);
    qor_cv_init(&slot_cv);
}

void toc_mcall_svr(void)
{
    wextor_mcall_init();
    mcall_start_server("TSMCALL", 1, WEXTOR_MCALL_ACTIVE + WEXTOR_MCALL_PARKED, wextor_mcall_process, nullptr,
                       nullptr, nullptr);
}

} // extern "C"
