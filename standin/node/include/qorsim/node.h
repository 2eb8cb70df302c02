/*
 * What a simulated node's parts share: the socket on which qorsim-init
 * takes a node's host-name changes, the bounds of a host name and of the
 * captured output of an exec, and the messages between qorsimd and the
 * qorsim-init of a node.
 *
 * Channel (a stream socket pair, qorsim-init's descriptor 3): each message
 * is a 32-bit little-endian length, then that many bytes of fields, each
 * ended by a NUL except the last, which runs to the end and may hold any
 * byte. The first field names the message:
 *
 *   qorsimd → init   online
 *                    exec ID TIMEOUT_S DETACH ARGC ARGV… ENVC ENV… STDIN
 *                    kill PID SIG
 *                    hostname NAME
 *   init → qorsimd   started ID PID HOST_PID (an exec's pids in the node and on the host)
 *                    exit ID STATUS OUTPUT   (128 + signal for a signal)
 *                    failed ID WHY
 *                    hostname NAME
 *                    journal WHAT TEXT
 */
#ifndef QORSIM_NODE_H
#define QORSIM_NODE_H

#define QORSIM_INIT_SOCKET     "/run/qorsim-init.sock"
#define QORSIM_HOSTNAME_MAX    64
#define QORSIM_EXEC_OUTPUT_MAX (1u << 20)
#define QORSIM_CHANNEL_MAX     (8u << 20)

#ifdef __cplusplus
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qorsim::node {

inline std::string encode(const std::vector<std::string> &fields)
{
    std::string body;
    for (size_t i = 0; i < fields.size(); i++) {
        if (i)
            body += '\0';
        body += fields[i];
    }
    uint32_t n = static_cast<uint32_t>(body.size());
    std::string out(reinterpret_cast<const char *>(&n), 4);
    return out + body;
}

/* The fields of one message body; the last one takes the rest when
 * `last_raw` is the number of NUL-ended fields before it. */
inline std::vector<std::string> decode(const std::string &body, size_t last_raw = SIZE_MAX)
{
    std::vector<std::string> f;
    size_t p = 0;
    while (p <= body.size()) {
        if (f.size() == last_raw) {
            f.push_back(body.substr(p));
            break;
        }
        size_t z = body.find('\0', p);
        if (z == std::string::npos) {
            f.push_back(body.substr(p));
            break;
        }
        f.push_back(body.substr(p, z - p));
        p = z + 1;
    }
    return f;
}

/* Splits complete messages off the front of buf; false on a length over
 * the bound. */
inline bool take_messages(std::string &buf, std::vector<std::string> &bodies)
{
    while (buf.size() >= 4) {
        uint32_t n;
        memcpy(&n, buf.data(), 4);
        if (n > QORSIM_CHANNEL_MAX)
            return false;
        if (buf.size() < 4 + static_cast<size_t>(n))
            break;
        bodies.push_back(buf.substr(4, n));
        buf.erase(0, 4 + static_cast<size_t>(n));
    }
    return true;
}

} // namespace qorsim::node
#endif

#endif
