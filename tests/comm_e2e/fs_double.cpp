// The file-service double: each request is handled as the node server's
// file service describes it, inside a root directory.
#include "fs_double.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qor_fs_client.h"
#include "qor_ipcmsg.h"
#include "qor_node_utils.h"

namespace fs_double {

namespace {

// Answers file and host requests that arrive as messages, carrying out the file requests below a
// root directory and giving canned answers to host requests such as ping. serve() fills in the
// shared state g, looks up the port handle for the node and passes dispatch() to start_server().
// dispatch() checks version and size, then picks the handler by message code. The file handlers
// log the request with op(), map names through path_of() and send one reply, which carries any
// error in its own fields.
struct service {
    int node;
    std::string root;
    FILE *ops;
};
service g;

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments against the format.
void op(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void op(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(g.ops, fmt, ap);
    va_end(ap);
    fputc('\n', g.ops);
    // Flushed line by line, so a request logged before its reply is already in the file when the
    // sender gets that reply.
    fflush(g.ops);
}

// The name below the root; empty for a name that climbs out of it.
std::string path_of(const char *name)
{
    std::string n = name;
    // Any ".." counts, even inside a name such as "a..b". An empty result means refused, and
    // callers must test for it before using the path.
    if (n.find("..") != std::string::npos)
        return "";
    // "etc/x" and "/etc/x" both become the root followed by "/etc/x".
    return g.root + (n.empty() || n[0] != '/' ? "/" : "") + n;
}

// Sends the bytes of the record as they are, so T must be a plain structure without pointers or
// owned memory.
template <typename T>
void reply(const ulvipc_msg_t *m, const T &rec)
{
    send_reply(m->msg_id, &rec, sizeof(rec));
}

void reply_bytes(const ulvipc_msg_t *m, const std::vector<char> &v)
{
    send_reply(m->msg_id, v.data(), static_cast<int>(v.size()));
}

// Header fields followed by text or data: one buffer.
std::vector<char> counted(std::initializer_list<qor_i32> head, const void *data, size_t len)
{
    std::vector<char> v(head.size() * 4 + len);
    memcpy(v.data(), head.begin(), head.size() * 4);
    // Callers pass a null pointer with length 0, which memcpy must not be given.
    if (len)
        memcpy(v.data() + head.size() * 4, data, len);
    return v;
}

void mkdirs(const std::string &p)
{
    // Creates just the parents: for a/b/c below the root it makes a, then a/b. The search starts
    // past the root, which has to exist, and failures are ignored because a parent may already be
    // there.
    for (size_t at = p.find('/', g.root.size() + 1); at != std::string::npos; at = p.find('/', at + 1))
        mkdir(p.substr(0, at).c_str(), 0700);
}

// Lists a directory in pages. The token is the number of entries to skip, and the reply returns
// the token for the next page, or 0 when the listing is complete.
void do_ls(const ulvipc_msg_t *m, char *data, size_t n)
{
    auto *r = reinterpret_cast<fs_ls_msg_t *>(data);
    // dispatch() has ensured at least one byte after the fixed part, so this ends the name inside
    // the message.
    data[n - 1] = '\0';
    std::string dir = path_of(r->dirname);
    op("0 %s %d", r->dirname, r->token);
    DIR *d = dir.empty() ? nullptr : opendir(dir.c_str());
    if (d == nullptr) {
        reply_bytes(m, counted({dir.empty() ? EACCES : errno, 0, 0}, nullptr, 0));
        return;
    }
    int consumed = 0;
    // Skipping by count relies on readdir giving the same order on each request. A token beyond
    // the last entry gets an empty, final page.
    for (; consumed < r->token; consumed++) {
        if (readdir(d) == nullptr) {
            closedir(d);
            reply_bytes(m, counted({0, 0, 0}, nullptr, 0));
            return;
        }
    }
    std::string text;
    int token = 0;
    while (dirent *e = readdir(d)) {
        // The 40 leaves room for padding, tab, size and newline. An entry that does not fit is not
        // counted in consumed, so the next page begins with it.
        if (text.size() + strlen(e->d_name) + 40 > FS_LS_TEXT_MAX) {
            token = consumed;
            break;
        }
        struct stat st;
        long size = stat((dir + "/" + e->d_name).c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
        char line[512];
        snprintf(line, sizeof(line), "%20s\t%ld\n", e->d_name, size);
        text += line;
        consumed++;
    }
    closedir(d);
    // The length sent includes the terminating zero.
    reply_bytes(m, counted({0, token, static_cast<qor_i32>(text.size()) + 1}, text.c_str(), text.size() + 1));
}

void do_read(const ulvipc_msg_t *m, char *data)
{
    auto *r = reinterpret_cast<fs_read_file_msg_t *>(data);
    r->fname[FS_NAME_LEN - 1] = '\0';
    op("1 %s %d %d", r->fname, r->pos, r->len);
    std::string p = path_of(r->fname);
    // A negative length becomes an empty buffer, so the read asks for 0 bytes.
    std::vector<char> buf(r->len > 0 ? r->len : 0);
    int fd = p.empty() ? -1 : open(p.c_str(), O_RDONLY);
    int err = 0;
    ssize_t got = 0;
    // Evaluation stops at the first failing step, so errno belongs to that step. A refused name
    // never reaches open(), which is why it gets EACCES instead. Reading past the end is no error
    // and returns 0 bytes.
    if (fd < 0 || lseek(fd, r->pos, SEEK_SET) < 0 || (got = read(fd, buf.data(), buf.size())) < 0) {
        err = p.empty() ? EACCES : errno;
        got = 0;
    }
    if (fd >= 0)
        close(fd);
    reply_bytes(m, counted({err, static_cast<qor_i32>(got)}, buf.data(), static_cast<size_t>(got)));
}

void do_write(const ulvipc_msg_t *m, char *data, size_t n)
{
    auto *r = reinterpret_cast<fs_write_file_msg_t *>(data);
    r->fname[FS_NAME_LEN - 1] = '\0';
    op("2 %s flags=%d mode=%o pos=%d len=%d", r->fname, r->openflags, r->mode, r->pos, r->len);
    fs_write_file_msg_reply_t rep = {0, 0};
    std::string p = path_of(r->fname);
    // The length must be known to be non-negative before the cast, which would turn -1 into a huge
    // number. The sum then ensures that the data lies within the n bytes received.
    if (p.empty() || r->len < 0 || sizeof(*r) + static_cast<size_t>(r->len) > n) {
        rep.err = EINVAL;
        reply(m, rep);
        return;
    }
    int fd = open(p.c_str(), r->openflags | O_WRONLY | O_CREAT, r->mode);
    // ENOENT here usually means a missing parent directory, so the parents are made and the open
    // is tried once more.
    if (fd < 0 && errno == ENOENT) {
        mkdirs(p);
        fd = open(p.c_str(), r->openflags | O_WRONLY | O_CREAT, r->mode);
    }
    // A path containing "/short/" provokes a short write: of 10 bytes 9 are written, and the reply
    // reports 9 with no error.
    int len = strstr(r->fname, "/short/") && r->len > 0 ? r->len - 1 : r->len;
    ssize_t w = -1;
    // Position -1 appends by seeking to the end, and other positions count from the start. The
    // fsync comes before the reply, so success means that the data was flushed.
    if (fd < 0 || lseek(fd, r->pos == -1 ? 0 : r->pos, r->pos == -1 ? SEEK_END : SEEK_SET) < 0 ||
        (w = write(fd, r->data, static_cast<size_t>(len))) < 0 || fsync(fd) != 0) {
        rep.err = errno;
        w = 0;
    }
    // A failed close is reported only if nothing failed earlier, so the first error is kept.
    if (fd >= 0 && close(fd) != 0 && rep.err == 0)
        rep.err = errno;
    rep.len = rep.err ? 0 : static_cast<qor_i32>(w);
    reply(m, rep);
}

void do_rename(const ulvipc_msg_t *m, char *data)
{
    auto *r = reinterpret_cast<fs_rename_file_msg_t *>(data);
    r->fromname[FS_NAME_LEN - 1] = r->toname[FS_NAME_LEN - 1] = '\0';
    op("3 %s %s", r->fromname, r->toname);
    std::string from = path_of(r->fromname), to = path_of(r->toname);
    fs_rename_file_msg_reply_t rep = {0};
    // Both names must resolve below the root before anything is moved.
    if (from.empty() || to.empty())
        rep.err = EACCES;
    else if (rename(from.c_str(), to.c_str()) != 0)
        rep.err = errno;
    reply(m, rep);
}

void do_rm(const ulvipc_msg_t *m, char *data, size_t n)
{
    auto *r = reinterpret_cast<fs_rm_file_msg_t *>(data);
    data[n - 1] = '\0';
    op("4 %s %d", r->fname, r->remove_directories);
    std::string name = r->fname, p = path_of(r->fname);
    fs_rm_file_msg_reply_t rep = {0};
    if (p.empty() || remove(p.c_str()) != 0)
        rep.err = p.empty() ? EACCES : errno;
    // Removes parents from the innermost outwards and stops at the first that cannot be removed,
    // such as one that is not empty. For "/a/b/f" it tries /a/b, then /a, and ends at the leading
    // slash. It runs even if removing the file failed, and rep.err keeps only the file's result.
    if (r->remove_directories && !p.empty()) {
        for (size_t at = name.rfind('/'); at != std::string::npos && at > 0; at = name.rfind('/', at - 1))
            if (rmdir(path_of(name.substr(0, at).c_str()).c_str()) != 0)
                break;
    }
    reply(m, rep);
}

void do_ioctl(const ulvipc_msg_t *m, char *data, size_t n)
{
    auto *r = reinterpret_cast<fs_ioctl_file_msg_t *>(data);
    r->fname[FS_NAME_LEN - 1] = '\0';
    op("12 %s %d len=%d relocs=%d", r->fname, r->ioctl_num, r->len, r->num_relocs);
    // num_relocs is checked before the loop uses it as the bound for reading relocs, and the
    // length before the data is copied.
    if (r->len < 0 || sizeof(*r) + static_cast<size_t>(r->len) > n || r->num_relocs < 0 ||
        r->num_relocs > FS_MAX_RELOCS) {
        reply_bytes(m, counted({EINVAL, 0}, nullptr, 0));
        return;
    }
    // Must not be resized from here on, since the loop below stores addresses that point into it.
    std::vector<char> buf(r->data, r->data + r->len);
    for (int i = 0; i < r->num_relocs; i++) {
        int off = r->relocs[i];
        // Eight bytes must fit from the offset on: with a length of 24, 16 is the last one
        // allowed.
        if (off < 0 || off + 8 > r->len) {
            reply_bytes(m, counted({EINVAL, 0}, nullptr, 0));
            return;
        }
        uint64_t v;
        memcpy(&v, buf.data() + off, 8);
        // The sender stores an offset where the ioctl expects a pointer, and adding the buffer's
        // address turns it into one. With relocs[0] = 16 and the value 40 stored there, the field
        // ends up pointing at byte 40 of buf.
        v += static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buf.data()));
        memcpy(buf.data() + off, &v, 8);
    }
    // An empty name means that the ioctl needs no file, so it is issued on a datagram socket.
    int fd = r->fname[0] ? open(path_of(r->fname).c_str(), O_RDONLY) : socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || ioctl(fd, static_cast<unsigned long>(r->ioctl_num), buf.data()) < 0) {
        // Saved first, because close() may change errno.
        int err = errno;
        if (fd >= 0)
            close(fd);
        reply_bytes(m, counted({err, 0}, nullptr, 0));
        return;
    }
    close(fd);
    reply_bytes(m, counted({0, r->len}, buf.data(), buf.size()));
}

void do_stat(const ulvipc_msg_t *m, char *data)
{
    auto *r = reinterpret_cast<fs_stat_msg_t *>(data);
    r->filesys[FS_NAME_LEN - 1] = '\0';
    op("15 %s", r->filesys);
    fs_stat_msg_reply_t rep;
    memset(&rep, 0, sizeof(rep));
    // The length is set even when the call fails. The reply then has err -1, not an errno value,
    // and zeroed data.
    rep.len = FS_STATFS_LEN;
    struct statfs st;
    std::string p = path_of(r->filesys);
    if (p.empty() || statfs(p.c_str(), &st) != 0)
        rep.err = -1;
    else
        memcpy(rep.data, &st, sizeof(st));
    reply(m, rep);
}

std::vector<char> text_reply(qor_i32 first, const std::string &text)
{
    return counted({first, static_cast<qor_i32>(text.size()) + 1}, text.c_str(), text.size() + 1);
}

void dispatch(ulvipc_msg_t *m, void *vdata, void *)
{
    char *data = static_cast<char *>(vdata);
    // The size arrives in units of 8 bytes, so 3 means 24 bytes.
    size_t n = static_cast<size_t>(m->msg_size8) * 8;
    // Tested before the body is looked at, because the structures below apply to versions 0 and 1.
    if (m->msg_ver >= 2) {
        log_message(2, "Message with invalid version number received: %d, %d, %d\n", m->msg_ver, m->msg_code,
                    m->usr_reason);
        reply(m, fs_invalid_version_msg_t{1});
        return;
    }
    // Smallest body for each message code, indexed by that code. The list and remove requests need
    // one byte more, because their names follow the fixed part and must have room for a
    // terminator. Zero means that no body is required.
    static const size_t need[16] = {sizeof(fs_ls_msg_t) + 1,
                                    sizeof(fs_read_file_msg_t),
                                    sizeof(fs_write_file_msg_t),
                                    sizeof(fs_rename_file_msg_t),
                                    sizeof(fs_rm_file_msg_t) + 1,
                                    sizeof(os_set_hostname_msg_t),
                                    sizeof(os_ping_msg_t),
                                    sizeof(os_rc_stress_startstop_t),
                                    0,
                                    0,
                                    sizeof(os_time_msg_t),
                                    sizeof(os_get_versioninfo_msg_t),
                                    sizeof(fs_ioctl_file_msg_t),
                                    0,
                                    0,
                                    sizeof(fs_stat_msg_t)};
    // The code is compared with 16 first, since it then indexes the array. The handlers rely on
    // this test when they read their structures without checking the size again.
    if (m->msg_code >= 16 || n < need[m->msg_code]) {
        op("? code %u size %zu", m->msg_code, n);
        send_reply(m->msg_id, nullptr, 0);
        return;
    }
    switch (m->msg_code) {
    case FS_MSG_LS: return do_ls(m, data, n);
    case FS_MSG_READ_FILE: return do_read(m, data);
    case FS_MSG_WRITE_FILE: return do_write(m, data, n);
    case FS_MSG_RENAME_FILE: return do_rename(m, data);
    case FS_MSG_RM_FILE: return do_rm(m, data, n);
    case OS_MSG_SET_HOSTNAME: {
        auto *r = reinterpret_cast<os_set_hostname_msg_t *>(data);
        r->sernum[OS_SERNUM_LEN - 1] = '\0';
        op("5 %s-%d", r->sernum, g.node);
        os_set_hostname_msg_reply_t rep;
        memset(&rep, 0, sizeof(rep));
        return reply(m, rep);
    }
    case OS_MSG_PING: {
        auto *r = reinterpret_cast<os_ping_msg_t *>(data);
        r->src[OS_PING_ADDR_LEN - 1] = r->dst[OS_PING_ADDR_LEN - 1] = '\0';
        op("6 %u %s %s %u %u %u %u", r->port, r->src, r->dst, r->count, r->timeout, r->size, r->no_fragment);
        return reply_bytes(m, text_reply(0, std::string("PING ") + r->dst + " from " + r->src + "\n"));
    }
    case OS_MSG_RC_STRESS_STARTSTOP: {
        auto *r = reinterpret_cast<os_rc_stress_startstop_t *>(data);
        r->dst[OS_STRESS_DST_LEN - 1] = '\0';
        op("7 %s", r->dst);
        os_rc_stress_startstop_reply_t rep;
        memset(&rep, 0, sizeof(rep));
        return reply(m, rep);
    }
    case OS_MSG_RC_STRESS_STATUS: {
        os_rc_stress_status_reply_t rep;
        memset(&rep, 0, sizeof(rep));
        rep.start = 100;
        rep.stop = 200;
        rep.bytes = 300;
        strcpy(rep.connection_error, "no route to peer");
        return reply(m, rep);
    }
    // A constant time makes the reply the same on every run.
    case OS_MSG_GET_TIME: return reply(m, os_time_msg_t{fixed_time});
    // The requested time is only logged and the clock stays as it is. The sender still gets an
    // empty reply.
    case OS_MSG_SET_TIME: {
        os_time_msg_t t;
        memcpy(&t, data, sizeof(t));
        op("10 %lld", static_cast<long long>(t.current_time));
        return (void)send_reply(m->msg_id, nullptr, 0);
    }
    case OS_MSG_GET_VERSIONINFO: {
        auto *r = reinterpret_cast<os_get_versioninfo_msg_t *>(data);
        r->pkgname[OS_PKGNAME_LEN - 1] = '\0';
        op("11 %s %d", r->pkgname, r->use_altroot);
        return reply_bytes(m,
                           text_reply(0, std::string("Package: ") + r->pkgname + "\nStatus: install ok\n"));
    }
    case FS_MSG_IOCTL_FILE: return do_ioctl(m, data, n);
    case OS_MSG_GET_IDE_STATE: {
        os_get_ide_state_reply_msg_t rep;
        memset(&rep, 0, sizeof(rep));
        strcpy(rep.tzfile, "America/New_York");
        strcpy(rep.qor_vvadmin, "/dev/vvadmin0");
        rep.cli_onnode_disabled_present = 1;
        strcpy(rep.online_flag, "online");
        return reply(m, rep);
    }
    case FS_MSG_STAT: return do_stat(m, data);
    // A code without a case still gets an empty reply, so its sender is not left waiting.
    default: send_reply(m->msg_id, nullptr, 0);
    }
}

} // namespace

// The state in g has to be complete before start_server(), because the handlers read it and op()
// writes to its log. The result is 10 if no port handle is found for the node's name.
int serve(int node, const std::string &root, const std::string &ops_log)
{
    log_message_init();
    g.node = node;
    g.root = root;
    // Opened for appending, so lines from an earlier run are kept.
    g.ops = fopen(ops_log.c_str(), "a");
    char name[8];
    get_binding_name_for_file_server(node, name);
    ulvipc_phandle_t ph;
    if (ulvipc_get_phandle(name, &ph) != 0)
        return 10;
    start_server(dispatch);
}

} // namespace fs_double
