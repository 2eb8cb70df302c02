/*
 * Files acted on every other online node of the cluster through the node
 * file service, reading a file into a caller's buffer, and hexadecimal
 * text.
 *
 * The node file service runs as root and creates the directories a write
 * names, so a path is sent only when it is absolute and has no empty, "."
 * or ".." component; any other path fails on every node without a
 * request.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

#include "qor_fs_client.h"
#include "qor_platform.h"
#include "qor_print.h"
#include "qor_util.h"

namespace {

constexpr char refused_reason[] = "path must be absolute, without empty, . or .. components";

bool path_acceptable(const char *path)
{
    std::string_view p(path);
    if (p.empty() || p[0] != '/')
        return false;
    for (size_t at = 1;;) {
        size_t slash = p.find('/', at);
        std::string_view part =
            p.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        at = slash + 1;
    }
}

/* The online nodes other than this one. */
qor_u32 peer_nodes()
{
    auto *ci = static_cast<cinfo_t *>(ioctl_alloc(SCCMD_GETCINFO, sizeof(cinfo_t)));
    ci->ci_hdr.io_node = IO_NODE_ANY;
    qor_u32 peers = 0;
    if (ioctl_check(ci) >= 0)
        peers = ci->ci_cstate.cs_online & ~(1u << ci->ci_cstate.cs_mynode);
    ioctl_free(&ci);
    return peers;
}

/* Serves every online peer node with fn(node, path, path acceptable); 0
 * when every node was served, else 1. */
template <typename F>
int for_each_peer(const char *path, F fn)
{
    bool ok = path_acceptable(path);
    qor_u32 peers = peer_nodes();
    int result = 0;
    for (int n = 0; n < QOR_MAX_NODES; n++)
        if (((peers >> n) & 1) && !fn((node_t)n, path, ok))
            result = 1;
    return result;
}

} // namespace

extern "C" {

int copy_file_to_other_nodes(const char *path)
{
    return for_each_peer(path, [](node_t n, const char *p, bool ok) {
        char reason[FS_ERRTXT_LEN] = "";
        if (!ok)
            snprintf(reason, sizeof(reason), "%s", refused_reason);
        if (ok && fs_send_file(n, p, p, reason) == 0)
            return true;
        qor_print("Failed to copy %s to node %d, reason: %s\n", p, n, reason);
        return false;
    });
}

int remove_file_from_other_nodes(const char *path, int dir)
{
    return for_each_peer(path, [dir](node_t n, const char *p, bool ok) {
        int err = ok ? fs_rm_file(n, p, dir) : EINVAL;
        if (err == 0)
            return true;
        qor_print("Failed to remove %s from node %d. Error: %d.\n", p, n, err);
        return false;
    });
}

status_t read_file_for_buffer(const char *filename, char **read_addr, size_t filesize)
{
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        qor_print("Could not open %s due to error %s\n", filename, strerror(errno));
        return 1;
    }
    size_t got = 0;
    int err = 0;
    while (got < filesize) {
        ssize_t n = read(fd, *read_addr + got, filesize - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        got += (size_t)n;
    }
    close(fd);
    if (got < filesize) {
        qor_print("Error reading file %s: %s\n", filename, strerror(err));
        return 1;
    }
    *read_addr += got;
    return 0;
}

void hexify_ascii(const unsigned char *in, char *out, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 0xF];
    }
    out[2 * len] = '\0';
}

} // extern "C"
