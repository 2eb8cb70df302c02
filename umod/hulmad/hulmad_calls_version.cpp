// The version calls of the node server: installed versions of a node from
// its package database and the version configuration (467), the release
// version of a package status text (468), and a patch description (470).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "hulmad_mcall.h"
#include "qor_clus.h"
#include "qor_fs_client.h"
#include "qor_mcall_server.h"
#include "qor_node_root.h"
#include "qor_status.h"

namespace {

constexpr int dpkg_read_max = 524288;
// The leading newline ties both keys to the start of a line. The space after it here is part of
// the match: this key stands on an indented line, the plain version key on an unindented one.
constexpr std::string_view release_key = "\n Release-Version: ";
constexpr std::string_view version_key = "\nVersion: ";
constexpr qor_u32 patch_name_len = 32;
constexpr size_t patch_text_max = 16u << 20;

using patch_set = std::bitset<100>;

// The paragraph of a package: from "Package: name\n" (a prefix for
// "name*", without the newline) to the first empty line.
std::string_view find_package_info(std::string_view text, const char *pkgname)
{
    // "abc*" searches for "Package: abc" and so also finds abc-7; plain "abc" searches with the
    // newline, which keeps abc-7 from matching.
    std::string name(pkgname);
    size_t star = name.find('*');
    std::string key = "Package: " + (star != std::string::npos ? name.substr(0, star) : name + "\n");
    size_t p = text.find(key);
    if (p == std::string_view::npos)
        return {};
    size_t end = text.find("\n\n", p);
    // The + 1 keeps the newline of the last line, so line ends can be found throughout the
    // paragraph. Without an empty line the paragraph runs to the end of the text.
    return text.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p + 1);
}

// The text after prefix up to the end of its line (at most 31
// characters), a package epoch dropped; false when prefix is absent.
bool find_version(std::string_view text, std::string_view prefix, char (&out)[32])
{
    size_t p = text.find(prefix);
    if (p == std::string_view::npos)
        return false;
    std::string_view v = text.substr(p + prefix.size());
    // When no newline follows, find gives npos and the minimum falls to 31, which leaves the last
    // byte of out for the NUL.
    v = v.substr(0, std::min(v.find('\n'), sizeof(out) - 1));
    // "1:2.3-4" becomes "2.3-4". The cut to 31 characters comes first, so a dropped epoch shortens
    // the result further.
    size_t colon = v.find(':');
    if (colon != std::string_view::npos)
        v.remove_prefix(colon + 1);
    // Written only once the prefix is found: on false, out keeps its former content, and callers
    // must not read it unless they set it before.
    memset(out, 0, sizeof(out));
    memcpy(out, v.data(), v.size());
    return true;
}

void copy_field(char *dst, size_t room, const char *src)
{
    snprintf(dst, room, "%s", src);
}

// The element of a configured package, or false when none is added.
bool fill_version(std::string_view para, const showversion_package_t &pkg, sysversion_drec_t *d,
                  patch_set &patches)
{
    // Clears the whole record, because it is copied as raw bytes into the reply and some texts are
    // shorter than their fields.
    memset(d, 0, sizeof(*d));
    if (pkg.type == SV_SNMP) {
        copy_field(d->version, sizeof(d->version), "1.10.0");
        copy_field(d->internal_version, sizeof(d->internal_version), "1.10.0");
    } else {
        if (pkg.type == SV_MULTIPLE) {
            // For a wildcard package the internal version is what follows the prefix in the
            // package name: "abc*" and "Package: abc-7" give "-7".
            std::string_view prefix(pkg.package, strcspn(pkg.package, "*"));
            std::string_view rest = para.substr(strlen("Package: ") + prefix.size());
            rest = rest.substr(0, std::min(rest.find('\n'), sizeof(d->internal_version) - 1));
            memcpy(d->internal_version, rest.data(), rest.size());
            size_t s = para.find("\nStatus:");
            std::string_view status = s == std::string_view::npos ? std::string_view{} : para.substr(s + 1);
            // The space before "installed" matters: it keeps a state such as "not-installed" from
            // matching. A paragraph without a status line gives an empty text and adds no record.
            if (status.substr(0, status.find('\n')).find(" installed") == std::string_view::npos)
                return false;
        } else if (!find_version(para, version_key, d->internal_version)) {
            return false;
        }
        if (find_version(para, release_key, d->version)) {
            // Zero means that the version names no patch, so bit 0 of the set stays clear.
            if (int id = find_patch_id(d->version))
                patches.set(static_cast<size_t>(id));
        } else {
            // Both fields are 32-byte arrays, as find_version demands, so the whole array is
            // copied with its NUL.
            memcpy(d->version, d->internal_version, sizeof(d->version));
        }
    }
    copy_field(d->shortname, sizeof(d->shortname), pkg.package);
    copy_field(d->longname, sizeof(d->longname), pkg.longname);
    d->showlevel = pkg.showlevel;
    d->is_qor_version = pkg.is_qor_version;
    return true;
}

void release_fields(std::string_view para, sysversion_t *sv)
{
    // Without a version line both release fields are emptied; with one but no release line, the
    // release version repeats the internal one.
    if (!find_version(para, version_key, sv->sv_internal_releaseversion)) {
        sv->sv_internal_releaseversion[0] = sv->sv_releaseversion[0] = '\0';
        return;
    }
    if (!find_version(para, release_key, sv->sv_releaseversion))
        memcpy(sv->sv_releaseversion, sv->sv_internal_releaseversion, sizeof(sv->sv_releaseversion));
}

// The patch descriptions of this node whose names do not begin with "P".
void get_patch_numbers(patch_set &patches, int altroot)
{
    std::string dir = qor_node_file(altroot ? "/altroot" PATCH_DESCRIPTIONS : PATCH_DESCRIPTIONS);
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened adds no patches and is not an error; the set keeps what
    // the packages gave.
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == 'P' || e->d_name[0] == '.')
            continue;
        FILE *f = fopen((dir + "/" + e->d_name).c_str(), "re");
        if (f == nullptr)
            continue;
        char line[80];
        unsigned id = 0;
        while (fgets(line, sizeof(line), f) != nullptr)
            if (sscanf(line, "Patch ID: P%u", &id) == 1) {
                // The set has bits 0 to 99 and set() throws beyond them, so the number is checked
                // first. The first ID line ends the reading of a file even if its number is out of
                // range.
                if (id >= 1 && id <= 99)
                    patches.set(id);
                break;
            }
        fclose(f);
    }
    closedir(d);
}

// Writes the set in ascending order, for example "P01,P05,P12". The room test counts one byte more
// than the text and its NUL need; once a patch no longer fits, later ones do not fit either and
// are left out.
void patch_list(const patch_set &patches, char *out, size_t room)
{
    size_t used = 0;
    out[0] = '\0';
    for (int i = 1; i <= 99; i++) {
        if (!patches.test(static_cast<size_t>(i)) || used + 4 + (used != 0) > room - 1)
            continue;
        used += static_cast<size_t>(snprintf(out + used, room - used, used ? ",P%02d" : "P%02d", i));
    }
}

// These errors mean that no such patch can be named, and the caller answers TE_INVALID; other
// errors are reported as TE_FAIL with their text.
bool refused_patch_errno(int e)
{
    return e == ENOENT || e == EACCES || e == ENOTDIR || e == ENAMETOOLONG;
}

} // namespace

extern "C" {

// Takes the part after the last dot, which must be P and two digits: "1.2.P07" gives 7, while
// "1.2.P7" and "1.2" give 0. The result is at most 99 and so fits the patch set.
int find_patch_id(const char *version)
{
    const char *dot = strrchr(version, '.');
    if (dot == nullptr || strlen(dot + 1) != 3 || dot[1] != 'P' ||
        !isdigit(static_cast<unsigned char>(dot[2])) || !isdigit(static_cast<unsigned char>(dot[3])))
        return 0;
    return (dot[2] - '0') * 10 + (dot[3] - '0');
}

// Reads the package database of the chosen node, turns each configured package found there into a
// record, and sends the records behind the header. The release fields and the patch list go into
// the header before it is enlarged.
status_t mcall_sysversion(mcall_t **hdr)
{
    if (mcall_invlen(*hdr, sizeof(sysversion_t)))
        return TE_INVALID;
    auto *sv = reinterpret_cast<sysversion_t *>(*hdr);
    // Cleared first so that a failure reply claims no records.
    sv->sv_count = 0;
    int node = sv->sv_node == SV_MASTER_NODE ? static_cast<int>(cluster_master_node()) : sv->sv_node;
    const int altroot = sv->sv_altroot;
    // A node number outside the cluster must not wrap onto a node.
    fs_read_file_msg_reply_t *db =
        node >= 0 && node < QOR_CLUS_MAX_NODES
            ? fs_read_file(static_cast<node_t>(node),
                           altroot ? "/altroot/var/lib/dpkg/status" : "/var/lib/dpkg/status", 0,
                           dpkg_read_max)
            : nullptr;
    // A node number out of range arrives here as a null pointer, and free accepts that.
    if (db == nullptr || db->err != 0 || db->len < 0) {
        free(db);
        snprintf(sv->sv_hdr.mc_ertxt, sizeof(sv->sv_hdr.mc_ertxt), "Unable to read versions on node %d%s\n",
                 sv->sv_node, altroot ? " alternate root" : "");
        return TE_FAIL;
    }
    // text and each paragraph cut from it point into db, so db may be freed only after the loop;
    // the records hold copies of their own.
    std::string_view text(db->data, std::min(db->len, dpkg_read_max - 1));
    text = text.substr(0, text.find('\0'));
    patch_set patches;
    std::vector<sysversion_drec_t> recs;
    {
        // The lock covers the reread and the walk together, so the list cannot be exchanged by
        // another holder between the two.
        qor::mutex_guard g(&showversion_mutex);
        reread_showversion_config();
        for (const showversion_package_t *p = showversion_package_list; p != nullptr; p = p->next) {
            std::string_view para = find_package_info(text, p->package);
            if (para.empty())
                continue;
            // The release entry fills header fields and adds no record.
            if (p->type == SV_RELEASE) {
                release_fields(para, sv);
                continue;
            }
            sysversion_drec_t d;
            if (fill_version(para, *p, &d, patches))
                recs.push_back(d);
        }
    }
    free(db);
    get_patch_numbers(patches, altroot);
    patch_list(patches, sv->sv_patchlist, sizeof(sv->sv_patchlist));
    // sv points into the old buffer and is taken again after this call.
    size_t size = realloc_reply(hdr, sizeof(sysversion_t), static_cast<qor_u32>(recs.size()),
                                sizeof(sysversion_drec_t));
    sv = reinterpret_cast<sysversion_t *>(*hdr);
    if (!recs.empty())
        memcpy(sv->sv_data, recs.data(), recs.size() * sizeof(sysversion_drec_t));
    sv->sv_count = static_cast<qor_u32>(recs.size());
    sv->sv_hdr.mc_size = static_cast<qor_u32>(size);
    return TE_PASS;
}

// Finds the release line in the status text sent by the caller and answers with the bare version.
status_t mcall_dpkgversion(mcall_t **hdr)
{
    auto *dv = reinterpret_cast<dpkgversion_t *>(*hdr);
    // The text ends at its NUL or at the bytes the request holds.
    std::string_view text(dv->dv_data, dv->dv_hdr.mc_size - sizeof(mcall_t));
    text = text.substr(0, text.find('\0'));
    // A copy on the stack, since text points into the request buffer, which is replaced before the
    // version is written back.
    char version[32];
    if (!find_version(text, release_key, version)) {
        snprintf(dv->dv_hdr.mc_ertxt, sizeof(dv->dv_hdr.mc_ertxt), "Unable to determine version.");
        return TE_FAIL;
    }
    size_t size = sizeof(mcall_t) + strlen(version) + 1;
    realloc_reply_n(hdr, size, sizeof(mcall_t));
    dv = reinterpret_cast<dpkgversion_t *>(*hdr);
    dv->dv_hdr.mc_size = static_cast<qor_u32>(size);
    memcpy(dv->dv_data, version, strlen(version) + 1);
    return TE_PASS;
}

status_t mcall_getpatchdescription(mcall_t **hdr)
{
    auto *g = reinterpret_cast<mc_getpatchdescription_t *>(*hdr);
    // Valid only until the buffer is enlarged below; after that the error text is reached through
    // the new g.
    char *ertxt = g->gpd_hdr.mc_ertxt;
    // The request must reach up to gpd_buf, and the name must end within its 32 bytes, before it
    // is used as a string. The message prints at most 32 bytes, or no name if the request is too
    // short to hold one.
    if (g->gpd_hdr.mc_size < offsetof(mc_getpatchdescription_t, gpd_buf) ||
        memchr(g->gpd_patchname, '\0', patch_name_len) == nullptr) {
        snprintf(ertxt, MC_ERTXT_LEN, "Patch %.*s not recognized.", static_cast<int>(patch_name_len),
                 g->gpd_hdr.mc_size >= offsetof(mc_getpatchdescription_t, gpd_len) ? g->gpd_patchname : "");
        return TE_INVALID;
    }
    const char *name = g->gpd_patchname;
    char path[1024];
    std::string rel = std::string(PATCH_DESCRIPTIONS "/") + name;
    // Refusing dots rules out a ".." step in the path as well as names with a suffix.
    if (strpbrk(name, ".~") != nullptr || qor_node_path(rel.c_str(), path, sizeof(path)) != 0) {
        snprintf(ertxt, MC_ERTXT_LEN, "Patch %s not recognized.", name);
        return TE_INVALID;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        if (refused_patch_errno(errno)) {
            snprintf(ertxt, MC_ERTXT_LEN, "Patch %s not recognized.", name);
            return TE_INVALID;
        }
        snprintf(ertxt, MC_ERTXT_LEN, "Error in retrieving patch description: %s", strerror(errno));
        return TE_FAIL;
    }
    if (static_cast<size_t>(st.st_size) > patch_text_max) {
        // stat succeeded, so errno says nothing here and the reason is given directly.
        snprintf(ertxt, MC_ERTXT_LEN, "Error in retrieving patch description: %s", strerror(EFBIG));
        return TE_FAIL;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        snprintf(ertxt, MC_ERTXT_LEN, "Error in retrieving patch description: %s", strerror(errno));
        return TE_FAIL;
    }
    // The size seen by stat bounds the reading: text appended later is left out, and a file that
    // shrank ends the loop early.
    auto size = static_cast<size_t>(st.st_size);
    // The added 1185 has to cover the fields ahead of gpd_buf and the NUL, which lands at
    // gpd_buf[size] when the whole file is read.
    realloc_reply_n(hdr, size + 1185, offsetof(mc_getpatchdescription_t, gpd_len));
    g = reinterpret_cast<mc_getpatchdescription_t *>(*hdr);
    size_t got = 0;
    // read does not set errno at the end of the file, so clearing it lets the test below tell a
    // short file from a failed read.
    errno = 0;
    while (got < size) {
        ssize_t n = read(fd, g->gpd_buf + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    // Saved before close, which may change errno.
    int read_errno = errno;
    close(fd);
    // A short file without an error is still answered. After an error the size falls back to the
    // bare header, so the partial text is not counted in the reply.
    if (got < size && read_errno != 0) {
        g->gpd_hdr.mc_size = sizeof(mcall_t);
        snprintf(g->gpd_hdr.mc_ertxt, MC_ERTXT_LEN, "Error in retrieving patch description: %s",
                 strerror(read_errno));
        return TE_FAIL;
    }
    g->gpd_buf[got] = '\0';
    // The length includes the NUL: a 100-byte file gives 101 here and 1285 in mc_size.
    g->gpd_len = static_cast<qor_u32>(got + 1);
    g->gpd_hdr.mc_size = static_cast<qor_u32>(got + 1185);
    return TE_PASS;
}

} // extern "C"
