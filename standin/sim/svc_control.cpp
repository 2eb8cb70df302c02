/*
 * Control commands for the outside-daemon stand-ins: svc set|get|stop|start.
 * They act on the files of STATE/svc, which every qorsim-svcd role reads at
 * each request (and its idle loop every quarter second).
 */
#include <cstdio>
#include <string>
#include <vector>

#include "control.h"
#include "core.h"
#include "json.h"
#include "settings.h"

namespace qorsim {

namespace {

// A file that cannot be opened gives the same empty string as an empty file, so cmd_svc treats a
// node without statistics as having none.
std::string read_small(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return {};
    std::string s;
    char buf[4096];
    size_t n;
    // Stops at 1 MiB: after 256 full chunks of 4096 bytes the next chunk is read but not appended.
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0 && s.size() < (1u << 20))
        s.append(buf, n);
    fclose(f);
    return svc::trim(s);
}

std::string cmd_svc(sim &s, const std::vector<std::string> &a)
{
    if (a.size() < 3 || !svc::valid_role(a[2]))
        return ctl::error("usage: svc set ROLE KEY VALUE | svc get ROLE | svc stop|start ROLE [--node N] "
                          "(roles: pmc sysmgr pr fips netc filter fsvc)");
    const std::string &state = s.opts().state_dir, &role = a[2];
    std::string err;
    if (a[1] == "set") {
        if (a.size() < 5 || !svc::valid_key(a[3]))
            return ctl::error("usage: svc set ROLE KEY VALUE (an empty VALUE removes the key)");
        std::string value = a[4];
        // The words after the key are joined with single spaces, so "svc set pr KEY a b" stores "a
        // b".
        for (size_t i = 5; i < a.size(); i++)
            value += " " + a[i];
        if (!svc::update_settings(state, role, {{a[3], value}}, {}, err))
            return ctl::error(err);
        s.journal("svc", nullptr, "svc set", -1, 0,
                  json().obj().kv("role", role).kv("key", a[3]).kv("value", value).end_obj().str());
        return ctl::okay();
    }
    if (a[1] == "get") {
        json j;
        j.obj().kv("ok", true).kv("role", role).obj("settings");
        for (const auto &[k, v] : svc::read_settings(state, role))
            j.kv(k, v);
        j.end_obj().obj("stats");
        for (int n = 0; n < QORSIM_MAX_NODES; n++) {
            std::string st =
                read_small(svc::svc_dir(state) + "/" + role + "." + std::to_string(n) + ".stats");
            // The text is spliced into the answer unparsed, so one that is empty or lacks its
            // outer braces is left out of the stats.
            if (!st.empty() && st.front() == '{' && st.back() == '}')
                j.raw(std::to_string(n), st);
        }
        j.end_obj().end_obj();
        return j.str();
    }
    if (a[1] == "stop" || a[1] == "start") {
        ctl::opts o = ctl::parse(a, 3, {});
        // Stays -1 without --node, which selects the whole role below and is also the node number
        // put in the journal.
        long long node = -1;
        if (!o.num("node", node, 0, 7))
            return ctl::error("bad --node");
        std::vector<std::string> remove;
        svc::settings set;
        bool stop = a[1] == "stop";
        if (node >= 0) {
            std::string k = "stopped." + std::to_string(node);
            if (stop) {
                set[k] = "1";
            } else {
                // With "stopped" set, a start on node 2 removes "stopped" and "stopped.2" and sets
                // "stopped.0", "stopped.1" and "stopped.3" up to the last node.
                remove = {k, "stopped"};
                /* Started on one node while stopped everywhere: the
                 * others stay stopped. */
                if (svc::read_settings(state, role).count("stopped"))
                    for (int n = 0; n < QORSIM_MAX_NODES; n++)
                        if (n != node)
                            set["stopped." + std::to_string(n)] = "1";
            }
        } else {
            // A command for the whole role drops the per-node keys too, or an earlier "stopped.3"
            // would outlive a general start. A stop names "stopped" in both lists and relies on
            // the set winning over the removal.
            remove.push_back("stopped");
            for (int n = 0; n < QORSIM_MAX_NODES; n++)
                remove.push_back("stopped." + std::to_string(n));
            if (stop)
                set["stopped"] = "1";
        }
        if (!svc::update_settings(state, role, set, remove, err))
            return ctl::error(err);
        s.journal("svc", nullptr, "svc " + a[1], static_cast<int>(node), 0,
                  json().obj().kv("role", role).end_obj().str());
        return ctl::okay();
    }
    return ctl::error("unknown svc command: " + a[1]);
}

} // namespace

void register_svc_control(sim &s)
{
    // The handler holds s by reference, so s must outlive the control table it is added to.
    s.control().add("svc", [&s](const std::vector<std::string> &a) { return cmd_svc(s, a); });
}

} // namespace qorsim
