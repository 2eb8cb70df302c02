/*
 * Names beneath a confined directory, shared by the file services: a name
 * is split into components, none empty, "." or "..", and every directory
 * down to the leaf's parent is opened with openat() and O_NOFOLLOW from the
 * root's own descriptor, so neither ".." nor a symbolic link leads outside.
 */
#pragma once

#include <string>
#include <vector>

namespace qorsim::svcd {

/* The open directories from the root down to a name's parent, and the
 * components of the name; closes them all at the end. */
struct confined_path {
    std::vector<int> dirs;
    std::vector<std::string> parts;
    confined_path() = default;
    confined_path(const confined_path &) = delete;
    confined_path &operator=(const confined_path &) = delete;
    ~confined_path();
    int parent() const { return dirs.back(); }
    const std::string &leaf() const { return parts.back(); }
};

/* The components of name into p.parts, or false for a name the tree
 * refuses; lead_slash: one leading "/" is allowed and skipped. */
bool confined_split(const std::string &name, bool lead_slash, confined_path &p);

/* Opens the directories of root down to the parent of p's leaf;
 * create_dirs makes the missing ones (0700). 0 or an error number. */
int confined_open(int root, bool create_dirs, confined_path &p);

} // namespace qorsim::svcd
