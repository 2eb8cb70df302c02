/* The simulated event log: the writer's records read back by the
 * platform's reader, its limits, its judgement of damaged records and the
 * XML form of one event. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qorsim/evtlog_reader.h"

namespace {

// An event log file held in memory, which the tests build record by record and feed to
// evt_process_eventlog. run hands the reader two callbacks: block_read serves slices of bytes, and
// take checks each record and notes its id in seen. A test sets max_read, fail_at or stop_after
// before it calls run, then compares the results with the offsets that add gave. seen carries over
// from one run to the next on the same file, which the resuming test relies on.
struct log_file {
    std::vector<uint8_t> bytes;
    uint32_t max_read = 1u << 20; // bytes a block read gives at most
    int fail_at = -1;             // a position whose read fails
    std::vector<uint32_t> seen;   // ids the handler took
    int stop_after = -1;          // the handler stops after taking this many

    // Appends one encoded record and returns its offset. Seconds sit in the upper half of
    // evt_time, the scale that run uses for its limits too; a record takes the prefix plus len
    // bytes in the file.
    uint32_t add(uint32_t id, uint64_t seconds, uint32_t len = 64, uint16_t cls = 128)
    {
        qorsim_evt_t e{};
        e.evt_id.id = id;
        e.evt_time = seconds << 32;
        e.severity = 5;
        e.evt_class = cls;
        e.type = 2;
        e.total_len = len;
        uint32_t at = static_cast<uint32_t>(bytes.size());
        bytes.resize(at + QORSIM_EVTLOG_PREFIX + len);
        EXPECT_EQ(qorsim_evtlog_encode(7, &e, nullptr, bytes.data() + at, bytes.size() - at),
                  QORSIM_EVTLOG_PREFIX + len);
        return at;
    }
    // Points into bytes, so the pointer holds just until the next add or resize moves the storage.
    qorsim_evt_log_t *at(uint32_t pos) { return reinterpret_cast<qorsim_evt_log_t *>(bytes.data() + pos); }
};

int block_read(void *info, uint32_t pos, void *buf, uint32_t len)
{
    auto *f = static_cast<log_file *>(info);
    // The start of a read decides: one that begins before fail_at succeeds even if it reaches past
    // it. The -19 comes back as "error 19" in the reader's text.
    if (f->fail_at >= 0 && pos >= static_cast<uint32_t>(f->fail_at))
        return -19;
    // The end of the file reads as 0 bytes; leaving here also keeps the subtraction below from
    // wrapping.
    if (pos >= f->bytes.size())
        return 0;
    uint32_t n = std::min<uint32_t>({len, f->max_read, static_cast<uint32_t>(f->bytes.size() - pos)});
    memcpy(buf, f->bytes.data() + pos, n);
    return static_cast<int>(n);
}

int take(void *info, qorsim_evt_log_t *r)
{
    auto *f = static_cast<log_file *>(info);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % 8, 0u);
    EXPECT_EQ(r->alertid, 7u);
    // Tested before the id is noted, so the refused record stays out of seen and is the one to
    // resume at: with stop_after 2 the third call returns 1.
    if (f->stop_after >= 0 && static_cast<int>(f->seen.size()) == f->stop_after)
        return 1;
    f->seen.push_back(r->event.evt_id.id);
    return 0;
}

struct read_result {
    int rc;
    uint32_t next;
    int complete, damaged;
    std::string text;
};

read_result run(log_file &f, uint32_t pos, uint64_t start = 0, uint64_t end = 0)
{
    read_result r{};
    // Filled beforehand, so that an empty text afterwards shows that the reader cleared it.
    char text[QORSIM_EVTLOG_ERR_LEN] = "x";
    r.rc = evt_process_eventlog(&f, start << 32, end << 32, pos, block_read, take, text, 1, &r.next,
                                &r.complete, &r.damaged);
    r.text = text;
    return r;
}

TEST(EventLogReader, ResumesWhereTheHandlerStoppedAndEndsAtZero)
{
    log_file f;
    f.max_read = 100; // records come across block reads
    for (uint32_t i = 1; i <= 5; i++)
        f.add(i, 1000 + i);
    uint32_t third = 2 * (QORSIM_EVTLOG_PREFIX + 64);
    f.stop_after = 2;
    read_result a = run(f, 0);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.next, third);
    EXPECT_EQ(a.complete, 0);
    EXPECT_EQ(a.text, "");
    f.stop_after = -1;
    // The same file goes on from the refused record. At the end next is 0, and complete stays 0,
    // as no record passed an end limit.
    read_result b = run(f, a.next);
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.next, 0u);
    EXPECT_EQ(b.complete, 0);
    EXPECT_EQ(f.seen, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
}

TEST(EventLogReader, TimeLimitsPassOverEarlierRecordsAndCompleteAtALaterOne)
{
    log_file f;
    uint32_t pos4 = 0;
    for (uint32_t i = 1; i <= 5; i++) {
        uint32_t p = f.add(i, 1000 + i);
        if (i == 4)
            pos4 = p;
    }
    // Both limits include their own second: 1002 and 1003 are taken, and 1004 ends the read with
    // next at its offset.
    read_result r = run(f, 0, 1002, 1003);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(f.seen, (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(r.complete, 1);
    EXPECT_EQ(r.next, pos4);
}

TEST(EventLogReader, ALongRecordComesWholeAndADamagedOneEndsTheRead)
{
    struct {
        const char *what;
        void (*spoil)(qorsim_evt_log_t *);
        bool cut; // the file ends inside the record
    } cases[] = {
        {"magic", [](qorsim_evt_log_t *l) { l->magic = 0; }, false},
        {"version", [](qorsim_evt_log_t *l) { l->version = 730; }, false},
        {"type 0", [](qorsim_evt_log_t *l) { l->event.type = 0; }, false},
        {"type 1049", [](qorsim_evt_log_t *l) { l->event.type = 1049; }, false},
        {"severity", [](qorsim_evt_log_t *l) { l->event.severity = 7; }, false},
        {"ordering", [](qorsim_evt_log_t *l) { l->event.ordering = 6; }, false},
        {"class", [](qorsim_evt_log_t *l) { l->event.evt_class = 32774; }, false},
        {"node", [](qorsim_evt_log_t *l) { l->event.evt_id.nid = 8; }, false},
        {"short length", [](qorsim_evt_log_t *l) { l->event.total_len = 47; }, false},
        {"long length", [](qorsim_evt_log_t *l) { l->event.total_len = QORSIM_EVTLOG_EVENT_MAX + 1; }, false},
        {"cut short", [](qorsim_evt_log_t *) {}, true},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        log_file f;
        f.max_read = 4096;
        f.add(1, 1000, 40000); // longer than any posted event: framed by its total_len
        uint32_t bad = f.add(2, 1001);
        f.add(3, 1002);
        // Spoiled once all records are in, as a later add could move the storage. Record 3 is
        // intact here, so its absence from seen shows that damage is not skipped over.
        k.spoil(f.at(bad));
        if (k.cut)
            f.bytes.resize(bad + QORSIM_EVTLOG_PREFIX + 60);
        read_result r = run(f, 0);
        EXPECT_NE(r.rc, 0);
        EXPECT_EQ(r.damaged, 1);
        EXPECT_NE(r.text.find(std::to_string(bad)), std::string::npos) << r.text;
        EXPECT_EQ(f.seen, (std::vector<uint32_t>{1}));
    }
}

TEST(EventLogReader, AFailedBlockReadEndsTheReadWithItsText)
{
    log_file f;
    f.add(1, 1000);
    uint32_t second = f.add(2, 1001);
    f.fail_at = static_cast<int>(second);
    f.max_read = second; // the second record needs a read of its own
    read_result r = run(f, 0);
    EXPECT_NE(r.rc, 0);
    EXPECT_EQ(r.damaged, 0);
    EXPECT_NE(r.text.find("error 19"), std::string::npos) << r.text;
    EXPECT_EQ(f.seen, (std::vector<uint32_t>{1}));
}

TEST(EventLogReader, AnEventAsXmlFitsOrIsRefusedAndDebugIsInternal)
{
    qorsim_evt_t e{};
    e.evt_id.id = 42;
    e.evt_id.nid = 3;
    // The low half counts microseconds: 5 prints as .000005.
    e.evt_time = (1700000000ull << 32) | 5;
    e.severity = 5;
    e.evt_class = 128;
    e.type = 2;
    e.total_len = 48;
    char buf[1024];
    int n = ef_print_evt(1, &e, 9, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    EXPECT_EQ(strlen(buf), static_cast<size_t>(n));
    std::string x(buf);
    EXPECT_EQ(x.rfind("<Event>\n", 0), 0u);
    EXPECT_NE(x.find("<Id>42</Id>"), std::string::npos);
    EXPECT_NE(x.find("<Time>1700000000.000005</Time>"), std::string::npos);
    EXPECT_NE(x.find("<AlertId>9</AlertId>"), std::string::npos);
    EXPECT_EQ(ef_print_evt(1, &e, 9, buf, n), -1); // no room for the NUL
    // A refused event leaves an empty string, not a truncated one.
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(ef_print_evt(0, &e, 9, buf, sizeof(buf)), -1);

    // Internal means bit 256 set and bit 32768 clear: 384 counts because 128 changes nothing,
    // while 33024 does not.
    struct {
        uint16_t cls;
        int internal;
    } classes[] = {{256, 1}, {256 | 128, 1}, {128, 0}, {32768 | 256, 0}, {2048, 0}};
    for (auto k : classes) {
        e.evt_class = k.cls;
        EXPECT_EQ(evt_is_internal_event(&e), k.internal) << k.cls;
    }
}

} // namespace
