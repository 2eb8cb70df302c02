// The members of a kit, and of the inner archive it wraps, read with
// libarchive before anything is extracted.  A kit is refused when a member
// could write outside the work directory or make something other than
// files, directories and links inside it:
//   - a name that is absolute, has a ".." component or a control character;
//   - a symbolic link whose target is absolute, has a control character,
//     climbs above the archive's top, or has a ".." after a named component
//     (a link to "." followed by ".." would leave the tree);
//   - a member whose path passes through a symbolic link of the kit;
//   - a hard link to a name refused by the name rules;
//   - a device, FIFO or socket.
// Every link thus resolves from a real directory of the tree to a place
// inside it, whatever the order of the members.
#include <archive.h>
#include <archive_entry.h>
#include <string.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "update_kit.h"

namespace {

constexpr size_t UPD_ARCHIVE_BLOCK = 65536;

std::vector<std::string> upd_components(const std::string &path)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string c = path.substr(start, end - start);
        if (!c.empty() && c != ".")
            out.push_back(c);
        start = end + 1;
    }
    return out;
}

bool upd_has_control(const std::string &s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

/* Why a member name is refused, or nullptr. */
const char *upd_name_fault(const std::string &name)
{
    if (name.empty())
        return "empty name";
    if (name[0] == '/')
        return "absolute name";
    if (upd_has_control(name))
        return "control character in the name";
    for (const std::string &c : upd_components(name))
        if (c == "..")
            return "\"..\" in the name";
    return nullptr;
}

/* Why a symbolic link at name with this target is refused, or nullptr. */
const char *upd_link_fault(const std::string &name, const std::string &target)
{
    if (target.empty())
        return "empty link target";
    if (target[0] == '/')
        return "absolute link target";
    if (upd_has_control(target))
        return "control character in the link target";
    long depth = static_cast<long>(upd_components(name).size()) - 1;
    bool named = false;
    for (const std::string &c : upd_components(target)) {
        if (c != "..") {
            named = true;
            continue;
        }
        if (named || --depth < 0)
            return "link target leads out of the tree";
    }
    return nullptr;
}

std::string upd_normal(const std::string &name)
{
    std::string out;
    for (const std::string &c : upd_components(name))
        out += (out.empty() ? "" : "/") + c;
    return out;
}

struct upd_walk {
    std::set<std::string> links; /* normalised names of symbolic links */
    std::vector<std::string> names;
    upd_kit_fault *fault;

    bool refuse(const char *member, const char *why)
    {
        fault->member = member;
        fault->why = why;
        return false;
    }

    bool entry(archive_entry *e)
    {
        const char *raw = archive_entry_pathname(e);
        std::string name = raw != nullptr ? raw : "";
        if (const char *why = upd_name_fault(name))
            return refuse(name.c_str(), why);
        const char *hard = archive_entry_hardlink(e);
        if (hard != nullptr && upd_name_fault(hard) != nullptr)
            return refuse(name.c_str(), "hard link to a refused name");
        mode_t type = archive_entry_filetype(e);
        if (hard == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return refuse(name.c_str(), "device, FIFO or socket");
        if (type == AE_IFLNK) {
            const char *t = archive_entry_symlink(e);
            if (const char *why = upd_link_fault(name, t != nullptr ? t : ""))
                return refuse(name.c_str(), why);
            links.insert(upd_normal(name));
        }
        names.push_back(upd_normal(name));
        return true;
    }

    /* A member whose path passes through a link of the kit. */
    bool through_links()
    {
        for (const std::string &n : names)
            for (size_t slash = n.find('/'); slash != std::string::npos; slash = n.find('/', slash + 1))
                if (links.count(n.substr(0, slash)) != 0)
                    return refuse(n.c_str(), "path through a symbolic link");
        return true;
    }
};

archive *upd_archive_new()
{
    archive *a = archive_read_new();
    if (a != nullptr) {
        archive_read_support_filter_all(a);
        archive_read_support_format_all(a);
    }
    return a;
}

struct upd_nested {
    archive *outer;
    char buf[UPD_ARCHIVE_BLOCK];
};

la_ssize_t upd_nested_read(archive *, void *ctx, const void **out)
{
    auto *n = static_cast<upd_nested *>(ctx);
    *out = n->buf;
    return archive_read_data(n->outer, n->buf, sizeof n->buf);
}

/* Walks every member of an open archive; for the member named inner, walks
 * the archive it holds too.  0, 1 refused, -1 unreadable. */
int upd_walk_archive(archive *a, const char *inner, upd_kit_fault *fault, bool *inner_seen)
{
    upd_walk w{{}, {}, fault};
    archive_entry *e;
    int r;
    while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
        if (!w.entry(e))
            return 1;
        if (inner == nullptr || upd_normal(archive_entry_pathname(e)) != upd_normal(inner))
            continue;
        *inner_seen = true;
        auto *ctx = new upd_nested{a, {}};
        archive *in = upd_archive_new();
        int ir = -1;
        if (in != nullptr && archive_read_open(in, ctx, nullptr, upd_nested_read, nullptr) == ARCHIVE_OK) {
            std::string where = std::string(inner) + ": ";
            bool unused = false;
            ir = upd_walk_archive(in, nullptr, fault, &unused);
            if (ir == 1)
                fault->member = where + fault->member;
        }
        if (in != nullptr)
            archive_read_free(in);
        delete ctx;
        if (ir != 0)
            return ir;
    }
    if (r != ARCHIVE_EOF) {
        fault->member = "";
        fault->why = archive_error_string(a) != nullptr ? archive_error_string(a) : "unreadable archive";
        return -1;
    }
    return w.through_links() ? 0 : 1;
}

} // namespace

int upd_kit_check(const char *kit, const char *inner, upd_kit_fault *fault)
{
    archive *a = upd_archive_new();
    if (a == nullptr) {
        fault->why = "out of memory";
        return -1;
    }
    int r = -1;
    bool inner_seen = false;
    if (archive_read_open_filename(a, kit, UPD_ARCHIVE_BLOCK) == ARCHIVE_OK)
        r = upd_walk_archive(a, inner, fault, &inner_seen);
    else
        fault->why = archive_error_string(a) != nullptr ? archive_error_string(a) : "cannot open";
    archive_read_free(a);
    return r;
}
