// The hand-written renderers of the system, logical-disk, volume, SCSI
// target and node environment events: exact texts and components, called
// directly and through their rows, from the payload offsets the kernel
// writes.
#include <string>

#include "em_conv_check.h"
#include "em_evt_node.h"
#include "em_evt_scsi.h"
#include "em_evt_sys.h"
#include "qor_state_text.h"
#include "qor_status.h"

using namespace em_conv;

namespace {

// The status is a set of bits, and the text strings together a phrase for what it finds: 0x191
// gives three of them, while 0 gives "is consistent".
raw_event ldck_done(qor_u32 status)
{
    return raw_event(EVT_LDCK_DONE).put<qor_u32>(88, status).put<qor_u32>(76, 2).text(93, "ld1");
}

// The parameters come as copied, then total, but the record stores total first, at 48, and copied
// at 56. Kind 4 reports the end of a copy and the two counts decide its outcome: 10 of 10 is
// completed, 5 of 10 is FAILED.
raw_event vvcopy(qor_u8 kind, int64_t copied, int64_t total)
{
    return raw_event(EVT_VV_COPY)
        .put<int64_t>(48, total)
        .put<int64_t>(56, copied)
        .put<qor_u8>(84, kind)
        .text(88, "a")
        .text(128, "b");
}

// The low five bits of async_id choose the kind of completion and the bits above them carry an id.
// For example 1 | (7 << 5) is 0xE1, which is kind 1 with id 7. The status at 56 stays 0 unless a
// case sets it.
raw_event rsp(int type, qor_u64 async_id)
{
    return raw_event(type).put<qor_u64>(48, async_id).put<qor_u32>(64, 5);
}

// The id 5 at 52 is read as a volume or a logical disk depending on type. The tag at 60 is printed
// for the volume check, setnum for the disk check, and a setnum of -1 leaves the "rset" part out.
raw_event pfail(qor_i32 type, qor_i32 setnum)
{
    return raw_event(EVT_POWER_FAIL)
        .put<qor_i32>(48, type)
        .put<qor_u32>(52, 5)
        .put<qor_i32>(56, setnum)
        .put<qor_u32>(60, 2);
}

// The name decides the scope in the text: "all" stands for the whole system and prints as sys:all,
// another name prints as a vvset.
raw_event fcache(const char *name, qor_u32 state)
{
    return raw_event(EVT_FCACHE_STATE_CHANGE).put<qor_u32>(52, state).text(56, name);
}

// The expected word for a status of 0, taken from the same table as the renderers use, so the
// cases do not depend on its wording.
std::string status0()
{
    return findtext(texlat, 0);
}

} // namespace

TEST(EmConvSys, Texts)
{
    // The message starts at 88 and fills the record to its end with no terminator, so the renderer
    // has to stop at the record's length. This is the longest message that a record can hold.
    std::string long_msg(MAX_EVENT_LEN - 88, 'x');
    // Several cases differ in one field to show which one decides. For a check request, a nonzero
    // word at 60 means all disks and overrides the set number; otherwise 0xFFFFFFFE at 52 means a
    // group and a plain number means one set. An empty disk name turns the checkld advice into
    // "-a". Pinned pages print only the low 32 bits of the begin value, so 0x500000010 shows as
    // 16.
    text_case cases[] = {
        {raw_event(EVT_DOWNGRADE_TOC).put<qor_u32>(48, 3).put<qor_u32>(52, 4), dn_toc_to_str,
         "Error while attempting to downgrade TOC from version 3 to 4"},
        {raw_event(EVT_LDCK_STATUS).text(52, "ld7").put<qor_u32>(84, 40), ldck_status_to_str,
         "logical disk ld7 is 40% completed with the ld check\n"},
        {raw_event(EVT_NEED_LDCK), nd_ldck_str, "Need to run cli command: checkld -y -a"},
        {raw_event(EVT_NEED_LDCK).text(48, "ld9"), nd_ldck_str, "Need to run cli command: checkld -y ld9"},
        {raw_event(EVT_REQUEST_LDCK)
             .put<qor_u32>(48, 6)
             .put<qor_u32>(52, 2)
             .put<qor_u8>(56, 3)
             .put<qor_u32>(60, 1),
         request_ldck_str, "Request to check all LDs owned by node 3"},
        {raw_event(EVT_REQUEST_LDCK).put<qor_u32>(48, 6).put<qor_u32>(52, 0xFFFFFFFE).put<qor_u8>(56, 3),
         request_ldck_str, "Request to check LD group 6 owned by node 3"},
        {raw_event(EVT_REQUEST_LDCK).put<qor_u32>(48, 6).put<qor_u32>(52, 2).put<qor_u8>(56, 3),
         request_ldck_str, "Request to check LD 6 set 2 owned by node 3"},
        {ldck_done(0x24), ldck_done_str,
         "Logical Disk check for LD ld1 done, status:0x24, Raid set 2, data inconsistency found"},
        {ldck_done(0x22), ldck_done_str,
         "Logical Disk check for LD ld1 done, status:0x22, Raid set 2, data inconsistency has been fixed, "
         "read errors "
         "exceed RAID fault tolerance"},
        {ldck_done(0), ldck_done_str,
         "Logical Disk check for LD ld1 done, status:0x0, Raid set 2 is consistent"},
        {ldck_done(0x191), ldck_done_str,
         "Logical Disk check for LD ld1 done, status:0x191, Raid set 2, rewrite failed, some chunks have "
         "been marked "
         "stale, is preserved"},
        {vvcopy(1, 0, 10), vvcopy_evt_str, "Physical copy or promote from volume a to b started"},
        {vvcopy(3, 4, 10), vvcopy_evt_str,
         "Physical copy or promote from volume a to b copied\n4 of 10 blocks"},
        {vvcopy(4, 10, 10), vvcopy_evt_str,
         "Physical copy or promote from volume a to b completed\n10 blocks copied"},
        {vvcopy(4, 5, 10), vvcopy_evt_str,
         "Physical copy or promote from volume a to b FAILED\n5 of 10 blocks copied"},
        {vvcopy(5, 5, 10), vvcopy_evt_str,
         "Physical copy or promote from volume a to b halted\n5 of 10 blocks copied"},
        {vvcopy(9, 5, 10), vvcopy_evt_str,
         "Unknown event type 0x9 reported from physical copy\nor promote from volume a to b"},
        {rsp(EVT_RESPONSE, 1 | (7 << 5))
             .put<qor_u32>(72, 3)
             .put<qor_u32>(76, 4)
             .put<qor_i32>(80, -1)
             .put<qor_u32>(84, 6)
             .put<qor_u32>(88, 7),
         evtrsp_to_str,
         "LD Relocation sync phase RspStatus: 0 AsyncId: 0x00000000000000E1 Sysgen: 5 LDid: 3, LDpos: 4, "
         "Status: -1, "
         "ErrPdId: 6, ErrPdOff: 7"},
        {rsp(EVT_RESPONSE, 2).put<qor_i32>(56, 1), evtrsp_to_str,
         "LD Relocation completed RspStatus: 1 AsyncId: 0x0000000000000002 Sysgen: 5 LDid: 0, LDpos: 0, "
         "Status: 0, "
         "ErrPdId: 0, ErrPdOff: 0"},
        {rsp(EVT_RESPONSE, 3).put<qor_u32>(88, 16).put<qor_i32>(92, 99).put<qor_u8>(96, 2), evtrsp_to_str,
         "Async SCSI CDB Completion RspStatus: 0 AsyncId: 0000000000000003 Sysgen: 5 Source node: 2, pid: 99 "
         "Length: 16"},
        {rsp(EVT_RESPONSE, 4).put<qor_u32>(76, 8).put<qor_u32>(80, 9), evtrsp_to_str,
         "pd 8 ch 9 init completion: status = " + status0() + " AsyncId: 0000000000000004 Sysgen: 5 "},
        {rsp(EVT_VIO_BLOCK_DONE, 6), evtrsp_to_str,
         "vv block 2 async completion: status = " + status0() + " AsyncId: 0000000000000006 Sysgen: 5"},
        {rsp(EVT_RESPONSE, 9), evtrsp_to_str,
         "vv removal async completion: status = " + status0() + " AsyncId: 0000000000000009 Sysgen: 5"},
        {rsp(EVT_RESPONSE, 16), evtrsp_to_str,
         "block_less region move async completion: status = " + status0() +
             " AsyncId: 0000000000000010 Sysgen: 5"},
        {rsp(EVT_RESPONSE, 31), evtrsp_to_str, "Unknown Async Event completion"},
        {pfail(64, 0), power_fail_to_str,
         "Powerfail event - type: Pfail recovery needs vv check vvid 0x5 tag 0x2"},
        {pfail(128, 1), power_fail_to_str,
         "Powerfail event - type: Pfail recovery needs ld check ldid 0x5 rset 1"},
        {pfail(128, -1), power_fail_to_str, "Powerfail event - type: Pfail recovery needs ld check ldid 0x5"},
        {pfail(6, 0), power_fail_to_str, "Powerfail event - type: Rd done"},
        {raw_event(EVT_DIF_ERROR), dif_error_to_str, ""},
        {raw_event(EVT_ND_REC_PFAIL), nd_rec_pfail_str, "Node recovery requires a powerfail to continue"},
        {raw_event(EVT_STALE_SV, MAX_EVENT_LEN, 2).put<qor_u32>(48, 0x1f).text(52, "snap"), stale_sv_to_str,
         "Snapshot volume 'snap' (0x1f) on cluster node 2"},
        {raw_event(EVT_PINNED_VV)
             .put<qor_u64>(48, 0x500000010)
             .put<qor_u64>(56, 20)
             .put<qor_u32>(76, 3)
             .put<qor_i32>(80, 8)
             .text(88, "vv"),
         pinned_vv_to_str, "Volume 'vv' has pinned pages. Begin: 16 Alert: 20 Err: 8 Count: 3"},
        {raw_event(EVT_PINNED_VV).put<qor_u64>(48, 16).put<qor_u64>(64, 30).text(88, "vv"), pinned_vv_to_str,
         "Volume 'vv' no longer has pinned pages. Begin: 16 End 30 Err: 0"},
        {raw_event(EVT_SNAP_DATA2_LOW).put<qor_u32>(56, 12).put<qor_i32>(60, 85).text(72, "sd"),
         vv_lmeta_to_str, "Snap Data volume 2 'sd', id 12 low on space, 85% zone allocated"},
        {raw_event(EVT_SNAP_ADMIN_LOW).put<qor_u32>(56, 12).put<qor_i32>(60, 85).text(72, "sa"),
         vv_lmeta_to_str, "Snap Admin volume 'sa', id 12 low on space, 85% zone allocated"},
        {raw_event(EVT_PROCESS_EXITED, MAX_EVENT_LEN, 3).put<qor_i32>(48, -6).text(52, "/bin/x -v"),
         proc_exited_to_str, "Process exited with status -6 on node 3:  /bin/x -v"},
        {raw_event(EVT_IDE_SMART).text(56, "kern").fill(88, MAX_EVENT_LEN - 88, 'x'), proc_syslog_msg_to_str,
         "kern: " + long_msg},
        {raw_event(EVT_NODE_INTEG_DONE).put<qor_u8>(48, 5), enid_to_str, "Node 5 is online"},
        {raw_event(EVT_NODE_JOINED_HALVEX).put<qor_u8>(48, 5), enb_to_str, "Node 5 has booted"},
        {raw_event(EVT_NODE_DOWN).put<qor_u8>(48, 5), nd_to_str, "Node 5 is offline"},
        {raw_event(EVT_ALERT_CHANGE).put<qor_u32>(48, 7).put<qor_i32>(52, 1).put<qor_i32>(56, 3),
         alert_change_to_str,
         std::string("Alert 7 changed from state ") + evt_alert_state_to_string(1) + " to " +
             evt_alert_state_to_string(3)},
        {fcache("all", 1), fcache_statechange_to_str, "Flash Cache for sys:all set to ENABLED state"},
        {fcache("set1", 3), fcache_statechange_to_str, "Flash Cache for vvset:set1 set to CLEAR state"},
        // A state without a text prints "unknown", not a null text.
        {fcache("set1", 9), fcache_statechange_to_str, "Flash Cache for vvset:set1 set to unknown state"},
        {raw_event(EVT_FCACHE_REMOVE), fcache_remove_to_str, "Flash Cache removed"},
    };
    for (auto &k : cases)
        expect_text(k, k.want.c_str());
}

// The type is a bit mask, but only one reason is printed: that of the lowest bit set among bits 0
// to 11. With no such bit the text is "undefined".
TEST(EmConvSys, PowerFailTypeIsTheLowestBitOfTwelve)
{
    EXPECT_STREQ(power_fail_type_to_str(static_cast<pfail_type_enum_t>(0)), "undefined");
    // 6 is 4 + 2, and the text is the one for 2.
    EXPECT_STREQ(power_fail_type_to_str(static_cast<pfail_type_enum_t>(6)), "Rd done");
    EXPECT_STREQ(power_fail_type_to_str(PFAIL_TOC_QUORUM), "Starting powerfail from wextor");
    // Bits past the enumeration's values come from a record as the integer.
    char buf[MAX_EVT_DATA_STRLEN];
    // 4096 is bit 12, just past the last known one, so it counts as nothing set. The temporary
    // event lives until the end of the statement, which keeps the header pointer valid during the
    // call.
    power_fail_to_str(pfail(4096, 0).hdr(), buf);
    EXPECT_STREQ(buf, "Powerfail event - type: undefined");
    // Bit 11 is the highest that has a text, and the unknown bit 12 beside it does not disturb the
    // result.
    power_fail_to_str(pfail(2048 | 4096, 0).hdr(), buf);
    EXPECT_STREQ(buf, "Powerfail event - type: Fifth phase of rd complete");
    // With every bit set the lowest one, 1, wins. A negative value must work too, as the field is
    // a signed integer.
    power_fail_to_str(pfail(-1, 0).hdr(), buf);
    EXPECT_STREQ(buf, "Powerfail event - type: Power loss");
}

TEST(EmConvSys, Components)
{
    // Here a comma joins the parts of one component, such as a disk and its chunk. The completion
    // kind decides which fields are used: kind 1 reads 72 and 76, kind 3 reads 92, kind 9 takes
    // the id from the async id, so 9 | (12 << 5) gives sw_vv:12. An id of 0 there is left out, and
    // a kind without a component yields "undefined". The 32-byte name without a terminator must
    // end at its field's width.
    comp_case cases[] = {
        {raw_event(EVT_LDCK_STATUS).put<qor_u32>(48, 4), ldck_stat_comp_info, "sw_ld:4"},
        {rsp(EVT_RESPONSE, 1).put<qor_u32>(72, 3).put<qor_u32>(76, 4), evtrsp_comp_info, "sw_ld:3,sw_ldch:4"},
        {rsp(EVT_RESPONSE, 3).put<qor_i32>(92, 99), evtrsp_comp_info, "sw_pd:99"},
        {rsp(EVT_RESPONSE, 4).put<qor_u32>(76, 8).put<qor_u32>(80, 9), evtrsp_comp_info, "sw_pd:8,sw_ch:9"},
        {rsp(EVT_RESPONSE, 7), evtrsp_comp_info, "sw_vv"},
        {rsp(EVT_RESPONSE, 9 | (12 << 5)), evtrsp_comp_info, "sw_vv:12"},
        {rsp(EVT_RESPONSE, 20), evtrsp_comp_info, "undefined"},
        {raw_event(EVT_STALE_SV).put<qor_u32>(48, 31).text(52, "snap"), stale_sv_comp_info, "sw_vv:31:snap"},
        {raw_event(EVT_PINNED_VV).put<qor_u32>(72, 32).fill(88, 32, 'p'), pinned_vv_comp_info,
         "sw_vv:32:pppppppppppppppppppppppppppppppp"},
        {raw_event(EVT_IDE_SMART, MAX_EVENT_LEN, 6).put<qor_i32>(48, COMP_SW_OS), syslog_msg_comp_info,
         "sw_os:6"},
    };
    for (auto &k : cases)
        expect_comps(k, k.want);
}

TEST(EmConvScsi, Texts)
{
    // Both words are looked up once and reused, since the cases vary the port and not the
    // operation.
    const std::string ha = findtext(scsi_obj_type_xlat, OBJ_TYPE_HA),
                      up = findtext(scsi_obj_op_xlat, OBJ_OP_UP);
    // For the HA type the value at 80 is a port word and prints as a loop; the host type takes the
    // same value but shows no loop. The meaning of the bytes from 96 on depends on the port type:
    // two WWNs, a SAS address or an iSCSI name.
    auto obj = [](qor_u32 type, qor_u32 op, qor_u64 arg, qor_u32 porttype) {
        return raw_event(EVT_SCSI)
            .put<qor_u32>(56, type)
            .put<qor_u32>(60, op)
            .put<qor_u8>(64, 0xa)
            .put<qor_u8>(65, 1)
            .put<qor_u64>(80, arg)
            .put<qor_u32>(88, porttype);
    };
    const qor_u8 v4[4] = {192, 168, 1, 2};
    qor_u8 v6[16] = {};
    // Fifteen zero bytes and a final 1 are the IPv6 loopback address, whose shortened form is ::1.
    v6[15] = 1;
    auto iscsi = obj(OBJ_TYPE_HA, OBJ_OP_UP, 0x0199, PORT_TYPE_ISCSI).text(96, "iqn.x");
    memcpy(reinterpret_cast<char *>(&iscsi.e) + 320, v4, 4);
    // The copy keeps the IPv4 address at 320, so this case also proves that the version byte at
    // 327 decides which address is printed.
    auto iscsi6 = iscsi;
    iscsi6.put<qor_u8>(327, EM_ISCSI_IPV6);
    memcpy(reinterpret_cast<char *>(&iscsi6.e) + 328, v6, 16);
    // The two initiator values serve both port types. For FC they print as 16-digit numbers. For
    // iSCSI their bytes in memory are the address, so on a little-endian host 0x0201A8C0 is C0 A8
    // 01 02, or 192.168.1.2. The 3 at 218 sets two flag bits, shown as rsvd (1) and 3pty (1).
    auto resrel = [](qor_u32 port_type) {
        return raw_event(EVT_RESREL)
            .put<qor_u32>(48, 0)
            .text(64, "h1")
            .text(96, "p1")
            .put<qor_u64>(184, 0xabc)
            .put<qor_u64>(200, 0x0201A8C0)
            .put<qor_u64>(208, 0x0302A8C0)
            .put<qor_u8>(218, 3)
            .put<qor_u32>(240, port_type);
    };
    std::string rr = t(resrel_op_xlat, 0);
    auto prsv = raw_event(EVT_PR_RESERVE)
                    .put<qor_u64>(64, 0x1122)
                    .put<qor_u32>(80, 0)
                    .put<qor_u64>(408, 0xabc)
                    .text(496, "p2")
                    .put<qor_u32>(528, PORT_TYPE_FC);
    // The keys are byte strings, not integers. Rising bytes, 1 to 8 and 0x10 to 0x80, show that
    // they print in memory order; reading them as a little-endian number would turn them round.
    for (int i = 0; i < 8; i++) {
        prsv.put<qor_u8>(88 + i, static_cast<qor_u8>(i + 1));
        prsv.put<qor_u8>(96 + i, static_cast<qor_u8>(0x10 * (i + 1)));
    }
    std::string pr = t(prsv_op_xlat, 0);
    std::string na = t(naca_op_xlat, 1);
    // The loop with port word 0xFFFC pins what happens to a value out of range: its last two parts
    // are -7 and -8 printed as unsigned 32-bit numbers. The LUN reset case reuses the reservation
    // record and overwrites the word at 36, in the header before the payload, with its own event
    // type. The two token events render as empty texts.
    text_case cases[] = {
        {obj(OBJ_TYPE_HA, OBJ_OP_UP, 0x0199, PORT_TYPE_FC)
             .put<qor_u64>(96, 0x1122334455667788)
             .put<qor_u64>(104, 0x99),
         scsi_to_str,
         "Type (" + ha + ") Loop (3:3:1) op (" + up +
             ") attributes a flag 1 port (1122334455667788) node "
             "(0000000000000099)"},
        {obj(OBJ_TYPE_HA, OBJ_OP_UP, 0xFFFC, PORT_TYPE_SAS).put<qor_u64>(96, 0x5000), scsi_to_str,
         "Type (" + ha + ") Loop (253:4294967289:4294967288) op (" + up +
             ") attributes a flag 1 port sas addr "
             "(0000000000005000)"},
        {iscsi, scsi_to_str,
         "Type (" + ha + ") Loop (3:3:1) op (" + up +
             ") attributes a flag 1 port (192.168.1.2) node (iqn.x)"},
        {iscsi6, scsi_to_str,
         "Type (" + ha + ") Loop (3:3:1) op (" + up + ") attributes a flag 1 port (::1) node (iqn.x)"},
        {obj(OBJ_TYPE_HOST, OBJ_OP_UP, 0x0199, 9), scsi_to_str,
         "Type (" + std::string(findtext(scsi_obj_type_xlat, OBJ_TYPE_HOST)) + ") op (" + up +
             ") attributes a flag 1 unknown porttype 9\n"},
        {resrel(PORT_TYPE_ISCSI), resrel_to_str,
         "OPERATION (" + rr +
             ") LUN (0000000000000ABC) 1st (192.168.1.2) 3rd (192.168.2.3) rsvd (1) 3pty (1) host (h1) "
             "port (p1)"},
        {resrel(PORT_TYPE_FC), resrel_to_str,
         "OPERATION (" + rr +
             ") LUN (0000000000000ABC) 1st (000000000201A8C0) 3rd (000000000302A8C0) rsvd (1) 3pty (1) "
             "host (h1) port (p1)"},
        {resrel(PORT_TYPE_FC).put<qor_u32>(36, EVT_PEER_LUNRESET), peer_lunreset_to_str,
         "LUN reset on Peer VV (0000000000000ABC) from host h1 port p1"},
        {prsv, prsv_to_str,
         "SERVICE (" + pr +
             ") LUN (0000000000000ABC) host (0000000000001122) key (0102030405060708) svkey "
             "(1020304050607080) port (p2)"},
        {raw_event(EVT_NACA)
             .put<qor_u32>(48, 1)
             .text(64, "h3")
             .put<qor_u64>(184, 0xabc)
             .put<qor_u64>(192, 0x1)
             .put<qor_u64>(200, 0x77)
             .put<qor_u8>(210, 1),
         naca_to_str,
         "NACA OPERATION (" + na +
             ") LUN (00000000000000010000000000000ABC) aca (1) host (h3) (0000000000000077)"},
        {raw_event(EVT_SDT_CPGREQ).put<qor_u32>(56, 12), cpgreq_to_str, "CPG request for VV 12"},
        {raw_event(EVT_SDT_INQ_INFO).put<qor_u32>(64, 13), inqinfo_to_str,
         "Inquiry page 0xC0 info request for VV 13"},
        {raw_event(EVT_SDT_CDBFWD).put<qor_u32>(64, 14).put<qor_u8>(100, 0x8f), cdbfwd_to_str,
         "CDB 0x8F forwarding request for VV 14"},
        {raw_event(EVT_SDT_LBA_STATUS).put<qor_u32>(64, 15).put<qor_u64>(80, 0x1000), lba_status_to_str,
         "LBA STATUS request for VV 15 from LBA 0x1000"},
        {raw_event(EVT_RTPG).text(56, "h4").put<qor_u16>(96, 0x1f).put<qor_u64>(112, 0xabc), rtpg_to_str,
         "RTPG OPERATION ON LUN (0000000000000ABC)host (h4) target_lun 1f"},
        {raw_event(EVT_SDT_POPULATE_TOKEN), pop_token_to_str, ""},
        {raw_event(EVT_SDT_INVALIDATE_TOKEN), inv_token_to_str, ""},
        {raw_event(EVT_GETHOSTADDR), gethostaddr_to_str, "Proxy IP address request"},
        {raw_event(EVT_SENDISCSITARGETS), sendiscsitargets_to_str, "SendTargets event."},
    };
    for (auto &k : cases)
        expect_text(k, k.want.c_str());
}

TEST(EmConvNode, Texts)
{
    // The byte at 53 is always 2 and its meaning depends on the renderer: vsc_to_str prints it as
    // the fan number and takes the node from nid, while vscint_err_to_str prints it as the node.
    // That is why those cases expect "Node 2" although nid is 1.
    auto vsc = [](int type, qor_u32 code, qor_u8 targ, qor_u8 ps, int nid = 1) {
        return raw_event(type, MAX_EVENT_LEN, nid)
            .put<qor_u32>(48, code)
            .put<qor_u8>(52, targ)
            .put<qor_u8>(53, 2)
            .put<qor_u8>(54, ps);
    };
    std::string msg(64, 'm');
    // The instance keeps only the low part of the value at 64. For the DIMM ids, 0x321 is split
    // into its hex digits, 3.2.1; for the others it prints in decimal as 801. The 0x01000000 above
    // it must not appear in either form.
    auto subsys = [](qor_i32 id) {
        return raw_event(EVT_SUBSYSTEM_FAILURE)
            .put<qor_u64>(48, 4)
            .put<qor_i32>(56, id)
            .put<qor_u64>(64, 0x01000321);
    };
    // Whether a state is good comes from different places: the byte at 52 for the power supply
    // codes and the CPU VRM, the autofix flag for the DIMM temperature, the stuck interrupts and
    // the battery firmware. For a battery failure a 1 at 58 turns the text into the end of a test.
    // An interrupt number with no name, such as 7, prints as Unknown.
    text_case cases[] = {
        // For this code only a set good bit means absent.
        {vsc(EVT_PS_FANFAIL, VSC_PS0_PRESENT, 1, 0), vsc_to_str, "Node 1 Power Supply 0 not present"},
        {vsc(EVT_PS_FANFAIL, VSC_PS0_PRESENT, 0, 0), vsc_to_str, "Node 1 Power Supply 0 present"},
        {vsc(EVT_PS_FANFAIL, VSC_PS1_DCGOOD, 1, 1), vsc_to_str, "Node 1 Power Supply 1 DC OK"},
        {vsc(EVT_PS_FANFAIL, VSC_PS1_CHROVLD, 0, 1), vsc_to_str, "Node 1 Power Supply 1 Charger Overload"},
        {vsc(EVT_PS_FANFAIL, VSC_PS0_BATFAIL, 0, 0).put<qor_u8>(58, 1), vsc_to_str,
         "Node 1 Power Supply 0 Battery Test End"},
        {vsc(EVT_PS_FANFAIL, VSC_PS0_BATFAIL, 0, 0), vsc_to_str, "Node 1 Power Supply 0 Battery FAIL"},
        {vsc(EVT_PS_FANFAIL, VSC_TOD_BAT_LOW, 0, 0), vsc_to_str, "Node 1 Time of Day battery low"},
        {vsc(EVT_PS_FANFAIL, VSC_FAN_SPEED0, 50, 0, 3), vsc_to_str, "Node 3 Fan 2 Speed Low (50 rpm)"},
        {vsc(EVT_VRM_HOT, 100, 0, 0), vsc_to_str, "Node 1 CPU VRM OK"},
        {vsc(EVT_VRM_HOT, 100, 0x41, 0), vsc_to_str, "Node 1 CPU VRM Overtemp (0x41)"},
        {vsc(EVT_DIMM_HOT, 100, 71, 3).autofix(), vsc_to_str, "Node 1 Control Cache DIMM3 OK (71 C)"},
        {vsc(EVT_DIMM_HOT, 100, 91, 3), vsc_to_str, "Node 1 Control Cache DIMM3 Overtemp (91 C)"},
        {vsc(EVT_VSC_INVALID, 100, 5, 3), vsc_to_str, "Node 1 Invalid VSC interrupt 0x64 0x5"},
        {vsc(EVT_VSCINT_ERR, 0, 7, 5), vscint_err_to_str,
         "Node 2 Unknown VSC Interrupt (7) is stuck - Contact Vorn Technical Support"},
        {vsc(EVT_VSCINT_ERR, 0, 199, 0).autofix(), vscint_err_to_str,
         "Node 2 TOD_BAT_LOW VSC Interrupt (c7) is ok; not oscillating"},
        {vsc(EVT_VSCINT_ERR, 0, 244, 1), vscint_err_to_str,
         "Node 2 PS0_CHG_FAIL VSC Interrupt (f4) is oscillating - Replace Battery, cable, or PS"},
        // The message fills its 64 bytes without a terminator.
        {raw_event(EVT_BBU_DCDC_FAIL).fill(50, 64, 'm').fill(114, 16, 'z'), gen_mcu_evt_to_str, msg},
        {raw_event(EVT_BAT_FWREV)
             .put<qor_i32>(48, 1)
             .put<qor_i32>(52, 0)
             .put<qor_i32>(56, 1)
             .put<qor_u32>(60, 9)
             .autofix(),
         bat_fwrev_to_str, "Node 1 Power Supply 0 Battery 1 firmware is ok (9)"},
        {raw_event(EVT_PS_FWREV).put<qor_i32>(48, 1).put<qor_i32>(52, 1).put<qor_i32>(56, 4), ps_fwrev_to_str,
         "Node 1 Power Supply 1 firmware is invalid (4)"},
        // Without the control device open the platform is not asked.
        {subsys(1), evt_subsys_failure_to_str, "Node 4, Control_Cache_DIMM failed, DIMM3.2.1"},
        {subsys(2), evt_subsys_failure_to_str, "Node 4, Data_Cache_DIMM failed, DIMM3.2.1"},
        {subsys(3), evt_subsys_failure_to_str, "Node 4, IDE_Drive failed, Instance: 801"},
        {subsys(7), evt_subsys_failure_to_str, "Node 4, invalid subsys_id value (7) failed, Instance: 801"},
    };
    for (auto &k : cases)
        expect_text(k, k.want.c_str());
    // Ties the count constant to the table: the last row it reaches must be the one with code 255,
    // so adding or removing rows without the count is noticed.
    EXPECT_EQ(vsc_interrupt_names[VSC_INTERRUPT_NAMES - 1].code, 255);
}

TEST(EmConvNode, Components)
{
    // Sets the node in the header and 1 at 54, leaving the other payload fields out, as the
    // component needs no reading or state.
    auto vsc = [](qor_u32 code, int nid) {
        return raw_event(EVT_PS_FANFAIL, MAX_EVENT_LEN, nid).put<qor_u32>(48, code).put<qor_u8>(54, 1);
    };
    // Three different numbers, 5 at 48, unit at 114 and 6 at 118, so that each expected component
    // tells which field it was taken from.
    auto mcu = [](int type, qor_i32 unit) {
        return raw_event(type).put<qor_u16>(48, 5).put<qor_i32>(114, unit).put<qor_i32>(118, 6);
    };
    // The event number decides which field is the node. Mostly it is the 5 at 48, but 299 takes
    // the node from 114 and the power supply from 118, and 343 takes its node from 114 as well.
    // 310 and 399 use 114 as the number of the CPU or fan, and 386 ignores it. The battery and
    // controller events give unit 0 although 114 holds 2.
    comp_case cases[] = {
        {vsc(VSC_PS1_ACFAIL, 3), vsc_to_compid, "hw_node:3,hw_ps:1"},
        {vsc(VSC_FAN_SPEED1, 3), vsc_to_compid, "hw_nodefan:1"},
        {vsc(VSC_TOD_BAT_LOW, 3), vsc_to_compid, "hw_node:3"},
        {mcu(285, 2), gen_mcu_evt_to_compid, "hw_node:5,hw_battery:0"},
        {mcu(294, 2), gen_mcu_evt_to_compid, "hw_node:5,hw_mcu:0"},
        {mcu(310, 2), gen_mcu_evt_to_compid, "hw_node:5,hw_cpu:2"},
        {mcu(399, 2), gen_mcu_evt_to_compid, "hw_node:5,hw_nodefan:2"},
        {mcu(299, 2), gen_mcu_evt_to_compid, "hw_node:2,hw_ps:6"},
        {mcu(343, 7), gen_mcu_evt_to_compid, "hw_node:7"},
        {mcu(386, 7), gen_mcu_evt_to_compid, "hw_node:5"},
    };
    for (auto &k : cases)
        expect_comps(k, k.want);
}
