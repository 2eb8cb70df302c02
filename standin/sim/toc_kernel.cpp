/*
 * Registers the TOC server's kernel services: opens the disk store and the
 * power-fail storage (a missing or short image stops the start, named) and
 * installs the disk, log, power-fail and injection services.
 */
#include "toc_kernel.h"

namespace qorsim {

void register_toc_kernel(sim &s)
{
    auto t = std::make_shared<toc_context>(s);
    std::string err;
    if (!t->store.open(s.opts().state_dir, err) ||
        !pfail_open(s.opts().state_dir, s.ms().present_mask(), err)) {
        s.set_error(err);
        return;
    }
    register_disks(*t);
    register_disk_control(*t);
    register_disk_crash(*t);
    register_toclog(*t);
    register_powerfail(*t);
    register_kinject(*t);
    register_ld_model(s);
    s.keep(t);
}

} // namespace qorsim
