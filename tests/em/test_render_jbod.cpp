// Enclosure firmware log entries: every decoder's sentence, the clamped
// value tables, the headline of an entry, the configuration errors and the
// duplicate test.
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "em_jbod.h"
#include "em_render.h"
#include "em_test_event.h"
#include "qor_jbod.h"
#include "qor_test_death.h"

namespace {

// Builds a log entry from cage 4 with fixed defaults. The list p fills the parameter bytes from
// the front, and the ones not listed stay 0, which is why a short list for id 12 prints a CDB of
// ten 00 bytes.
jdev_t entry(int id, std::vector<int> p, qor_u32 kind = 1, const char *etxt = "EVT")
{
    jdev_t j{};
    evt_init(&j.hdr, EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_JBOD_JTYPE, sizeof j);
    j.jdev_err_code = static_cast<qor_u16>(id);
    j.jdev_err_flag = 2;
    j.jdev_jbodid = 4;
    j.jdev_jb_type = kind;
    j.jdev_time = 100;
    j.jdev_isA = 1;
    j.jdev_lpid[0] = 10; // 0:1:2
    // Marks the other three ports as absent; the headline for JB_LBOD prints them as "- - -".
    j.jdev_lpid[1] = j.jdev_lpid[2] = j.jdev_lpid[3] = 0xFFFC;
    // Copies no terminator, so a 12-character text fills the field completely, as the firmware can
    // do. Shorter texts end in the zeros of the initialiser.
    memcpy(j.jdev_etxt, etxt, strnlen(etxt, JDEV_ETXT_LEN));
    // There is no bound check here, so p must not be longer than jdev_para. The longest lists in
    // the tests have 12 values.
    for (size_t i = 0; i < p.size(); i++)
        j.jdev_para[i] = static_cast<qor_u8>(p[i]);
    return j;
}

// Calls the decoder of the entry directly and returns its sentence without headline or raw values.
std::string sentence(jdev_t j)
{
    char buf[MAX_EVT_DATA_STRLEN];
    int id = j.jdev_err_code;
    // The range is tested before the table is indexed. Ids past the end and ids with an empty slot
    // both go to the fallback, whose text begins with "ID code:".
    jbod_evt_fn_t fn =
        id < JBOD_EVENT_FNS && jbod_events_fns[id].fn ? jbod_events_fns[id].fn : jbodevt_undef_to_str;
    int n = fn(&j, buf, sizeof buf);
    // The string is built from the returned count rather than the terminator, so a decoder that
    // reports a wrong length fails the comparison. A negative result becomes "<-1>", as with id 28
    // and map type 3.
    return n < 0 ? "<-1>" : std::string(buf, static_cast<size_t>(n));
}

// Takes the full route through type_info_table, so the result has the headline, the sentence and
// the raw values.
std::string text_of(jdev_t j)
{
    char buf[MAX_EVT_DATA_STRLEN] = "";
    type_info_table[EVT_JBOD_JTYPE].evt_conv_fn(&j.hdr, buf);
    return buf;
}

// Short name for the second enclosure kind in the rows below. The kind can change the sentence: id
// 15 names the port for this kind and leaves it out for the default.
constexpr int L = JB_LBOD;

// Holds at least one row for every decoder, and many rows with values beyond the name tables,
// which must give an "unknown" text instead of reading outside the table.
TEST(EmJbod, EveryDecoder)
{
    // The row for id 2 prints a calendar time, so the zone is fixed and made effective before any
    // decoder runs.
    setenv("TZ", "UTC", 1);
    tzset();
    struct {
        // Byte order differs between ids: for id 2 the bytes 0, 0, 0, 60 mean 60 seconds, with the
        // highest byte first, while for id 52 the bytes 0x34, 0x12 print as tag 1234. Some bytes
        // hold two numbers: 0x23 under id 24 is magazine 2, disk 3.
        jdev_t j;
        // Whole divisions drop the remainder: for id 57 a value of 150 minutes is expected as "2
        // hours", while 90 stays "90 minutes".
        const char *want;
    } cases[] = {
        {entry(1, {3, '2', '.', '1', 0, 0, 2, 2}), "Hard reset by user (2.1) nightly."},
        {entry(1, {99, 'a', 'b', 'c', 'd', 'e', 99, 9}), "Unknown reset by unknown source (abcde) unknown."},
        {entry(2, {0, 0, 0, 60}), "Time has been set to Thu Jan  1 00:01:00 1970\n (0x3C)."},
        {entry(3, {2, 2}), "Fan at position 2 has failed."},
        {entry(3, {2, 1}), "Above normal temperature detected by the cage."},
        {entry(4, {0, 1, 200}), "Power supply at position 1 is in an unknown state."},
        {entry(4, {13, 1, 3, 2}), "Power supply fan at position 1 has failed (12V)."},
        {entry(5, {1, 1}), "Power supply AC at position 1 has failed."},
        {entry(6, {1, 2, 0}), "New loop state for connector 2 is open.  Got fibre signal at connector."},
        {entry(6, {0, 2, 4}), "New loop state for connector 2 is closed.  Loop is down."},
        {entry(6, {5, 2, 9}), "New loop state for connector 2 is unknown.  Unknown reason code."},
        {entry(7, {1}), "Split loop."},
        {entry(8, {2, 3, 1}), "DSB number 3, loop A is ready."},
        {entry(8, {99, 3, 9}), "DSB number 3, loop?? (9) is reporting an unknown state."},
        {entry(9, {5, 1, 2, 0}), "Drive state for magazine 1, drive 2 is ready (spun up, onloop)."},
        {entry(10, {2, 0, 0, 1, 9, 0xAB}), "HALVEX command. Cage 01 Set time AB (00 01 09 AB)."},
        {entry(10, {2, 0, 2, 1, 7, 0}), "HALVEX command. Disk 01 Probe esi 00 (02 01 07 00)."},
        {entry(10, {1, 0xE8, 0x12, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
         "SCSI command. Cage role is target. Remote device ALPA is 0xE8. SCSI CDB is 12 01 02 03 04 05 06 07 "
         "08 09."},
        {entry(11, {2, 3}),
         "Firmware download has been aborted because the new firmware is an incorrect version for "
         "this cage type."},
        {entry(11, {4, 9}), "A firmware download packet error occurred due to an unknown cause."},
        {entry(11, {3}), "Firmware download is in an unknown state."},
        {entry(12, {7, 1}),
         "Invalid SCSI CDB. Cage role is unknown. Remote device ALPA is 0x1. SCSI CDB is 00 00 00 "
         "00 00 00 00 00 00 00."},
        {entry(13, {0, 0x1F}, L, "INVREQ"), "INVREQ: initiator remote_id=1f."},
        {entry(13, {2, 0, 1, 5, 2, 1}, L, "INVREQ"), "INVREQ: ses Mag  #5 Both  Auto ."},
        {entry(13, {2, 0, 2, 13, 5, 2}, L, "INVREQ"), "INVREQ: ses Disk 3:1 Spin  Up   ."},
        {entry(13, {2, 0, 7, 1, 2, 3}, L, "INVREQ"), "INVREQ: ses unknown subdev=1 act=2 actCode=3."},
        {entry(14, {0, 0x10, 0x28}),
         "Command aborted. Cage role is initiator. Remote device ALPA is 0x10. Byte 0 of "
         "SCSI CDB is 28."},
        {entry(15, {1, 3}, L), "Port 3 Acquired loop sync."},
        {entry(15, {0, 3}), "Lost loop sync."},
        {entry(16, {0, 0, 0, 0xF7, 0, 0, 1, 0, 0, 0, 0, 1}),
         "LIP detected with value 0xF7. LIP count is 256. Device that generated the LIP is cage CPU."},
        {entry(16, {0xF8, 1, 5, 0, 0, 2, 3, 1}, L),
         "LIP F8 detected on Mag 2 Disk 3 Loop B0. LIP count is 5."},
        {entry(16, {0, 9, 5, 1, 2}, L), "LIP detected on PMC 1:02. LIP count is 5."},
        {entry(17, {}), "Table start."},
        {entry(18, {}), "Table stop."},
        {entry(19, {1, 2}), "Error during EEPROM log initialization. Write is stale."},
        {entry(20, {2, 1, 3, 2}),
         "Fault isolation log. No external connector problem detected. Connector number is "
         "1. Request to close all connectors. Currently, connector 1 is open, 0 is closed."},
        {entry(20, {23, 0x2F, 1, 2, 3}),
         "Fault isolation log. Device is OK. Magazine 2. 258 ticks since last LIP. "
         "Number of LIPS is 3."},
        {entry(20, {17, 4, 0, 5}),
         "Fault isolation log. LIP succeeded - all devices bypassed. Number of LIP retries "
         "is 4. 5 ticks since last LIP."},
        {entry(21, {0}), "Poll ALPA test indicates that the FC loop is bad."},
        {entry(22, {1, 0, 1, 0}), "Too much time (256 ticks) outside the cage firmware idle function."},
        {entry(23, {}), "User defined cage log event."},
        {entry(24, {2}, L), "Fault injection: injected."},
        {entry(24, {1, 0x23}), "Fault injection on magazine 2, disk 3 set."},
        {entry(27, {255, 15, 3, 1}), "Reset all I2C buses due to Consecutive errors by Host Command"},
        {entry(27, {1, 1, 134}), "I2C error on write. Component is DSB 3."},
        {entry(27, {0, 2, 168}), "I2C error on read. Component is EEPROM B on the FCAL."},
        {entry(28, {1, 0, 1, 12}),
         "LILP received by loop map receiver. Map type is manually generated (LILP/LIRP not "
         "supported by all ports), number of devices on the loop is 12."},
        {entry(28, {2, 0, 1, 1}), "Cage firmware detected a LILP timeout.  The timeout value is 257."},
        {entry(28, {3}), "<-1>"},
        {entry(29, {7}), "Unknown WWN log entry."},
        {entry(30, {0, 2, 19}),
         "Fault isolation state change. New state is 2 (External fault isolation). Reason for "
         "state change is 19 (LM Receiver 0)."},
        {entry(30, {1, 6, 10}),
         "Spinup state change. New state is 6 (Validate HD WWN phase). Reason for state change "
         "is 10 (Loop receiver 1)."},
        {entry(31, {2, 1}), "Mag 2 Loop A detected 2GB signal."},
        {entry(32, {40, 3, 0, 0, 1, 0}), "Firmware panic due to unknown reasons. Panic count is 3 (0x100)."},
        {entry(34, {1, 2, 3, 4, 5}), "SCSI Sense ALPA (0x1) SCSI Cmd (0x2) 0x03/0x04/0x05"},
        {entry(35, {4, 1, 1, 0, 1}), "Log Initialized (took 4 secs 13 ticks)"},
        {entry(36, {1, 2, 0, 1, 0}), "Mag 1 Drive 2 FC Port A Not Ready"},
        {entry(49, {99, 1}, L), "FCAL1 Unknown event."},
        {entry(50, {4, 0, 1}, L), "FCAL0 SFP1 RX Loss."},
        {entry(51, {1, 1, 5, 2, 1, 2, 0xAB, 0xCD}, L),
         "I2C error on write. Component is FCAL1 (5.2.102), Data abcd."},
        {entry(51, {2, 7, 3}, L), "FCAL1 PMC 7 Revision 3 not supported."},
        {entry(51, {0}, L), "Unknown."},
        {entry(52, {0x34, 0x12, 1, 2, 3, 4}, L),
         "Invalid Command. tag 1234 dev_type 01 dev_num 02 [cmd 03 parm 04]."},
        {entry(53, {13, 0}, L), "PASS POST SRAM Test"},
        {entry(53, {99, 16}, L), "[NI] POST Unknown Test"},
        {entry(53, {1, 2, 0xA, 0xB, 0xC, 0xD}, L), "POST Cache Init 2 0a0b0c0d."},
        {entry(54, {3, 5, 0x7}, L), "Midplane FPGA_R ESI1 TX FIFO Loopback failure: 07."},
        {entry(54, {9, 20, 0x7}, L), "Midplane FPGA_? 14: 07."},
        {entry(54, {0, 1, 0}, L), "Midplane FPGA_L FPGA Downrev: 00."},
        {entry(55, {3}, L), "unknown 03"},
        {entry(56, {4, 9}, L), "Midplane LM87 voltage/temperature over limit (12V)"},
        {entry(56, {2, 45}, L), "Midplane LM87 temperature 45 C"},
        {entry(56, {9, 1}, L), "Midplane LM87 unknown"},
        {entry(57, {1, 6, 0, 0, 0, 150}, L), "Midplane ESI channel 1 has failed: No Traffic for 2 hours"},
        {entry(57, {1, 6, 0, 0, 0, 90}, L), "Midplane ESI channel 1 has failed: No Traffic for 90 minutes"},
        {entry(58, {0x11, 0x23, 1, 0, 0, 5, 0, 0, 0, 0, 0, 0x40}, L),
         "Magazine 2, drive 3, loop B Byp(0x5) DLOL"},
        {entry(58, {0x52, 0x12, 0, 0, 0, 1, 2}, L), "FCAL1 SFP2 Byp(0x1) DLOL 0x0102"},
        {entry(58, {0x13, 1, 2, 0, 0, 9, 0, 0, 0, 0, 0, 1}, L), "PMC 1:02 Byp(0x9) (0x1)"},
        {entry(58, {0x23, 1, 2}, L), "PMC 1:02 Onloop"},
        {entry(59, {2, 1, 4, 30}, L), "Loop A1 down for 30 secs. Reset PMC"},
        {entry(59, {1, 0, 99, 30}, L), "Loop B down for 30 secs. Unknown action performed"},
        {entry(60, {3, 16, 1, 2, 0, 1, 2, 3, 4}, L),
         "Midplane PMC 1:02 offloop because of firmware LIP Short threshold "
         "(0x01020304)"},
        {entry(60, {1, 15, 1, 2, 1}, L),
         "Magazine 1, drive 2, loop B offloop because of firmware Undefined threshold "
         "(0x00000000)"},
        {entry(60, {2, 30, 1, 2}, L),
         "FCAL1 SFP2 offloop because of firmware Unknown threshold (0x00000000)"},
        {entry(61, {0, 5, 0, 0, 1, 0, 3, 0}, L), "Task 5 pinned by 1 3"},
        {entry(61, {1, 5, 0, 0, 0, 0, 1, 0}, L), "Task 5 pinned for 256 ms"},
        {entry(61, {2, 5, 1, 2, 1, 0, 0, 0}, L), "Task 5 unknown event 01 02 00000001\n"},
        {entry(25, {}, 1, "ID25"), "ID code: 25, Flags: 2, ID String: ID25."},
        {entry(40, {}, 1, "TWELVECHARSX"), "ID code: 40, Flags: 2, ID String: TWELVECHARSX."},
        {entry(100, {}, 1, "A\x07Z"), "ID code: 100, Flags: 2, ID String: (BAD CHAR PRESENT 0x07)."},
    };
    // One flag per table slot, set when a row with that id has been run.
    std::vector<bool> seen(JBOD_EVENT_FNS);
    for (auto &c : cases) {
        EXPECT_EQ(sentence(c.j), c.want) << "id " << c.j.jdev_err_code;
        // Ids past the table, used to reach the fallback, have no flag to set.
        if (c.j.jdev_err_code < JBOD_EVENT_FNS)
            seen[c.j.jdev_err_code] = true;
    }
    // Fails for a decoder that no row exercises, so a new entry in jbod_events_fns needs a row
    // above. Empty slots are passed over.
    for (int id = 0; id < JBOD_EVENT_FNS; id++) {
        if (jbod_events_fns[id].fn != nullptr) {
            EXPECT_TRUE(seen[id]) << "decoder " << id << " has no row";
        }
    }
}

// Checks the text around the sentence, first with the default kind and then with JB_LBOD. The zone
// is fixed because the second headline prints a date.
TEST(EmJbod, Headline)
{
    setenv("TZ", "UTC", 1);
    tzset();
    auto j = entry(23, {});
    // The largest value that fits in 16 bits, here expected as seconds from boot.
    j.jdev_time = 65535;
    EXPECT_EQ(text_of(j),
              "cage4-A, port 0:1:2, cage time 65535 seconds from boot\n. User defined cage log event. "
              "Internal parameters: 0x0017 0x0002 00 00 00 00 00 00 00 00 00 00 00 00.");
    // One second more is expected as a date: 65536 seconds are 18 hours, 12 minutes and 16 seconds
    // after midnight. The kind changes as well, which drops the "-A" and lists all four ports.
    j.jdev_time = 65536;
    j.jdev_jb_type = JB_LBOD;
    EXPECT_EQ(text_of(j),
              "cage4, port 0:1:2 - - -, cage time 1970-01-01 18:12:16 UTC. User defined cage log event. "
              "Internal parameters: 0x0017 0x0002 00 00 00 00 00 00 00 00 00 00 00 00.");
    // The decoder returns -1 for this map type. The text must end after the headline, with no raw
    // values following.
    auto failed = entry(28, {3});
    EXPECT_EQ(text_of(failed), "cage4-A, port 0:1:2, cage time 100 seconds from boot\n. ")
        << "a sentence that fails leaves the headline";
    // "Table start." would fit, but the raw values alone take more than 40 characters, and the
    // caller must get -1 rather than a count for a cut text.
    char small[40];
    auto ok = entry(17, {});
    EXPECT_EQ(jbodevt_to_str(&ok, small, sizeof small), -1) << "the raw values do not fit";
    // An invalid request prints the firmware's unterminated name within its 12 bytes.
    auto req = entry(13, {0, 1}, L, "ABCDEFGHIJKL");
    // Fills the parameters with the letter A so that they hold no zero that could end an overlong
    // read. The first one is then set back to 0, which selects the initiator sentence, and the
    // second prints as 41.
    memset(req.jdev_para, 0x41, sizeof req.jdev_para);
    req.jdev_para[0] = 0;
    EXPECT_EQ(sentence(req), "ABCDEFGHIJKL: initiator remote_id=41.");
}

// Formats one configuration event under several error codes.
TEST(EmJbod, ConfigurationErrors)
{
    jconf_t c{};
    evt_init(&c.hdr, EVT_SEV_MAJOR, EVT_ALERT_CLASS, EVT_INVAL_CAGE_CONF, sizeof c);
    c.jc_jbodid = 2;
    c.jc_jbodwwn = 0x50050CC1ULL;
    // Port numbers pack three parts worth 128, 8 and 1. 10 is 0, 1 and 2, shown as 0:1:2; 0x0199
    // is 409, or 3 * 128 + 3 * 8 + 1, shown as 3:3:1.
    c.jc_plid = 10;
    c.jc_clid = 0x0199;
    c.jc_max_chain_len = 4;
    // Changes the shared event on each call, so the code and length of the last call stay in c for
    // the check at the end of the test.
    auto text = [&](qor_u32 code, qor_u32 len = sizeof(jconf_t)) {
        c.jc_ercode = code;
        c.hdr.total_len = len;
        char buf[MAX_EVT_DATA_STRLEN] = "";
        jbodconf2str(&c.hdr, buf);
        return std::string(buf);
    };
    EXPECT_EQ(text(1), "Cage 2 (wwn 0x0000000050050CC1) is not directly attached to node on either loop");
    EXPECT_EQ(text(4), "More than 4 cages reported on port 0:1:2");
    // With a length of 144 the chain limit counts as absent: the text shows 2, although the field
    // still holds the 4 set above.
    EXPECT_EQ(text(4, 144), "More than 2 cages reported on port 0:1:2");
    EXPECT_EQ(text(6), "Port B of cage 2 (wwn 0x0000000050050CC1) on both ports 0:1:2 and 3:3:1");
    EXPECT_EQ(text(9), "Unknown cage configuration error code 9");
    // Runs on the event as the unknown code 9 left it, and the name is still made from the cage
    // number.
    EXPECT_EQ(parseable(&c.hdr), "hw_cage:2");
}

// Two entries count as the same alert when their id and parameters agree. Here b differs from a in
// time and port alone, while c differs in one parameter.
TEST(EmJbod, Duplicates)
{
    auto a = entry(32, {1, 2}), b = entry(32, {1, 2}), c = entry(32, {1, 3});
    b.jdev_time = 99999;
    b.jdev_lpid[0] = 11;
    EXPECT_TRUE(evt_is_duplicate_alert(&a.hdr, &b.hdr)) << "time and ports are not compared";
    EXPECT_FALSE(evt_is_duplicate_alert(&a.hdr, &c.hdr));
    // Packs a type 913 event with a free choice of cage and time; the remaining fields are equal,
    // so a difference in the result comes from one of those two. The caller owns the returned
    // event.
    auto panic = [](qor_u32 cage, const char *time) {
        return packed(913, {u(cage), s("-A"), s("0:1:2"), s(time), u(1, CONVT_UINT32), u(3), u(0x100),
                            s("0x0020"), s("0x0002"), s("01")});
    };
    evt_t *p1 = panic(4, "t1"), *p2 = panic(4, "t2"), *p3 = panic(5, "t1");
    EXPECT_TRUE(evt_is_duplicate_alert(p1, p2)) << "the packed cage time is not compared";
    EXPECT_FALSE(evt_is_duplicate_alert(p1, p3));
    // The length must still be the one set by packing, since it is handed to evt_free as the size.
    for (evt_t *e : {p1, p2, p3})
        evt_free(e, e->total_len);
}

// Runs the table generator as a separate process on small broken tables. Each run must fail, name
// the file and line, and write no output.
TEST(EmJbod, GeneratorRefusesBadTables)
{
    namespace fs = std::filesystem;
    // The process id keeps test runs going on at the same time out of each other's directory.
    fs::path dir = fs::temp_directory_path() / ("jbod_gen_" + std::to_string(getpid()));
    fs::create_directories(dir);
    struct {
        const char *rows, *message;
    } cases[] = {
        {"== a 2\n\"x\"", "t.tbl:2: table a has 1 rows, stated 2"},
        {"== a 1 format int v\n\"%s\"", "t.tbl:3: conversion %s does not take int v"},
        {"== a 1 format int v\n\"%d %d\"", "t.tbl:3: 2 conversions, the table has 1 parameters"},
        {"== a 1 grid 3\n\"x\" \"y\"", "t.tbl:3: 2 texts, the grid has 3 columns"},
        {"== a 1 flagged\n2 \"x\"", "t.tbl:3: expected a flag 0 or 1 and a text"},
        {"\"x\"", "t.tbl:2: row outside a table"},
    };
    for (auto &k : cases) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the generator opens it.
        std::ofstream(dir / "t.tbl") << "# fixture\n" << k.rows << "\n";
        // Quoting keeps paths with spaces in one piece; the error stream goes to a file so that
        // the message can be read back.
        std::string cmd = std::string("'") + EM_TEST_PYTHON + "' '" + EM_TEST_JBOD_GENERATOR + "' --data '" +
                          (dir / "t.tbl").string() + "' --out '" + (dir / "out").string() + "' 2>'" +
                          (dir / "err").string() + "'";
        EXPECT_NE(system(cmd.c_str()), 0) << k.rows;
        std::ifstream f(dir / "err");
        std::string err((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // A non-zero status could also come from a shell or interpreter that did not start, so the
        // message is what ties the failure to the bad table.
        EXPECT_NE(err.find(k.message), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
    fs::remove_all(dir);
}

// The table check demands that each row's id equals its index, because the decoders are looked up
// by index.
TEST(EmJbodDeath, TableCheckStopsOnABadRow)
{
    // Rows 0 and 2 are right and row 1 claims id 2, so the check has to stop at index 1.
    jbod_eid_fn_t bad[3] = {{0, nullptr}, {2, nullptr}, {2, nullptr}};
    // The real table must pass first; if it did not, the process would end here, outside the
    // expected panic.
    jbod_check_table(jbod_events_fns, JBOD_EVENT_FNS);
    EXPECT_QOR_PANIC(jbod_check_table(bad, 3), "Assertion failed: jbod_events_fns\\[i\\]\\.eid == i");
}

} // namespace
