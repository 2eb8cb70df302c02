/*
 * Control of the logical-disk tables, so that a test can make the kernels
 * drift while no TOC server runs:
 *   ld show N [LDID]
 *   ld set-owner N LDID OWNER [B1[,B2[,B3]]]
 *   ld set-chunk N LDID POS [--state S] [--reqstate S] [--query-state S|none]
 *                [--holdoff 0|1] [--backup-holdoff 0|1] [--pd D --pdch C] [--flag F]
 *   ld set-rset N LDID SET [--state S] [--holdoff 0|1] [--backup-holdoff 0|1] [--reqstate 0|1]
 *   ld rrq N LDID POS [0|1]       a relocation request (set by default)
 *   ld drop N LDID
 *   fault ld overcount N K [--count C]
 *   fault ld owner N LDID [--count C]   SBHIO to N answers "is owner" (once by default)
 * A change is checked whole before it applies; a chunklet never holds a
 * state request and the owner's hold-off at once.
 */
#include <sstream>

#include "control.h"
#include "json.h"
#include "ld_model.h"

namespace qorsim {

namespace {

using ctl::error;
using ctl::okay;

/* N (online) and the LD on it; "" when good. */
std::string locate(ld_context &t, const std::vector<std::string> &a, int &n, ld_entry *&ld, size_t words)
{
    long long id;
    // The length test comes first because the later tests index a[2] and a[3]. Callers that also
    // read a[4] pass 5 as words, and cmd_drop passes 4. The range test precedes the cast to 32
    // bits, so 4294967296 is refused instead of turning into LD 0.
    if (a.size() < words || !ctl::to_node(a[2], n) || !ctl::to_int(a[3], id) || id < 0 || id > 0xFFFFFFFFll)
        return "usage: see ld show|set-owner|set-chunk|set-rset|rrq|drop";
    // node_down empties the table of a node that goes down, so this answer names the real cause
    // before the lookup can blame the LD.
    if (!t.s.ms().online(n))
        return "node " + a[2] + " is not online";
    ld = t.nodes[n].find(static_cast<uint32_t>(id));
    // The pointer leads into the node's map and holds until that LD is erased.
    return ld ? std::string() : "LD " + a[3] + " is not defined on node " + a[2];
}

// The relocation request comes in as a parameter because the LD keeps it in a set of positions,
// not in the chunklet.
void show_chunk(json &j, size_t pos, const ld_chunk &c, bool rrq)
{
    j.obj()
        .kv("pos", static_cast<uint64_t>(pos))
        .kv("pdid", c.io.ldch_pdid)
        .kv("pdch", c.io.ldch_pdchunk)
        .kv("offsetmb", c.io.ldch_offsetmb)
        .kv("state", ch_state_name(c.io.ldch_cstate))
        .kv("reqstate", ch_state_name(c.reqstate))
        .kv("holdoff", c.holdoff)
        .kv("backup_holdoff", c.backup_holdoff)
        .kv("backup_state", c.backup_state)
        .kv("lgtime", c.io.ldch_lgtime)
        .kv("logld", c.logld)
        .kv("bits", c.io.ldch_bits)
        .kv("flags", c.flags)
        .kv("query_state", c.query_state)
        .kv("rrq", rrq)
        .end_obj();
}

// With a key the LD becomes a named member of the object being written; without one it is an
// element of the open array.
void show_ld(json &j, const ld_entry &ld, bool detail, const char *key = nullptr)
{
    (key ? j.obj(key) : j.obj()).kv("id", ld.id).kv("owner", ld.owner()).arr("backups");
    // Slot 0 is the owner, so the backups start at 1. All three slots are listed, even those
    // naming no node, since their order decides which backup takes over at a node down.
    for (size_t i = 1; i < 4; i++)
        j.val(ld.nodes[i].nid);
    j.end_arr()
        .kv("chunklets", static_cast<uint64_t>(ld.chunks.size()))
        .kv("sets", static_cast<uint64_t>(ld.sets.size()));
    if (detail) {
        j.arr("chunks");
        for (size_t i = 0; i < ld.chunks.size(); i++)
            show_chunk(j, i, ld.chunks[i], ld.rrq.count(static_cast<uint32_t>(i)) != 0);
        j.end_arr().arr("rsets");
        for (size_t i = 0; i < ld.sets.size(); i++) {
            const ld_rset &s = ld.sets[i];
            j.obj()
                .kv("set", static_cast<uint64_t>(i))
                .kv("state", rs_state_name(s.state))
                .kv("holdoff", s.holdoff)
                .kv("backup_holdoff", s.backup_holdoff)
                .kv("backup_state", s.backup_state)
                .kv("reqstate", s.reqstate)
                .end_obj();
        }
        j.end_arr();
    }
    j.end_obj();
}

// Reads the table without locate, so a node that is not online can be shown too. One LD is shown
// in detail, a whole node as a summary of each LD.
std::string cmd_show(ld_context &t, const std::vector<std::string> &a)
{
    int n;
    if (a.size() < 3 || !ctl::to_node(a[2], n))
        return error("usage: ld show N [LDID]");
    const ld_node &kn = t.nodes[n];
    json j;
    j.obj().kv("ok", true).kv("node", n);
    if (a.size() >= 4) {
        long long id;
        auto it = ctl::to_int(a[3], id) ? kn.lds.find(static_cast<uint32_t>(id)) : kn.lds.end();
        if (it == kn.lds.end())
            return error("LD " + a[3] + " is not defined on node " + a[2]);
        show_ld(j, it->second, true, "ld");
    } else {
        j.arr("lds");
        for (const auto &[id, ld] : kn.lds)
            show_ld(j, ld, false);
        j.end_arr();
    }
    // Marks belong to the node, so they are listed whether or not an LDID was given. They may name
    // an LD that the table lacks, because markvv stores them without looking the LD up.
    j.arr("marks");
    for (const auto &[key, m] : kn.marks) {
        j.obj().kv("ld", key.first).kv("set", key.second).kv("state", rs_state_name(m.state)).arr("vvs");
        for (uint32_t v : m.vvs)
            j.val(static_cast<int64_t>(v));
        j.end_arr().end_obj();
    }
    j.end_arr().end_obj();
    return j.str();
}

// Takes a node number or QORSIM_NODE_NONE, since an owner or backup slot may be empty. On a bad
// word n keeps its value.
bool node_word(const std::string &w, uint8_t &n)
{
    long long v;
    if (!ctl::to_int(w, v) || v < 0 || (v >= QORSIM_MAX_NODES && v != QORSIM_NODE_NONE))
        return false;
    n = static_cast<uint8_t>(v);
    return true;
}

std::string cmd_set_owner(ld_context &t, const std::vector<std::string> &a)
{
    int n;
    ld_entry *ld;
    std::string why = locate(t, a, n, ld, 5);
    if (!why.empty())
        return error(why);
    // Slots start as none, so backups that the command leaves out are cleared, not kept.
    std::array<uint8_t, 4> nids;
    nids.fill(QORSIM_NODE_NONE);
    if (!node_word(a[4], nids[0]))
        return error("bad owner: " + a[4]);
    if (a.size() >= 6) {
        std::stringstream ss(a[5]);
        std::string w;
        // Backups fill slots 1 to 3: "2,3" sets slots 1 and 2 and leaves slot 3 as none. The test
        // of i comes before nids[i] is touched, so a fourth word is an error and not a write past
        // the array.
        for (size_t i = 1; std::getline(ss, w, ','); i++)
            if (i > 3 || !node_word(w, nids[i]))
                return error("bad backups: " + a[5]);
    }
    // Reached only once every word has parsed. ld_handler builds each handler afresh, so the other
    // fields of the old ones are zeroed.
    for (size_t i = 0; i < 4; i++)
        ld->nodes[i] = ld_handler(nids[i]);
    ld_journal(t.s, nullptr, "ld set-owner", n, 0, ld->id, -1, nids[0]);
    return okay();
}

/* An option 0|1 into b; false when present but bad. */
bool flag_opt(const ctl::opts &o, const char *k, bool &b)
{
    // Starting from the present value makes an absent option leave b as it was.
    long long v = b ? 1 : 0;
    if (!o.num(k, v, 0, 1))
        return false;
    b = v != 0;
    return true;
}

// Sets s from a state name, with or without its cs_ prefix, or from a number: "cs_logging",
// "logging" and "3" all give 3. The parser refuses numbers above 255, so the narrowing loses
// nothing. An absent option keeps s.
bool state_opt(const ctl::opts &o, const char *k, uint8_t &s)
{
    const std::string *w = o.get(k);
    uint32_t v = s;
    if (w && !parse_ch_state(*w, v))
        return false;
    s = static_cast<uint8_t>(v);
    return true;
}

/* --flag F: a mask 0-15 or names of ld_flag_names joined by commas. */
bool flags_opt(const ctl::opts &o, uint8_t &flags)
{
    const std::string *w = o.get("flag");
    if (!w)
        return true;
    long long v;
    if (ctl::to_int(*w, v))
        return v >= 0 && v <= 15 && ((flags = static_cast<uint8_t>(v)), true);
    // Names build a new mask that replaces the old flags: "arcnt,pbdone" sets bits 0 and 2, giving
    // 5 whatever was set before. It is gathered apart so that an unknown name later in the list
    // changes nothing.
    uint8_t f = 0;
    std::stringstream ss(*w);
    std::string name;
    while (std::getline(ss, name, ',')) {
        size_t i = 0;
        while (i < 4 && name != ld_flag_names[i])
            i++;
        if (i == 4)
            return false;
        f = static_cast<uint8_t>(f | 1u << i);
    }
    flags = f;
    return true;
}

std::string cmd_set_chunk(ld_context &t, const std::vector<std::string> &a)
{
    int n;
    ld_entry *ld;
    long long pos;
    std::string why = locate(t, a, n, ld, 5);
    if (!why.empty())
        return error(why);
    if (!ctl::to_int(a[4], pos) || pos < 0 || static_cast<uint64_t>(pos) >= ld->chunks.size())
        return error("chunklet " + a[4] + " is past LD " + a[3]);
    ctl::opts o = ctl::parse(a, 5, {});
    // The options work on a copy, so any error return below leaves the table's chunklet untouched.
    ld_chunk c = ld->chunks[static_cast<size_t>(pos)];
    long long pd = c.io.ldch_pdid, pdch = c.io.ldch_pdchunk;
    if (!state_opt(o, "state", c.io.ldch_cstate) || !state_opt(o, "reqstate", c.reqstate) ||
        !flag_opt(o, "holdoff", c.holdoff) || !flag_opt(o, "backup-holdoff", c.backup_holdoff) ||
        !o.num("pd", pd, 0, 0xFFFFFFFFll) || !o.num("pdch", pdch, 0, 0xFFFFFFFFll) || !flags_opt(o, c.flags))
        return error("usage: ld set-chunk N LDID POS [--state S] [--reqstate S] [--query-state S|none] "
                     "[--holdoff 0|1] [--backup-holdoff 0|1] [--pd D --pdch C] [--flag F]");
    // -1 makes CHCMD_QUERY_STATE answer the chunklet's own state again; another value overrides
    // the answer but not the state itself.
    if (const std::string *q = o.get("query-state")) {
        uint32_t v;
        if (*q == "none")
            c.query_state = -1;
        else if (parse_ch_state(*q, v))
            c.query_state = static_cast<int>(v);
        else
            return error("bad --query-state " + *q);
    }
    // Tested on the merged result, not on the options alone: --holdoff 1 is refused when a request
    // is already pending, unless the same command also gives --reqstate none.
    if (c.reqstate != QORSIM_CS_NONE && c.holdoff)
        return error("a chunklet cannot hold a state request and the owner's hold-off at once");
    c.io.ldch_pdid = static_cast<uint32_t>(pd);
    c.io.ldch_pdchunk = static_cast<uint32_t>(pdch);
    ld->chunks[static_cast<size_t>(pos)] = c;
    ld_journal(t.s, nullptr, "ld set-chunk", n, 0, ld->id, pos, c.io.ldch_cstate);
    return okay();
}

std::string cmd_set_rset(ld_context &t, const std::vector<std::string> &a)
{
    int n;
    ld_entry *ld;
    long long set;
    std::string why = locate(t, a, n, ld, 5);
    if (!why.empty())
        return error(why);
    if (!ctl::to_int(a[4], set) || set < 0 || static_cast<uint64_t>(set) >= ld->sets.size())
        return error("set " + a[4] + " is past LD " + a[3]);
    ctl::opts o = ctl::parse(a, 5, {});
    // A copy again, written back only when all options are good. Here reqstate is a plain flag,
    // and unlike a chunklet a set may have it together with holdoff.
    ld_rset s = ld->sets[static_cast<size_t>(set)];
    // parse_rs_state needs 32 bits to write to; it stops at 255, so the value fits when stored
    // back.
    uint32_t state = s.state;
    const std::string *w = o.get("state");
    if ((w && !parse_rs_state(*w, state)) || !flag_opt(o, "holdoff", s.holdoff) ||
        !flag_opt(o, "backup-holdoff", s.backup_holdoff) || !flag_opt(o, "reqstate", s.reqstate))
        return error("usage: ld set-rset N LDID SET [--state S] [--holdoff|--backup-holdoff|--reqstate 0|1]");
    s.state = static_cast<uint8_t>(state);
    ld->sets[static_cast<size_t>(set)] = s;
    ld_journal(t.s, nullptr, "ld set-rset", n, 0, ld->id, set, s.state);
    return okay();
}

std::string cmd_rrq(ld_context &t, const std::vector<std::string> &a)
{
    int n;
    ld_entry *ld;
    long long pos, on = 1;
    std::string why = locate(t, a, n, ld, 5);
    if (!why.empty())
        return error(why);
    if (!ctl::to_int(a[4], pos) || pos < 0 || static_cast<uint64_t>(pos) >= ld->chunks.size() ||
        (a.size() >= 6 && (!ctl::to_int(a[5], on) || on < 0 || on > 1)))
        return error("usage: ld rrq N LDID POS [0|1]");
    // rrq is a set, so repeating either form changes nothing more. query_burrq reports what is
    // left here as chb_rrqfound.
    if (on)
        ld->rrq.insert(static_cast<uint32_t>(pos));
    else
        ld->rrq.erase(static_cast<uint32_t>(pos));
    ld_journal(t.s, nullptr, "ld rrq", n, 0, ld->id, pos, on);
    return okay();
}

std::string cmd_drop(ld_context &t, const std::vector<std::string> &a)
{
    int n;
    ld_entry *ld;
    std::string why = locate(t, a, n, ld, 4);
    if (!why.empty())
        return error(why);
    // The id is copied because the erase below destroys the entry that ld points to, and the marks
    // loop and the journal still need it.
    uint32_t id = ld->id;
    ld_node &kn = t.nodes[n];
    kn.lds.erase(id);
    // Marks are kept apart from the LD and would outlive it. erase returns the next iterator,
    // which keeps the walk valid while entries go.
    for (auto it = kn.marks.begin(); it != kn.marks.end();)
        it = it->first.first == id ? kn.marks.erase(it) : std::next(it);
    ld_journal(t.s, nullptr, "ld drop", n, 0, id, -1, -1);
    return okay();
}

// Only queues a fault for later commands. Neither form looks the LD or the node's state up, so a
// fault can be set before the LD is defined.
std::string cmd_fault(ld_context &t, const std::vector<std::string> &a)
{
    int n;
    long long k;
    const bool owner = a.size() > 2 && a[2] == "owner";
    // An owner fault counts 1 unless told otherwise; an overcount fault keeps -1, a value --count
    // itself cannot give.
    long long count = owner ? 1 : -1;
    ctl::opts o = ctl::parse(a, 5, {});
    fault f;
    if (owner) {
        if (a.size() < 5 || !ctl::to_node(a[3], n) || !ctl::to_int(a[4], k) || k < 0 || k > 0xFFFFFFFFll ||
            !o.num("count", count, 1, 1 << 30))
            return error("usage: fault ld owner N LDID [--count C]");
        f.type = "ld-owner";
        // Must equal the std::to_string(ld) that claims_owner looks for, so it is made from the
        // number and not from the typed word.
        f.what = std::to_string(k);
    } else {
        if (a.size() < 5 || a[2] != "overcount" || !ctl::to_node(a[3], n) || !ctl::to_int(a[4], k) || k < 1 ||
            k > 0xFFFFFF || !o.num("count", count, 1, 1 << 30))
            return error("usage: fault ld overcount N K [--count C] | fault ld owner N LDID [--count C]");
        f.type = "ld-overcount";
        f.what = "ld";
        // Carries K, which ld_context::overcount hands back as the extra count. The limit on k
        // keeps it within an int.
        f.result = static_cast<int>(k);
    }
    f.node = n;
    f.count = static_cast<int>(count);
    return json().obj().kv("ok", true).kv("id", t.s.add_fault(std::move(f))).end_obj().str();
}

struct control_row {
    const char *words;
    std::string (*fn)(ld_context &, const std::vector<std::string> &);
};

// The command words stay in the argument list, so a handler's own arguments start at a[2]. Both
// fault forms share one row, and cmd_fault tells them apart by that word.
constexpr control_row rows[] = {
    {"ld show", cmd_show},
    {"ld set-owner", cmd_set_owner},
    {"ld set-chunk", cmd_set_chunk},
    {"ld set-rset", cmd_set_rset},
    {"ld rrq", cmd_rrq},
    {"ld drop", cmd_drop},
    {"fault ld", cmd_fault},
};

} // namespace

void register_ld_control(ld_context &t)
{
    for (const control_row &r : rows) {
        // fn is copied because the handler outlives the loop's r. The context is held by reference
        // and has to live as long as the control; register_ld_model sees to that with s.keep.
        auto fn = r.fn;
        t.s.control().add(r.words, [&t, fn](const std::vector<std::string> &a) { return fn(t, a); });
    }
}

} // namespace qorsim
