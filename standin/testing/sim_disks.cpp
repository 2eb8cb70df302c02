/*
 * SimCluster's disks and power fail: the disks of SimClusterOptions made at
 * start, the paths of images and power-fail storage, a node's TOC log copy,
 * power fails and power cycles through the control socket.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "qorsim/sim_cluster.h"

namespace qorsim {

namespace {

// Pads with zeros to 16 lower-case digits, so 1 becomes 0000000000000001; the 17th byte of the
// buffer holds the terminating NUL.
std::string hex16(uint64_t v)
{
    char b[17];
    snprintf(b, sizeof(b), "%016" PRIx64, v);
    return b;
}

// Reads through a 64-bit value so that a negative number or one above 0xFFFFFFFF is refused
// instead of cut to 32 bits. On failure *v keeps its old value.
bool json_uint(const std::string &j, const std::string &key, uint32_t *v)
{
    long long x = 0;
    if (!json_int(j, key, &x) || x < 0 || x > 0xFFFFFFFFll)
        return false;
    *v = static_cast<uint32_t>(x);
    return true;
}

} // namespace

bool SimCluster::add_disks()
{
    for (const SimDisk &d : opt_.disks) {
        std::string cmd = "disk add " + hex16(d.wwn) + " --pdid " + std::to_string(d.pdid) + " --type " +
                          d.type + " --blocks " + std::to_string(d.blocks) + " --latency " +
                          std::to_string(d.latency_ms);
        for (const std::string &p : d.paths)
            cmd += " --path " + p;
        if (d.defined)
            cmd += " --defined";
        // ctl_ok yields only success or failure, so the command is sent a second time to get an
        // answer to print. Disks added before the refused one are not taken back.
        if (!ctl_ok(cmd)) {
            fprintf(stderr, "qorsim: %s: %s\n", cmd.c_str(), ctl(cmd).c_str());
            return false;
        }
    }
    return true;
}

std::string SimCluster::disk_image(uint64_t wwn) const
{
    return dir_ + "/disks/" + hex16(wwn) + ".img";
}

std::string SimCluster::pfail_storage(int node) const
{
    return dir_ + "/nodes/" + std::to_string(node) + "/pfail_storage";
}

// The simulator writes the log bytes to a file under dir_, while its answer carries the numbers
// that describe them. Callers must check ok first: an early return can leave some numbers filled
// in and no bytes.
SimToclog SimCluster::toclog(int node) const
{
    SimToclog t;
    std::string file = dir_ + "/toclog." + std::to_string(node) + ".bin";
    std::string a = ctl("toclog show " + std::to_string(node) + " " + file);
    if (a.rfind("{\"ok\":true", 0) != 0 || !json_uint(a, "generation", &t.generation) ||
        !json_uint(a, "last_offset", &t.last_offset) || !json_uint(a, "online", &t.online) ||
        !json_uint(a, "crc", &t.crc))
        return t;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return t;
    off_t len = lseek(fd, 0, SEEK_END);
    // A failed lseek gives -1, which would turn into a huge size if cast directly. The seek leaves
    // the file offset at the end, which does no harm because pread names its own offset.
    t.bytes.resize(static_cast<size_t>(len > 0 ? len : 0));
    t.ok = len >= 0 && pread(fd, t.bytes.data(), t.bytes.size(), 0) == static_cast<ssize_t>(t.bytes.size());
    close(fd);
    unlink(file.c_str());
    return t;
}

bool SimCluster::powerfail(uint16_t mask, uint32_t reason) const
{
    return ctl_ok("powerfail now --nodes " + std::to_string(mask) + " --reason " + std::to_string(reason));
}

bool SimCluster::power_cycle() const
{
    // Waits only for nodes that are both configured and meant to be up: nodes 0x3 with up 0x1
    // waits for "online 1".
    return ctl_ok("cluster power-cycle") && wait("online " + std::to_string(opt_.up & opt_.nodes));
}

} // namespace qorsim
