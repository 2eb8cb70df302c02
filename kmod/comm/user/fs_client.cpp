/*
 * Client of the node server's file and OS service ("%d.node"): one
 * synchronous exchange per call, fs_send_file on top of the write and
 * rename calls, and the detached host-name setter.
 *
 * A reply is outside input: it must hold its record's fixed part, and a
 * counted part must lie within the bytes received; a reply that does not
 * counts as a failed exchange (5).
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "comm_ipc.h"
#include "qor_comm_memory.h"
#include "qor_fs_client.h"
#include "qor_ioctl.h"
#include "qor_ipcmsg.h"
#include "qor_node_utils.h"
#include "qor_osdep.h"

namespace {

// Together with the delay below this bounds the host-name setter: 1800 sleeps of 1000 ms are 30
// minutes of waiting, plus the time the exchanges take.
constexpr int hostname_retries = 1800;
constexpr qor_u32 hostname_retry_ms = 1000;

/* A received reply: the buffer from alloc_and_get_reply and its length. */
struct reply {
    // There is no destructor, so whoever holds the reply must call drop or hand buf on to its own
    // caller, who then frees it.
    void *buf = nullptr;
    int len = 0;
};

// True only if the terminator lies within the first FS_NAME_LEN bytes. The strcpy calls into fixed
// name fields rely on this check having passed.
bool name_fits(const char *name)
{
    return strnlen(name, FS_NAME_LEN) < FS_NAME_LEN;
}

// Cuts silently and zeroes the whole field, so no stale bytes are sent and the result is always
// terminated: with size 8, "abcdefghij" becomes "abcdefg". The size must be at least 1.
void copy_cut(char *field, size_t size, const char *s)
{
    memset(field, 0, size);
    strncpy(field, s, size - 1);
}

/* Sends one request to node nid's service and receives the reply; 0 or
 * the local error.  The request buffer stays the caller's. */
int exchange(node_t nid, fs_msg_code_t code, const void *req, int reqlen, reply *r)
{
    (void)get_ph();
    // The handle is looked up afresh for each exchange, and 0 means that no server is bound under
    // the node's name.
    qor_u64 ph = get_server_handle(nid);
    if (ph == 0)
        return FS_ERR_NO_SERVER;
    if (send_message(ph, req, reqlen, code, FS_MSG_VERSION) != 0)
        return FS_ERR_EXCHANGE;
    if (alloc_and_get_reply(&r->buf, &r->len) != 0)
        return FS_ERR_EXCHANGE;
    return 0;
}

// Clears the pointer after freeing, so a second drop does nothing. This also lets error paths call
// it when no buffer was received.
void drop(reply *r)
{
    if (r->buf != nullptr)
        free(r->buf);
    r->buf = nullptr;
}

/* A reply of at least `fixed` bytes whose counted part (`count` bytes
 * after the fixed part) lies within it. */
bool well_formed(const reply &r, size_t fixed, const qor_i32 *count = nullptr)
{
    // This test comes first because the subtraction below is unsigned and would wrap for a reply
    // shorter than its fixed part. With fixed 8 and 20 bytes received, a count of 12 passes and 13
    // fails.
    if (static_cast<size_t>(r.len) < fixed)
        return false;
    return count == nullptr ||
           (*count >= 0 && static_cast<size_t>(*count) <= static_cast<size_t>(r.len) - fixed);
}

/* An exchange whose reply must hold `fixed` bytes; on failure the local
 * error and no buffer. */
int exchange_fixed(node_t nid, fs_msg_code_t code, const void *req, int reqlen, size_t fixed, reply *r)
{
    int err = exchange(nid, code, req, reqlen, r);
    if (err == 0 && !well_formed(*r, fixed)) {
        drop(r);
        err = FS_ERR_EXCHANGE;
    }
    return err;
}

/* The record a call returns on a local error: the fixed part, err set. */
template <typename T>
T *error_record(int err, size_t size = sizeof(T))
{
    // Comes from malloc, like a received reply's buffer, so callers release either kind with free
    // and need not know which one they got.
    T *rec = static_cast<T *>(malloc_or_die(size));
    memset(rec, 0, size);
    rec->err = err;
    return rec;
}

/* Request, exchange and check of a reply record "err, len, data[len]". */
template <typename T>
T *counted_call(node_t nid, fs_msg_code_t code, void *req, int reqlen)
{
    reply r;
    int err = exchange(nid, code, req, reqlen, &r);
    // Takes over the request: it is released here whether or not the exchange worked, so reqlen
    // must be the exact length it was allocated with, and the caller must not touch it again.
    qor_free(req, static_cast<size_t>(reqlen));
    // The count is only read once the fixed part is known to have arrived. For a shorter reply a
    // null count is passed, and well_formed already rejects it on the fixed size.
    if (err == 0 &&
        !well_formed(r, sizeof(T),
                     r.len >= static_cast<int>(sizeof(T)) ? &static_cast<T *>(r.buf)->len : nullptr))
        err = FS_ERR_EXCHANGE;
    if (err != 0) {
        drop(&r);
        return error_record<T>(err);
    }
    return static_cast<T *>(r.buf);
}

// For replies that begin with a 32-bit status. Local errors and the server's status come back
// through the same int, and the request is freed here as in counted_call.
int status_call(node_t nid, fs_msg_code_t code, void *req, int reqlen)
{
    reply r;
    int err = exchange_fixed(nid, code, req, reqlen, sizeof(qor_i32), &r);
    qor_free(req, static_cast<size_t>(reqlen));
    if (err != 0)
        return err;
    // Replaces the local 0 with the server's own status, copied out before the buffer goes.
    memcpy(&err, r.buf, sizeof(err));
    drop(&r);
    return err;
}

// Declared apart from its definition to carry the format-checking attribute. A non-null errtxt
// must have room for FS_ERRTXT_LEN bytes.
void set_errtxt(char *errtxt, const char *fmt, ...) QOR_PRINTF(2, 3);

void set_errtxt(char *errtxt, const char *fmt, ...)
{
    if (errtxt == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(errtxt, FS_ERRTXT_LEN, fmt, ap);
    va_end(ap);
}

/* Up to `want` bytes of fd; fewer only at the end of the file. */
ssize_t read_chunk(int fd, char *buf, size_t want)
{
    size_t got = 0;
    // One read may return less than asked before the end of the file, so it repeats until the
    // chunk is full. send_chunks depends on this, as it takes a short chunk for the last one.
    while (got < want) {
        ssize_t n = read(fd, buf + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

/* The chunks of fs_send_file and the rename; 0 or the error, with its text. */
int send_chunks(node_t nid, int fd, mode_t mode, const char *tmpname, const char *toname, char *errtxt)
{
    char *chunk = static_cast<char *>(get_memoryn(FS_SEND_CHUNK));
    int err = 0;
    /* The first write always goes, empty or not: it creates and truncates
     * the temporary file, so an empty file arrives as one. */
    for (bool first = true;; first = false) {
        // With a chunk size of C, a file of 2C + 10 bytes is sent as C, C and 10. A file of
        // exactly 2C bytes needs a third read, which returns 0 and ends the loop.
        ssize_t n = read_chunk(fd, chunk, FS_SEND_CHUNK);
        if (n < 0) {
            err = errno;
            set_errtxt(errtxt, "read failed with %d\n", err);
            break;
        }
        if (n == 0 && !first)
            break;
        // Only the first chunk passes O_TRUNC; on a later one it would discard what has already
        // been written.
        fs_write_file_msg_reply_t *w = fs_write_file(nid, tmpname, first ? O_TRUNC : 0,
                                                     static_cast<int>(mode), -1, chunk, static_cast<int>(n));
        if (w->err != 0) {
            err = w->err;
            set_errtxt(errtxt, "fs_write_file failed with %d\n", err);
        } else if (w->len != n) {
            // A short write that reports no error of its own still fails the transfer, because the
            // remote file would lack bytes.
            err = FS_ERR_EXCHANGE;
            set_errtxt(errtxt, "fs_write_file wrote %d bytes instead of %d\n", w->len, static_cast<int>(n));
        }
        free(w);
        // A chunk shorter than the full size was the end of the file, which saves another read.
        if (err != 0 || n < FS_SEND_CHUNK)
            break;
    }
    qor_free(chunk, FS_SEND_CHUNK);
    // The target name is touched only after every chunk has been written, so a failed transfer
    // never puts a partial file under it.
    if (err == 0) {
        err = fs_rename_file(nid, tmpname, toname);
        if (err != 0)
            set_errtxt(errtxt, "fs_rename_file failed with %d\n", err);
    }
    return err;
}

// Answers true when the state cannot be read, so a failing ioctl does not end the host-name
// retries. Only a successful answer without the node's bit counts as offline: node 3 is tested
// with mask 8.
bool node_online(node_t nid)
{
    void *buf = ioctl_alloc(SCCMD_GETCINFO, sizeof(iohdr_t) + sizeof(cstate_t));
    bool online = true;
    if (ioctl_call(buf) >= 0 && (static_cast<iohdr_t *>(buf))->io_status == 0) {
        const cstate_t *cs = reinterpret_cast<const cstate_t *>(static_cast<char *>(buf) + sizeof(iohdr_t));
        // The range test must come first, since shifting by the width of the mask or more is
        // undefined.
        online = nid < QOR_CLUS_MAX_NODES && (cs->cs_online & (1u << nid)) != 0;
    }
    ioctl_free(&buf);
    return online;
}

} // namespace

extern "C" {

/* ---- endpoints ---- */

void get_binding_name_for_file_server(int id, char *buf)
{
    snprintf(buf, ULVIPC_NAME_LEN, "%d.node", id);
}

// Returns 0 for any lookup failure, so callers cannot tell an absent server from a failed lookup.
qor_u64 get_server_handle(node_t nid)
{
    char name[ULVIPC_NAME_LEN];
    get_binding_name_for_file_server(nid, name);
    ulvipc_phandle_t ph = 0;
    if (ulvipc_find_phandle(name, &ph) != 0)
        return 0;
    return ph;
}

int hulmad_available(node_t nid)
{
    return get_server_handle(nid) != 0;
}

/* ---- calls returning the reply record ---- */

fs_ls_msg_reply_t *fs_ls(node_t nid, const char *dname, int token)
{
    // The name travels behind the fixed part with its terminator, hence the extra byte. The
    // request grows with the name, so no length check is needed here.
    int reqlen = static_cast<int>(sizeof(fs_ls_msg_t) + strlen(dname) + 1);
    fs_ls_msg_t *req = static_cast<fs_ls_msg_t *>(get_memory(reqlen));
    req->token = token;
    strcpy(req->dirname, dname);
    fs_ls_msg_reply_t *rep = counted_call<fs_ls_msg_reply_t>(nid, FS_MSG_LS, req, reqlen);
    // The listing is handed out as text, so a non-empty one must end in a NUL; otherwise the reply
    // is replaced by an error record. An empty listing passes, and its data must not be read as a
    // string.
    if (rep->err == 0 && rep->len > 0 && rep->data[rep->len - 1] != '\0') {
        free(rep);
        return error_record<fs_ls_msg_reply_t>(FS_ERR_EXCHANGE);
    }
    return rep;
}

// Never returns null: failures come back as a record with err set, and the caller frees the result
// in either case. The received len may differ from the one asked for.
fs_read_file_msg_reply_t *fs_read_file(node_t nid, const char *fname, int pos, int len)
{
    if (!name_fits(fname))
        return error_record<fs_read_file_msg_reply_t>(FS_ERR_NAME_LEN);
    int reqlen = sizeof(fs_read_file_msg_t);
    fs_read_file_msg_t *req = static_cast<fs_read_file_msg_t *>(get_memory(reqlen));
    strcpy(req->fname, fname);
    req->pos = pos;
    req->len = len;
    return counted_call<fs_read_file_msg_reply_t>(nid, FS_MSG_READ_FILE, req, reqlen);
}

fs_write_file_msg_reply_t *fs_write_file(node_t nid, const char *fname, int openflags, int mode, int pos,
                                         const void *data, int len)
{
    QOR_ASSERT(len >= 0);
    if (!name_fits(fname))
        return error_record<fs_write_file_msg_reply_t>(FS_ERR_NAME_LEN);
    // The data follows the fixed part in the same message, so the allocation, the send and the
    // free all use this one sum.
    int reqlen = static_cast<int>(sizeof(fs_write_file_msg_t)) + len;
    fs_write_file_msg_t *req = static_cast<fs_write_file_msg_t *>(get_memory(reqlen));
    strcpy(req->fname, fname);
    req->openflags = openflags;
    req->mode = mode;
    req->pos = pos;
    req->len = len;
    if (len > 0)
        memcpy(req->data, data, static_cast<size_t>(len));
    reply r;
    // The reply is a fixed record without a counted part: its len tells how much was written and
    // is not checked here. Callers must compare it themselves, as send_chunks does.
    int err = exchange_fixed(nid, FS_MSG_WRITE_FILE, req, reqlen, sizeof(fs_write_file_msg_reply_t), &r);
    qor_free(req, static_cast<size_t>(reqlen));
    if (err != 0)
        return error_record<fs_write_file_msg_reply_t>(err);
    return static_cast<fs_write_file_msg_reply_t *>(r.buf);
}

fs_ioctl_file_msg_reply_t *fs_ioctl_file(node_t nid, const char *fname, int ioctl_num, int num_relocs,
                                         const int *relocs, int len, const void *data)
{
    QOR_ASSERT(len >= 0);
    if (!name_fits(fname))
        return error_record<fs_ioctl_file_msg_reply_t>(FS_ERR_NAME_LEN);
    int reqlen = static_cast<int>(sizeof(fs_ioctl_file_msg_t)) + len;
    fs_ioctl_file_msg_t *req = static_cast<fs_ioctl_file_msg_t *>(get_memory(reqlen));
    strcpy(req->fname, fname);
    req->ioctl_num = ioctl_num;
    req->len = len;
    req->num_relocs = num_relocs;
    for (int i = 0; i < num_relocs && i < FS_MAX_RELOCS; i++)
        req->relocs[i] = relocs[i];
    if (len > 0)
        memcpy(req->data, data, static_cast<size_t>(len));
    // The reply carries its own counted data, which may differ in length from what was sent;
    // counted_call checks it and frees the request.
    return counted_call<fs_ioctl_file_msg_reply_t>(nid, FS_MSG_IOCTL_FILE, req, reqlen);
}

fs_stat_msg_reply_t *fs_stat(node_t nid, const char *filesys)
{
    // An overlong name gives FS_ERR_STAT_NAME here, unlike the FS_ERR_NAME_LEN of the other calls.
    if (!name_fits(filesys))
        return error_record<fs_stat_msg_reply_t>(FS_ERR_STAT_NAME);
    int reqlen = sizeof(fs_stat_msg_t);
    fs_stat_msg_t *req = static_cast<fs_stat_msg_t *>(get_memory(reqlen));
    strcpy(req->filesys, filesys);
    reply r;
    int err = exchange_fixed(nid, FS_MSG_STAT, req, reqlen, sizeof(fs_stat_msg_reply_t), &r);
    qor_free(req, static_cast<size_t>(reqlen));
    if (err != 0)
        return error_record<fs_stat_msg_reply_t>(err);
    return static_cast<fs_stat_msg_reply_t *>(r.buf);
}

/* ---- calls returning a status ---- */

int fs_rename_file(node_t nid, const char *fromname, const char *toname)
{
    // Both names are checked before anything is allocated, so this return leaves nothing to free.
    if (!name_fits(fromname) || !name_fits(toname))
        return FS_ERR_NAME_LEN;
    int reqlen = sizeof(fs_rename_file_msg_t);
    fs_rename_file_msg_t *req = static_cast<fs_rename_file_msg_t *>(get_memory(reqlen));
    strcpy(req->fromname, fromname);
    strcpy(req->toname, toname);
    return status_call(nid, FS_MSG_RENAME_FILE, req, reqlen);
}

int fs_rm_file(node_t nid, const char *fname, int remove_directories)
{
    int reqlen = static_cast<int>(sizeof(fs_rm_file_msg_t) + strlen(fname) + 1);
    fs_rm_file_msg_t *req = static_cast<fs_rm_file_msg_t *>(get_memory(reqlen));
    req->remove_directories = remove_directories;
    strcpy(req->fname, fname);
    return status_call(nid, FS_MSG_RM_FILE, req, reqlen);
}

int os_set_hostname_work(node_t nid, const char *sernum)
{
    int reqlen = sizeof(os_set_hostname_msg_t);
    os_set_hostname_msg_t *req = static_cast<os_set_hostname_msg_t *>(get_memory(reqlen));
    copy_cut(req->sernum, sizeof(req->sernum), sernum);
    return status_call(nid, OS_MSG_SET_HOSTNAME, req, reqlen);
}

/* ---- calls returning 1 for success and 0 for failure ---- */

int os_ping(char *outbuf, int bufsize, qor_u32 port, const char *src, const char *dst, qor_u32 count,
            qor_u32 timeout, qor_u32 size, qor_u32 no_fragment, int *status)
{
    // Except for the one special port, bits 7 to 9 select the node: 300 >> 7 is 2, giving node 2,
    // while 1025 >> 7 is 8, which the mask turns into node 0.
    node_t nid =
        port == FS_PING_NODE253_PORT ? static_cast<node_t>(253) : static_cast<node_t>((port >> 7) & 7);
    os_ping_msg_t req;
    memset(&req, 0, sizeof(req));
    req.port = port;
    copy_cut(req.src, sizeof(req.src), src);
    copy_cut(req.dst, sizeof(req.dst), dst);
    req.count = count;
    req.timeout = timeout;
    req.size = size;
    req.no_fragment = no_fragment;
    reply r;
    // The request lives on the stack, which works because exchange leaves the request buffer to
    // its caller.
    if (exchange(nid, OS_MSG_PING, &req, sizeof(req), &r) != 0)
        return 0;
    os_ping_msg_reply_t *rep = static_cast<os_ping_msg_reply_t *>(r.buf);
    if (!well_formed(r, sizeof(*rep), r.len >= static_cast<int>(sizeof(*rep)) ? &rep->len : nullptr)) {
        drop(&r);
        return 0;
    }
    if (outbuf != nullptr && bufsize > 0) {
        memcpy(outbuf, rep->ping_results, static_cast<size_t>(bufsize < rep->len ? bufsize : rep->len));
        outbuf[bufsize - 1] = '\0';
    }
    // The return value 1 only says that the exchange worked; whether the ping itself succeeded is
    // told by this exit code.
    if (status != nullptr)
        *status = rep->ping_exit_code;
    drop(&r);
    return 1;
}

int os_rc_stress_start(node_t nid, const char *dst)
{
    os_rc_stress_startstop_t req;
    copy_cut(req.dst, sizeof(req.dst), dst);
    struct in_addr a;
    // Start and stop share one message code, and stop sends an all-zero request. An empty or
    // malformed address is therefore refused here, before it could go out looking like a stop.
    if (inet_aton(req.dst, &a) == 0)
        return 0;
    reply r;
    if (exchange(nid, OS_MSG_RC_STRESS_STARTSTOP, &req, sizeof(req), &r) != 0)
        return 0;
    // The reply's content is not examined, so 1 means that the server answered, not that the
    // stress run began.
    drop(&r);
    return 1;
}

int os_rc_stress_stop(node_t nid)
{
    os_rc_stress_startstop_t req;
    // The empty destination is what sets this request apart from a start.
    memset(&req, 0, sizeof(req));
    reply r;
    if (exchange(nid, OS_MSG_RC_STRESS_STARTSTOP, &req, sizeof(req), &r) != 0)
        return 0;
    drop(&r);
    return 1;
}

int os_rc_stress_status(node_t nid, time_t *start, time_t *stop, qor_u64 *bytes, char *err)
{
    reply r;
    if (exchange_fixed(nid, OS_MSG_RC_STRESS_STATUS, nullptr, 0, sizeof(os_rc_stress_status_reply_t), &r) !=
        0)
        return 0;
    const os_rc_stress_status_reply_t *rep = static_cast<const os_rc_stress_status_reply_t *>(r.buf);
    *start = static_cast<time_t>(rep->start);
    *stop = static_cast<time_t>(rep->stop);
    *bytes = rep->bytes;
    // Copies the full field, so err must hold OS_ERRMSG_LEN bytes. The last one is then forced to
    // NUL, since the received text need not be terminated.
    memcpy(err, rep->connection_error, OS_ERRMSG_LEN);
    err[OS_ERRMSG_LEN - 1] = '\0';
    drop(&r);
    return 1;
}

int os_set_time(node_t nid, time_t current_time)
{
    (void)get_ph();
    qor_u64 ph = get_server_handle(nid);
    if (ph == 0)
        return 0;
    os_time_msg_t req = {static_cast<int64_t>(current_time)};
    if (send_message(ph, &req, sizeof(req), OS_MSG_SET_TIME, FS_MSG_VERSION) != 0)
        return 0;
    // No buffer is offered for the reply: only its arrival is checked, and 1 does not show that
    // the clock was set.
    return get_reply(nullptr, 0) == 0 ? 1 : 0;
}

/* ---- other results ---- */

time_t os_get_time(node_t nid)
{
    reply r;
    // Failure returns 0, which is also a valid time (the epoch), so callers have to treat 0 as no
    // answer.
    if (exchange_fixed(nid, OS_MSG_GET_TIME, nullptr, 0, sizeof(os_time_msg_t), &r) != 0)
        return 0;
    time_t t = static_cast<time_t>((static_cast<const os_time_msg_t *>(r.buf))->current_time);
    drop(&r);
    return t;
}

char *os_get_versioninfo(node_t nid, const char *pkgname, int altroot)
{
    os_get_versioninfo_msg_t req;
    copy_cut(req.pkgname, sizeof(req.pkgname), pkgname);
    req.use_altroot = altroot;
    reply r;
    if (exchange(nid, OS_MSG_GET_VERSIONINFO, &req, sizeof(req), &r) != 0)
        return nullptr;
    const os_get_versioninfo_reply_msg_t *rep = static_cast<const os_get_versioninfo_reply_msg_t *>(r.buf);
    if (!well_formed(r, sizeof(*rep), r.len >= static_cast<int>(sizeof(*rep)) ? &rep->len : nullptr)) {
        drop(&r);
        return nullptr;
    }
    // The received text is counted, not terminated, so it is copied with room for a NUL. The
    // caller frees the copy.
    char *out = static_cast<char *>(malloc_or_die(static_cast<size_t>(rep->len) + 1));
    memcpy(out, rep->output, static_cast<size_t>(rep->len));
    out[rep->len] = '\0';
    drop(&r);
    return out;
}

os_get_ide_state_reply_msg_t *os_get_ide_state(node_t nid)
{
    reply r;
    if (exchange_fixed(nid, OS_MSG_GET_IDE_STATE, nullptr, 0, sizeof(os_get_ide_state_reply_msg_t), &r) != 0)
        return nullptr;
    os_get_ide_state_reply_msg_t *rep = static_cast<os_get_ide_state_reply_msg_t *>(r.buf);
    // The strings come from outside, so each field is terminated in place before the record is
    // handed to the caller, who frees it.
    rep->tzfile[sizeof(rep->tzfile) - 1] = '\0';
    rep->qor_vvadmin[sizeof(rep->qor_vvadmin) - 1] = '\0';
    rep->online_flag[sizeof(rep->online_flag) - 1] = '\0';
    return rep;
}

/* ---- composite operations ---- */

int fs_send_file(node_t nid, const char *fromname, const char *toname, char *errtxt)
{
    // Cleared first, so the text is empty when opening or examining the source fails; those errors
    // are told by the returned errno alone.
    if (errtxt != nullptr)
        errtxt[0] = '\0';
    int fd = open(fromname, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        return err;
    }
    // sizeof counts the suffix's terminator: a 4-character name with a 5-character suffix needs 4
    // + 6 = 10 bytes.
    size_t n = strlen(toname) + sizeof(FS_TRANS_SUFFIX);
    char *tmpname = static_cast<char *>(malloc_or_die(n));
    snprintf(tmpname, n, "%s%s", toname, FS_TRANS_SUFFIX);

    // The mask strips the file type and keeps the permission, set-id and sticky bits: 0100644 is
    // sent as 0644.
    int err = send_chunks(nid, fd, st.st_mode & 07777, tmpname, toname, errtxt);
    // The removal's own result is ignored, so the caller sees the error that stopped the transfer.
    if (err != 0)
        fs_rm_file(nid, tmpname, 0);
    free(tmpname);
    close(fd);
    return err;
}

int os_set_hostname_retry(void *p)
{
    // Named, so that a watcher can tell the setter from the library's other threads.
    (void)pthread_setname_np(pthread_self(), "hostname_retry");
    os_set_hostname_retry_pass_t *pass = static_cast<os_set_hostname_retry_pass_t *>(p);
    // The first attempt comes without delay, and up to 1800 more follow, each after a sleep.
    // Success, the limit or the node going offline ends the loop.
    for (int retries = 0;
         os_set_hostname_work(pass->oshrp_nid, pass->oshrp_sernum) != 0 && retries < hostname_retries;) {
        qor_milli_sleep(hostname_retry_ms);
        retries++;
        if (!node_online(pass->oshrp_nid))
            break;
    }
    // The thread owns the record it was given, and nobody is told whether the name was finally
    // set.
    free(pass);
    return 0;
}

int os_set_hostname(node_t nid, const char *sernum)
{
    // On the heap because the detached thread goes on using it after this call has returned.
    os_set_hostname_retry_pass_t *pass =
        static_cast<os_set_hostname_retry_pass_t *>(malloc_or_die(sizeof(*pass)));
    memset(pass, 0, sizeof(*pass));
    pass->oshrp_nid = nid;
    copy_cut(pass->oshrp_sernum, sizeof(pass->oshrp_sernum), sernum);
    // Here 0 means that no thread was created, so the record is still ours to free. This function
    // reports the other way round: 0 once the thread is started, 1 on failure.
    if (qor_thread_create_detached(os_set_hostname_retry, pass) == 0) {
        free(pass);
        return 1;
    }
    return 0;
}

int os_set_hostname_old(node_t nid, int sernum)
{
    char text[OS_SERNUM_LEN];
    snprintf(text, sizeof(text), "%d", sernum);
    return os_set_hostname(nid, text);
}

} // extern "C"
