/*
 * Kernel injections (IJCMD_ADD): point 0 with action 3, the kernel's
 * panic, crashes the target node at once; it boots again after
 * panic_reboot_delay (0 keeps it down). Other requests are journaled and
 * answered 0.
 */
#include "json.h"
#include "qorsim/ioctl_names.h"
#include "toc_kernel.h"

namespace qorsim {

namespace {

outcome inject(toc_context &t, ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_inj_mod_t)))
        return outcome::done;
    const qorsim_inj_ifc_t &r = call.at<qorsim_inj_mod_t>(0)->im_inj;
    int n = call.target;
    bool panic = r.inj_point == 0 && r.inj_action == QORSIM_KIA_PANIC;
    t.s.journal("kernel", nullptr, panic ? "kernel panic" : "kernel injection", n, 0,
                json().obj().kv("point", r.inj_point).kv("action", r.inj_action).end_obj().str());
    call.ok(sizeof(qorsim_inj_mod_t));
    if (panic) {
        /* After the answer: the caller may live on the node it crashes. */
        sim &s = t.s;
        int delay = t.panic_reboot_delay_ms;
        s.loop().after(0, [&s, n, delay] {
            s.node_down(n, "panic");
            if (delay > 0)
                s.loop().after(delay, [&s, n] { s.node_up(n); });
        });
    }
    return outcome::done;
}

} // namespace

void register_kinject(toc_context &t)
{
    t.s.on_ioctl(cmd::IJCMD_ADD, [&t](connection &, ioctl_call &k) { return inject(t, k); });
}

} // namespace qorsim
