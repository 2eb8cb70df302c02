/*
 * The system manager's in-process lookups.  Only the seven names below
 * are ever looked up, afresh at each use, and a definition counts only
 * when it lies in the main program (the system manager's own
 * executable): a library or a preloaded object that exports one of the
 * names is never called, and the lookup falls back to its management
 * call.
 */
#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstring>

#include "em_spn_impl.h"

namespace {

constexpr const char *hook_names[SPN_HOOK_COUNT] = {
    "em_find_jbod",     "em_find_disk",   "em_find_disk_by_wwn", "em_find_loop",
    "netc_get_eth_sfp", "mcall_dimminfo", "mcall_ideinfo",
};

struct in_main {
    uintptr_t addr;
    bool found;
};

/* The first object dl_iterate_phdr reports is the main program. */
int check_main(struct dl_phdr_info *info, size_t, void *arg)
{
    auto *q = static_cast<in_main *>(arg);
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (q->addr >= start && q->addr - start < ph.p_memsz)
            q->found = true;
    }
    return 1;
}

bool defined_in_main_program(void *sym)
{
    Dl_info di;
    if (dladdr(sym, &di) == 0)
        return false;
    in_main q{reinterpret_cast<uintptr_t>(sym), false};
    dl_iterate_phdr(check_main, &q);
    return q.found;
}

} // namespace

void *spn_hook(spn_hook_e which)
{
    void *sym = dlsym(RTLD_DEFAULT, hook_names[which]);
    if (sym == nullptr || !defined_in_main_program(sym))
        return nullptr;
    return sym;
}
