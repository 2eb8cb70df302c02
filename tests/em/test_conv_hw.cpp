// The hand-written renderers of the cluster, chunklet and hardware-error
// events: exact texts, short texts, components and the duplicate test,
// directly and through their rows.
#include <stdlib.h>

#include <string>

#include "em_compare.h"
#include "em_conv_check.h"
#include "em_evt_hw.h"
#include "em_orvan_hook.h"
#include "qor_ioctl.h"
#include "qor_test_death.h"
#include "qor_state_text.h"
#include "qor_status.h"

using namespace em_conv;

namespace {

// The body starts at offset 48, right after the header. Offset 48 selects the wording: 0 an
// ordinary join or leave, 1 Legacy, 2 Expedition, and 5 renders as an empty text. Offset 52 is the
// transition and 56 the node, here 3.
raw_event membership(qor_u32 cluster, qor_u32 transition)
{
    return raw_event(EVT_MEMBERSHIP)
        .put<qor_u32>(48, cluster)
        .put<qor_u32>(52, transition)
        .put<qor_u32>(56, 3);
}

// Each field holds a different small number where it can, so a swapped offset shows in the text:
// ld 1, ldch 2, pd 3, ch 4, then old state 1 at 68, new state 2 at 72, the reason at 84 and the
// chunklet offset at 108.
raw_event chstcr(int type, int class_)
{
    raw_event ev(type);
    ev.put<qor_u32>(48, 1)
        .put<qor_u32>(52, 2)
        .put<qor_u32>(56, 3)
        .put<qor_u32>(60, 4)
        .put<qor_u32>(68, 1)
        .put<qor_u32>(72, 2)
        .put<qor_i32>(84, 0)
        .put<qor_u32>(108, 0x40);
    // The class is set in the header after construction, because the renderer picks "sent to
    // halvex", "sent to wextor" or no suffix by it.
    ev.e.hdr.evt_class = static_cast<qor_u16>(class_);
    return ev;
}

// The socket number is split in two halves: 5 at offset 70 is the low one and 1 at 74 the high
// one, so 1 * 65536 + 5 prints as J65541. A case that puts 0 at 74 gets "J   5", padded to four
// places. The third constructor argument is the node, 2.
raw_event cecc(int type, qor_u8 slot, qor_u16 syndrome, qor_u8 bit)
{
    return raw_event(type, MAX_EVENT_LEN, 2)
        .put<qor_u64>(48, 0x1000)
        .put<qor_u64>(56, 0x3)
        .put<qor_u8>(68, bit)
        .put<qor_u8>(69, slot)
        .put<qor_u16>(70, 5)
        .put<qor_u16>(72, syndrome)
        .put<qor_u16>(74, 1);
}

// Device type 0 is a control cache DIMM and gets the J number and an error kind picked by status:
// 0x2000 ECC, 0x200 Write, 0x400 Channel, otherwise Unknown. Type 1 prints as an unknown device,
// with the 12 at offset 52 shown as 0xc.
raw_event cerr(qor_u8 devtype, qor_u8 devid, qor_u64 status)
{
    return raw_event(EVT_CERR, MAX_EVENT_LEN, 2)
        .put<qor_u8>(48, devtype)
        .put<qor_u8>(49, devid)
        .put<qor_u32>(52, 12)
        .put<qor_u64>(64, 0xdd)
        .put<qor_u64>(72, status);
}

// The port [2:3:1] comes from offsets 48, 56 and 58. Counters are added by the cases as triples of
// old value, new value and difference, the first at 80, 84 and 88.
raw_event lesb(int type)
{
    return raw_event(type)
        .put<qor_u8>(48, 2)
        .put<qor_u16>(56, 3)
        .put<qor_u16>(58, 1)
        .put<qor_u32>(60, 0xef)
        .put<qor_u64>(64, 0x5000abc);
}

// The port id sits in another order than in lesb: 2 at offset 54, 3 at 48 and 1 at 50. The map at
// 55 names one counter per bit, so 0x21, bits 0 and 5, prints only Link Fail and Invalid CRC.
raw_event lesb_err(int type, qor_u8 map, qor_u16 count)
{
    raw_event ev(type);
    ev.put<qor_u16>(48, 3).put<qor_u16>(50, 1).put<qor_u16>(52, count).put<qor_u8>(54, 2).put<qor_u8>(55,
                                                                                                      map);
    // Fills every entry whatever count says, so a count above the array shows where the list is
    // cut: 60 must print 50 entries.
    for (int i = 0; i < EVT_LOOP_ENTRIES; i++)
        ev.put<qor_u32>(56 + 4 * i, static_cast<qor_u32>(i + 1));
    return ev;
}

// " 1, 2, ..." entries 1..n in hexadecimal, a line break before the 21st.
std::string listed(int n)
{
    std::string s;
    for (int i = 0; i < n; i++) {
        char b[16];
        snprintf(b, sizeof b, " %x", i + 1);
        // The comma goes before the line break. Entry 21 (i == 20) therefore adds a comma, a
        // newline and " 15", its hexadecimal form.
        s += (i > 0 ? "," : "") + std::string(i == 20 ? "\n" : "") + b;
    }
    return s;
}

// Object id 9 at offset 48 and its name at 56, printed as "LD 9(ld9)" in texts and as
// "sw_ld:9:ld9" in components.
raw_event qordev(int type)
{
    return raw_event(type).put<qor_u32>(48, 9).text(56, "ld9");
}

} // namespace

TEST(EmConvHw, Texts)
{
    // Holds the series at 10, since the names of the ASIC register bits depend on it.
    series_scope series(10);
    // The state and reason words come from the translation tables, so this text checks the layout
    // and which entry is looked up, not the tables' wording.
    std::string moved = "Chunklet state change ld 1 ldch 2 (pd 3 ch 4 off 0x40)\n  old state=1 (" +
                        t(chio_state_xlat, 1) + "), new state=2 (" + t(chio_state_xlat, 2) + ") reason " +
                        t(texlat_short, 0);
    // 0x80000001 sets bits 31 and 0, so the register line must carry two names. The text at 160
    // opens the message.
    auto ulv = raw_event(EVT_ULV_HW_ERR)
                   .put<int>(48, 3)
                   .put<int>(56, -1)
                   .put<qor_u32>(60, 0x80000001)
                   .text(160, "FAIL");
    // Some rows differ in one value to pin down a condition. The syndrome clause of a correctable
    // ECC error is dropped only when the syndrome is 0xFFFF and the bit is 255 together; either
    // one alone keeps it. Slots 8 and 9 fall outside the known DIMMs and print no J number. In the
    // LESB row the differences are printed as recorded, not computed: the CRC counter has 9 and 0
    // but a stored 2, and the text says "(2) (9 - 0)".
    text_case cases[] = {
        {membership(0, 4), membership_to_str, "Cluster Membership Event: Node 3 joined the Cluster."},
        {membership(0, 1), membership_to_str, "Cluster Membership Event: Node 3 left the Cluster."},
        {membership(2, 1), membership_to_str,
         "Cluster Upgrade Event Seen on Expedition Cluster: Expedition Cluster formed."},
        {membership(2, 3), membership_to_str,
         "Cluster Upgrade Event Seen on Expedition Cluster: Cluster Upgrade complete."},
        // The binding word "Legacy " keeps its blank; the transition text its typo.
        {membership(1, 7), membership_to_str, "Cluster Upgrade Event Seen on Legacy  Cluster: Unkown event."},
        {membership(5, 1), membership_to_str, ""},
        {raw_event(EVT_MEDERR).put<qor_u32>(48, 7).put<qor_u32>(52, 8), mederr_to_str,
         "pd 7 ch 8 got media error"},
        {raw_event(EVT_PINFREE).put<qor_u32>(48, 7).put<qor_u32>(52, 8), pinfree_to_str,
         "pd 7 ch 8 has its preserved resources freed up"},
        // Both classes: halvex wins.
        {chstcr(EVT_CHSTCR, EVT_HALVEX_CLASS | EVT_WEXTOR_CLASS), chstcr_to_str, moved + " sent to halvex"},
        {chstcr(EVT_CHSTCR_WEXTOR, EVT_WEXTOR_CLASS), chstcr_to_str, moved + " sent to wextor"},
        {chstcr(EVT_CHSTCR, EVT_ALERT_CLASS), chstcr_to_str, moved},
        {raw_event(EVT_RSETST_HALVEX).put<qor_u32>(48, 4).put<qor_u32>(52, 1).put<qor_u32>(64, 2),
         ldrstcr_to_str, "Ldsk 4 RAID set number 1 new state " + t(rset_state_xlat, 2) + "\n"},
        {raw_event(EVT_CHLOG_FULL).put<qor_u32>(48, 4).put<qor_u32>(56, 0xffffffff), clspc_to_str,
         "Log LD 4 Space remaining=0xffffffff"},
        {cecc(EVT_CPUMEM_CECC, 1, 0xFFFF, 255), cpuecc_to_str,
         "Node 2 Control Cache DIMM 1 (J65541) Correctable ECC error. \nError at Addr = 0x1000, HW status = "
         "0x3"},
        {cecc(EVT_CPUMEM_CECC, 1, 0xFFFF, 3), cpuecc_to_str,
         "Node 2 Control Cache DIMM 1 (J65541) Correctable ECC error. \nError at Addr = 0x1000, HW status = "
         "0x3, "
         "Syndrome = 0xffff, Bit Number 3"},
        {cecc(EVT_CPUMEM_CECC, 8, 0x12, 255), cpuecc_to_str,
         "Node 2 Unknown Control Cache DIMM Correctable ECC error. \nError at Addr = 0x1000, HW status = "
         "0x3, "
         "Syndrome = 0x0012, Bit Number 255"},
        {cecc(EVT_CPUMEM_CECC_2MANY, 1, 0, 0).put<qor_u16>(74, 0), cpuecc_2many_to_str,
         "Node 2 Control Cache DIMM 1 (J   5) Correctable error rate too high. Replace DIMM"},
        {cecc(EVT_CPUMEM_CECC_2MANY, 9, 0, 0), cpuecc_2many_to_str,
         "Node 2 Unknown Control Cache DIMM Correctable error rate too high. Replace DIMMs"},
        {cerr(1, 2, 0x5), cerr_to_str,
         "Node 2 Unknown device Type 0x1 Id 0x2 (0xc) Correctable Error Status 0x5 Data 0xdd"},
        {cerr(0, 2, 0x2000), cerr_to_str,
         "Node 2 Control Cache DIMM 2 (J  12) Correctable ECC error. \nHW status = 0x2000, Addr/Data = 0xdd"},
        {cerr(0, 2, 0x200), cerr_to_str,
         "Node 2 Control Cache DIMM 2 (J  12) Correctable Write error. \nHW status = 0x200, Addr/Data = "
         "0xdd"},
        {cerr(0, 2, 0x400), cerr_to_str,
         "Node 2 Control Cache DIMM 2 (J  12) Correctable Channel error. \nHW status = 0x400, Addr/Data = "
         "0xdd"},
        {cerr(0, 9, 0x1), cerr_to_str,
         "Node 2 Unknown Control Cache DIMM Unknown Correctable error. \nHW status = 0x1, Addr/Data = 0xdd"},
        {lesb(EVT_LESB_CRC).put<qor_u32>(148, 17), fclesb_crc_to_str,
         "FC LESB CRC Error Port [2:3:1] 17 errors in last 24 hours:  Check FC cable"},
        // No difference: the headline only.
        {lesb(EVT_LESB_MONITOR).put<qor_u32>(80, 5).put<qor_u32>(84, 5), fclesb_to_str,
         "FC LESB Change: [2:3:1] ALPA (0xef) Port WWN (5000abc)\n"},
        {lesb(EVT_LESB_MONITOR)
             .put<qor_u32>(80, 1)
             .put<qor_u32>(84, 4)
             .put<qor_u32>(88, 3)
             .put<qor_u32>(148, 2)
             .put<qor_u32>(144, 9),
         fclesb_to_str,
         "FC LESB Change: [2:3:1] ALPA (0xef) Port WWN (5000abc)\n Link Fail Count changed by (3) (4 - 1)\n "
         "Invalid "
         "CRC Count changed by (2) (9 - 0)\n"},
        {lesb(EVT_PEL_MONITOR).put<qor_u32>(108, 6).put<qor_u32>(112, 7).put<qor_u32>(116, 1), saspel_to_str,
         "SAS PEL Change: [2:3:1] PID (0xef) SAS addr (5000abc)\n Phy RPC Count changed by (1) (7 - 6)\n"},
        {lesb_err(EVT_LESB_ERROR, 0x3f, 25), lesberr_to_str,
         "FC LESB Error Port ID [2:3:1]\nCounters: (Link Fail) (Loss of Sync) (Loss of Signal)\n (Primitive "
         "sequence "
         "error) (Invalid transmission word) (Invalid CRC) \nALPAs: " +
             listed(25)},
        {lesb_err(EVT_LESB_ERROR, 0x21, 60), lesberr_to_str,
         "FC LESB Error Port ID [2:3:1]\nCounters: (Link Fail) (Invalid CRC) \nALPAs: " + listed(50)},
        {lesb_err(EVT_PEL_ERROR, 0x0f, 1), pelerr_to_str,
         "SAS PEL Error Port ID [2:3:1]\nCounters: (Inv DC) (Run DEC) (Loss DSC)\n (Phy RPC) \nPIDs:  1"},
        {raw_event(EVT_PDMON_ERR).put<qor_u32>(48, 5).put<qor_u64>(56, 0xab).put<qor_u64>(64, 3),
         pdmon_err_to_str, "pd 5 (wwn 0x00000000000000AB) error count increased by 3."},
        {ulv, ulvhw_evt_to_str,
         "FAIL\nposted by node 3\nCentral error reg [0x80000001] [WatchDog Lnk_0_CE]\n"},
        {raw_event(EVT_PINLD_INIT_FAIL), pinld_ifail_to_str, "Pinld interface initialization failed"},
        {raw_event(EVT_PING), ping_to_str, "Ping event"},
        {qordev(EVT_LD_WRTTHRU), ld_wrtthru_to_str, "LD 9(ld9) is in write-through mode"},
        {qordev(EVT_LD_NO_WRTTHRU), ld_wrtthru_to_str, "LD 9(ld9) is out of write-through mode"},
        {qordev(EVT_LD_STARTED), ld_started_to_str, "LD 9(ld9) has started"},
        {raw_event(EVT_LD_WRTTHRU_BATCH).put<qor_u32>(48, 12).put<qor_u32>(52, 1), ld_wrtthru_batch_to_str,
         "12 LDs are in write-through mode"},
        {raw_event(EVT_LD_NO_WRTTHRU_BATCH).put<qor_u32>(48, 12), ld_wrtthru_batch_to_str,
         "12 LDs are out of write-through mode"},
        {raw_event(EVT_UPGRADE_MSG).put<qor_u32>(48, 7).put<int>(52, 2).put<int>(56, 11).put<qor_u8>(68, 4),
         rollevt_to_str, "Roll Upgrade msg 2 : version num 7was received from node 4 with msgid 11"},
    };
    for (auto &k : cases)
        expect_text(k, k.want.c_str());
    // The second case overruns the short buffer: the text must stop after 63 characters, in the
    // middle of the pd number, which leaves one byte of 64 for the terminator. Its ids lie above
    // the signed 32-bit range, so a signed conversion would print them as negative.
    text_case shorts[] = {
        {chstcr(EVT_CHSTCR, 0), chstcr_to_short, "Chunklet state change ld 1 ldch 2 (pd 3 ch 4)\n"},
        {chstcr(EVT_CHSTCR, 0)
             .put<qor_u32>(48, 4000000000u)
             .put<qor_u32>(52, 4000000001u)
             .put<qor_u32>(56, 4000000002u),
         chstcr_to_short, "Chunklet state change ld 4000000000 ldch 4000000001 (pd 4000000"},
    };
    for (auto &k : shorts)
        expect_short(k, k.want.c_str());
}

TEST(EmConvHw, Components)
{
    // The separators are part of the expectation: a comma joins the parts of one component, such
    // as an ld and its ldch, and a semicolon starts the next. An entry without a colon, such as
    // sw_template, carries no id. The socket 65541 is again 1 * 65536 + 5.
    comp_case cases[] = {
        {membership(0, 4), cmm_comp_info, "sw_os:3;sw_cm:3"},
        {raw_event(EVT_MEDERR).put<qor_u32>(48, 7).put<qor_u32>(52, 8), mederr_comp_info, "sw_pd:7,sw_ch:8"},
        {raw_event(EVT_PINFREE).put<qor_u32>(48, 7).put<qor_u32>(52, 8), pinfree_comp_info,
         "sw_pd:7,sw_ch:8"},
        {chstcr(EVT_CHSTCR, 0), chstcr_comp_info, "sw_ld:1,sw_ldch:2;sw_pd:3,sw_ch:4"},
        {raw_event(EVT_LDRSTCR_WEXTOR).put<qor_u32>(48, 4), ldrstcr_comp_info, "sw_ld:4"},
        {raw_event(EVT_CHLOG_FULL).put<qor_u32>(48, 4), clspc_comp_info, "sw_ld:4"},
        {cecc(EVT_CPUMEM_CECC, 1, 0, 0), cpuecc_comp_info, "hw_node:2,hw_dimmsocket:65541;hw_dimmslot:1"},
        {cerr(0, 2, 0), cerr_comp_info, "hw_dimmsocket:12;hw_node:2,hw_dimmslot:2"},
        {lesb(EVT_LESB_MONITOR), fcloop_comp_info, "sw_port:2:3:1"},
        {lesb_err(EVT_PEL_ERROR, 0, 0), pelerr_comp_info, "sw_port:2:3:1"},
        {lesb_err(EVT_LESB_ERROR, 0, 0), fclesberr_comp_info, "sw_port:2:3:1"},
        {raw_event(EVT_PDMON_ERR).put<qor_u32>(48, 5), pdmon_comp_info, "sw_pd:5"},
        {raw_event(EVT_INVALID_TEMPLATE), invalid_template_comp_info, "sw_template"},
        {raw_event(EVT_ULV_WD_ERR).put<int>(48, 3), ulvhw_comp_info, "hw_orvan:3"},
        {qordev(EVT_PDATA_LDUNAVAIL), pdata_ld_comp_info, "sw_ld:9:ld9"},
        {qordev(EVT_LD_STARTED), ld_wrtthru_comp_info, "sw_ld:9:ld9"},
        {raw_event(EVT_LD_WRTTHRU_BATCH), ld_wrtthru_batch_comp_info, "sw_ld"},
    };
    for (auto &k : cases)
        expect_comps(k, k.want);
}

// Equal addresses mean that a change to one name changes the events of the other too. Splitting a
// pair, for instance to give pinfree its own component, has to be reflected here.
TEST(EmConvHw, OneFunctionUnderTwoNames)
{
    EXPECT_EQ(&mederr_comp_info, &pinfree_comp_info);
    EXPECT_EQ(&fclesberr_comp_info, &pelerr_comp_info);
    EXPECT_EQ(&ld_wrtthru_comp_info, &pdata_ld_comp_info);
}

TEST(EmConvHw, AnyTwoEventsOfTheTypesAreDuplicates)
{
    // The two events differ in node (b has 5) and in the first body field, so a comparer that
    // looked at either would not answer 1.
    raw_event a(EVT_STARTUP_WAIT), b(EVT_STARTUP_WAIT, MAX_EVENT_LEN, 5);
    b.put<qor_u32>(48, 99);
    EXPECT_EQ(bin_true_evt_compare(a.hdr(), b.hdr()), 1);
    // The same answer must come through the general duplicate test, which shows that the type's
    // row leads to this comparer.
    EXPECT_EQ(evt_is_duplicate_alert(a.hdr(), b.hdr()), 1);
}

// Without a control device the ASIC events render their headline alone,
// directly and wrapped in a repeated event, and the program goes on.
TEST(EmConvHw, AsicEventsWithoutADeviceRenderTheirHeadline)
{
    // The threadsafe style runs the binary anew for the child, so the changed environment and
    // closed device stay out of the other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child only and ends in exit(0). A renderer that gave up on the missing device by
    // ending the program would never reach the final print.
    auto render_all = [] {
        // An open device has to be closed first, or its handle could go on serving calls; the path
        // set next cannot be opened. The last argument 1 replaces a value already in the
        // environment.
        sc_close();
        setenv("QOR_DEVICE", "/nonexistent/qor-device", 1);
        std::string texts;
        char buf[MAX_EVT_DATA_STRLEN];
        for (int type : {EVT_ULV_LINK_ERR, EVT_ULV_MEM_UERR, EVT_ULV_MEM_MUERR, EVT_ULV_HW_ERR,
                         EVT_ULV_WD_ERR, EVT_ULV_PCI_ERR, EVT_ULV_PROG_ERR}) {
            // The register at 60 is filled although the wanted text shows none of it, so the case
            // proves that registers are left out when the series cannot be asked.
            auto ulv = raw_event(type).put<int>(48, 3).put<qor_u32>(60, 0x80000001).text(160, "FAIL");
            evt_type_data_to_string(ulv.hdr(), buf);
            // Copies the text at once, since buf is used again by the next type and by the
            // repeated event.
            texts += std::string(buf) + "|";
        }
        evt_largest_evt_t rep{};
        evt_init(&rep.hdr, EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_REPEATED_EVT, MAX_EVENT_LEN);
        auto *rp = reinterpret_cast<evt_repeated_t *>(&rep);
        rp->erep_type = EVT_ULV_HW_ERR;
        rp->erep_ct = 2;
        // The inner event is made exactly as long as the space it is copied into, so its own
        // length agrees with what the memcpy below moves, header included.
        auto inner = raw_event(EVT_ULV_HW_ERR, EVT_REPEATED_INNER_MAX).put<int>(48, 3).text(160, "FAIL");
        memcpy(&rp->erep_data, inner.hdr(), EVT_REPEATED_INNER_MAX);
        evt_type_data_to_string(&rep.hdr, buf);
        texts += buf;
        // The marks at both ends pin the whole text. A death test looks for its pattern anywhere
        // in stderr, so without them extra text before or after would pass.
        fprintf(stderr, "rendered:%s:end\n", texts.c_str());
        exit(0);
    };
    std::string one = "FAIL posted by node 3|", want = "rendered:";
    // Seven is the number of types in the loop of render_all; a type added there needs one more
    // here.
    for (int i = 0; i < 7; i++)
        want += one;
    want += "repeated 2 evt_ulv_hw_err events like:  FAIL posted by node 3:end";
    // The wanted text holds bars between the headlines, which a regular expression would read as
    // alternatives, hence the literal form.
    EXPECT_EXIT(render_all(), ::testing::ExitedWithCode(0), regex_literal(want));
}
