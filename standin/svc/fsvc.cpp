/*
 * The optional node file service "<N>.node" (role fsvc): read, write,
 * rename and remove beneath the node's root STATE/nodes/<N>/fsroot, for
 * testing the system's file-service client where no node server runs.
 * Never run beside a node server on the same node.
 *
 * The tree is confined as the repository's file store is: a name needs
 * its NUL within the 200-byte field (or the request), at most one leading
 * "/" and no empty, "." or ".." component, and every component is opened
 * with openat() and O_NOFOLLOW from the root's own descriptor, so neither
 * ".." nor a symbolic link leads outside.  A write creates the missing
 * directories (0700); a remove with remove_directories also removes the
 * parents it leaves empty.  A request of version 2 or more is answered
 * {max_version 1}; other codes ENOSYS.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "confine.h"
#include "qorsim/fsvc.h"
#include "svcd.h"

namespace qorsim::svcd {

namespace {

// Serves file requests one at a time: handle() checks version, code and size, then passes the raw
// bytes to the matching do_ method. Each of these copies the fixed record out, takes the name from
// it with field_text() and has resolve() open the parent directories, so that the final call works
// on a leaf relative to an open descriptor. Reads and writes send their own replies, while
// handle() answers renames and removes from the returned error number. This limit caps one read at
// 1 MiB.
constexpr size_t max_read = 1u << 20;
// Other flags from the request are dropped: O_TRUNC | O_RDWR leaves O_TRUNC, and do_write() adds
// its own access mode.
constexpr int open_flags_allowed = O_TRUNC | O_APPEND | O_EXCL;

// Searches only len bytes, so a field without a NUL is reported through ok and never read past its
// end.
std::string field_text(const char *field, size_t len, bool &ok)
{
    const void *nul = memchr(field, 0, len);
    ok = nul != nullptr;
    return ok ? std::string(field, static_cast<const char *>(nul)) : std::string();
}

template <typename T>
void reply_rec(const qorsim_ipc_msg_t &m, const T &rec, const void *extra = nullptr, size_t extra_len = 0)
{
    std::vector<uint8_t> out(sizeof(T) + extra_len);
    memcpy(out.data(), &rec, sizeof(T));
    // Replies without extra data pass a null pointer, which must not reach memcpy().
    if (extra_len)
        memcpy(out.data() + sizeof(T), extra, extra_len);
    session::reply(m.msg_id, 0, out.data(), out.size());
}

class fsvc_role : public role {
public:
    const char *conf() const override { return "fsvc"; }
    std::string name() const override { return std::to_string(ctx().node) + ".node"; }
    bool cluster_wide() const override { return false; }
    void handle(session &s, const qorsim_ipc_msg_t &m, std::vector<uint8_t> &data) override;

private:
    bool open_root();
    int resolve(const std::string &name, bool create_dirs, confined_path &w);
    int do_read(const qorsim_ipc_msg_t &m, const std::vector<uint8_t> &d, std::string &name);
    int do_write(const qorsim_ipc_msg_t &m, const std::vector<uint8_t> &d, std::string &name);
    int do_rename(const std::vector<uint8_t> &d, std::string &name);
    int do_remove(const std::vector<uint8_t> &d, std::string &name);

    // Stays open for later requests once opened; -1 means the next request tries again.
    int root_ = -1;
};

bool fsvc_role::open_root()
{
    if (root_ >= 0)
        return true;
    std::string nodes = ctx().state + "/nodes", node = nodes + "/" + std::to_string(ctx().node),
                root = node + "/fsroot";
    // Parents come first. The results are ignored because the directories usually exist already;
    // the open() below decides.
    for (const std::string &d : {nodes, node, root})
        ::mkdir(d.c_str(), 0700);
    root_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    return root_ >= 0;
}

/* Opens the directories down to the name's parent; 0 or an error number. */
int fsvc_role::resolve(const std::string &name, bool create_dirs, confined_path &w)
{
    // The name is judged before the disk is touched: EACCES is a refused name, EIO a root that
    // cannot be opened, and other errors come from the walk.
    if (!confined_split(name, true, w))
        return EACCES;
    if (!open_root())
        return EIO;
    return confined_open(root_, create_dirs, w);
}

int fsvc_role::do_read(const qorsim_ipc_msg_t &m, const std::vector<uint8_t> &d, std::string &name)
{
    qorsim_fs_read_t r;
    memcpy(&r, d.data(), sizeof(r));
    bool ok;
    name = field_text(r.fname, sizeof(r.fname), ok);
    confined_path w;
    // Negative values must be refused here, because len is cast to size_t below and would become
    // huge.
    int err = !ok ? EACCES : r.pos < 0 || r.len < 0 ? EINVAL : resolve(name, false, w);
    std::vector<char> buf;
    if (err == 0) {
        int fd = ::openat(w.parent(), w.leaf().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        // A request for 4 MiB gets a 1 MiB buffer; the length in the reply tells the client how
        // much it received.
        buf.resize(std::min(static_cast<size_t>(r.len), max_read));
        ssize_t got = fd < 0 ? -1 : ::pread(fd, buf.data(), buf.size(), r.pos);
        // errno is taken before close() can change it. Reading at the end of the file gives 0
        // bytes and no error.
        err = got < 0 ? errno : 0;
        buf.resize(got < 0 ? 0 : static_cast<size_t>(got));
        if (fd >= 0)
            ::close(fd);
    }
    reply_rec(m, qorsim_fs_read_reply_t{err, static_cast<int32_t>(buf.size())}, buf.data(), buf.size());
    return err;
}

int fsvc_role::do_write(const qorsim_ipc_msg_t &m, const std::vector<uint8_t> &d, std::string &name)
{
    qorsim_fs_write_t r;
    memcpy(&r, d.data(), sizeof(r));
    bool ok;
    name = field_text(r.fname, sizeof(r.fname), ok);
    confined_path w;
    // The bytes to write follow the record, so len must fit in what arrived: len 10 with 8 bytes
    // behind the record is EINVAL. A pos of -1 is allowed and means the end of the file.
    // Directories are created only after these checks pass.
    int err = !ok ? EACCES
              : r.len < 0 || sizeof(r) + static_cast<size_t>(r.len) > d.size() || r.pos < -1
                  ? EINVAL
                  : resolve(name, true, w);
    ssize_t wrote = 0;
    if (err == 0) {
        int flags = (r.openflags & open_flags_allowed) | O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
        // The mask drops the set-id and sticky bits: 04755 becomes 0755.
        int fd = ::openat(w.parent(), w.leaf().c_str(), flags, static_cast<mode_t>(r.mode) & 0777);
        const uint8_t *src = d.data() + sizeof(r);
        if (fd < 0)
            wrote = -1;
        else if (r.pos == -1)
            wrote = ::lseek(fd, 0, SEEK_END) < 0 ? -1 : ::write(fd, src, static_cast<size_t>(r.len));
        else
            wrote = ::pwrite(fd, src, static_cast<size_t>(r.len), r.pos);
        err = wrote < 0 ? errno : 0;
        // Some file systems report a failed write only at close(), so its error counts, but it
        // does not replace an earlier one.
        if (fd >= 0 && ::close(fd) != 0 && err == 0)
            err = errno;
    }
    // A short write is no error; the client sees it from the count.
    reply_rec(m, qorsim_fs_write_reply_t{err, err ? 0 : static_cast<int32_t>(wrote)});
    return err;
}

int fsvc_role::do_rename(const std::vector<uint8_t> &d, std::string &name)
{
    qorsim_fs_rename_t r;
    memcpy(&r, d.data(), sizeof(r));
    bool ok_from, ok_to;
    name = field_text(r.fromname, sizeof(r.fromname), ok_from);
    std::string to = field_text(r.toname, sizeof(r.toname), ok_to);
    confined_path wf, wt;
    int err = !ok_from || !ok_to ? EACCES : resolve(name, false, wf);
    // Neither side creates directories, so a missing target directory fails the rename with
    // ENOENT.
    if (err == 0)
        err = resolve(to, false, wt);
    if (err == 0 && ::renameat(wf.parent(), wf.leaf().c_str(), wt.parent(), wt.leaf().c_str()) != 0)
        err = errno;
    // From here on name is only log text, so it may be changed only after the rename; both names
    // are logged on failure too.
    name += " -> " + to;
    return err;
}

int fsvc_role::do_remove(const std::vector<uint8_t> &d, std::string &name)
{
    qorsim_fs_remove_t r;
    memcpy(&r, d.data(), sizeof(r));
    bool ok;
    // The name fills the rest of the request instead of a fixed field. handle() has made sure that
    // at least one byte follows the record.
    name = field_text(reinterpret_cast<const char *>(d.data()) + sizeof(r), d.size() - sizeof(r), ok);
    confined_path w;
    int err = !ok ? EACCES : resolve(name, false, w);
    if (err == 0 && ::unlinkat(w.parent(), w.leaf().c_str(), 0) != 0) {
        err = errno;
        // EISDIR and EPERM are what unlinking a directory can give, so it is tried again as one,
        // which succeeds only if it is empty. Otherwise the first error stands.
        if ((err == EISDIR || err == EPERM) && ::unlinkat(w.parent(), w.leaf().c_str(), AT_REMOVEDIR) == 0)
            err = 0;
    }
    if (err == 0 && r.remove_directories)
        for (size_t i = w.dirs.size() - 1; i > 0; i--)
            if (::unlinkat(w.dirs[i - 1], w.parts[i - 1].c_str(), AT_REMOVEDIR) != 0)
                break;
    return err;
}

void fsvc_role::handle(session &, const qorsim_ipc_msg_t &m, std::vector<uint8_t> &data)
{
    // Checked before anything else, so the body of a newer request is never interpreted.
    if (m.msg_ver >= 2) {
        reply_rec(m, qorsim_fs_invalid_version_t{QORSIM_FS_VERSION});
        count(m.msg_code, true);
        log("\"code\":" + std::to_string(m.msg_code) + ",\"ver\":" + std::to_string(m.msg_ver) +
            ",\"refused\":true");
        return;
    }
    // Indexed by request code, so the order must follow the codes. These minimum sizes are what
    // lets the do_ methods copy their record without a check; a remove needs one byte more for the
    // NUL of its name.
    static const size_t need[] = {0, sizeof(qorsim_fs_read_t), sizeof(qorsim_fs_write_t),
                                  sizeof(qorsim_fs_rename_t), sizeof(qorsim_fs_remove_t) + 1};
    uint32_t code = m.msg_code;
    std::string name;
    int err;
    if (code < QORSIM_FS_READ || code > QORSIM_FS_REMOVE) {
        err = ENOSYS;
        reply_rec(m, qorsim_fs_err_reply_t{err});
    } else if (data.size() < need[code]) {
        err = EINVAL;
        reply_rec(m, qorsim_fs_err_reply_t{err});
    } else if (code == QORSIM_FS_READ) {
        err = do_read(m, data, name);
    } else if (code == QORSIM_FS_WRITE) {
        err = do_write(m, data, name);
    } else {
        err = code == QORSIM_FS_RENAME ? do_rename(data, name) : do_remove(data, name);
        // Only this branch replies here; a reply after do_read() or do_write() would be a second
        // one for the same message.
        reply_rec(m, qorsim_fs_err_reply_t{err});
    }
    count(code, err == ENOSYS);
    // The name comes from the client, so it is escaped to keep the log line valid JSON.
    log("\"code\":" + std::to_string(code) + ",\"name\":\"" + svc::json_escape(name) +
        "\",\"err\":" + std::to_string(err));
}

} // namespace

// The caller owns the result; the worker puts it in a unique_ptr.
role *make_fsvc()
{
    return new fsvc_role();
}

} // namespace qorsim::svcd
