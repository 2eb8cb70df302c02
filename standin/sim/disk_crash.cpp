/*
 * fault crash: a crash at one disk's N-th write (a vector entry or a block
 * write, counted since the simulator started, as disk list shows).
 *
 *   fault crash --disk WWN --write N --mode land|drop|tear [--block B]
 *               --then powercut|kill|cold [--seed S]
 *
 * The write lands whole (land), not at all (drop), or up to block B with
 * block B garbled by seeded bytes and nothing behind it (tear; B defaults to
 * the write's middle block). Then: every online node saves its TOC log copy
 * and powers off, and no later write lands until the nodes are back
 * (powercut); the TOC server registered as ioctl source is killed and its
 * writes already in the kernel still land (kill); or every online node goes
 * down without saving, and nothing later lands until they are back (cold).
 */
#include <random>

#include "control.h"
#include "json.h"
#include "toc_kernel.h"

namespace qorsim {

namespace {

using ctl::error;

constexpr const char *crash_type = "disk-crash";

class disk_crash {
public:
    explicit disk_crash(toc_context &t);

private:
    std::string cmd(const std::vector<std::string> &a);
    void plan(sim_disk &d, uint64_t first, uint64_t count, uint64_t &land, int64_t &garble);
    void fire();
    void changed();
    pid_t toc_server() const;

    toc_context &t_;
    sim &s_;
    fault armed_; /* the crash to fire after the current write */
    bool pending_ = false;
    int frozen_ = 0; /* 1: no write lands; 2: and every node went down */
};

disk_crash::disk_crash(toc_context &t) : t_(t), s_(t.s)
{
    s_.control().add("fault crash", [this](const std::vector<std::string> &a) { return cmd(a); });
    t_.plan_write = [this](sim_disk &d, uint64_t first, uint64_t count, uint64_t &land, int64_t &garble) {
        plan(d, first, count, land, garble);
    };
    t_.crash_fire = [this] { fire(); };
    s_.on_change([this] { changed(); });
}

std::string disk_crash::cmd(const std::vector<std::string> &a)
{
    ctl::opts o = ctl::parse(a, 2, {});
    const std::string *disk = o.get("disk"), *mode = o.get("mode"), *then = o.get("then");
    long long n = 0, block = -1, seed = 1;
    uint64_t wwn = 0;
    if (!disk || !parse_wwn(*disk, wwn) || !o.get("write") || !o.num("write", n, 1, 1ll << 40) || !mode ||
        !then || !o.num("block", block, 0, 1ll << 40) || !o.num("seed", seed, 0, 0xFFFFFFFFll))
        return error("usage: fault crash --disk WWN --write N --mode land|drop|tear [--block B] "
                     "--then powercut|kill|cold [--seed S]");
    if (*mode != "land" && *mode != "drop" && *mode != "tear")
        return error("bad --mode: " + *mode);
    if (*then != "powercut" && *then != "kill" && *then != "cold")
        return error("bad --then: " + *then);
    if (!t_.store.find(wwn))
        return error("no disk " + *disk);
    fault f;
    f.type = crash_type;
    f.what = wwn_text(wwn);
    f.count = 1;
    f.result = static_cast<int>(n);
    f.mode = *mode;
    f.then = *then;
    f.block = o.get("block") ? block : -1;
    f.seed = static_cast<uint32_t>(seed);
    return json().obj().kv("ok", true).kv("id", s_.add_fault(std::move(f))).end_obj().str();
}

void disk_crash::plan(sim_disk &d, uint64_t first, uint64_t count, uint64_t &land, int64_t &garble)
{
    d.writes++;
    garble = -1;
    if (frozen_) {
        land = 0;
        return;
    }
    std::string what = wwn_text(d.wwn);
    for (fault &f : s_.faults()) {
        if (f.type != crash_type || f.what != what || f.count == 0 ||
            static_cast<uint64_t>(f.result) != d.writes)
            continue;
        f.count = 0;
        if (f.mode == "drop") {
            land = 0;
        } else if (f.mode == "tear") {
            uint64_t b = f.block >= 0 ? static_cast<uint64_t>(f.block) : first + count / 2;
            b = std::min(std::max(b, first), first + count - 1);
            land = std::min(land, b - first);
            garble = static_cast<int64_t>(b);
        }
        armed_ = f;
        pending_ = true;
        s_.journal("fault", nullptr, "disk crash", -1, 0,
                   json()
                       .obj()
                       .kv("wwn", what)
                       .kv("write", d.writes)
                       .kv("mode", f.mode)
                       .kv("then", f.then)
                       .kv("landed", land)
                       .kv("garbled", static_cast<int64_t>(garble))
                       .end_obj()
                       .str());
        return;
    }
}

pid_t disk_crash::toc_server() const
{
    for (const node_kernel &k : t_.nodes)
        if (k.src_set)
            return static_cast<pid_t>(k.src_pid);
    return -1;
}

void disk_crash::fire()
{
    if (!pending_)
        return;
    pending_ = false;
    uint16_t online = s_.ms().online_mask();
    if (armed_.then == "powercut") {
        frozen_ = 1;
        t_.power_fail(online, 1, "crash");
    } else if (armed_.then == "cold") {
        frozen_ = 1;
        for (int n = 0; n < QORSIM_MAX_NODES; n++)
            if ((online >> n) & 1)
                s_.node_down(n, "crash");
    } else {
        pid_t pid = toc_server();
        bool killed = pid > 0 && s_.kill_proc(pid);
        s_.journal("fault", nullptr, "toc server killed", -1, killed ? 0 : 1,
                   json().obj().kv("pid", static_cast<int64_t>(pid)).end_obj().str());
    }
}

/* A frozen cluster thaws once every node went down and one came back. */
void disk_crash::changed()
{
    uint16_t online = s_.ms().online_mask();
    if (frozen_ == 1 && online == 0)
        frozen_ = 2;
    else if (frozen_ == 2 && online != 0)
        frozen_ = 0;
}

} // namespace

void register_disk_crash(toc_context &t)
{
    t.s.keep(std::make_shared<disk_crash>(t));
}

} // namespace qorsim
