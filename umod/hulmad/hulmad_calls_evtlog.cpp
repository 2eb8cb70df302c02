// The event-log calls of the node server that need no log reader: the
// event catalogues as XML (480 to 483) and the removal of every event log
// from the file store (484); the log base names; the caller's all-domain
// rights; and the service-processor event filter read from spfilter.cfg.
#include <cstdio>
#include <cstring>
#include <string>

#include "em_fsvc.h"
#include "em_obj.h"
#include "em_render.h"
#include "em_xml.h"
#include "hulmad_evtlog.h"
#include "hulmad_mcall.h"
#include "qor_err_codes.h"
#include "qor_errinfo.h"
#include "qor_mcall_server.h"
#include "qor_node_root.h"
#include "qor_node_utils.h"
#include "qor_pr_client.h"
#include "qor_print.h"
#include "qor_status.h"

namespace {

constexpr int sp_line_max = 1024;
// 31 >> 1 is 15 and 27 >> 1 is 13, so the two masks differ only in the bit of value 2: a privilege
// level of exactly 2 passes when browsing is allowed and fails otherwise.
constexpr qor_u32 domain_bits_browse = 31 >> 1;
constexpr qor_u32 domain_bits = 27 >> 1;
constexpr int log_generations = 10;

// Written once before the service starts, read by the handlers.
unsigned char sp_types[SP_TYPES];

typedef int (*catalogue_fn)(char *buf, int buflen);

// Replaces the request by a buffer of `size` bytes holding the document.
status_t catalogue(mcall_t **hdr, size_t size, int room, catalogue_fn fn, bool must_fit)
{
    // The call can put another buffer behind *hdr, so m is taken only afterwards. size has to
    // exceed room by at least the fixed part in front of data; the callers leave 1152 or 1153
    // bytes for it.
    realloc_reply_n(hdr, size, sizeof(mcall_t));
    auto *m = reinterpret_cast<mcem_types_xml_t *>(*hdr);
    memset(m->data, 0, size - sizeof(mcem_types_xml_t));
    m->hdr.mc_size = static_cast<qor_u32>(size);
    m->count = fn(m->data, room);
    // Only the component catalogue passes false: there a count of zero or less goes into the reply
    // and the call still passes.
    if (must_fit)
        QOR_ASSERT(m->count > 0);
    return TE_PASS;
}

} // namespace

extern "C" {

const char *const evtlog_bases[EVTLOG_BASES] = {"events", "events_nd", "events_al"};

// Walks the caller's entries up to the end marker and decides on the first all-domain entry; a
// later one is not looked at. Rights in single domains do not count, however high their level.
bool hulmad_have_domain_all(mcall_t *hdr, int, int browse_allowed)
{
    const qor_u32 bits = browse_allowed ? domain_bits_browse : domain_bits;
    for (const mc_domains_entry_t &e : hdr->mc_domain_info.mc_privs) {
        if (e.mc_domainid == MC_DOMAIN_END)
            break;
        if (e.mc_domainid == MC_DOMAIN_ALL) {
            if ((e.mc_privlevel & bits) != 0)
                return true;
            break;
        }
    }
    (void)errinfo_set_txt(hdr->mc_ertxt, sizeof(hdr->mc_ertxt), &hdr->mc_errinfo, ERR_QOR_DOMAIN_NOPERM);
    // Comes after errinfo_set_txt, which is handed the same text buffer, so this sentence is the
    // one the caller reads.
    snprintf(hdr->mc_ertxt, sizeof(hdr->mc_ertxt), "You lack sufficient permissions in the needed domains.");
    return false;
}

// Called by parse_file for each name and value. The one accepted form is type.NAME=ignore; other
// input is logged and leaves the filter as it was.
void mcall_sp_parse_fn(const char *name, const char *value)
{
    log_message(4, "parse name \"%s\" value \"%s\"\n", name, value);
    if (strncmp(name, "type.", 5) != 0) {
        log_message(4, "mcall sp parsing: bad command \"%s\" with value \"%s\"\n", name, value);
        return;
    }
    const char *type_name = name + 5;
    int type = evt_type_string_to_type(type_name);
    // The number is turned back into a name and compared, so a string that merely converts to some
    // number is refused. The range test comes first because type indexes sp_types.
    if (type < 0 || type >= SP_TYPES || strcmp(evt_type_to_type_string(type), type_name) != 0) {
        log_message(4, "mcall sp parsing: unrecognized type \"%s\" with value \"%s\"\n", type_name, value);
        return;
    }
    if (strcmp(value, "ignore") == 0) {
        sp_types[type] = 0;
        log_message(4, "mcall sp parsing: will ignore events of type %s\n", type_name);
    } else {
        log_message(4, "mcall sp parsing: bad option \"%s\" for type \"%s\"\n", value, type_name);
    }
}

void mcall_init_sp_filter(void)
{
    // Set before parsing, so a type the file does not mention counts as a service-processor event,
    // and lines handled before a parse error keep their effect.
    memset(sp_types, 1, sizeof(sp_types));
    std::string path = qor_node_file(SPFILTER_CFG);
    if (parse_file(path.c_str(), sp_line_max, '=', mcall_sp_parse_fn) != 0)
        log_message(1, "Error parsing SP filter file.\n");
}

int mcall_event_is_sp(int type)
{
    return type >= 0 && type < SP_TYPES ? sp_types[type] : 0;
}

status_t mcall_class_types_xml(mcall_t **hdr)
{
    return catalogue(hdr, 9152, 7999, evt_get_classes_xml, true);
}
status_t mcall_evt_types_xml(mcall_t **hdr)
{
    return catalogue(hdr, 257152, 255999, evt_get_evt_types_xml, true);
}
status_t mcall_comp_types_xml(mcall_t **hdr)
{
    return catalogue(hdr, 23695, 22543, evt_get_comp_types_xml, false);
}
status_t mcall_alert_states_xml(mcall_t **hdr)
{
    return catalogue(hdr, 11152, 9999, evt_get_alert_states_xml, true);
}

status_t mcall_log_remove(mcall_t **hdr)
{
    if ((*hdr)->mc_bufsize < sizeof(mcem_log_remove_t))
        realloc_reply_n(hdr, sizeof(mcem_log_remove_t), sizeof(mcall_t));
    auto *r = reinterpret_cast<mcem_log_remove_t *>(*hdr);
    r->hdr.mc_size = sizeof(mcem_log_remove_t);
    int removed = 0;
    // Tries each base name and its generations .0 to .9, for example events, events.0 and so on to
    // events.9: 33 removals in all. Single failures are passed over.
    for (const char *base : evtlog_bases) {
        removed += pr_remove_file(base) == PR_SUCCESS;
        for (int g = 0; g < log_generations; g++)
            removed += pr_remove_file((std::string(base) + "." + std::to_string(g)).c_str()) == PR_SUCCESS;
    }
    // One removed file is enough for success, and the change event is posted only then. The call
    // fails when none of the 33 removals succeeded.
    if (removed > 0) {
        evt_post_modified_obj(COMP_SW_EVENTLOG, 0);
        r->error = 0;
        return TE_PASS;
    }
    r->error = EVTLOG_REMOVE_ERROR;
    snprintf(r->hdr.mc_ertxt, sizeof(r->hdr.mc_ertxt), "Unable to remove the event log\n");
    return TE_FAIL;
}

} // extern "C"
