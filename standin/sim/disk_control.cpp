/*
 * Control commands for the simulated disks: disk add|rm|define|list|write|
 * read|sync, and the disk faults: fault disk (write or read status, slow, hold,
 * vanish, gone, torn, a reported write time), fault path (a downed path) and fault powercut (a
 * power cut after the N-th landed disk write). The faults live in the core's
 * list, so fault list and fault clear cover them.
 */
#include <cstdio>

#include "control.h"
#include "json.h"
#include "toc_kernel.h"

namespace qorsim {

namespace {

using ctl::error;
using ctl::okay;

// Default for --status: fault_disk stores it in the fault unless --status, --write-status or
// --read-status gives another value.
constexpr int st_devdown = 24;

// The constructor registers handlers that capture this, so the object has to stay alive as long as
// the control service may call them; register_disk_control hands it to the simulator's keep for
// that. Replies are JSON text, and errors go back through ctl::error.
class disk_control {
public:
    explicit disk_control(toc_context &t);

private:
    std::string cmd_disk(const std::vector<std::string> &a);
    std::string add(const std::vector<std::string> &a);
    std::string define(sim_disk &d, const ctl::opts &o);
    std::string list();
    std::string write(sim_disk &d, const std::vector<std::string> &a);
    std::string read(sim_disk &d, const std::vector<std::string> &a);
    std::string fault_disk(const std::vector<std::string> &a);
    std::string fault_path(const std::vector<std::string> &a);
    std::string fault_powercut(const std::vector<std::string> &a);
    std::string added(fault f);

    // Both members are references into the same context, s_ being t.s, so the context must outlive
    // this object.
    toc_context &t_;
    sim &s_;
};

disk_control::disk_control(toc_context &t) : t_(t), s_(t.s)
{
    control_service &c = s_.control();
    c.add("disk", [this](const std::vector<std::string> &a) { return cmd_disk(a); });
    c.add("fault disk", [this](const std::vector<std::string> &a) { return fault_disk(a); });
    c.add("fault path", [this](const std::vector<std::string> &a) { return fault_path(a); });
    c.add("fault powercut", [this](const std::vector<std::string> &a) { return fault_powercut(a); });
}

// The trailing %c catches leftovers: "0:1:2" converts three items and passes, "0:1:2x" converts
// four and fails, "0:1" converts two and fails. The ranges match those disk_store::parse_line
// enforces, so a path accepted here can be read back from disks.conf. After a failure p may be
// partly filled.
bool parse_path(const std::string &s, disk_path &p)
{
    char extra;
    return sscanf(s.c_str(), "%d:%d:%d%c", &p.node, &p.slot, &p.port, &extra) == 3 && p.node >= 0 &&
           p.node <= 7 && p.slot >= 0 && p.slot <= 15 && p.port >= 0 && p.port <= 15;
}

// list, sync and add come first because they need no existing disk. The remaining commands share
// one WWN lookup, and a malformed sync such as "disk sync maybe" falls through to the usage error,
// as "maybe" is no WWN.
std::string disk_control::cmd_disk(const std::vector<std::string> &a)
{
    if (a.size() >= 2 && a[1] == "list")
        return list();
    if (a.size() == 3 && a[1] == "sync" && (a[2] == "on" || a[2] == "off")) {
        t_.sync_writes = a[2] == "on";
        return okay();
    }
    if (a.size() >= 3 && a[1] == "add")
        return add(a);
    uint64_t wwn;
    if (a.size() < 3 || !parse_wwn(a[2], wwn))
        return error("usage: disk add|rm|define|list|write|read WWN … | disk sync on|off");
    sim_disk *d = t_.store.find(wwn);
    if (!d)
        return error("no disk " + a[2]);
    std::string err;
    if (a[1] == "rm") {
        // remove frees the sim_disk once the shorter list is saved, so d must not be used after
        // this call; the journal entry is built from wwn instead.
        if (!t_.store.remove(wwn, err))
            return error(err);
        s_.journal("control", nullptr, "disk rm", -1, 0,
                   json().obj().kv("wwn", wwn_text(wwn)).end_obj().str());
        return okay();
    }
    if (a[1] == "define")
        return define(*d, ctl::parse(a, 3, {"undefine"}));
    if (a[1] == "write")
        return write(*d, a);
    if (a[1] == "read")
        return read(*d, a);
    return error("unknown disk command: " + a[1]);
}

// Fills a local sim_disk and checks each option before the store is touched, so a bad option
// leaves neither an image nor a line in disks.conf.
std::string disk_control::add(const std::vector<std::string> &a)
{
    sim_disk d;
    if (!parse_wwn(a[2], d.wwn))
        return error("bad WWN: " + a[2]);
    ctl::opts o = ctl::parse(a, 3, {"defined"});
    // The defaults go in first, and an absent option leaves its default alone. The upper limits
    // for blocks (2^40) and latency (3600000) equal those in parse_line; a larger value would be
    // saved here and then refused at the next start.
    long long pdid = QORSIM_NODSK, blocks = static_cast<long long>(d.blocks), latency = d.latency_ms;
    if (!o.num("pdid", pdid, 0, 0xFFFFFFFFll) || !o.num("blocks", blocks, 1, 1ll << 40) ||
        !o.num("latency", latency, 0, 3600000))
        return error("bad option value");
    d.pdid = static_cast<uint32_t>(pdid);
    d.blocks = static_cast<uint64_t>(blocks);
    d.latency_ms = static_cast<uint32_t>(latency);
    d.defined = o.has("defined");
    if (const std::string *ty = o.get("type")) {
        // parse_line rejects an unknown type, so letting one into disks.conf would stop the next
        // open of the store.
        if (!valid_disk_type(*ty))
            return error("bad --type: " + *ty);
        d.type = *ty;
    }
    // --path may be repeated, so this walks all the pairs rather than asking for one value. Order
    // matters: a path's position in the vector goes into the handle that list prints.
    for (auto &[k, v] : o.kv) {
        if (k != "path")
            continue;
        disk_path p;
        if (!parse_path(v, p))
            return error("bad --path: " + v);
        d.paths.push_back(p);
    }
    if (d.paths.empty()) /* seen through every configured node, slot 0 port 0 */
        for (int n = 0; n < QORSIM_MAX_NODES; n++)
            if (s_.ms().nodes[n].present)
                d.paths.push_back({n, 0, 0});
    // parse_line accepts at most 255 paths on a line, so a longer list could not be loaded again.
    if (d.paths.size() > 255)
        return error("too many paths");
    std::string dump, err;
    if (const std::string *p = o.get("from-dump")) {
        // This is a prefix, not a file: the store appends suffixes such as _label to it. So the
        // check is for an absolute path, not for existence.
        if (!ctl_file_ok(*p, err))
            return error(err);
        dump = *p;
    }
    // store.add refuses a repeated WWN but not a repeated disk id, so uniqueness of ids is kept
    // here. QORSIM_NODSK is exempt, and many disks may carry it.
    if (d.pdid != QORSIM_NODSK && t_.store.by_pdid(d.pdid))
        return error("disk id " + std::to_string(d.pdid) + " is taken");
    if (!t_.store.add(d, dump, err))
        return error(err);
    // store.add works on its own copy and picks the lowest free index there, so the local d does
    // not have it; the stored disk must be looked up.
    sim_disk *nd = t_.store.find(d.wwn);
    s_.journal(
        "control", nullptr, "disk add", -1, 0,
        json().obj().kv("wwn", wwn_text(d.wwn)).kv("index", nd->index).kv("pdid", d.pdid).end_obj().str());
    return json()
        .obj()
        .kv("ok", true)
        .kv("wwn", wwn_text(d.wwn))
        .kv("index", nd->index)
        .kv("image", t_.store.image_path(d.wwn))
        .end_obj()
        .str();
}

// Without --pdid the id stays as it is. The defined flag is set on each call unless --undefine is
// given, so a call that just changes the id also defines the disk.
std::string disk_control::define(sim_disk &d, const ctl::opts &o)
{
    long long pdid = d.pdid;
    if (!o.num("pdid", pdid, 0, 0xFFFFFFFFll))
        return error("bad --pdid");
    sim_disk *other = t_.store.by_pdid(static_cast<uint32_t>(pdid));
    // Finding the disk itself is fine: giving it the id it already has is not a clash.
    if (other && other != &d)
        return error("disk id " + std::to_string(pdid) + " is taken");
    // save writes out the live disk objects, so the new values must be in place before it runs. If
    // it fails, both fields are put back and the refused command changes nothing in memory.
    sim_disk old = d;
    d.pdid = static_cast<uint32_t>(pdid);
    d.defined = !o.has("undefine");
    std::string err;
    if (!t_.store.save(err)) {
        d.pdid = old.pdid;
        d.defined = old.defined;
        return error(err);
    }
    return okay();
}

std::string disk_control::list()
{
    json j;
    j.obj().kv("ok", true).arr("disks");
    for (auto &d : t_.store.all()) {
        j.obj()
            .kv("wwn", wwn_text(d->wwn))
            .kv("index", d->index)
            .kv("pdid", d->pdid)
            .kv("defined", d->defined)
            .kv("type", d->type)
            .kv("blocks", d->blocks)
            .kv("latency", d->latency_ms)
            .kv("writes", d->writes)
            .kv("image", t_.store.image_path(d->wwn))
            .arr("paths");
        for (uint32_t p = 0; p < d->paths.size(); p++) {
            // "0x", 16 digits and the terminator take 19 bytes. The handle is sent as text because
            // JSON readers that keep numbers as doubles lose digits above 2^53. It is built from
            // the node, the disk index and the path's position, not from slot or port.
            char h[24];
            snprintf(h, sizeof(h), "0x%016llx",
                     static_cast<unsigned long long>(disk_handle(d->paths[p].node, d->index, p)));
            j.obj()
                .kv("node", d->paths[p].node)
                .kv("slot", d->paths[p].slot)
                .kv("port", d->paths[p].port)
                .kv("handle", h)
                .end_obj();
        }
        j.end_arr().end_obj();
    }
    j.end_arr().end_obj();
    return j.str();
}

// Goes straight to the store's write_blocks, which neither advances d.writes nor consults the
// planned crashes, so loading data this way does not shift the N of a fault crash.
std::string disk_control::write(sim_disk &d, const std::vector<std::string> &a)
{
    long long block;
    if (a.size() < 5 || !ctl::to_int(a[3], block) || block < 0 || static_cast<uint64_t>(block) >= d.blocks)
        return error("usage: disk write WWN BLOCK FILE");
    // block is below d.blocks, so there is room for at least one block, and with at most 2^40
    // blocks the product fits easily. The file is further capped at 1 GiB.
    uint64_t room = (d.blocks - static_cast<uint64_t>(block)) * QORSIM_BLOCK_SIZE;
    std::vector<uint8_t> bytes;
    std::string err;
    if (!read_whole_file(a[4], static_cast<size_t>(std::min<uint64_t>(room, 1ull << 30)), bytes, err))
        return error(err);
    // Rounds up to whole blocks with zeros. With 512-byte blocks, a 700-byte file becomes 1024
    // bytes, or 2 blocks. room and the 1 GiB cap are both whole blocks, so padding cannot run past
    // the disk's end. An empty file writes nothing and answers blocks 0.
    bytes.resize((bytes.size() + QORSIM_BLOCK_SIZE - 1) / QORSIM_BLOCK_SIZE * QORSIM_BLOCK_SIZE, 0);
    if (!t_.store.write_blocks(d, static_cast<uint64_t>(block), bytes.data(),
                               bytes.size() / QORSIM_BLOCK_SIZE, err))
        return error(err);
    return json()
        .obj()
        .kv("ok", true)
        .kv("blocks", static_cast<uint64_t>(bytes.size() / QORSIM_BLOCK_SIZE))
        .end_obj()
        .str();
}

std::string disk_control::read(sim_disk &d, const std::vector<std::string> &a)
{
    long long block, count;
    // The count limit of 2^21 blocks keeps the buffer at 1 GiB. Whether the range lies on the disk
    // is left to read_blocks.
    if (a.size() < 6 || !ctl::to_int(a[3], block) || !ctl::to_int(a[4], count) || block < 0 || count < 1 ||
        count > (1 << 21))
        return error("usage: disk read WWN BLOCK COUNT FILE");
    std::vector<uint8_t> bytes(static_cast<size_t>(count) * QORSIM_BLOCK_SIZE);
    std::string err;
    // The output file is opened after the read has succeeded, so a range beyond the disk does not
    // truncate an existing file.
    if (!t_.store.read_blocks(d, static_cast<uint64_t>(block), bytes.data(), static_cast<uint64_t>(count),
                              err) ||
        !write_whole_file(a[5], bytes.data(), bytes.size(), err))
        return error(err);
    return okay();
}

std::string disk_control::added(fault f)
{
    return json().obj().kv("ok", true).kv("id", s_.add_fault(std::move(f))).end_obj().str();
}

// Builds one fault per command. The kinds are tested in a fixed order and the first match wins:
// --slow 50 --hold gives disk-slow and ignores the hold.
std::string disk_control::fault_disk(const std::vector<std::string> &a)
{
    uint64_t wwn;
    if (a.size() < 4 || !parse_wwn(a[2], wwn))
        return error(
            "usage: fault disk WWN --write-status S | --read-status S | --slow MS | --hold | --vanish | "
            "--gone | --tear-at BLOCK | --report-ms MS [--status S] [--count K]");
    if (!t_.store.find(wwn))
        return error("no disk " + a[2]);
    ctl::opts o = ctl::parse(a, 3, {"hold", "vanish", "gone"});
    fault f;
    // Stores the WWN in its normal form, 16 lower-case hex digits, so "0xAB" becomes
    // "00000000000000ab". Faults are matched by comparing text, as disk_crash::plan does, so the
    // typed form would not do.
    f.what = wwn_text(wwn);
    // -1 lies outside the range --count accepts, so it can only mean that no count was given.
    long long count = -1, status = st_devdown, v = 0;
    if (!o.num("count", count, 1, 1 << 30) || !o.num("status", status, 0, 0x7FFFFFFF))
        return error("bad --count or --status");
    f.count = static_cast<int>(count);
    f.status = static_cast<int>(status);
    f.has_status = true;
    if (o.get("write-status") || o.get("read-status")) {
        // If both are given, the write status wins and the read status is dropped. Unlike
        // --status, the value may not be 0, and it replaces whatever --status set.
        bool w = o.get("write-status") != nullptr;
        if (!o.num(w ? "write-status" : "read-status", v, 1, 0x7FFFFFFF))
            return error("bad status");
        f.type = w ? "disk-write-status" : "disk-read-status";
        f.status = static_cast<int>(v);
    } else if (o.get("slow")) {
        if (!o.num("slow", v, 0, 3600000))
            return error("bad --slow");
        f.type = "disk-slow";
        f.delay_ms = static_cast<int>(v);
    } else if (o.get("report-ms")) {
        if (!o.num("report-ms", v, 0, 3600000))
            return error("bad --report-ms");
        f.type = "disk-report";
        f.delay_ms = static_cast<int>(v);
    } else if (o.get("tear-at")) {
        if (!o.num("tear-at", v, 0, 0x7FFFFFFF))
            return error("bad --tear-at");
        f.type = "disk-tear";
        // result carries the block number here. It is an int, hence the 0x7FFFFFFF limit, which is
        // lower than the block count a disk may have.
        f.result = static_cast<int>(v);
    } else if (o.has("hold") || o.has("vanish") || o.has("gone")) {
        f.type = o.has("hold") ? "disk-hold" : o.has("vanish") ? "disk-vanish" : "disk-gone";
    } else {
        return error(
            "fault disk needs one of --write-status, --read-status, --slow, --hold, --vanish, --gone, "
            "--tear-at, --report-ms");
    }
    return added(std::move(f));
}

std::string disk_control::fault_path(const std::vector<std::string> &a)
{
    uint64_t wwn;
    int node;
    ctl::opts o = ctl::parse(a, 4, {"down"});
    // The size test comes first so that a[2] and a[3] exist. --down is required even though it is
    // the one action this command has.
    if (a.size() < 5 || !parse_wwn(a[2], wwn) || !ctl::to_node(a[3], node) || !o.has("down"))
        return error("usage: fault path WWN NODE --down");
    if (!t_.store.find(wwn))
        return error("no disk " + a[2]);
    fault f;
    f.type = "disk-path-down";
    f.what = wwn_text(wwn);
    f.node = node;
    return added(std::move(f));
}

std::string disk_control::fault_powercut(const std::vector<std::string> &a)
{
    ctl::opts o = ctl::parse(a, 2, {});
    long long after = 0, reason = 1;
    // The get test makes --after-writes mandatory; num alone accepts its absence and would leave
    // after at 0, which its own range forbids.
    if (!o.get("after-writes") || !o.num("after-writes", after, 1, 1 << 30) ||
        !o.num("reason", reason, 0, 0x7FFFFFFF))
        return error("usage: fault powercut --after-writes N [--reason R]");
    fault f;
    f.type = "powercut";
    f.what.assign(1, '*'); /* every disk */
    // result carries the number of writes and status the reason, 1 unless --reason is given; both
    // limits fit an int.
    f.result = static_cast<int>(after);
    f.status = static_cast<int>(reason);
    return added(std::move(f));
}

} // namespace

void register_disk_control(toc_context &t)
{
    // Constructing the object registers the commands, so nothing more is called on it here; keep
    // holds the shared pointer that the handlers' captured this relies on.
    t.s.keep(std::make_shared<disk_control>(t));
}

} // namespace qorsim
