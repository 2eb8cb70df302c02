// The link stress test (codes 7 and 8): a sender that writes 16384-byte
// blocks of random words to port 3492 of its destination and reads each
// back, and a receiver that echoes what it reads.  Both threads start at
// the first start request, so an idle daemon opens no port.
//
// Sender states (rc_stress_mtx guards every rc_stress_ variable):
//   parked  --rc_stress_start-->  running   (rc_stress_proceed set)
//   running --rc_stress_stop / a transfer error-->  parked
//   running --rc_stress_start-->  parked, then running towards the new dst
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "fs_request.h"
#include "hulmad_start.h"
#include "qor_lock.h"
#include "qor_node_utils.h"

using hulmad::fs_request;

namespace {

// Pause after a failed connection. The request stays set meanwhile, so the sender tries again by
// itself.
constexpr int retry_seconds = 5;
constexpr int backlog = 8;

qor_mutex_t rc_stress_mtx = QOR_MUTEX_INITIALIZER;
qor_cv_t rc_stress_cv;
// The wish, set by a start and cleared by a stop, a restart or a transfer error; rc_stress_running
// tells what the sender is really doing.
int rc_stress_proceed;
// Nonzero while the sender sits in its wait inside park(); a restart waits for this before it
// changes the destination.
int rc_stress_waiting;
// Held by one rc_stress_start at a time, because waiting on the condition variable releases the
// mutex and would let a second start in.
int rc_stress_restarting;
int rc_stress_running; // the sender thread exists and is not parked
char rc_stress_dst[OS_STRESS_DST_LEN + 1];
// Counts blocks in both directions: one round trip adds 2, which is 32768 bytes.
qor_u32 rc_stress_transfer_count;
time_t rc_stress_transfer_start;
// Zero while the sender runs; the status call then reports the current time instead.
time_t rc_stress_transfer_stop;
int rc_stress_haserror;
char rc_stress_error[OS_ERRMSG_LEN];

/* Records a connection error; called with the mutex held. */
void set_error(const char *call, const char *why)
{
    snprintf(rc_stress_error, sizeof(rc_stress_error), "%s(): %s", call, why);
    rc_stress_haserror = 1;
}

void record_error(const char *call, const char *why)
{
    qor::mutex_guard g(&rc_stress_mtx);
    set_error(call, why);
}

/* Waits, parked, until told to proceed; the destination to use. */
void park(char *dst)
{
    // The request is tested before the first wait, so a start made before this thread gets here is
    // not lost. After a failed connection the request is still set, and the call returns at once
    // with the latest destination.
    qor::mutex_guard g(&rc_stress_mtx);
    while (!rc_stress_proceed) {
        rc_stress_running = 0;
        rc_stress_transfer_stop = time(nullptr);
        rc_stress_waiting = 1;
        // Wakes a restart that is waiting for the sender to park.
        qor_cv_broadcast(&rc_stress_cv);
        qor_cv_wait(&rc_stress_cv, &rc_stress_mtx);
        rc_stress_waiting = 0;
    }
    rc_stress_running = 1;
    rc_stress_transfer_stop = 0;
    // The copy lets the sender use the address without holding the mutex while a later start
    // rewrites the shared one.
    memcpy(dst, rc_stress_dst, sizeof(rc_stress_dst));
}

bool proceeding()
{
    qor::mutex_guard g(&rc_stress_mtx);
    return rc_stress_proceed != 0;
}

/* A transfer error: recorded, and the sender parks. */
void transfer_failed(const char *call, const char *why)
{
    // Error and request change under one lock, so a status call cannot see one without the other.
    // A failed connection, by contrast, leaves the request set.
    qor::mutex_guard g(&rc_stress_mtx);
    set_error(call, why);
    rc_stress_proceed = 0;
}

void count_block()
{
    qor::mutex_guard g(&rc_stress_mtx);
    rc_stress_transfer_count++;
}

/* A connected socket to dst port 3492, or -1 after recording why. */
int connect_to(const char *dst)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        record_error("socket", strerror(errno));
        return -1;
    }
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(RC_STRESS_PORT);
    if (inet_pton(AF_INET, dst, &a.sin_addr) != 1) {
        // inet_pton returns 0 for malformed text without setting errno, so a value is supplied for
        // the message below.
        errno = EINVAL;
    } else if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0) {
        return fd;
    }
    record_error("connect", strerror(errno));
    close(fd);
    return -1;
}

/* Writes the block and reads it back while told to proceed. */
void transfer(int fd, const std::vector<char> &block)
{
    std::vector<char> back(RC_STRESS_BLOCK);
    // The request is checked once per round trip and the mutex is not held during socket calls, so
    // a stop takes effect after the current block has come back.
    while (proceeding()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE could end the
        // whole daemon.
        ssize_t n = send(fd, block.data(), block.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            transfer_failed("write", n == 0 ? "Remote closed unexpectedly." : strerror(errno));
            return;
        }
        count_block();
        // TCP may deliver the block in pieces, so reading goes on until the full length is back.
        // The contents are not compared.
        for (size_t got = 0; got < block.size();) {
            ssize_t m = read(fd, back.data() + got, back.size() - got);
            if (m <= 0) {
                transfer_failed("read", m == 0 ? "Remote closed unexpectedly." : strerror(errno));
                return;
            }
            got += static_cast<size_t>(m);
        }
        count_block();
    }
}

/* A listening socket on port 3492 of every local address, or -1 after
 * logging and recording why. */
int listen_socket()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_message(1, "rc_stress_receiver: socket(): %s\n", strerror(errno));
        record_error("socket", strerror(errno));
        return -1;
    }
    int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(RC_STRESS_PORT);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, backlog) != 0) {
        log_message(1, "rc_stress_receiver: bind(): %s\n", strerror(errno));
        record_error("bind", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

/* Echoes what a connection sent; false once it is done. */
bool echo(int fd, std::vector<char> &buf)
{
    // Handles one read per call, of at most a block, so the poll loop can turn to other
    // connections between pieces.
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0)
        return false;
    for (ssize_t off = 0; off < n;) {
        ssize_t w = send(fd, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        off += w;
    }
    return true;
}

} // namespace

extern "C" {

// Sender thread: fills one block, then repeats park, route, connect and transfer for the life of
// the process.
int rc_stress_work(void *arg)
{
    (void)arg;
    std::vector<char> block(RC_STRESS_BLOCK);
    srandom(static_cast<unsigned>(time(nullptr)));
    for (size_t i = 0; i + 4 <= block.size(); i += 4) {
        qor_u32 w = static_cast<qor_u32>(random());
        memcpy(block.data() + i, &w, 4);
    }
    char dst[sizeof(rc_stress_dst)];
    for (;;) {
        park(dst);
        configure_rc_routing(RC_STRESS_ROUTE_PORT, dst);
        int fd = connect_to(dst);
        if (fd < 0) {
            // The mutex is free during this sleep, but a restart made now waits until the sleep
            // ends and the sender parks.
            sleep(retry_seconds);
            continue;
        }
        {
            qor::mutex_guard g(&rc_stress_mtx);
            // An earlier error stays visible until a connection succeeds; the measured time also
            // begins here, not at the request.
            rc_stress_haserror = 0;
            rc_stress_transfer_start = time(nullptr);
        }
        transfer(fd, block);
        close(fd);
    }
}

int rc_stress_receiver(void *arg)
{
    (void)arg;
    int lfd = listen_socket();
    if (lfd < 0)
        return 1;
    std::vector<struct pollfd> fds = {{lfd, POLLIN, 0}};
    std::vector<char> buf(RC_STRESS_BLOCK);
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        // Runs backwards so that erasing an entry does not shift those still to visit, and stops
        // before index 0, the listener. With 3 entries it visits 2, then 1.
        for (size_t i = fds.size(); i-- > 1;)
            if (fds[i].revents != 0 && !echo(fds[i].fd, buf)) {
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
            }
        // Accepting comes after the echo pass because push_back adds an entry that poll has not
        // yet filled in.
        if (fds[0].revents & POLLIN) {
            int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                log_message(1, "rc_stress_receiver: accept(): %s\n", strerror(errno));
            else
                fds.push_back({c, POLLIN, 0});
        }
    }
}

void init_rc_stress(void)
{
    // The condition variable must be ready before the sender thread starts, since park() uses it.
    qor_cv_init(&rc_stress_cv);
    crthread_detached(rc_stress_work, nullptr, "rc_stress_work");
    crthread_detached(rc_stress_receiver, nullptr, "rc_stress_receiver");
}

void rc_stress_start(const char *dst)
{
    static std::once_flag once;
    // Runs before the mutex is taken; concurrent first callers wait here until both threads have
    // been created.
    std::call_once(once, init_rc_stress);
    qor::mutex_guard g(&rc_stress_mtx);
    while (rc_stress_restarting)
        qor_cv_wait(&rc_stress_cv, &rc_stress_mtx);
    rc_stress_restarting = 1;
    // A running sender must park before the destination and counter change, or blocks sent to the
    // old address would be counted for the new one. This call blocks until then.
    if (rc_stress_running) {
        rc_stress_proceed = 0;
        while (!rc_stress_waiting)
            qor_cv_wait(&rc_stress_cv, &rc_stress_mtx);
    }
    snprintf(rc_stress_dst, sizeof(rc_stress_dst), "%.*s", OS_STRESS_DST_LEN, dst);
    rc_stress_transfer_count = 0;
    rc_stress_proceed = 1;
    rc_stress_restarting = 0;
    qor_cv_broadcast(&rc_stress_cv);
}

void rc_stress_stop(void)
{
    qor::mutex_guard g(&rc_stress_mtx);
    // Returns without waiting for the sender to park. Before the first start it just clears a flag
    // that is already zero.
    rc_stress_proceed = 0;
}

void rc_stress_getstatus(time_t *start, time_t *stop, qor_u64 *bytes, char *err)
{
    time_t now = time(nullptr);
    qor::mutex_guard g(&rc_stress_mtx);
    *start = rc_stress_transfer_start != 0 ? rc_stress_transfer_start : now - 1;
    *stop = rc_stress_transfer_stop != 0 ? rc_stress_transfer_stop : now;
    // Keeps the interval at least one second long, so a rate can be computed from it: start 100
    // and stop 100 give stop 101.
    if (*start >= *stop)
        *stop = *start + 1;
    *bytes = static_cast<qor_u64>(rc_stress_transfer_count) * RC_STRESS_BLOCK;
    snprintf(err, OS_ERRMSG_LEN, "%s", rc_stress_haserror ? rc_stress_error : "");
}

void process_os_rc_stress_startstop(ulvipc_msg_t *msg, void *data)
{
    fs_request r(msg, data);
    // The extra zero byte ends the string even when the request fills the whole field. A request
    // too short for the field leaves it empty and therefore means stop.
    char dst[OS_STRESS_DST_LEN + 1] = {};
    if (r.holds(OS_STRESS_DST_LEN))
        memcpy(dst, r.data, OS_STRESS_DST_LEN);
    if (dst[0] != '\0')
        rc_stress_start(dst);
    else
        rc_stress_stop();
    os_rc_stress_startstop_reply_t rep;
    memset(&rep, 0, sizeof(rep));
    r.reply(&rep, sizeof(rep));
}

void process_os_rc_stress_status(ulvipc_msg_t *msg, void *data)
{
    fs_request r(msg, data);
    os_rc_stress_status_reply_t rep;
    memset(&rep, 0, sizeof(rep));
    time_t start, stop;
    rc_stress_getstatus(&start, &stop, &rep.bytes, rep.connection_error);
    rep.start = start;
    rep.stop = stop;
    r.reply(&rep, sizeof(rep));
}

} // extern "C"
