/*
 * The repository server "pr" (master): the file store in STATE/pr/files,
 * the repository's state and transitions, and stop.
 *
 * The store is confined to its directory: a name needs its NUL within the
 * 255-byte field, 1 to 254 bytes, no leading "/" and no empty, "." or ".."
 * component; every component is opened with openat() and O_NOFOLLOW from
 * the store's own descriptor, so neither ".." nor a symbolic link leads
 * outside. No directory is created; reads are capped at 1 MiB.
 *
 * Settings: state (3: admin volume; 2: internal drive; any other value is
 * answered as it is), stopped, stopped.<node>.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "confine.h"
#include "qorsim/hooks.h"
#include "qorsim/pr.h"
#include "svcd.h"

namespace qorsim::svcd {

namespace {

// Bounds the buffer do_read() allocates, whatever count the request asks for: a count of 3000000
// yields at most 1048576 bytes, and the reply's count tells the caller how much came.
constexpr size_t max_read = 1u << 20;

using place = confined_path;

// Serves the file store and the repository state. handle() checks version, code and size, then
// picks the operation; those that take a name go through resolve(), which finds the parent
// directory beneath root_, and the ones that need the contents go on through open_leaf(). The
// result travels in the record that answer() sends, with message status 0 even when the record
// holds an error. State and stop marks live in the role's settings, so the class itself keeps just
// the store's descriptor.
class pr_role : public role {
public:
    const char *conf() const override { return "pr"; }
    std::string name() const override { return "pr"; }
    bool cluster_wide() const override { return true; }
    void handle(session &s, const qorsim_ipc_msg_t &m, std::vector<uint8_t> &data) override;

private:
    bool open_store();
    int resolve(const char *field, place &p);
    int open_leaf(const char *field, int flags, int *fd);
    int state();
    void answer(const qorsim_ipc_msg_t &m, const void *rec, size_t len, const void *extra = nullptr,
                size_t extra_len = 0);

    // do_read() and do_write() send their own reply and return the error for the log line alone.
    // do_copy(), do_rename() and do_roll() just return it, and handle() must send it, so a call is
    // answered exactly once.
    int do_read(const qorsim_ipc_msg_t &m, const std::vector<uint8_t> &d);
    int do_write(const qorsim_ipc_msg_t &m, const std::vector<uint8_t> &d);
    int do_copy(const std::vector<uint8_t> &d);
    int do_rename(const std::vector<uint8_t> &d);
    int do_roll(const std::vector<uint8_t> &d);
    void do_stop(session &s, const qorsim_ipc_msg_t &m, const std::vector<uint8_t> &d);

    // Descriptor of the store directory, -1 until the first name is resolved. Once set it stays
    // open for later requests.
    int root_ = -1;
};

// Opens the store on first use. The mkdir results are ignored because the directories usually
// exist already; the open decides. After a failure root_ is still -1, so the next request tries
// again.
bool pr_role::open_store()
{
    if (root_ >= 0)
        return true;
    std::string pr = ctx().state + "/pr", files = pr + "/files";
    ::mkdir(pr.c_str(), 0700);
    ::mkdir(files.c_str(), 0700);
    root_ = ::open(files.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    return root_ >= 0;
}

/* Walks the name beneath the store; the leaf is not opened. */
int pr_role::resolve(const char *field, place &p)
{
    // The search stops at the end of the field, so a name without its NUL is refused before it is
    // read as a string. A store that cannot be opened gives the same error as a bad name.
    const void *nul = memchr(field, 0, QORSIM_PR_NAME_FIELD);
    if (!nul || !open_store())
        return QORSIM_PR_INVAL_NAME;
    std::string name(field, static_cast<const char *>(nul));
    if (name.empty() || name.size() > QORSIM_PR_MAX_NAME || name[0] == '/')
        return QORSIM_PR_INVAL_NAME;
    // confined_open() works on the components that confined_split() left in p, so the split must
    // come first and succeed.
    if (!confined_split(name, false, p) || confined_open(root_, false, p) != 0)
        return QORSIM_PR_INVAL_NAME;
    return 0;
}

/* Opens a regular file of the store; a missing one is PR_INVAL_NAME. */
int pr_role::open_leaf(const char *field, int flags, int *fd)
{
    // The caller owns *fd, and must close it, when the result is 0. On any error there is nothing
    // to close, and *fd may not even have been set.
    place p;
    if (int err = resolve(field, p); err != 0)
        return err;
    *fd = ::openat(p.parent(), p.leaf().c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0644);
    // O_NOFOLLOW makes a symbolic link as leaf fail with ELOOP, which is reported like a missing
    // file.
    if (*fd < 0)
        return errno == ENOENT || errno == ELOOP || errno == ENOTDIR ? QORSIM_PR_INVAL_NAME : QORSIM_PR_EIO;
    struct stat sb;
    // Opening a directory with O_RDONLY succeeds, so the type has to be checked on the open
    // descriptor. With O_WRONLY the open itself fails with EISDIR and the caller gets PR_EIO
    // instead.
    if (::fstat(*fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        ::close(*fd);
        *fd = -1;
        return QORSIM_PR_INVAL_NAME;
    }
    return 0;
}

// Asks the settings at each call and keeps no copy; without the setting the state is the admin
// volume.
int pr_role::state()
{
    return static_cast<int>(setting_int(settings(), "state", QORSIM_PR_STATE_ON_ADMIN_VOL));
}

void pr_role::answer(const qorsim_ipc_msg_t &m, const void *rec, size_t len, const void *extra,
                     size_t extra_len)
{
    std::vector<uint8_t> out(len + extra_len);
    memcpy(out.data(), rec, len);
    // An empty read passes a data pointer that may be null, which memcpy() must not get even for
    // zero bytes.
    if (extra_len)
        memcpy(out.data() + len, extra, extra_len);
    session::reply(m.msg_id, 0, out.data(), out.size());
}

void pr_role::handle(session &s, const qorsim_ipc_msg_t &m, std::vector<uint8_t> &d)
{
    // Least payload for each code, indexed by code - 15: code 16 (write) needs 272 bytes, code 23
    // (stop) 1. The handlers copy their fixed structures without checking again, so an entry must
    // not be smaller than the structure its handler reads.
    static const size_t need[] = {264, 272, 255, 255, 510, 510, 260, 255, 1, 4, 1, 0}; /* codes 15 to 26 */
    uint32_t code = m.msg_code;
    // The range tests must precede the table lookup: the code is unsigned, so one below 15 would
    // wrap to a huge index.
    if (m.msg_ver != 1 || code < QORSIM_PRM_READ_FILE || code > QORSIM_PRM_GET_STATE ||
        d.size() < need[code - QORSIM_PRM_READ_FILE]) {
        session::refuse(m.msg_id);
        count(code, true);
        log("\"code\":" + std::to_string(code) + ",\"refused\":true");
        return;
    }
    int32_t err = 0;
    // Replies with the bare 4-byte error and also leaves it in err for the log line at the end.
    auto plain = [&](int e) {
        err = e;
        answer(m, &err, sizeof(err));
    };
    switch (code) {
    case QORSIM_PRM_READ_FILE: err = do_read(m, d); break;
    case QORSIM_PRM_WRITE_FILE: err = do_write(m, d); break;
    case QORSIM_PRM_FSYNC_FILE: {
        int fd;
        int e = open_leaf(reinterpret_cast<const char *>(d.data()), O_RDONLY, &fd);
        if (e == 0) {
            e = ::fsync(fd) == 0 ? 0 : QORSIM_PR_EIO;
            ::close(fd);
        }
        plain(e);
        break;
    }
    // Removes the directory entry without opening it, so the regular-file check of open_leaf()
    // does not apply here.
    case QORSIM_PRM_REMOVE_FILE: {
        place p;
        int e = resolve(reinterpret_cast<const char *>(d.data()), p);
        if (e == 0 && ::unlinkat(p.parent(), p.leaf().c_str(), 0) != 0)
            e = errno == ENOENT ? QORSIM_PR_INVAL_NAME : QORSIM_PR_EIO;
        plain(e);
        break;
    }
    case QORSIM_PRM_COPY_FILE: plain(do_copy(d)); break;
    case QORSIM_PRM_RENAME_FILE: plain(do_rename(d)); break;
    case QORSIM_PRM_ROLL_FILE: plain(do_roll(d)); break;
    case QORSIM_PRM_GET_LENGTH: {
        int fd;
        qorsim_prm_len_reply_t r{};
        r.error = open_leaf(reinterpret_cast<const char *>(d.data()), O_RDONLY, &fd);
        if (r.error == 0) {
            struct stat sb;
            r.error = ::fstat(fd, &sb) == 0 ? 0 : QORSIM_PR_EIO;
            r.len = static_cast<uint32_t>(sb.st_size);
            ::close(fd);
        }
        err = r.error;
        answer(m, &r, sizeof(r));
        break;
    }
    case QORSIM_PRM_STOP: do_stop(s, m, d); break;
    case QORSIM_PRM_TRANSITION: {
        int32_t type;
        memcpy(&type, d.data(), 4);
        int e = QORSIM_PR_FAIL;
        // Type 0 selects the admin volume and 1 the internal drive; any other type answers PR_FAIL
        // and changes nothing.
        if (type == 0 || type == 1) {
            std::string why;
            int st = type == 0 ? QORSIM_PR_STATE_ON_ADMIN_VOL : QORSIM_PR_STATE_ON_IDE;
            // control_ok() is asked only once the new state has been stored. If it declines, the
            // caller gets PR_EIO while the stored state remains.
            e = svc::update_settings(ctx().state, "pr", {{"state", std::to_string(st)}}, {}, why) &&
                        control_ok("pr transition")
                    ? 0
                    : QORSIM_PR_EIO;
        }
        plain(e);
        break;
    }
    // Answers success without touching any file.
    case QORSIM_PRM_SYNC_IDE: plain(0); break;
    case QORSIM_PRM_GET_STATE: {
        qorsim_prm_state_reply_t r{};
        r.state = state();
        r.nid = static_cast<uint8_t>(ctx().node);
        answer(m, &r, sizeof(r));
        break;
    }
    }
    // Counted as not refused even when err is set: the flag marks requests turned away by the
    // checks above.
    count(code, false);
    std::string name;
    // Only codes 15 to 22 are logged with a name, taken from the start of the payload. Their least
    // size is 255 bytes, so the bounded scan stays inside the message. Copy and rename thus log
    // their first name.
    if (code != QORSIM_PRM_STOP && code < QORSIM_PRM_TRANSITION)
        name.assign(reinterpret_cast<const char *>(d.data()),
                    strnlen(reinterpret_cast<const char *>(d.data()), QORSIM_PR_NAME_FIELD));
    log("\"code\":" + std::to_string(code) + ",\"error\":" + std::to_string(err) + ",\"name\":\"" +
        svc::json_escape(name) + "\"");
}

int pr_role::do_read(const qorsim_ipc_msg_t &m, const std::vector<uint8_t> &d)
{
    qorsim_prm_read_t req;
    memcpy(&req, d.data(), sizeof(req));
    qorsim_prm_read_reply_t r{};
    r.pr_state = state();
    r.nid = static_cast<uint8_t>(ctx().node);
    std::vector<uint8_t> data;
    int fd;
    r.error = open_leaf(req.fname, O_RDONLY, &fd);
    if (r.error == 0) {
        data.resize(std::min<size_t>(req.count, max_read));
        // A position at or past the end of the file reads 0 bytes, which is answered as success
        // with count 0.
        ssize_t n = ::pread(fd, data.data(), data.size(), req.pos);
        ::close(fd);
        if (n < 0) {
            r.error = QORSIM_PR_EIO;
            data.clear();
        } else {
            // Shrinks the zero-filled buffer to what was read, so a short read sends no padding.
            data.resize(static_cast<size_t>(n));
        }
    }
    r.count = static_cast<uint32_t>(data.size());
    answer(m, &r, sizeof(r), data.data(), data.size());
    return r.error;
}

int pr_role::do_write(const qorsim_ipc_msg_t &m, const std::vector<uint8_t> &d)
{
    qorsim_prm_write_t req;
    memcpy(&req, d.data(), sizeof(req));
    qorsim_prm_write_reply_t r{};
    // Bytes that follow the fixed part. The subtraction cannot wrap as long as the 272 in
    // handle()'s table is not below sizeof(req).
    size_t have = d.size() - sizeof(req);
    int fd = -1;
    // Tested before the open, so a request with too little data neither creates nor changes a
    // file.
    if (req.count > have)
        r.error = QORSIM_PR_FAIL; /* more data announced than sent */
    else
        r.error = open_leaf(req.fname, O_WRONLY | O_CREAT | (req.append ? O_APPEND : 0), &fd);
    if (r.error == 0) {
        const uint8_t *p = d.data() + sizeof(req);
        // Appending ignores req.pos. A positioned write does not truncate, so bytes beyond the
        // written range stay. A short write is no error: count reports what was written.
        ssize_t n = req.append ? ::write(fd, p, req.count) : ::pwrite(fd, p, req.count, req.pos);
        struct stat sb;
        // fstat() runs after the write, so len is the file's new length. A failed sync reports
        // PR_EIO although the data may already be in the file.
        if (n < 0 || (req.sync_when_done && ::fsync(fd) != 0) || ::fstat(fd, &sb) != 0) {
            r.error = QORSIM_PR_EIO;
        } else {
            r.count = static_cast<uint32_t>(n);
            r.len = static_cast<uint32_t>(sb.st_size);
        }
        ::close(fd);
    }
    answer(m, &r, sizeof(r));
    return r.error;
}

int pr_role::do_copy(const std::vector<uint8_t> &d)
{
    qorsim_prm_two_names_t req;
    memcpy(&req, d.data(), sizeof(req));
    int in, out;
    // The source is opened first, so a missing one leaves the destination neither created nor
    // truncated.
    if (int e = open_leaf(req.old_fname, O_RDONLY, &in); e != 0)
        return e;
    int e = open_leaf(req.new_fname, O_WRONLY | O_CREAT | O_TRUNC, &out);
    if (e != 0) {
        ::close(in);
        return e;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            e = QORSIM_PR_EIO;
            break;
        }
        if (n == 0)
            break;
        // A short write counts as an error; the rest of the buffer is not retried.
        if (::write(out, buf, static_cast<size_t>(n)) != n) {
            e = QORSIM_PR_EIO;
            break;
        }
    }
    ::close(in);
    ::close(out);
    return e;
}

int pr_role::do_rename(const std::vector<uint8_t> &d)
{
    qorsim_prm_two_names_t req;
    memcpy(&req, d.data(), sizeof(req));
    place from, to;
    // Both names are resolved before anything moves. renameat() then replaces an existing target,
    // and a symbolic link as leaf is itself renamed, not followed.
    if (int e = resolve(req.old_fname, from); e != 0)
        return e;
    if (int e = resolve(req.new_fname, to); e != 0)
        return e;
    if (::renameat(from.parent(), from.leaf().c_str(), to.parent(), to.leaf().c_str()) != 0)
        return errno == ENOENT ? QORSIM_PR_INVAL_NAME : QORSIM_PR_EIO;
    return 0;
}

/* name.(k-1) → name.k from the oldest kept down to name → name.0, keeping
 * num_files generations (0 keeps none: the file is removed). */
int pr_role::do_roll(const std::vector<uint8_t> &d)
{
    qorsim_prm_roll_t req;
    memcpy(&req, d.data(), sizeof(req));
    if (req.num_files < 0 || req.num_files > 99)
        return QORSIM_PR_FAIL;
    place p;
    if (int e = resolve(req.fname, p); e != 0)
        return e;
    // Checked for every roll, whatever num_files is. With the limit of 254, a name of 251 bytes
    // passes and one of 252 is refused.
    if (strnlen(req.fname, QORSIM_PR_NAME_FIELD) + 3 > QORSIM_PR_MAX_NAME) /* room for ".99" */
        return QORSIM_PR_INVAL_NAME;
    struct stat sb;
    // Must come before the shifting: otherwise a roll of a missing file would still push the older
    // generations along.
    if (::fstatat(p.parent(), p.leaf().c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode))
        return QORSIM_PR_INVAL_NAME;
    auto gen = [&](int k) { return p.leaf() + "." + std::to_string(k); };
    if (req.num_files == 0)
        return ::unlinkat(p.parent(), p.leaf().c_str(), 0) == 0 ? 0 : QORSIM_PR_EIO;
    // Counts down so that each target has already been moved on or is the oldest, to be
    // overwritten. With num_files 3, name.1 replaces name.2, name.0 becomes name.1, and then name
    // becomes name.0. A gap in the series gives ENOENT and is skipped.
    for (int k = req.num_files - 1; k >= 1; k--)
        if (::renameat(p.parent(), gen(k - 1).c_str(), p.parent(), gen(k).c_str()) != 0 && errno != ENOENT)
            return QORSIM_PR_EIO;
    return ::renameat(p.parent(), p.leaf().c_str(), p.parent(), gen(0).c_str()) == 0 ? 0 : QORSIM_PR_EIO;
}

/* The server on the named node (8 or above: every node) ends without
 * replying, after the stand-by servers have let the name go, so that the
 * name is freed. A stop for another node only records it and replies. */
void pr_role::do_stop(session &s, const qorsim_ipc_msg_t &m, const std::vector<uint8_t> &d)
{
    unsigned nid = d[0];
    // Node 2 yields the key "stopped.2"; 8 or more yields plain "stopped". The mark is stored
    // before the server ends or replies.
    std::string key = nid >= QORSIM_MAX_NODES ? "stopped" : "stopped." + std::to_string(nid);
    std::string why;
    svc::update_settings(ctx().state, "pr", {{key, "1"}}, {}, why);
    log("\"code\":23,\"stop\":" + std::to_string(nid));
    if (nid < QORSIM_MAX_NODES && static_cast<int>(nid) != ctx().node) {
        session::reply(m.msg_id, 0, nullptr, 0);
        return;
    }
    if (nid >= QORSIM_MAX_NODES) {
        char nm[8] = "pr";
        uint64_t h = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // Repeats while the hook returns 0, every 10 ms and for about 3 seconds at most, so a
        // stand-by that never lets go cannot block the stop for good.
        while (hook(qorsim::hook::IPC_BACKUP, reinterpret_cast<uintptr_t>(nm),
                    reinterpret_cast<uintptr_t>(&h)) == 0 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    s.end_after_this();
}

} // namespace

role *make_pr()
{
    return new pr_role();
}

} // namespace qorsim::svcd
