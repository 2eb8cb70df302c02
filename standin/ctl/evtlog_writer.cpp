/*
 * The simulated event log's writer (layout and contract in qorsim/evtlog.h).
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "qorsim/evtlog.h"

extern "C" {

// Returns the record's length, or 0 with nothing written when total_len is out of range or room is
// too small.
size_t qorsim_evtlog_encode(uint32_t alertid, const qorsim_evt_t *e, const void *payload, void *out,
                            size_t room)
{
    if (e->total_len < QORSIM_EVT_HDR || e->total_len > QORSIM_EVTLOG_EVENT_MAX)
        return 0;
    size_t len = QORSIM_EVTLOG_PREFIX + e->total_len;
    if (len > room)
        return 0;
    qorsim_evt_log_t l{};
    l.magic = QORSIM_EVTLOG_MAGIC;
    l.version = QORSIM_EVTLOG_VERSION;
    l.alertid = alertid;
    l.event = *e;
    auto *p = static_cast<uint8_t *>(out);
    memcpy(p, &l, sizeof(l));
    // total_len counts the event header too, so payload must hold this many bytes; without one
    // they are zeros.
    size_t rest = e->total_len - QORSIM_EVT_HDR;
    if (payload != nullptr)
        memcpy(p + sizeof(l), payload, rest);
    else
        memset(p + sizeof(l), 0, rest);
    return len;
}

// Returns 0 or a negative errno. The record is built in memory and handed over in a single write,
// which O_APPEND places at the end of the file.
int qorsim_evtlog_append(const char *path, uint32_t alertid, const qorsim_evt_t *e, const void *payload)
{
    if (e->total_len < QORSIM_EVT_HDR || e->total_len > QORSIM_EVTLOG_EVENT_MAX)
        return -EINVAL;
    std::vector<uint8_t> rec(QORSIM_EVTLOG_PREFIX + e->total_len);
    qorsim_evtlog_encode(alertid, e, payload, rec.data(), rec.size());
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return -errno;
    ssize_t n = write(fd, rec.data(), rec.size());
    int err = n < 0 ? errno : 0;
    close(fd);
    // A short write sets no errno and is reported as EIO.
    return n == static_cast<ssize_t>(rec.size()) ? 0 : -(err ? err : EIO);
}

} // extern "C"
