/*
 * The simulated disks on the host: STATE/disks/disks.conf and one sparse
 * image per disk, STATE/disks/<wwn>.img.
 *
 * Design note.
 *
 * disks.conf is text, one disk a line after the line "qorsim-disks 1":
 *   wwn=<16 hex> index=<n> pdid=<n> defined=0|1 type=<t> blocks=<n>
 *   latency=<ms> paths=<node>:<slot>:<port>[,…]
 * The simulator never looks inside an image; block b is bytes 512·b.
 *
 * Invariants:
 *  1. Every disk that disks.conf names has an image of at least
 *     blocks × 512 bytes. The start checks it and refuses, naming the disk
 *     and the image, when an image is missing or short.
 *  2. disks.conf is complete: it is written to .disks.conf.tmp, fsync()ed,
 *     renamed into place, and the directory fsync()ed. So it is the old
 *     list or the new one, never a mix.
 *  3. Indices are unique and never change while a disk exists, so every
 *     handle stays stable across restarts.
 *  4. A landed write is in the image (pwrite returned) before the call that
 *     made it answers; a kill -9 of the simulator keeps it. Images are not
 *     fdatasync()ed per write: a host power loss is outside the model.
 *  5. An image that no line names is an orphan; it is never read, and an
 *     add of the same WWN replaces it.
 *
 * Adding a disk, and what a crash after each step leaves:
 *   1. create the image (O_TRUNC), size it, seed it    → an orphan (5)
 *   2. fsync the image and the directory               → the same
 *   3. write disks.conf with the new line (2)          → the disk exists
 * Removing a disk:
 *   1. write disks.conf without the line (2)           → the disk is gone;
 *      its image is an orphan
 *   2. unlink the image, fsync the directory           → no image
 * Changing pdid or defined rewrites disks.conf (2): the old or new entry.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "qorsim/util.h"
#include "toc_kernel.h"

namespace qorsim {

namespace {

const char *const conf_magic = "qorsim-disks 1";
constexpr uint64_t max_blocks = 1ull << 40; /* 512 TiB: far beyond any test */

const struct {
    const char *name;
    uint32_t code;
} disk_types[] = {{"unknown", 0}, {"fc", 1},     {"nl", 2},    {"fc15", 3},
                  {"ssd", 4},     {"volume", 5}, {"ssd100", 6}};

std::string sys_error(const std::string &what)
{
    return what + ": " + strerror(errno);
}

bool fsync_dir(const std::string &dir, std::string &err)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        err = sys_error("cannot open " + dir);
        return false;
    }
    bool ok = ::fsync(fd) == 0;
    if (!ok)
        err = sys_error("fsync " + dir);
    ::close(fd);
    return ok;
}

bool to_u64(const std::string &s, uint64_t &v, int base = 10)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long x = strtoull(s.c_str(), &end, base);
    if (errno != 0 || !end || *end != 0 || s[0] == '-')
        return false;
    v = x;
    return true;
}

} // namespace

bool full_pwrite(int fd, const void *buf, size_t n, uint64_t off)
{
    auto *p = static_cast<const uint8_t *>(buf);
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
        off += static_cast<uint64_t>(w);
    }
    return true;
}

bool full_pread(int fd, void *buf, size_t n, uint64_t off)
{
    auto *p = static_cast<uint8_t *>(buf);
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0) { /* beyond a sparse end: zeros */
            memset(p, 0, n);
            return true;
        }
        p += r;
        n -= static_cast<size_t>(r);
        off += static_cast<uint64_t>(r);
    }
    return true;
}

std::string wwn_text(uint64_t wwn)
{
    char b[17];
    snprintf(b, sizeof(b), "%016" PRIx64, wwn);
    return b;
}

bool parse_wwn(const std::string &s, uint64_t &wwn)
{
    std::string t = s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0 ? s.substr(2) : s;
    if (t.empty() || t.size() > 16 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    return to_u64(t, wwn, 16) && wwn != 0;
}

bool valid_disk_type(const std::string &t)
{
    for (auto &d : disk_types)
        if (t == d.name)
            return true;
    return false;
}

uint32_t disk_type_code(const std::string &t)
{
    for (auto &d : disk_types)
        if (t == d.name)
            return d.code;
    return 0;
}

disk_store::~disk_store()
{
    for (auto &d : disks_)
        if (d->fd >= 0)
            ::close(d->fd);
}

std::string disk_store::image_path(uint64_t wwn) const
{
    return dir_ + "/" + wwn_text(wwn) + ".img";
}

sim_disk *disk_store::find(uint64_t wwn)
{
    for (auto &d : disks_)
        if (d->wwn == wwn)
            return d.get();
    return nullptr;
}

sim_disk *disk_store::by_index(uint32_t index)
{
    for (auto &d : disks_)
        if (d->index == index)
            return d.get();
    return nullptr;
}

sim_disk *disk_store::by_pdid(uint32_t pdid)
{
    if (pdid == QORSIM_NODSK)
        return nullptr;
    for (auto &d : disks_)
        if (d->pdid == pdid)
            return d.get();
    return nullptr;
}

bool disk_store::parse_line(const std::string &line, sim_disk &d)
{
    std::istringstream in(line);
    std::string word;
    unsigned seen = 0;
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq == std::string::npos)
            return false;
        std::string k = word.substr(0, eq), v = word.substr(eq + 1);
        uint64_t x = 0;
        if (k == "wwn") {
            if (!parse_wwn(v, d.wwn))
                return false;
            seen |= 1;
        } else if (k == "index") {
            if (!to_u64(v, x) || x > 0xFFFFFFFFull)
                return false;
            d.index = static_cast<uint32_t>(x);
            seen |= 2;
        } else if (k == "pdid") {
            if (!to_u64(v, x) || x > 0xFFFFFFFFull)
                return false;
            d.pdid = static_cast<uint32_t>(x);
        } else if (k == "defined") {
            if (v != "0" && v != "1")
                return false;
            d.defined = v == "1";
        } else if (k == "type") {
            if (!valid_disk_type(v))
                return false;
            d.type = v;
        } else if (k == "blocks") {
            if (!to_u64(v, x) || x == 0 || x > max_blocks)
                return false;
            d.blocks = x;
            seen |= 4;
        } else if (k == "latency") {
            if (!to_u64(v, x) || x > 3600000)
                return false;
            d.latency_ms = static_cast<uint32_t>(x);
        } else if (k == "paths") {
            std::istringstream ps(v);
            std::string p;
            while (std::getline(ps, p, ',')) {
                disk_path dp;
                char extra;
                if (sscanf(p.c_str(), "%d:%d:%d%c", &dp.node, &dp.slot, &dp.port, &extra) != 3 ||
                    dp.node < 0 || dp.node > 7 || dp.slot < 0 || dp.slot > 15 || dp.port < 0 || dp.port > 15)
                    return false;
                d.paths.push_back(dp);
            }
        } else {
            return false;
        }
    }
    return seen == 7 && d.paths.size() <= 255;
}

bool disk_store::open(const std::string &state_dir, std::string &err)
{
    dir_ = state_dir + "/disks";
    if (!util::private_dir(dir_, err))
        return false;
    std::string path = dir_ + "/disks.conf";
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return errno == ENOENT ? true : (err = sys_error("cannot read " + path), false);
    char buf[4096];
    int lineno = 0;
    bool ok = true;
    while (ok && fgets(buf, sizeof(buf), f)) {
        lineno++;
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (lineno == 1) {
            if (line != conf_magic) {
                err = path + ":1: not a disk list";
                ok = false;
            }
            continue;
        }
        if (line.empty())
            continue;
        auto d = std::make_unique<sim_disk>();
        if (!parse_line(line, *d) || find(d->wwn) || by_index(d->index)) {
            err = path + ":" + std::to_string(lineno) + ": bad or repeated disk entry";
            ok = false;
            break;
        }
        disks_.push_back(std::move(d));
    }
    fclose(f);
    if (!ok)
        return false;
    for (auto &d : disks_) {
        std::string img = image_path(d->wwn);
        d->fd = ::open(img.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        struct stat sb;
        if (d->fd < 0) {
            err = "disk " + wwn_text(d->wwn) + ": image " + img + " is missing";
            return false;
        }
        if (::fstat(d->fd, &sb) != 0 || !S_ISREG(sb.st_mode) ||
            static_cast<uint64_t>(sb.st_size) < d->blocks * QORSIM_BLOCK_SIZE) {
            err = "disk " + wwn_text(d->wwn) + ": image " + img + " is shorter than " +
                  std::to_string(d->blocks) + " blocks";
            return false;
        }
    }
    return true;
}

bool disk_store::save(std::string &err)
{
    std::string text = std::string(conf_magic) + "\n";
    for (auto &d : disks_) {
        text += "wwn=" + wwn_text(d->wwn) + " index=" + std::to_string(d->index) +
                " pdid=" + std::to_string(d->pdid) + " defined=" + (d->defined ? "1" : "0") +
                " type=" + d->type + " blocks=" + std::to_string(d->blocks) +
                " latency=" + std::to_string(d->latency_ms) + " paths=";
        for (size_t i = 0; i < d->paths.size(); i++) {
            char p[32];
            snprintf(p, sizeof(p), "%s%d:%d:%d", i ? "," : "", d->paths[i].node, d->paths[i].slot,
                     d->paths[i].port);
            text += p;
        }
        text += "\n";
    }
    return util::write_file_atomic(dir_ + "/disks.conf", text, true, err);
}

bool disk_store::seed_from_dump(sim_disk &d, const std::string &prefix, std::string &err)
{
    /* File suffix, first block, the most bytes it may hold. */
    const struct {
        const char *suffix;
        uint64_t block;
        uint64_t max;
    } parts[] = {{"_label", 16, 512},
                 {"_pheaders", 17, 1024},
                 {"_logs", 19, QORSIM_TOCLOG_LARGE},
                 {"_base0", 16403, 0}};
    int found = 0;
    for (auto &p : parts) {
        std::vector<uint8_t> bytes;
        std::string path = prefix + p.suffix;
        if (::access(path.c_str(), F_OK) != 0)
            continue;
        uint64_t room = d.blocks > p.block ? (d.blocks - p.block) * QORSIM_BLOCK_SIZE : 0;
        uint64_t max = p.max ? std::min(p.max, room) : room;
        if (!read_whole_file(path, static_cast<size_t>(max), bytes, err))
            return false;
        if (!full_pwrite(d.fd, bytes.data(), bytes.size(), p.block * QORSIM_BLOCK_SIZE)) {
            err = sys_error("write " + image_path(d.wwn));
            return false;
        }
        found++;
    }
    if (found == 0) {
        err = "no dump files with prefix " + prefix;
        return false;
    }
    return true;
}

bool disk_store::add(sim_disk d, const std::string &dump_prefix, std::string &err)
{
    if (find(d.wwn)) {
        err = "disk " + wwn_text(d.wwn) + " exists";
        return false;
    }
    uint32_t index = 0;
    while (by_index(index))
        index++;
    d.index = index;
    std::string img = image_path(d.wwn);
    d.fd = ::open(img.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (d.fd < 0) {
        err = sys_error("cannot create " + img);
        return false;
    }
    auto fail = [&](std::string why) {
        err = std::move(why);
        ::close(d.fd);
        ::unlink(img.c_str());
        return false;
    };
    if (::ftruncate(d.fd, static_cast<off_t>(d.blocks * QORSIM_BLOCK_SIZE)) != 0)
        return fail(sys_error("cannot size " + img));
    std::string seed_err;
    if (!dump_prefix.empty() && !seed_from_dump(d, dump_prefix, seed_err))
        return fail(seed_err);
    if (::fsync(d.fd) != 0 || !fsync_dir(dir_, err))
        return fail(err.empty() ? sys_error("fsync " + img) : err);
    disks_.push_back(std::make_unique<sim_disk>(d));
    if (!save(err)) {
        disks_.pop_back();
        ::close(d.fd);
        ::unlink(img.c_str());
        return false;
    }
    return true;
}

bool disk_store::remove(uint64_t wwn, std::string &err)
{
    auto it = std::find_if(disks_.begin(), disks_.end(), [wwn](auto &d) { return d->wwn == wwn; });
    if (it == disks_.end()) {
        err = "no disk " + wwn_text(wwn);
        return false;
    }
    std::unique_ptr<sim_disk> gone = std::move(*it);
    disks_.erase(it);
    if (!save(err)) {
        disks_.push_back(std::move(gone));
        return false;
    }
    ::close(gone->fd);
    ::unlink(image_path(wwn).c_str());
    return fsync_dir(dir_, err);
}

bool disk_store::write_blocks(sim_disk &d, uint64_t first, const uint8_t *p, uint64_t count, std::string &err)
{
    if (first > d.blocks || count > d.blocks - first) {
        err = "blocks beyond the disk";
        return false;
    }
    if (!full_pwrite(d.fd, p, count * QORSIM_BLOCK_SIZE, first * QORSIM_BLOCK_SIZE)) {
        err = sys_error("write " + image_path(d.wwn));
        return false;
    }
    return true;
}

bool disk_store::read_blocks(sim_disk &d, uint64_t first, uint8_t *p, uint64_t count, std::string &err)
{
    if (first > d.blocks || count > d.blocks - first) {
        err = "blocks beyond the disk";
        return false;
    }
    if (!full_pread(d.fd, p, count * QORSIM_BLOCK_SIZE, first * QORSIM_BLOCK_SIZE)) {
        err = sys_error("read " + image_path(d.wwn));
        return false;
    }
    return true;
}

/* ---- files named on control lines ---- */

bool ctl_file_ok(const std::string &path, std::string &err)
{
    if (path.empty() || path[0] != '/') {
        err = "file must be an absolute path: " + path;
        return false;
    }
    return true;
}

bool read_whole_file(const std::string &path, size_t max, std::vector<uint8_t> &out, std::string &err)
{
    if (!ctl_file_ok(path, err))
        return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat sb;
    if (fd < 0 || ::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        err = "cannot read " + path;
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    if (static_cast<uint64_t>(sb.st_size) > max) {
        err = path + " is longer than " + std::to_string(max) + " bytes";
        ::close(fd);
        return false;
    }
    out.resize(static_cast<size_t>(sb.st_size));
    bool ok = full_pread(fd, out.data(), out.size(), 0);
    ::close(fd);
    if (!ok)
        err = sys_error("read " + path);
    return ok;
}

bool write_whole_file(const std::string &path, const uint8_t *p, size_t n, std::string &err)
{
    if (!ctl_file_ok(path, err))
        return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        err = sys_error("cannot create " + path);
        return false;
    }
    bool ok = full_pwrite(fd, p, n, 0);
    ::close(fd);
    if (!ok)
        err = sys_error("write " + path);
    return ok;
}

} // namespace qorsim
