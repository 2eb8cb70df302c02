// Stands in for the platform's event-log reader (hulmad_evtlog_reader.h).
// Records are judged by sane_event_log, events rendered through the
// catalogue.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "em_render.h"
#include "em_xml.h"
#include "hulmad_evtlog_reader.h"

namespace {

// The bytes a block read asks for: a page of 32000 bytes of events takes a
// little more of the file (the prefixes), so one block usually covers it.
constexpr qor_u32 block = 40u * 1024;
// What a file record holds in front of its event; the record's length is this plus the event's
// total_len. An event that is only a header gives exactly record_min.
constexpr qor_u32 prefix = sizeof(evt_log_t) - EVT_HDR_LEN;
constexpr qor_u32 record_min = sizeof(evt_log_t);
// Sizes the record buffer below. Copying a record there relies on sane_event_log having refused a
// total_len above MAX_EVENT_LEN.
constexpr qor_u32 record_max = prefix + MAX_EVENT_LEN;

// A window of the file: the bytes from `at` on, read through the block
// reader as the records need them.
class window {
public:
    window(void *info, evt_read_fn read) : info_(info), read_(read) {}

    // Holds at least n bytes from pos (fewer at the end of the file: *got).
    // Returns the block reader's failure, or 0.
    int need(qor_u32 pos, qor_u32 n, qor_u32 *got)
    {
        // A position outside the window starts it afresh, and the end of the file must then be
        // found anew. Moving forward inside it just drops the bytes in front.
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
            // With 100 bytes held and 300 needed, this still asks for a whole block, which serves
            // the records that follow.
            qor_u32 want = std::max<qor_u32>(block, n - static_cast<qor_u32>(have));
            bytes_.resize(have + want);
            int r = read_(info_, at_ + static_cast<qor_u32>(have), bytes_.data() + have, want);
            if (r < 0) {
                // Takes back the room added for the failed read, so the window holds only bytes
                // really read.
                bytes_.resize(have);
                return r;
            }
            // A short read is kept and the loop asks for more; just a read of 0 bytes counts as
            // the end of the file.
            bytes_.resize(have + std::min<qor_u32>(static_cast<qor_u32>(r), want));
            eof_ = r == 0;
        }
        *got = static_cast<qor_u32>(std::min<size_t>(bytes_.size(), n));
        return 0;
    }
    // Valid until the next need(), which may move or drop the bytes.
    const qor_u8 *data() const { return bytes_.data(); }

private:
    void *info_;
    evt_read_fn read_;
    // File position of the first byte held.
    qor_u32 at_ = 0;
    std::vector<qor_u8> bytes_;
    bool eof_ = false;
};

int read_failed(char *errbuf, qor_u32 pos, int r)
{
    snprintf(errbuf, EVT_READER_ERRLEN, "Unable to read the event log at position %u (error %d)", pos, -r);
    return 1;
}

// In order: refused by sane_event_log, the file ends inside the record, or the next position would
// not fit 32 bits.
enum class fault { damaged, cut, beyond };

int damaged_at(char *errbuf, int *damaged, fault f, qor_u32 pos)
{
    *damaged = 1;
    if (f == fault::damaged)
        snprintf(errbuf, EVT_READER_ERRLEN, "Damaged event log record at position %u", pos);
    else if (f == fault::cut)
        snprintf(errbuf, EVT_READER_ERRLEN, "Event log record at position %u is cut short", pos);
    else
        snprintf(errbuf, EVT_READER_ERRLEN, "Event log record at position %u ends beyond 4 GiB", pos);
    return 1;
}

} // namespace

extern "C" {

// Returns 1 with a text on failure. A 0 has three meanings: the file's end leaves *next_pos and
// *complete at 0, a handler that stops sets *next_pos to its record, and an event later than end
// also sets *complete.
int evt_process_eventlog(void *info, evt_time_t start, evt_time_t end, qor_u32 pos, evt_read_fn read,
                         evt_handler_fn handler, char *errbuf, int, qor_u32 *next_pos, int *complete,
                         int *damaged)
{
    *next_pos = 0;
    *complete = 0;
    *damaged = 0;
    errbuf[0] = '\0';
    window w(info, read);
    union {
        evt_log_t log;
        qor_u8 bytes[record_max];
    } rec; // one record, aligned, zeros behind its event
    for (qor_u32 cur = pos;;) {
        qor_u32 got = 0;
        if (int r = w.need(cur, record_min, &got); r < 0)
            return read_failed(errbuf, cur, r);
        if (got == 0)
            return 0; // the end of the file
        if (got < record_min)
            return damaged_at(errbuf, damaged, fault::cut, cur);
        // The fixed part comes first, because the full length is known only from its total_len.
        memcpy(&rec.log, w.data(), sizeof(rec.log));
        if (!sane_event_log(&rec.log))
            return damaged_at(errbuf, damaged, fault::damaged, cur);
        qor_u32 len = prefix + rec.log.event.total_len;
        if (int r = w.need(cur, len, &got); r < 0)
            return read_failed(errbuf, cur, r);
        if (got < len)
            return damaged_at(errbuf, damaged, fault::cut, cur);
        evt_time_t t = rec.log.event.evt_time;
        // Takes the records to be in time order: the first one past end finishes the whole read.
        if (end != 0 && t > end) {
            *complete = 1;
            *next_pos = cur;
            return 0;
        }
        if (start == 0 || t >= start) {
            memcpy(rec.bytes, w.data(), len);
            // Clears what a longer record before this one left in the buffer.
            memset(rec.bytes + len, 0, sizeof(rec.bytes) - len);
            if (handler(info, &rec.log) == 1) {
                *next_pos = cur;
                return 0;
            }
        }
        // Tested before the addition, which would wrap to a low position: for a len of 100, the
        // highest cur that passes is 4294967195.
        if (cur > UINT32_MAX - len)
            return damaged_at(errbuf, damaged, fault::beyond, cur);
        cur += len;
    }
}

// Returns the length written without the NUL, or -1 for another format, for no room, or for an
// event that does not fit whole.
int ef_print_evt(int format, evt_t *e, qor_u32 alertid, char *buf, int room)
{
    if (format != 1 || room <= 0)
        return -1;
    char type_key[128], message[MAX_EVT_DATA_STRLEN];
    evt_type_data_to_xml(e, message);
    message[MAX_EVT_DATA_STRLEN - 1] = '\0';
    // A key that cannot be escaped is left empty, and the event is still written.
    if (em_xml_escape(type_key, sizeof(type_key), evt_type_to_type_string(e->type)) < 0)
        type_key[0] = '\0';
    int n = snprintf(buf, static_cast<size_t>(room),
                     "<Event>\n<Id>%u</Id>\n<Node>%u</Node>\n<Incarnation>%" PRIu64 "</Incarnation>\n"
                     "<Time>%u.%06u</Time>\n<Severity>%d</Severity>\n<Class>%u</Class>\n<Type>%d</Type>\n"
                     "<TypeKey>%s</TypeKey>\n<Tier>%u</Tier>\n<AlertId>%u</AlertId>\n<Length>%u</Length>\n"
                     "<Message>%s</Message>\n</Event>\n",
                     e->evt_id.id, e->evt_id.nid, e->evt_id.eincn, static_cast<qor_u32>(e->evt_time >> 32),
                     static_cast<qor_u32>(e->evt_time & 0xFFFFFFFFu), e->severity, e->evt_class, e->type,
                     type_key, e->evt_tier, alertid, e->total_len, message);
    // snprintf returns the length it needed, so n equal to room already means a cut text. The part
    // written is taken back.
    if (n < 0 || n >= room) {
        buf[0] = '\0';
        return -1;
    }
    return n;
}

int evt_is_internal_event(evt_t *e)
{
    // The external bit wins: an event with both bits set is not internal and is shown to everyone.
    return (e->evt_class & EVT_EXT_CLASS) == 0 && (e->evt_class & EVT_DEBUG_CLASS) != 0;
}

} // extern "C"
