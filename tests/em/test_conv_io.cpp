// The hand-written renderers of the disk and host I/O events and of the
// space and port-shutdown events: exact texts, short texts and
// components, directly and through their rows.
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "em_conv_check.h"
#include "em_evt_io.h"
#include "em_evt_space.h"
#include "qor_scsi_text.h"
#include "qor_state_text.h"
#include "qor_status.h"
#include "qor_trace_events.h"

using namespace em_conv;

namespace {

// The 16 source bytes run from A0 to AF, so each byte's place shows in the result and a test can
// see from the last pair where the renderer stopped.
std::string cdb_text(int len)
{
    qor_u8 cdb[16];
    for (int i = 0; i < 16; i++)
        cdb[i] = static_cast<qor_u8>(0xA0 + i);
    // Two hex digits for each of 16 bytes and the terminator make 33, so a renderer that went past
    // 16 bytes would overrun this buffer.
    char text[33];
    cdbbuf_to_text(cdb, len, text);
    return text;
}

// Builds a disk error whose fields mostly hold different numbers, so that a renderer reading a
// wrong offset changes the text. The offsets are those of the record itself: 126 holds the port
// word 0x0199, printed as 3:3:1, 108 the CDB length and 184 the elapsed milliseconds. The WWN at
// 56 appears only in the component, not in the text.
raw_event dskerr()
{
    const qor_u8 cdb[10] = {0x28, 0, 0, 0, 0x10, 0, 0, 0, 8, 0};
    // Fixed-format sense data: byte 2 is the key, 12 and 13 are asc and ascq, 14 is the FRU code.
    // The expected text reads the multi-byte fields with the lowest byte first, so bytes 3 to 6,
    // which are 1, 2, 3, 4, print as info:0x4030201, and bytes 8 to 11 as 0xd0c0b0a.
    const qor_u8 sense[18] = {0x70, 0, 0x3, 1, 2, 3, 4, 10, 0xa, 0xb, 0xc, 0xd, 0x11, 0, 5, 1, 2, 3};
    raw_event ev(EVT_DSKERR);
    ev.put<qor_u64>(48, 9)
        .put<qor_u64>(56, 0x5000c500)
        .put<qor_u64>(72, 0xabc)
        .put<qor_u32>(88, 3)
        .put<qor_u64>(96, 0x1000)
        .put<qor_u32>(104, 8)
        .put<qor_u8>(108, 10)
        .put<qor_u8>(125, 1)
        .put<qor_u16>(126, 0x0199)
        .put<qor_u16>(128, 0)
        .put<qor_u8>(130, 2)
        .put<qor_u8>(131, 7)
        .put<qor_u16>(132, 2)
        .text(152, "sda")
        .put<qor_u64>(184, 1234);
    // The CDB starts at 109, directly after its length byte, and the sense data at 134. Both are
    // byte arrays and are copied whole, which keeps their order whatever the byte order of the
    // host.
    memcpy(reinterpret_cast<char *>(&ev.e) + 109, cdb, sizeof cdb);
    memcpy(reinterpret_cast<char *>(&ev.e) + 134, sense, sizeof sense);
    return ev;
}

// The port type at 72 decides how the host is named: 2 prints the IP address at 304, 1 the WWN at
// 80, and another value is reported as unknown. Both addresses are filled in for each type, so the
// tests show that the type selects and not the presence of data. The LUN WWN prints the word at 56
// before the one at 48.
raw_event hsterr(qor_u32 porttype)
{
    raw_event ev(EVT_HSTERR);
    ev.put<qor_u64>(48, 0xabc)
        .put<qor_u64>(56, 0x1)
        .put<qor_u64>(64, 9)
        .put<qor_u32>(72, porttype)
        .put<qor_u64>(80, 0x21000024ff)
        .put<qor_u32>(312, 4)
        .put<qor_u32>(316, 77)
        .put<qor_u16>(320, 0x0199)
        .put<qor_u32>(324, 2)
        .put<qor_i32>(328, 0)
        .put<qor_u8>(332, 6)
        .put<qor_u8>(333, 0x12)
        .put<qor_u8>(349, 2)
        .put<qor_u8>(358, 5)
        .put<qor_u8>(368, 0x24)
        .put<qor_u8>(369, 0)
        .put<qor_u64>(376, 61005)
        .put<qor_i32>(384, 0)
        .text(388, "host1");
    const qor_u8 ip[4] = {10, 0, 0, 1};
    memcpy(reinterpret_cast<char *>(&ev.e) + 304, ip, 4);
    return ev;
}

// Changes from state 1 to state 2 for reason 0. The WWN word at 56 stays 0 here; a case that sets
// it to 0xcd gets those 16 digits in front of the ones from 48.
raw_event dskstc(qor_u32 pdid)
{
    return raw_event(EVT_DISK_STATE_CHANGE)
        .put<qor_u64>(48, 0xab)
        .put<qor_u32>(64, pdid)
        .put<qor_u32>(68, 1)
        .put<qor_u32>(72, 2)
        .put<qor_i32>(76, 0);
}

// The byte at 64 chooses between added and removed. The reason at 60 is part of the added text
// only.
raw_event dskmon(qor_u32 pdid, qor_u8 add)
{
    return raw_event(EVT_DISK_MON)
        .put<qor_u64>(48, 0xab)
        .put<qor_u32>(56, pdid)
        .put<qor_i32>(60, 0)
        .put<qor_u8>(64, add);
}

// A generated event of type whose text arguments are texts in order and
// whose other arguments are 0.
raw_event packed(int type, std::vector<const char *> texts, int autofix = 0)
{
    // The result is used without a check, so type must be one that has a display descriptor.
    const event_display_desc_t *d = find_display_desc(static_cast<evt_type_t>(type));
    std::vector<em_arg_t> args;
    size_t next = 0;
    for (qor_u32 i = 0; i < d->evd_arg_ct; i++) {
        em_arg_t a{d->evd_arg_type[i], 0, nullptr};
        // Only string arguments take from texts. When texts runs out the rest become empty strings
        // rather than null, so a case may give just the leading name, as {"vv1"} does.
        if (a.kind == CONVT_STRING)
            a.str = next < texts.size() ? texts[next++] : "";
        args.push_back(a);
    }
    raw_event ev(type);
    // The packer's result becomes the record length, so it has to be stored after packing and
    // before the event is handed to a renderer.
    ev.e.hdr.total_len = static_cast<qor_u32>(
        em_pack_args(ev.hdr(), MAX_EVENT_LEN, args.data(), static_cast<qor_u32>(args.size()), nullptr));
    return ev.autofix(autofix);
}

} // namespace

TEST(EmConvIo, CdbTextLength)
{
    // A length of 4 is below the shortest case that is honoured here, 6, and yields the full 16
    // bytes instead of 4.
    EXPECT_EQ(cdb_text(4), "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
    // A length above the buffer is cut to 16 bytes.
    EXPECT_EQ(cdb_text(20), cdb_text(16));
    EXPECT_EQ(cdb_text(10), "A0A1A2A3A4A5A6A7A8A9");
    EXPECT_EQ(cdb_text(6), "A0A1A2A3A4A5");
}

TEST(EmConvIo, Texts)
{
    // The slow-disk case prints dates with their zone, so the zone must be fixed before any text
    // is rendered. tzset makes the C library take up the new value at once, which localtime_r is
    // not required to do.
    setenv("TZ", "UTC", 1);
    tzset();
    // The table may have no text for event 0. The expected text then holds what glibc's printf
    // writes for a null string.
    std::string event0 = qor_event_str(0) != nullptr ? qor_event_str(0) : "(null)";
    // The data area is six 8-byte words from 64 to 104. Setting just the first and the last proves
    // that the renderer prints exactly this range and in this order.
    auto vioerr = raw_event(EVT_VIOERR)
                      .put<qor_u32>(48, 0)
                      .put<qor_u8>(52, 3)
                      .put<qor_u16>(54, 12)
                      .put<qor_u64>(64, 0x1f)
                      .put<qor_u64>(104, ~0ULL)
                      .put<qor_i32>(112, 0xbeef)
                      .put<qor_u8>(116, 1)
                      .put<qor_u8>(117, 2)
                      .put<qor_u64>(120, 42);
    auto viohdr = raw_event(EVT_VIOHDR)
                      .put<qor_u32>(48, 8)
                      .text(64, "h2")
                      .put<qor_u32>(96, 2)
                      .put<qor_u32>(336, 1)
                      .put<qor_u32>(340, 0xab)
                      .put<qor_u32>(344, 3)
                      .put<qor_u32>(348, 25);
    const qor_u8 ip[4] = {172, 16, 0, 9};
    memcpy(reinterpret_cast<char *>(&viohdr.e) + 328, ip, 4);
    // One record of a request's history. The 64-bit value at 64 has a bit above the low 32, and
    // the text shows only 0x20. Seconds at 76 and milliseconds at 80 combine to 12.005s. When
    // count equals total, the record is the last one and its time is labelled as the total.
    auto drq = [](qor_u32 count, qor_u32 total) {
        return raw_event(EVT_DRQHST)
            .put<qor_u32>(48, 7)
            .put<qor_u8>(52, 1)
            .put<qor_u8>(53, drq_ld_io)
            .put<qor_u64>(64, 0x100000020)
            .put<qor_u32>(72, 8)
            .put<qor_u32>(76, 12)
            .put<qor_u32>(80, 5)
            .put<qor_u32>(84, 1500)
            .put<qor_u32>(88, count)
            .put<qor_u32>(92, total)
            .put<qor_u64>(96, 0x55);
    };
    // Names that come from translation tables are looked up with t(), so a reworded table entry
    // does not break a case, while the fixed words, widths and number formats are spelled out. In
    // the slow-disk case the counters run from 1 to 6, which exposes swapped fields, and the times
    // 0 and 86400 are exactly one day apart.
    text_case cases[] = {
        // 1234 ms after the start: 1 second and 234 ms.
        {dskerr(), dskerr_to_str,
         "sda on 3:3:1: cmdstat:0x00 (" + t(texlat, 0) + "), scsistat:0x02 (" + t(scsistatus_tbl, 2) +
             "), snskey:0x03 (" + t(sensetabl, 3) + "), asc/ascq:0x11/0x0 (" + ascqtext(0x1100) +
             "), info:0x4030201, cmd_spec:0xd0c0b0a, sns_spec:0x30201, host:0x7, abort:1, "
             "CDB:28000000100000000800 (" +
             t(cdbtabl, 0x28) +
             "), blk:0x1000, blkcnt 0x8, fru_cd:0x5, LUN:2, LUN_WWN:0000000000000ABC after 1.234s, toterr:9, "
             "deverr:3"},
        {hsterr(2), hsterr_to_str,
         "Port 3:3:1 -- SCSI status 0x02 (" + t(scsistatus_tbl, 2) +
             ") Host:host1 (IP 10.0.0.1) LUN:4 LUN "
             "WWN:00000000000000010000000000000ABC VV:77 CDB:120000000000 (" +
             t(cdbtabl, 0x12) + ") Skey:0x05 (" + t(sensetabl, 5) + ") asc/q:0x24/00 (" +
             kolvarascqtext(0x2400) + ") VVstat:0x00 (" + t(texlat, 0) + ") after 61.005s (" +
             t(abortsrctabl, 0) + ") toterr:9, lunerr:2"},
        {hsterr(1), hsterr_to_str,
         "Port 3:3:1 -- SCSI status 0x02 (" + t(scsistatus_tbl, 2) +
             ") Host:host1 (WWN 00000021000024FF) LUN:4 LUN "
             "WWN:00000000000000010000000000000ABC VV:77 CDB:120000000000 (" +
             t(cdbtabl, 0x12) + ") Skey:0x05 (" + t(sensetabl, 5) + ") asc/q:0x24/00 (" +
             kolvarascqtext(0x2400) + ") VVstat:0x00 (" + t(texlat, 0) + ") after 61.005s (" +
             t(abortsrctabl, 0) + ") toterr:9, lunerr:2"},
        {viohdr, viohdr_to_str,
         "VREQ HEADER: Vreq:       AB IP 172.16.0.9 Vid: 8 LUN: 1 Host: h2 node: 3 svt: 25(ms)"},
        {vioerr, vioerr_to_str,
         "vreq     BEEF " + std::string(event0.size() < 20 ? 20 - event0.size() : 0, ' ') + event0 +
             " elapsed:   42ms cpu: 0003 src: 2 nd: 1 who: 0012 data: 000000000000001f 0000000000000000 "
             "0000000000000000 0000000000000000 0000000000000000 ffffffffffffffff "},
        {drq(3, 3), drqhst_to_str,
         "drq 0x55 hist (3 of 3): rd ld 7 (0x20,0x8) st=0x0, fl=0x0(), start=12.005s, total "
         "elapsed=1.500s\n"},
        {drq(2, 3).put<qor_u8>(52, 2).put<qor_u8>(53, drq_pd_io), drqhst_to_str,
         "drq 0x55 hist (2 of 3): wr pd 7 (0x20,0x8) st=0x0, fl=0x0(), start=12.005s, elapsed=1.500s\n"},
        {raw_event(EVT_DSKSLOW)
             .put<qor_u32>(48, 17)
             .put<qor_u16>(52, 300)
             .put<qor_u16>(54, 20)
             .put<qor_u32>(56, 1)
             .put<qor_u32>(60, 2)
             .put<qor_u32>(64, 3)
             .put<qor_u32>(68, 4)
             .put<qor_u32>(72, 5)
             .put<qor_u32>(76, 6)
             .put<qor_u64>(80, 0)
             .put<qor_u64>(88, 86400),
         dskslow_to_str,
         "pd 17 is being slow. The recorded speed of the disk is 20 IOPS in the time period between "
         "1970-01-01 00:00:00 "
         "UTC and 1970-01-02 00:00:00 UTC (other disks attached to the same primary node have an average "
         "speed of 300 "
         "IOPS). The disk has recorded a total of 1 unit attention notifications. Detailed statistics - avg "
         "IO size is "
         "5 blocks, avg SCSI latency is 6 ms, a total of 2 IO operations succeeded in 3 attempts, and 4 "
         "commands "
         "failed."},
        {raw_event(EVT_DSKABRT).put<qor_u32>(72, 0).text(94, "sdb").text(126, "0:1:2"), dskabrt_to_str,
         "sdb on 0:1:2: scsi abort/sick/hwerr status " + t(texlat_short, 0)},
        {dskstc(EM_PDID_WWN_ONLY), dskstc_to_str,
         "pd wwn 00000000000000AB changed state from " + t(disk_state_xlat, 1) + " to " +
             t(disk_state_xlat, 2) + " because " + t(dskstc_reason_xlat, 0) + "."},
        {dskstc(5).put<qor_u64>(56, 0xcd), dskstc_to_str,
         "pd 5 wwn 00000000000000CD00000000000000AB changed state from " + t(disk_state_xlat, 1) + " to " +
             t(disk_state_xlat, 2) + " because " + t(dskstc_reason_xlat, 0) + "."},
        {dskmon(5, 1), dskmon_to_str,
         "pd 5 wwn 00000000000000AB has been added to the monitoring list because " +
             t(dskmon_reason_xlat, 0) + "."},
        {dskmon(EM_PDID_WWN_ONLY, 1), dskmon_to_str,
         "pd wwn 00000000000000AB has been added to the monitoring list because " + t(dskmon_reason_xlat, 0) +
             "."},
        {dskmon(5, 0), dskmon_to_str, "pd 5 wwn 00000000000000AB has been removed from the monitoring list."},
        {dskmon(EM_PDID_WWN_ONLY, 0), dskmon_to_str,
         "pd wwn 00000000000000AB has been removed from the monitoring list."},
    };
    for (auto &k : cases)
        expect_text(k, k.want.c_str());
}

// An unknown port type must not stop the rendering: the number goes into the text, the fields
// after it still follow, and a message naming the renderer goes to stdout.
TEST(EmConvIo, UnknownPortTypeIsReported)
{
    auto ev = hsterr(9);
    char buf[MAX_EVT_DATA_STRLEN] = "";
    testing::internal::CaptureStdout();
    hsterr_to_str(ev.hdr(), buf);
    // Ends the capture, which has to happen before the checks so that their own failure output is
    // not swallowed.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string(buf).find("Host:host1 (unknown porttype 9) LUN:4"), std::string::npos) << buf;
    EXPECT_NE(out.find("hsterr_to_str"), std::string::npos) << out;
}

TEST(EmConvIo, Components)
{
    // A disk is named by its WWN, its id or both, and two components are joined by a semicolon.
    // EM_PDID_WWN_ONLY in the id field means there is no usable id, so the sw_pd part is dropped
    // and the WWN stands alone.
    comp_case cases[] = {
        {dskerr(), dskerr_comp_info, "hw_disk:000000005000C500"},
        {raw_event(EVT_DSKSLOW).put<qor_u32>(48, 17), dskslow_comp_info, "sw_pd:17"},
        {raw_event(EVT_DSKABRT).put<qor_u32>(48, 5).put<qor_u64>(56, 0xab), dskabrt_comp_info,
         "hw_disk:00000000000000AB;sw_pd:5"},
        {raw_event(EVT_DSKABRT).put<qor_u32>(48, EM_PDID_WWN_ONLY).put<qor_u64>(56, 0xab), dskabrt_comp_info,
         "hw_disk:00000000000000AB"},
        {dskstc(EM_PDID_WWN_ONLY), dskstc_comp_info, "hw_disk:00000000000000AB"},
        {dskstc(5), dskstc_comp_info, "sw_pd:5"},
        {dskmon(EM_PDID_WWN_ONLY, 1), dskmon_comp_info, "hw_disk:00000000000000AB"},
        {dskmon(6, 1), dskmon_comp_info, "sw_pd:6"},
        {raw_event(EVT_PHYS_ALLOC_AVAIL), rawsp_comp_info, "sw_halvex"},
        {raw_event(EVT_PORT_SHUTDOWN).put<qor_u16>(52, 0x0199), psd_comp_info, "sw_port:3:3:1"},
    };
    for (auto &k : cases)
        expect_comps(k, k.want);
}

TEST(EmConvSpace, ShortAndFullTexts)
{
    std::string name60(60, 'v');
    // The first string argument is the volume name; the second, "cpg", does not show in the short
    // texts. For the allocation events the autofix flag changes the ending: 1 gives "autofix", 0
    // gives "failure".
    text_case shorts[] = {
        // 63 characters at most: the 60-character name cuts the words off.
        {packed(EVT_TPVV_AWARN, {name60.c_str()}), tpvva_to_short_warn, ("TP VV " + name60).substr(0, 63)},
        {packed(EVT_TPVV_AWARN, {"vv1"}), tpvva_to_short_warn, "TP VV vv1 space warning"},
        {packed(EVT_TPVV_ALIMIT, {"vv1"}), tpvva_to_short_limit, "TP VV vv1 space limit"},
        {packed(EVT_TPVV_AFIX, {"vv1"}), tpvva_to_short_fix, "TP VV vv1 space limit/warning"},
        {packed(EVT_SGVV_AWARN, {"vv1"}), sgvva_to_short_warn, "VV vv1 snapshot space warning"},
        {packed(EVT_SGVV_ALIMIT_SARVON, {"vv1"}), sgvva_to_short_limit, "VV vv1 snapshot space limit"},
        {packed(EVT_SGVV_AFIX, {"vv1"}), sgvva_to_short_fix, "VV vv1 snapshot space limit/warning"},
        {packed(EVT_TPVV_AFAIL, {"vv2", "cpg"}, 1), tpvvf_to_short, "TP VV vv2 allocation autofix"},
        {packed(EVT_TPVV_AFAIL_SARVON, {"vv2", "cpg"}), tpvvf_to_short, "TP VV vv2 allocation failure"},
        {packed(EVT_SGVV_AFAIL, {"vv3", "cpg"}), sgvvf_to_short, "VV vv3 snapshot allocation failure"},
        {raw_event(EVT_PHYS_ALLOC_NL_AVAIL).put<qor_u32>(64, 1), rawspavail_to_short,
         "Total " + t(devtype_xlat, 1) + " raw space usage below 50%."},
        {raw_event(EVT_PORT_SHUTDOWN).text(54, "0:1:2"), psd_to_short, "Port 0:1:2 shut down"},
    };
    for (auto &k : shorts)
        expect_short(k, k.want.c_str());
    // The reason field starts at 86, and 128 is its full width, so no byte is left for a
    // terminator.
    std::string reason(128, 'r');
    text_case texts[] = {
        {raw_event(EVT_PHYS_ALLOC_NL_AVAIL).put<qor_u32>(64, 1), rawspavail_to_str,
         "Total " + t(devtype_xlat, 1) +
             " raw space usage below 50% of available space. Marking previous alerts as "
             "resolved."},
        // An unterminated reason ends with its 128 bytes.
        {raw_event(EVT_PORT_SHUTDOWN).text(54, "0:1:2").fill(86, 128, 'r'), psd_to_str,
         "Port 0:1:2 shut down: " + reason},
    };
    for (auto &k : texts)
        expect_text(k, k.want.c_str());
    // 2097152 is 2 to the 21st, which with 512-byte blocks is 2 to the 30th bytes. Powers of two
    // divide exactly in a double, so plain equality is enough.
    EXPECT_EQ(dblk2gb(2097152), 1.0);
    // Half a unit must survive; integer division would give 0.
    EXPECT_EQ(dblk2gb(1048576), 0.5);
    // The largest count has to be treated as unsigned. Read as signed it would be -1 and give a
    // tiny negative size.
    EXPECT_EQ(dblk2gb(~0ULL), 18446744073709551615.0 / 2097152.0);
}
