// Remote-copy, management-client, battery, serial-port and mirroring
// texts, components and duplicate tests.
#include <arpa/inet.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "em_client_bat.h"
#include "em_compare.h"
#include "em_render.h"
#include "em_rmm.h"
#include "em_test_event.h"
#include "qor_test_death.h"

namespace {

// Fixes the time zone for the tests that print a start time, so that time 0 reads as midnight on 1
// January 1970 on any machine.
class EmRmmClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        // The C library takes up a changed TZ when tzset is called, so this must come after
        // setenv.
        tzset();
    }
};

// Converts an event through the table entry of its type, as opposed to calling one converter
// directly. Converters are given no buffer size, so buf must have the full MAX_EVT_DATA_STRLEN. It
// starts as an empty string, so one that writes nothing gives "".
std::string text_of(evt_t *e)
{
    char buf[MAX_EVT_DATA_STRLEN];
    buf[0] = '\0';
    type_info_table[sanitize_evt_type(e->type)].evt_conv_fn(e, buf);
    return buf;
}

// Builds a link record: status at offset 49, ipc name at 50, link name at 58, id at 90. The 4 at
// offset 92 is the number of sockets wanted and the 2 at 94 the number opened, as the text for
// status 7 shows.
raw_event link(qor_u8 status, const char *ipc = "rc1", qor_u16 id = 3)
{
    raw_event r(EVT_RMM_LINK, sizeof(evt_rmm_link_t));
    r.put<qor_u8>(48, 1).put<qor_u8>(49, status).text(50, ipc).text(58, "lnk").put<qor_u16>(90, id);
    r.put<qor_u16>(92, 4).put<qor_u16>(94, 2);
    return r;
}

// Builds a synchronization record for volume 5 on node 2. The four sizes are in blocks of 512
// bytes and differ so that a swap would show: 4096 is the offset (2MB), 2048 the amount
// synchronized (1MB), 6144 the amount sent (3MB) and 8192 the volume length (4MB). The value t at
// offset 168 is a start time for status 6 but a duration in seconds for status 7.
raw_event vvsync(qor_u8 status, const char *group = "g", int64_t t = 0)
{
    raw_event r(EVT_RMM_VVSYNC, sizeof(evt_rmm_vvsync_v1_t));
    r.put<qor_u8>(48, status).put<qor_u8>(49, 2).put<qor_u32>(52, 5);
    r.put<qor_u64>(56, 4096).put<qor_u64>(64, 2048).put<qor_u64>(72, 6144).put<qor_u64>(80, 8192);
    r.text(88, group).text(120, "tgt").put<int64_t>(168, t);
    return r;
}

TEST_F(EmRmmClient, RemoteCopyTexts)
{
    raw_event cache9(EVT_RM_CACHE_MGMT, sizeof(rm_res_mgmt_event_t));
    cache9.put<qor_u32>(64, 9);
    raw_event cache6(EVT_RM_CACHE_MGMT, sizeof(rm_res_mgmt_event_t));
    cache6.put<qor_u8>(48, 1).put<qor_u32>(52, 0x10).put<qor_u32>(64, 6).put<qor_u16>(68, 7).put<qor_u8>(72,
                                                                                                         2);
    raw_event status(EVT_RMM_STATUS, sizeof(evt_rmm_status_t));
    status.put<qor_u8>(48, 3).put<qor_u8>(49, 2).put<qor_u8>(50, 2);
    raw_event other(EVT_RMM_SNAP_VV, 100);
    // The start time is printed in ctime form, whose own newline explains the break after 1970.
    // INT64_MAX seconds gives a year too large for the calendar fields, so the conversion fails
    // and the date is left empty while the rest of the sentence still appears. Link status 6 falls
    // back to "Unknown", and cache event type 9 to the undefined text.
    struct {
        raw_event ev;
        const char *want;
    } cases[] = {
        {link(5), "The Remote Copy link lnk has changed its status to EXITED"},
        {link(6), "The Remote Copy link lnk has changed its status to Unknown"},
        {link(7), "Link lnk's performance may be degraded.  Only 2 sockets were opened instead of 4\n"},
        {vvsync(0),
         "Status of Remote Copy synchronization for volume 5 on node 2: unknown,  copied 2048 of 8192 "
         "blocks, offset=4096"},
        {vvsync(6),
         "Remote Copy synchronization for volume 5 in group g to target tgt has started at Thu Jan  1 "
         "00:00:00 1970\n with initial offset 2MB and volume length 4MB."},
        {vvsync(6, "g", INT64_MAX),
         "Remote Copy synchronization for volume 5 in group g to target tgt has started "
         "at  with initial offset 2MB and volume length 4MB."},
        {vvsync(7, "g", 90),
         "Remote Copy synchronization for volume 5 in group g to target tgt has completed, having "
         "synchronized 1MB of 4MB and transmitted 3MB in 90 seconds."},
        {cache9, "Undefined cache management event \n"},
        {cache6, "Journal highwatermark usage 0x10type 0x6 current node id 1 owner node id 2 journal Id 7\n"},
        {status,
         "Remote Copy secondary kernel module started on node 3. Ticket dispenser backup is on this node."},
    };
    for (auto &c : cases)
        EXPECT_EQ(text_of(c.ev.hdr()), c.want);
    char buf[MAX_EVT_DATA_STRLEN] = "";
    // The converter is called directly here, not through the table, to reach its answer for a type
    // it has no text for.
    rmm_conv_fn(other.hdr(), buf);
    EXPECT_STREQ(buf, "Remote Copy: unknown event");
    // The order of the two placeholders matters: the link name comes first, then the status word.
    EXPECT_STREQ(evt_rmm_link_str, "The Remote Copy link %s has changed its status to %s");
}

// Remote-copy events name the engine as a component of its own, ahead of the link or volume. That
// is why a semicolon follows sw_rmm, while a comma places volume 5 under node 2.
TEST_F(EmRmmClient, RemoteCopyComponentsBeginWithTheEngine)
{
    for (raw_event ev : {link(3), vvsync(1), raw_event(EVT_RM_CACHE_MGMT, 92)}) {
        evt_component_info_t info{};
        rmm_comp_info(ev.hdr(), &info);
        // This is an ASSERT because the next line reads entry 0, which has meaning only if at
        // least one component was filled in.
        ASSERT_GE(info.count, 1);
        EXPECT_EQ(info.components[0].component.type, COMP_SW_RMM);
    }
    auto v = vvsync(1);
    EXPECT_EQ(parseable(v.hdr()), "sw_rmm;sw_os:2,sw_vv:5");
    auto l = link(3);
    EXPECT_EQ(parseable(l.hdr()), "sw_rmm;sw_rmm_link:3:lnk");
}

// Whether events fold depends on the status as well as on the fields. Two links with status 4
// match if their ipc names agree, but two exited ones do not match even when identical.
TEST_F(EmRmmClient, RemoteCopyDuplicates)
{
    auto down = link(4), down2 = link(4), exited = link(5), other_ipc = link(4, "rc2");
    EXPECT_TRUE(evt_is_duplicate_alert(down.hdr(), down2.hdr()));
    EXPECT_FALSE(evt_is_duplicate_alert(down.hdr(), exited.hdr())) << "an exited link is never folded";
    EXPECT_FALSE(evt_is_duplicate_alert(exited.hdr(), link(5).hdr()));
    EXPECT_FALSE(evt_is_duplicate_alert(down.hdr(), other_ipc.hdr()));
    // Statuses 8 and 9 match each other as long as the group is the same. Two records with status
    // 1 stay apart although they have equal contents.
    auto p8 = vvsync(8), p9 = vvsync(9), p9b = vvsync(9, "h"), p1 = vvsync(1);
    EXPECT_TRUE(evt_is_duplicate_alert(p8.hdr(), p9.hdr()));
    EXPECT_FALSE(evt_is_duplicate_alert(p8.hdr(), p9b.hdr()));
    EXPECT_FALSE(evt_is_duplicate_alert(p1.hdr(), vvsync(1).hdr()));
}

// Generated types compare their packed arguments, not fixed offsets.
TEST_F(EmRmmClient, PackedDuplicateTests)
{
    // Arguments must be packed in the layout of their type: 499 takes seven, while the other two
    // types used here end with one more 32-bit value.
    auto group = [](int type, qor_u64 gid, qor_u64 tid) {
        if (type == 499)
            return packed(type, {u(gid, CONVT_UINT16), u(tid, CONVT_UINT16), s("grp"), s("tgt"),
                                 u(1, CONVT_UINT16), u(0, CONVT_UINT8), u(0, CONVT_UINT8)});
        return packed(type, {u(gid, CONVT_UINT16), u(tid, CONVT_UINT16), s("grp"), s("tgt"),
                             u(1, CONVT_UINT16), u(0, CONVT_UINT8), u(0, CONVT_UINT8), u(0, CONVT_UINT32)});
    };
    for (int type : {499, 1004, 1010}) {
        evt_t *a = group(type, 1, 2), *b = group(type, 1, 2), *c = group(type, 1, 3);
        EXPECT_TRUE(evt_is_duplicate_alert(a, b)) << type;
        EXPECT_FALSE(evt_is_duplicate_alert(a, c)) << type << ": the target counts";
        for (evt_t *e : {a, b, c})
            evt_free(e, e->total_len);
    }
    // The names differ in length, so the number 7 behind them lies at a different offset in f1 and
    // f2. They match only if the number is found by unpacking; the name itself does not count,
    // while 8 in place of 7 breaks the match.
    evt_t *f1 = packed(457, {s("a-long-group-name-of-the-system"), u(7, CONVT_UINT16)});
    evt_t *f2 = packed(457, {s("g"), u(7, CONVT_UINT16)}), *f3 = packed(457, {s("a"), u(8, CONVT_UINT16)});
    EXPECT_TRUE(evt_is_duplicate_alert(f1, f2));
    EXPECT_FALSE(evt_is_duplicate_alert(f2, f3));
    evt_t *g1 = packed(231, {u(1), u(5)}), *g2 = packed(231, {u(1), u(6)}), *g3 = packed(231, {u(1), u(5)});
    EXPECT_FALSE(evt_is_duplicate_alert(g1, g2)) << "the return value counts";
    EXPECT_TRUE(evt_is_duplicate_alert(g1, g3));
    // Only the first string decides for type 498: u1 and u2 differ in both later arguments and
    // still match.
    evt_t *u1 = packed(498, {s("patch-1"), u(0, CONVT_UINT32), s("a")});
    evt_t *u2 = packed(498, {s("patch-1"), u(1, CONVT_UINT32), s("b")});
    evt_t *u3 = packed(498, {s("patch-2"), u(0, CONVT_UINT32), s("a")});
    EXPECT_TRUE(evt_is_duplicate_alert(u1, u2));
    EXPECT_FALSE(evt_is_duplicate_alert(u1, u3));
    for (evt_t *e : {f1, f2, f3, g1, g2, g3, u1, u2, u3})
        evt_free(e, e->total_len);
}

// Builds a client record with user ann, the given address and port, and "ok" as the details.
raw_event client(int type, qor_u32 addr_bytes, qor_u16 port = 8080)
{
    raw_event r(type, sizeof(evt_gs_client_t), 2);
    // The address is stored with its highest byte first whatever the machine's byte order, so
    // 0x0A000001 becomes the bytes 10, 0, 0, 1. The port goes through htons for the same reason.
    unsigned char b[4] = {
        static_cast<unsigned char>(addr_bytes >> 24), static_cast<unsigned char>(addr_bytes >> 16),
        static_cast<unsigned char>(addr_bytes >> 8), static_cast<unsigned char>(addr_bytes)};
    memcpy(reinterpret_cast<char *>(&r.e) + 84, b, 4);
    r.put<qor_u16>(80, htons(port)).text(48, "ann").text(88, "ok");
    return r;
}

// Writes the values as consecutive 32-bit fields from offset 48, so value i lands at 48 + 4 * i.
// The default length of 64 leaves 16 bytes, room for four values.
raw_event bat(int type, std::initializer_list<qor_i32> fields, size_t len = 64)
{
    raw_event r(type, static_cast<qor_u32>(len));
    size_t off = 48;
    for (qor_i32 f : fields) {
        r.put<qor_i32>(off, f);
        off += 4;
    }
    return r;
}

TEST_F(EmRmmClient, ClientBatteryUartAndMirroringTexts)
{
    // Byte 48 is the node, 49 the port and 50 the error bits. The second record leaves byte 50 at
    // 0 and sets byte 51, which gives the timeout text instead of the overrun.
    raw_event uart(EVT_SERIAL_PORT_ERROR, 56);
    uart.put<qor_u8>(48, 1).put<qor_u8>(49, 2).put<qor_u8>(50, 0x1E);
    raw_event uart_to(EVT_SERIAL_PORT_ERROR, 56);
    uart_to.put<qor_u8>(51, 4);
    raw_event mir(EVT_LDMIR_STATUS, 88);
    // Positions and sizes are in blocks of 512 bytes: 4096 prints as 2MB into LD 1 and 2048 as 1MB
    // copied. Offset 60 is not written, so the target position is 0MB.
    mir.put<qor_u32>(48, 1).put<qor_u32>(52, 4096).put<qor_u32>(56, 2).put<qor_u32>(64, 2048);
    mir.put<qor_i32>(68, 3).put<qor_u32>(84, 999);
    // Battery life is in seconds, 125 being 2 * 60 + 5; when the old and new values agree, the
    // wording changes from "has changed" to "is". A time of -61 prints as -1:-1 because C division
    // and remainder both round towards zero. An address of 0 is shown as <unknown>.
    struct {
        raw_event ev;
        const char *want;
    } cases[] = {
        {client(EVT_GS_CONNECT, 0), "Client address <unknown> port 8080"},
        {client(EVT_GS_SSL_ERR, 0x0A000001),
         "Client address 10.0.0.1 port 8080, connection closed, details: ok"},
        {client(EVT_GS_AUTH_SUCCESS, 0x0A000001, 1), "(ann@10.0.0.1:1)  ok"},
        {bat(EVT_BAT_LIFENEW, {3, 0, 125}),
         "Node 3 Battery Life has changed from 0 mins 0 secs to 2 mins 5 secs"},
        {bat(EVT_BAT_LIFENEW, {3, 125, 125}), "Node 3 Battery Life is 2 mins 5 secs"},
        {bat(EVT_BAT_ENDTEST, {1, 0, 1, -61}),
         "Node 1 PS 0 Battery 1: Test time > -1:-1.  End battery test."},
        {bat(EVT_BAT_BADCOUNT, {1, 1, -3}), "Node 1 PS 1 Battery count OK (-3)."},
        {bat(EVT_BAT_EEPROM, {1, 1, 255}), "Node 1 PS 1: EEPROM read error."},
        {bat(EVT_BAT_DELAY, {1, 1, 7}), "Node 1 PS 1 Delay error during battery activity."},
        {uart, "Node 1 Serial Port 2 Error: (0x1e) Receiver Overrun"},
        {uart_to, "Node 0 Serial Port 0 Error: (0x4) Receiver Timeout"},
        {mir, "LD mirroring completed in 0 seconds. 1MB from LD 1:2MB has been mirrored to LD 2:0MB"},
    };
    for (auto &c : cases)
        EXPECT_EQ(text_of(c.ev.hdr()), c.want);
    // The values 1, 2 and 3 differ so that exchanged fields would show. The battery sits inside
    // its power supply, and that inside its node, hence the commas.
    auto b = bat(EVT_BAT_FAIL, {1, 2, 3});
    EXPECT_EQ(parseable(b.hdr()), "hw_node:1,hw_ps:2,hw_battery:3");
    // EVT_BAT_UNKNOWN shares the component function of EVT_BAT_FAIL, so the string checked above
    // covers that type too.
    EXPECT_EQ(type_info_table[EVT_BAT_UNKNOWN].get_compinfo_fn,
              type_info_table[EVT_BAT_FAIL].get_compinfo_fn);
    EXPECT_EQ(parseable(uart.hdr()), "hw_int_uart:2;hw_node:1");
}

// gs_client_to_str accepts only its own event types and stops the program for any other, naming
// the number. The direct call is needed because text_of would pick the converter by type.
TEST(EmRmmClientDeath, ClientTextOfAnotherTypeStops)
{
    auto e = client(110, 0);
    char buf[MAX_EVT_DATA_STRLEN];
    EXPECT_QOR_PANIC(gs_client_to_str(e.hdr(), buf), "gs_client_to_str: bad type value: 110");
}

} // namespace
