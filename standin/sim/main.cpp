/*
 * qorsimd: one simulated cluster of up to 8 nodes.
 *   qorsimd --state DIR [--nodes 0-3]   (without --nodes: those of DIR/sim.conf) [--up LIST]
 *           [--no-spawn | --sandbox [--services FILE] [--bind DIR]...] [--keep-procs]
 *           [--series S] [--ioctl-version V] [--boot-delay MS] [--tick-mhz M]
 *           [--protect-pid PID]... [--ready-file F] [--ready-fd FD] [--quiet]
 *           [--max-pending B] [--max-queued B] [--max-parked-in B]   (bounds in bytes)
 * The options are read by name from one table.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qorsim/sim.h"

namespace {

// Turns the command line into simulator options, fills in what was not given, then opens and runs
// the simulator. main() looks each argument up in one table and passes its value to the row's
// handler, which stores it in a shared record and returns false to refuse it. Flags in that record
// tell given options from defaults, so the saved configuration does not override them. A bad
// command line or an unusable setup exits with 2, a failed open with 1.
void usage()
{
    fputs("usage: qorsimd --state DIR --nodes LIST [--up LIST] [--keep-procs]\n"
          "               [--no-spawn | --sandbox [--services FILE] [--bind DIR]...]\n"
          "               [--series S] [--ioctl-version V] [--boot-delay MS] [--tick-mhz M]\n"
          "               [--protect-pid PID]... [--ready-file F] [--ready-fd FD] [--quiet]\n"
          "               [--max-pending B] [--max-queued B] [--max-parked-in B]\n",
          stderr);
}

// The whole string must be one number: end == s catches an empty value, *end a tail as in "12x",
// and errno an overflow. Base 0 also takes hex and octal, so "0x10" gives 16 and "010" gives 8. v
// is written even on failure, which lets callers convert it before they look at the result.
bool number(const char *s, long long lo, long long hi, long long &v)
{
    char *end = nullptr;
    errno = 0;
    v = strtoll(s, &end, 0);
    return errno == 0 && end != s && *end == 0 && v >= lo && v <= hi;
}

// The options plus a mark for those whose absence main() must handle: have_nodes decides whether
// the saved configuration is loaded, have_series and have_version protect given values from it,
// and have_up holds back the default.
struct parsed {
    qorsim::sim_options o;
    bool have_nodes = false;
    bool have_up = false;
    bool have_series = false;
    bool have_version = false;
};

/* Each takes the option's value (null for a flag); false when it is bad. */
using option_fn = bool (*)(parsed &, const char *);

bool opt_state(parsed &p, const char *v)
{
    p.o.state_dir = v;
    return true;
}

bool opt_nodes(parsed &p, const char *v)
{
    p.have_nodes = qorsim::parse_node_list(v, &p.o.nodes);
    return p.have_nodes;
}

bool opt_up(parsed &p, const char *v)
{
    p.have_up = qorsim::parse_node_list(v, &p.o.up);
    return p.have_up;
}

bool opt_no_spawn(parsed &p, const char *)
{
    // Shares one field with --sandbox, so the later of the two on the command line wins.
    p.o.sandbox = false;
    return true;
}

bool opt_sandbox(parsed &p, const char *)
{
    p.o.sandbox = true;
    return true;
}

bool opt_services(parsed &p, const char *v)
{
    p.o.services_file = v;
    return *v != 0;
}

bool opt_bind(parsed &p, const char *v)
{
    p.o.binds.emplace_back(v);
    // Only an absolute path passes. The entry is already stored by then, but main() exits on false
    // before using it.
    return v[0] == '/';
}

bool opt_keep_procs(parsed &p, const char *)
{
    p.o.keep_procs = true;
    return true;
}

bool opt_quiet(parsed &p, const char *)
{
    p.o.quiet = true;
    return true;
}

bool opt_series(parsed &p, const char *v)
{
    long long n;
    p.have_series = number(v, 0, 0x7FFFFFFF, n);
    p.o.series = static_cast<uint32_t>(n);
    return p.have_series;
}

bool opt_ioctl_version(parsed &p, const char *v)
{
    long long n;
    p.have_version = number(v, 0, 0x7FFFFFFF, n);
    p.o.ioctl_version = static_cast<uint32_t>(n);
    return p.have_version;
}

bool opt_boot_delay(parsed &p, const char *v)
{
    long long n;
    // -1 lies outside the accepted 0 to 600000, so it can mark a bad value in the field itself.
    p.o.boot_delay_ms = number(v, 0, 600000, n) ? static_cast<int>(n) : -1;
    return p.o.boot_delay_ms >= 0;
}

bool opt_tick_mhz(parsed &p, const char *v)
{
    long long n;
    bool ok = number(v, 1, 1000000, n);
    p.o.tick_mhz = static_cast<uint32_t>(n);
    return ok;
}

bool opt_protect_pid(parsed &p, const char *v)
{
    long long n;
    bool ok = number(v, 1, 0x7FFFFFFF, n);
    p.o.protect_pids.push_back(static_cast<pid_t>(n));
    return ok;
}

bool opt_ready_file(parsed &p, const char *v)
{
    p.o.ready_file = v;
    return true;
}

bool opt_ready_fd(parsed &p, const char *v)
{
    long long n;
    bool ok = number(v, 0, 65535, n);
    p.o.ready_fd = static_cast<int>(n);
    return ok;
}

// Shared by the three byte limits: at least 4096, and at most INT64_MAX because number() works in
// signed values, so the cast to unsigned loses nothing.
bool bound(const char *v, uint64_t &out)
{
    long long n;
    bool ok = number(v, 4096, INT64_MAX, n);
    out = static_cast<uint64_t>(n);
    return ok;
}

bool opt_max_pending(parsed &p, const char *v)
{
    return bound(v, p.o.max_pending_in);
}
bool opt_max_queued(parsed &p, const char *v)
{
    return bound(v, p.o.max_queued_out);
}
bool opt_max_parked_in(parsed &p, const char *v)
{
    return bound(v, p.o.max_parked_in);
}

// takes_value tells main() whether to consume the next argument; a row with false gets a null
// value, so its handler must not read it. A new option needs a row here and its own text in
// usage(), as nothing ties the two together.
const struct option_row {
    const char *name;
    bool takes_value;
    option_fn fn;
} options[] = {
    {"--state", true, opt_state},
    {"--nodes", true, opt_nodes},
    {"--up", true, opt_up},
    {"--no-spawn", false, opt_no_spawn},
    {"--sandbox", false, opt_sandbox},
    {"--services", true, opt_services},
    {"--bind", true, opt_bind},
    {"--keep-procs", false, opt_keep_procs},
    {"--quiet", false, opt_quiet},
    {"--series", true, opt_series},
    {"--ioctl-version", true, opt_ioctl_version},
    {"--boot-delay", true, opt_boot_delay},
    {"--tick-mhz", true, opt_tick_mhz},
    {"--protect-pid", true, opt_protect_pid},
    {"--ready-file", true, opt_ready_file},
    {"--ready-fd", true, opt_ready_fd},
    {"--max-pending", true, opt_max_pending},
    {"--max-queued", true, opt_max_queued},
    {"--max-parked-in", true, opt_max_parked_in},
};

const option_row *find_option(const char *name)
{
    for (const option_row &r : options)
        if (strcmp(r.name, name) == 0)
            return &r;
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    parsed p;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            usage();
            return 0;
        }
        const option_row *r = find_option(a);
        if (!r) {
            fprintf(stderr, "qorsimd: bad argument '%s'\n", a);
            usage();
            return 2;
        }
        if (r->takes_value && i + 1 >= argc) {
            fprintf(stderr, "qorsimd: %s needs a value\n", a);
            return 2;
        }
        // The next argument is taken as it stands, even if it begins with dashes: "--state
        // --quiet" sets the directory to "--quiet".
        const char *v = r->takes_value ? argv[++i] : nullptr;
        if (!r->fn(p, v)) {
            fprintf(stderr, "qorsimd: bad value for %s: '%s'\n", a, v ? v : "");
            return 2;
        }
    }
    qorsim::sim_options &o = p.o;
    if (o.state_dir.empty()) {
        usage();
        return 2;
    }
    // Only the node mask, series and ioctl version come from the saved configuration; its other
    // fields are ignored.
    if (!p.have_nodes) {
        std::string err;
        qorsim::sim_options conf;
        if (!qorsim::load_sim_conf(o.state_dir, conf, err)) {
            fprintf(stderr, "qorsimd: no --nodes, and %s\n", err.c_str());
            return 2;
        }
        o.nodes = conf.nodes;
        if (!p.have_series)
            o.series = conf.series;
        if (!p.have_version)
            o.ioctl_version = conf.ioctl_version;
    }
    if (!p.have_up)
        o.up = o.nodes;
    // Keeps up within the configured nodes: a nodes mask of 0x3 and an up mask of 0x6 leave 0x2.
    o.up &= o.nodes;
    if (o.sandbox) {
        std::string why;
        if (!qorsim::sandbox_supported(&why)) {
            fprintf(stderr, "qorsimd: node sandboxes are not available here: %s; use --no-spawn\n",
                    why.c_str());
            return 2;
        }
    }

    // o refers to p.o, which is moved from here, so neither may be read afterwards.
    qorsim::simulator s(std::move(o));
    if (s.open() != 0) {
        fprintf(stderr, "qorsimd: %s\n", s.error().c_str());
        return 1;
    }
    return s.run();
}
