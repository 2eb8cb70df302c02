/*
 * The journal: a ring of the simulator's calls and events, each entry
 * offered to the watchers (the control service's waits) as it is added.
 */
#include "core.h"

#include "json.h"

namespace qorsim {

namespace {

constexpr size_t journal_cap = 200000;

} // namespace

void sim::journal(const char *kind, const connection *c, std::string_view name, int target, int status,
                  std::string info)
{
    journal_entry e;
    e.seq = ++journal_seq_;
    e.t = (event_loop::now_ms() - t0_ms_) / 1000.0;
    e.node = c ? c->node : -1;
    e.pid = c ? (c->hello_pid ? c->hello_pid : static_cast<uint32_t>(c->pid)) : 0;
    e.tid = c ? c->tid : 0;
    if (c)
        e.prog = c->prog;
    e.kind = kind;
    e.name = name;
    e.target = target;
    e.status = status;
    e.info = std::move(info);
    if (journal_.size() >= journal_cap)
        journal_.pop_front();
    journal_.push_back(std::move(e));
    for (auto &fn : journal_fns_)
        fn(journal_.back());
}

std::string sim::journal_line(const journal_entry &e)
{
    json j;
    j.obj()
        .kv("seq", e.seq)
        .kv("t", e.t)
        .kv("node", e.node)
        .kv("pid", e.pid)
        .kv("tid", e.tid)
        .kv("prog", e.prog)
        .kv("kind", e.kind)
        .kv("name", e.name)
        .kv("target", e.target)
        .kv("status", e.status);
    if (!e.info.empty())
        j.raw("info", e.info);
    j.end_obj();
    return j.str();
}

} // namespace qorsim
