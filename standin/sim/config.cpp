/*
 * STATE/sim.conf: the cluster's configuration, written at the first start
 * of a state directory and read by a later start that names no nodes.
 * One "key = value" per line: nodes, series, ioctl_version, serial,
 * sysname, loggens, pr.server (optional | required).
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qorsim/sim.h"
#include "qorsim/util.h"

namespace qorsim {

namespace {

// Bits 0 to 7 become a comma-separated list in rising order: mask 0x05 gives "0,2", and an empty
// mask gives an empty string.
std::string mask_text(uint16_t m)
{
    std::string s;
    for (int n = 0; n < 8; n++)
        if ((m >> n) & 1)
            s += (s.empty() ? "" : ",") + std::to_string(n);
    return s;
}

} // namespace

// Lines change o one at a time and the first bad one fails the load, so after a failure o may
// already hold values from the lines above it. err must be empty on entry, because the callback
// takes any text in it as a failure.
bool load_sim_conf(const std::string &state_dir, sim_options &o, std::string &err)
{
    std::string path = state_dir + "/sim.conf";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        err = path + ": " + strerror(errno);
        return false;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    // The bound is tested before each append, so text ends at no more than 65535 + 4096 bytes.
    while ((n = ::read(fd, buf, sizeof(buf))) > 0 && text.size() < 65536)
        text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    bool ok = util::for_each_kv(text, [&](const util::kv_line &l) {
        const std::string &k = l.key, &v = l.value;
        char *end = nullptr;
        // Base 0 accepts hex and octal too: "0x10" is 16 and "010" is 8. On overflow strtoul gives
        // ULONG_MAX, which the range test turns away.
        unsigned long num = strtoul(v.c_str(), &end, 0);
        bool is_num = !v.empty() && end && *end == 0 && num <= 0x7FFFFFFF;
        uint16_t m;
        if (!l.has_sep) {
            err = path + ": bad line '" + l.line + "'";
        } else if (k == "nodes") {
            if (parse_node_list(v, &m))
                o.nodes = m;
            else
                err = path + ": bad node list '" + v + "'";
        } else if (k == "series" && is_num) {
            o.series = static_cast<uint32_t>(num);
        } else if (k == "ioctl_version" && is_num) {
            o.ioctl_version = static_cast<uint32_t>(num);
        } else if (k == "serial" && is_num && num <= 0x1FFFFFFF) {
            o.serial = static_cast<uint32_t>(num);
        } else if (k == "sysname" && !v.empty() && v.size() <= 31) {
            o.sysname = v;
        } else if (k == "loggens" && is_num) {
            o.loggens = static_cast<uint32_t>(num);
        } else if (k == "pr.server" && (v == "optional" || v == "required")) {
            o.pr_server_required = v == "required";
        } else {
            // A known key whose value fails its test lands here as well, not only an unknown key.
            err = path + ": bad line '" + l.line + "'";
        }
        return err.empty();
    });
    return ok;
}

bool save_sim_conf(const std::string &state_dir, const sim_options &o, std::string &err)
{
    std::string path = state_dir + "/sim.conf";
    // An existing file is kept as it is, so the options of a later start do not replace the stored
    // ones.
    if (::access(path.c_str(), F_OK) == 0)
        return true;
    // load_sim_conf refuses keys it does not know, so a key added here needs a branch there.
    std::string text = "# written by qorsimd at the first start of this state directory\n"
                       "nodes = " +
                       mask_text(o.nodes) + "\nseries = " + std::to_string(o.series) +
                       "\nioctl_version = " + std::to_string(o.ioctl_version) +
                       "\nserial = " + std::to_string(o.serial) + "\nsysname = " + o.sysname +
                       "\nloggens = " + std::to_string(o.loggens) +
                       "\npr.server = " + (o.pr_server_required ? "required" : "optional") + "\n";
    return util::write_file_atomic(path, text, true, err);
}

} // namespace qorsim
