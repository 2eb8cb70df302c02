/*
 * Decoders of the loop-switch enclosures' log entries: invalid requests
 * (id 13) and ids 49 to 61 (FCAL and SFP changes, PMC errors, invalid
 * commands, POST results, FPGA, flash and LM87 errors, ESI channels,
 * bypasses, loop actions and errors, the scheduler).
 */
#include <string.h>

#include "em_jbod_impl.h"

namespace {

// Turns the bytes of one loop-switch log entry into a line of text in the caller's buffer. Each
// decoder wraps the buffer in a jbod_out, reads entry bytes through P, takes the wording from
// tables, appends the pieces with add and hands back result(). A selector byte usually decides
// which of the later bytes are read and how, so the same position can mean different things within
// one decoder. Nothing is kept between calls. P expands to code that uses a variable named jev, so
// it works only where one is in scope.
#define P(i) jbod_p(jev, i)

constexpr unsigned lbod_src_ses = 2;
// Runs parallel to bypass_names: entry i here is the mask for text i there, so both arrays must be
// changed together. The order also sets priority, because lbod_bypass_to_str stops at the first
// mask that matches.
constexpr qor_u32 bypass_bits[] = {0x10,  0x20,   0x40,   0x80,   0x100,  0x200,  0x400,
                                   0x800, 0x1000, 0x2000, 0x4000, 0x8000, 0x10000};
constexpr const char *bypass_names[] = {" HALVEX",    " JACK",      " DLOL",    " DLOL Con", " DLOL Tot",
                                        " DInit Con", " DInit Tot", " LIP Con", " ErrBit",   " BypassB",
                                        " Fault Inj", " FW",        " OnlpFail"};

/* "Mag " or "Disk" requests: subdevice, action and action code words. */
void ses_request(jbod_out &o, const jdev_t *jev, const char *dev)
{
    // These limits guard the two-level table lookups below. Values outside them fall through to
    // the last form, which prints the raw numbers.
    bool in_range = P(4) < 6 && P(5) < 3;
    // The comparison needs the exact table text, including the blank after "Mag". Any other
    // spelling ends in the raw form.
    if (strcmp(dev, "Mag ") == 0 && in_range)
        o.add(" #%x %-5s %-5s.", P(3), jbod_txt_lbod_mag_acts[P(4)], jbod_txt_lbod_mag_act_codes[P(4)][P(5)]);
    else if (strcmp(dev, "Disk") == 0 && in_range)
        o.add(" %x:%x %-5s %-5s.", (P(3) & 12) >> 2, P(3) & 3, jbod_txt_lbod_disk_acts[P(4)],
              jbod_txt_lbod_disk_act_codes[P(4)][P(5)]);
    else
        o.add(" subdev=%x act=%x actCode=%x.", P(3), P(4), P(5));
}

} // namespace

extern "C" {

/* The firmware's event name is not necessarily terminated: at most its
 * 12 bytes are printed. */
int lbod_inval_req_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    const char *src = jbod_row(jbod_txt_lbod_src, P(0));
    o.add("%.12s: %s", jev->jdev_etxt, src);
    // Only source 2 carries a device and an action. For every other source, byte 1 is printed as
    // the remote id and the line ends here.
    if (P(0) != lbod_src_ses) {
        o.add(" remote_id=%x.", P(1));
        return o.result();
    }
    // The "unknown" text matches neither name tested in ses_request, so such a request prints its
    // subdevice and action as plain numbers.
    const char *dev = P(2) > 2 ? "unknown" : jbod_row(jbod_txt_lbod_dev, P(2));
    o.add(" %s", dev);
    ses_request(o, jev, dev);
    return o.result();
}

int lbod_fcal_chg_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    o.add("FCAL%x %s.", P(1), jbod_row(jbod_txt_fcal_events, P(0)));
    return o.result();
}

int lbod_sfp_chg_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    o.add("FCAL%x SFP%x %s.", P(1), P(2), jbod_row(jbod_txt_sfp_events, P(0)));
    return o.result();
}

int lbod_pmc_err_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    if (P(0) == 1) {
        // The last address part joins two bytes, high one first: 0x12 and 0x05 print as 1205.
        o.add("I2C error on %s. Component is %s (%x.%x.%x)", P(1) != 0 ? "write" : "read",
              jbod_row(jbod_txt_pmc_by_i2c, P(2)), P(2), P(3), P(4) << 8 | P(5));
        // Bytes 6 and 7 are shown only for a write; a read ends after the address.
        if (P(1) != 0)
            o.add(", Data %02x", P(6) << 8 | P(7));
        o.add(".");
    } else if (P(0) == 2) {
        o.add("%s PMC %d Revision %d not supported.", jbod_row(jbod_txt_pmc_by_id, P(1)), P(1), P(2));
    } else {
        o.add("Unknown.");
    }
    return o.result();
}

int lbod_inval_cmd_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    // The tag is stored low byte first: bytes 0x34 and 0x12 print as 1234.
    o.add("Invalid Command. tag %04x dev_type %02x dev_num %02x [cmd %02x parm %02x].", P(0) | P(1) << 8,
          P(2), P(3), P(4), P(5));
    return o.result();
}

int lbod_post_results_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    // Result 0 prints as a pass and 16 as "[NI]", both without details. Any other result prints
    // its number and four detail bytes, for example "3 00010203."
    const char *test = jbod_row(jbod_txt_post_tests, P(0));
    if (P(1) == 0)
        o.add("PASS POST %s", test);
    else if (P(1) == 16)
        o.add("[NI] POST %s", test);
    else
        o.add("POST %s %d %02x%02x%02x%02x.", test, P(1), P(2), P(3), P(4), P(5));
    return o.result();
}

int lbod_fpga_err_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    char prefix[16] = "", text[16];
    // err points either at this local buffer or at a table text, so text must stay alive until the
    // add below.
    const char *err = text;
    if (P(1) < JBOD_ESI_ERRORS_ROWS) {
        if (jbod_txt_esi_errors[P(1)].flag)
            snprintf(prefix, sizeof prefix, "ESI%d ", P(0) & 1);
        err = jbod_txt_esi_errors[P(1)].text;
    } else {
        snprintf(text, sizeof text, "%02X", P(1));
    }
    // Byte 0 holds two values: bit 0 is the ESI number, used only for errors whose row has its
    // flag set, and the remaining bits pick the FPGA name. A value of 5 gives row 2 and "ESI1 ".
    o.add("Midplane %s %s%s: %02x.", jbod_row(jbod_txt_fpga_names, P(0) >> 1), prefix, err, P(2));
    return o.result();
}

int lbod_flash_err_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    if (P(0) == 0)
        o.add("Midplane Flash write disabled IRQs");
    else
        o.add("unknown %02x", P(0));
    return o.result();
}

int lbod_lm87_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    // The format helper takes its value as text, so both a looked-up name (kinds 3 and up) and a
    // plain number are first written here.
    char value[32];
    if (P(0) >= 3)
        snprintf(value, sizeof value, "%s", findtext(lbod_lm87_table, P(1)));
    else
        snprintf(value, sizeof value, "%d", P(1));
    char text[128];
    jbod_txt_lm87_formats(text, sizeof text, P(0), "Midplane LM87", value);
    // The finished text goes through "%s" so that a percent sign in it is not read as a format.
    o.add("%s", text);
    return o.result();
}

int lbod_esi_hw_err_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    char suffix[48] = "";
    // Only error 6 has a duration, counted in minutes. 119 prints as "119 minutes", while 150
    // prints as "2 hours" because the division drops the rest.
    if (P(1) == 6) {
        qor_u32 m = jbod_be32(jev, 2);
        if (m >= 120)
            snprintf(suffix, sizeof suffix, " for %d %s", static_cast<int>(m / 60), "hours");
        else
            snprintf(suffix, sizeof suffix, " for %d %s", static_cast<int>(m), "minutes");
    }
    o.add("Midplane ESI channel %d has failed: %s%s", P(0), jbod_row(jbod_txt_esi_hw_errors, P(1)), suffix);
    return o.result();
}

int lbod_bypass_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    // The low four bits choose how the place is printed and the high bits describe its state. 0x12
    // means kind 2 with flag 1; a byte 1 of 0x31 then prints "FCAL3 SFP1".
    unsigned kind = P(0) & 15, flags = P(0) >> 4;
    qor_u32 reasons = jbod_be32(jev, 8);
    if (kind == 1)
        o.add("Magazine %d, drive %d, loop %s ", P(1) >> 4, P(1) & 15, (P(2) & 1) ? "B" : "A");
    else if (kind == 2)
        o.add("FCAL%d SFP%d ", P(1) >> 4, P(1) & 15);
    else
        o.add("PMC %d:%02d ", P(1), P(2));
    // With flag 1 clear there is no bypass to explain, so the line ends after the place, with
    // "Onloop" added if flag 2 is set.
    if (!(flags & 1)) {
        if (flags & 2)
            o.add("Onloop");
        return o.result();
    }
    o.add("Byp(0x%x)", P(5));
    if (flags & 16) {
        o.add(" Disk HW");
    } else if (flags & 4) {
        o.add(" DLOL 0x%02x%02x", P(5), P(6));
    } else {
        // Only the lowest listed bit is named: reasons 0x60 prints " JACK" and not " DLOL". If no
        // listed bit is set, as with 0x8, the loop runs out and the raw value is printed.
        for (size_t i = 0; i < sizeof bypass_bits / sizeof bypass_bits[0]; i++)
            if (reasons & bypass_bits[i]) {
                o.add("%s", bypass_names[i]);
                return o.result();
            }
        o.add(" (0x%x)", reasons);
    }
    return o.result();
}

int lbod_loop_act_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    // A nonzero byte 1 makes byte 0 a row of the split-loop names; otherwise byte 0 just selects A
    // or B.
    const char *loop = P(1) != 0 ? jbod_row(jbod_txt_split_loops, P(0)) : P(0) != 0 ? "B" : "A";
    o.add("Loop %s down for %d secs. %s", loop, P(3), jbod_row(jbod_txt_loop_actions, P(2)));
    return o.result();
}

int lbod_loop_err_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    // The place is built first because all three forms share the sentence below. snprintf cuts it
    // to 63 characters if a name is long.
    char place[64];
    if (P(0) == 1)
        snprintf(place, sizeof place, "Magazine %d, drive %d, loop %s", P(2), P(3), P(4) != 0 ? "B" : "A");
    else if (P(0) == 2)
        snprintf(place, sizeof place, "FCAL%d SFP%d", P(2), P(3));
    else
        snprintf(place, sizeof place, "%s PMC %d:%02d", jbod_row(jbod_txt_pmc_by_id, P(2)), P(2), P(3));
    o.add("%s offloop because of firmware %s threshold (0x%02x%02x%02x%02x)", place,
          jbod_row(jbod_txt_pmc_thresh_errors, P(1)), P(5), P(6), P(7), P(8));
    return o.result();
}

int lbod_sched_err_to_str(jdev_t *jev, char *buf, int maxlen)
{
    jbod_out o(buf, maxlen);
    o.add("Task %d ", P(1));
    if (P(0) == 0) {
        o.add("pinned by");
        // Up to four numbers are listed and zero bytes are skipped: 0, 5, 0, 9 prints " 5 9".
        for (int i = 4; i <= 7; i++)
            if (P(i) != 0)
                o.add(" %d", P(i));
    } else if (P(0) == 1) {
        o.add("pinned for %d ms", static_cast<int>(jbod_be32(jev, 4)));
    } else {
        // Byte 4 is the lowest here, so 1, 2, 0, 0 prints as 00000201. The cast keeps the shift of
        // the top byte out of the sign bit of an int.
        qor_u32 le = P(4) | P(5) << 8 | P(6) << 16 | static_cast<qor_u32>(P(7)) << 24;
        o.add("unknown event %02x %02x %08x\n", P(2), P(3), le);
    }
    return o.result();
}

} // extern "C"
