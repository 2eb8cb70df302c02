// The TOC server's test and debug calls: the injection tables (531), arming
// and removing an injection (532, 533), and memory and call access (544 to
// 546) on the shared debug service, with its registry of the status dumps,
// the index checks and the tunables.  The debug calls answer only on a
// node whose touch file "wextor_debug_calls" existed at start.
#include <cstdio>
#include <cstring>
#include <optional>

#include "qor_inject.h"
#include "qor_mcall_debug.h"
#include "qor_mcall_server.h"
#include "qor_print.h"
#include "qor_status.h"
#include "toc_index.h"
#include "toc_read.h"
#include "wextor_calls.h"
#include "wextor_daemon.h"
#include "wextor_state.h"

namespace {

// Serves debug requests on top of the injection library and the shared debug service. Startup
// hands the adapters and the tunables to that service first and enables it last, and only when the
// touch file is there. The injection calls check a request's length and strings before passing it
// on, and put the library's answer in the reply. The two memory and function calls hold toc_mtx
// for their whole run when the request carries a nonzero lock level, and run without taking it
// otherwise.
constexpr qor_u32 lock_level_off = 1148;

// The adapters give functions of different shapes one signature: an array of 64-bit argument words
// in, one 64-bit word out. A void function reports 0.
qor_u64 call_dump_status(const qor_u64 *)
{
    dump_wextor_status();
    return 0;
}

qor_u64 call_dump_disk_info(const qor_u64 *a)
{
    // Narrowing the word to int keeps negative numbers: an argument of all one bits becomes -1,
    // which asks the dump for every slot in use.
    dump_wextor_disk_info(static_cast<int>(a[0]));
    return 0;
}

qor_u64 call_dump_disk_info_list(const qor_u64 *a)
{
    dump_wextor_disk_info_list(reinterpret_cast<toc_info_disk_t *>(static_cast<uintptr_t>(a[0])));
    return 0;
}

qor_u64 call_validate_toc(const qor_u64 *a)
{
    return static_cast<qor_u64>(
        wextor_validate_toc(reinterpret_cast<toc_header_t *>(static_cast<uintptr_t>(a[0]))));
}

qor_u64 call_verify_ld_info(const qor_u64 *)
{
    verify_wextor_ld_info();
    return 0;
}

struct debug_func {
    const char *name;
    mcall_debug_adapter_fp *adapter;
};

// A function listed here becomes callable by its name string, so its adapter must read just the
// argument words that the function takes.
constexpr debug_func debug_funcs[] = {
    {"dump_wextor_status", call_dump_status},
    {"dump_wextor_disk_info", call_dump_disk_info},
    {"dump_wextor_disk_info_list", call_dump_disk_info_list},
    {"wextor_validate_toc", call_validate_toc},
    {"verify_wextor_ld_info", call_verify_ld_info},
};

// The request's lock level, read only when the request holds it.
qor_u32 lock_level(const mcall_t *hdr)
{
    // Both the stated length and the buffer must reach past the field, that is 1148 + 4 = 1152
    // bytes. A shorter request counts as level 0 and takes no lock.
    if (hdr->mc_size < lock_level_off + sizeof(qor_u32) || hdr->mc_bufsize < lock_level_off + sizeof(qor_u32))
        return 0;
    qor_u32 v;
    // Copying the bytes avoids reading through a pointer of another type into the request buffer.
    memcpy(&v, reinterpret_cast<const char *>(hdr) + lock_level_off, sizeof(v));
    return v;
}

// An injection request of the right length whose names end in their fields.
mcts_modinj_t *modinj_request(mcall_t *hdr)
{
    if (mcall_invlen(hdr, sizeof(mcts_modinj_t)))
        return nullptr;
    auto *m = reinterpret_cast<mcts_modinj_t *>(hdr);
    const qor_inj_ifc_t &i = m->tsai_inj.inj_ifp;
    // The searches stop at the field sizes, so a string without an end is refused here instead of
    // being read past its field later.
    if (memchr(i.inj_name, '\0', sizeof(i.inj_name)) != nullptr &&
        memchr(i.inj_text_buf, '\0', sizeof(i.inj_text_buf)) != nullptr)
        return m;
    snprintf(hdr->mc_ertxt, sizeof(hdr->mc_ertxt), "Injection name or text is not terminated.");
    return nullptr;
}

} // namespace

extern "C" {

void wextor_debug_calls_init(void)
{
    // Registration results are dropped, so one refused entry does not keep the others out.
    for (const debug_func &f : debug_funcs)
        (void)mcall_debug_register_func(f.name, f.adapter);
    (void)mcall_debug_register_mkdef(qor_tvar_table);
    if (wextor_touch_file_exists("wextor_debug_calls"))
        mcall_debug_enable(0);
}

status_t mcall_tsgetinj(mcall_t **hdr)
{
    // A missing table counts as zero rows. The size, the counts in the reply and the copies below
    // all use this number, so they agree.
    qor_u32 points = get_inj_points() != nullptr ? get_inj_point_num() : 0;
    qor_u32 actions = get_inj_actions() != nullptr ? get_inj_action_num() : 0;
    size_t size = sizeof(mcts_getinj_t) + points * sizeof(inj_point_t) + actions * sizeof(inj_action_t);
    // The buffer is rounded up to a multiple of 64 while mc_size keeps the exact length: 130 bytes
    // of reply get a 192-byte buffer. The call may change *hdr, so r is taken from it afterwards.
    realloc_reply_n(hdr, (size + 63) / 64 * 64, sizeof(mcall_t));
    auto *r = reinterpret_cast<mcts_getinj_t *>(*hdr);
    r->tsgi_hdr.mc_size = static_cast<qor_u32>(size);
    r->tsgi_inj_point_num = points;
    r->tsgi_action_num = actions;
    char *rows = reinterpret_cast<char *>(r) + sizeof(*r);
    if (points != 0)
        memcpy(rows, get_inj_points(), points * sizeof(inj_point_t));
    // The action rows follow the last point row directly; a reader finds them by skipping
    // tsgi_inj_point_num rows.
    if (actions != 0)
        memcpy(rows + points * sizeof(inj_point_t), get_inj_actions(), actions * sizeof(inj_action_t));
    return TE_PASS;
}

status_t mcall_tsaddinj(mcall_t **hdr)
{
    qor_print("Adding error injection.\n");
    mcts_modinj_t *m = modinj_request(*hdr);
    if (m == nullptr)
        return TE_INVALID;
    // The outcome of the registration travels in tsai_status. TE_PASS only says that the request
    // was well formed and handed on, so a caller has to look at both.
    m->tsai_status = static_cast<qor_u32>(register_inj(&m->tsai_inj.inj_ifp));
    return TE_PASS;
}

status_t mcall_tsrstinj(mcall_t **hdr)
{
    qor_print("Resetting error injection.\n");
    mcts_modinj_t *m = modinj_request(*hdr);
    if (m == nullptr)
        return TE_INVALID;
    m->tsai_status = remove_inj(&m->tsai_inj.inj_ifp);
    return TE_PASS;
}

status_t mcall_ts_getsetval(mcall_t **hdr)
{
    // The guard is declared outside the if so that it lives until the function returns; inside the
    // branch it would be released before the inner call runs.
    std::optional<qor::mutex_guard> toc;
    if (lock_level(*hdr) != 0)
        toc.emplace(&toc_mtx);
    return mcall_getsetval_inner(wextor_mcall_msg(), reinterpret_cast<mc_getsetmemval_t *>(*hdr));
}

status_t mcall_ts_callfunc(mcall_t **hdr)
{
    std::optional<qor::mutex_guard> toc;
    if (lock_level(*hdr) != 0)
        toc.emplace(&toc_mtx);
    return mcall_callfunc_inner(wextor_mcall_msg(), reinterpret_cast<mc_callfunc_t *>(*hdr));
}

} // extern "C"
