/*
 * One request on the simulator's control socket: a command line out, the
 * first answer line back, within a time limit.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qorsim/util.h"

namespace qorsim::util {

namespace {

// Monotonic time, so that setting the system clock cannot stretch or cut short a running wait.
int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Lets each error path report and return the empty answer in one statement; err may be null.
std::string failed(std::string *err, std::string why)
{
    if (err)
        *err = std::move(why);
    return {};
}

} // namespace

std::string control_request(const std::string &socket_path, const std::string &line, int timeout_ms,
                            std::string *err)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A path that fills sun_path exactly is refused too, since the copy below includes the
    // terminating NUL.
    if (socket_path.size() >= sizeof(sa.sun_path))
        return failed(err, "path too long: " + socket_path);
    memcpy(sa.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return failed(err, std::string("socket: ") + strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        // The text is built before close(), which may change errno.
        std::string why = "cannot reach " + socket_path + ": " + strerror(errno);
        ::close(fd);
        return failed(err, why);
    }
    std::string out = line + "\n";
    for (size_t done = 0; done < out.size();) {
        // send() may take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the program.
        ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::string why = std::string("send: ") + strerror(errno);
            ::close(fd);
            return failed(err, why);
        }
        done += static_cast<size_t>(n);
    }
    // One end time for all reads, so an answer arriving in pieces cannot renew the limit; -1 means
    // no limit.
    int64_t end = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    std::string answer;
    char buf[65536];
    while (answer.find('\n') == std::string::npos) {
        // With 500 ms allowed and 200 gone, poll waits 300. Past the end it waits 0, which still
        // picks up data already there.
        int wait = end < 0 ? -1 : static_cast<int>(std::max<int64_t>(end - now_ms(), 0));
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t nl = answer.find('\n');
    // Timeout, error and early close all end here; a partial line is dropped.
    if (nl == std::string::npos)
        return failed(err, "no answer");
    return answer.substr(0, nl);
}

} // namespace qorsim::util
