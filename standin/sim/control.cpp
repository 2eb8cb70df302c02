/*
 * Control commands: cluster and node state, waits, kernel settings, fault
 * switches and the journal. Every answer is one JSON line beginning with
 * {"ok":true or {"ok":false,"error":"…"}.
 */
#include "control.h"

#include <regex.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "ipc.h"
#include "json.h"

namespace qorsim {

namespace {

/* Regular expressions only as short patterns over short texts, matched by
 * the C library's POSIX matcher, which neither recurses on the text nor
 * backtracks without back-references (std::regex does both). */
constexpr size_t max_regex = 256;
// A name longer than this counts as no match in cmd_journal, whereas a pattern over its own bound
// is an error.
constexpr size_t max_regex_text = 1024;

// Owns one compiled pattern. Callers test ok() before matches(), because a failed regcomp leaves
// nothing to match with, and nothing to free in the destructor.
class name_pattern {
public:
    explicit name_pattern(const std::string &re)
    {
        ok_ = regcomp(&re_, re.c_str(), REG_EXTENDED | REG_NOSUB) == 0;
    }
    ~name_pattern()
    {
        if (ok_)
            regfree(&re_);
    }
    // A copy would make two objects free the same compiled pattern.
    name_pattern(const name_pattern &) = delete;
    name_pattern &operator=(const name_pattern &) = delete;
    bool ok() const { return ok_; }
    // The pattern may match anywhere in the text unless it has anchors: "ab" matches "cabd", "^ab"
    // does not.
    bool matches(const std::string &text) const { return regexec(&re_, text.c_str(), 0, nullptr, 0) == 0; }

private:
    regex_t re_{};
    bool ok_ = false;
};

/* Seconds (not negative) as milliseconds, saturated. */
int64_t seconds_ms(long long s)
{
    // 30 gives 30000; values above INT64_MAX / 1000 would overflow the product and become
    // INT64_MAX instead.
    return s > INT64_MAX / 1000 ? INT64_MAX : static_cast<int64_t>(s) * 1000;
}

} // namespace

namespace ctl {

std::string error(const std::string &why)
{
    return json().obj().kv("ok", false).kv("error", why).end_obj().str();
}

std::string okay()
{
    return "{\"ok\":true}";
}

// Takes decimal, hex and octal, so "0x1f" is 31 and "010" is 8, and the whole text must be used. v
// may be overwritten even when the result is false.
bool to_int(const std::string &s, long long &v)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    // strtoll reports overflow only through errno and does not clear it on success.
    errno = 0;
    v = strtoll(s.c_str(), &end, 0);
    return errno == 0 && end && *end == 0;
}

// On success n is a valid index into the node table; on failure it is unchanged.
bool to_node(const std::string &s, int &n)
{
    long long v;
    if (!to_int(s, v) || v < 0 || v >= QORSIM_MAX_NODES)
        return false;
    n = static_cast<int>(v);
    return true;
}

// True for an option with a value as well as for a bare flag, while get finds only options with a
// value.
bool opts::has(const std::string &k) const
{
    for (auto &p : kv)
        if (p.first == k)
            return true;
    for (auto &f : flags)
        if (f == k)
            return true;
    return false;
}

const std::string *opts::get(const std::string &k) const
{
    // When an option is repeated, its first value counts.
    for (auto &p : kv)
        if (p.first == k)
            return &p.second;
    return nullptr;
}

// An absent option is a success that leaves out alone, so callers put their default there first.
// False means present but malformed or outside lo to hi.
bool opts::num(const char *k, long long &out, long long lo, long long hi) const
{
    const std::string *s = get(k);
    if (!s)
        return true;
    long long v;
    if (!to_int(*s, v) || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// Sorts the words from index from on into flags, key and value pairs, and positions. For "wait
// node 3 online --timeout 5" with from at 3, pos holds "online" and kv holds timeout with "5".
opts parse(const std::vector<std::string> &a, size_t from, const std::vector<std::string> &bare)
{
    opts o;
    for (size_t i = from; i < a.size(); i++) {
        if (a[i].rfind("--", 0) == 0) {
            std::string k = a[i].substr(2);
            bool is_bare = false;
            for (auto &b : bare)
                if (b == k)
                    is_bare = true;
            // Names listed in bare take no value, and neither does an option that is the last
            // word. Otherwise the next word becomes the value, even if it begins with two dashes.
            if (is_bare || i + 1 >= a.size())
                o.flags.push_back(k);
            else
                o.kv.emplace_back(k, a[++i]);
        } else {
            o.pos.push_back(a[i]);
        }
    }
    return o;
}

} // namespace ctl

namespace {

using namespace ctl;

// Accepts a listed name or a number from 0 to 4095. -1 means neither, so 0 remains a usable value.
int errno_of(const std::string &s)
{
    static const struct {
        const char *name;
        int value;
    } names[] = {{"EIO", EIO},       {"EINTR", EINTR},   {"ENODEV", ENODEV}, {"EINVAL", EINVAL},
                 {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM}, {"EBUSY", EBUSY},   {"ETIMEDOUT", ETIMEDOUT},
                 {"ENXIO", ENXIO},   {"EPERM", EPERM},   {"ENOTTY", ENOTTY}, {"EFAULT", EFAULT}};
    for (auto &n : names)
        if (s == n.name)
            return n.value;
    long long v;
    return to_int(s, v) && v >= 0 && v < 4096 ? static_cast<int>(v) : -1;
}

opts parse_opts(const std::vector<std::string> &a, size_t from, const std::vector<std::string> &bare)
{
    return parse(a, from, bare);
}

} // namespace

// Splits at blanks and tabs. Quotes may begin inside a word and join its parts: a"b c"d becomes
// the one word ab cd. There are no escapes, an empty pair of quotes gives an empty word, and an
// unclosed quote runs to the end of the line.
std::vector<std::string> split_words(const std::string &line)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        if (i >= line.size())
            break;
        std::string w;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            char q = line[i];
            if (q == '"' || q == '\'') {
                i++;
                while (i < line.size() && line[i] != q)
                    w += line[i++];
                if (i < line.size())
                    i++;
            } else {
                w += line[i++];
            }
        }
        out.push_back(w);
    }
    return out;
}

/* The built-in commands by their first word, one row each. */
control_service::control_service(sim &s) : s_(s)
{
    // Both callbacks capture this, so the service must live as long as the simulator may call
    // them.
    s_.on_change([this] { poke(); });
    s_.on_journal([this](const journal_entry &e) { journal_added(e); });
    static const struct {
        const char *word;
        builtin_fn fn;
    } builtins[] = {
        {"ping", &control_service::cmd_ping},         {"status", &control_service::cmd_status},
        {"node", &control_service::cmd_node},         {"cluster", &control_service::cmd_cluster},
        {"wait", &control_service::cmd_wait},         {"kernel", &control_service::cmd_kernel},
        {"fault", &control_service::cmd_fault},       {"journal", &control_service::cmd_journal},
        {"shutdown", &control_service::cmd_shutdown},
    };
    for (const auto &b : builtins)
        add_parking(b.word, [this, fn = b.fn](connection &c, const args &a, bool &parked) {
            return (this->*fn)(c, a, parked);
        });
}

void control_service::add(const std::string &words, command_fn fn)
{
    // These commands cannot park: the wrapper leaves the flag alone, so their result is sent at
    // once. Adding the same words again replaces the earlier command.
    cmds_[words] = [fn = std::move(fn)](connection &, const args &a, bool &) { return fn(a); };
}

// Takes words that are already split. There must be at least one, because run reads the first
// without a test.
void control_service::device_line(connection &c, const args &a)
{
    bool parked = false;
    std::string answer = run(c, a, parked);
    if (!parked)
        s_.send_control_line(c, answer);
}

void control_service::line(connection &c, const std::string &text)
{
    args a = split_words(text);
    // A blank line gets no answer.
    if (a.empty())
        return;
    bool parked = false;
    std::string answer = run(c, a, parked);
    if (!parked)
        s_.send_control_line(c, answer);
}

// Input that arrived during a parked call is already in the buffer, and the socket need not report
// it again, so parsing is restarted here once the call is answered.
void control_service::resume(connection &c)
{
    if (c.closing || c.park || c.in_have == 0)
        return;
    if (c.control)
        s_.parse_control(c);
    else
        s_.parse_frames(c);
}

/* Only the new entry is tested against each parked journal wait. */
void control_service::journal_added(const journal_entry &e)
{
    std::string line;
    for (wait &w : waits_)
        if (w.on_entry) {
            // The line is built when the first journal wait needs it and then shared by the
            // others. on_entry only records a hit; poke sends the answer.
            if (line.empty())
                line = sim::journal_line(e);
            w.on_entry(e, line);
        }
    poke();
}

// Tests each wait's condition again and answers those that hold. Waits whose call timed out or
// whose connection closed are dropped on the way.
void control_service::poke()
{
    if (waits_.empty())
        return;
    // The list is taken out first because sending can write to the journal and come back into
    // poke, which then finds no list to walk.
    std::vector<wait> now = std::move(waits_);
    waits_.clear();
    std::vector<wait> keep;
    for (wait &w : now) {
        // The token ties the wait to one particular parked call, so an old wait does not answer a
        // later call on the same connection.
        connection *c = s_.parked_conn(w.conn, w.token);
        if (!c)
            continue;
        if (!w.cond()) {
            keep.push_back(std::move(w));
            continue;
        }
        // The call is unparked before the answer goes out, and the input behind it is parsed from
        // the loop. Those lines can add new waits, which should not happen in the middle of this
        // walk.
        s_.unpark(*c);
        s_.send_control_line(*c, w.answer());
        uint64_t id = c->id;
        s_.loop().after(0, [this, id] {
            if (connection *rc = s_.conn_by_id(id))
                resume(*rc);
        });
    }
    // Waits added during the walk are in waits_ and go behind the ones kept.
    for (wait &w : waits_)
        keep.push_back(std::move(w));
    waits_ = std::move(keep);
}

/* A command by its first two words ("node exec"), else its first. */
std::string control_service::run(connection &c, const args &a, bool &parked)
{
    // The longer key wins: with both "node" and "node exec" registered, "node exec 1" goes to the
    // second, and "node up 1" falls through to the first.
    if (a.size() >= 2)
        if (auto it = cmds_.find(a[0] + " " + a[1]); it != cmds_.end())
            return it->second(c, a, parked);
    if (auto it = cmds_.find(a[0]); it != cmds_.end())
        return it->second(c, a, parked);
    return error("unknown command: " + a[0]);
}

std::string control_service::cmd_ping(connection &, const args &, bool &)
{
    return okay();
}

std::string control_service::cmd_status(connection &, const args &, bool &)
{
    return status();
}

std::string control_service::cmd_shutdown(connection &c, const args &, bool &parked)
{
    s_.journal("control", nullptr, "shutdown", -1, 0);
    // The answer is handed over before the shutdown starts; setting parked then keeps the caller
    // from sending a second one.
    s_.send_control_line(c, okay());
    s_.shutdown_now();
    parked = true; /* answered already */
    return {};
}

// Builds one object from the membership, the options and the registered callbacks. The callbacks
// write into the object that is open at that moment, so their place in the sequence decides where
// their fields appear.
std::string control_service::status()
{
    const membership &ms = s_.ms();
    json j;
    j.obj().kv("ok", true);
    j.arr("nodes");
    int64_t now = event_loop::now_ms();
    for (int n = 0; n < QORSIM_MAX_NODES; n++) {
        const node_info &ni = ms.nodes[n];
        if (!ni.present)
            continue;
        int conns = 0;
        // Counts the node's open connections by walking all of them; closing ones are left out
        // although they are still in the map.
        for (auto &[id, c] : s_.conns())
            if (!c->closing && !c->control && c->node == n)
                conns++;
        j.obj()
            .kv("node", n)
            .kv("state", node_state_name(ni.state))
            .kv("incarnation", ni.incn)
            .kv("recn", ni.recn)
            .kv("uptime", ni.state == node_st::online ? (now - ni.online_since_ms) / 1000 : 0)
            .kv("connections", conns);
        for (auto &fn : node_status_fns_)
            fn(n, j);
        j.end_obj();
    }
    j.end_arr();
    j.kv("master", static_cast<int>(ms.master))
        .kv("prev_master", static_cast<int>(ms.prev_master))
        .kv("online", static_cast<int>(ms.online_mask()))
        .kv("present", static_cast<int>(ms.present_mask()))
        .kv("series", s_.opts().series)
        .kv("ioctl_version", s_.opts().ioctl_version)
        .kv("parked", static_cast<uint64_t>(s_.parked_count()));
    s_.ipc().status_json(j);
    for (auto &fn : status_fns_)
        fn(j);
    j.end_obj();
    return j.str();
}

std::string control_service::cmd_node(connection &, const args &a, bool &)
{
    int n;
    // to_node runs before the lookup below, so the index is within the table.
    if (a.size() < 3 || !to_node(a[2], n))
        return error("usage: node up|down|reboot N");
    if (!s_.ms().nodes[n].present)
        return error("node " + a[2] + " is not configured");
    // graceful is declared bare so that it does not take the following word as its value.
    opts o = parse_opts(a, 3, {"graceful"});
    if (a[1] == "up") {
        s_.node_up(n);
        return okay();
    }
    if (a[1] == "down") {
        s_.node_down(n, o.has("graceful") ? "graceful" : "control");
        return okay();
    }
    if (a[1] == "reboot") {
        long long delay = 0;
        if (const std::string *d = o.get("delay"); d && (!to_int(*d, delay) || delay < 0))
            return error("bad --delay");
        s_.node_down(n, "reboot");
        // The node goes down at once and comes up from the loop, even with the default delay of 0.
        s_.loop().after(seconds_ms(delay), [this, n] { s_.node_up(n); });
        return okay();
    }
    return error("unknown node command: " + a[1]);
}

std::string control_service::cmd_cluster(connection &, const args &a, bool &)
{
    if (a.size() < 2)
        return error("usage: cluster up|down");
    for (int n = 0; n < QORSIM_MAX_NODES; n++) {
        if (!s_.ms().nodes[n].present)
            continue;
        // An unknown word is refused at the first configured node, before any node has changed.
        if (a[1] == "up")
            s_.node_up(n);
        else if (a[1] == "down")
            s_.node_down(n, "cluster down");
        else
            return error("unknown cluster command: " + a[1]);
    }
    return okay();
}

// Each kind of wait supplies a condition and, if needed, its own answer. A condition that already
// holds is answered directly; otherwise the call is parked and poke tests it again on each change
// or journal entry.
std::string control_service::cmd_wait(connection &c, const args &a, bool &parked)
{
    if (a.size() < 3)
        return error(
            "usage: wait online MASK|master N|node N STATE|name NAME|unbound NAME|journal TEXT|parked K");
    opts o = parse_opts(a, 3, {});
    long long timeout = 30;
    if (const std::string *t = o.get("timeout"); t && (!to_int(*t, timeout) || timeout < 0))
        return error("bad --timeout");
    const std::string what = a[1], arg = a[2];
    std::function<bool()> cond;
    std::function<std::string()> answer = [] { return okay(); };
    std::function<void(const journal_entry &, const std::string &)> on_entry;
    long long v = 0;
    if (what == "online") {
        if (!to_int(arg, v))
            return error("bad mask");
        // The mask must match exactly: waiting for 3 means nodes 0 and 1 are online and no others.
        cond = [this, v] { return s_.ms().online_mask() == v; };
    } else if (what == "master") {
        if (!to_int(arg, v))
            return error("bad node");
        cond = [this, v] { return s_.ms().master == v; };
    } else if (what == "node") {
        int n;
        if (!to_node(arg, n) || o.pos.empty())
            return error("usage: wait node N off|booting|online");
        std::string want = o.pos[0];
        if (want != "off" && want != "booting" && want != "online")
            return error("bad node state: " + want);
        cond = [this, n, want] { return want == node_state_name(s_.ms().nodes[n].state); };
    } else if (what == "name") {
        cond = [this, arg] { return s_.ipc().bound(arg); };
    } else if (what == "unbound") {
        cond = [this, arg] { return !s_.ipc().bound(arg); };
    } else if (what == "parked") {
        if (!to_int(arg, v))
            return error("bad count");
        // At least this many, unlike the exact comparisons for online and master.
        cond = [this, v] { return static_cast<long long>(s_.parked_count()) >= v; };
    } else if (what == "journal") {
        /* A plain substring of the entry's line: no pattern can make the
         * loop recurse or stall on a long text. */
        long long since = 0; /* default: the whole ring */
        if (const std::string *sv = o.get("since"); sv && !to_int(*sv, since))
            return error("bad --since");
        uint64_t from = static_cast<uint64_t>(since < 0 ? 0 : since);
        /* Fields that must be equal: --node N, --name NAME. */
        long long node = -1;
        if (const std::string *nv = o.get("node"); nv && !to_int(*nv, node))
            return error("bad --node");
        const std::string *nm = o.get("name");
        // The name is copied, because the filter outlives the parsed options once the call is
        // parked.
        auto fields = [node,
                       name = nm ? std::optional<std::string>(*nm) : std::nullopt](const journal_entry &e) {
            return (node < 0 || e.node == node) && (!name || e.name == *name);
        };
        // Shared by the ring search, on_entry, the condition and the answer; a non-empty text
        // means the wait is satisfied.
        auto hit = std::make_shared<std::string>();
        const auto &ring = s_.journal_ring();
        // Searches from the newest entry back and stops at the first match or at an entry not
        // above from, so the latest match is the one returned.
        for (auto it = ring.rbegin(); it != ring.rend() && it->seq > from && hit->empty(); ++it)
            if (fields(*it))
                if (std::string l = sim::journal_line(*it); l.find(arg) != std::string::npos)
                    *hit = std::move(l);
        on_entry = [arg, hit, fields](const journal_entry &e, const std::string &line) {
            // The first new match is kept, so later entries cannot change the answer.
            if (hit->empty() && fields(e) && line.find(arg) != std::string::npos)
                *hit = line;
        };
        cond = [hit] { return !hit->empty(); };
        // The journal line is JSON already and is inserted without quoting.
        answer = [hit] { return "{\"ok\":true,\"entry\":" + *hit + "}"; };
    } else if (auto it = wait_fns_.find(what); it != wait_fns_.end()) {
        // A registered wait fills in the condition, and may replace the answer, or returns an
        // error text.
        std::string err = it->second(a, cond, answer);
        if (!err.empty())
            return err;
    } else {
        return error("unknown wait: " + what);
    }
    if (cond())
        return answer();
    // The timeout clears the parked call and answers with an error, but leaves the entry in
    // waits_. The next poke drops it, since its token no longer finds a parked call. Later input
    // is parsed from the loop, as after a normal answer.
    uint64_t token = s_.park(c, seconds_ms(timeout), [this](connection &pc) {
        pc.park.reset();
        s_.send_control_line(pc, error("timeout"));
        uint64_t id = pc.id;
        s_.loop().after(0, [this, id] {
            if (connection *rc = s_.conn_by_id(id))
                resume(*rc);
        });
    });
    waits_.push_back({c.id, token, std::move(cond), std::move(answer), std::move(on_entry)});
    parked = true;
    return {};
}

std::string control_service::cmd_kernel(connection &, const args &a, bool &)
{
    long long v;
    // The upper bound is the one load_sim_conf uses for its numbers. The settings change in memory
    // only; nothing here writes sim.conf.
    if (a.size() < 4 || a[1] != "set" || !to_int(a[3], v) || v < 0 || v > 0x7FFFFFFF)
        return error("usage: kernel set ioctl-version|series|loggens|manufacturing V");
    if (a[2] == "ioctl-version")
        s_.opts_mut().ioctl_version = static_cast<uint32_t>(v);
    else if (a[2] == "series")
        s_.opts_mut().series = static_cast<uint32_t>(v);
    else if (a[2] == "manufacturing")
        s_.ms().manufacturing = static_cast<uint32_t>(v);
    else if (a[2] == "loggens")
        s_.opts_mut().loggens = static_cast<uint32_t>(v);
    else
        return error("unknown kernel setting: " + a[2]);
    s_.journal("control", nullptr, "kernel set " + a[2], -1, 0);
    return okay();
}

std::string control_service::fault_list(const args &)
{
    json j;
    j.obj().kv("ok", true).arr("faults");
    for (const fault &f : s_.faults())
        j.obj().kv("id", f.id).kv("type", f.type).kv("what", f.what).kv("count", f.count).end_obj();
    j.end_arr().end_obj();
    return j.str();
}

std::string control_service::fault_clear(const args &a)
{
    if (a.size() < 3)
        return error("usage: fault clear ID|all");
    auto &faults = s_.faults();
    long long id = 0;
    // Clearing an id that is not in the list still succeeds.
    if (a[2] == "all")
        faults.clear();
    else if (to_int(a[2], id))
        faults.erase(
            std::remove_if(faults.begin(), faults.end(), [id](const fault &f) { return f.id == id; }),
            faults.end());
    else
        return error("bad fault id");
    return okay();
}

namespace {

/* An integer option into out, within [lo, hi]; false when present but bad. */
bool int_opt(const opts &o, const char *k, int &out, long long lo, long long hi)
{
    // Starts from out, so an absent option writes the same value back. lo and hi must fit an int
    // for the cast to keep the value.
    long long v = out;
    if (!o.num(k, v, lo, hi))
        return false;
    out = static_cast<int>(v);
    return true;
}

} // namespace

std::string control_service::fault_ioctl(const opts &o, fault &f, json &j)
{
    f.type = "ioctl";
    f.err = 0;
    // Presence is tested apart, because int_opt also returns true for an absent option and
    // has_status must be set only for a given one.
    if (o.get("status")) {
        if (!int_opt(o, "status", f.status, 0, 0x7FFFFFFF))
            return error("bad --status");
        f.has_status = true;
        // A status alone implies EIO; an errno option read afterwards overrides it. Status 5 with
        // errno EBUSY thus gives status 5 and err EBUSY.
        f.err = EIO;
    }
    if (const std::string *e = o.get("errno")) {
        f.err = errno_of(*e);
        if (f.err < 0)
            return error("bad --errno");
    }
    if (const std::string *t = o.get("text"))
        f.text = *t;
    // Added only after the options have passed, so a bad one leaves no fault behind.
    j.kv("id", s_.add_fault(f));
    return {};
}

std::string control_service::fault_hook(const opts &, fault &f, json &j)
{
    long long v;
    // The number only has to parse; the fault keeps the text as it was given.
    if (!to_int(f.what, v))
        return error("bad hook number");
    f.type = "hook";
    j.kv("id", s_.add_fault(f));
    return {};
}

std::string control_service::fault_ipc(const opts &o, fault &f, json &j)
{
    /* One fault per option given: option, fault type, bounds of its count,
     * and whether the value is the count (else the status). */
    static const struct {
        const char *option;
        const char *type;
        long long lo;
        long long hi;
        bool value_is_count;
    } kinds[] = {
        {"queue-full", "ipc-queue-full", 1, 1 << 30, true},
        {"send-fail", "ipc-send-fail", 1, 0x7FFFFFFF, false},
        {"drop-replies", "ipc-drop-replies", 1, 1 << 30, true},
    };
    j.arr("ids");
    bool any = false;
    for (const auto &k : kinds) {
        if (!o.get(k.option))
            continue;
        int v = 0;
        if (!int_opt(o, k.option, v, k.lo, k.hi))
            return error(std::string("bad --") + k.option);
        // Each fault starts from a copy of the common options. With --queue-full 3 and --send-fail
        // 5, the first gets count 3 and status 0, the second the common count and status 5.
        fault g = f;
        g.type = k.type;
        g.count = k.value_is_count ? v : f.count;
        g.status = k.value_is_count ? 0 : v;
        j.val(static_cast<int64_t>(s_.add_fault(g)));
        any = true;
    }
    // collision carries no value, so it is looked up as a flag and keeps the common count.
    if (o.has("collision")) {
        fault g = f;
        g.type = "ipc-collision";
        g.status = 0;
        j.val(static_cast<int64_t>(s_.add_fault(g)));
        any = true;
    }
    if (!any)
        return error("fault ipc needs --queue-full, --send-fail, --drop-replies or --collision");
    j.end_arr();
    return {};
}

/* fault list|clear, and fault ioctl|hook|ipc WHAT [options] by type. */
std::string control_service::cmd_fault(connection &, const args &a, bool &)
{
    if (a.size() < 2)
        return error("usage: fault ioctl|hook|ipc|list|clear …");
    if (a[1] == "list")
        return fault_list(a);
    if (a[1] == "clear")
        return fault_clear(a);
    // Handlers share one signature: they complete the fault, add it and write the id or ids into
    // the open JSON object. A non-empty return is a finished error answer, and the partial object
    // is then discarded.
    static const struct {
        const char *type;
        fault_fn fn;
    } types[] = {
        {"ioctl", &control_service::fault_ioctl},
        {"hook", &control_service::fault_hook},
        {"ipc", &control_service::fault_ipc},
    };
    // Points into the static table, so it stays valid after the loop.
    const fault_fn *fn = nullptr;
    for (const auto &t : types)
        if (a[1] == t.type)
            fn = &t.fn;
    if (!fn)
        return error("unknown fault type: " + a[1]);
    if (a.size() < 3)
        return error("usage: fault " + a[1] + " WHAT [options]");
    // collision is the only bare option; for the others the next word is the value.
    opts o = parse_opts(a, 3, {"collision"});
    fault f;
    f.what = a[2];
    // Options common to the types are read before the handler runs. An absent one leaves the
    // default in the fault, and result accepts the whole range of a 32-bit int.
    if (!int_opt(o, "count", f.count, 0, 1 << 30) || !int_opt(o, "node", f.node, 0, 7) ||
        !int_opt(o, "from-node", f.from_node, 0, 7) || !int_opt(o, "delay", f.delay_ms, 0, 3600000) ||
        !int_opt(o, "result", f.result, -(1LL << 31), (1LL << 31) - 1))
        return error("bad option value");
    json j;
    j.obj().kv("ok", true);
    std::string err = (this->*(*fn))(o, f, j);
    if (!err.empty())
        return err;
    j.end_obj();
    return j.str();
}

std::string control_service::cmd_journal(connection &, const args &a, bool &)
{
    opts o = parse_opts(a, 1, {});
    long long since = 0, limit = 1000, node = -1;
    if (const std::string *s = o.get("since"); s && !to_int(*s, since))
        return error("bad --since");
    if (const std::string *s = o.get("limit"); s && (!to_int(*s, limit) || limit < 1))
        return error("bad --limit");
    if (const std::string *s = o.get("node"); s && !to_int(*s, node))
        return error("bad --node");
    std::unique_ptr<name_pattern> re;
    if (const std::string *s = o.get("name")) {
        if (s->size() > max_regex)
            return error("regular expression too long");
        re = std::make_unique<name_pattern>(*s);
        if (!re->ok())
            return error("bad regular expression");
    }
    // The hits point into the ring, so nothing may be journaled until the output is built.
    std::vector<const journal_entry *> hits;
    for (const journal_entry &e : s_.journal_ring()) {
        // since is exclusive and the oldest hits come first. With entries 5, 6 and 7, since 4 and
        // limit 2 give 5 and 6, and asking again with since 6 gives 7.
        if (static_cast<long long>(e.seq) <= since)
            continue;
        // An entry belongs to a node as its source or as its target; a negative number turns the
        // filter off.
        if (node >= 0 && e.node != node && e.target != node)
            continue;
        if (re && (e.name.size() > max_regex_text || !re->matches(e.name)))
            continue;
        hits.push_back(&e);
        if (static_cast<long long>(hits.size()) >= limit)
            break;
    }
    std::string out = "{\"ok\":true,\"entries\":[";
    for (size_t i = 0; i < hits.size(); i++) {
        if (i)
            out += ',';
        out += sim::journal_line(*hits[i]);
    }
    out += "]}";
    return out;
}

} // namespace qorsim
