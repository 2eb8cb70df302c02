/*
 * Power fail: PF_SAVE, PF_SUBLCK_SAVE, PF_GETSTATE, SCCMD_PS_STATE,
 * SCCMD_TOCLOG_RETRIEVEPFAILINFO and SCCMD_TOCLOG_CLEARPFAIL; the power-fail
 * window, in which a node's data-path commands fail with 22 until it powers
 * off; the armed power cut (fault powercut); and the control commands
 * powerfail now|ac-loss|clear, cluster power-cycle, pfail show|load and
 * kernel delay.
 *
 * Node states of the power fail (per node):
 *   event                      from        to          done by
 *   PF_SAVE, powerfail now,    online      pfailing    power_fail_node: save,
 *   power cut                                          abort I/O (22), arm off
 *   pfail_down_delay passes    pfailing    off         the timer: node_down
 *   node down (any cause)      any         off         on_node_down: disarm
 */
#include <zlib.h>

#include <cstring>

#include "control.h"
#include "json.h"
#include "qorsim/ioctl_names.h"
#include "toc_kernel.h"

namespace qorsim {

namespace {

using ctl::error;
using ctl::okay;

constexpr uint32_t reason_power_loss = 1;

/* Commands that move data: refused with 22 while their node power-fails. */
const char *const data_path[] = {
    "PDCMD_VIOCTL_WR",    "SCCMD_DOCDB",       "SCCMD_TOCLOG_SETINFO", "SCCMD_SET_TS_INFO", "EMCMD_POST",
    "EMCMD_POST_BATCHED", "LDCMD_NEWBK_BATCH", "LDCMD_SBHIO",          "LDCMD_CBHIO",       "LDCMD_RSETST",
    "LDCMD_MARKVV",       "LDCMD_SETUPREL",    "LDCMD_RESYNC",         "LDCMD_RSETRESYNC",  "CHCMD_STATE",
    "CHCMD_SBHIO",        "CHCMD_CBHIO"};

class powerfail_service {
public:
    explicit powerfail_service(toc_context &t);

private:
    bool gate(ioctl_call &call);
    void power_fail(uint16_t mask, uint32_t reason, const char *why);
    bool save_node(int n, uint32_t online, uint32_t reason, std::string &err);
    void enter_window(int n, const char *why);
    outcome pf_save(ioctl_call &call);
    outcome retrieve_saved(ioctl_call &call);
    std::string cmd_powerfail(const std::vector<std::string> &a);
    std::string cmd_power_cycle(const std::vector<std::string> &a);
    std::string cmd_pfail(const std::vector<std::string> &a);
    std::string cmd_delay(const std::vector<std::string> &a);

    toc_context &t_;
    sim &s_;
};

powerfail_service::powerfail_service(toc_context &t) : t_(t), s_(t.s)
{
    using namespace cmd;
    s_.on_gate([this](connection &, ioctl_call &k) { return gate(k); });
    s_.on_ioctl(PF_SAVE, [this](connection &, ioctl_call &k) { return pf_save(k); });
    s_.on_ioctl(PF_SUBLCK_SAVE, [](connection &, ioctl_call &k) {
        k.ok(QORSIM_IOHDR_SIZE);
        return outcome::done;
    });
    s_.on_ioctl(PF_GETSTATE, [this](connection &, ioctl_call &k) {
        if (k.need(sizeof(qorsim_word_rec_t))) {
            k.at<qorsim_word_rec_t>(0)->w_value = t_.nodes[k.target].pfailing ? 1 : 0;
            k.ok(sizeof(qorsim_word_rec_t));
        }
        return outcome::done;
    });
    s_.on_ioctl(SCCMD_PS_STATE, [this](connection &, ioctl_call &k) {
        if (k.need(sizeof(qorsim_word_rec_t))) {
            k.at<qorsim_word_rec_t>(0)->w_value = t_.nodes[k.target].nps_state;
            k.ok(sizeof(qorsim_word_rec_t));
        }
        return outcome::done;
    });
    s_.on_ioctl(SCCMD_TOCLOG_RETRIEVEPFAILINFO,
                [this](connection &, ioctl_call &k) { return retrieve_saved(k); });
    s_.on_ioctl(SCCMD_TOCLOG_CLEARPFAIL, [this](connection &, ioctl_call &k) {
        std::string err;
        if (!pfail_clear(t_.state_dir(), k.target, err))
            k.fail(st::FAIL, "qorsim: %s", err.c_str());
        else
            k.ok(QORSIM_IOHDR_SIZE);
        return outcome::done;
    });
    s_.on_node_down([this](int n) {
        node_kernel &k = t_.nodes[n];
        if (k.poweroff_timer)
            s_.loop().cancel(k.poweroff_timer);
        k.poweroff_timer = 0;
        k.pfailing = false;
    });
    t_.power_fail = [this](uint16_t mask, uint32_t reason, const char *why) {
        power_fail(mask, reason, why);
    };
    control_service &c = s_.control();
    c.add("powerfail", [this](const std::vector<std::string> &a) { return cmd_powerfail(a); });
    c.add("cluster power-cycle", [this](const std::vector<std::string> &a) { return cmd_power_cycle(a); });
    c.add("pfail", [this](const std::vector<std::string> &a) { return cmd_pfail(a); });
    c.add("kernel delay", [this](const std::vector<std::string> &a) { return cmd_delay(a); });
}

bool powerfail_service::gate(ioctl_call &call)
{
    if (call.target < 0 || call.target >= QORSIM_MAX_NODES || !t_.nodes[call.target].pfailing)
        return false;
    for (const char *n : data_path)
        if (strcmp(n, call.name) == 0) {
            call.fail(st::POWERFAIL, "qorsim: node %d is power-failing", call.target);
            return true;
        }
    return false;
}

bool powerfail_service::save_node(int n, uint32_t online, uint32_t reason, std::string &err)
{
    const node_kernel &k = t_.nodes[n];
    pfail_saved h;
    h.generation = k.generation;
    h.last_log_offset = k.last_log_offset;
    h.online = online;
    h.log_len = t_.log_len();
    h.reason = reason;
    std::vector<uint8_t> zeros;
    const uint8_t *log = k.log.empty() ? (zeros.assign(h.log_len, 0), zeros.data()) : k.log.data();
    bool ok = pfail_save(t_.state_dir(), n, h, log, err);
    s_.journal("pfail", nullptr, "pfail save", n, ok ? 0 : 1,
               json()
                   .obj()
                   .kv("generation", h.generation)
                   .kv("online", online)
                   .kv("reason", reason)
                   .end_obj()
                   .str());
    return ok;
}

/* The node enters the power-fail window: its I/O in flight is lost and it
 * powers off once pfail_down_delay has passed. */
void powerfail_service::power_fail(uint16_t mask, uint32_t reason, const char *why)
{
    uint16_t online = s_.ms().online_mask();
    for (int n = 0; n < QORSIM_MAX_NODES; n++) {
        if (!((mask & online) >> n & 1) || t_.nodes[n].pfailing)
            continue;
        std::string err;
        save_node(n, online, reason, err);
        enter_window(n, why);
    }
}

void powerfail_service::enter_window(int n, const char *why)
{
    node_kernel &k = t_.nodes[n];
    k.pfailing = true;
    s_.journal("pfail", nullptr, "pfail window", n, 0, json().obj().kv("why", why).end_obj().str());
    t_.abort_io(n, st::POWERFAIL);
    k.poweroff_timer = s_.loop().after(t_.pfail_down_delay_ms, [this, n] {
        t_.nodes[n].poweroff_timer = 0;
        s_.node_down(n, "power fail");
    });
}

outcome powerfail_service::pf_save(ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_pf_save_t)))
        return outcome::done;
    const auto *r = call.at<qorsim_pf_save_t>(0);
    int n = call.target;
    std::string err;
    if (!save_node(n, r->node_mask, static_cast<uint32_t>(r->pf_reason), err)) {
        call.fail(st::FAIL, "qorsim: %s", err.c_str());
        return outcome::done;
    }
    if (!t_.nodes[n].pfailing)
        enter_window(n, "PF_SAVE");
    call.ok(sizeof(qorsim_pf_save_t));
    return outcome::done;
}

outcome powerfail_service::retrieve_saved(ioctl_call &call)
{
    if (!call.need(QORSIM_TLI_SIZE))
        return outcome::done;
    pfail_saved h;
    std::vector<uint8_t> log;
    std::string err;
    if (!pfail_read(t_.state_dir(), call.target, h, &log, err)) {
        call.fail(st::FAIL, "qorsim: %s", err.c_str());
        return outcome::done;
    }
    answer_log(call, h.generation, h.last_log_offset, h.online, log.data(),
               static_cast<uint32_t>(log.size()));
    return outcome::done;
}

/* ---- control ---- */

bool node_mask_opt(const ctl::opts &o, uint16_t def, uint16_t &mask)
{
    mask = def;
    const std::string *m = o.get("nodes");
    if (!m)
        return true;
    long long v;
    if (ctl::to_int(*m, v) && v >= 0 && v <= 0xFF) {
        mask = static_cast<uint16_t>(v);
        return true;
    }
    return parse_node_list(*m, &mask);
}

std::string powerfail_service::cmd_powerfail(const std::vector<std::string> &a)
{
    if (a.size() < 2)
        return error(
            "usage: powerfail now [--reason R] [--nodes M] | ac-loss [--nodes M] | clear [--nodes M]");
    ctl::opts o = ctl::parse(a, 2, {});
    uint16_t mask;
    if (!node_mask_opt(o, a[1] == "now" ? s_.ms().online_mask() : s_.ms().present_mask(), mask))
        return error("bad --nodes");
    if (a[1] == "now") {
        long long reason = reason_power_loss;
        if (!o.num("reason", reason, 0, 0x7FFFFFFF))
            return error("bad --reason");
        power_fail(mask, static_cast<uint32_t>(reason), "powerfail now");
        return okay();
    }
    if (a[1] == "ac-loss" || a[1] == "clear") {
        for (int n = 0; n < QORSIM_MAX_NODES; n++)
            if ((mask >> n) & 1)
                t_.nodes[n].nps_state = a[1] == "ac-loss" ? 1 : 0;
        s_.journal("pfail", nullptr, "powerfail " + a[1], -1, 0,
                   json().obj().kv("nodes", static_cast<int>(mask)).end_obj().str());
        return okay();
    }
    return error("unknown powerfail command: " + a[1]);
}

std::string powerfail_service::cmd_power_cycle(const std::vector<std::string> &)
{
    for (int n = 0; n < QORSIM_MAX_NODES; n++)
        if (s_.ms().nodes[n].present) {
            s_.node_down(n, "power cycle");
            t_.nodes[n].nps_state = 0;
        }
    for (int n = 0; n < QORSIM_MAX_NODES; n++)
        s_.node_up(n);
    return okay();
}

std::string powerfail_service::cmd_pfail(const std::vector<std::string> &a)
{
    int n;
    if (a.size() < 3 || (a[1] != "show" && a[1] != "load") || !ctl::to_node(a[2], n) ||
        !s_.ms().nodes[n].present)
        return error(
            "usage: pfail show N [FILE] | load N FILE [--generation G] [--last-offset P] [--online M] [--reason R]");
    std::string err;
    if (a[1] == "show") {
        pfail_saved h;
        std::vector<uint8_t> log;
        if (!pfail_read(t_.state_dir(), n, h, &log, err))
            return error(err);
        if (a.size() >= 4 && !write_whole_file(a[3], log.data(), log.size(), err))
            return error(err);
        uint32_t crc =
            static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), log.data(), static_cast<uInt>(log.size())));
        return json()
            .obj()
            .kv("ok", true)
            .kv("node", n)
            .kv("generation", h.generation)
            .kv("last_offset", h.last_log_offset)
            .kv("online", h.online)
            .kv("log_len", h.log_len)
            .kv("reason", h.reason)
            .kv("crc", crc)
            .end_obj()
            .str();
    }
    if (a.size() < 4)
        return error("usage: pfail load N FILE …");
    ctl::opts o = ctl::parse(a, 4, {});
    long long gen = 1, last = 0, online = s_.ms().present_mask(), reason = reason_power_loss;
    if (!o.num("generation", gen, 0, 0xFFFFFFFFll) || !o.num("last-offset", last, 0, 0xFFFFFFFFll) ||
        !o.num("online", online, 0, 0xFF) || !o.num("reason", reason, 0, 0x7FFFFFFF))
        return error("bad option value");
    std::vector<uint8_t> bytes;
    if (!read_whole_file(a[3], QORSIM_TOCLOG_LARGE, bytes, err))
        return error(err);
    pfail_saved h{static_cast<uint32_t>(gen), static_cast<uint32_t>(last), static_cast<uint32_t>(online),
                  static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(reason)};
    if (!pfail_save(t_.state_dir(), n, h, bytes.data(), err))
        return error(err);
    return okay();
}

std::string powerfail_service::cmd_delay(const std::vector<std::string> &a)
{
    long long ms;
    if (a.size() < 4 || !ctl::to_int(a[3], ms) || ms < 0 || ms > 3600000)
        return error("usage: kernel delay pfail_down_delay|panic_reboot_delay MS");
    if (a[2] == "pfail_down_delay")
        t_.pfail_down_delay_ms = static_cast<int>(ms);
    else if (a[2] == "panic_reboot_delay")
        t_.panic_reboot_delay_ms = static_cast<int>(ms);
    else
        return error("unknown delay: " + a[2]);
    return okay();
}

} // namespace

void toc_context::landed_write()
{
    for (fault &f : s.faults()) {
        if (f.type != "powercut" || f.count == 0)
            continue;
        if (--f.result > 0)
            return;
        f.count = 0;
        s.journal("fault", nullptr, "power cut", -1, 0,
                  json().obj().kv("id", f.id).kv("reason", f.status).end_obj().str());
        power_fail(s.ms().online_mask(), static_cast<uint32_t>(f.status), "power cut");
        return;
    }
}

void register_powerfail(toc_context &t)
{
    t.s.keep(std::make_shared<powerfail_service>(t));
}

} // namespace qorsim
