/*
 * Confined names of the file services: splitting a name into checked
 * components and opening its parent directories beneath a root.
 */
#include "confine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qorsim::svcd {

// Walks a name from a root descriptor, opening each directory relative to the one before.
// confined_split() must succeed on an empty confined_path first, because confined_open() steps
// through the parts it leaves there. dirs starts with a duplicate of the root, so closing it here
// leaves the caller's own descriptor open, also after a walk that failed halfway.
confined_path::~confined_path()
{
    for (int d : dirs)
        ::close(d);
}

bool confined_split(const std::string &name, bool lead_slash, confined_path &p)
{
    size_t at = lead_slash && !name.empty() && name[0] == '/' ? 1 : 0;
    if (at >= name.size())
        return false;
    for (;;) {
        size_t slash = name.find('/', at);
        std::string part = name.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        // A trailing slash is refused too: "a/" gives "a" and then an empty part.
        if (part.empty() || part == "." || part == "..")
            return false;
        p.parts.push_back(part);
        if (slash == std::string::npos)
            return true;
        at = slash + 1;
    }
}

int confined_open(int root, bool create_dirs, confined_path &p)
{
    int dir = ::dup(root);
    if (dir < 0)
        return errno;
    p.dirs.push_back(dir);
    for (size_t i = 0; i + 1 < p.parts.size(); i++) {
        const char *part = p.parts[i].c_str();
        int next = ::openat(p.parent(), part, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (next < 0 && errno == ENOENT && create_dirs) {
            // EEXIST means someone else made it meanwhile; the second openat() still refuses a
            // link or a plain file.
            if (::mkdirat(p.parent(), part, 0700) != 0 && errno != EEXIST)
                return errno;
            next = ::openat(p.parent(), part, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        }
        if (next < 0)
            return errno;
        p.dirs.push_back(next);
    }
    return 0;
}

} // namespace qorsim::svcd
