/*
 * The logical-disk tables of the nodes' kernels: state names, the journal
 * line of a logical-disk command, and the node changes. A node that goes
 * down loses its table; on every node still online, each logical disk that
 * the downed node owned passes to its first online backup, which leaves the
 * backup list; with no online backup the owner stays as it was.
 */
#include <cstdlib>
#include <string>

#include "json.h"
#include "ld_model.h"
#include "toc_kernel.h"

namespace qorsim {

namespace {

constexpr const char *ch_names[] = {"cs_none",    "cs_normal",          "cs_failed",
                                    "cs_logging", "cs_playback",        "cs_passthru",
                                    "cs_pinned",  "cs_pinned_playback", "cs_svcmag"};
constexpr const char *rs_names[] = {"rs_none", "rs_normal", "rs_pinned", "rs_playback"};

template <size_t N>
bool parse_state(const std::string &w, const char *const (&names)[N], uint32_t &s)
{
    for (size_t i = 0; i < N; i++)
        if (w == names[i] || w == names[i] + 3) {
            s = static_cast<uint32_t>(i);
            return true;
        }
    char *end = nullptr;
    unsigned long v = strtoul(w.c_str(), &end, 0);
    if (w.empty() || *end || v > 255)
        return false;
    s = static_cast<uint32_t>(v);
    return true;
}

/* Node n went down: its table goes, and what it owned passes on. */
void node_down(ld_context &t, int n)
{
    t.nodes[n] = ld_node{};
    for (int m = 0; m < QORSIM_MAX_NODES; m++) {
        if (!t.s.ms().online(m))
            continue;
        for (auto &[id, ld] : t.nodes[m].lds) {
            if (ld.owner() != n)
                continue;
            size_t b = 1;
            while (b < 4 && (ld.nodes[b].nid == n || !t.s.ms().online(ld.nodes[b].nid)))
                b++;
            if (b == 4)
                continue;
            std::array<qorsim_clus_t, 4> next{};
            next.fill(ld_handler(QORSIM_NODE_NONE));
            next[0] = ld.nodes[b];
            size_t k = 1;
            for (size_t i = 1; i < 4; i++)
                if (i != b)
                    next[k++] = ld.nodes[i];
            ld.nodes = next;
            ld_journal(t.s, nullptr, "ld owner passed", m, 0, id, -1, ld.owner());
        }
    }
}

} // namespace

const char *ch_state_name(uint32_t s)
{
    return s < std::size(ch_names) ? ch_names[s] : "?";
}
const char *rs_state_name(uint32_t s)
{
    return s < std::size(rs_names) ? rs_names[s] : "?";
}
bool parse_ch_state(const std::string &w, uint32_t &s)
{
    return parse_state(w, ch_names, s);
}
bool parse_rs_state(const std::string &w, uint32_t &s)
{
    return parse_state(w, rs_names, s);
}

qorsim_clus_t ld_handler(uint8_t n)
{
    qorsim_clus_t h{};
    h.nid = n;
    return h;
}

void ld_journal(sim &s, const connection *c, const char *name, int node, int status, uint32_t ld, int64_t pos,
                int64_t state)
{
    json j;
    j.obj().kv("ld", ld);
    if (pos >= 0)
        j.kv("pos", pos);
    if (state >= 0)
        j.kv("state", state);
    s.journal("ld", c, name, node, status, j.end_obj().str());
}

uint32_t ld_context::overcount(int n)
{
    const fault *f = s.take_fault("ld-overcount", "ld", n, -1);
    return f ? static_cast<uint32_t>(f->result) : 0;
}

bool ld_context::claims_owner(int n, uint32_t ld)
{
    return s.take_fault("ld-owner", std::to_string(ld), n, -1) != nullptr;
}

void register_ld_model(sim &s)
{
    auto t = std::make_shared<ld_context>(s);
    register_ld_commands(*t);
    register_ld_resync(*t);
    register_ld_requests(*t);
    register_ld_control(*t);
    ld_context *p = t.get();
    s.on_node_down([p](int n) { node_down(*p, n); });
    s.keep(t);
}

} // namespace qorsim
