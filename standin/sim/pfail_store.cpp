/*
 * Every node's power-fail storage: STATE/nodes/<N>/pfail_storage, a sparse
 * file of 32 MiB that survives node downs and simulator restarts.
 *
 * Design note.
 *
 * Layout (little-endian):
 *   18,874,368      the superblock; the power-fail reason u32 at byte 76
 *   P = 0x1400000   the saved TOC log area: an 8 KiB header
 *                   (0 "QSPF", 4 generation, 8 last_log_offset, 12 online,
 *                   16 log_len, the rest 0), then log_len bytes of log
 *
 * Invariants:
 *  1. A header with generation G > 0 describes log bytes that were written
 *     and fdatasync()ed before the header: a save never leaves a new
 *     generation over old bytes.
 *  2. Generation 0 (or no magic) means "no save": the read-back answers
 *     generation 0 and the bytes are not to be used.
 *  3. The header is one 20-byte write inside one 512-byte sector.
 *  4. A file that is missing is made (sparse, no save); one shorter than
 *     32 MiB, or not a regular file, stops the start, named.
 *
 * A save of generation G, and what a crash (kill -9) after each step leaves:
 *   1. write the header with generation 0, fdatasync  → no save
 *   2. write the log bytes, fdatasync                 → no save
 *   3. write the header with G, fdatasync             → the new save
 *   4. write the reason into the superblock, fdatasync → the new save
 *      (a crash before this step leaves the previous reason)
 * A crash before step 1 leaves the old save whole. So after any kill -9
 * the area holds the old save, the new one, or none (invariant 1).
 * Clearing writes the header with generation 0 and fdatasyncs (step 1).
 *
 * Every write is in place (pwrite on the one file), so the hard link
 * nodes/<N>/fsroot/dev/pfail_storage made at start always shows the
 * storage as it is.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qorsim/util.h"
#include "toc_kernel.h"

namespace qorsim {

namespace {

std::string sys_error(const std::string &what)
{
    return what + ": " + strerror(errno);
}

int open_storage(const std::string &state_dir, int node, std::string &err)
{
    std::string path = pfail_path(state_dir, node);
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        err = sys_error("cannot open " + path);
    return fd;
}

bool write_header(int fd, const pfail_saved &h)
{
    qorsim_pfail_area_t a{};
    memcpy(a.magic, "QSPF", 4);
    a.generation = h.generation;
    a.last_log_offset = h.last_log_offset;
    a.online = h.online;
    a.log_len = h.log_len;
    return full_pwrite(fd, &a, sizeof(a), QORSIM_PFAIL_AREA) && ::fdatasync(fd) == 0;
}

/* The node's tree (what its file service serves) sees the storage as
 * /dev/pfail_storage: a hard link, so the in-place writes of a save show
 * through it.  An entry that is not this file is replaced. */
bool link_into_root(const std::string &node_dir, const std::string &storage, std::string &err)
{
    std::string root = node_dir + "/fsroot", dev = root + "/dev", leaf = dev + "/pfail_storage";
    for (const std::string &d : {root, dev})
        if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
            err = sys_error("cannot make " + d);
            return false;
        }
    struct stat a, b;
    if (::stat(storage.c_str(), &a) == 0 && ::lstat(leaf.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
        return true;
    (void)::unlink(leaf.c_str());
    if (::link(storage.c_str(), leaf.c_str()) != 0) {
        err = sys_error("cannot link " + leaf);
        return false;
    }
    return true;
}

} // namespace

std::string pfail_path(const std::string &state_dir, int node)
{
    return state_dir + "/nodes/" + std::to_string(node) + "/pfail_storage";
}

bool pfail_open(const std::string &state_dir, uint16_t present, std::string &err)
{
    std::string nodes = state_dir + "/nodes";
    if (!util::private_dir(nodes, err))
        return false;
    for (int n = 0; n < QORSIM_MAX_NODES; n++) {
        if (!((present >> n) & 1))
            continue;
        std::string dir = nodes + "/" + std::to_string(n), path = pfail_path(state_dir, n);
        if (!util::private_dir(dir, err))
            return false;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        struct stat sb;
        if (fd < 0 || ::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
            err = sys_error("cannot open " + path);
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        bool ok = true;
        if (sb.st_size == 0) {
            ok = ::ftruncate(fd, QORSIM_PFAIL_SIZE) == 0 && ::fsync(fd) == 0;
            if (!ok)
                err = sys_error("cannot size " + path);
        } else if (sb.st_size < static_cast<off_t>(QORSIM_PFAIL_SIZE)) {
            err = "power-fail storage " + path + " is shorter than 32 MiB";
            ok = false;
        }
        ::close(fd);
        if (!ok || !link_into_root(dir, path, err))
            return false;
    }
    return true;
}

bool pfail_save(const std::string &state_dir, int node, const pfail_saved &h, const uint8_t *log,
                std::string &err)
{
    if (h.log_len > QORSIM_TOCLOG_LARGE) {
        err = "saved log too long";
        return false;
    }
    int fd = open_storage(state_dir, node, err);
    if (fd < 0)
        return false;
    pfail_saved none = h;
    none.generation = 0;
    bool ok = write_header(fd, none) &&
              full_pwrite(fd, log, h.log_len, QORSIM_PFAIL_AREA + QORSIM_PFAIL_HDR) && ::fdatasync(fd) == 0 &&
              write_header(fd, h) &&
              full_pwrite(fd, &h.reason, sizeof(h.reason), QORSIM_PFAIL_SUPER + QORSIM_PFAIL_REASON_OFF) &&
              ::fdatasync(fd) == 0;
    if (!ok)
        err = sys_error("power-fail save of node " + std::to_string(node));
    ::close(fd);
    return ok;
}

bool pfail_read(const std::string &state_dir, int node, pfail_saved &h, std::vector<uint8_t> *log,
                std::string &err)
{
    int fd = open_storage(state_dir, node, err);
    if (fd < 0)
        return false;
    qorsim_pfail_area_t a{};
    bool ok = full_pread(fd, &a, sizeof(a), QORSIM_PFAIL_AREA) &&
              full_pread(fd, &h.reason, sizeof(h.reason), QORSIM_PFAIL_SUPER + QORSIM_PFAIL_REASON_OFF);
    if (ok) {
        bool valid = memcmp(a.magic, "QSPF", 4) == 0 && a.log_len <= QORSIM_TOCLOG_LARGE;
        h.generation = valid ? a.generation : 0;
        h.last_log_offset = valid ? a.last_log_offset : 0;
        h.online = valid ? a.online : 0;
        h.log_len = valid ? a.log_len : 0;
        if (log) {
            log->assign(h.log_len, 0);
            ok = h.log_len == 0 ||
                 full_pread(fd, log->data(), h.log_len, QORSIM_PFAIL_AREA + QORSIM_PFAIL_HDR);
        }
    }
    if (!ok)
        err = "cannot read the power-fail storage of node " + std::to_string(node);
    ::close(fd);
    return ok;
}

bool pfail_clear(const std::string &state_dir, int node, std::string &err)
{
    pfail_saved h;
    std::string e;
    if (!pfail_read(state_dir, node, h, nullptr, e)) {
        err = e;
        return false;
    }
    int fd = open_storage(state_dir, node, err);
    if (fd < 0)
        return false;
    h.generation = 0;
    bool ok = write_header(fd, h);
    if (!ok)
        err = sys_error("clear of the power-fail save of node " + std::to_string(node));
    ::close(fd);
    return ok;
}

} // namespace qorsim
