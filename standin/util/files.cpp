/*
 * Files of the state directory: private directories, and whole-file
 * replacement through a temporary in the same directory.
 *
 * A replacement of name in a directory:
 *   1. write .name.tmp (created or truncated, mode 0600)  → a crash leaves the old file and a stray temporary
 *   2. fsync it (durable writes only)                     → the same
 *   3. rename it over name                                → readers see the new file
 *   4. fsync the directory (durable writes only)          → the new file survives a crash
 * The next replacement truncates a stray temporary.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qorsim/util.h"

namespace qorsim::util {

bool private_dir(const std::string &path, std::string &err)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        err = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    struct stat sb;
    if (::lstat(path.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
        err = path + " is not a directory";
        return false;
    }
    if (sb.st_uid != ::geteuid()) {
        err = path + " belongs to another user";
        return false;
    }
    if ((sb.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
        err = "cannot chmod " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool write_file_atomic(int dfd, const std::string &name, const void *data, size_t len, bool durable,
                       std::string &err)
{
    std::string tmp = "." + name + ".tmp";
    int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        err = tmp + ": " + strerror(errno);
        return false;
    }
    const char *p = static_cast<const char *>(data);
    bool ok = true;
    for (size_t done = 0; done < len;) {
        ssize_t w = ::write(fd, p + done, len - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(w);
    }
    ok = ok && (!durable || ::fsync(fd) == 0);
    int e = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
        err = name + ": " + strerror(ok ? errno : e);
        ::unlinkat(dfd, tmp.c_str(), 0);
        return false;
    }
    if (durable && ::fsync(dfd) != 0) {
        err = "fsync of the directory of " + name + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool write_file_atomic(const std::string &path, std::string_view text, bool durable, std::string &err)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        err = dir + ": " + strerror(errno);
        return false;
    }
    bool ok = write_file_atomic(dfd, name, text.data(), text.size(), durable, err);
    ::close(dfd);
    return ok;
}

} // namespace qorsim::util
