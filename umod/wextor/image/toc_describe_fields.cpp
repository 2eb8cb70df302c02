// The lines of one record: the type's name, then every field of its layout
// in layout order (names, offsets, kinds, dimensions, bit fields, UUID,
// IPv4 and secret forms from the catalogue), then its variable tail.
//
// The value forms of the describe text are fixed per field name: the
// hexadecimal, WWN and port-location fields below, a few element forms of
// their own, and the fields that are never printed.  Everything else takes
// the form of its kind (u8/u16/u32 "%u", s16/s32 "%d", u64 "%llu", byte
// and character arrays as text).  A record shorter than its fixed part is
// printed as if the missing bytes were zero; nothing past tm_len is read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <uuid/uuid.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "toc_catalogue.h"
#include "toc_describe.h"

namespace {

using sv = std::string_view;

// These lists match by field name whatever the record type, so a name shared by two types gets the
// same form in both. A field missing from the lists falls through to the form of its kind in
// form_of.
constexpr sv hex_fields[] = {
    "ta_flags",       "tkh_ip_flags",         "tle_flags",      "tvm_flags",      "tp_singlebitflag",
    "tw_vvid_wraps",  "tw_vvid_next",         "tfc_ipv6_flags", "tj_fcalhpflags", "tva_ipv6_flags",
    "set_flags",      "trmt_qw_quorum_flags", "trmg_toc_flags", "trms_sys_mode",  "trms_global_flags",
    "trgv_toc_flags", "thd_chap_flags"};
// Shown as 0x and sixteen digits with leading zeros, so that values line up and compare as text.
constexpr sv wwn_fields[] = {"tp_wwn",        "tp_wwn_re",     "tp_node_wwn",     "tj_wwn",
                             "thi_wwn",       "tle_nodewwn",   "tkh_wwn",         "tfc_remote_wwn",
                             "tv_wwn",        "tv_wwn_re",     "tv_rem_node_wwn", "tr_lun_wwn",
                             "tr_lun_wwn_re", "tfcrc_rmt_wwn", "tfcrc_local_wwn", "tfc_tzone_wwn"};
// Shown with a leading 0 in front of the octal digits: 8 prints as 010 and 0 as 00.
constexpr sv octal_fields[] = {"tp_port0_lpid", "tp_port1_lpid", "tp_port2_lpid", "tp_port3_lpid",
                               "tle_fcloopid",  "tkh_lpid",      "tva_lpid"};
// Printed as signed numbers whatever kind the catalogue gives them.
constexpr sv signed_fields[] = {"trml_node", "trml_nsp", "tv_reclaimable", "tv_vv_space_stats"};

struct unprinted {
    unsigned type;
    sv name;
};
// Matched by type and name together, so a general name such as reserved is hidden in the one type
// listed and still printed in others.
constexpr unprinted unprinted_fields[] = {{AO_TYPE, "ta_mode"},
                                          {KH_TYPE, "tkh_reserved"},
                                          {FCLOOP_TYPE, "tfc_reserved"},
                                          {FCLOOP_TYPE, "tfc_reserved2"},
                                          {FCRC_TYPE, "reserved"}};

// N is deduced from the array, so a list can grow without a count to keep in step.
template <size_t N>
bool listed(const sv (&list)[N], sv name)
{
    for (sv s : list)
        if (s == name)
            return true;
    return false;
}

enum class form { dec, sdec, hex, hex2, hex4, wwn, octal, ipv4, uuid, text, sbytes, secret, time };

struct field_ctx {
    unsigned type;
    const uint8_t *rec; // the record, zero-padded to its fixed size
};

uint64_t load(const uint8_t *p, unsigned size)
{
    // Bytes not copied stay zero, which on a little-endian machine widens a short value without
    // sign. Sizes above 8 are cut to 8 so that v is not overrun.
    uint64_t v = 0;
    memcpy(&v, p, size > 8 ? 8 : size);
    return v;
}

int64_t load_signed(const uint8_t *p, unsigned size)
{
    switch (size) {
    case 1: return static_cast<int8_t>(p[0]);
    case 2: {
        int16_t v;
        memcpy(&v, p, 2);
        return v;
    }
    case 4: {
        int32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    // Any size other than 1, 2 or 4 reads eight bytes, so p must have that many behind it.
    default: {
        int64_t v;
        memcpy(&v, p, 8);
        return v;
    }
    }
}

// The first match wins: forms from the catalogue, then field names, then the kind. A new special
// case must stand above the general rule it overrides.
form form_of(unsigned type, const toc_field_desc_t &f)
{
    sv name = f.fd_name;
    // Secret is tested before everything else, so no name list or kind rule can cause such a field
    // to be printed in clear.
    if (f.fd_form == TOC_PF_SECRET)
        return form::secret;
    if (f.fd_form == TOC_PF_UUID)
        return form::uuid;
    if (f.fd_form == TOC_PF_IPV4)
        return form::ipv4;
    if (name == "tfc_tzone_name")
        return form::sbytes;
    // The type is part of the test because the name alone is not taken as enough to mean a time; a
    // tv_time in another type is printed by its kind.
    if (name == "tv_time" && type == VAR_TYPE)
        return form::time;
    if (name == "tv_key_flags")
        return form::hex4;
    if (name == "tv_vport_flags")
        return form::hex2;
    if (listed(hex_fields, name) || (name == "tr_flag" && type == PGR_REG_TYPE))
        return form::hex;
    if (listed(wwn_fields, name) || (name == "tr_init_wwn" && type == PGR_REG_TYPE))
        return form::wwn;
    if (listed(octal_fields, name))
        return form::octal;
    if (listed(signed_fields, name))
        return form::sdec;
    // A one-dimensional u8 array is text, while a single u8 or a two-dimensional u8 array goes on
    // to print as numbers.
    if (f.fd_kind == TOC_FK_CHAR || (f.fd_kind == TOC_FK_U8 && f.fd_dim[0] != 0 && f.fd_dim[1] == 0))
        return form::text;
    if (f.fd_kind == TOC_FK_S16 || f.fd_kind == TOC_FK_S32 || f.fd_kind == TOC_FK_S64)
        return form::sdec;
    return form::dec;
}

void print_text(const uint8_t *p, size_t n)
{
    // Stops at the first zero byte or at n, so a field filled to its last byte needs no
    // terminator.
    size_t len = strnlen(reinterpret_cast<const char *>(p), n);
    fwrite(p, 1, len, stdout);
}

void print_time(const uint8_t *p)
{
    int64_t t = load_signed(p, 8);
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    char buf[40];
    // The round trip through time_t catches a value that a narrower time_t cannot hold. That, a
    // failed conversion or an empty result falls back to the plain number. The text is in local
    // time, so it depends on the time zone of the machine that prints it.
    if (static_cast<int64_t>(tt) == t && localtime_r(&tt, &tmv) != nullptr &&
        strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Z %Y", &tmv) != 0)
        fputs(buf, stdout);
    else
        printf("%lld", static_cast<long long>(t));
}

// One scalar element.
void print_scalar(form fm, const toc_field_desc_t &f, const uint8_t *p)
{
    unsigned size = f.fd_elem_size;
    uint64_t v = load(p, size);
    // Moves the bit field down and masks it: with first bit 3 and width 2, 0x58 shifts to 11 and
    // masks to 3.
    if (f.fd_bit_width != 0)
        v = (v >> f.fd_bit_first) & ((1ull << f.fd_bit_width) - 1);
    switch (fm) {
    case form::sdec: printf("%lld", static_cast<long long>(load_signed(p, size))); break;
    case form::sbytes:
        // The byte is sign-extended before it is printed as unsigned, so 0x41 gives 65 but 0xff
        // gives 4294967295.
        printf("%u", static_cast<unsigned>(static_cast<int>(static_cast<int8_t>(p[0]))));
        break;
    case form::hex: printf("0x%llx", static_cast<unsigned long long>(v)); break;
    case form::hex2: printf("0x%02llx", static_cast<unsigned long long>(v)); break;
    case form::hex4: printf("0x%04llx", static_cast<unsigned long long>(v)); break;
    case form::wwn: printf("0x%016llx", static_cast<unsigned long long>(v)); break;
    case form::octal: printf("0%llo", static_cast<unsigned long long>(v)); break;
    case form::ipv4: {
        struct in_addr a;
        // load keeps the bytes in their stored order on a little-endian machine, which is the
        // network order s_addr expects, so the first stored byte is the first number shown.
        // inet_ntoa returns a static buffer, so the text is written out at once.
        a.s_addr = static_cast<uint32_t>(v);
        fputs(inet_ntoa(a), stdout);
        break;
    }
    case form::time: print_time(p); break;
    default: printf("%llu", static_cast<unsigned long long>(v)); break;
    }
}

// Elements of one dimension: braces around them, ", " between.
void print_row(form fm, const toc_field_desc_t &f, const uint8_t *p, unsigned n)
{
    putchar('{');
    for (unsigned i = 0; i < n; i++) {
        if (i)
            fputs(", ", stdout);
        // Elements are packed at the element size, and each is formatted as it would be if it
        // stood alone, giving for example {1, 2, 3}.
        print_scalar(fm, f, p + static_cast<size_t>(i) * f.fd_elem_size);
    }
    putchar('}');
}

void print_value(form fm, const toc_field_desc_t &f, const uint8_t *p)
{
    unsigned d0 = f.fd_dim[0], d1 = f.fd_dim[1];
    switch (fm) {
    // Shows whether a secret is set and nothing about its length: a fixed row of asterisks when
    // the first byte is non-zero, otherwise an empty value.
    case form::secret: fputs(p[0] ? "********" : "", stdout); return;
    case form::uuid: {
        char u[37];
        uuid_unparse(p, u);
        fputs(u, stdout);
        return;
    }
    case form::text:
        if (d1 == 0) {
            // A character field without a dimension is text of one byte.
            print_text(p, d0 ? d0 : 1);
            return;
        }
        // Text in two dimensions is not printed as strings; it leaves the switch and is shown
        // below as rows of numbers.
        break;
    default: break;
    }
    // A first dimension of 0 marks a scalar and a second of 0 a single row, so an array must set
    // the first dimension to be printed as one.
    if (d0 == 0) {
        print_scalar(fm, f, p);
    } else if (d1 == 0) {
        print_row(fm, f, p, d0);
    } else {
        putchar('{');
        for (unsigned r = 0; r < d0; r++) {
            if (r)
                fputs(", ", stdout);
            // Rows lie one after another: in a 2 by 3 array of two-byte elements, row 1 starts at
            // byte 6.
            print_row(fm, f, p + static_cast<size_t>(r) * d1 * f.fd_elem_size, d1);
        }
        putchar('}');
    }
}

bool is_unprinted(unsigned type, sv name)
{
    for (const unprinted &u : unprinted_fields)
        if (u.type == type && u.name == name)
            return true;
    return false;
}

void print_fields(unsigned type, const toc_layout_desc_t *lay, const uint8_t *rec, const char *prefix)
{
    for (uint32_t i = 0; i < lay->ld_nfields; i++) {
        const toc_field_desc_t &f = lay->ld_fields[i];
        // Tested before anything is written, so a hidden field leaves no line and no name in the
        // output.
        if (is_unprinted(type, f.fd_name))
            continue;
        if (f.fd_kind == TOC_FK_STRUCT)
            continue; // element layouts: the record's own printer (PGR_TYPE) shows them
        printf("  %s%s = ", prefix, f.fd_name);
        print_value(form_of(type, f), f, rec + f.fd_offset);
        putchar('\n');
    }
}

const toc_field_desc_t *field_named(const toc_layout_desc_t *lay, sv name)
{
    for (uint32_t i = 0; i < lay->ld_nfields; i++)
        if (name == lay->ld_fields[i].fd_name)
            return &lay->ld_fields[i];
    return nullptr;
}

uint64_t value_of(const toc_layout_desc_t *lay, sv name, const uint8_t *p)
{
    // An unknown name gives 0, which looks the same as a stored zero. A misspelt name in a caller
    // therefore shows up as a wrong value and not as an error.
    const toc_field_desc_t *f = field_named(lay, name);
    return f ? load(p + f->fd_offset, f->fd_elem_size) : 0;
}

// PGR_TYPE: the reservation under its dotted names (padding left out), then
// the valid registrations.
void print_pgr(const toc_layout_desc_t *lay, const uint8_t *rec)
{
    // The layout of PGR_TYPE must have both fields, each with an element layout, since they are
    // used below without a test.
    const toc_field_desc_t *rsv = field_named(lay, "tr_lun_rsv");
    const toc_field_desc_t *reg = field_named(lay, "tr_lun_reg");
    const toc_layout_desc_t *rl = rsv->fd_layout;
    const uint8_t *r = rec + rsv->fd_offset;
    // The first column is the text printed and the second the catalogue name looked up. They are
    // kept apart because they need not be spelled alike, and just the second must match the
    // catalogue.
    const struct {
        const char *shown;
        const char *field;
    } rows[] = {{"valid_flg", "valid_flg"},
                {"aptpl_flg", "aptpl_flg"},
                {"pendling_flg", "pending_flg"},
                {"key", "key"},
                {"type", "type"},
                {"init_id", "init_id"},
                {"init_wwn", "init_wwn"},
                {"generation", "generation"},
                {"reg_count", "reg_count"}};
    for (const auto &row : rows)
        printf("  tr_lun_rsv.%s = %llu\n", row.shown,
               static_cast<unsigned long long>(value_of(rl, row.field, r)));
    uint64_t n = value_of(rl, "reg_count", r);
    // reg_count comes from the record, so it is cut to the number of slots in the array, as
    // toc_pgr_valid_regs does for its callers.
    if (n > reg->fd_dim[0])
        n = reg->fd_dim[0];
    const toc_layout_desc_t *gl = reg->fd_layout;
    for (unsigned i = 0; i < n; i++) {
        const uint8_t *g = rec + reg->fd_offset + static_cast<size_t>(i) * reg->fd_elem_size;
        printf("  tr_lun_reg[%u].flag = %llu\n", i, static_cast<unsigned long long>(value_of(gl, "flag", g)));
        printf("  tr_lun_reg[%u].port_idx = %llu\n", i,
               static_cast<unsigned long long>(value_of(gl, "port_idx", g)));
        printf("  tr_lun_reg[%u].key = 0x%llx\n", i, static_cast<unsigned long long>(value_of(gl, "key", g)));
        printf("  tr_lun_reg[%u].init_wwn = 0x%llx\n", i,
               static_cast<unsigned long long>(value_of(gl, "init_wwn", g)));
    }
}

// Elements of a tail that tm_len holds.
void print_tail(unsigned type, const toc_layout_desc_t *lay, const uint8_t *rec, uint32_t len)
{
    const toc_field_desc_t *t = lay->ld_tail;
    // A record shorter than its fixed part has no tail, even though its padded copy is complete.
    // The test also keeps the subtraction for room from wrapping.
    if (t == nullptr || len < lay->ld_size)
        return;
    const uint8_t *p = rec + lay->ld_size;
    const uint32_t room = len - lay->ld_size;
    const toc_layout_desc_t *el = t->fd_layout;
    // Reads one named member of tail element i. It does no bounds check, so each loop below must
    // keep i within what room holds.
    auto u = [&](uint32_t i, sv name) {
        return static_cast<unsigned long long>(
            value_of(el, name, p + static_cast<size_t>(i) * t->fd_elem_size));
    };
    switch (type) {
    case VV_MEMB_TYPE:
        // The division drops an incomplete last element: 20 bytes of room with 8-byte elements
        // print two.
        for (uint32_t i = 0; i < room / t->fd_elem_size; i++) {
            printf("  tvm_elms[%u].tvm_ld_serial = %llu\n", i, u(i, "tvm_ld_serial"));
            printf("  tvm_elms[%u].tvm_ld_offset = %llu\n", i, u(i, "tvm_ld_offset"));
        }
        break;
    case LD_TYPE:
        for (uint32_t i = 0; i < room / t->fd_elem_size; i++) {
            printf("  tl_rsets[%u].tr_state = %llu\n", i, u(i, "tr_state"));
            printf("  tl_rsets[%u].tr_ldck_status = %llu\n", i, u(i, "tr_ldck_status"));
        }
        break;
    case PDCH_TYPE:
        for (uint32_t i = 0; i < room / t->fd_elem_size; i++) {
            printf("  tc_chunks[%u].tc_ldid = %llu\n", i, u(i, "tc_ldid"));
            printf("  tc_chunks[%u].tc_ldch = %llu\n", i, u(i, "tc_ldch"));
            printf("  tc_chunks[%u].tc_flags = 0x%llx\n", i, u(i, "tc_flags"));
        }
        break;
    case RMFAILEDIOS_TYPE: {
        int64_t n = load_signed(rec + field_named(lay, "trmf_numfailedios")->fd_offset, 4);
        uint32_t fit = room / t->fd_elem_size;
        // The record carries its own count, which is signed. A negative one prints nothing, and
        // one larger than the room is cut: 10 stored with room for 3 prints 3. The sign is tested
        // first because the cast to unsigned would turn -1 into a huge number.
        uint32_t count = n < 0 ? 0 : static_cast<uint64_t>(n) < fit ? static_cast<uint32_t>(n) : fit;
        for (uint32_t i = 0; i < count; i++) {
            printf("  trmf_t_failed_ios[%u].tick = %llu\n", i, u(i, "tick"));
            printf("  trmf_t_failed_ios[%u].vid = %llu\n", i, u(i, "vid"));
            printf("  trmf_t_failed_ios[%u].va = %llu\n", i, u(i, "va"));
            printf("  trmf_t_failed_ios[%u].len = %llu\n", i, u(i, "len"));
        }
        break;
    }
    case FAKE_TYPE: {
        uint64_t n = value_of(lay, "tf_data_len", rec);
        printf("  %s = ", t->fd_name);
        // The stored length is limited to the bytes present, and print_text may stop earlier at a
        // zero byte.
        print_text(p, n < room ? n : room);
        putchar('\n');
        break;
    }
    case OKV_MAP_TYPE:
        printf("  %s = ", t->fd_name);
        // No length is looked up for this tail, so the text runs to its first zero byte or to the
        // end of the record.
        print_text(p, room);
        putchar('\n');
        break;
    default: break;
    }
}

} // namespace

extern "C" void toc_describe_record(unsigned type, const void *record, uint32_t len)
{
    const toc_type_desc_t *td = toc_type_desc(type);
    // An unknown type prints nothing, not even a heading.
    if (td == nullptr)
        return;
    printf("%s entry\n", td->tt_name);
    // An empty record prints its name alone, without a list of zero fields that were never stored.
    if (len == 0)
        return;
    const toc_layout_desc_t *lay = td->tt_layout;
    // The copy is as large as the greater of the record and its fixed part. With a fixed part of
    // 64, a record of 40 bytes gets 24 zeros and one of 80 keeps its 16 tail bytes, so
    // print_fields can read every fixed field without checking lengths.
    std::vector<uint8_t> rec(len > lay->ld_size ? len : lay->ld_size, 0);
    memcpy(rec.data(), record, len);
    print_fields(type, lay, rec.data(), "");
    // print_fields skips structure fields, so the reservation and registrations of this type are
    // added here.
    if (type == PGR_TYPE)
        print_pgr(lay, rec.data());
    // Gets the real length and not the size of the padded copy, so that added zeros are never
    // taken for stored data.
    print_tail(type, lay, rec.data(), len);
}
