/*
 * IPv4 text of the portable interface and the probe of a listening port.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include "osdep_internal.h"

namespace {

// Converts IPv4 addresses between text and network byte order, tells the family of an address
// text, and tries a TCP connect to see whether a port accepts. The probe relies on the family test
// and gives false for bad arguments, failed calls and timeouts alike. The text from qor_in_ntoa
// has to be used or copied before the next call overwrites it.
char ntoa_buf[16]; /* shared by every caller, as the interface says */

} // namespace

extern "C" {

char *qor_in_ntoa(qor_u32 inet_adr)
{
    unsigned char b[4];
    // Bytes are taken in memory order, so the first byte of a network-order address prints first
    // on any host.
    memcpy(b, &inet_adr, sizeof(b));
    snprintf(ntoa_buf, sizeof(ntoa_buf), "%d.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return ntoa_buf;
}

qor_u32 qor_in_aton(const char *ipadr)
{
    qor_u32 result = 0;
    const char *p = ipadr;
    for (int part = 0; part < 4; part++) {
        qor_u32 value = 0;
        while (*p != '\0' && *p != '.')
            value = value * 10 + static_cast<qor_u32>(*p++ - '0');
        if (*p == '.')
            p++;
        // "10.1" ends early and its missing parts count as 0, giving 10.1.0.0. A part must not
        // exceed 255, or it spills into the one before.
        result = (result << 8) | value;
    }
    return htonl(result);
}

int qor_ip_address_type(const char *ip)
{
    unsigned char buf[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, ip, buf) == 1)
        return AF_INET;
    if (inet_pton(AF_INET6, ip, buf) == 1)
        return AF_INET6;
    return 0;
}

qor_bool qor_port_is_listening(const char *host_IP, qor_u32 host_port, int timeout)
{
    int family = qor_ip_address_type(host_IP);
    // The port is checked before the cast to 16 bits, where 65616 would turn into 80.
    if (family == 0 || host_port >= 65536)
        return false;

    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;

    struct sockaddr_storage ss;
    socklen_t sslen;
    memset(&ss, 0, sizeof(ss));
    if (family == AF_INET) {
        struct sockaddr_in *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons((qor_u16)host_port);
        // The text already parsed as this family above, so the result needs no check.
        inet_pton(AF_INET, host_IP, &sin->sin_addr);
        sslen = sizeof(*sin);
    } else {
        struct sockaddr_in6 *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons((qor_u16)host_port);
        inet_pton(AF_INET6, host_IP, &sin6->sin6_addr);
        sslen = sizeof(*sin6);
    }

    bool listening = false;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&ss), sslen) == 0) {
        listening = true;
    } else if (errno == EINPROGRESS) {
        struct pollfd pfd = {fd, POLLOUT, 0};
        // The timeout is in seconds; 0 or less looks once without waiting.
        int ms = timeout > 0 ? timeout * 1000 : 0;
        if (poll(&pfd, 1, ms) == 1 && (pfd.revents & POLLOUT) != 0) {
            int err = 0;
            socklen_t len = sizeof(err);
            /* Writable also after a refused connect: ask for the outcome. */
            listening = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    close(fd);
    return listening;
}

} // extern "C"
