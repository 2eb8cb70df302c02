// What the server shows while it chooses: the reason descriptions kept in
// sys_startup_tocs for call 527 (gen 0xFFFFFFFF, pushed at the head) and
// the disks of the chosen and unchosen TOCs once one is read.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qor_print.h"
#include "toc_choose.h"
#include "toc_read.h"
#include "wextor_state.h"

namespace {

void print_disks(const toc_desc_elem_t *e)
{
    for (const desc_dsklst_t *dl = e->tde_disks; dl != nullptr; dl = dl->dl_next)
        qor_cprint(" %016llX", static_cast<unsigned long long>(dl->dl_disk->trdl_wwn));
    qor_cprint("\n");
}

void describe_unchosen(const toc_desc_elem_t *list)
{
    for (; list != nullptr; list = list->tde_next) {
        qor_print("Disks with unchosen TOC (generation %d total_tocs %d):", list->tde_desc.gen,
                  list->tde_desc.total_pdcount);
        print_disks(list);
    }
}

} // namespace

extern "C" {

toc_desc_elem_t *sys_startup_tocs;

void append_fake_toc_desc(const char *format, ...)
{
    auto *e = static_cast<toc_desc_elem_t *>(calloc(1, sizeof(toc_desc_elem_t)));
    QOR_ASSERT(e != nullptr);
    toc_desc_t &d = e->tde_desc;
    va_list ap;
    va_start(ap, format);
    vsnprintf(d.reason, sizeof(d.reason), format, ap);
    va_end(ap);
    d.gen = TOC_REASON_GEN;
    d.count = sys_tocinfo.ti_any_toc > 0 ? static_cast<uint32_t>(sys_tocinfo.ti_any_toc) : 1;
    d.total_pdcount = static_cast<uint32_t>(sys_tocinfo.ti_toc_disk_guess);
    wextor_brief_print(1, "%s", d.reason);
    e->tde_next = sys_startup_tocs;
    sys_startup_tocs = e;
}

void clear_startup_tocs(void)
{
    free_toc_desc_list(sys_startup_tocs);
    sys_startup_tocs = nullptr;
}

void verbosely_describe_available_tocs(const toc_desc_elem_t *chosen, const toc_desc_elem_t *unchosen,
                                       const toc_desc_elem_t *below)
{
    if (chosen != nullptr) {
        qor_print("Disks with chosen TOC:");
        print_disks(chosen);
    }
    describe_unchosen(unchosen);
    describe_unchosen(below);
}

} // extern "C"
