// The describe text of TOC images, written from the formats of the
// describe output: the header block, marker blocks, the value forms of
// the record types, tails, masked secrets and the walk's edges.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "qor_toc.h"
#include "toc_catalogue.h"
#include "toc_describe.h"

namespace {

using bytes = std::vector<uint8_t>;

// Copies in host byte order, and memcpy allows unaligned offsets, such as a uint32_t at 22.
// Callers name T explicitly because it fixes the width written; a plain literal would otherwise go
// in as an int. The caller keeps off + sizeof v within b.
template <typename T>
void put(bytes &b, size_t off, T v)
{
    memcpy(b.data() + off, &v, sizeof v);
}

// Builds one marker: TM_SIZE header bytes, then the record. tm_len counts the record alone and is
// 16 bits wide, so a record over 65535 bytes would get a truncated length.
bytes marker(unsigned type, const bytes &rec)
{
    bytes m(TM_SIZE + rec.size());
    toc_marker_t tm{TM_STRUCT_ID, static_cast<uint8_t>(type), 1, static_cast<uint16_t>(rec.size())};
    memcpy(m.data(), &tm, TM_SIZE);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!rec.empty())
        memcpy(m.data() + TM_SIZE, rec.data(), rec.size());
    return m;
}

// Joins the markers behind a header whose lengths match them. One marker with an 8-byte record
// gives th_mtoc_len 16, the 8 marker bytes plus the record. Fields not set here stay 0 and print
// as 0.
bytes image(const std::vector<bytes> &markers, uint32_t generation = 9)
{
    bytes area;
    for (const bytes &m : markers)
        area.insert(area.end(), m.begin(), m.end());
    toc_header_t h{};
    h.th_struct_id = TH_STRUCT_ID;
    h.th_version = TH_VER_LATEST;
    h.th_generation = generation;
    h.th_mtoc_len = static_cast<uint32_t>(area.size());
    h.th_uncompressed_len = h.th_mtoc_len;
    // Byte i becomes 0x11 * i, so the UUID reads 00 11 22 up to ff and a swapped byte would show
    // in the text.
    for (int i = 0; i < 16; i++)
        h.th_uuid[i] = static_cast<uint8_t>(0x10 * (i % 16) + i);
    // Computed once every header field is set, because print_toc_avail prints nothing for a header
    // that fails its check.
    h.th_crc32 = build_crc32(&h, TH_CRC_BYTES);
    bytes b(sizeof h + area.size());
    memcpy(b.data(), &h, sizeof h);
    if (!area.empty())
        memcpy(b.data() + sizeof h, area.data(), area.size());
    return b;
}

// Returns what print_toc_avail writes to stdout. The vector's size goes along as the number of
// bytes read, so a test can shorten the image without touching its header. googletest allows one
// stdout capture at a time, so calls must not nest.
std::string describe(const bytes &img)
{
    ::testing::internal::CaptureStdout();
    print_toc_avail(reinterpret_cast<const toc_header_t *>(img.data()), img.size());
    return ::testing::internal::GetCapturedStdout();
}

// The record block of the first marker.
std::string record_block(const bytes &img)
{
    std::string out = describe(img);
    // The tm_len line ends the marker block, so the text after its newline starts with the
    // record's name line. If there is no marker, both searches give npos, npos + 1 wraps to 0 and
    // the whole output is returned. Later markers are not cut off, so callers pass an image with
    // one.
    size_t at = out.find("  tm_len = ");
    at = out.find('\n', at);
    return out.substr(at + 1);
}

// Expected text of an all-zero array: zeros(3) gives "{0, 0, 0}".
std::string zeros(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += i ? ", 0" : "0";
    return "{" + s + "}";
}

int count_of_marker_blocks(const std::string &out)
{
    int n = 0;
    for (size_t at = out.find("MARKER Header"); at != std::string::npos;
         at = out.find("MARKER Header", at + 1))
        n++;
    return n;
}

TEST(Describe, HeaderAndMarkerBlocks)
{
    bytes rec(8, 0);
    put<uint32_t>(rec, 0, 5);
    put<uint32_t>(rec, 4, 6);
    bytes img = image({marker(VVID_TYPE, rec)});
    // The CRC is read back from the image, so the expected text needs no change when a header
    // field does.
    std::string crc = std::to_string(reinterpret_cast<const toc_header_t *>(img.data())->th_crc32);
    std::string out = describe(img);
    // The whole output is compared, so a line added, dropped or moved fails here. The marker sits
    // at 0x64 because the header takes 100 bytes.
    EXPECT_EQ(out, "TOC Header:\n"
                   "  th_struct_id = 0x42444854\n"
                   "  th_toc_len = 0\n"
                   "  th_toc_empty_len = 0\n"
                   "  th_version = 191\n"
                   "  th_generation = 9\n"
                   "  th_uncompressed_len = 16\n"
                   "  th_total_tocs = 0\n"
                   "  th_base_toc_offset = 0\n"
                   "  th_disk_len = 0\n"
                   "  th_mtoc_len = 16\n"
                   "  th_base_len = 0\n"
                   "  th_log_used = 0\n"
                   "  th_log_cnt = 0\n"
                   "  th_modified_time = 0\n"
                   "  th_uuid = 00112233-4455-6677-8899-aabbccddeeff\n"
                   "  th_base_tocgen = 0\n"
                   "  th_log_start = 0\n"
                   "  th_old_base_tocgen = 0\n"
                   "  th_old_mtoc_len = 0\n"
                   "  th_old_base_toc_offset = 0\n"
                   "  th_data_crc32 = 0\n"
                   "  th_crc32 = " +
                       crc +
                       "\n"
                       "MARKER Header at 0x64:\n"
                       "  tm_struct_id = 0x424b4d54\n"
                       "  tm_type = 29\n"
                       "  tm_ver = 1\n"
                       "  tm_len = 8\n"
                       "VVID_TYPE entry\n"
                       "  tw_vvid_wraps = 0x5\n"
                       "  tw_vvid_next = 0x6\n");
}

TEST(Describe, WalkEdges)
{
    // th_mtoc_len 0: the header block alone.
    std::string empty = describe(image({}));
    EXPECT_NE(empty.find("TOC Header:\n"), std::string::npos);
    EXPECT_EQ(empty.find("MARKER"), std::string::npos);
    // tm_len 0: the marker block, an empty record block, and on 8 bytes.
    bytes rec(8, 0);
    // With no record behind it, the first marker takes 8 bytes, so the next one starts at 0x64 + 8
    // = 0x6c.
    std::string out = describe(image({marker(VVID_TYPE, {}), marker(VVID_TYPE, rec)}));
    EXPECT_NE(out.find("MARKER Header at 0x64:\n  tm_struct_id = 0x424b4d54\n  tm_type = 29\n  tm_ver = 1\n"
                       "  tm_len = 0\nVVID_TYPE entry\nMARKER Header at 0x6c:\n"),
              std::string::npos)
        << out;
    // Unassigned types and types past the catalogue.
    for (unsigned t : {0u, 5u, 13u, 44u, 50u, 200u}) {
        // The marker block still appears and record_block cuts it off; what remains must be this
        // one line, with no dump of the 8 record bytes.
        std::string o = record_block(image({marker(t, rec)}));
        EXPECT_EQ(o, "Unrecognized marker type " + std::to_string(t) + "\n") << t;
    }
    // A marker that passes the bytes read is not printed.
    bytes img = image({marker(VVID_TYPE, rec), marker(VVID_TYPE, rec)});
    // The image shrinks from 132 to 128 bytes and the second marker spans 116 to 131, so its
    // record is cut short. The header still claims 32 marker bytes and its CRC still holds, so
    // only the size passed in can stop the walk.
    img.resize(img.size() - 4);
    EXPECT_EQ(count_of_marker_blocks(describe(img)), 1);
    // A failed header check prints nothing; so does an image shorter than a header.
    bytes bad = image({});
    bad[0] ^= 1;
    EXPECT_EQ(describe(bad), "");
    bytes shortimg(50, 0);
    EXPECT_EQ(describe(shortimg), "");
}

TEST(Describe, TailsAndTexts)
{
    // The fixed part is 16 bytes and each element 6, a 4-byte serial then a 2-byte offset, so the
    // second element starts at 22. tvm_len stays 0 and two elements are still expected: the count
    // comes from the record length, (28 - 16) / 6 = 2.
    bytes memb(16 + 2 * 6, 0);
    memb[1] = 0xA0; // tvm_flags
    put<uint32_t>(memb, 16, 700);
    put<uint16_t>(memb, 20, 3);
    put<uint32_t>(memb, 22, 701);
    put<uint16_t>(memb, 26, 4);
    EXPECT_EQ(
        record_block(image({marker(VV_MEMB_TYPE, memb)})),
        "VV_MEMB_TYPE entry\n  tvm_type = 0\n  tvm_flags = 0xa0\n  tvm_unused = 0\n  tvm_vv_serial = 0\n"
        "  tvm_vv_offset = 0\n  tvm_len = 0\n"
        "  tvm_elms[0].tvm_ld_serial = 700\n  tvm_elms[0].tvm_ld_offset = 3\n"
        "  tvm_elms[1].tvm_ld_serial = 701\n  tvm_elms[1].tvm_ld_offset = 4\n");

    // The 13 bytes behind the 8-byte fixed part hold one 8-byte chunk; the 5 left over must print
    // nothing.
    bytes pdch(8 + 8 + 5, 0); // one chunk and a partial one
    put<uint16_t>(pdch, 0, 12);
    put<uint32_t>(pdch, 8, 77);
    put<uint16_t>(pdch, 12, 9);
    pdch[14] = 0x1F;
    EXPECT_EQ(record_block(image({marker(PDCH_TYPE, pdch)})),
              "PDCH_TYPE entry\n  tc_pdid = 12\n  tc_pad1 = 0\n  tc_first_pdpos = 0\n"
              "  tc_chunks[0].tc_ldid = 77\n  tc_chunks[0].tc_ldch = 9\n  tc_chunks[0].tc_flags = 0x1f\n");

    // This record's tem_struct_id prints in decimal, 1112231252, although the marker header shows
    // the same value 0x424b4d54 in hex.
    bytes empty(12, 0);
    put<uint32_t>(empty, 0, 0x424B4D54);
    put<uint32_t>(empty, 4, 1);
    put<uint32_t>(empty, 8, 42);
    EXPECT_EQ(record_block(image({marker(EMPTY_TYPE, empty)})),
              "EMPTY_TYPE entry\n  tem_struct_id = 1112231252\n  tem_org_struct_id = 1\n  tem_id = 42\n");

    bytes fake(8 + 6, 0);
    put<uint32_t>(fake, 0, 3);
    put<uint32_t>(fake, 4, 4);
    // The text must stop at tf_data_len, 4, and not at the end of the record, so "ef" stays out.
    memcpy(fake.data() + 8, "abcdef", 6); // two bytes past tf_data_len
    EXPECT_EQ(record_block(image({marker(FAKE_TYPE, fake)})),
              "FAKE_TYPE entry\n  tf_id = 3\n  tf_data_len = 4\n  tf_data = abcd\n");

    bytes okv(13 + 6, 0);
    okv[0] = 2;
    // Copies 6 bytes, the five characters and the terminating NUL, to the value's start at byte
    // 13.
    memcpy(okv.data() + 13, "key-1", 6);
    EXPECT_EQ(record_block(image({marker(OKV_MAP_TYPE, okv)})),
              "OKV_MAP_TYPE entry\n  object_type = 2\n  object_id = 0\n  key_id = 0\n  timestamp = 0\n"
              "  value = key-1\n");

    // Behind the 112 fixed bytes lie 34 more, room for one 24-byte element. The record length has
    // to win over trmf_numfailedios, or the printer would read past the record.
    bytes rmf(112 + 24 + 10, 0); // claims 3, holds 1
    memcpy(rmf.data(), "grp", 3);
    put<int32_t>(rmf, 104, 3);
    put<uint32_t>(rmf, 112, 1);
    put<uint32_t>(rmf, 116, 2);
    // 2 to the power 40 does not fit in 32 bits, so a printer that narrowed the address would show
    // 0.
    put<uint64_t>(rmf, 120, 1ull << 40);
    put<uint64_t>(rmf, 128, 4096);
    EXPECT_EQ(
        record_block(image({marker(RMFAILEDIOS_TYPE, rmf)})),
        "RMFAILEDIOS_TYPE entry\n  trmf_name = grp\n  trmf_group = \n  trmf_vv = \n  trmf_group_id = 0\n"
        "  trmf_padding1 = 0\n  trmf_vv_id = 0\n  trmf_numfailedios = 3\n  trmf_target_id = 0\n"
        "  trmf_padding2 = 0\n"
        "  trmf_t_failed_ios[0].tick = 1\n  trmf_t_failed_ios[0].vid = 2\n"
        "  trmf_t_failed_ios[0].va = 1099511627776\n  trmf_t_failed_ios[0].len = 4096\n");

    // A text that fills its width prints exactly its width.
    bytes sn(16, 0);
    // Fills bytes 4 to 15 and leaves no NUL, so the printer must stop by the field's width of 12,
    // at "L".
    memcpy(sn.data() + 4, "ABCDEFGHIJKLMNOP", 12);
    EXPECT_EQ(record_block(image({marker(SERNUM_TYPE, sn)})),
              "SERNUM_TYPE entry\n  sn_old_sernum = 0\n  sn_vendor_sernum = ABCDEFGHIJKL\n");
}

TEST(Describe, TimesAddressesAndPortIds)
{
    // The value is copied because setenv may invalidate the pointer getenv returned. Afterwards tz
    // only tells whether the variable was set, so that an unset TZ is removed again and not left
    // as an empty string.
    const char *tz = getenv("TZ");
    std::string saved = tz ? tz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    bytes var(72, 0);
    put<uint32_t>(var, 0, 4);
    memcpy(var.data() + 8, "tz", 2);
    // 1970 had 365 days, so this is exactly midnight UTC on 1 January 1971, a Friday.
    put<int64_t>(var, 56, 86400 * 365);
    EXPECT_EQ(
        record_block(image({marker(VAR_TYPE, var)})),
        "VAR_TYPE entry\n  tv_id = 4\n  tv_type = 0\n  tv_name = tz\n  tv_time = Fri Jan 01 00:00:00 UTC 1971\n"
        "  tv_value = 0\n  tv_default = 0\n");
    // The year of this time does not fit in struct tm's int, so no date can be made and the plain
    // number is expected.
    put<int64_t>(var, 56, INT64_MAX);
    EXPECT_NE(record_block(image({marker(VAR_TYPE, var)})).find("  tv_time = 9223372036854775807\n"),
              std::string::npos);
    if (tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    bytes vlan(104, 0);
    // Port ids print in octal with a leading 0, so the value is written in octal here too.
    put<uint16_t>(vlan, 0, 0121);
    put<uint32_t>(vlan, 8, 0x0100A8C0); // 192.168.0.1 in network order
    put<uint32_t>(vlan, 12, 0x00FFFFFF);
    // Every bit but bit 0 is set, so a printer that did not mask the field would show something
    // other than 0.
    put<uint32_t>(vlan, 28, 0xFFFFFFFE); // tva_dhcp: bit 0 only
    put<uint32_t>(vlan, 48, 0x30);
    memcpy(vlan.data() + 52, "fe80::1", 7);
    EXPECT_EQ(record_block(image({marker(VLAN_ADDR_TYPE, vlan)})),
              "VLAN_ADDR_TYPE entry\n  tva_lpid = 0121\n  tva_vlan_id = 0\n  tva_sub_id = 0\n"
              "  tva_ip_addr = 192.168.0.1\n  tva_netmask = 255.255.255.0\n  tva_gateway_addr = 0.0.0.0\n"
              "  tva_tcp_port = 0\n  tva_mtu = 0\n  tva_dhcp = 0\n  tva_isns_primary = 0.0.0.0\n"
              "  tva_isns_secondary = 0.0.0.0\n  tva_isns_port = 0\n  tva_tpgt = 0\n  tva_stgt = 0\n"
              "  tva_ipv6_flags = 0x30\n  tva_ipv6_addr = fe80::1\n  tva_ipv6_prefix_len = 0\n"
              "  tva_ipv6_gw_addr = \n  tva_ipv6_isns_addr = \n");
}

// The added newline pins the end of the value: "= 0xff" does not match "= 0xff0". The start is not
// anchored, so callers include the two leading spaces.
bool has_line(const std::string &out, const std::string &line)
{
    return out.find(line + "\n") != std::string::npos;
}

TEST(Describe, RecordsWithSpecialFields)
{
    bytes pd(292, 0);
    put<uint64_t>(pd, 4, 0x2000001122334455ull);
    put<uint32_t>(pd, 68, 0xff);
    // Port ids are octal, so 8 must print as 010.
    put<uint32_t>(pd, 92, 8);
    std::string o = record_block(image({marker(PD_TYPE, pd)}));
    EXPECT_TRUE(has_line(o, "  tp_wwn = 0x2000001122334455")) << o;
    EXPECT_TRUE(has_line(o, "  tp_singlebitflag = 0xff"));
    EXPECT_TRUE(has_line(o, "  tp_dis_path_bitmap = 0"));
    EXPECT_TRUE(has_line(o, "  tp_port0_lpid = 010"));
    EXPECT_TRUE(has_line(o, "  qor_pad = "));

    // Each set takes 4 bytes from 164 on, with the state in byte 0 and tr_ldck_status in byte 2,
    // so the second set's values sit at 168 and 170.
    bytes ld(164 + 2 * 4, 0);
    ld[164] = 1;
    ld[166] = 5;
    ld[168] = 2;
    ld[170] = 6;
    o = record_block(image({marker(LD_TYPE, ld)}));
    EXPECT_NE(o.find("  tl_rsets[0].tr_state = 1\n  tl_rsets[0].tr_ldck_status = 5\n"
                     "  tl_rsets[1].tr_state = 2\n  tl_rsets[1].tr_ldck_status = 6\n"),
              std::string::npos)
        << o;

    bytes pgr(416, 0);
    put<uint64_t>(pgr, 64, 77);     // tr_lun_rsv.key
    pgr[62] = 1;                    // pending_flg
    put<uint64_t>(pgr, 80, 0x5000); // tr_lun_rsv.init_wwn
    // The count is larger than the 16 entries the record holds, 96 + 16 * 20 = 416 bytes. The
    // field must print as 20 while the entries stop at index 15.
    put<uint16_t>(pgr, 92, 20);     // reg_count
    for (int i = 0; i < 16; i++) {
        // An entry is 20 bytes: the flag at 0, the key at 4 and the WWN at 12. Values that depend
        // on i show a wrong stride, as entry 15 must give 0xab0f and 0xcd0f.
        pgr[96 + i * 20] = static_cast<uint8_t>(i);
        put<uint64_t>(pgr, 96 + i * 20 + 4, 0xAB00u + i);
        put<uint64_t>(pgr, 96 + i * 20 + 12, 0xCD00u + i);
    }
    o = record_block(image({marker(PGR_TYPE, pgr)}));
    EXPECT_TRUE(has_line(o, "  tr_lun_rsv.pendling_flg = 1")) << o;
    EXPECT_TRUE(has_line(o, "  tr_lun_rsv.key = 77"));
    EXPECT_TRUE(has_line(o, "  tr_lun_rsv.init_wwn = 20480"));
    EXPECT_TRUE(has_line(o, "  tr_lun_rsv.reg_count = 20"));
    EXPECT_EQ(o.find("pad"), std::string::npos);
    EXPECT_TRUE(has_line(o, "  tr_lun_reg[15].flag = 15"));
    EXPECT_TRUE(has_line(o, "  tr_lun_reg[15].key = 0xab0f"));
    EXPECT_TRUE(has_line(o, "  tr_lun_reg[15].init_wwn = 0xcd0f"));
    EXPECT_EQ(o.find("tr_lun_reg[16]"), std::string::npos);

    bytes hdef(552, 0);
    o = record_block(image({marker(H_DEF_TYPE, hdef)}));
    // An empty secret prints as empty; the mask appears only when one is set.
    EXPECT_TRUE(has_line(o, "  thd_chap_secret = ")) << o;
    // One character here and sixteen in the target secret must both give eight asterisks, so the
    // mask does not reveal the length.
    hdef[264] = 'x';
    memcpy(hdef.data() + 505, "a-long-secret-00", 16);
    o = record_block(image({marker(H_DEF_TYPE, hdef)}));
    EXPECT_TRUE(has_line(o, "  thd_chap_secret = ********"));
    EXPECT_TRUE(has_line(o, "  thd_target_chap_secret = ********"));
    EXPECT_EQ(o.find("a-long"), std::string::npos);

    bytes fc(2472, 0);
    // The name bytes print as numbers, sign-extended and then shown as unsigned 32-bit: 0x80 is
    // -128, which becomes 4294967296 - 128 = 4294967168.
    fc[148] = 0x80;
    fc[149] = 'A';
    put<uint64_t>(fc, 424, 0x21ull);
    o = record_block(image({marker(FCLOOP_TYPE, fc)}));
    std::string names = "{{4294967168, 65";
    for (int i = 2; i < 64; i++)
        names += ", 0";
    names += "}, " + zeros(64) + ", " + zeros(64) + ", " + zeros(64) + "}";
    EXPECT_TRUE(has_line(o, "  tfc_tzone_name = " + names)) << o.substr(0, 2000);
    std::string wwns = "{{0x0000000000000021";
    for (int i = 1; i < 64; i++)
        wwns += ", 0x0000000000000000";
    wwns += "}";
    // wwns holds only the first row of the array, so this searches for it without the line end
    // that has_line would require.
    EXPECT_NE(o.find("  tfc_tzone_wwn = " + wwns), std::string::npos);
    EXPECT_EQ(o.find("tfc_reserved"), std::string::npos);

    bytes kh(277, 0);
    put<uint16_t>(kh, 0, 0777);
    o = record_block(image({marker(KH_TYPE, kh)}));
    EXPECT_TRUE(has_line(o, "  tkh_lpid = 0777")) << o;
    EXPECT_TRUE(has_line(o, "  tkh_ip_addr = 0.0.0.0"));
    EXPECT_EQ(o.find("tkh_reserved"), std::string::npos);
}

// Every other type: its name line, then one line per field of the fixed
// part in layout order (a zeroed record).
TEST(Describe, EveryTypeInLayoutOrder)
{
    // Unassigned types have no descriptor and are skipped. PGR_TYPE is left to the test above,
    // since its lines carry nested names such as tr_lun_rsv.key.
    for (unsigned t = 1; t < LAST_TYPE; t++) {
        const toc_type_desc_t *td = toc_type_desc(t);
        if (td == nullptr || t == PGR_TYPE)
            continue;
        const toc_layout_desc_t *lay = td->tt_layout;
        // The record is exactly the layout's size, so other types have no tail; OKV_MAP_TYPE alone
        // gets one more zero byte.
        std::string o = record_block(image({marker(t, bytes(lay->ld_size + (t == OKV_MAP_TYPE), 0))}));
        std::istringstream in(o);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, std::string(td->tt_name) + " entry");
        for (uint32_t i = 0; i < lay->ld_nfields; i++) {
            std::string name = lay->ld_fields[i].fd_name;
            // These fields are not printed. The skip comes before the getline, so no output line
            // is used up and fields and lines stay in step; a newly hidden field has to be added
            // here.
            if ((t == AO_TYPE && name == "ta_mode") || (t == KH_TYPE && name == "tkh_reserved") ||
                (t == FCLOOP_TYPE && (name == "tfc_reserved" || name == "tfc_reserved2")) ||
                (t == FCRC_TYPE && name == "reserved"))
                continue;
            ASSERT_TRUE(std::getline(in, line)) << td->tt_name << " ends before " << name;
            // rfind with position 0 tests for a prefix, so only the name and its place are
            // checked, not the value. Lines after the last field are not looked at.
            EXPECT_EQ(line.rfind("  " + name + " = ", 0), 0u) << td->tt_name << ": " << line;
        }
    }
}

} // namespace
