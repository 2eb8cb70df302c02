/*
 * Enclosure firmware log entries as text: the headline (cage, side, ports,
 * cage time), the id's sentence from the decoder table, the raw id, flags
 * and parameters; the undefined-id sentence; the decoder table and its
 * check; the enclosure configuration error; components and the duplicate
 * test of these types.
 *
 * The cage-log types 913 to 918 are generated: their duplicate test
 * compares every packed argument but the cage time (f4).
 */
#include <ctype.h>
#include <string.h>
#include <time.h>

#include "em_comp.h"
#include "em_hand_impl.h"
#include "em_jbod_impl.h"
#include "em_render.h"
#include "qor_coding_bug.h"

namespace {

constexpr size_t buflen = MAX_EVT_DATA_STRLEN;
constexpr size_t cage_time_len = 33;
constexpr size_t ports_len = 300;
// Index 3 from 0 is field f4, the cage time.
constexpr int cage_time_arg = 3;

/* "cage%d%s" side and the port list of the headline. */
void side_and_ports(const jdev_t &j, const char **side, char *ports)
{
    ports[0] = '\0';
    // Without a loop switch the entry has a side and one port, taken from the first lpid. With
    // one, the side is empty and all JDEV_LPIDS slots are listed.
    if (!jbod_loop_switch(&j)) {
        *side = j.jdev_isA ? "-A" : "-B";
        em_lpid p = em_lpid_parts(j.jdev_lpid[0]);
        snprintf(ports, ports_len, "%u:%u:%u", p.node, p.slot, p.port);
        return;
    }
    *side = "";
    for (int i = 0; i < JDEV_LPIDS; i++) {
        const char *sep = i == 0 ? "" : " ";
        // An lpid of 0xFFFC prints as "-" so that later ports keep their place: 0:1:2 followed by
        // 0xFFFC gives "0:1:2 -". When an append does not fit, em_bappendf restores the text, so
        // the list ends at the last whole port.
        if (j.jdev_lpid[i] == 0xFFFC) {
            if (em_bappendf(ports, ports_len, "%s-", sep) < 0)
                return;
            continue;
        }
        em_lpid p = em_lpid_parts(j.jdev_lpid[i]);
        if (em_bappendf(ports, ports_len, "%s%u:%u:%u", sep, p.node, p.slot, p.port) < 0)
            return;
    }
}

void cage_time(qor_u64 t, char *out)
{
    out[0] = '\0';
    // One field carries two kinds of time: values up to and including JDEV_UPTIME_MAX are seconds
    // since boot, larger ones are calendar time.
    if (t > JDEV_UPTIME_MAX) {
        time_t tt = static_cast<time_t>(t);
        if (qor_strftime(out, cage_time_len, &tt) == 0)
            out[0] = '\0';
    } else {
        snprintf(out, cage_time_len, "%lu seconds from boot\n", static_cast<unsigned long>(t));
    }
}

// Gives either the whole id string or a note on its first unprintable byte, never a mix: a byte
// 0x07 yields "(BAD CHAR PRESENT 0x07)". The final copy does not consult size, so out must hold
// JDEV_ETXT_LEN + 1 bytes.
const char *bad_char_name(const jdev_t &j, char *out, size_t size)
{
    size_t n = strnlen(j.jdev_etxt, JDEV_ETXT_LEN);
    for (size_t i = 0; i < n; i++) {
        // The unsigned type keeps the value in the range isprint accepts, and the test for values
        // above 127 comes first so that the locale has no say over them.
        unsigned char c = static_cast<unsigned char>(j.jdev_etxt[i]);
        if (c > 127 || !isprint(c)) {
            snprintf(out, size, "(BAD CHAR PRESENT 0x%.2X)", c);
            return out;
        }
    }
    memcpy(out, j.jdev_etxt, n);
    out[n] = '\0';
    return out;
}

// Returns 1 for a duplicate and 0 otherwise, unlike strcmp. Events that cannot be unpacked count
// as different.
int packed_cage_log_compare(evt_t *a, evt_t *b)
{
    const event_display_desc_t *d = find_display_desc_check(static_cast<evt_type_t>(a->type));
    event_argv_t va, vb;
    // The description d belongs to a's type alone, so the types must match before it can steer the
    // comparison of both argument lists.
    if (d == nullptr || a->type != b->type || !em_event_args(a, &va) || !em_event_args(b, &vb))
        return 0;
    // Both counts bound the loop, so i stays within the unpacked arguments and within the kinds
    // that d describes.
    for (int i = 0; i < static_cast<int>(va.eav_ct) && i < static_cast<int>(d->evd_arg_ct); i++)
        if (i != cage_time_arg && !em_arg_equal(d, va, vb, i))
            return 0;
    return 1;
}

} // namespace

// Appends at len and remembers failure: after one piece is cut, later calls do nothing, so a
// decoder can chain calls and check once at the end through result().
void jbod_out::add(const char *format, ...)
{
    if (!ok || max == 0)
        return;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf + len, max - len, format, ap);
    va_end(ap);
    // With 10 bytes left, a count of 10 is already too long because the NUL needs one. The cut
    // text stays in buf and len is set to what is really there.
    if (n < 0 || static_cast<size_t>(n) >= max - len) {
        ok = false;
        len = strnlen(buf, max);
        return;
    }
    len += static_cast<size_t>(n);
}

// Returns out so that the call can sit directly among the arguments of add.
const char *jbod_loop_text(unsigned byte, char *out, size_t size)
{
    jbod_txt_loops(out, size, byte, static_cast<int>(byte));
    return out;
}

const char *jbod_role(unsigned p0)
{
    return p0 == 0 ? "initiator" : p0 == 1 ? "target" : "unknown";
}

extern "C" {

/* Decoders by enclosure event id (row = id). */
const jbod_eid_fn_t jbod_events_fns[JBOD_EVENT_FNS] = {
    {0, nullptr},
    {1, jbod_reset_to_str},
    {2, jbod_time_to_str},
    {3, jbod_fan_to_str},
    {4, jbod_ps_to_str},
    {5, jbod_ps_ac_to_str},
    {6, jbod_loop_connector_to_str},
    {7, jbod_split_mode_to_str},
    {8, jbod_dsb_state_to_str},
    {9, jbod_hd_state_to_str},
    {10, jbod_scsi_cmd_to_str},
    {11, jbod_fw_dnload_to_str},
    {12, jbod_inval_cmd_to_str},
    {13, lbod_inval_req_to_str},
    {14, jbod_scsi_cmd_abort_to_str},
    {15, jbod_loop_sync_to_str},
    {16, jbod_lip_detect_to_str},
    {17, jbod_table_start_to_str},
    {18, jbod_table_stop_to_str},
    {19, jbod_eeprom_error_to_str},
    {20, jbod_fault_iso_to_str},
    {21, jbod_poll_alpa_to_str},
    {22, jbod_idle_time_to_str},
    {23, jbod_user_def_to_str},
    {24, jbod_fault_inj_to_str},
    {25, nullptr},
    {26, nullptr},
    {27, jbod_i2c_error_to_str},
    {28, jbod_lip_to_str},
    {29, jbod_wwn_to_str},
    {30, jbod_state_change_to_str},
    {31, lbod_speed_to_str},
    {32, jbod_panic_to_str},
    {33, nullptr},
    {34, jbod_scsi_sense_to_str},
    {35, jbod_init_log_to_str},
    {36, jbod_hd_fcport_ready_to_str},
    {37, nullptr},
    {38, nullptr},
    {39, nullptr},
    {40, nullptr},
    {41, nullptr},
    {42, nullptr},
    {43, nullptr},
    {44, nullptr},
    {45, nullptr},
    {46, nullptr},
    {47, nullptr},
    {48, nullptr},
    {49, lbod_fcal_chg_to_str},
    {50, lbod_sfp_chg_to_str},
    {51, lbod_pmc_err_to_str},
    {52, lbod_inval_cmd_to_str},
    {53, lbod_post_results_to_str},
    {54, lbod_fpga_err_to_str},
    {55, lbod_flash_err_to_str},
    {56, lbod_lm87_to_str},
    {57, lbod_esi_hw_err_to_str},
    {58, lbod_bypass_to_str},
    {59, lbod_loop_act_to_str},
    {60, lbod_loop_err_to_str},
    {61, lbod_sched_err_to_str},
};

// jbodevt_to_str uses the error code as the row number without comparing eid, so a row out of
// place would pick the wrong decoder. The first mismatch is printed and then panics.
void jbod_check_table(const jbod_eid_fn_t *table, int n)
{
    for (int i = 0; i < n; i++)
        if (table[i].eid != i) {
            qor_print_no_evt("Assertion failed: %s\n", "jbod_events_fns[i].eid == i");
            qor_panic("Assertion point: file: %s, line: %d\n", __FILE__, __LINE__);
        }
}

// Runs the row check on the real table; jbod_check_table takes the table as a parameter and so
// works on another one too.
void jbod_init(void)
{
    jbod_check_table(jbod_events_fns, JBOD_EVENT_FNS);
}

int jbodevt_print_parameters(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    const qor_u8 *p = jev->jdev_para;
    // The text has a fixed length: 12 bytes of two digits, 11 spaces and a period make 36
    // characters, so 37 bytes are needed with the NUL.
    o.add("%02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X.", p[0], p[1], p[2], p[3], p[4], p[5],
          p[6], p[7], p[8], p[9], p[10], p[11]);
    return o.result();
}

// Has the decoders' signature so that jbodevt_to_str can use it wherever the table offers no
// function.
int jbodevt_undef_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    char name[48];
    o.add("ID code: %u, Flags: %u, ID String: %s.", jev->jdev_err_code, jev->jdev_err_flag,
          bad_char_name(*jev, name, sizeof name));
    return o.result();
}

// Builds the text in three parts, each starting at the NUL of the one before: the sentence, the
// code and flags, then the raw bytes. The result is the total length, or -1 once a part does not
// fit, with the earlier text left in buf.
int jbodevt_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_evt_fn_t fn = jbodevt_undef_to_str;
    // The range test must come before the table access. Ids such as 0, 25 and 33 have a row with a
    // null function and keep the undefined-id sentence, as do codes past the table.
    if (jev->jdev_err_code < JBOD_EVENT_FNS && jbod_events_fns[jev->jdev_err_code].fn != nullptr)
        fn = jbod_events_fns[jev->jdev_err_code].fn;
    int n = fn(jev, buf, maxlen);
    // Past this test n is between 1 and maxlen - 1, so the remaining size passed to snprintf is
    // positive. A count of 0 ends the rendering just as a negative one does.
    if (n < 1 || n >= maxlen)
        return -1;
    int m = snprintf(buf + n, static_cast<size_t>(maxlen - n), " Internal parameters: 0x%04X 0x%04X ",
                     jev->jdev_err_code, jev->jdev_err_flag);
    if (m < 0 || m >= maxlen - n)
        return -1;
    n += m;
    int k = jbodevt_print_parameters(jev, buf + n, maxlen - n);
    return k < 0 ? -1 : n + k;
}

// Works on a local copy of the record, whose address can go to decoders that take a non-const
// pointer.
void jbodlog2str(evt_t *e, char *buf)
{
    auto j = em_record<jdev_t>(e);
    char when[cage_time_len], ports[ports_len];
    const char *side = "";
    cage_time(j.jdev_time, when);
    side_and_ports(j, &side, ports);
    int n = snprintf(buf, buflen, "cage%d%s, port %s, cage time %s. ", static_cast<int>(j.jdev_jbodid), side,
                     ports, when);
    // A headline that fills the buffer ends here; otherwise the size passed on below would be zero
    // or less.
    if (n < 0 || static_cast<size_t>(n) >= buflen)
        return;
    // The result is not needed: if the decoder fails, buf still begins with the headline.
    jbodevt_to_str(&j, buf + n, static_cast<int>(buflen) - n);
}

void jbodconf2str(evt_t *e, char *buf)
{
    auto c = em_record<jconf_t>(e);
    // Both lpids are split up front, though only code 6 prints the second one.
    em_lpid pl = em_lpid_parts(c.jc_plid), cl = em_lpid_parts(c.jc_clid);
    int id = static_cast<int>(c.jc_jbodid);
    unsigned long long wwn = c.jc_jbodwwn;
    em_str a(c.jc_A_partner), b(c.jc_B_partner);
    switch (c.jc_ercode) {
    case 1:
        snprintf(buf, buflen, "Cage %d (wwn 0x%016LX) is not directly attached to node on either loop", id,
                 wwn);
        break;
    case 2:
        snprintf(buf, buflen,
                 "Cage %d (wwn 0x%016LX) is paired with different partners. SideA with cage %s and sideB "
                 "with cage %s",
                 id, wwn, a.c_str(), b.c_str());
        break;
    case 3: snprintf(buf, buflen, "Can't tell cage order on port %u:%u:%u", pl.node, pl.slot, pl.port); break;
    case 4:
        // The chain limit is printed from the record only when the event is longer than 151 bytes;
        // at 151 or less the text says 2 and jc_max_chain_len is not read.
        if (e->total_len > 151)
            snprintf(buf, buflen, "More than %u cages reported on port %u:%u:%u", c.jc_max_chain_len, pl.node,
                     pl.slot, pl.port);
        else
            snprintf(buf, buflen, "More than 2 cages reported on port %u:%u:%u", pl.node, pl.slot, pl.port);
        break;
    case 5:
        snprintf(
            buf, buflen,
            "Cage %d (wwn 0x%016LX) reported twice on port %u:%u:%u. This means that both loops of this cage "
            "are daisy chained together",
            id, wwn, pl.node, pl.slot, pl.port);
        break;
    case 6:
        snprintf(buf, buflen, "Port %c of cage %d (wwn 0x%016LX) on both ports %u:%u:%u and %u:%u:%u",
                 c.jc_isA ? 'A' : 'B', id, wwn, pl.node, pl.slot, pl.port, cl.node, cl.slot, cl.port);
        break;
    case 7:
        snprintf(buf, buflen,
                 "KX2/KX4 cage %s in daisy chain config with cage %s on port %u:%u:%u. KX2/KX4 cages are not "
                 "allowed "
                 "to be in daisy chain configuration.",
                 a.c_str(), b.c_str(), pl.node, pl.slot, pl.port);
        break;
    case 8:
        snprintf(buf, buflen,
                 "Cage %s in daisy chain config with cage %s on port %u:%u:%u. Mixed cage types are not "
                 "allowed in "
                 "daisy chain configuration.",
                 a.c_str(), b.c_str(), pl.node, pl.slot, pl.port);
        break;
    default: snprintf(buf, buflen, "Unknown cage configuration error code %d", static_cast<int>(c.jc_ercode));
    }
}

void jbod_jtype_comp_info(evt_t *e, evt_component_info_t *info)
{
    add_component(info, COMP_HW_CAGE, em_record<jdev_t>(e).jdev_jbodid);
}

void jbod_jconf_comp_info(evt_t *e, evt_component_info_t *info)
{
    add_component(info, COMP_HW_CAGE, em_record<jconf_t>(e).jc_jbodid);
}

// Returns 1 for a duplicate. A pair with one EVT_JBOD_JTYPE event goes to the packed comparison as
// well, which answers 0 because the types differ.
int cage_log_evt_compare(evt_t *e1, evt_t *e2)
{
    if (e1->type != EVT_JBOD_JTYPE || e2->type != EVT_JBOD_JTYPE)
        return packed_cage_log_compare(e1, e2);
    auto a = em_record<jdev_t>(e1), b = em_record<jdev_t>(e2);
    // The time and the port ids are left out, so the same entry logged later or over another port
    // is still a duplicate. The id text is compared up to its NUL, but the parameters with memcmp,
    // since a zero byte there is data.
    return a.jdev_err_code == b.jdev_err_code && a.jdev_err_flag == b.jdev_err_flag &&
           a.jdev_jbodid == b.jdev_jbodid && a.jdev_jb_type == b.jdev_jb_type && a.jdev_isA == b.jdev_isA &&
           strncmp(a.jdev_etxt, b.jdev_etxt, JDEV_ETXT_LEN) == 0 &&
           memcmp(a.jdev_para, b.jdev_para, JDEV_PARAS) == 0;
}

} // extern "C"
