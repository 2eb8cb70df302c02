// The event-log calls of the node server: the catalogues (each a
// well-formed XML document), the removal of the event logs from the file
// store, and the reads of logs written into the simulated file store:
// binary and XML pages, their tokens and limits, and the oldest event.
#include "hulmad_mcall_fixture.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "em_render.h"
#include "hulmad_evtlog.h"
#include "qor_pr_client.h"
#include "qorsim/evtlog.h"

namespace hm_test {
namespace {

// Whether xmllint takes the text as a well-formed document.
bool well_formed(const std::string &dir, const std::string &text)
{
    std::string path = dir + "/doc.xml";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // xmllint opens it. Each call overwrites the same doc.xml.
    std::ofstream(path) << text;
    return system(("xmllint --noout '" + path + "' 2>/dev/null").c_str()) == 0;
}

TEST_F(Mchdlr, CataloguesAreWellFormedDocuments)
{
    // The size is that of the whole reply, header and padding included, not the length of the
    // text.
    struct {
        qor_u32 op;
        size_t size;
    } cases[] = {{MCEM_CLASS_TYPES_XML, 9152},
                 {MCEM_EVT_TYPES_XML, 257152},
                 {MCEM_COMP_TYPES_XML, 23695},
                 {MCEM_ALERT_STATES_XML, 11152}};
    // Without xmllint on the host the sizes and counts are still checked and only the parse is
    // left out.
    bool have_xmllint = system("command -v xmllint >/dev/null 2>&1") == 0;
    for (auto k : cases) {
        SCOPED_TRACE(k.op);
        call_reply r = call(k.op, sizeof(mcem_types_xml_t));
        ASSERT_EQ(r.status, TE_PASS) << r.ertxt;
        ASSERT_EQ(r.bytes.size(), k.size);
        const auto *m = r.as<mcem_types_xml_t>();
        ASSERT_GT(m->count, 0);
        // The text may take what is left of the reply after the header, and strnlen keeps the
        // search for its end within that. The count must equal the text's length without the
        // terminator.
        std::string text(m->data, strnlen(m->data, k.size - sizeof(mcem_types_xml_t)));
        EXPECT_EQ(text.size(), static_cast<size_t>(m->count));
        if (have_xmllint) {
            EXPECT_TRUE(well_formed(tmp.path(), text)) << text.substr(0, 200);
        }
    }
}

// Writes a log file into the file store from a child on node 1.
int write_log(const char *name)
{
    pr_init();
    const char text[] = "log";
    // Four bytes, as sizeof counts the terminator.
    qor_u32 count = sizeof(text);
    // The result becomes the child's exit status, so reap() returns 0 only when the write
    // succeeded.
    return pr_write_file(name, text, &count, 0, 0);
}

TEST_F(Mchdlr, RemovingTheLogsSucceedsWhenOneExisted)
{
    auto remove = [&] { return call(MCEM_LOG_REMOVE, sizeof(mcem_log_remove_t)); };
    // With no log in the store the removal counts as a failure, shown in the status, the error
    // field and the text alike. The last call of the test relies on this to prove that both files
    // are gone.
    call_reply none = remove();
    EXPECT_EQ(none.status, TE_FAIL);
    EXPECT_EQ(none.as<mcem_log_remove_t>()->error, EVTLOG_REMOVE_ERROR);
    EXPECT_EQ(none.ertxt, "Unable to remove the event log\n");
    // One numbered generation and one current file, from two different logs, so the removal has to
    // cover both kinds of name. Each child is reaped before the next step, so its file is in place
    // by then.
    for (const char *name : {"events_nd.3", "events_al"}) {
        e2e::Child w(c, 1, tmp / "writer.out", [name] { return write_log(name); });
        ASSERT_EQ(w.reap(), 0) << name;
    }
    call_reply some = remove();
    EXPECT_EQ(some.status, TE_PASS) << some.ertxt;
    EXPECT_EQ(some.as<mcem_log_remove_t>()->error, 0);
    EXPECT_EQ(remove().status, TE_FAIL); // both are gone
}

// One record of a written log.
struct rec {
    // The defaults describe an ordinary 100-byte notification, so a test spells out only what
    // differs.
    qor_u32 id;
    qor_u32 seconds;
    qor_u32 len = 100;
    qor_u16 cls = EVT_NOTIFY_CLASS;
    int type = EVT_PING;
};

// Ids and times rise together by one: run_of(401, 2, 5000) gives id 401 at 5000 and id 402 at
// 5001.
std::vector<rec> run_of(qor_u32 first, qor_u32 count, qor_u32 seconds)
{
    std::vector<rec> out;
    for (qor_u32 i = 0; i < count; i++)
        out.push_back({first + i, seconds + i});
    return out;
}

typedef std::function<void(mcem_log_read_cmn_t &)> request_fn;

class EventLog : public Mchdlr {
protected:
    std::string store() const { return c.state_dir() + "/pr/files/"; }
    // Puts the file straight into the directory behind the simulated store, with no repository
    // client and no child. Within this class it hides the free function of the same name. An empty
    // list leaves an empty file, and an existing file is replaced.
    void write_log(const std::string &name, const std::vector<rec> &recs)
    {
        std::string bytes;
        for (const rec &r : recs) {
            qorsim_evt_t e{};
            e.evt_id.id = r.id;
            // The seconds take the upper 32 bits of the event time, and the lower half stays 0.
            e.evt_time = static_cast<uint64_t>(r.seconds) << 32;
            e.severity = EVT_SEV_MAJOR;
            e.evt_class = r.cls;
            e.type = r.type;
            e.total_len = r.len;
            std::vector<char> b(QORSIM_EVTLOG_PREFIX + r.len);
            // The encoder has to fill the buffer exactly, prefix and event together. A failed
            // ASSERT leaves only this helper, and the calling test goes on without the file.
            ASSERT_EQ(qorsim_evtlog_encode(r.id, &e, nullptr, b.data(), b.size()), b.size());
            bytes.append(b.data(), b.size());
        }
        // The results are ignored because from the second log on both directories exist already.
        mkdir((c.state_dir() + "/pr").c_str(), 0700);
        mkdir(store().c_str(), 0700);
        std::ofstream(store() + name, std::ios::binary) << bytes;
    }
    // A 478 or 479 request of `size` bytes from a previous reply's fields.
    call_reply page(qor_u32 op, const mcem_log_read_cmn_t &prev, size_t size = sizeof(mcem_log_read_t),
                    qor_u32 level = 8)
    {
        return call(op, size, [&](char *b) {
            auto *m = reinterpret_cast<mcem_log_read_t *>(b);
            // A short request has no room for the whole block, so only the part that fits is
            // copied. The size must not be below the offset of log_evt_hdr, since the subtraction
            // is unsigned and would wrap.
            memcpy(&m->log_evt_hdr, &prev,
                   std::min(sizeof(prev), size - offsetof(mcem_log_read_t, log_evt_hdr)));
            // One entry gives the caller the level in all domains and the second ends the list.
            // Level 8 may read debug events and level 16 may not, as RefusalsAndFailures shows.
            m->hdr.mc_domain_info.mc_privs[0] = {MC_DOMAIN_ALL, level};
            m->hdr.mc_domain_info.mc_privs[1] = {MC_DOMAIN_END, 0};
        });
    }
    // An all-zero block starts a new read: first file, position 0, no times and no filters. The
    // callback then sets just the fields a test is about.
    static mcem_log_read_cmn_t request(const request_fn &set = nullptr)
    {
        mcem_log_read_cmn_t r;
        memset(&r, 0, sizeof(r));
        if (set)
            set(r);
        return r;
    }
    // The records of a binary page, each checked against its length.
    static std::vector<evt_t> records(const call_reply &r)
    {
        std::vector<evt_t> out;
        const auto *m = r.as<mcem_log_read_t>();
        const char *p = m->log_data;
        size_t used = 0, room = r.bytes.size() - offsetof(mcem_log_read_t, log_data);
        // Stops at the stated number of events or when another header would not fit, so a wrong
        // count cannot lead the walk past the reply.
        for (int i = 0; i < m->log_evt_hdr.num_events && used + EVT_HDR_LEN <= room; i++) {
            evt_t e;
            // Copied out instead of read in place, because a record starts wherever the last one
            // ended and may not be aligned for evt_t.
            memcpy(&e, p + used, sizeof(e));
            out.push_back(e);
            used += e.total_len;
        }
        // log_count is in 4-byte words, rounded up: three records of 100 bytes give 75 words, and
        // 301 bytes would give 76.
        EXPECT_EQ(static_cast<size_t>(m->log_count), (used + 3) / 4);
        return out;
    }
    // Pages through a log with 478 until done; the ids in order.
    std::vector<qor_u32> read_all(mcem_log_read_cmn_t req, int *pages = nullptr)
    {
        // Each reply's header block is sent back as the next request, which is how the position
        // moves on. The limit of 50 pages ends a read that makes no progress, and the check of
        // done after the loop then fails.
        std::vector<qor_u32> ids;
        for (int n = 1; n <= 50; n++) {
            call_reply r = page(MCEM_LOG_READ, req);
            EXPECT_EQ(r.status, TE_PASS) << r.ertxt;
            EXPECT_EQ(r.bytes.size(), EVTLOG_REPLY_SIZE);
            // An EXPECT does not stop the function, so a bad reply must leave the loop before its
            // records are read.
            if (r.status != TE_PASS || r.bytes.size() != EVTLOG_REPLY_SIZE)
                break;
            for (const evt_t &e : records(r))
                ids.push_back(e.evt_id.id);
            req = r.as<mcem_log_read_t>()->log_evt_hdr;
            if (req.done) {
                if (pages)
                    *pages = n;
                break;
            }
        }
        EXPECT_TRUE(req.done);
        return ids;
    }
    // Takes the count stored under "564" in the filter's statistics. A missing file or a missing
    // key both count as 0.
    int flushes() const
    {
        std::ifstream f(c.state_dir() + "/svc/mcfilt.0.stats");
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::smatch m;
        return std::regex_search(text, m, std::regex("\"564\":([0-9]+)")) ? std::stoi(m[1]) : 0;
    }
};

std::vector<qor_u32> ids_of(const std::vector<rec> &recs)
{
    std::vector<qor_u32> out;
    for (const rec &r : recs)
        out.push_back(r.id);
    return out;
}

TEST_F(EventLog, PagesRunFromTheOldestGenerationToDone)
{
    int empty_pages = 0;
    EXPECT_EQ(read_all(request(), &empty_pages), std::vector<qor_u32>{}); // no logs: done at once
    EXPECT_EQ(empty_pages, 1);
    // 400 records of 100 bytes need two pages; a debug one among them.
    std::vector<rec> oldest = run_of(1, 400, 1000);
    // Goes between id 200 and id 201, in the same second as id 200 (1000 + 199), so the file stays
    // in time order.
    oldest.insert(oldest.begin() + 200, rec{1000, 1199, 100, EVT_DEBUG_CLASS});
    // Both logs get the debug record, so when it is missing from the default read, it was filtered
    // by its class and not merely absent from the file.
    for (const char *base : {"events", "events_nd"}) {
        write_log(std::string(base) + ".9", oldest);
        write_log(std::string(base) + ".0", run_of(401, 2, 5000));
        write_log(base, run_of(403, 2, 9000));
    }
    // This is an ordinary notification, so only the choice of log can hide it: the default read
    // takes events_nd, and show_debug takes events. It belongs after the 400 records of ".9" and
    // before ".0".
    write_log("events.8", run_of(2000, 1, 3000)); // only the full log has it
    struct {
        int show_debug;
        std::vector<qor_u32> extra; // beyond 1 to 404
    } cases[] = {{0, {}}, {1, {1000, 2000}}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.show_debug);
        int pages = 0;
        std::vector<qor_u32> ids =
            read_all(request([&](mcem_log_read_cmn_t &r) { r.show_debug = k.show_debug; }), &pages);
        std::vector<qor_u32> want;
        for (const rec &r : oldest)
            if (k.show_debug || r.id != 1000)
                want.push_back(r.id);
        if (k.show_debug)
            want.push_back(2000);
        for (qor_u32 id = 401; id <= 404; id++)
            want.push_back(id);
        EXPECT_EQ(ids, want);
        // Files do not share a page: two pages for ".9" and one each for ".0" and the current file
        // make 4, and "events.8" adds the fifth.
        EXPECT_EQ(pages, k.show_debug ? 5 : 4);
    }
}

TEST_F(EventLog, AStartTimeFlushesOnceAndStartsAtTheRightFile)
{
    // Record 3 is out of order: it shows whether ".1" was read.
    write_log("events_nd.1", {{1, 1000}, {2, 1001}, {3, 8000}});
    write_log("events_nd.0", {{4, 5000}, {5, 6000}, {6, 7500}});
    write_log("events_nd", {{7, 9000}});
    // The bounds in the notes below are the start time less 1200 seconds: 7000 gives 5800, 6100
    // gives 4900 and 10300 gives 9100. The read begins in the newest file whose first record is
    // older than that, then drops records before the start time itself. So 7000 opens ".0" at
    // 5000, skips ids 4 and 5, and returns 6 and 7.
    struct {
        time_t start, end;
        std::vector<qor_u32> ids;
    } cases[] = {
        {7000, 0, {6, 7}},    // ".0" is the newest file that began before 5800
        {7000, 8000, {6}},    // the end time completes the read
        {6100, 0, {3, 6, 7}}, // 5000 is not before 4900: ".1" is the first file
        {0, 1001, {1, 2}},    // no start time: from the oldest file, no flush
        {10300, 0, {}},       // the current file began before 9100; nothing since
    };
    // The flush counts checked below come from this process, so its name has to be present before
    // the first read.
    ASSERT_TRUE(c.wait("name MCFILT", qor_test::wait_limit));
    int with_start = 0;
    for (auto &k : cases) {
        SCOPED_TRACE(k.start);
        EXPECT_EQ(read_all(request([&](mcem_log_read_cmn_t &r) {
                      r.start_time = k.start;
                      r.end_time = k.end;
                  })),
                  k.ids);
        // The counter in the statistics runs on from case to case, so the expected value is a
        // running total. A read takes several pages but may add just one, and a read without a
        // start time adds none.
        with_start += k.start != 0;
        EXPECT_EQ(flushes(), with_start);
    }
}

TEST_F(EventLog, ATokenFromBeforeTheRepositoryMovedGives19)
{
    // 400 records do not fit one page, so the first reply is not done and its token holds a
    // position inside the file.
    write_log("events_nd.9", run_of(1, 400, 1000));
    call_reply first = page(MCEM_LOG_READ, request());
    ASSERT_EQ(first.status, TE_PASS) << first.ertxt;
    mcem_log_read_cmn_t tok = first.as<mcem_log_read_t>()->log_evt_hdr;
    ASSERT_FALSE(tok.done);
    ASSERT_NE(tok.tok.pos, 0u);
    // The token was issued under the earlier repository state, and going on from its position is
    // refused once the state has changed.
    ASSERT_TRUE(c.ctl_ok("svc set pr state 2"));
    call_reply moved = page(MCEM_LOG_READ, tok);
    EXPECT_EQ(moved.status, PR_STATECHANGE) << moved.ertxt;
    EXPECT_NE(moved.ertxt, "");
    EXPECT_EQ(page(MCEM_LOG_READ, request()).status, TE_PASS); // a new token reads on
}

// The longest event a log stores comes whole; a record of 40000 bytes is
// judged damaged by the reader before a page could hold its header alone.
TEST_F(EventLog, TheLongestEventComesWholeAndALongerRecordEndsTheRead)
{
    write_log("events_nd.9", {{1, 1000}, {2, 1001, MAX_EVENT_LEN, EVT_ALERT_CLASS, 272}, {3, 1002}});
    write_log("events_nd.8", {{4, 1003, 40000, EVT_ALERT_CLASS, 272}, {5, 1004}});
    call_reply a = page(MCEM_LOG_READ, request());
    ASSERT_EQ(a.status, TE_PASS) << a.ertxt;
    std::vector<evt_t> first = records(a);
    // The longest event sits between two short ones, so this also shows that one page has room for
    // all three and that the walk finds the record after it.
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[1].evt_id.id, 2u);
    EXPECT_EQ(first[1].total_len, static_cast<qor_u32>(MAX_EVENT_LEN));
    EXPECT_EQ(first[1].type, 272);
    mcem_log_read_cmn_t next = a.as<mcem_log_read_t>()->log_evt_hdr;
    // The first file is used up, but ".8" is still to come, so the read is not done.
    ASSERT_FALSE(next.done);
    call_reply b = page(MCEM_LOG_READ, next);
    EXPECT_EQ(b.status, TE_FAIL);
    // The position is counted within the file being read: the long record is the first of ".8", so
    // it is 0 despite the page before.
    EXPECT_EQ(b.ertxt, "Damaged event log record at position 0");
}

TEST_F(EventLog, RefusalsAndFailures)
{
    std::ofstream(c.state_dir() + "/svc/users") << "";
    write_log("events_al.9", run_of(1, 3, 1000));
    // 200 bytes of x replace the empty file just written, so ".8" does not start with a valid
    // record while ".9" stays readable.
    std::string bad(200, 'x');
    write_log("events_al.8", {});
    std::ofstream(store() + "events_al.8", std::ios::binary) << bad;
    // File numbers -1 and 11 lie just outside 0 to 10, which is room for the generations ".9" to
    // ".0" and the current file. The 478 and 479 rows check that both forms of the read refuse
    // alike.
    struct {
        const char *what;
        qor_u32 op;
        request_fn set;
        size_t size;
        qor_u32 level;
        status_t status;
        std::string text; // its start
    } cases[] = {
        {"short 478", MCEM_LOG_READ, nullptr, sizeof(mcem_log_read_t) - 4, 8, TE_INVALID, "Internal error"},
        {"short 479", MCEM_LOG_READ_XML, nullptr, sizeof(mcem_log_read_t) - 4, 8, TE_INVALID,
         "Internal error"},
        {"filenum -1", MCEM_LOG_READ, [](mcem_log_read_cmn_t &r) { r.tok.filenum = -1; },
         sizeof(mcem_log_read_t), 8, TE_FAIL, "Invalid filenum parameter -1"},
        {"filenum 11", MCEM_LOG_READ_XML, [](mcem_log_read_cmn_t &r) { r.tok.filenum = 11; },
         sizeof(mcem_log_read_t), 8, TE_FAIL, "Invalid filenum parameter 11"},
        {"debug without rights", MCEM_LOG_READ, [](mcem_log_read_cmn_t &r) { r.show_debug = 1; },
         sizeof(mcem_log_read_t), 16, TE_NOT_PRIV, "You lack sufficient permissions in the needed domains."},
        {"xml debug without rights", MCEM_LOG_READ_XML, [](mcem_log_read_cmn_t &r) { r.show_debug = 1; },
         sizeof(mcem_log_read_t), 16, TE_NOT_PRIV, "You lack sufficient permissions in the needed domains."},
        {"another file", MCEM_LOG_READ, [](mcem_log_read_cmn_t &r) { strcpy(r.mclr_fname, "../pr_tables"); },
         sizeof(mcem_log_read_t), 8, TE_FAIL, "Invalid event log name ../pr_tables"},
        {"damaged", MCEM_LOG_READ,
         [](mcem_log_read_cmn_t &r) {
             strcpy(r.mclr_fname, "events_al");
             // Number 1 is ".8", as the count starts from the oldest generation; 0 would open the
             // intact ".9".
             r.tok.filenum = 1;
         },
         sizeof(mcem_log_read_t), 8, TE_FAIL, "Damaged event log record at position 0"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        call_reply r = page(k.op, request(k.set), k.size, k.level);
        EXPECT_EQ(r.status, k.status) << r.ertxt;
        // Searching from position 0 backwards finds the text only at the very start, so a message
        // may go on after it.
        EXPECT_EQ(r.ertxt.rfind(k.text, 0), 0u) << r.ertxt;
    }
}

class EventLogXml : public EventLog {
protected:
    // The configuration marks one event type as ignored, which is what the show_sp_only filter
    // acts on. The directories are created first because opening an ofstream does not make them.
    void prepare_root(const std::string &root) override
    {
        std::filesystem::create_directories(root + "/var/opt/qor");
        std::ofstream(root + SPFILTER_CFG)
            << "type." << evt_type_to_type_string(EVT_DISK_FREE) << " = ignore\n";
    }
    // Collects the ids from the text itself, in document order, so they can be checked against the
    // count in the reply's header.
    static std::vector<qor_u32> ids(const std::string &text)
    {
        std::vector<qor_u32> out;
        std::regex id("<Id>([0-9]+)</Id>");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator(); ++it)
            out.push_back(static_cast<qor_u32>(std::stoul((*it)[1])));
        return out;
    }
    // Pages through with 479, each page a document of its own.
    std::vector<qor_u32> read_all_xml(mcem_log_read_cmn_t req, int *pages)
    {
        bool have_xmllint = system("command -v xmllint >/dev/null 2>&1") == 0;
        std::vector<qor_u32> out;
        // The caller's variable is the loop counter, so after a break it holds the number of the
        // last page read. Running through the whole limit leaves it at 51.
        for (*pages = 1; *pages <= 50; ++*pages) {
            call_reply r = page(MCEM_LOG_READ_XML, req);
            EXPECT_EQ(r.status, TE_PASS) << r.ertxt;
            if (r.status != TE_PASS)
                break;
            const auto *m = r.as<mcem_log_read_xml_t>();
            std::string text(m->data, strnlen(m->data, EVTLOG_PAGE_ROOM));
            EXPECT_EQ(text.size(), static_cast<size_t>(m->count));
            EXPECT_EQ(text.rfind("<?xml version=\"1.0\"?>\n", 0), 0u);
            EXPECT_NE(text.find("<Version>1</Version>\n"), std::string::npos);
            // The closing tag and its newline are 13 characters; finding them last shows that the
            // page was not cut off in the middle of an event.
            EXPECT_EQ(text.substr(text.size() - 13), "</EventList>\n");
            if (have_xmllint) {
                EXPECT_TRUE(well_formed(tmp.path(), text)) << text.substr(0, 300);
            }
            std::vector<qor_u32> page_ids = ids(text);
            EXPECT_EQ(page_ids.size(), static_cast<size_t>(m->log_evt_hdr.num_events));
            out.insert(out.end(), page_ids.begin(), page_ids.end());
            req = m->log_evt_hdr;
            if (req.done)
                break;
        }
        return out;
    }
};

TEST_F(EventLogXml, PagesAreDocumentsAndTheFiltersApply)
{
    // One record for each filter outcome: id 1 passes them all, id 2 has the ignored type and goes
    // with show_sp_only, and id 3 is of the debug class and needs show_debug.
    write_log("events_nd.9",
              {{1, 1000}, {2, 1001, 100, EVT_NOTIFY_CLASS, EVT_DISK_FREE}, {3, 1002, 100, EVT_DEBUG_CLASS}});
    write_log("events_nd", run_of(10, 400, 2000)); // several pages of text
    std::vector<qor_u32> tail = ids_of(run_of(10, 400, 2000));
    struct {
        int sp_only, show_debug;
        std::vector<qor_u32> first;
    } cases[] = {{0, 0, {1, 2}}, {1, 0, {1}}, {0, 1, {1, 2, 3}}};
    for (auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.sp_only << k.show_debug);
        int pages = 0;
        std::vector<qor_u32> got = read_all_xml(request([&](mcem_log_read_cmn_t &r) {
                                                    r.show_sp_only = k.sp_only;
                                                    r.show_debug = k.show_debug;
                                                    // The log is named because show_debug would
                                                    // otherwise select the full log, which this test
                                                    // does not write.
                                                    strcpy(r.mclr_fname, "events_nd");
                                                }),
                                                &pages);
        std::vector<qor_u32> want = k.first;
        want.insert(want.end(), tail.begin(), tail.end());
        EXPECT_EQ(got, want);
        // The small ".9" file fills one page by itself, so the 400 events after it must take at
        // least three more.
        EXPECT_GT(pages, 3);
    }
}

TEST_F(EventLog, TheOldestEventComesFromTheOldestGenerationWithARecord)
{
    auto stats = [&](size_t size) { return call(MCEM_LOG_STATS, size); };
    call_reply none = stats(sizeof(mcem_log_stats_t));
    EXPECT_EQ(none.status, TE_FAIL);
    EXPECT_EQ(none.ertxt, "No event log entries");
    // The search goes from ".9" downwards: an empty file is passed over, but the damaged ".5" ends
    // it with an error before ".3" is reached.
    write_log("events.9", {});
    write_log("events.3", {{1, 2000}, {2, 2500}});
    write_log("events.1", {{3, 1000}});
    write_log("events", {{4, 500}});
    std::ofstream(store() + "events.5", std::ios::binary) << std::string(100, 'x');
    call_reply damaged = stats(sizeof(mcem_log_stats_t));
    EXPECT_EQ(damaged.status, TE_FAIL);
    EXPECT_EQ(damaged.ertxt, "Damaged event log record at position 0");
    // With the damaged file gone, ".3" is the oldest generation with a record. Its first time,
    // 2000, is the answer although ".1" holds 1000 and the current file 500, so generations decide
    // and not the smallest time.
    unlink((store() + "events.5").c_str());
    // A request of the bare mcall_t must also be answered with the full statistics structure.
    for (size_t size : {sizeof(mcem_log_stats_t), sizeof(mcall_t)}) {
        SCOPED_TRACE(size);
        call_reply r = stats(size);
        EXPECT_EQ(r.status, TE_PASS) << r.ertxt;
        ASSERT_EQ(r.bytes.size(), sizeof(mcem_log_stats_t));
        EXPECT_EQ(r.as<mcem_log_stats_t>()->first_entry, 2000);
        EXPECT_EQ(r.ertxt, "");
    }
}

} // namespace
} // namespace hm_test
