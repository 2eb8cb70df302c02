/*
 * Names from the peer, resolved beneath the node root: every lookup goes
 * through openat2 with RESOLVE_IN_ROOT on a descriptor of the root, so
 * neither ".." nor a symbolic link leads out of it.  A name's last
 * component is reached through its parent's descriptor.
 */
#ifndef HULMAD_FS_ROOT_H
#define HULMAD_FS_ROOT_H

#include <sys/types.h>

#include <string>

namespace hulmad {

/* A descriptor, closed at the end of its scope. */
class unique_fd {
public:
    explicit unique_fd(int fd = -1) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_;
};

/* Opens name beneath the root with flags and mode (symbolic links followed
 * inside the root); a descriptor or -1 with errno. */
int root_open(const char *name, int flags, mode_t mode = 0);

/* The parent directory of name (O_PATH) and its last component; -1 with
 * errno when the parent cannot be reached or the name has no last
 * component (EINVAL). */
int root_parent(const char *name, std::string &leaf);

/* The node-local path of a fixed name, for programs and their arguments. */
std::string root_file(const char *name);

} // namespace hulmad

#endif
