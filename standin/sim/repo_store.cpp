/*
 * Persistence of the repository tables.
 *
 * Design note: one file per table, STATE/pr/tables/<number>-<name>.tbl,
 * rewritten whole at every commit that changed the table; the repository
 * generation in STATE/pr/generation.
 *
 * Table file (little-endian):
 *   0   magic "QSPT"
 *   4   version u32 (1)
 *   8   table number u32
 *   12  lookup flags u32 (recorded only)
 *   16  name length u32 (1 to 254), then the name's bytes
 *   ..  entry count u32, then per entry in key order:
 *       key length u32 (1 to 1024), key, value length u32 (0 to 65536), value
 *   end CRC-32 (IEEE) u32 of every byte before it
 *
 * Invariants:
 *  1. A file named *.tbl is complete: it was renamed into place only after
 *     its bytes were written and fsync()ed. So every *.tbl holds one table
 *     exactly as some commit left it.
 *  2. The file is the table's state after the last acknowledged commit
 *     that changed it: a commit is answered only after its files are in
 *     place and the directory is fsync()ed.
 *  3. Keys are strictly increasing in the file; the name inside the file,
 *     not the file name, is the table's name; numbers are unique.
 *  4. Files named .*.tmp are never read; they are removed when the store
 *     opens.
 *  5. The generation only grows: it is read, incremented and rewritten
 *     (temporary file, fsync, rename, fsync of the directory) at every
 *     open, and again at every repository transition.
 *
 * Writing one table (save), and what a crash (kill -9, or power loss where
 * it differs) after each step leaves:
 *   1. create .<file>.tmp (O_TRUNC|O_NOFOLLOW)  → old file intact; the
 *      temporary is removed at the next open
 *   2. write every byte                          → the same
 *   3. fsync the temporary                       → the same
 *   4. rename over <file>                        → the new table is visible;
 *      after a power loss the old or the new one, never a mix (invariant 1)
 *   5. fsync the directory                       → the new table is durable
 * Removing a table: unlink <file>, then fsync the directory; a crash
 * before the unlink leaves the table, whose removal was not acknowledged.
 *
 * A transaction over several tables saves them one after the other, so a
 * crash in the middle of its commit leaves each table before or after that
 * commit (per-table atomicity); the commit is not acknowledged then.
 *
 * A file that breaks invariants 1 or 3 (only disk corruption or an outside
 * edit can make one) stops the simulator from starting, naming the file.
 */
#include "repo_store.h"

#include "qorsim/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace qorsim::repo {

namespace {

constexpr uint32_t file_version = 1;
constexpr size_t max_key = 1024, max_value = 65536, max_name = 254;

uint32_t crc32(const uint8_t *p, size_t n)
{
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++)
        c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void put32(std::vector<uint8_t> &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_bytes(std::vector<uint8_t> &b, const std::string &s)
{
    put32(b, static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

struct reader {
    const std::vector<uint8_t> &b;
    size_t at = 0;
    bool u32(uint32_t &v)
    {
        if (b.size() - at < 4)
            return false;
        v = static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
            static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
        at += 4;
        return true;
    }
    bool bytes(std::string &s, size_t lo, size_t hi)
    {
        uint32_t n;
        if (!u32(n) || n < lo || n > hi || b.size() - at < n)
            return false;
        s.assign(reinterpret_cast<const char *>(b.data() + at), n);
        at += n;
        return true;
    }
};

bool read_file(int dfd, const char *name, std::vector<uint8_t> &out)
{
    int fd = ::openat(dfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    out.clear();
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return true;
}

/* Writes name in dfd through a temporary: steps 1 to 5 of the note. */
bool replace_file(int dfd, const std::string &name, const std::vector<uint8_t> &bytes, std::string &err)
{
    return util::write_file_atomic(dfd, name, bytes.data(), bytes.size(), true, err);
}

} // namespace

store::~store()
{
    if (tdir_fd_ >= 0)
        ::close(tdir_fd_);
}

std::vector<uint8_t> store::encode(const table &t)
{
    std::vector<uint8_t> b{'Q', 'S', 'P', 'T'};
    put32(b, file_version);
    put32(b, t.number);
    put32(b, static_cast<uint32_t>(t.flags));
    put_bytes(b, t.name);
    put32(b, static_cast<uint32_t>(t.data.size()));
    for (const auto &[k, v] : t.data) {
        put_bytes(b, k);
        put_bytes(b, v);
    }
    put32(b, crc32(b.data(), b.size()));
    return b;
}

bool store::decode(const std::vector<uint8_t> &bytes, table &t, std::string &err)
{
    if (bytes.size() < 8 || memcmp(bytes.data(), "QSPT", 4) != 0) {
        err = "not a table file";
        return false;
    }
    reader r{bytes};
    r.at = 4;
    uint32_t version, number, flags, count, crc;
    if (!r.u32(version) || version != file_version) {
        err = "unknown version";
        return false;
    }
    if (bytes.size() < 4 + 20 ||
        crc32(bytes.data(), bytes.size() - 4) != (static_cast<uint32_t>(bytes[bytes.size() - 4]) |
                                                  static_cast<uint32_t>(bytes[bytes.size() - 3]) << 8 |
                                                  static_cast<uint32_t>(bytes[bytes.size() - 2]) << 16 |
                                                  static_cast<uint32_t>(bytes[bytes.size() - 1]) << 24)) {
        err = "CRC mismatch";
        return false;
    }
    t = table{};
    if (!r.u32(number) || number == 0 || !r.u32(flags) || !r.bytes(t.name, 1, max_name) || !r.u32(count)) {
        err = "bad header";
        return false;
    }
    t.number = number;
    t.flags = static_cast<int32_t>(flags);
    std::string prev;
    for (uint32_t i = 0; i < count; i++) {
        std::string k, v;
        if (!r.bytes(k, 1, max_key) || !r.bytes(v, 0, max_value)) {
            err = "bad entry " + std::to_string(i);
            return false;
        }
        if (i > 0 && !(prev < k)) {
            err = "keys out of order";
            return false;
        }
        prev = k;
        t.data.emplace_hint(t.data.end(), std::move(k), std::move(v));
    }
    if (!r.u32(crc) || r.at != bytes.size()) {
        err = "trailing bytes";
        return false;
    }
    return true;
}

std::string store::file_of(const table &t) const
{
    /* The number makes the name unique; the readable part is for people. */
    std::string readable;
    for (unsigned char ch : t.name) {
        if (readable.size() >= 100)
            break;
        readable += isalnum(ch) || ch == '_' || ch == '-' ? static_cast<char>(ch) : '_';
    }
    char num[16];
    snprintf(num, sizeof(num), "%08u", t.number);
    return std::string(num) + "-" + readable + ".tbl";
}

bool store::sync_dir(std::string &err)
{
    if (::fsync(tdir_fd_) != 0) {
        err = "fsync of the table directory: " + std::string(strerror(errno));
        return false;
    }
    return true;
}

bool store::write_generation(uint32_t g, std::string &err)
{
    int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        err = dir_ + ": " + strerror(errno);
        return false;
    }
    std::string text = std::to_string(g) + "\n";
    bool ok = replace_file(dfd, "generation", std::vector<uint8_t>(text.begin(), text.end()), err);
    ::close(dfd);
    return ok;
}

bool store::open(const std::string &pr_dir, std::string &err)
{
    dir_ = pr_dir;
    tdir_ = pr_dir + "/tables";
    if (!util::private_dir(dir_, err) || !util::private_dir(tdir_, err))
        return false;
    tdir_fd_ = ::open(tdir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (tdir_fd_ < 0) {
        err = tdir_ + ": " + strerror(errno);
        return false;
    }

    {
        int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::vector<uint8_t> g;
        generation_ = 0;
        if (dfd >= 0 && read_file(dfd, "generation", g)) {
            std::string s(g.begin(), g.end());
            generation_ = static_cast<uint32_t>(strtoul(s.c_str(), nullptr, 10));
        }
        if (dfd >= 0)
            ::close(dfd);
    }
    if (!write_generation(generation_ + 1, err))
        return false;
    generation_++;

    DIR *d = ::fdopendir(::dup(tdir_fd_));
    if (!d) {
        err = tdir_ + ": " + strerror(errno);
        return false;
    }
    std::vector<std::string> names, stale;
    while (dirent *de = ::readdir(d)) {
        std::string n = de->d_name;
        if (n == "." || n == "..")
            continue;
        if (n[0] == '.' && n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0)
            stale.push_back(n);
        else if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tbl") == 0)
            names.push_back(n);
    }
    ::closedir(d);
    for (const std::string &n : stale)
        ::unlinkat(tdir_fd_, n.c_str(), 0);
    std::set<uint32_t> numbers;
    for (const std::string &n : names) {
        std::vector<uint8_t> bytes;
        table t;
        std::string why;
        if (!read_file(tdir_fd_, n.c_str(), bytes)) {
            err = tdir_ + "/" + n + ": " + strerror(errno);
            return false;
        }
        if (!decode(bytes, t, why) || tables_.count(t.name) || !numbers.insert(t.number).second) {
            err = tdir_ + "/" + n + ": " + (why.empty() ? "duplicate table" : why);
            return false;
        }
        next_number_ = std::max(next_number_, t.number + 1);
        tables_.emplace(t.name, std::move(t));
    }
    return sync_dir(err);
}

bool store::bump_generation(std::string &err)
{
    if (!write_generation(generation_ + 1, err))
        return false;
    generation_++;
    return true;
}

table *store::by_number(uint32_t number)
{
    for (auto &[name, t] : tables_)
        if (t.number == number)
            return &t;
    return nullptr;
}

bool store::save(const table &t, std::string &err)
{
    return replace_file(tdir_fd_, file_of(t), encode(t), err);
}

bool store::remove(const table &t, std::string &err)
{
    std::string f = file_of(t);
    if (::unlinkat(tdir_fd_, f.c_str(), 0) != 0 && errno != ENOENT) {
        err = f + ": " + strerror(errno);
        return false;
    }
    return sync_dir(err);
}

} // namespace qorsim::repo
