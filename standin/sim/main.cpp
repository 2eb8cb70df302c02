/*
 * qorsimd: one simulated cluster of up to 8 nodes.
 *   qorsimd --state DIR [--nodes 0-3]   (without --nodes: those of DIR/sim.conf) [--up LIST] [--no-spawn] [--keep-procs]
 *           [--series S] [--ioctl-version V] [--boot-delay MS] [--tick-mhz M]
 *           [--protect-pid PID]... [--ready-file F] [--ready-fd FD] [--quiet]
 *           [--max-pending B] [--max-queued B] [--max-parked-in B]   (bounds in bytes)
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qorsim/sim.h"

namespace {

void usage()
{
    fputs("usage: qorsimd --state DIR --nodes LIST [--up LIST] [--no-spawn] [--keep-procs]\n"
          "               [--series S] [--ioctl-version V] [--boot-delay MS] [--tick-mhz M]\n"
          "               [--protect-pid PID]... [--ready-file F] [--ready-fd FD] [--quiet]\n"
          "               [--max-pending B] [--max-queued B] [--max-parked-in B]\n",
          stderr);
}

bool number(const char *s, long long lo, long long hi, long long &v)
{
    char *end = nullptr;
    errno = 0;
    v = strtoll(s, &end, 0);
    return errno == 0 && end != s && *end == 0 && v >= lo && v <= hi;
}

} // namespace

int main(int argc, char **argv)
{
    qorsim::sim_options o;
    bool have_nodes = false;
    bool have_up = false;
    bool have_series = false;
    bool have_version = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto val = [&]() -> const char * {
            if (i + 1 >= argc) {
                fprintf(stderr, "qorsimd: %s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        long long v;
        if (a == "--state") {
            o.state_dir = val();
        } else if (a == "--nodes" || a == "--up") {
            uint16_t m;
            const char *s = val();
            if (!qorsim::parse_node_list(s, &m)) {
                fprintf(stderr, "qorsimd: bad node list '%s'\n", s);
                return 2;
            }
            if (a == "--nodes") {
                o.nodes = m;
                have_nodes = true;
            } else {
                o.up = m;
                have_up = true;
            }
        } else if (a == "--no-spawn") {
            /* host mode: the only mode built */
        } else if (a == "--sandbox") {
            fputs("qorsimd: node sandboxes are not available in this build; use --no-spawn\n", stderr);
            return 2;
        } else if (a == "--keep-procs") {
            o.keep_procs = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--series" && number(val(), 0, 0x7FFFFFFF, v)) {
            o.series = static_cast<uint32_t>(v);
            have_series = true;
        } else if (a == "--ioctl-version" && number(val(), 0, 0x7FFFFFFF, v)) {
            o.ioctl_version = static_cast<uint32_t>(v);
            have_version = true;
        } else if (a == "--boot-delay" && number(val(), 0, 600000, v)) {
            o.boot_delay_ms = static_cast<int>(v);
        } else if (a == "--tick-mhz" && number(val(), 1, 1000000, v)) {
            o.tick_mhz = static_cast<uint32_t>(v);
        } else if (a == "--protect-pid" && number(val(), 1, 0x7FFFFFFF, v)) {
            o.protect_pids.push_back(static_cast<pid_t>(v));
        } else if (a == "--ready-file") {
            o.ready_file = val();
        } else if (a == "--max-pending" && number(val(), 4096, INT64_MAX, v)) {
            o.max_pending_in = static_cast<uint64_t>(v);
        } else if (a == "--max-queued" && number(val(), 4096, INT64_MAX, v)) {
            o.max_queued_out = static_cast<uint64_t>(v);
        } else if (a == "--max-parked-in" && number(val(), 4096, INT64_MAX, v)) {
            o.max_parked_in = static_cast<uint64_t>(v);
        } else if (a == "--ready-fd" && number(val(), 0, 65535, v)) {
            o.ready_fd = static_cast<int>(v);
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else {
            fprintf(stderr, "qorsimd: bad argument '%s'\n", a.c_str());
            usage();
            return 2;
        }
    }
    if (o.state_dir.empty()) {
        usage();
        return 2;
    }
    if (!have_nodes) {
        std::string err;
        qorsim::sim_options conf;
        if (!qorsim::load_sim_conf(o.state_dir, conf, err)) {
            fprintf(stderr, "qorsimd: no --nodes, and %s\n", err.c_str());
            return 2;
        }
        o.nodes = conf.nodes;
        if (!have_series)
            o.series = conf.series;
        if (!have_version)
            o.ioctl_version = conf.ioctl_version;
    }
    if (!have_up)
        o.up = o.nodes;
    o.up &= o.nodes;

    qorsim::simulator s(std::move(o));
    if (s.open() != 0) {
        fprintf(stderr, "qorsimd: %s\n", s.error().c_str());
        return 1;
    }
    return s.run();
}
