/*
 * The simulated event log: its writer and the platform's reader over it
 * (layouts and contracts in qorsim/evtlog.h and qorsim/evtlog_reader.h).
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qorsim/evtlog_reader.h"

namespace {

// The bytes a block read asks for: a page of 32000 bytes of events takes a
// little more of the file (the prefixes), so one block usually covers it.
constexpr uint32_t block = 40u * 1024;
// The least that must be read to learn a record's total_len, and from it the record's full size.
constexpr uint32_t record_min = QORSIM_EVTLOG_PREFIX + QORSIM_EVT_HDR;

// Must pass before total_len is used: its bounds keep the record size sane and make each step of
// the reader move forward.
bool sound(const qorsim_evt_log_t &l)
{
    const qorsim_evt_t &e = l.event;
    // The class mask keeps bits 0 to 10 and 15, so 0x8805 is compared as 0x8005 (32773) and
    // passes, while 0x8006 fails.
    return l.magic == QORSIM_EVTLOG_MAGIC && l.version == QORSIM_EVTLOG_VERSION && e.type >= 1 &&
           e.type < QORSIM_EVT_TYPE_LIMIT && e.severity >= 0 && e.severity <= 6 && e.ordering <= 5 &&
           (e.evt_class & 0x87FFu) <= 32773u && e.evt_id.nid < 8 && e.total_len >= QORSIM_EVT_HDR &&
           e.total_len <= QORSIM_EVTLOG_EVENT_MAX;
}

// A window of the file: the bytes from `at` on, read through the block
// reader as the records need them.
class window {
public:
    window(void *info, qorsim_evtlog_read_fn read) : info_(info), read_(read) {}

    // Holds at least n bytes from pos (fewer at the end of the file: *got).
    // Returns the block reader's failure, or 0.
    int need(uint32_t pos, uint32_t n, uint32_t *got)
    {
        // A position outside the window starts a new one. Inside it, the bytes before pos are
        // dropped, so that data() starts at pos in both cases.
        if (pos < at_ || pos > at_ + bytes_.size()) {
            at_ = pos;
            bytes_.clear();
            eof_ = false;
        } else if (pos > at_) {
            bytes_.erase(bytes_.begin(), bytes_.begin() + (pos - at_));
            at_ = pos;
        }
        while (bytes_.size() < n && !eof_) {
            size_t have = bytes_.size();
            // Asks for at least a whole block: with 60 bytes held and 100 needed it still reads
            // 40960, which serves the following records too.
            uint32_t want = std::max<uint32_t>(block, n - static_cast<uint32_t>(have));
            bytes_.resize(have + want);
            int r = read_(info_, at_ + static_cast<uint32_t>(have), bytes_.data() + have, want);
            if (r < 0) {
                // Drops the tail that was never filled, so the window holds only bytes of the
                // file.
                bytes_.resize(have);
                return r;
            }
            // A short read is no end of file; the loop asks again from where it stopped. Only a
            // read of 0 bytes sets eof_.
            bytes_.resize(have + std::min<uint32_t>(static_cast<uint32_t>(r), want));
            eof_ = r == 0;
        }
        *got = static_cast<uint32_t>(std::min<size_t>(bytes_.size(), n));
        return 0;
    }
    // Valid until the next need(), which may move or drop the bytes.
    const uint8_t *data() const { return bytes_.data(); }

private:
    void *info_;
    qorsim_evtlog_read_fn read_;
    uint32_t at_ = 0;
    std::vector<uint8_t> bytes_;
    bool eof_ = false;
};

} // namespace

extern "C" {

// Returns the bytes written, or 0 with out untouched when total_len is out of range or room is too
// small. total_len counts header and payload but not the prefix.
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
    size_t rest = e->total_len - QORSIM_EVT_HDR;
    // Without a payload the rest is zero-filled, so the record still has the length its header
    // declares.
    if (payload != nullptr)
        memcpy(p + sizeof(l), payload, rest);
    else
        memset(p + sizeof(l), 0, rest);
    return len;
}

int qorsim_evtlog_append(const char *path, uint32_t alertid, const qorsim_evt_t *e, const void *payload)
{
    // The same bounds as in the encoder, which therefore cannot return 0 for the buffer sized
    // here.
    if (e->total_len < QORSIM_EVT_HDR || e->total_len > QORSIM_EVTLOG_EVENT_MAX)
        return -EINVAL;
    std::vector<uint8_t> rec(QORSIM_EVTLOG_PREFIX + e->total_len);
    qorsim_evtlog_encode(alertid, e, payload, rec.data(), rec.size());
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return -errno;
    // One write under O_APPEND puts the whole record at the current end of the file.
    ssize_t n = write(fd, rec.data(), rec.size());
    // errno is saved before close() can change it. A short write sets none and is reported as EIO.
    int err = n < 0 ? errno : 0;
    close(fd);
    return n == static_cast<ssize_t>(rec.size()) ? 0 : -(err ? err : EIO);
}

// Walks the records from pos. Returns 0 at the end of the file, at the first event later than end,
// or when the handler returns 1; a read error or a damaged record returns 1 with text in errbuf.
// *next_pos stays 0 unless the walk stopped early at a record.
int evt_process_eventlog(void *info, uint64_t start, uint64_t end, uint32_t pos, qorsim_evtlog_read_fn read,
                         qorsim_evtlog_handler_fn handler, char *errbuf, int, uint32_t *next_pos,
                         int *complete, int *damaged)
{
    *next_pos = 0;
    *complete = 0;
    *damaged = 0;
    errbuf[0] = '\0';
    window w(info, read);
    std::vector<uint64_t> rec; // aligned copy of one record
    for (uint32_t cur = pos;;) {
        uint32_t got = 0;
        if (int r = w.need(cur, record_min, &got); r < 0) {
            snprintf(errbuf, QORSIM_EVTLOG_ERR_LEN, "Unable to read the event log at position %u (error %d)",
                     cur, -r);
            return 1;
        }
        if (got == 0)
            return 0; // the end of the file
        qorsim_evt_log_t head;
        if (got == record_min)
            memcpy(&head, w.data(), sizeof(head));
        // got falls below record_min only at the end of the file, so a leftover piece is damage.
        // The test order keeps sound() from seeing an unfilled head.
        if (got < record_min || !sound(head)) {
            *damaged = 1;
            snprintf(errbuf, QORSIM_EVTLOG_ERR_LEN, "Damaged event log record at position %u", cur);
            return 1;
        }
        uint32_t len = QORSIM_EVTLOG_PREFIX + head.event.total_len;
        // The same position again, so the window only grows to the full record.
        if (int r = w.need(cur, len, &got); r < 0 || got < len) {
            if (r < 0) {
                snprintf(errbuf, QORSIM_EVTLOG_ERR_LEN,
                         "Unable to read the event log at position %u (error %d)", cur, -r);
            } else {
                *damaged = 1;
                snprintf(errbuf, QORSIM_EVTLOG_ERR_LEN, "Event log record at position %u is cut short", cur);
            }
            return 1;
        }
        uint64_t t = head.event.evt_time;
        // An end or start of 0 means no bound. The walk stops at the first later event without
        // looking at the records behind it.
        if (end != 0 && t > end) {
            *complete = 1;
            *next_pos = cur;
            return 0;
        }
        if (start == 0 || t >= start) {
            // Rounds up to whole 8-byte words: a record of 101 bytes takes 13 words.
            rec.resize((len + 7) / 8);
            memcpy(rec.data(), w.data(), len);
            if (handler(info, reinterpret_cast<qorsim_evt_log_t *>(rec.data())) == 1) {
                *next_pos = cur;
                return 0;
            }
        }
        // Keeps cur from wrapping to the start of the file: at 4294967000 a record of 400 bytes is
        // refused, as UINT32_MAX - 400 is 4294966895. The handler may already have had this
        // record.
        if (cur > UINT32_MAX - len) {
            *damaged = 1;
            snprintf(errbuf, QORSIM_EVTLOG_ERR_LEN, "Event log record at position %u ends beyond 4 GiB", cur);
            return 1;
        }
        cur += len;
    }
}

int ef_print_evt(int format, const qorsim_evt_t *e, uint32_t alertid, char *buf, int room)
{
    if (format != 1 || room <= 0)
        return -1;
    // The upper half of evt_time prints as seconds and the lower half as a six-digit fraction:
    // 0x0000000500000007 becomes 5.000007.
    int n = snprintf(buf, static_cast<size_t>(room),
                     "<Event>\n<Id>%u</Id>\n<Node>%u</Node>\n<Incarnation>%" PRIu64 "</Incarnation>\n"
                     "<Time>%u.%06u</Time>\n<Severity>%d</Severity>\n<Class>%u</Class>\n<Type>%d</Type>\n"
                     "<Tier>%u</Tier>\n<AlertId>%u</AlertId>\n<Length>%u</Length>\n</Event>\n",
                     e->evt_id.id, e->evt_id.nid, e->evt_id.eincn, static_cast<uint32_t>(e->evt_time >> 32),
                     static_cast<uint32_t>(e->evt_time & 0xFFFFFFFFu), e->severity, e->evt_class, e->type,
                     e->evt_tier, alertid, e->total_len);
    // snprintf() returns the length it needed, so n == room already means a cut text. The caller
    // then gets an empty string, not half an event.
    if (n < 0 || n >= room) {
        buf[0] = '\0';
        return -1;
    }
    return n;
}

int evt_is_internal_event(const qorsim_evt_t *e)
{
    // The external bit wins: an event with both bits set is not internal.
    return (e->evt_class & QORSIM_EVT_EXT_CLASS) == 0 && (e->evt_class & QORSIM_EVT_DEBUG_CLASS) != 0;
}

} // extern "C"
