/*
 * STATE/svc files of the outside-daemon stand-ins: role settings read at
 * every request and rewritten atomically, per-role logs and counters.
 */
#include "settings.h"

#include "qorsim/util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qorsim::svc {

namespace util = qorsim::util;

namespace {

// Keeps each role's settings and log as plain text files. Readers take no lock and rely on the
// file being replaced whole, while update_settings holds an exclusive lock across its read, change
// and write. The same key check is applied when reading and when writing, so what is stored can be
// read back.
constexpr size_t max_conf = 1 << 20;

// False only when the file cannot be opened, which includes a symbolic link as the last path
// component. Text beyond about max_conf is left out.
bool read_text(const std::string &path, std::string &out)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    out.clear();
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0 && out.size() < max_conf)
        out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return true;
}

/* Holds STATE/svc/.lock for a read-modify-write of a settings file. */
class dir_lock {
public:
    // Blocks until the lock is free, retrying when a signal interrupts. Closing the descriptor in
    // the destructor releases it.
    explicit dir_lock(const std::string &dir)
    {
        fd_ = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~dir_lock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    dir_lock(const dir_lock &) = delete;
    dir_lock &operator=(const dir_lock &) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace

bool valid_role(const std::string &role)
{
    static const char *const roles[] = {"pmc", "sysmgr", "pr", "fips", "netc", "filter", "fsvc", "tocping"};
    for (const char *r : roles)
        if (role == r)
            return true;
    return false;
}

// The permitted characters leave out blanks, "=" and "#", which would change how a stored line is
// read: "stopped.0" passes, "Stopped" does not.
bool valid_key(const std::string &key)
{
    if (key.empty() || key.size() > 64)
        return false;
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.'))
            return false;
    return true;
}

std::string trim(const std::string &s)
{
    return util::trim(s);
}

std::string json_escape(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            snprintf(b, sizeof(b), "\\u%04x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string svc_dir(const std::string &state)
{
    return state + "/svc";
}

bool ensure_svc_dir(const std::string &state, std::string &err)
{
    return util::private_dir(svc_dir(state), err);
}

// Lines without a separator or with a bad key are skipped, and of repeated keys the last one wins.
settings read_settings(const std::string &state, const std::string &role)
{
    settings s;
    std::string text;
    if (!read_text(svc_dir(state) + "/" + role + ".conf", text))
        return s;
    util::for_each_kv(text, [&s](const util::kv_line &l) {
        if (l.has_sep && valid_key(l.key))
            s[l.key] = l.value;
        return true;
    });
    return s;
}

bool write_atomic(const std::string &path, const std::string &text, bool durable, std::string &err)
{
    return util::write_file_atomic(path, text, durable, err);
}

// All or nothing: one bad entry returns before anything is written. Removals come first, so a key
// in both lists ends up set. Comments and skipped lines of the old file are not carried over.
bool update_settings(const std::string &state, const std::string &role, const settings &set,
                     const std::vector<std::string> &remove, std::string &err)
{
    if (!ensure_svc_dir(state, err))
        return false;
    // Held until return. Without it two writers could read the same old text and the later one
    // would undo the other's change.
    dir_lock lock(svc_dir(state));
    if (!lock.ok()) {
        err = "cannot lock " + svc_dir(state);
        return false;
    }
    settings s = read_settings(state, role);
    for (const std::string &k : remove)
        s.erase(k);
    for (const auto &[k, v] : set) {
        // A newline inside a value would start a line of its own and could be read back as another
        // setting.
        if (!valid_key(k) || v.find('\n') != std::string::npos) {
            err = "bad setting " + k;
            return false;
        }
        if (v.empty())
            s.erase(k);
        else
            s[k] = v;
    }
    std::string text = "# settings of the " + role + " role of qorsim-svcd\n";
    for (const auto &[k, v] : s)
        text += k + " = " + v + "\n";
    return write_atomic(svc_dir(state) + "/" + role + ".conf", text, true, err);
}

// Best effort: failures are silent. Line and newline go out in one appending write, so that
// writers in several processes do not split each other's lines.
void append_log(const std::string &state, const std::string &role, const std::string &line)
{
    std::string path = svc_dir(state) + "/" + role + ".log";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    ssize_t w = ::write(fd, l.data(), l.size());
    (void)w;
    ::close(fd);
}

} // namespace qorsim::svc
