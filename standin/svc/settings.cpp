/*
 * STATE/svc files of the outside-daemon stand-ins: role settings read at
 * every request and rewritten atomically, per-role logs and counters.
 */
#include "settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qorsim::svc {

namespace {

constexpr size_t max_conf = 1 << 20;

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
    static const char *const roles[] = {"pmc", "sysmgr", "pr", "fips", "netc", "filter", "fsvc"};
    for (const char *r : roles)
        if (role == r)
            return true;
    return false;
}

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
    size_t a = s.find_first_not_of(" \t\r\n");
    size_t b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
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

std::string svc_dir(const std::string &state) { return state + "/svc"; }

bool ensure_svc_dir(const std::string &state, std::string &err)
{
    std::string d = svc_dir(state);
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
        err = "cannot create " + d + ": " + strerror(errno);
        return false;
    }
    struct stat sb;
    if (::lstat(d.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
        err = d + " is not a directory";
        return false;
    }
    return true;
}

settings read_settings(const std::string &state, const std::string &role)
{
    settings s;
    std::string text;
    if (!read_text(svc_dir(state) + "/" + role + ".conf", text))
        return s;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string k = trim(line.substr(0, eq));
        if (valid_key(k))
            s[k] = trim(line.substr(eq + 1));
    }
    return s;
}

bool write_atomic(const std::string &path, const std::string &text, std::string &err)
{
    size_t slash = path.rfind('/');
    std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        err = tmp + ": " + strerror(errno);
        return false;
    }
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(w);
    }
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        err = path + ": " + strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool update_settings(const std::string &state, const std::string &role, const settings &set,
                     const std::vector<std::string> &remove, std::string &err)
{
    if (!ensure_svc_dir(state, err))
        return false;
    dir_lock lock(svc_dir(state));
    if (!lock.ok()) {
        err = "cannot lock " + svc_dir(state);
        return false;
    }
    settings s = read_settings(state, role);
    for (const std::string &k : remove)
        s.erase(k);
    for (const auto &[k, v] : set) {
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
    return write_atomic(svc_dir(state) + "/" + role + ".conf", text, err);
}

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
