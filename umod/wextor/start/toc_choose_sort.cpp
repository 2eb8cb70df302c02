// The choice among the TOCs found: the system's id, the three lists
// (valid, invalid, below quorum), the fallbacks tried when nothing makes
// quorum (off by one, enough disks, highest generation) and the check that
// no below-quorum TOC is newer than the choice by more than one.
//
// Lists are kept in ascending generation; the chosen description is the
// head of the valid list.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qor_ioctl.h"
#include "qor_logmgr.h"
#include "qor_print.h"
#include "qorsim/layouts.h"
#include "toc_choose.h"
#include "toc_read.h"
#include "wextor_state.h"

namespace {

using elem = toc_desc_elem_t;

// Inserts e before the first element of equal or higher generation.
void insert_by_gen(elem **list, elem *e)
{
    // The strict comparison puts a new element ahead of others of its own generation. Walking the
    // address of the link lets an empty list and the head take the same path as the middle.
    while (*list != nullptr && (*list)->tde_desc.gen < e->tde_desc.gen)
        list = &(*list)->tde_next;
    e->tde_next = *list;
    *list = e;
}

// Takes e out of the list that holds it.
void unlink(elem **list, elem *e)
{
    for (; *list != nullptr; list = &(*list)->tde_next)
        if (*list == e) {
            *list = e->tde_next;
            e->tde_next = nullptr;
            return;
        }
}

// True when count is strictly above the startup percentage of total, that share being rounded
// down. At 50 percent, 10 disks give 5, so 6 must hold the TOC; 5 disks give 2, so 3 are enough.
bool passes_quorum(const toc_info_t *ti, uint32_t count, uint32_t total)
{
    return count > total * static_cast<uint32_t>(ti->ti_startup_pct) / 100;
}

bool same_name(const toc_desc_t &a, const toc_desc_t &b)
{
    // The bound allows a name that fills the whole array without a terminator.
    return strncmp(a.sysname, b.sysname, sizeof(a.sysname)) == 0;
}

void set_reason(toc_desc_t &d, const char *format, ...) __attribute__((format(printf, 2, 3)));
void set_reason(toc_desc_t &d, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // Text longer than the reason field is cut to fit and still terminated.
    vsnprintf(d.reason, sizeof(d.reason), format, ap);
    va_end(ap);
}

// The version of this software, as the log files name it.
std::string software_version()
{
    std::string id = logmgr_build_ident;
    const std::string lead = "Software version ";
    if (id.compare(0, lead.size(), lead) == 0)
        id.erase(0, lead.size());
    // Without a " (" find returns npos, and substr then keeps the whole string.
    return id.substr(0, id.find(" ("));
}

// Looks for a generation whose disks make quorum together with those one generation behind, under
// the same sysid and name. At 50 percent of 10 disks, generation 7 on 4 and generation 6 on 3 pass
// with 7 over 5, and the element of generation 7 is returned. The list ascends, so the lowest
// generation that qualifies wins. Nothing is moved or changed here.
elem *find_off_by_one_toc(const toc_info_t *ti, elem *below)
{
    for (elem *d = below; d != nullptr; d = d->tde_next) {
        const toc_desc_t &dd = d->tde_desc;
        // Generation 0 is passed over because gen - 1 would wrap to the highest value.
        if (dd.sysid > TOC_SYSID_LIMIT - 1 || dd.gen == 0)
            continue;
        for (const elem *o = below; o != nullptr; o = o->tde_next) {
            const toc_desc_t &od = o->tde_desc;
            if (o != d && od.sysid == dd.sysid && same_name(od, dd) && od.gen == dd.gen - 1 &&
                passes_quorum(ti, dd.count + od.count, dd.total_pdcount))
                return d;
        }
    }
    return nullptr;
}

bool same_system(const toc_desc_t &a, const toc_desc_t &d)
{
    return a.sysid == d.sysid && same_name(a, d) && a.total_pdcount == d.total_pdcount && a.gen != 0;
}

// Accepts d when it is the newest TOC of its system and enough disks back it: p counts d and the
// generation just before it, a counts the older ones as well. With 16 disks p must exceed 5 and a
// must exceed 13, so generation 9 on 4 disks, 8 on 3 and 5 on 7 succeed with p 7 and a 14. Success
// changes the list: the system's other elements are freed, so no pointer to them may be kept.
bool exists_enough_disks_for_quorum(elem **below, elem *d)
{
    const toc_desc_t &dd = d->tde_desc;
    if (dd.sysid > TOC_SYSID_LIMIT - 1 || dd.gen == 0)
        return false;
    uint32_t p = dd.count, a = dd.count;
    for (const elem *o = *below; o != nullptr; o = o->tde_next) {
        if (o == d || !same_system(o->tde_desc, dd))
            continue;
        // An equal generation rejects d too, so neither of two such rivals can win.
        if (o->tde_desc.gen >= dd.gen)
            return false;
        if (o->tde_desc.gen == dd.gen - 1)
            p += o->tde_desc.count;
        a += o->tde_desc.count;
    }
    uint32_t total = dd.total_pdcount;
    if (!(p > total / 4 + 1 && a > 3 * total / 4 + 1))
        return false;
    char trace[1024];
    int n = snprintf(trace, sizeof(trace),
                     "exists_enough_disks_for_quorum: Found TOC for (%.32s, %u, %u, %u/%u). Included ",
                     dd.sysname, dd.gen, dd.sysid, dd.count, total);
    for (elem **o = below; *o != nullptr;) {
        elem *e = *o;
        if (e == d || !same_system(e->tde_desc, dd)) {
            o = &e->tde_next;
            continue;
        }
        const toc_desc_t &ed = e->tde_desc;
        // snprintf returns the length it wanted, so n can pass the buffer; the test keeps trace +
        // n and the remaining size in range.
        if (n >= 0 && static_cast<size_t>(n) < sizeof(trace))
            n += snprintf(trace + n, sizeof(trace) - n, "(%.32s, %u, %u, %u/%u) ", ed.sysname, ed.gen,
                          ed.sysid, ed.count, ed.total_pdcount);
        *o = e->tde_next;
        // Detached first, so that only this element is freed. The link at o already leads to the
        // next one, so o does not advance.
        e->tde_next = nullptr;
        free_toc_desc_list(e);
    }
    if (n >= 0 && static_cast<size_t>(n) < sizeof(trace))
        snprintf(trace + n, sizeof(trace) - n, ".\n");
    // The disks of the freed elements now count for d; wextor_analyze_toc copies this number into
    // ti_valid_tocs.
    d->tde_desc.count = a;
    wextor_brief_print(3, "%s", trace);
    return true;
}

elem *find_highest_toc_with_enough_disks(elem **below)
{
    // A call that fails leaves the list whole, and one that succeeds ends the walk, so following
    // tde_next never touches a freed element. With several systems listed, the first to qualify is
    // returned, which need not be the highest generation of all.
    for (elem *d = *below; d != nullptr; d = d->tde_next)
        if (exists_enough_disks_for_quorum(below, d))
            return d;
    return nullptr;
}

// Picks the newest generation if at least two elements exist, all agree on sysid and total, and
// their disks together exceed half the total. Elements of generation 0 are ignored, and the list
// is left alone.
elem *find_toc_with_highest_gen(elem *below)
{
    elem *b = nullptr, *b2 = nullptr;
    uint32_t s = 0;
    const toc_desc_t *first = nullptr;
    for (elem *e = below; e != nullptr; e = e->tde_next) {
        const toc_desc_t &ed = e->tde_desc;
        if (ed.gen == 0)
            continue;
        if (first == nullptr)
            first = &ed;
        else if (ed.sysid != first->sysid || ed.total_pdcount != first->total_pdcount)
            return nullptr;
        s += ed.count;
        if (b == nullptr || ed.gen > b->tde_desc.gen) {
            // The former leader becomes the runner-up, so the pair comes out right even for an
            // unsorted list.
            b2 = b;
            b = e;
        } else if (b2 == nullptr || ed.gen > b2->tde_desc.gen) {
            b2 = e;
        }
    }
    if (b == nullptr || b2 == nullptr)
        return nullptr;
    uint32_t total = b->tde_desc.total_pdcount;
    if (!(s > (total + 1) / 2))
        return nullptr;
    uint32_t n = b->tde_desc.count + (b2->tde_desc.gen == b->tde_desc.gen - 1 ? b2->tde_desc.count : 0);
    // A weakly held winner must not be outnumbered by an older TOC plus the unseen disks. With 20
    // disks the limit is 9: generation 9 on 8 disks against two older ones on 4 each leaves 4
    // unseen, and 4 + 4 does not exceed 8, so it stands. Against a single older one on 6 disks, 6
    // + 6 exceeds 8 and nothing is chosen.
    if (total * 45 / 100 > n) {
        for (const elem *e = below; e != nullptr; e = e->tde_next)
            if (e != b && e->tde_desc.gen != 0 && e->tde_desc.count + (total - s) > n)
                return nullptr;
    }
    wextor_brief_print(4, "Choosing TOC %d based on the highest generation algorithm.\n", b->tde_desc.gen);
    return b;
}

} // namespace

extern "C" {

uint32_t wextor_system_sysid(void)
{
    auto *sn = static_cast<qorsim_sernum_t *>(ioctl_alloc(SCCMD_GETSERNUM, sizeof(qorsim_sernum_t)));
    ioctl_check(sn);
    // A nonempty alternate text selects the alternate id; otherwise a word of 8000080 gives
    // 1000010 after the shift and 10 after the modulo.
    uint32_t sysid = sn->sernum_alt_text[0] != '\0' ? sn->sernum_alt_sysid : (sn->sernum_word >> 3) % 100000;
    ioctl_free(&sn);
    return sysid;
}

// Relinks each element of all into one of the three lists, so the caller must not use all
// afterwards. The first test that matches decides the list and the reason.
void move_invalid_tocs(toc_info_t *ti, toc_desc_elem_t *all, uint32_t sysid, toc_desc_elem_t **valid,
                       toc_desc_elem_t **invalid, toc_desc_elem_t **below)
{
    bool mismatch_ok = wextor_touch_file_exists("sysid_mismatch_ok");
    std::string version = software_version();
    while (all != nullptr) {
        elem *e = all;
        // The successor is read now because insert_by_gen overwrites tde_next.
        all = all->tde_next;
        toc_desc_t &d = e->tde_desc;
        d.valid = 0;
        d.reason[0] = '\0';
        elem **to = invalid;
        if (d.gen == 0)
            set_reason(d, "Disks have no TOC present.");
        else if (d.version >= TOC_VERSION_LIMIT)
            set_reason(d, "Uses TOC version %d, which is not understood by %s.", d.version, version.c_str());
        else if (d.sysid >= TOC_SYSID_LIMIT)
            set_reason(d, "System ID is invalid.");
        else if (d.sysid != sysid && !mismatch_ok)
            set_reason(d, "TOC sysid does not match system sysid (%d).", sysid);
        else if (passes_quorum(ti, d.count, d.total_pdcount)) {
            d.valid = 1;
            to = valid;
        } else {
            set_reason(d, "Not enough TOCs of this generation to make quorum (%d%% needed).",
                       ti->ti_startup_pct);
            // Only TOCs whose sole failing is quorum land here, which is why the fallbacks of
            // determine_toc_validity search this list alone.
            to = below;
        }
        insert_by_gen(to, e);
    }
    print_all_tocs("Valid TOC", *valid);
    print_all_tocs("Invalid TOC", *invalid);
    print_all_tocs("Below quorum TOC", *below);
}

void print_all_tocs(const char *label, const toc_desc_elem_t *list)
{
    for (; list != nullptr; list = list->tde_next) {
        const toc_desc_t &d = list->tde_desc;
        bool why = d.reason[0] != '\0';
        // Widened before the shift; in 32 bits a generation of 65536 would become 0.
        wextor_brief_print(static_cast<uint64_t>(d.gen) << 16,
                           "%s: Name(%.32s) Sysid(%u) Gen(%u) TOC count(%u/%u)%s%s\n", label, d.sysname,
                           d.sysid, d.gen, d.count, d.total_pdcount, why ? ": " : "", why ? d.reason : "");
    }
}

// Returns 0 with the choice as the only element of valid, or 1 when there is none, several, or one
// that is too old. The fallbacks run only if valid is empty, the first two before the highest
// generation rule, and may alter the below list.
int determine_toc_validity(toc_info_t *ti, toc_desc_elem_t **valid, toc_desc_elem_t **invalid,
                           toc_desc_elem_t **below)
{
    if (*valid == nullptr && *below != nullptr) {
        elem *d = find_off_by_one_toc(ti, *below);
        if (d == nullptr)
            d = find_highest_toc_with_enough_disks(below);
        // A choice made by the highest generation rule moves to the valid list with its valid
        // field still 0.
        if (d != nullptr)
            d->tde_desc.valid = 1;
        else
            d = find_toc_with_highest_gen(*below);
        if (d != nullptr) {
            unlink(below, d);
            insert_by_gen(valid, d);
        }
    }
    if (*valid == nullptr || (*valid)->tde_next != nullptr)
        return 1;
    elem *chosen = *valid;
    for (const elem *b = *below; b != nullptr; b = b->tde_next) {
        // One generation ahead is tolerated: a choice of 7 stands beside an 8 below quorum but
        // falls to a 9.
        if (b->tde_desc.gen > chosen->tde_desc.gen + 1) {
            set_reason(chosen->tde_desc, "Higher generation TOCs have been seen.");
            chosen->tde_desc.valid = 0;
            *valid = nullptr;
            chosen->tde_next = *invalid;
            *invalid = chosen;
            return 1;
        }
    }
    return 0;
}

} // extern "C"
