/*
 * Audit formatters written by hand: the default and invalid ones, and
 * those whose detail or recording depends on the payload.  The payload
 * layouts they read are fixed here (packed, from byte 1148 on).
 */
#include "mcall_audit_impl.h"

namespace {

// The payload starts directly behind the call header, so each offset below is relative to the
// request's first byte, which is what mcall_log_get and mcall_log_text expect.
constexpr size_t pay = sizeof(mcall_t);

/* A disk selection: unset items hold their "any" value. */
#pragma pack(push, 1)
struct pdspec {
    qor_i32 ps_id;
    qor_u32 ps_nodemap;
    qor_u32 ps_slotmap;
    qor_u32 ps_portmap;
    qor_u32 ps_jbod;
    qor_u64 ps_wwn;
};

/* One MCVV_COPY item. */
struct vvcopy_item {
    char mkvvcopy_pname[32];
    char mkvvcopy_cname[32];
    qor_u64 mkvvcopy_offset;
};
#pragma pack(pop)

// Packing matters here: with natural 8-byte alignment ps_wwn would move from byte 20 to 24 and the
// struct would grow to 32 bytes, so the fields would no longer match the payload.
static_assert(sizeof(pdspec) == 28, "pdspec size");
static_assert(sizeof(vvcopy_item) == 72, "vvcopy item size");

constexpr qor_u32 any_jbod = 0xFFFFFFFAu;
constexpr qor_u64 any_wwn = 0xFFFFFFFFFFFFFFF6ull;

/* MCPD_ADMIT: pscmd_spec at 1148.  MCPD_SPINDISK: spndsk_command,
 * spndsk_force, spndsk_loggingok, then spndsk_spec at 1160. */
constexpr size_t admit_spec = pay;
constexpr size_t spin_spec = pay + 12;
/* MCPD_DNLOAD: dlpd_pdspec at 1148. */
constexpr size_t dnload_spec = pay;
/* MCVV_COPY: mkvvcopy_flags, mkvvcopy_vv_count, then the items. */
constexpr size_t copy_items = pay + 8;
/* MCJB_DNLOAD: dljb_name[32], dljb_aport. */
constexpr size_t jb_aport = pay + 32;
/* MCRM_STOP: flags, grouplist {numgroups, names[32] ...}. */
constexpr size_t stop_names = pay + 8;
/* MC_SYSCLOCK. */
constexpr size_t sysclock_first = offsetof(sysclock_t, sysclock_time);

void add_spec_items(mcall_log_state_t *mcls, const pdspec &s)
{
    if (s.ps_nodemap != 0)
        add_log_state_text(mcls, " nodes=0x%x", s.ps_nodemap);
    if (s.ps_slotmap != 0)
        add_log_state_text(mcls, " slots=0x%x", s.ps_slotmap);
    if (s.ps_portmap != 0)
        add_log_state_text(mcls, " ports=0x%x", s.ps_portmap);
    // Zero is a real value here, unlike in the three maps: a ps_jbod of 0 prints " cage=0x0", and
    // only any_jbod suppresses the item.
    if (s.ps_jbod != any_jbod)
        add_log_state_text(mcls, " cage=0x%x", s.ps_jbod);
    if (s.ps_wwn != any_wwn)
        add_log_state_text(mcls, " wwn=%016llX", (unsigned long long)s.ps_wwn);
}

} // namespace

extern "C" {

// For a plain row mcall_logentry calls this twice, first to decide whether to build a line at all
// and then as the row's formatter, so it must not add text.
bool log_default(mcall_t *hdr, mcall_log_state_t *mcls)
{
    (void)mcls;
    qor_u32 ix = (qor_u32)hdr->mc_opcode - 1;
    // Opcode 0 wraps to 0xFFFFFFFF in the subtraction; the clamp sends it, like any opcode beyond
    // the table, to the row at last_mcall_ix, the one mcall_logentry uses for invalid calls.
    if (ix > last_mcall_ix)
        ix = last_mcall_ix;
    return mcall_log_all != 0 || mcall_xlat[ix].log == 1;
}

bool log_invalid(mcall_t *hdr, mcall_log_state_t *mcls)
{
    (void)hdr;
    add_log_state_text(mcls, " * CANNOT BE HANDLED *");
    return true;
}

bool log_mcpd_admit(mcall_t *hdr, mcall_log_state_t *mcls)
{
    pdspec s;
    if (!mcls->is_return && mcall_log_get(hdr, admit_spec, &s))
        add_spec_items(mcls, s);
    return true;
}

bool log_mcpd_dnload(mcall_t *hdr, mcall_log_state_t *mcls)
{
    // add_log_state_text advances evt_txt, so the start of the detail is saved first to reuse it
    // in the thread's name. If nothing is appended, it points at the line's terminator and reads
    // as an empty string.
    char *detail = mcls->evt_txt;
    pdspec s;
    if (!mcls->is_return && mcall_log_get(hdr, dnload_spec, &s)) {
        if (s.ps_wwn == any_wwn)
            add_log_state_text(mcls, ": id=%d", s.ps_id);
        else
            add_log_state_text(mcls, ": wwn=%016llX", (unsigned long long)s.ps_wwn);
    }
    // Setting the name here also sets set_th_name, which keeps mcall_logentry from overwriting it
    // with the bare opcode name.
    MCALL_LOG_THREAD(mcls, "MCPD_DNLOAD%s", mcls->is_return ? "" : detail);
    return true;
}

bool log_mcpd_spindisk(mcall_t *hdr, mcall_log_state_t *mcls)
{
    // Replies are recorded only while mcall_log_all is set; requests are recorded regardless.
    if (mcls->is_return)
        return mcall_log_all != 0;
    qor_i32 cmd[3];
    pdspec s;
    if (mcall_log_get(hdr, pay, &cmd) && mcall_log_get(hdr, spin_spec, &s)) {
        add_log_state_text(mcls, " command=%d force=%d loggingok=%d", cmd[0], cmd[1], cmd[2]);
        add_spec_items(mcls, s);
    }
    return true;
}

bool log_mcvv_copy(mcall_t *hdr, mcall_log_state_t *mcls)
{
    if (mcls->is_return)
        return true;
    qor_u32 head[2]; /* mkvvcopy_flags, mkvvcopy_vv_count */
    if (!mcall_log_get(hdr, pay, &head))
        return true;
    add_log_state_text(mcls, " flags=0x%x", head[0]);
    // The count comes from the request, so the loop also ends when the line is full or an item no
    // longer lies within mc_size. Item 0 is at byte 1156, item 1 at 1228.
    for (qor_u32 i = 0; i < head[1] && mcls->charsleft > 1; i++) {
        vvcopy_item item;
        if (!mcall_log_get(hdr, copy_items + (size_t)i * sizeof(item), &item))
            break;
        char pname[MCALL_LOG_TEXT_ROOM(32)], cname[MCALL_LOG_TEXT_ROOM(32)];
        mcall_log_escape(item.mkvvcopy_pname, sizeof(item.mkvvcopy_pname), pname, sizeof(pname));
        mcall_log_escape(item.mkvvcopy_cname, sizeof(item.mkvvcopy_cname), cname, sizeof(cname));
        add_log_state_text(mcls, " parent=\"%s\" child=\"%s\" offset=%llu", pname, cname,
                           (unsigned long long)item.mkvvcopy_offset);
    }
    return true;
}

bool log_mcjb_dnload(mcall_t *hdr, mcall_log_state_t *mcls)
{
    char name[MCALL_LOG_TEXT_ROOM(32)];
    qor_i32 aport;
    // Both fields must fit before anything is printed; a shorter request is still recorded,
    // without detail.
    if (!mcls->is_return && mcall_log_text(hdr, pay, 32, name, sizeof(name)) &&
        mcall_log_get(hdr, jb_aport, &aport))
        add_log_state_text(mcls, " cagename=\"%s\" port %s", name, aport != 0 ? "A" : "B");
    return true;
}

bool log_mcrm_stop(mcall_t *hdr, mcall_log_state_t *mcls)
{
    qor_u32 head[2]; /* flags, numgroups */
    if (mcls->is_return || !mcall_log_get(hdr, pay, &head))
        return true;
    char first[MCALL_LOG_TEXT_ROOM(32)];
    // Without groups there is no name to read; with several, only the first is shown.
    if (head[1] == 0)
        add_log_state_text(mcls, " flags=0x%x", head[0]);
    else if (mcall_log_text(hdr, stop_names, 32, first, sizeof(first)))
        add_log_state_text(mcls, " first group=\"%s\" flags=0x%x", first, head[0]);
    return true;
}

bool log_mc_objdesc_get(mcall_t *hdr, mcall_log_state_t *mcls)
{
    (void)hdr;
    (void)mcls;
    return mcall_log_all != 0;
}

bool log_mc_sysclock(mcall_t *hdr, mcall_log_state_t *mcls)
{
    qor_u64 when;
    if (mcls->is_return || !mcall_log_get(hdr, sysclock_first, &when))
        return true;
    // A nonzero time is a set and is recorded; zero is a get, recorded only while mcall_log_all is
    // set.
    if (when != 0) {
        add_log_state_text(mcls, " Set to %lld", (long long)when);
        return true;
    }
    add_log_state_text(mcls, " Get");
    return mcall_log_all != 0;
}

// Never recorded, even with mcall_log_all set; mcall_logentry still renames the thread before it
// drops the line.
bool log_mcem_getlog_wait(mcall_t *hdr, mcall_log_state_t *mcls)
{
    (void)hdr;
    (void)mcls;
    return false;
}

} // extern "C"
