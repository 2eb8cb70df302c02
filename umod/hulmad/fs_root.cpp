// Resolution of the peer's names beneath the node root (openat2,
// RESOLVE_IN_ROOT): the root is "/" on a real node or in a sandbox and the
// node's tree in host mode.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fs_root.h"
#include "qor_node_root.h"

namespace hulmad {

void unique_fd::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

namespace {

int open_root()
{
    const char *root = qor_node_root();
    return ::open(*root != '\0' ? root : "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

int root_open(const char *name, int flags, mode_t mode)
{
    unique_fd root(open_root());
    if (root.get() < 0)
        return -1;
    struct open_how how;
    memset(&how, 0, sizeof(how));
    how.flags = static_cast<__u64>(static_cast<unsigned>(flags) | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode & 07777 : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, root.get(), *name != '\0' ? name : ".", &how, sizeof(how)));
}

int root_parent(const char *name, std::string &leaf)
{
    std::string path(name);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    size_t slash = path.rfind('/');
    leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") {
        errno = EINVAL;
        return -1;
    }
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return root_open(parent.c_str(), O_PATH | O_DIRECTORY);
}

std::string root_file(const char *name)
{
    return qor_node_file(name);
}

} // namespace hulmad
