// The file requests of the service (codes 0 to 4 and 15): listing,
// reading, writing, renaming, removing and file-system statistics, each
// name resolved beneath the node root.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fs_request.h"
#include "qor_write.h"
#include "fs_root.h"

using hulmad::fs_request;
using hulmad::unique_fd;

namespace {

/* Size of a listed entry, following symbolic links inside the root; -1
 * when it cannot be found or its path is past FS_LS_PATH_MAX bytes. */
long entry_size(const char *dirname, const char *name)
{
    char path[FS_LS_PATH_MAX];
    int n = snprintf(path, sizeof(path), "%s/%s", dirname, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path))
        return -1;
    // O_PATH is enough for fstat and does not open the object itself, so a FIFO in the listing
    // cannot block the service.
    unique_fd fd(hulmad::root_open(path, O_PATH));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0)
        return -1;
    return static_cast<long>(st.st_size);
}

/* Lists from entry token on into the reply's text; its err. */
int list_dir(const char *dirname, int token, fs_ls_msg_reply_t *rep)
{
    unique_fd fd(hulmad::root_open(dirname, O_RDONLY | O_DIRECTORY));
    DIR *dir = fd.get() >= 0 ? fdopendir(fd.get()) : nullptr;
    if (dir == nullptr)
        return errno;
    // The stream owns the descriptor from here and closedir closes it; without the release it
    // would be closed twice.
    fd.release();
    // The directory is opened anew for each request, so the token is a count of entries, "." and
    // ".." included, to read past again.
    for (int i = 0; i < token; i++)
        if (readdir(dir) == nullptr) {
            closedir(dir);
            return 0; // ended while skipping: len 0
        }
    // consumed starts at token to keep the count absolute, and the break skips its increment: from
    // token 5 with three entries fitting, the reply's token is 8. When the directory ends first,
    // token keeps the 0 of the caller's zeroed buffer.
    int used = 0, consumed = token;
    for (struct dirent *d; (d = readdir(dir)) != nullptr; consumed++) {
        size_t room = static_cast<size_t>(FS_LS_TEXT_MAX - used);
        int n = -1;
        if (static_cast<int>(strlen(d->d_name)) + FS_LS_ENTRY_SLACK <= FS_LS_TEXT_MAX - used)
            n = snprintf(rep->data + used, room, "%20s\t%ld\n", d->d_name, entry_size(dirname, d->d_name));
        if (n < 0 || static_cast<size_t>(n) >= room) {
            rep->token = consumed;
            break;
        }
        used += n;
    }
    closedir(dir);
    // The NUL also drops a cut entry, whose text began at used. len counts it, so a listing that
    // adds no entry here has len 1, not 0.
    rep->data[used] = '\0';
    rep->len = used + 1;
    return 0;
}

/* Every missing parent directory of name, mode 0700; failures ignored. */
void make_parents(const char *name)
{
    std::string path(name);
    // Shallow to deep, so each mkdirat finds its parent: "/a/b/c" makes "/a" and then "/a/b".
    // Starting at 1 passes over a leading '/'.
    for (size_t i = 1; i < path.size(); i++) {
        if (path[i] != '/')
            continue;
        std::string leaf;
        unique_fd parent(hulmad::root_parent(path.substr(0, i).c_str(), leaf));
        if (parent.get() >= 0)
            (void)mkdirat(parent.get(), leaf.c_str(), 0700);
    }
}

// Returns 0 or an error number. *written is set once all the data is written, so a failure of
// fsync or close is answered with both an err and the full length.
int write_file(const fs_write_file_msg_t *m, int *written)
{
    int flags = m->openflags | O_WRONLY | O_CREAT;
    unique_fd fd(hulmad::root_open(m->fname, flags, static_cast<mode_t>(m->mode)));
    // With O_CREAT in the flags, ENOENT points to a missing directory on the way, so the parents
    // are made and the open is tried once more.
    if (fd.get() < 0 && errno == ENOENT) {
        make_parents(m->fname);
        fd.reset(hulmad::root_open(m->fname, flags, static_cast<mode_t>(m->mode)));
    }
    if (fd.get() < 0)
        return errno;
    // A pos of -1 appends at the end; other values count from the start.
    if (lseek(fd.get(), m->pos == -1 ? 0 : m->pos, m->pos == -1 ? SEEK_END : SEEK_SET) < 0)
        return errno;
    int err = qor_write_all(fd.get(), m->data, static_cast<size_t>(m->len));
    if (err != 0)
        return err;
    *written = m->len;
    // Success is answered only after the data was flushed. The release below lets close report its
    // own error without a second close by fd.
    if (fsync(fd.get()) != 0)
        return errno;
    return close(fd.release()) == 0 ? 0 : errno;
}

/* remove(3) beneath the root: a file, else an empty directory. */
int remove_name(const char *name)
{
    std::string leaf;
    unique_fd parent(hulmad::root_parent(name, leaf));
    if (parent.get() < 0)
        return errno;
    if (unlinkat(parent.get(), leaf.c_str(), 0) == 0)
        return 0;
    // Linux answers EISDIR when a directory is unlinked as a file; other errors are final.
    if (errno != EISDIR)
        return errno;
    return unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

/* Removes the directories named by each prefix before a '/' (not the
 * first character), the longest first, up to the first not empty. */
void remove_parents(const char *name)
{
    std::string path(name);
    // For "/a/b/c" it tries "/a/b" and then "/a". A prefix that fails for another reason, such as
    // ENOENT, does not stop the walk.
    for (size_t i = path.size(); i-- > 1;) {
        if (path[i] != '/')
            continue;
        std::string leaf;
        unique_fd parent(hulmad::root_parent(path.substr(0, i).c_str(), leaf));
        if (parent.get() < 0)
            continue;
        if (unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR) != 0 &&
            (errno == ENOTEMPTY || errno == EEXIST))
            return;
    }
}

} // namespace

extern "C" {

void process_fs_ls(ulvipc_msg_t *msg, void *data)
{
    fs_request r(msg, data);
    // Header and text share one zeroed block; list_dir relies on len and token being 0 at the
    // start.
    std::vector<char> buf(sizeof(fs_ls_msg_reply_t) + FS_LS_TEXT_MAX, '\0');
    auto *rep = reinterpret_cast<fs_ls_msg_reply_t *>(buf.data());
    const char *dirname = r.tail_name(offsetof(fs_ls_msg_t, dirname));
    int token = r.holds(sizeof(fs_ls_msg_t)) ? r.as<fs_ls_msg_t>()->token : -1;
    rep->err = dirname == nullptr || token < 0 ? EINVAL : list_dir(dirname, token, rep);
    if (rep->err != 0)
        rep->len = rep->token = 0;
    r.reply(rep, sizeof(*rep) + static_cast<size_t>(rep->len));
}

void process_fs_read_file(ulvipc_msg_t *msg, void *data)
{
    fs_request r(msg, data);
    const char *fname = r.name(offsetof(fs_read_file_msg_t, fname), FS_NAME_LEN);
    const auto *m = r.as<fs_read_file_msg_t>();
    // -1 stands for a bad name, a short record or a negative length from the peer; all three end
    // in EINVAL below.
    int len = fname != nullptr && r.holds(sizeof(*m)) ? m->len : -1;
    if (len > FS_READ_MAX)
        len = FS_READ_MAX;
    std::vector<char> buf(sizeof(fs_read_file_msg_reply_t) + static_cast<size_t>(len > 0 ? len : 0));
    auto *rep = reinterpret_cast<fs_read_file_msg_reply_t *>(buf.data());
    rep->err = rep->len = 0;
    if (len < 0) {
        rep->err = EINVAL;
    } else {
        unique_fd fd(hulmad::root_open(fname, O_RDONLY));
        // A failed open skips pread, so errno is still that of root_open. At the end of the file n
        // is 0, answered as err 0 with len 0.
        ssize_t n = fd.get() < 0 ? -1 : pread(fd.get(), rep->data, static_cast<size_t>(len), m->pos);
        if (n < 0)
            rep->err = errno;
        else
            rep->len = static_cast<int>(n);
    }
    r.reply(rep, sizeof(*rep) + static_cast<size_t>(rep->len));
}

void process_fs_write_file(ulvipc_msg_t *msg, void *data)
{
    fs_request r(msg, data);
    fs_write_file_msg_reply_t rep = {0, 0};
    const auto *m = r.as<fs_write_file_msg_t>();
    // The order matters: holds must pass before m->len is read and before the subtraction, which
    // would wrap for a message shorter than the record.
    if (r.name(offsetof(fs_write_file_msg_t, fname), FS_NAME_LEN) == nullptr || !r.holds(sizeof(*m)) ||
        m->len < 0 || static_cast<size_t>(m->len) > r.size - sizeof(*m))
        rep.err = EINVAL;
    else
        rep.err = write_file(m, &rep.len);
    r.reply(&rep, sizeof(rep));
}

void process_fs_rename_file(ulvipc_msg_t *msg, void *data)
{
    fs_request r(msg, data);
    const char *from = r.name(offsetof(fs_rename_file_msg_t, fromname), FS_NAME_LEN);
    const char *to = r.name(offsetof(fs_rename_file_msg_t, toname), FS_NAME_LEN);
    int err = EINVAL;
    if (from != nullptr && to != nullptr) {
        std::string from_leaf, to_leaf;
        unique_fd fp(hulmad::root_parent(from, from_leaf));
        err = fp.get() < 0 ? errno : 0;
        // The second parent is looked up only after the first was reached, so err keeps the first
        // failure.
        unique_fd tp(err == 0 ? hulmad::root_parent(to, to_leaf) : -1);
        if (err == 0 && tp.get() < 0)
            err = errno;
        if (err == 0 && renameat(fp.get(), from_leaf.c_str(), tp.get(), to_leaf.c_str()) != 0)
            err = errno;
    }
    hulmad::reply_err(r, err, sizeof(fs_rename_file_msg_reply_t));
}

void process_fs_rm_file(ulvipc_msg_t *msg, void *data)
{
    fs_request r(msg, data);
    const char *fname = r.tail_name(offsetof(fs_rm_file_msg_t, fname));
    int err = EINVAL;
    if (fname != nullptr) {
        // err stays that of the name itself: the parents are tried whatever remove_name returned,
        // and their failures are not reported.
        err = remove_name(fname);
        if (r.as<fs_rm_file_msg_t>()->remove_directories != 0)
            remove_parents(fname);
    }
    hulmad::reply_err(r, err, sizeof(fs_rm_file_msg_reply_t));
}

void process_fs_stat(ulvipc_msg_t *msg, void *data)
{
    fs_request r(msg, data);
    fs_stat_msg_reply_t rep;
    memset(&rep, 0, sizeof(rep));
    rep.len = FS_STATFS_LEN;
    // The kernel's record is copied raw into the reply, so its size has to match the length
    // announced in len.
    static_assert(sizeof(struct statfs) == FS_STATFS_LEN, "the platform's statistics record");
    const char *filesys = r.name(offsetof(fs_stat_msg_t, filesys), FS_NAME_LEN);
    unique_fd fd(filesys != nullptr ? hulmad::root_open(filesys, O_PATH) : -1);
    struct statfs st;
    // This reply carries 0 or -1 in err, not an error number; on -1 the data stays zero.
    rep.err = fd.get() >= 0 && fstatfs(fd.get(), &st) == 0 ? 0 : -1;
    if (rep.err == 0)
        memcpy(rep.data, &st, sizeof(st));
    r.reply(&rep, sizeof(rep));
}

} // extern "C"
