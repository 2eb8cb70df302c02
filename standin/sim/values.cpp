/*
 * Single-value kernel answers: SCCMD_GET_VARS (log generations),
 * SCCMD_SYSSERIES, SCCMD_GETSERNUM, SCCMD_UPTIME, SCCMD_CACHEINFO,
 * SCCMD_GETNODECERRS, VACMD_GET, SCCMD_GETMEMVAL, SCCMD_GETDCINFO and
 * SCCMD_QUERY_LOG, with hook 51 (board) and the control commands that set
 * them: kernel var|sym, sernum set, node uptime|battery|board|cerrs|integrated.
 */
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "control.h"
#include "core.h"
#include "json.h"
#include "qorsim/hooks.h"
#include "qorsim/ioctl_names.h"

namespace qorsim {

namespace {

// Status of a failed lookup, shared by var_get for variables and memval for symbols.
constexpr int status_notfound = 150;

struct node_values {
    int64_t uptime_shift_s = 0; /* added to the real uptime (node uptime N S) */
    uint32_t battery_pct = 100;
    uint32_t board_series = 0x0700, board_rev = 1, board_fpga = 1;
    bool integrated = true;
    // Appended to by "node cerrs N add" and emptied by a read that asks for a reset.
    std::vector<qorsim_hwerr_t> cerrs;
};

// Answers the calls from three stores: per-node values, and variables and symbols that are shared
// by all nodes. The control commands change the stores and the ioctl handlers read them. No
// node-down handler is registered here, so the values survive a node going down.
class values_service {
public:
    explicit values_service(sim &s);

private:
    using args = std::vector<std::string>;

    void install_ioctls();
    void install_control();
    outcome get_vars(ioctl_call &call);
    outcome sysseries(ioctl_call &call);
    outcome sernum(ioctl_call &call);
    outcome uptime(ioctl_call &call);
    outcome cacheinfo(ioctl_call &call);
    outcome cerrs(ioctl_call &call);
    outcome var_get(ioctl_call &call);
    outcome memval(ioctl_call &call);
    outcome dcinfo(ioctl_call &call);
    outcome query_log(ioctl_call &call);
    outcome bios(connection &c, hook_call &k);
    std::string cmd_var(const args &a);
    std::string cmd_sym(const args &a);
    std::string cmd_sernum(const args &a);
    std::string cmd_uptime(const args &a);
    std::string cmd_battery(const args &a);
    std::string cmd_integrated(const args &a);
    std::string cmd_board(const args &a);
    std::string cmd_cerrs(const args &a);
    static bool node_value(const args &a, long long lo, long long hi, int &n, long long &v);

    sim &s_;
    std::array<node_values, QORSIM_MAX_NODES> nodes_;
    std::map<std::string, uint32_t> vars_;
    std::map<std::string, std::vector<uint8_t>> syms_;
};

values_service::values_service(sim &s) : s_(s)
{
    // Present from the start, so a lookup of this name works before any "kernel var" command has
    // run.
    vars_["orvan_timeout"] = 60;
    /* pf_offsets: u64[32]; entry 22 is the saved TOC log area. */
    std::vector<uint8_t> pf(32 * 8, 0);
    uint64_t area = 0x1400000;
    // Entry 22 starts at byte 22 * 8 = 176, so a memory read of "pf_offsets+176" with size 8 and
    // count 1 returns 0x1400000.
    memcpy(pf.data() + 22 * 8, &area, 8);
    syms_["pf_offsets"] = pf;
    install_ioctls();
    install_control();
}

// The pointer leads into the call's buffer. Fetch it again after anything that may grow the
// buffer.
template <typename T>
T *rec(ioctl_call &call)
{
    return call.at<T>(0);
}

/* The handlers by command, one row each. */
void values_service::install_ioctls()
{
    using namespace cmd;
    const struct {
        uint32_t cmd;
        outcome (values_service::*fn)(ioctl_call &);
    } rows[] = {
        {SCCMD_GET_VARS, &values_service::get_vars},   {SCCMD_SYSSERIES, &values_service::sysseries},
        {SCCMD_GETSERNUM, &values_service::sernum},    {SCCMD_UPTIME, &values_service::uptime},
        {SCCMD_CACHEINFO, &values_service::cacheinfo}, {SCCMD_GETNODECERRS, &values_service::cerrs},
        {VACMD_GET, &values_service::var_get},         {SCCMD_GETMEMVAL, &values_service::memval},
        {SCCMD_GETDCINFO, &values_service::dcinfo},    {SCCMD_QUERY_LOG, &values_service::query_log},
    };
    // fn is copied into each handler because rows is a local array and is gone when the handlers
    // run.
    for (const auto &r : rows)
        s_.on_ioctl(r.cmd, [this, fn = r.fn](connection &, ioctl_call &call) { return (this->*fn)(call); });
    s_.on_hook(hook::BIOS, [this](connection &c, hook_call &k) { return bios(c, k); });
}

outcome values_service::get_vars(ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_get_vars_t)))
        return outcome::done;
    rec<qorsim_get_vars_t>(call)->gv_num_logfiles = s_.opts().loggens;
    call.ok(sizeof(qorsim_get_vars_t));
    return outcome::done;
}

outcome values_service::sysseries(ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_sysseries_t)))
        return outcome::done;
    rec<qorsim_sysseries_t>(call)->ss_series = s_.opts().series;
    call.ok(sizeof(qorsim_sysseries_t));
    return outcome::done;
}

outcome values_service::uptime(ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_uptime_t)))
        return outcome::done;
    const node_info &ni = s_.ms().nodes[call.target];
    // Real seconds since the node came online plus the shift set by "node uptime". The shift can
    // be negative: a node up for 1000 s and set to 10 gets -990, and after a restart the sum is
    // below zero for a while. It is then answered as 0, since the unsigned field would turn it
    // into a huge number.
    int64_t up = (event_loop::now_ms() - ni.online_since_ms) / 1000 + nodes_[call.target].uptime_shift_s;
    rec<qorsim_uptime_t>(call)->up_seconds = static_cast<uint64_t>(std::max<int64_t>(up, 0));
    call.ok(sizeof(qorsim_uptime_t));
    return outcome::done;
}

outcome values_service::cacheinfo(ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_cacheinfo_t)))
        return outcome::done;
    auto *ci = rec<qorsim_cacheinfo_t>(call);
    // The battery percentage is expressed as cached pages out of a total of 100, so the ratio of
    // the two fields is the percentage.
    ci->ci_cached_pgs = nodes_[call.target].battery_pct;
    ci->ci_total_pgs = 100;
    call.ok(sizeof(qorsim_cacheinfo_t));
    return outcome::done;
}

outcome values_service::var_get(ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_mkaccess_t)))
        return outcome::done;
    auto *mk = rec<qorsim_mkaccess_t>(call);
    // The name may fill its whole field without a terminator, hence the bounded length.
    std::string name(mk->mkv_name, strnlen(mk->mkv_name, sizeof(mk->mkv_name)));
    auto it = vars_.find(name);
    if (it == vars_.end()) {
        call.fail(status_notfound, "qorsim: kernel variable '%.47s' not found", name.c_str());
        return outcome::done;
    }
    mk->mkv_data = it->second;
    call.ok(sizeof(qorsim_mkaccess_t));
    return outcome::done;
}

outcome values_service::dcinfo(ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_dcinfo_t)))
        return outcome::done;
    auto *d = rec<qorsim_dcinfo_t>(call);
    // Clears the record behind the header, so fields not filled below return zero and not the
    // caller's bytes. The header itself has to stay, as it belongs to the call.
    memset(reinterpret_cast<uint8_t *>(d) + QORSIM_IOHDR_SIZE, 0, sizeof(*d) - QORSIM_IOHDR_SIZE);
    d->cd_outer_mask = s_.ms().online_mask();
    d->cd_inner_mask = s_.ms().online_mask();
    d->cd_master = s_.ms().master;
    call.ok(sizeof(qorsim_dcinfo_t));
    return outcome::done;
}

outcome values_service::query_log(ioctl_call &call)
{
    if (!call.need(QORSIM_QUERY_LOG_SIZE))
        return outcome::done;
    // The size accepted above is not taken from the structure, so the buffer is grown to hold all
    // of it before the loop writes to the flags of every node.
    call.buf.resize(std::max<size_t>(call.buf.size(), sizeof(qorsim_query_log_t)), 0);
    auto *q = rec<qorsim_query_log_t>(call);
    for (int n = 0; n < QORSIM_MAX_NODES; n++) {
        // Just bit 0 of each flag changes. With ql_nodes 5 and nodes 0 and 2 online and
        // integrated, entries 0 and 2 gain the bit, while an entry 1 of 7 becomes 6. Offline,
        // unrequested and non-integrated nodes are all treated alike.
        bool tagged = ((q->ql_nodes >> n) & 1) && s_.ms().online(n) && nodes_[n].integrated;
        q->ql_taglog_flags[n] = tagged ? (q->ql_taglog_flags[n] | 1) : (q->ql_taglog_flags[n] & ~1);
    }
    call.ok(QORSIM_QUERY_LOG_SIZE);
    return outcome::done;
}

outcome values_service::bios(connection &c, hook_call &k)
{
    // A hook has no target node here: the board values are those of the node the caller is
    // connected as.
    const node_values &v = nodes_[c.node];
    k.put(slot::one, v.board_series);
    k.put(slot::two, v.board_rev);
    k.put(slot::three, v.board_fpga);
    k.result = 0;
    return outcome::done;
}

/* word = serial << 3 | quorum; the texts; the alternate system number only
 * for a buffer of at least 628 bytes. */
outcome values_service::sernum(ioctl_call &call)
{
    if (!call.need(QORSIM_SERNUM_SIZE))
        return outcome::done;
    const sim_options &o = s_.opts();
    bool alt = call.io_total >= 628;
    // Done before sn is taken, since growing can move the buffer. The structure's size caps the
    // length, so a larger request does not enlarge the answer.
    if (alt && call.buf.size() < std::min<uint32_t>(call.io_total, sizeof(qorsim_sernum_t)))
        call.buf.resize(std::min<uint32_t>(call.io_total, sizeof(qorsim_sernum_t)), 0);
    auto *sn = rec<qorsim_sernum_t>(call);
    // Serial 1000 with quorum 5 gives 8000 | 5 = 8005. The low three bits are free for the quorum
    // because the serial is shifted past them.
    sn->sernum_word = (o.serial << 3) | (o.quorum & 7);
    // Without a configured text the serial number is shown in decimal.
    std::string text = o.sernum_text.empty() ? std::to_string(o.serial) : o.sernum_text;
    memset(sn->sernum_text, 0, sizeof(sn->sernum_text));
    // At most one byte less than the field is copied, so the zeroing before it leaves a terminator
    // behind even a text that is too long.
    memcpy(sn->sernum_text, text.data(), std::min<size_t>(text.size(), sizeof(sn->sernum_text) - 1));
    memset(sn->sernum_alt_text, 0, sizeof(sn->sernum_alt_text));
    memcpy(sn->sernum_alt_text, o.sernum_alt_text.data(),
           std::min<size_t>(o.sernum_alt_text.size(), sizeof(sn->sernum_alt_text) - 1));
    if (alt)
        sn->sernum_alt_sysid = o.sernum_alt_sysid;
    call.ok(alt ? std::min<uint32_t>(call.io_total, sizeof(qorsim_sernum_t)) : QORSIM_SERNUM_SIZE);
    return outcome::done;
}

outcome values_service::cerrs(ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_getnodecerrs_t)))
        return outcome::done;
    node_values &v = nodes_[call.target];
    auto *g = rec<qorsim_getnodecerrs_t>(call);
    // The division rounds down, so a partly fitting record is not returned.
    uint32_t fit = (call.io_total - sizeof(qorsim_getnodecerrs_t)) / sizeof(qorsim_hwerr_t);
    // The number returned is the smallest of what was asked for, what fits and what is stored:
    // asked for 10 with room for 4 and 6 stored, the caller gets 4. The total below still sums all
    // 6.
    uint32_t n = std::min<uint32_t>({g->gnc_count, fit, static_cast<uint32_t>(v.cerrs.size())});
    uint64_t total = 0;
    for (const qorsim_hwerr_t &e : v.cerrs)
        total += e.hwe_total;
    // Read now because g points into the buffer, which the resize below may move; g must not be
    // used after that.
    bool reset = g->gnc_reset != 0;
    g->gnc_count = n;
    g->gnc_since = s_.ms().nodes[call.target].online_since_s;
    g->gnc_total = total;
    g->gnc_padding = 0;
    size_t len = sizeof(qorsim_getnodecerrs_t) + n * sizeof(qorsim_hwerr_t);
    call.buf.resize(std::max(call.buf.size(), len), 0);
    if (n)
        memcpy(call.buf.data() + sizeof(qorsim_getnodecerrs_t), v.cerrs.data(), n * sizeof(qorsim_hwerr_t));
    // Comes after the copy and the sum, so this answer still reports the errors that are being
    // cleared.
    if (reset)
        v.cerrs.clear();
    call.ok(static_cast<uint32_t>(len));
    return outcome::done;
}

/* "name[+offset]": size × count bytes of the symbol from offset. */
outcome values_service::memval(ioctl_call &call)
{
    if (!call.need(QORSIM_GETMEMVAL_HDR))
        return outcome::done;
    auto *m = rec<qorsim_getmemval_t>(call);
    std::string expr(m->gsmv_symbol, strnlen(m->gsmv_symbol, sizeof(m->gsmv_symbol)));
    uint64_t size = m->gsmv_size, count = m->gsmv_count;
    // The product is checked in 64 bits before it is used as a length or narrowed to 32 bits for
    // the answer.
    if (size * count > QORSIM_GSMV_MAX) {
        call.fail(st::INVALID, "qorsim: too many values at once (max %u bytes)", QORSIM_GSMV_MAX);
        return outcome::done;
    }
    std::string name = expr;
    uint64_t offset = 0;
    // Splits at the first plus sign: "pf_offsets+176" looks up "pf_offsets" at offset 176. Without
    // one the offset is 0, and a negative or non-numeric offset is refused.
    if (size_t plus = expr.find('+'); plus != std::string::npos) {
        name = expr.substr(0, plus);
        long long v;
        if (!ctl::to_int(expr.substr(plus + 1), v) || v < 0) {
            call.fail(st::INVALID, "qorsim: bad symbol expression '%.63s'", expr.c_str());
            return outcome::done;
        }
        offset = static_cast<uint64_t>(v);
    }
    auto it = syms_.find(name);
    if (it == syms_.end()) {
        call.fail(status_notfound, "qorsim: kernel symbol '%.63s' not found", name.c_str());
        return outcome::done;
    }
    uint64_t n = size * count;
    // The offset is tested first so that the subtraction cannot wrap. Of a 256-byte symbol, 8
    // bytes at offset 248 pass and 9 do not; offset 256 passes with a length of 0.
    if (offset > it->second.size() || n > it->second.size() - offset) {
        call.fail(st::INVALID, "qorsim: %.63s holds %zu bytes", name.c_str(), it->second.size());
        return outcome::done;
    }
    uint32_t len = static_cast<uint32_t>(QORSIM_GETMEMVAL_HDR + n);
    // A second size check, because the full length is known only after size and count have been
    // read from the header.
    if (!call.need(len))
        return outcome::done;
    // Taken again after need, so that no pointer from before that call is relied on.
    m = rec<qorsim_getmemval_t>(call);
    // A made-up address: each symbol reports the same base, so offset 176 gives 0xffffffffa00000b0
    // whatever the name.
    m->gsmv_actual_address = 0xffffffffa0000000ull + offset;
    if (n)
        memcpy(call.buf.data() + QORSIM_GETMEMVAL_HDR, it->second.data() + offset, n);
    call.ok(len);
    return outcome::done;
}

// Turns pairs of hex digits into bytes, high digit first: "1aF0" gives 0x1a and 0xf0. An empty
// string is valid and gives no bytes. After a failure out may hold the bytes decoded so far, so it
// must not be used.
bool hex_bytes(const std::string &hex, std::vector<uint8_t> &out)
{
    if (hex.size() % 2)
        return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        auto nib = [](char c) {
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
        };
        int hi = nib(hex[i]), lo = nib(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

std::string values_service::cmd_sernum(const args &a)
{
    long long serial;
    // The limit is 29 bits, the most that can be shifted left by three in sernum without losing
    // high bits of the 32-bit word.
    if (a.size() < 3 || a[1] != "set" || !ctl::to_int(a[2], serial) || serial < 0 || serial > 0x1FFFFFFF)
        return ctl::error("usage: sernum set SERIAL [--text T] [--alt-text T] [--alt-sysid V] [--quorum Q]");
    ctl::opts o = ctl::parse(a, 3, {});
    // An omitted --alt-sysid keeps the present value, whereas an omitted --quorum becomes 0 and
    // omitted texts become empty.
    long long sysid = s_.opts().sernum_alt_sysid, quorum = 0;
    if (!o.num("alt-sysid", sysid, 0, 0xFFFFFFFFll) || !o.num("quorum", quorum, 0, 7))
        return ctl::error("bad --alt-sysid or --quorum");
    const std::string *text = o.get("text"), *alt = o.get("alt-text");
    if ((text && text->size() > 11) || (alt && alt->size() > 11))
        return ctl::error("serial texts hold at most 11 characters");
    // The options are changed after every check has passed, so a refused command leaves the old
    // serial data whole.
    sim_options &so = s_.opts_mut();
    so.serial = static_cast<uint32_t>(serial);
    so.sernum_text = text ? *text : std::string();
    so.sernum_alt_text = alt ? *alt : std::string();
    so.sernum_alt_sysid = static_cast<uint32_t>(sysid);
    so.quorum = static_cast<uint32_t>(quorum);
    s_.journal("control", nullptr, "sernum set", -1, 0, json().obj().kv("serial", so.serial).end_obj().str());
    return json().obj().kv("ok", true).kv("sysid", s_.system_id()).end_obj().str();
}

/* node cerrs N add DEV DESC REG BIT TOTAL [--pci B.D.F] [--slot S] */
std::string values_service::cmd_cerrs(const args &a)
{
    int n;
    long long reg, bit, total, slot = -1;
    // The length test comes first, which makes a[2] up to a[8] valid in the tests after it.
    if (a.size() < 9 || !ctl::to_node(a[2], n) || a[3] != "add" || !ctl::to_int(a[6], reg) ||
        !ctl::to_int(a[7], bit) || !ctl::to_int(a[8], total) || bit < 0 || bit > 0xFFFFFFFFll || total < 0)
        return ctl::error("usage: node cerrs N add DEV DESC REG BIT TOTAL [--pci B.D.F] [--slot S]");
    ctl::opts o = ctl::parse(a, 9, {});
    if (!o.num("slot", slot, -1, 0x7FFFFFFF))
        return ctl::error("bad --slot");
    qorsim_hwerr_t e{};
    // snprintf cuts a name that is too long and still terminates it.
    snprintf(e.hwe_devname, sizeof(e.hwe_devname), "%s", a[4].c_str());
    snprintf(e.hwe_desc, sizeof(e.hwe_desc), "%s", a[5].c_str());
    e.hwe_reg = static_cast<uint64_t>(reg);
    e.hwe_bit = static_cast<uint32_t>(bit);
    e.hwe_total = static_cast<uint64_t>(total);
    // Wall-clock microseconds are reduced to seconds. A new entry has the same first and last
    // time.
    e.hwe_first = e.hwe_last = wall_us() / 1000000;
    // -1 marks an entry without a PCI address and stays when --pci is not given.
    e.hwe_bus = e.hwe_dev = e.hwe_func = -1;
    if (const std::string *pci = o.get("pci")) {
        unsigned b, d, f;
        char extra;
        // The trailing %c detects leftover text: "3b.0.1" converts exactly 3 items and gives bus
        // 59, but "3b.0.1z" converts 4 and is refused. The numbers are hexadecimal, and a colon
        // after the bus is accepted as well.
        if (sscanf(pci->c_str(), "%x.%x.%x%c", &b, &d, &f, &extra) != 3 &&
            sscanf(pci->c_str(), "%x:%x.%x%c", &b, &d, &f, &extra) != 3)
            return ctl::error("bad --pci (B.D.F)");
        e.hwe_bus = static_cast<int32_t>(b);
        e.hwe_dev = static_cast<int32_t>(d);
        e.hwe_func = static_cast<int32_t>(f);
    }
    e.hwe_slot = static_cast<int32_t>(slot);
    nodes_[n].cerrs.push_back(e);
    return ctl::okay();
}

/* The control commands by their words, one row each. */
void values_service::install_control()
{
    const struct {
        const char *words;
        std::string (values_service::*fn)(const args &);
    } rows[] = {
        {"kernel var", &values_service::cmd_var},       {"kernel sym", &values_service::cmd_sym},
        {"sernum", &values_service::cmd_sernum},        {"node uptime", &values_service::cmd_uptime},
        {"node battery", &values_service::cmd_battery}, {"node integrated", &values_service::cmd_integrated},
        {"node board", &values_service::cmd_board},     {"node cerrs", &values_service::cmd_cerrs},
    };
    // The handlers get the whole line including the command words, so arguments start at a[2]
    // after a two-word command and at a[1] after "sernum".
    for (const auto &r : rows)
        s_.control().add(r.words, [this, fn = r.fn](const args &a) { return (this->*fn)(a); });
}

std::string values_service::cmd_var(const args &a)
{
    long long v;
    // The value must fit the 32 bits in which it is stored. Setting a name that exists replaces
    // its value.
    if (a.size() < 4 || a[2].empty() || a[2].size() > 47 || !ctl::to_int(a[3], v) || v < 0 ||
        v > 0xFFFFFFFFll)
        return ctl::error("usage: kernel var NAME VALUE");
    vars_[a[2]] = static_cast<uint32_t>(v);
    return ctl::okay();
}

std::string values_service::cmd_sym(const args &a)
{
    std::vector<uint8_t> bytes;
    // A plus sign is refused in the name because memval would take it as the start of an offset,
    // and the symbol could not be found. The size limit is the one memval puts on a single read.
    if (a.size() < 4 || a[2].empty() || a[2].size() > 63 || a[2].find('+') != std::string::npos ||
        !hex_bytes(a[3], bytes) || bytes.size() > QORSIM_GSMV_MAX)
        return ctl::error("usage: kernel sym NAME HEXBYTES");
    syms_[a[2]] = std::move(bytes);
    return ctl::okay();
}

std::string values_service::cmd_uptime(const args &a)
{
    int n;
    long long v;
    if (a.size() < 4 || !ctl::to_node(a[2], n) || !ctl::to_int(a[3], v) || v < 0 || v > (1ll << 40))
        return ctl::error("usage: node uptime N SECONDS");
    const node_info &ni = s_.ms().nodes[n];
    // Storing a difference lets the uptime go on counting: a node up for 50 s and set to 1000 gets
    // a shift of 950 and reports 1010 ten seconds later. For a node that is not online the real
    // part is 0, so it will start from the given value when it comes up.
    int64_t real = ni.state == node_st::online ? (event_loop::now_ms() - ni.online_since_ms) / 1000 : 0;
    nodes_[n].uptime_shift_s = v - real;
    return ctl::okay();
}

/* "node WHAT N VALUE" with VALUE in [lo, hi]: false when malformed. */
bool values_service::node_value(const args &a, long long lo, long long hi, int &n, long long &v)
{
    // The order matters: the length is tested before a[2] and a[3] are read, and the range after v
    // has been set. n and v are usable just when this returns true.
    return a.size() >= 4 && ctl::to_node(a[2], n) && ctl::to_int(a[3], v) && v >= lo && v <= hi;
}

std::string values_service::cmd_battery(const args &a)
{
    int n;
    long long v;
    if (!node_value(a, 0, 100, n, v))
        return ctl::error("usage: node battery N PCT");
    // Takes effect at the next cache query, which reports it against the fixed total.
    nodes_[n].battery_pct = static_cast<uint32_t>(v);
    return ctl::okay();
}

std::string values_service::cmd_integrated(const args &a)
{
    int n;
    long long v;
    if (!node_value(a, 0, 1, n, v))
        return ctl::error("usage: node integrated N 0|1");
    // With 0, query_log clears the node's tag bit even while the node is online.
    nodes_[n].integrated = v != 0;
    return ctl::okay();
}

std::string values_service::cmd_board(const args &a)
{
    int n;
    long long ser, rev, fpga;
    // All three numbers are required and checked before the first is stored, so a bad line does
    // not leave a half-changed board.
    if (a.size() < 6 || !ctl::to_node(a[2], n) || !ctl::to_int(a[3], ser) || !ctl::to_int(a[4], rev) ||
        !ctl::to_int(a[5], fpga) || ser < 0 || rev < 0 || fpga < 0)
        return ctl::error("usage: node board N SERIES REV FPGA");
    nodes_[n].board_series = static_cast<uint32_t>(ser);
    nodes_[n].board_rev = static_cast<uint32_t>(rev);
    nodes_[n].board_fpga = static_cast<uint32_t>(fpga);
    return ctl::okay();
}

} // namespace

void register_values(sim &s)
{
    // The handlers installed by the constructor point to the service, so the simulator is made to
    // hold it.
    s.keep(std::make_shared<values_service>(s));
}

} // namespace qorsim
