/*
 * Texts and components of the management-client connections, the node
 * batteries and power supplies, the serial ports, the boot loader and the
 * mirroring of a logical disk.
 */
#include <arpa/inet.h>

#include "em_client_bat.h"
#include "em_comp.h"
#include "em_compare.h"
#include "em_hand_impl.h"
#include "em_render.h"
#include "qor_state_text.h"

namespace {

// Turns event records into display text and names the components they concern. The text functions
// take a typed record from the event with em_record and format it with a bounded snprintf, so a
// text that is too long is cut. The component functions hand record fields to the builders, where
// a container attaches to the component added just before it. Nothing but constants is shared
// between calls, so the functions can run in any order. The caller's text buffer must hold
// MAX_EVT_DATA_STRLEN bytes, since no size is passed in.
constexpr size_t buflen = MAX_EVT_DATA_STRLEN;
// A battery number of 255 means that the event concerns the power supply as a whole; the EEPROM
// texts then leave the battery out.
constexpr int ps_itself = 255;

/* "a.b.c.d" of the address bytes in memory order, "<unknown>" for 0. */
const char *client_addr(qor_u32 addr, char *out, size_t size)
{
    // Zero is tested before the split into bytes, so an unset address is not shown as 0.0.0.0.
    if (addr == 0) {
        snprintf(out, size, "<unknown>");
        return out;
    }
    unsigned char b[4];
    memcpy(b, &addr, sizeof b);
    snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return out;
}

} // namespace

extern "C" {

void gs_client_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_gs_client_t>(e);
    char addr[16];
    client_addr(r.addr, addr, sizeof addr);
    // The port is stored in network order and must be swapped before printing: the bytes 0x01 0xBB
    // come out as 443.
    unsigned port = ntohs(r.port);
    // The event type alone picks the wording. The details field is printed for EVT_GS_SSL_ERR and
    // EVT_GS_AUTH_SUCCESS only, and the user for the latter only.
    switch (e->type) {
    case EVT_GS_CONNECT:
    case EVT_GS_CLIENT_CLOSE: snprintf(buf, buflen, "Client address %s port %u", addr, port); break;
    case EVT_GS_INVALID_DATA:
    case EVT_GS_ILLEGAL_MCALL:
    case EVT_GS_HALVEX_NOCOM:
        snprintf(buf, buflen, "Client address %s port %u, connection closed", addr, port);
        break;
    case EVT_GS_SSL_ERR:
        // The c_str() pointers are used within the same full expression, which keeps a temporary
        // em_str result alive. Storing one for a later statement could leave it dangling.
        snprintf(buf, buflen, "Client address %s port %u, connection closed, details: %s", addr, port,
                 em_str(r.details).c_str());
        break;
    case EVT_GS_AUTH_SUCCESS:
        snprintf(buf, buflen, "(%s@%s:%u)  %s", em_str(r.user).c_str(), addr, port,
                 em_str(r.details).c_str());
        break;
    case EVT_GS_AUTH_FAIL:
        snprintf(
            buf, buflen,
            "Authentication failure, invalid username or password. Client address %s port %u, connection "
            "closed",
            addr, port);
        break;
    case EVT_GS_AUTH_ERR:
        snprintf(buf, buflen, "Authentication internal error. Client address %s port %u", addr, port);
        break;
    // A type without a case is treated as a programming error, so routing another event type to
    // this renderer needs a case here too.
    default: qor_panic("gs_client_to_str: bad type value: %u", static_cast<unsigned>(e->type));
    }
}

void gs_vm_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_gs_vm_t>(e);
    char addr[16];
    // client_addr returns the buffer it was given, which lets it be called inside the argument
    // list.
    snprintf(buf, buflen, "Client at address %s port %u has %s %s, server has version %s, connection closed",
             client_addr(r.gce.addr, addr, sizeof addr), static_cast<unsigned>(ntohs(r.gce.port)),
             em_str(r.ver_name).c_str(), em_str(r.client_ver).c_str(), em_str(r.server_ver).c_str());
}

void guisrv_comp_info(evt_t *e, evt_component_info_t *info)
{
    // The id is the node number in the event header; the payload is not read.
    add_component(info, COMP_SW_GUI_SERVER, e->evt_id.nid);
}

void bat_rst_info_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_bat_generic_t>(e);
    snprintf(buf, buflen,
             "Node %d PS %d Battery %d information not set. Using defaults. Use CLI (setbattery) command",
             r.nid, r.pn, r.bn);
}

void bat_lifenew_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_bat_life_t>(e);
    // Lives are in seconds. Zero is tested first, so a drop from 600 to 0 says only that the life
    // is 0. A change from 5400 to 3725 reads "from 90 mins 0 secs to 62 mins 5 secs", and equal
    // non-zero values get the wording without a change.
    if (r.new_ == 0)
        snprintf(buf, buflen, "Node %d Battery life is 0", r.nid);
    else if (r.old != r.new_)
        snprintf(buf, buflen, "Node %d Battery Life has changed from %d mins %d secs to %d mins %d secs",
                 r.nid, static_cast<int>(r.old / 60), static_cast<int>(r.old % 60),
                 static_cast<int>(r.new_ / 60), static_cast<int>(r.new_ % 60));
    else
        snprintf(buf, buflen, "Node %d Battery Life is %d mins %d secs", r.nid, static_cast<int>(r.new_ / 60),
                 static_cast<int>(r.new_ % 60));
}

void bat_nobats_to_str(evt_t *e, char *buf)
{
    snprintf(buf, buflen,
             "Node %d: No batteries on Node. Not a valid configuration.\nAssuming Vorn internal, enabling "
             "all cache.",
             em_record<evt_bat_life_t>(e).nid);
}

void bat_badconf_to_str(evt_t *e, char *buf)
{
    int nid = em_record<evt_bat_life_t>(e).nid;
    // A non-zero evt_autofix selects the text for the condition having cleared, so one function
    // serves both the problem and its end. bat_fail_to_str uses the field in the same way.
    if (e->evt_autofix != 0)
        snprintf(buf, buflen, "Node %d: Battery backup detected.\n", nid);
    else
        snprintf(buf, buflen, "Node %d: No battery backup on node.\nBattery life is 0", nid);
}

void bat_batlife0_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_bat_life_t>(e);
    // The record's new value is not consulted, because the text is about a life that is now 0. The
    // old value decides whether a change is shown: 125 gives "from 2 mins 5 secs to 0".
    if (r.old != 0)
        snprintf(buf, buflen, "Node %d: Battery life has changed from %d mins %d secs to 0", r.nid,
                 static_cast<int>(r.old / 60), static_cast<int>(r.old % 60));
    else
        snprintf(buf, buflen, "Node %d Battery life is 0", r.nid);
}

void bat_fail_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_bat_generic_t>(e);
    if (e->evt_autofix != 0)
        snprintf(buf, buflen, "Node %d PS %d Battery %d OK", r.nid, r.pn, r.bn);
    else
        snprintf(buf, buflen, "Node %d PS %d Battery %d FAILURE.  Turn on battery or replace", r.nid, r.pn,
                 r.bn);
}

void bat_oldt_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_bat_old_t>(e);
    // The three times are printed raw, as eight hex digits each, and not converted to dates.
    snprintf(buf, buflen,
             "Node %d PS %d Battery %d: Battery log invalid or stale. Update battery information. Use CLI "
             "(setbattery) command.\n(%08x, %08x, %08x)",
             r.nid, r.pn, r.bn, r.now, r.last_bat_update, r.old_last_bat_update);
}

void bat_delay_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_bat_badcount_t>(e);
    // Here count selects a word, whereas bat_badcnt_to_str prints the same field as a number.
    // Values other than 0, 1 and 2 read as "activity".
    const char *what = r.count == 0 ? "reset" : r.count == 1 ? "count" : r.count == 2 ? "select" : "activity";
    snprintf(buf, buflen, "Node %d PS %d Delay error during battery %s.", r.nid, r.pn, what);
}

void bat_badcnt_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_bat_badcount_t>(e);
    // The limit is exclusive: a count of 3 is reported as OK and 4 as invalid.
    if (r.count < 4)
        snprintf(buf, buflen, "Node %d PS %d Battery count OK (%d).", r.nid, r.pn, r.count);
    else
        snprintf(buf, buflen,
                 "Node %d PS %d Battery count invalid (%d)\nCheck Power Supply, battery, and cable.", r.nid,
                 r.pn, r.count);
}

void bat_endtest_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_bat_endtest_t>(e);
    // The duration is split by 60 into the two printed parts, so 750 shows as 12:30.
    snprintf(buf, buflen, "Node %d PS %d Battery %d: Test time > %d:%d.  End battery test.", r.nid, r.pn,
             r.bn, r.duration / 60, r.duration % 60);
}

void bat_change_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_bat_change_t>(e);
    snprintf(buf, buflen, "Node %d PS %d : Validating batteries.", r.nid, r.pn);
}

void bat_badtest_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_bat_generic_t>(e);
    snprintf(buf, buflen, "Node %d PS %d BAT %d: Unexpected battery test in progress. Test has been ended.",
             r.nid, r.pn, r.bn);
}

void bat_eeprom_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_bat_generic_t>(e);
    if (r.bn != ps_itself)
        snprintf(buf, buflen, "Node %d PS %d BAT %d: EEPROM read error.", r.nid, r.pn, r.bn);
    else
        snprintf(buf, buflen, "Node %d PS %d: EEPROM read error.", r.nid, r.pn);
}

void bat_checksum_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_bat_generic_t>(e);
    if (r.bn != ps_itself)
        snprintf(buf, buflen, "Node %d PS %d BAT %d: EEPROM checksum error.", r.nid, r.pn, r.bn);
    else
        snprintf(buf, buflen, "Node %d PS %d: EEPROM checksum error.", r.nid, r.pn);
}

// Entries go from the inside out: the battery is the component, and its supply and then the node
// are its containers. add_component must come first, because add_container adds nothing while the
// record has no component.
void bat_exp_comp_info(evt_t *e, evt_component_info_t *info)
{
    auto r = em_record<evt_bat_generic_t>(e);
    // Going through int64_t makes the widening explicit: a negative number is sign-extended, so -1
    // would become an id with all 64 bits set.
    add_component(info, COMP_HW_BATTERY, static_cast<qor_u64>(static_cast<int64_t>(r.bn)));
    add_container(info, COMP_HW_PS, static_cast<qor_u64>(static_cast<int64_t>(r.pn)));
    add_container(info, COMP_HW_NODE, static_cast<qor_u64>(static_cast<int64_t>(r.nid)));
}

// Both names share one body, so a change to bat_exp_comp_info changes this function too. The alias
// needs its target defined in this translation unit under the exact symbol name, which extern "C"
// provides.
void bat_gen_comp_info(evt_t *e, evt_component_info_t *info) __attribute__((alias("bat_exp_comp_info")));

void bat_life_comp_info(evt_t *e, evt_component_info_t *info)
{
    add_component(info, COMP_HW_NODE,
                  static_cast<qor_u64>(static_cast<int64_t>(em_record<evt_bat_life_t>(e).nid)));
}

// The supply is the component here and the node its only container; the record's battery number is
// ignored, unlike in bat_exp_comp_info.
void bat_comp_info_ps(evt_t *e, evt_component_info_t *info)
{
    auto r = em_record<evt_bat_generic_t>(e);
    add_component(info, COMP_HW_PS, static_cast<qor_u64>(static_cast<int64_t>(r.pn)));
    add_container(info, COMP_HW_NODE, static_cast<qor_u64>(static_cast<int64_t>(r.nid)));
}

void vscint_comp_info(evt_t *e, evt_component_info_t *info)
{
    add_component(info, COMP_HW_NODE, em_record<evt_vsc_t>(e).mynode);
}

void uart_error_to_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_uart_err_t>(e);
    unsigned value = 0;
    const char *text = "Unknown Error";
    // A non-zero lsr_reg takes precedence over rcv_to, and the lowest of the four tested bits
    // wins: 0x06 reports "Receiver Overrun" with the value 0x6. If none of the four is set, the
    // text stays "Unknown Error" but the register value is still shown. With both fields zero the
    // value is 0.
    if (r.lsr_reg != 0) {
        value = r.lsr_reg;
        text = (r.lsr_reg & 0x02)   ? "Receiver Overrun"
               : (r.lsr_reg & 0x04) ? "Parity Error"
               : (r.lsr_reg & 0x08) ? "Framing Error"
               : (r.lsr_reg & 0x10) ? "Receiver Break Error"
                                    : "Unknown Error";
    } else if (r.rcv_to != 0) {
        value = r.rcv_to;
        text = "Receiver Timeout";
    }
    snprintf(buf, buflen, "Node %d Serial Port %d Error: (0x%x) %s", r.nid, r.pid, value, text);
}

void int_uart_comp_info(evt_t *e, evt_component_info_t *info)
{
    auto r = em_record<evt_uart_err_t>(e);
    add_component(info, COMP_HW_INT_UART, r.pid);
    // The node is added as a second component and not as a container of the port, so the record
    // ends up with two entries.
    add_component(info, COMP_HW_NODE, r.nid);
}

/* Generated type: f1 the node, f2 the return value. */
int grub_failed_compare(evt_t *first, evt_t *second)
{
    event_argv_t a, b;
    // Returns non-zero for a match. An event whose arguments cannot be extracted matches nothing,
    // not even itself.
    if (!em_event_args(first, &a) || !em_event_args(second, &b))
        return 0;
    return a.eav_dta[0].val == b.eav_dta[0].val && a.eav_dta[1].val == b.eav_dta[1].val;
}

void ldmir_status_str(evt_t *e, char *buf)
{
    auto r = em_record<evt_ldmir_status_t>(e);
    // Counts and start blocks are in units of 512 bytes, 2048 to a megabyte, so the shifts by 11
    // below give whole megabytes: 5000 blocks show as 2MB.
    const ldmir_data_t &d = r.elm_data;
    // Ticks are milliseconds, and the division drops the fraction: 2999 gives 2 seconds.
    unsigned secs = r.elm_ticks / 1000;
    // Only status 3 counts as completed; every other value gets the failure text, with elm_error
    // both as a name and as a number.
    if (d.move_status == 3)
        snprintf(buf, buflen,
                 "LD mirroring completed in %u seconds. %uMB from LD %u:%uMB has been mirrored to LD %u:%uMB",
                 secs, d.count >> 11, d.src_ldid, d.src_startblock >> 11, d.tgt_ldid, d.tgt_startblock >> 11);
    else
        snprintf(
            buf, buflen,
            "LD mirroring failed after %u seconds due to %s(%d). Request was for %uMB from LD %u:%uMB to be "
            "mirrored to LD %u:%uMB",
            secs, findtext(ldmir_error_xlat, r.elm_error), r.elm_error, d.count >> 11, d.src_ldid,
            d.src_startblock >> 11, d.tgt_ldid, d.tgt_startblock >> 11);
}

void ldmir_status_comp_info(evt_t *e, evt_component_info_t *info)
{
    auto r = em_record<evt_ldmir_status_t>(e);
    // The source goes first, which matters to code that looks only at the first component, as
    // get_comp_spn_switch does.
    add_component(info, COMP_SW_LD, r.elm_data.src_ldid);
    add_component(info, COMP_SW_LD, r.elm_data.tgt_ldid);
}

} // extern "C"
