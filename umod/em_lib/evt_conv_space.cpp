/*
 * Short texts of the space-allocation alerts of thin-provisioned volumes
 * and snapshot space (read from their packed arguments), the texts of the
 * raw-space recovery and port-shutdown events, and their components.
 */
#include "em_comp.h"
#include "em_evt_space.h"
#include "em_record_read.h"
#include "qor_state_text.h"

namespace {

/* Argument i of a generated event, a text. */
const char *text_arg(evt_t *e, int i)
{
    // argv is local and only the pointer is copied out of it, so the text itself must live outside
    // argv. Neither the index nor the kind of the argument is checked: i has to name an existing
    // text argument.
    event_argv_t argv;
    unmarshall_event(e, &argv);
    return argv.eav_dta[i].str;
}

constexpr int vv_name_arg = 0;
// The allocation failure events carry the volume name at index 4, the threshold events at index 0.
// Mixing them up would read a different argument as the name.
constexpr int failed_vv_name_arg = 4;

const char *fixed_or_failed(const evt_t *e)
{
    return e->evt_autofix ? "autofix" : "failure";
}

} // namespace

extern "C" {

double dblk2gb(qor_u64 blocks)
{
    // 2097152 is 2^21, the number of 512-byte blocks in 2^30 bytes. Dividing as double keeps
    // fractions: 1048576 blocks give 0.5.
    return static_cast<double>(blocks) / 2097152.0;
}

void tpvva_to_short_warn(evt_t *evt, char *buf)
{
    em_short_putf(buf, "TP VV %s space warning", text_arg(evt, vv_name_arg));
}

void tpvva_to_short_limit(evt_t *evt, char *buf)
{
    em_short_putf(buf, "TP VV %s space limit", text_arg(evt, vv_name_arg));
}

void tpvva_to_short_fix(evt_t *evt, char *buf)
{
    // One text covers the end of a warning and of a limit, so it names both.
    em_short_putf(buf, "TP VV %s space limit/warning", text_arg(evt, vv_name_arg));
}

void sgvva_to_short_warn(evt_t *evt, char *buf)
{
    em_short_putf(buf, "VV %s snapshot space warning", text_arg(evt, vv_name_arg));
}

void sgvva_to_short_limit(evt_t *evt, char *buf)
{
    em_short_putf(buf, "VV %s snapshot space limit", text_arg(evt, vv_name_arg));
}

void sgvva_to_short_fix(evt_t *evt, char *buf)
{
    em_short_putf(buf, "VV %s snapshot space limit/warning", text_arg(evt, vv_name_arg));
}

void tpvvf_to_short(evt_t *evt, char *buf)
{
    // The same converter serves the failure and its resolution; the autofix flag alone picks the
    // last word.
    em_short_putf(buf, "TP VV %s allocation %s", text_arg(evt, failed_vv_name_arg), fixed_or_failed(evt));
}

void sgvvf_to_short(evt_t *evt, char *buf)
{
    em_short_putf(buf, "VV %s snapshot allocation %s", text_arg(evt, failed_vv_name_arg),
                  fixed_or_failed(evt));
}

void rawspavail_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_rawsp_t>(evt);
    // The doubled percent sign is needed to print one, as the text is a format.
    em_putf(buf,
            "Total %s raw space usage below 50%% of available space. Marking previous alerts as resolved.",
            em_findtext(devtype_xlat, r.rawsp_devtype));
}

void rawspavail_to_short(evt_t *evt, char *buf)
{
    auto r = em_record<evt_rawsp_t>(evt);
    em_short_putf(buf, "Total %s raw space usage below 50%%.", em_findtext(devtype_xlat, r.rawsp_devtype));
}

void rawsp_comp_info(evt_t *, evt_component_info_t *cinfo)
{
    // No instance is given, and the event is not read.
    add_component_typeonly(cinfo, COMP_SW_HALVEX);
}

void psd_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_port_shutdown_t>(evt);
    // Both fields are printed up to their fixed size, so neither needs an ending zero.
    em_putf(buf, "Port %.*s shut down: %.*s", EM_FIXED(r.psd_name), EM_FIXED(r.psd_reason));
}

void psd_to_short(evt_t *evt, char *buf)
{
    auto r = em_record<evt_port_shutdown_t>(evt);
    em_short_putf(buf, "Port %.*s shut down", EM_FIXED(r.psd_name));
}

void psd_comp_info(evt_t *evt, evt_component_info_t *cinfo)
{
    add_component(cinfo, COMP_SW_PORT, em_record<evt_port_shutdown_t>(evt).psd_lpid);
}

} // extern "C"
