/*
 * The event record's vocabulary tables (classes, tiers, alert states), the
 * class test, the validity tests of stored and received records and the
 * clamps that the lookups use.
 */
#include "em_components.h"
#include "em_evt.h"

extern "C" {

// Holds the texts for event classes, tiers and alert states, and decides whether a record or a
// single field can be used. The sane_ tests reject, while the sanitize_ functions replace a bad
// value with one the lookups can take. sane_event_log and sane_alert check the record's magic and
// version and then rely on sane_event for the header. Both demand exactly this version, so
// changing the number makes them refuse records stored under the old one.
const int evt_types_version = 731;

const class_types_t classes[EM_CLASS_ROWS] = {
    {EVT_HALVEX_CLASS, "evt_class_halvex", "Posted to halvex"},
    {EVT_ALERT_CLASS, "evt_class_alert", "Alert"},
    {EVT_CONFIG_ADD_CLASS, "evt_class_config_add", "Addition to configuration"},
    {EVT_CONFIG_DEL_CLASS, "evt_class_config_del", "Removal from configuration"},
    {EVT_CONFIG_MOD_CLASS, "evt_class_config_mod", "Modification to configuration"},
    {EVT_STATUS_MOD_CLASS, "evt_class_status_mod", "Status change"},
    {EVT_OPERATIONAL_CLASS, "evt_class_operational", "Operational"},
    {EVT_NOTIFY_CLASS, "evt_class_notify", "Notification"},
    {EVT_DEBUG_CLASS, "evt_class_debug", "Debug"},
    {EVT_WEXTOR_CLASS, "evt_class_wextor", "Posted to wextor"},
    {EVT_SVCALERT_CLASS, "evt_class_svcalert", "Service Alert"},
    {EVT_INTERNAL_CLASS, "evt_class_internal", "Internal Communication"},
    {EVT_SENNAL_CLASS, "evt_class_SENNAL", "Host Agent Event"},
    {EVT_SCSI_CLASS, "evt_class_scsi", "Posted to SCSI daemon"},
    {EVT_YOLANT_CLASS, "evt_class_YOLANT", "Cache server"},
    {EVT_PINDOR_CLASS, "evt_class_pindor", "Posted to pindor"},
    {EVT_TORLIK_CLASS, "evt_class_torlik", "Federation Manager"},
    {EVT_ACL_CLASS, "evt_class_acl", "Posted to ACL handler"},
    {EVT_SARVON_CLASS, "evt_class_sarvon", "Posted to sarvon"},
    {EVT_WEMBRA_CLASS, "evt_class_wembra", "Posted to wembra"},
    {EVT_EXT_CLASS, "evt_class_ext", "Extended Event Class"},
};

/* Row index = tier; tier 7 has no enumerator and repeats the invalid row's
 * texts so that every tier the clamp passes has its row. */
const tier_types_t tiers[EM_TIER_ROWS] = {
    {EVT_TIER_GENERAL, "evt_tier_general", "General"},
    {EVT_TIER_HW_REPLACEMENT, "evt_tier_hw_replacement", "Hardware replacement"},
    {EVT_TIER_SECURITY, "evt_tier_security", "Security"},
    {EVT_TIER_HW_CHECK, "evt_tier_hw_check", "Hardware check"},
    {EVT_TIER_SW_CHECK, "evt_tier_sw_check", "Software check"},
    {EVT_TIER_CAPACITY, "evt_tier_capacity", "Capacity"},
    {EVT_TIER_THERMAL, "evt_tier_thermal", "Thermal"},
    {7, "evt_tier_last", "Invalid"},
    {EVT_TIER_COREFILES, "evt_tier_corefiles", "Corefiles"},
    {EVT_TIER_SVC_INTERNAL, "evt_tier_svc_internal", "Service alert internal"},
    {EVT_TIER_LAST, "evt_tier_last", "Invalid"},
};

// ALERT_LAST has a row of its own, so the value sanitize_alert_state substitutes for a bad state
// still has texts.
const alert_states_t alerts[EM_ALERT_ROWS] = {
    {ALERT_UNDEFINED, "alert_undefined", "Invalid"},
    {ALERT_NEW, "alert_new", "New"},
    {ALERT_ACKED, "alert_acked", "Acknowledged"},
    {ALERT_FIXED, "alert_fixed", "Fixed"},
    {ALERT_REMOVED, "alert_removed", "Removed"},
    {ALERT_AUTOFIXED, "alert_autofixed", "Resolved by System"},
    {ALERT_LAST, "alert_last", "Invalid"},
};

// Plain classes are bit sets and match on any shared bit: EVT_ALERT_CLASS | EVT_STATUS_MOD_CLASS
// matches the mask EVT_ALERT_CLASS. Extended classes are compared whole, since shared bits do not
// make two of them the same class.
bool evt_class_compare(evt_class_t class_value, evt_class_t class_mask)
{
    unsigned v = static_cast<unsigned>(class_value), m = static_cast<unsigned>(class_mask);
    bool v_ext = (v & EVT_EXT_CLASS) != 0, m_ext = (m & EVT_EXT_CLASS) != 0;
    if (v_ext && m_ext)
        return v == m;
    // An extended value meets a plain mask only when that mask is exactly EVT_INTERNAL_CLASS and
    // the value carries its bit. Other shared bits do not count.
    if (v_ext)
        return m == EVT_INTERNAL_CLASS && (v & EVT_INTERNAL_CLASS) != 0;
    if (m_ext)
        return false;
    return (v & m) != 0;
}

// The arguments are unsigned, so a negative number passed in wraps to a large one and fails. The
// mask drops bits 11 to 14 before the class comparison, so 0x1801 is compared as 0x0001.
int sane_event_fields(qor_u32 severity, qor_u32 evt_class, qor_u32 type)
{
    return type >= EVT_FIRST_TYPE && type <= EVT_LAST_TYPE && severity < 7 &&
           (evt_class & 0x87FF) < EVT_EXT_LAST_CLASS && evt_class <= 0xFFFF;
}

// Tests header fields only and says nothing about the payload. The class limit here is
// EVT_WEMBRA_CLASS inclusive, unlike the bound in sane_event_fields, so the two tests are not
// interchangeable.
int sane_event(evt_t *e)
{
    return e->total_len >= EVT_HDR_LEN && e->total_len <= MAX_EVENT_LEN && e->type >= EVT_FIRST_TYPE &&
           e->type <= EVT_LAST_TYPE && e->severity >= EVT_SEV_FATAL && e->severity <= EVT_SEV_DEBUG &&
           e->ordering <= EVT_ORDER_MAX && (e->evt_class & 0x87FFu) <= EVT_WEMBRA_CLASS && e->evt_id.nid < 8;
}

// Magic and version come first, so the event is not examined in a record marked as something else.
int sane_event_log(evt_log_t *l)
{
    return l->magic == EVT_RECORD_MAGIC && l->version == evt_types_version && sane_event(&l->event);
}

// The size is compared before any field is read, so a shorter buffer is not read past its end. The
// alert must also carry the id that was asked for, and its last event must belong to the alert
// class.
int sane_alert(em_alert_t *a, qor_u32 alert_id, qor_u32 size)
{
    return size == sizeof(em_alert_t) &&
           evt_class_compare(static_cast<evt_class_t>(a->al_lastevent.hdr.evt_class), EVT_ALERT_CLASS) &&
           a->al_magic == EVT_RECORD_MAGIC && a->al_version == evt_types_version && a->al_id == alert_id &&
           sane_event(&a->al_lastevent.hdr);
}

// Bad types become 0, and 0 itself passes, although sane_event requires at least EVT_FIRST_TYPE.
int sanitize_evt_type(int type)
{
    return type >= 0 && type <= EVT_LAST_TYPE ? type : 0;
}

// COMP_LAST itself is out of range and gives 0, whereas the state and tier clamps accept their
// last value.
int sanitize_comp_type(int c)
{
    return c >= 0 && c < COMP_LAST ? c : 0;
}

int sanitize_alert_state(int s)
{
    return s >= 0 && s <= ALERT_LAST ? s : ALERT_LAST;
}

// Anything outside the range becomes EVT_TIER_LAST, whose row reads Invalid. This allows direct
// indexing of tiers, which relies on row index and tier being equal.
int sanitize_evt_tier(int t)
{
    return t >= 0 && t <= EVT_TIER_LAST ? t : EVT_TIER_LAST;
}

// Works in place and keeps the length, stopping at the NUL or after len bytes; it adds no
// terminator. Newlines survive but tabs do not.
void sanitize_evt_string(char *text, int len)
{
    for (int i = 0; i < len && text[i] != '\0'; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Bytes are judged singly, so a two-byte UTF-8 character turns into two tildes.
        if ((c < 32 && c != '\n') || c >= 127)
            text[i] = '~';
    }
}

} // extern "C"
