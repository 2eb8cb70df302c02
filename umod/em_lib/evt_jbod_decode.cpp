/*
 * Decoders of the enclosure firmware's log entries, ids 1 to 36: resets,
 * time, fans and power supplies, loops and connectors, bays and drives,
 * SCSI commands, firmware downloads, LIPs, fault isolation and injection,
 * I2C errors, state changes and panics.  Each writes the id's sentence
 * from the parameter bytes p0 to p11.
 */
#include <string.h>
#include <time.h>

#include "em_hand_impl.h"
#include "em_jbod_impl.h"

namespace {

// Relies on a variable named jev in the enclosing function, so a function that uses P must keep
// that parameter name.
#define P(i) jbod_p(jev, i)

// Uses v as an index from 0 and returns other for anything past the list: with two texts, 0 and 1
// select them and 2 gives other. The list itself ends with the caller's expression, but the
// returned pointers are to string literals and stay valid.
const char *pick(unsigned v, std::initializer_list<const char *> texts, const char *other)
{
    return v < texts.size() ? texts.begin()[v] : other;
}

// The codes have gaps, such as 4 to 15, 19 and 24 to 31, so this is a switch and not a pick list;
// a code in a gap gets the default text.
const char *fault_iso_state(unsigned s)
{
    switch (s) {
    case 0: return "Starting external connector check";
    case 1: return "Closing external connector";
    case 2: return "No external connector problem detected";
    case 3: return "External connector problem detected";
    case 16: return "Start fault isolation";
    case 17: return "LIP succeeded - all devices bypassed";
    case 18: return "LIP failed - all devices bypassed";
    case 20: return "Got LIP after bypassing bad hardware";
    case 21: return "LIP failed after bypassing hardware";
    case 22: return "Done with fault isolation";
    case 23: return "Device is OK";
    case 32: return "Starting to reopen external connector";
    case 33: return "Reopening external connector";
    case 34: return "Reopen failed";
    case 35: return "Reopen succeeded";
    default: return "Unknown state code";
    }
}

// The same command number means different things per target: 1 is "Control led" for targets 0 and
// 2 but "Offloop" for target 1. Any target above 2 gives "unknown", even target 3, which the
// caller prints as "Bitmask".
const char *halvex_cmd_name(unsigned target, unsigned cmd)
{
    if (target == 0) {
        switch (cmd) {
        case 1: return "Control led";
        case 2: return "Loop";
        case 3: return "Read log";
        case 4: return "Set wwn";
        case 5: return "Set product id";
        case 6: return "Set product rev";
        case 7: return "Force lip";
        case 8: return "Soft reset";
        case 9: return "Set time";
        case 10: return "Prepare fcal hotplug";
        case 11: return "Init log";
        case 17: return "Read state";
        case 18: return "Read manufacturer data";
        case 19: return "Read log page";
        case 20: return "Read state";
        case 33: return "Download firmware page";
        case 34: return "Update disk status";
        default: return "unknown";
        }
    }
    if (target == 1)
        return pick(cmd, {"unknown", "Offloop", "Control both loops", "Onloop", "Control led", "Spin"},
                    "unknown");
    if (target == 2)
        return pick(cmd,
                    {"unknown", "Control led", "Offloop", "Control both loops", "Onloop", "Spin", "Probe esi",
                     "Probe esi"},
                    "unknown");
    return "unknown";
}

// Appends the ten CDB bytes p2 to p11 and the closing period. Both callers have already used p0
// for the role and p1 for the ALPA.
void cdb(jbod_out &o, const jdev_t *jev)
{
    o.add("%02X %02X %02X %02X %02X %02X %02X %02X %02X %02X.", P(2), P(3), P(4), P(5), P(6), P(7), P(8),
          P(9), P(10), P(11));
}

// Only for I2C entries whose p0 is 255. The reason (p3) is written before the originator (p2): p1
// = 2, p2 = 1, p3 = 1 gives "I2C Bus 2 Reset due to Consecutive errors by FW". A p1 of 15 stands
// for all buses.
void i2c_reset(jbod_out &o, const jdev_t *jev)
{
    if (P(1) == 15)
        o.add("Reset all I2C buses ");
    else
        o.add("I2C Bus %d Reset ", P(1));
    o.add("due to %s ",
          pick(P(3), {"Unknown Reason", "Consecutive errors", "Invalid Read errors", "Initialization"},
               "Unknown Reason"));
    o.add("by %s", pick(P(2), {"Unknown", "FW", "JACK User", "Host Command", "FW Init"}, "Unknown"));
}

const char *dsb_component(unsigned c)
{
    static const char *const dsb[] = {"DSB 0", "DSB 1", "DSB 2", "DSB 3", "DSB 4", "DSB 5", "DSB 6", "DSB 7"};
    // Even codes from 128 to 142 map to the eight names: 134 gives (134 - 128) / 2 = 3, "DSB 3",
    // and 142 gives the last index, 7. The parity test keeps 135 from rounding down to the same
    // name.
    if (c >= 128 && c <= 142 && c % 2 == 0)
        return dsb[(c - 128) / 2];
    return c == 160 ? "EEPROM" : "unknown";
}

} // namespace

extern "C" {

int jbod_reset_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    // A p7 of 1 adds no word; a value other than 1, 2 and 4 adds " unknown". The words carry their
    // own leading space because the format has none before them.
    const char *build = P(7) == 1 ? "" : P(7) == 2 ? " nightly" : P(7) == 4 ? " developer" : " unknown";
    // The version is text held in p1 to p5, next to the source byte p6. It may fill all five bytes
    // with no NUL, so its length is capped at 5 and passed as the precision.
    const char *ver = reinterpret_cast<const char *>(&jev->jdev_para[1]);
    o.add("%s reset %s(%.*s)%s.", jbod_row(jbod_txt_reset_reasons, P(0)),
          jbod_row(jbod_txt_reset_sources, P(6)), static_cast<int>(strnlen(ver, 5)), ver, build);
    return o.result();
}

int jbod_time_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    // The big-endian value is taken as signed, so 0x80000000 and above mean times before 1970.
    // Where long is 64 bits, the hex form of such a value is sign-extended and starts with
    // FFFFFFFF.
    qor_i32 t = static_cast<qor_i32>(jbod_be32(jev, 0));
    char when[EM_CTIME_LEN];
    // em_ctime gives an empty string when the time cannot be converted, and then only the hex
    // value is printed. On success its text ends in a newline, so the value in parentheses starts
    // a new line.
    if (em_ctime(t, when)[0] != '\0')
        o.add("Time has been set to %s (0x%lX).", when, static_cast<unsigned long>(static_cast<long>(t)));
    else
        o.add("Time has been set to 0x%lX seconds.", static_cast<unsigned long>(static_cast<long>(t)));
    return o.result();
}

int jbod_fan_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    // A p1 of 1 reports the temperature of the cage and not the state of a fan, so it is handled
    // first and the position in p0 is not printed.
    if (P(1) == 1)
        o.add("Above normal temperature detected by the cage.");
    else
        o.add("Fan at position %d %s.", P(0),
              P(1) == 0   ? "is normal"
              : P(1) == 2 ? "has failed"
                          : "is in an unknown state");
    return o.result();
}

int jbod_ps_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    char sensor[64] = "";
    // Only these three p0 values add the sensor text from p3; otherwise sensor stays empty and the
    // sentence closes right after the state. Any nonzero p0 puts "fan" into the sentence.
    if (P(0) == 13 || P(0) == 14 || P(0) == 16)
        snprintf(sensor, sizeof sensor, " (%s)", findtext(jbod_ps_sensor_table, P(3)));
    o.add("Power supply %sat position %d %s%s.", P(0) != 0 ? "fan " : "", P(1),
          jbod_row(jbod_txt_ps_states, P(2)), sensor);
    return o.result();
}

int jbod_ps_ac_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    o.add("Power supply AC at position %d %s.", P(0),
          pick(P(1), {"is OK", "has failed"}, "is in an unknown state"));
    return o.result();
}

// p0 drives both sentences when p2 is 0: p0 = 1, p1 = 2 gives "New loop state for connector 2 is
// open.  Got fibre signal at connector."
int jbod_loop_connector_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    o.add("New loop state for connector %d is %s.", P(1), pick(P(0), {"closed", "open"}, "unknown"));
    // A p2 of 0 means a signal change and is dealt with here, so the empty first text of the
    // reason list below only keeps the later reasons at their index.
    if (P(2) == 0)
        o.add("  %s fibre signal at connector.", pick(P(0), {"Lost", "Got"}, "Unknown state reported for"));
    else
        o.add("  %s.", pick(P(2),
                            {"", "Closed to get loopmap", "System manager requested loop closure",
                             "User requested change", "Loop is down"},
                            "Unknown reason code"));
    return o.result();
}

int jbod_split_mode_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    o.add("%s.", pick(P(0), {"Single loop to all drives", "Split loop"}, "Loop is in an unknown state"));
    return o.result();
}

// The loop text follows the number with no space in the format, so it must bring its own
// separator. The local buffer only has to last until add has copied it.
int jbod_dsb_state_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    char loop[32];
    o.add("DSB number %d%s %s.", P(1), jbod_loop_text(P(2), loop, sizeof loop),
          jbod_row(jbod_txt_dsb_states, P(0)));
    return o.result();
}

// Parameter order differs from print order: the state is p0 but is printed last, after magazine
// p1, drive p2 and the loop text made from p3.
int jbod_hd_state_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    char loop[32];
    o.add("Drive state for magazine %u, drive %u%s is %s.", P(1), P(2),
          jbod_loop_text(P(3), loop, sizeof loop), jbod_row(jbod_txt_drive_states, P(0)));
    return o.result();
}

int jbod_scsi_cmd_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    // With p0 = 2 the following bytes are a target, its number, a command and an operand, not a
    // CDB, so this form returns early. p2 to p5 = 1, 4, 3, 0 gives "HALVEX command. Magazine 04
    // Onloop 00 (01 04 03 00)".
    if (P(0) == 2) {
        o.add("HALVEX command. %s %02X %s %02X (%02X %02X %02X %02X).",
              pick(P(2), {"Cage", "Magazine", "Disk", "Bitmask"}, "unknown"), P(3),
              halvex_cmd_name(P(2), P(4)), P(5), P(2), P(3), P(4), P(5));
        return o.result();
    }
    // The sentence is left open on purpose: cdb appends the bytes and the period. If this part is
    // cut, cdb adds nothing, because o has already recorded the failure.
    o.add("SCSI command. Cage role is %s. Remote device ALPA is 0x%X. SCSI CDB is ", jbod_role(P(0)), P(1));
    cdb(o, jev);
    return o.result();
}

// p0 is the stage, and p1 is read only for an abort (2) or a packet error (4). Stage 3 has no case
// and is reported as an unknown state.
int jbod_fw_dnload_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    switch (P(0)) {
    case 0: o.add("Firmware download %s.", "has started"); break;
    case 1: o.add("Firmware download %s.", "has finished"); break;
    case 2:
        // The texts must read on from "because", which is why some of them begin with "of".
        o.add("Firmware download has been aborted because %s.",
              pick(P(1),
                   {"of a timeout", "of a bad s-record", "finishing the fw update failed",
                    "the new firmware is an incorrect version for this cage type",
                    "the firmware user flag prevents firmware update", "a partner caused an abort",
                    "bad data was received", "the ID record is bad or missing"},
                   "of unknown reasons"));
        break;
    case 4:
        o.add("A firmware download packet error occurred due to %s.",
              pick(P(1), {"bad header receipt", "bad payload length", "bad request length"},
                   "an unknown cause"));
        break;
    default: o.add("Firmware download %s.", "is in an unknown state");
    }
    return o.result();
}

// Reads the same layout as the SCSI form of jbod_scsi_cmd_to_str: role, ALPA, then the CDB from p2
// on.
int jbod_inval_cmd_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    o.add("Invalid SCSI CDB. Cage role is %s. Remote device ALPA is 0x%X. SCSI CDB is ", jbod_role(P(0)),
          P(1));
    cdb(o, jev);
    return o.result();
}

// Of the CDB only its first byte, p2, is printed here, so cdb is not used.
int jbod_scsi_cmd_abort_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    o.add("Command aborted. Cage role is %s. Remote device ALPA is 0x%X. Byte 0 of SCSI CDB is %02X.",
          jbod_role(P(0)), P(1), P(2));
    return o.result();
}

int jbod_loop_sync_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    // The port number in p1 is printed only for an enclosure with a loop switch; in other entries
    // the sentence starts with the sync state.
    if (jbod_loop_switch(jev))
        o.add("Port %d ", P(1));
    o.add("%s.", pick(P(0), {"Lost loop sync", "Acquired loop sync"}, "Unknown loop sync state"));
    return o.result();
}

// The parameter layout depends on the loop switch. Without one, p0 and p4 each start a 32-bit
// big-endian number, the LIP value and the count, and p11 names the origin. With one, p0 is the
// LIP kind, p1 the kind of place and p2 the count.
int jbod_lip_detect_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    if (!jbod_loop_switch(jev)) {
        o.add("LIP detected with value 0x%X. LIP count is %u. Device that generated the LIP is %s.",
              jbod_be32(jev, 0), jbod_be32(jev, 4), pick(P(11), {"hard drive", "cage CPU"}, "unknown"));
        return o.result();
    }
    char place[64];
    // p1 decides which bytes locate the LIP: p5 to p7 for a disk, p5 and p6 for an SFP, p3 and p4
    // otherwise. p1 = 2, p5 = 0, p6 = 3 gives "FCAL0 SFP3"; a PMC port is padded to two digits, as
    // in "PMC 1:05".
    if (P(1) == 1)
        snprintf(place, sizeof place, "Mag %d Disk %d Loop %s", P(5), P(6),
                 jbod_row(jbod_txt_split_loops, P(7)));
    else if (P(1) == 2)
        snprintf(place, sizeof place, "FCAL%d SFP%d", P(5), P(6));
    else
        snprintf(place, sizeof place, "PMC %d:%02d", P(3), P(4));
    // Only the LIP kinds 0xF7 and 0xF8 are named. Their texts end in a space, so that with any
    // other kind the sentence reads "LIP detected" with a single space.
    o.add("LIP %sdetected on %s. LIP count is %u.",
          P(0) == 0xF7   ? "F7 "
          : P(0) == 0xF8 ? "F8 "
                         : "",
          place, P(2));
    return o.result();
}

int jbod_table_start_to_str(jdev_t *, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    o.add("Table start.");
    return o.result();
}

int jbod_table_stop_to_str(jdev_t *, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    o.add("Table stop.");
    return o.result();
}

int jbod_eeprom_error_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    // Operation and outcome are chosen separately and joined: p0 = 1, p1 = 2 gives "Write is
    // stale."
    o.add("Error during EEPROM log initialization. %s %s.",
          pick(P(0), {"Read", "Write"}, "An unknown operation"),
          pick(P(1), {"has failed", "is invalid", "is stale"}, "has failed in an unidentified way"));
    return o.result();
}

// Writes up to three parts: the state's name, a detail from p1, and a tail from p2 onwards. The
// state in p0 decides what the other bytes mean, so the two chains below must agree with
// fault_iso_state on the codes.
int jbod_fault_iso_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    unsigned s = P(0);
    o.add("Fault isolation log. %s.", fault_iso_state(s));
    // p1 is a connector number, a retry count or, for state 23, a magazine in the high four bits
    // and a drive in the low four: 0x35 is magazine 3, drive 5. Low bits of 15 name no drive, so
    // 0x3F prints only "Magazine 3."
    if (s == 2 || s == 33)
        o.add(" Connector number is %d.", P(1));
    else if (s == 17 || s == 18 || s == 20 || s == 21)
        o.add(" Number of LIP retries is %d.", P(1));
    else if (s == 23 && (P(1) & 15) <= 14)
        o.add(" Magazine %d, drive %d.", P(1) >> 4, P(1) & 15);
    else if (s == 23)
        o.add(" Magazine %d.", P(1) >> 4);
    // The connector states, 0 to 3 and 32 to 35, read p2 and p3 as two separate codes. States 17
    // and 23 join them into one tick count, high byte first: 0x01 and 0x2C make 300. Other states
    // end without this part.
    if (s <= 3 || (s >= 32 && s <= 35))
        o.add(" %s. %s.",
              pick(P(2),
                   {"No action requested", "Request to close connector 0, open connector 1",
                    "Request to open connector 0, close connector 1", "Request to close all connectors"},
                   "Unknown connector flags"),
              pick(P(3),
                   {"Currently, both connectors are closed", "Currently, connector 0 is open, 1 is closed",
                    "Currently, connector 1 is open, 0 is closed", "Currently, both connectors are open"},
                   "Unknown connector state"));
    else if (s == 17)
        o.add(" %d ticks since last LIP.", P(2) << 8 | P(3));
    else if (s == 23)
        o.add(" %d ticks since last LIP. Number of LIPS is %d.", P(2) << 8 | P(3), P(4));
    return o.result();
}

int jbod_poll_alpa_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    // Only a p0 of 0 reports a bad loop; other values give the neutral text, and their number is
    // not printed.
    if (P(0) == 0)
        o.add("Poll ALPA test indicates that the FC loop is bad.");
    else
        o.add("Poll ALPA log.");
    return o.result();
}

int jbod_idle_time_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    // The tick count is p2 and p3, high byte first, so 0x02 and 0x58 make 600. When p0 is neither
    // 0 nor 1 the text names both possibilities.
    o.add("Too much time (%d ticks) %s the cage firmware idle function.", P(2) << 8 | P(3),
          pick(P(0), {"inside", "outside"}, "inside/outside"));
    return o.result();
}

int jbod_user_def_to_str(jdev_t *, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    o.add("User defined cage log event.");
    return o.result();
}

int jbod_fault_inj_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    // With a loop switch, p0 selects a whole state text and p1 is not used. Otherwise p1 packs the
    // disk's place, magazine in the high four bits and disk in the low four: 0x27 is magazine 2,
    // disk 7.
    if (jbod_loop_switch(jev))
        o.add("Fault injection: %s.", jbod_row(jbod_txt_fault_inj_states, P(0)));
    else
        o.add("Fault injection on magazine %d, disk %d %s.", P(1) >> 4, P(1) & 15,
              pick(P(0), {"cleared", "set"}, "cleared/set"));
    return o.result();
}

int jbod_i2c_error_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    // A p0 of 255 marks a bus reset, where p1 is a bus number and not a location, so it must leave
    // before the code below reads p1 and p2 as location and component.
    if (P(0) == 255) {
        i2c_reset(o, jev);
        return o.result();
    }
    o.add("I2C error on %s.", pick(P(0), {"read", "write"}, "unspecified operation"));
    // The component code has meaning only together with the location in p1: 160 is "EEPROM" on the
    // midplane and "EEPROM A" on the FCAL.
    unsigned c = P(2);
    switch (P(1)) {
    case 0:
        o.add(" Component is %s on the midplane.", c == 128   ? "VSC055 or SSC050"
                                                   : c == 160 ? "EEPROM"
                                                              : "an unknown component");
        break;
    case 1: o.add(" Component is %s.", dsb_component(c)); break;
    case 2:
        o.add(" Component is %s on the FCAL.", c == 160   ? "EEPROM A"
                                               : c == 168 ? "EEPROM B"
                                                          : "an unknown component");
        break;
    default: o.add(" Component is unknown.");
    }
    return o.result();
}

int jbod_lip_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    // p0 selects the kind of entry: a LIP sent by the firmware, a LILP received, or a LILP
    // timeout. A value above 2 adds no text, which leaves the sentence empty.
    switch (P(0)) {
    case 0:
        o.add("%s.",
              pick(P(1),
                   {"Cage firmware initiated a LIP", "Cage firmware initiated a LIP to notify hba",
                    "Cage firmware initiated a LIP due to a DSB being bypassed",
                    "Cage firmware initiated a LIP due to a DSB removal",
                    "Cage firmware initiated a LIP due to a host request",
                    "Cage firmware initiated a LIP because an internal flag was set by fault isolation, LIP "
                    "timeout, or loop change processing"},
                   "Cage firmware initiated a LIP for unknown reasons"));
        break;
    case 1:
        o.add("%s. Map type is %s, number of devices on the loop is %d.",
              pick(P(1), {"LILP received by loop map receiver", "LILP received by loop map test"},
                   "LILP received"),
              pick(P(2),
                   {"LILP/LIRP generated", "manually generated (LILP/LIRP not supported by all ports)",
                    "manually generated (error during LILP/LIRP)"},
                   "unknown"),
              P(3));
        break;
    case 2:
        // The timeout is p2 and p3, high byte first: 0x07 and 0xD0 make 2000. p1 is not used in
        // this case.
        o.add("Cage firmware detected a LILP timeout.  The timeout value is %d.", P(2) << 8 | P(3));
        break;
    default: break;
    }
    return o.result();
}

int jbod_wwn_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    // The table row is the complete message, so no period is added. It goes through "%s" so that a
    // percent sign in it would not be taken as a format.
    o.add("%s", jbod_row(jbod_txt_wwn_msgs, P(0)));
    return o.result();
}

// p0 tells which state machine changed, and the codes in p1 and p2 are looked up in lists of that
// machine: p1 = 1 is "Internal fault isolation" for p0 = 0 but "Validate HD WWN phase" for p0 = 1.
// The numbers are printed beside the names because several spinup phases share one text and
// unknown codes have none. A p0 above 1 prints no codes.
int jbod_state_change_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    if (P(0) == 0)
        o.add("Fault isolation state change. New state is %d (%s). Reason for state change is %d (%s).", P(1),
              pick(P(1),
                   {"Not in fault isolation", "Internal fault isolation", "External fault isolation",
                    "Reopen fault isolation"},
                   "Unknown"),
              P(2),
              pick(P(2), {"LIP timeout",  "Monitor loop",   "Spinup fail", "Spinup test ready",
                          "Reopen fail",  "Reopen timeout", "Monitor",     "Reopen 0",
                          "Reopen 1",     "Reopen 2",       "Reopen 3",    "Connector 0",
                          "Connector 1",  "Connector 2",    "Connector 3", "Internal",
                          "Generate LIP", "Idle",           "Jack",        "LM Receiver 0",
                          "LM Receiver 1"},
                   "Unknown"));
    else if (P(0) == 1)
        o.add("Spinup state change. New state is %d (%s). Reason for state change is %d (%s).", P(1),
              pick(P(1),
                   {"HD WWN phase", "Validate HD WWN phase", "HD ALPA phase", "Test HD ready phase",
                    "Validate HD WWN phase", "Validate HD WWN phase", "Validate HD WWN phase"},
                   "Unknown phase"),
              P(2),
              pick(P(2),
                   {"HD WWN", "Valid HD WWN 0", "Valid HD WWN 1", "Valid HD WWN 2", "Idle 0", "Idle 1",
                    "Test HD ready", "HD spinup", "Logout", "Loop receiver 0", "Loop receiver 1"},
                   "Unknown"));
    else
        o.add("Unknown state change event.");
    return o.result();
}

int lbod_speed_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    // Any nonzero p1 means loop A, and only 0 means loop B.
    o.add("Mag %d Loop %s detected 2GB signal.", P(0), P(1) != 0 ? "A" : "B");
    return o.result();
}

int jbod_panic_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    // The cause is p0 and the count p1; the value in parentheses is the 32-bit big-endian number
    // that begins at p2, directly after the count.
    o.add("Firmware panic due to %s. Panic count is %d (0x%x).", jbod_row(jbod_txt_panic_causes, P(0)), P(1),
          jbod_be32(jev, 2));
    return o.result();
}

int jbod_scsi_sense_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    // All five values are printed as raw hex with no names, so no lookup can fail here: p2 = 5, p3
    // = 0x24, p4 = 0 ends the line with 0x05/0x24/0x00.
    o.add("SCSI Sense ALPA (0x%x) SCSI Cmd (0x%x) 0x%02x/0x%02x/0x%02x", P(0), P(1), P(2), P(3), P(4));
    return o.result();
}

int jbod_init_log_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    o.add("Log Initialized (took %d secs %d ticks)", P(0), (P(1) * 8) | (P(2) * 4) | (P(3) * 2) | P(4));
    return o.result();
}

int jbod_hd_fcport_ready_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    // p2 is skipped. A nonzero p3 means port A, and p4 = 0 puts in "Not": magazine 2, drive 5 with
    // p3 and p4 both 0 gives "Mag 2 Drive 5 FC Port B Not Ready".
    o.add("Mag %d Drive %d FC Port %s %s Ready", P(0), P(1), P(3) != 0 ? "A" : "B", P(4) != 0 ? "" : "Not");
    return o.result();
}

} // extern "C"
