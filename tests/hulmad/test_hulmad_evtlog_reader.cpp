// The event-log reader over a log file in memory: resuming, time limits,
// the judgement of damaged records, a failing block reader, and one event
// as XML through the catalogue.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "em_render.h"
#include "hulmad_evtlog_reader.h"

namespace {

// Builds an event log as a byte vector, feeds it to evt_process_eventlog through two callbacks and
// checks what comes back. The log_file is the shared state: block_read copies bytes out of it,
// while take checks each record handed over and notes its id. A test adds records, sets the read
// size, a failing position or a stopping point, then calls run, whose returned position can be
// passed in again to resume. The last test needs no log and prints single events with
// ef_print_evt. A record takes prefix + total_len bytes, prefix being what stands before the event
// header.
constexpr qor_u32 prefix = sizeof(evt_log_t) - EVT_HDR_LEN;

struct log_file {
    std::vector<qor_u8> bytes;
    qor_u32 max_read = 1u << 20; // bytes a block read gives at most
    int fail_at = -1;            // a position whose read fails
    std::vector<qor_u32> seen;   // ids the handler took
    int stop_after = -1;         // the handler stops after taking this many

    // Appends one record and returns its start. len must be at least EVT_HDR_LEN, because the copy
    // below writes sizeof(evt_log_t) bytes whatever len is. The resize may move the buffer, so a
    // pointer from at() does not outlive another add.
    qor_u32 add(qor_u32 id, qor_u64 seconds, qor_u32 len = 64)
    {
        evt_log_t l{};
        l.magic = EVT_RECORD_MAGIC;
        l.version = evt_types_version;
        l.alertid = 7;
        l.event.evt_id.id = id;
        // Seconds fill the upper 32 bits and the fraction the lower ones; run shifts its limits in
        // the same way.
        l.event.evt_time = seconds << 32;
        l.event.severity = EVT_SEV_INFO;
        l.event.evt_class = EVT_NOTIFY_CLASS;
        l.event.type = EVT_PING;
        l.event.total_len = len;
        qor_u32 at = static_cast<qor_u32>(bytes.size());
        bytes.resize(at + prefix + len, 0xA5); // a payload the handler must see whole
        memcpy(bytes.data() + at, &l, sizeof(l));
        return at;
    }
    evt_log_t *at(qor_u32 pos) { return reinterpret_cast<evt_log_t *>(bytes.data() + pos); }
};

int block_read(void *info, qor_u32 pos, void *buf, qor_u32 len)
{
    auto *f = static_cast<log_file *>(info);
    // What counts is where a read starts: one that starts below fail_at succeeds even if it runs
    // past it. The reader's message shows this error as 19.
    if (f->fail_at >= 0 && pos >= static_cast<qor_u32>(f->fail_at))
        return -19;
    if (pos >= f->bytes.size())
        return 0;
    // A short count is no end of file here, so the reader has to ask again for the rest of a
    // record; 0 is the end.
    qor_u32 n = std::min<qor_u32>({len, f->max_read, static_cast<qor_u32>(f->bytes.size() - pos)});
    memcpy(buf, f->bytes.data() + pos, n);
    return static_cast<int>(n);
}

int take(void *info, evt_log_t *r)
{
    auto *f = static_cast<log_file *>(info);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % 8, 0u);
    EXPECT_EQ(r->alertid, 7u);
    const qor_u8 *ev = reinterpret_cast<const qor_u8 *>(&r->event);
    // Beyond total_len the event must be zero up to MAX_EVENT_LEN, so that nothing of a longer
    // record read earlier shows through. For a length of 64, bytes up to 63 are 0xA5 and byte 64
    // onwards is 0.
    for (qor_u32 i = EVT_HDR_LEN; i < MAX_EVENT_LEN; i++) {
        if (ev[i] != (i < r->event.total_len ? 0xA5 : 0)) {
            ADD_FAILURE() << "event " << r->event.evt_id.id << " byte " << i;
            break;
        }
    }
    // The stop comes before the id is noted: the refused record counts as not taken, and its
    // position is the one to resume from.
    if (f->stop_after >= 0 && static_cast<int>(f->seen.size()) == f->stop_after)
        return 1;
    f->seen.push_back(r->event.evt_id.id);
    return 0;
}

struct read_result {
    int rc;
    qor_u32 next;
    int complete, damaged;
    std::string text;
};

// Takes the limits in whole seconds, 0 meaning no limit on that side.
read_result run(log_file &f, qor_u32 pos, qor_u64 start = 0, qor_u64 end = 0)
{
    read_result r{};
    // Starts non-empty so that an empty text afterwards proves the reader cleared it.
    char text[EVT_READER_ERRLEN] = "x";
    r.rc = evt_process_eventlog(&f, start << 32, end << 32, pos, block_read, take, text, 1, &r.next,
                                &r.complete, &r.damaged);
    r.text = text;
    return r;
}

TEST(EventLogReader, ResumesWhereTheHandlerStoppedAndEndsAtZero)
{
    log_file f;
    f.max_read = 100; // records come across block reads
    for (qor_u32 i = 1; i <= 5; i++)
        f.add(i, 1000 + i);
    // Two records of prefix + 64 bytes lie before the third one.
    qor_u32 third = 2 * (prefix + 64);
    f.stop_after = 2;
    read_result a = run(f, 0);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.next, third);
    EXPECT_EQ(a.complete, 0);
    EXPECT_EQ(a.text, "");
    // seen still holds two ids, so a stop_after of 2 would refuse the third record again at once.
    f.stop_after = -1;
    read_result b = run(f, a.next);
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.next, 0u);
    EXPECT_EQ(b.complete, 0);
    EXPECT_EQ(f.seen, (std::vector<qor_u32>{1, 2, 3, 4, 5}));
}

TEST(EventLogReader, TimeLimitsPassOverEarlierRecordsAndCompleteAtALaterOne)
{
    log_file f;
    qor_u32 pos4 = 0;
    for (qor_u32 i = 1; i <= 5; i++) {
        qor_u32 p = f.add(i, 1000 + i);
        if (i == 4)
            pos4 = p;
    }
    // Both limits are inclusive: 1002 and 1003 are taken, 1001 is passed over, and 1004 ends the
    // read. next then points at that record rather than at 0, since the end of the log was not
    // reached.
    read_result r = run(f, 0, 1002, 1003);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(f.seen, (std::vector<qor_u32>{2, 3}));
    EXPECT_EQ(r.complete, 1);
    EXPECT_EQ(r.next, pos4);
}

TEST(EventLogReader, TheLongestEventComesWholeAndADamagedRecordEndsTheRead)
{
    struct {
        const char *what;
        void (*spoil)(evt_log_t *);
        bool cut; // the file ends inside the record
        const char *text;
    } cases[] = {
        {"magic", [](evt_log_t *l) { l->magic = 0; }, false, "Damaged event log record at position "},
        {"version", [](evt_log_t *l) { l->version = 730; }, false, "Damaged event log record at position "},
        {"type 0", [](evt_log_t *l) { l->event.type = 0; }, false, "Damaged event log record at position "},
        {"type 1049", [](evt_log_t *l) { l->event.type = 1049; }, false,
         "Damaged event log record at position "},
        {"severity", [](evt_log_t *l) { l->event.severity = 7; }, false,
         "Damaged event log record at position "},
        {"ordering", [](evt_log_t *l) { l->event.ordering = 6; }, false,
         "Damaged event log record at position "},
        {"class", [](evt_log_t *l) { l->event.evt_class = 32774; }, false,
         "Damaged event log record at position "},
        {"node", [](evt_log_t *l) { l->event.evt_id.nid = 8; }, false,
         "Damaged event log record at position "},
        {"short length", [](evt_log_t *l) { l->event.total_len = 47; }, false,
         "Damaged event log record at position "},
        {"long length", [](evt_log_t *l) { l->event.total_len = MAX_EVENT_LEN + 1; }, false,
         "Damaged event log record at position "},
        {"40000 bytes", [](evt_log_t *l) { l->event.total_len = 40000; }, false,
         "Damaged event log record at position "},
        {"cut short", [](evt_log_t *) {}, true, "Event log record at position "},
        {"header cut short", [](evt_log_t *) {}, true, "Event log record at position "},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        log_file f;
        f.max_read = 4096;
        // A good record goes first, so each case also shows that the records before the damage are
        // still delivered.
        f.add(1, 1000, MAX_EVENT_LEN); // whole, however the reads cut it
        qor_u32 bad = f.add(2, 1001);
        f.add(3, 1002);
        k.spoil(f.at(bad));
        // The cut also removes the third record. At prefix + 60 the header is whole but 4 of the
        // event's 64 bytes are gone; at 30 not even the header is complete.
        if (k.cut)
            f.bytes.resize(bad + (strcmp(k.what, "cut short") == 0 ? prefix + 60 : 30));
        read_result r = run(f, 0);
        EXPECT_NE(r.rc, 0);
        EXPECT_EQ(r.damaged, 1);
        // rfind from position 0 is a prefix test. The position reported is the start of the bad
        // record, not the point at which the reader noticed the damage.
        EXPECT_EQ(r.text.rfind(k.text + std::to_string(bad), 0), 0u) << r.text;
        EXPECT_EQ(f.seen, (std::vector<qor_u32>{1}));
    }
}

TEST(EventLogReader, AFailedBlockReadEndsTheReadWithItsText)
{
    log_file f;
    f.add(1, 1000);
    qor_u32 second = f.add(2, 1001);
    f.fail_at = static_cast<int>(second);
    // The first read starts at 0 and gives exactly the first record; the next one starts at
    // fail_at and fails. With a larger max_read one read would fetch both records and the failure
    // would not occur.
    f.max_read = second; // the second record needs a read of its own
    read_result r = run(f, 0);
    EXPECT_NE(r.rc, 0);
    EXPECT_EQ(r.damaged, 0);
    EXPECT_EQ(r.text, "Unable to read the event log at position " + std::to_string(second) + " (error 19)");
    EXPECT_EQ(f.seen, (std::vector<qor_u32>{1}));
}

// An event of a type whose text is its payload, and a type of its own XML.
struct text_event {
    evt_t hdr;
    char text[64];
};

TEST(EventLogReader, AnEventAsXmlCarriesTheCataloguesTextAndDebugIsInternal)
{
    text_event t{};
    evt_t &e = t.hdr;
    e.evt_id.id = 42;
    e.evt_id.nid = 3;
    // The lower half counts microseconds, so 5 prints as .000005.
    e.evt_time = (1700000000ull << 32) | 5;
    e.severity = EVT_SEV_INFO;
    e.evt_class = EVT_NOTIFY_CLASS;
    e.type = EVT_NOTIFY;
    strcpy(t.text, "disk <3> & cage");
    // The length covers the header, the text and its NUL, not the whole 64-byte array.
    e.total_len = static_cast<qor_u32>(EVT_HDR_LEN + strlen(t.text) + 1);
    char buf[1024];
    int n = ef_print_evt(1, &e, 9, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    EXPECT_EQ(strlen(buf), static_cast<size_t>(n));
    std::string x(buf);
    EXPECT_EQ(x.rfind("<Event>\n", 0), 0u);
    for (std::string part : {"<Id>42</Id>", "<Node>3</Node>", "<Time>1700000000.000005</Time>",
                             "<AlertId>9</AlertId>", "<Message>disk &lt;3&gt; &amp; cage</Message>"})
        EXPECT_NE(x.find(part), std::string::npos) << part << " in " << x;
    EXPECT_NE(x.find(std::string("<TypeKey>") + evt_type_to_type_string(EVT_NOTIFY) + "</TypeKey>"),
              std::string::npos)
        << x;
    EXPECT_EQ(x.substr(x.size() - 9), "</Event>\n");
    // The output needs n + 1 bytes. On failure the buffer is left as an empty string, not as
    // cut-off XML.
    EXPECT_EQ(ef_print_evt(1, &e, 9, buf, n), -1); // no room for the NUL
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(ef_print_evt(0, &e, 9, buf, sizeof(buf)), -1);

    e.type = EVT_HOSTPORTDOWN; // a row with an XML converter of its own
    e.total_len = EVT_HDR_LEN;
    ASSERT_GT(ef_print_evt(1, &e, 9, buf, sizeof(buf)), 0);
    EXPECT_NE(std::string(buf).find("<Message>  <Parameter>\n"), std::string::npos) << buf;

    // Bit 256 makes an event internal, with or without bit 128, unless bit 32768 is set too.
    struct {
        qor_u16 cls;
        int internal;
    } classes[] = {{256, 1}, {256 | 128, 1}, {128, 0}, {32768 | 256, 0}, {2048, 0}};
    for (auto k : classes) {
        e.evt_class = k.cls;
        EXPECT_EQ(evt_is_internal_event(&e), k.internal) << k.cls;
    }
}

} // namespace
