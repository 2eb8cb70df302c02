/*
 * Per-node processor rates: `node mhz N M` makes node N's SCCMD_VERSION
 * answer vr_mhz = M (0 allowed, as a kernel that reports no rate); until
 * then a node answers the simulator's tick rate.
 */
#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "control.h"
#include "core.h"

namespace qorsim {

namespace {

/* -1: the simulator's tick rate. */
using node_rates = std::array<int64_t, QORSIM_MAX_NODES>;

std::mutex rates_mu;
std::map<const sim *, node_rates> rates;

/* Forgets a simulator's rates when it ends. */
struct rates_owner {
    const sim *s;
    ~rates_owner()
    {
        std::lock_guard<std::mutex> g(rates_mu);
        rates.erase(s);
    }
};

std::string cmd_node_mhz(const sim *s, const std::vector<std::string> &a)
{
    int n;
    long long v;
    if (a.size() < 4 || !ctl::to_node(a[2], n) || !ctl::to_int(a[3], v) || v < 0 || v > 1000000)
        return ctl::error("usage: node mhz N MHZ");
    std::lock_guard<std::mutex> g(rates_mu);
    rates[s][n] = v;
    return ctl::okay();
}

} // namespace

int32_t node_tick_mhz(const sim &s, int node)
{
    std::lock_guard<std::mutex> g(rates_mu);
    auto it = rates.find(&s);
    if (it == rates.end() || node < 0 || node >= QORSIM_MAX_NODES || it->second[node] < 0)
        return static_cast<int32_t>(s.tick_mhz());
    return static_cast<int32_t>(it->second[node]);
}

void register_node_mhz(sim &s)
{
    {
        std::lock_guard<std::mutex> g(rates_mu);
        rates[&s].fill(-1);
    }
    s.keep(std::make_shared<rates_owner>(rates_owner{&s}));
    const sim *sp = &s;
    s.control().add("node mhz", [sp](const std::vector<std::string> &a) { return cmd_node_mhz(sp, a); });
}

} // namespace qorsim
