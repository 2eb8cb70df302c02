/* The outside-daemon stand-ins of qorsim-svcd: the system manager, the
 * process manager and the repository server, reached as the system's
 * clients reach them. */
#include <sys/stat.h>

#include <tuple>

#include "helpers.h"
#include "qorsim/em.h"
#include "qorsim/mcall.h"
#include "qorsim/pr.h"

using namespace qst;
using qorsim::SimCluster;

namespace {

// Rounds the buffer up to a multiple of 64 and records both lengths in the header: a size of 1156
// gives a 1216-byte buffer with mc_size 1156 and mc_bufsize 1216. The remaining bytes stay zero.
// The size must cover the header fields written here, since nothing checks it.
std::vector<uint8_t> mcall_buf(uint32_t opcode, uint32_t size)
{
    uint32_t bufsize = (size + 63) & ~63u;
    std::vector<uint8_t> b(bufsize, 0);
    auto *h = reinterpret_cast<qorsim_mcall_t *>(b.data());
    h->mc_opcode = opcode;
    h->mc_size = size;
    h->mc_bufsize = bufsize;
    return b;
}

// A reply too short to hold the word reads as 0, the same as a real zero, so a test that expects 0
// and must know the reply was there has to check its size as well.
uint32_t word_at(const std::vector<uint8_t> &d, size_t off)
{
    uint32_t v = 0;
    if (d.size() >= off + 4)
        memcpy(&v, d.data() + off, 4);
    return v;
}

// The text ends at the first NUL, at cap bytes or at the end of the data, whichever comes first,
// so an unterminated reply is not read past its end. An offset equal to the data's size gives an
// empty string.
std::string text_at(const std::vector<uint8_t> &d, size_t off, size_t cap)
{
    if (d.size() < off)
        return {};
    return std::string(
        reinterpret_cast<const char *>(d.data()) + off,
        strnlen(reinterpret_cast<const char *>(d.data()) + off, std::min(cap, d.size() - off)));
}

/* A table of (opcode, protocol, buffer, settings) → (reply) for the system
 * manager "QORMCAL". */
TEST(Svcd, SystemManagerAnswersByOpcodeAndSettings)
{
    SimCluster c({.nodes = 0x3, .in_process = true, .svcd = 0x1});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(1)));

    // One exchange and what it must bring back. A refused row has its status, field, word and text
    // ignored. Otherwise a non-null text takes precedence over word, and field 0 leaves the status
    // as the one thing compared.
    struct row {
        const char *what;
        uint32_t opcode;
        uint32_t ver;
        uint32_t size;
        std::vector<std::string> settings; /* "KEY VALUE" of sysmgr, undone after the row */
        bool refused;                      /* usr_reason 8 and no data */
        int status;
        size_t field;         /* offset of a checked field, 0 for none */
        uint32_t word;        /* its u32 value, or */
        const char *text;     /* its text */
        int32_t usr = -1;     /* usr_reason of the request, -1: the buffer size */
        int32_t bufsize = -1; /* mc_bufsize in the header, -1: the buffer size */
    } rows[] = {
        {"ping", 3, 1220, 1152, {}, false, 0, QORSIM_MP_VERSION_OFF, 1220, nullptr},
        {"ping of another version", 3, 1219, 1152, {}, false, 0, QORSIM_MP_VERSION_OFF, 1220, nullptr},
        {"ping answering 1219",
         3,
         1220,
         1152,
         {"ping_version 1219"},
         false,
         0,
         QORSIM_MP_VERSION_OFF,
         1219,
         nullptr},
        {"other version", 7, 1219, 9488, {}, true, 0, 0, 0, nullptr},
        {"range marker 2", 2, 1220, 1152, {}, true, 0, 0, 0, nullptr},
        {"range marker 462", 462, 1220, 1152, {}, true, 0, 0, 0, nullptr},
        {"outside the range", 470, 1220, 1152, {}, true, 0, 0, 0, nullptr},
        {"reply buffer below the header", 3, 1220, 1152, {}, true, 0, 0, 0, nullptr, 1147},
        {"header disagrees with the message",
         3,
         1220,
         1152,
         {},
         false,
         8,
         16,
         0,
         "Invalid mcall: msg code/len/tot = 3/144/1152",
         -1,
         1216},
        {"refuse_all", 3, 1220, 1152, {"refuse_all 1"}, true, 0, 0, 0, nullptr},
        {"system info", 7, 1220, 9488, {}, false, 0, QORSIM_SI_SYSNAME_OFF, 0, "qorsim"},
        {"system info serial", 7, 1220, 9488, {}, false, 0, QORSIM_SI_SERNUM_OFF, 0, "1234567"},
        {"system info name set",
         7,
         1220,
         9488,
         {"sysname ARRAY7"},
         false,
         0,
         QORSIM_SI_SYSNAME_OFF,
         0,
         "ARRAY7"},
        {"event pings", 13, 1220, 1152, {}, false, 0, QORSIM_EVTPING_OFF, 0, nullptr},
        {"preserved data", 60, 1220, 1152, {"pshow_count 3"}, false, 0, QORSIM_PSHOW_COUNT_OFF, 3, nullptr},
        {"preserved data refused", 60, 1220, 1152, {"pshow_status 8"}, false, 8, 0, 0, nullptr},
        {"active tasks",
         368,
         1220,
         1156,
         {"active_tasks 'nightly:16, scan:18'"},
         false,
         0,
         QORSIM_TSK_CNT_OFF,
         2,
         nullptr},
        {"active task name",
         368,
         1220,
         1156,
         {"active_tasks 'nightly:16, scan:18'"},
         false,
         0,
         QORSIM_TSK_DATA_OFF + QORSIM_TSK_ELEM + QORSIM_TSK_NAME_OFF,
         0,
         "scan"},
        {"spare-part lookup without an inventory", 15, 1220, 1220, {}, false, 0, 1204, 0, nullptr},
        {"spare-part lookup claiming records",
         15,
         1220,
         1220,
         {"extra_count_15 3"},
         false,
         0,
         1204,
         3,
         nullptr},
        {"spare-part lookup failing", 198, 1220, 1189, {"fail_198 5"}, false, 5, 16, 0, "qorsim: fail_198"},
        {"shutdown refused", 9, 1220, 1172, {"nodeshutdown_fail 'not now'"}, false, 1, 16, 0, "not now"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The rows share one cluster, so a setting stays in force until the loop at the end of the
        // row clears it again.
        for (const std::string &s : r.settings)
            ASSERT_TRUE(c.ctl_ok("svc set sysmgr " + s));
        std::vector<uint8_t> b = mcall_buf(r.opcode, r.size);
        auto *h = reinterpret_cast<qorsim_mcall_t *>(b.data());
        // Overrides the header's buffer size alone; the bytes sent stay as they were. In the row
        // that uses it the header says 1216 while 1152 bytes go out, and the expected error text
        // counts these as 144 units of 8 bytes.
        if (r.bufsize >= 0)
            h->mc_bufsize = static_cast<uint32_t>(r.bufsize);
        // By default the request announces room for a reply as large as its own buffer. The row
        // with 1147 announces less than its 1152-byte buffer and must be refused for it.
        int32_t usr = r.usr >= 0 ? r.usr : static_cast<int32_t>(b.size());
        // The length comes from mc_size and not from mc_bufsize, so that a row which falsifies
        // mc_bufsize still sends a message of the right length. For 1220 bytes this is 1283 >> 6 =
        // 20 units of 64, or 1280 bytes.
        std::vector<uint8_t> sent(b.begin(), b.begin() + (((h->mc_size + 63) >> 6) << 6));
        exchange_result x = request("QORMCAL", r.opcode, r.ver, sent, usr);
        ASSERT_EQ(x.rc, 0);
        // The reply's code is the request's with the top bit set, for refusals too: opcode 3 comes
        // back as 0x80000003.
        EXPECT_EQ(x.m.msg_code, r.opcode | 0x80000000u);
        EXPECT_EQ(x.m.msg_tag, 0x7a7au);
        if (r.refused) {
            EXPECT_EQ(x.m.usr_reason, 8);
            EXPECT_EQ(x.m.msg_size8, 0);
        } else {
            // This has to stop the test rather than just record a failure, because the header is
            // read straight from the reply's bytes below.
            ASSERT_GE(x.data.size(), QORSIM_MCALL_HDR);
            auto *rh = reinterpret_cast<qorsim_mcall_t *>(x.data.data());
            EXPECT_EQ(rh->mc_status, r.status);
            // The status travels twice, in the mcall header and in the message's usr_reason, and
            // the two must agree.
            EXPECT_EQ(x.m.usr_reason, r.status);
            // Text is compared as a prefix, so a longer value that starts with the expected one
            // passes. The two active-task rows share the setting 'nightly:16, scan:18': one
            // expects a count of 2, the other looks one element past the start of the data and so
            // finds the second name, scan.
            if (r.field && r.text) {
                EXPECT_EQ(text_at(x.data, r.field, 512).substr(0, strlen(r.text)), r.text);
            } else if (r.field) {
                EXPECT_EQ(word_at(x.data, r.field), r.word);
            }
        }
        // Cuts the setting at its first blank to get the key and gives it an empty value:
        // "ping_version 1219" is undone by "ping_version ''". Values that hold blanks themselves,
        // such as 'not now', do not disturb this.
        for (const std::string &s : r.settings)
            ASSERT_TRUE(c.ctl_ok("svc set sysmgr " + s.substr(0, s.find(' ')) + " ''"));
    }
    close_dev();
}

/* The system manager consumes the events of every node as HALVEX, and
 * tocping as the TOC server, and each counts its ping events, unless told
 * to stop counting. */
TEST(Svcd, PingAnswersCountPingEvents)
{
    SimCluster c({.nodes = 0x3, .in_process = true, .svcd = 0x3, .tocping = 0x1});
    ASSERT_TRUE(c.start());
    // The TSMCALL name has to be bound before the second row sends to it.
    ASSERT_TRUE(c.wait("name TSMCALL"));
    ASSERT_TRUE(open_dev(c.device(1)));
    // Pairs the role that answers a ping opcode with the event type and class it counts and the
    // consumer number under which it takes events.
    const struct {
        const char *name, *role;
        uint32_t opcode, type, evt_class;
        int consumer;
    } rows[] = {{"QORMCAL", "sysmgr", 13, 264, 1, 1}, {"TSMCALL", "tocping", 521, 265, 2560, 2}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.role);
        // The event is built as a struct and passed to the control command as raw hex, two digits
        // a byte, in the struct's own memory order.
        qorsim_evt_t e{};
        e.type = r.type;
        e.evt_class = r.evt_class;
        e.severity = 5;
        e.total_len = 48;
        std::string hex;
        for (size_t i = 0; i < sizeof(e); i++) {
            char b[3];
            snprintf(b, sizeof(b), "%02x", reinterpret_cast<uint8_t *>(&e)[i]);
            hex += b;
        }
        // A failed exchange gives -1, so it cannot be mistaken for a count of 0.
        auto pings = [&] {
            std::vector<uint8_t> b = mcall_buf(r.opcode, 1152);
            exchange_result x = request(r.name, r.opcode, 1220, b, static_cast<int32_t>(b.size()));
            return x.rc == 0 ? static_cast<long>(word_at(x.data, QORSIM_EVTPING_OFF)) : -1;
        };
        // Posts the event on a node, takes its id from the number after the bracket in the control
        // reply, and waits until the consumer has acknowledged that id. Without the wait the next
        // ping could be answered before the event was counted.
        auto post_handled = [&](int node) {
            std::string a = c.ctl("event post " + std::to_string(node) + " --raw " + hex);
            long long id = 0;
            ASSERT_EQ(sscanf(a.c_str() + a.find('[') + 1, "%lld", &id), 1) << a;
            ASSERT_TRUE(c.wait("event " + std::to_string(node) + " --consumer " + std::to_string(r.consumer) +
                               " --acked " + std::to_string(id)));
        };
        EXPECT_EQ(pings(), 0);
        for (int node : {0, 1})
            post_handled(node);
        // One event from node 0 and one from node 1 make 2, so the count covers both nodes.
        EXPECT_EQ(pings(), 2);
        ASSERT_TRUE(c.ctl_ok(std::string("svc set ") + r.role + " count_pings 0"));
        // The event is still consumed and acknowledged with counting off; the helper would fail
        // otherwise. Just the count stands still at 2.
        post_handled(1);
        EXPECT_EQ(pings(), 2);
    }
    close_dev();
}

// The -1 defaults mark what was not received: run_state and exit_status keep them when the reply
// is shorter than 8 bytes, which sets such a reply apart from a state or status of 0.
struct pmc_reply {
    int rc = -1;
    int32_t usr_reason = -1;
    size_t bytes = 0;
    int32_t run_state = -1, exit_status = -1;
    std::string output;
};

// Sends one request to the process manager of the given node. A size of 0 sends the whole
// structure padded to a multiple of 64; another value forces that length, which is how the test
// makes a request too short.
pmc_reply pmc(int node, uint32_t code, const std::string &cmd, bool want, uint32_t ver = 1, size_t size = 0)
{
    std::vector<uint8_t> req(sizeof(qorsim_pmc_req_t), 0);
    auto *r = reinterpret_cast<qorsim_pmc_req_t *>(req.data());
    // The request starts out zeroed, so leaving out the last byte of the command field keeps a NUL
    // behind even the longest command. Anything longer is cut.
    memcpy(r->command, cmd.data(), std::min<size_t>(cmd.size(), QORSIM_PMC_CMD_MAX - 1));
    r->pid = -1;
    r->want_output = want;
    // Must come after the fields are filled in: resizing may move the vector's storage and leave r
    // pointing at the old one.
    req.resize(size ? size : (req.size() + 63) & ~static_cast<size_t>(63), 0);
    exchange_result x = request(std::to_string(node) + ".PMC", code, ver, req, 0, 60000);
    pmc_reply p;
    p.rc = x.rc;
    p.usr_reason = x.m.usr_reason;
    p.bytes = x.data.size();
    // The reply is two 32-bit words, run state and exit status, then the output as text up to its
    // NUL. A reply of just 8 bytes gives an empty output.
    if (x.data.size() >= 8) {
        memcpy(&p.run_state, x.data.data(), 4);
        memcpy(&p.exit_status, x.data.data() + 4, 4);
        p.output = text_at(x.data, 8, x.data.size());
    }
    return p;
}

/* Run-once: the shell's exit status (128 + signal when killed) and the
 * captured output, from another node, up to a command of 131,071 bytes. */
TEST(Svcd, ProcessManagerRunsCommandsAndReportsStatusAndOutput)
{
    SimCluster c({.nodes = 0x3, .in_process = true, .svcd = 0x3, .svc_settings = {"pmc exec run"}});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(1)));
    const std::string tail = "; echo big";
    // The colon is the shell's do-nothing command, so the 131,059 x's are arguments it ignores: 2
    // + 131,059 + 10 = 131,071 bytes. The echo sits at the very end, so a command cut anywhere on
    // the way would lose the expected output.
    std::string big = ": " + std::string(131071 - 2 - tail.size(), 'x') + tail;
    ASSERT_EQ(big.size(), 131071u);
    // The killed shell reports 143, which is 128 + 15 for SIGTERM. With want false the output must
    // be empty even though the command prints something.
    struct row {
        const char *cmd;
        bool want;
        int exit_status;
        std::string output;
    } rows[] = {
        {"echo hello", true, 0, "hello\n"},        {"echo oops >&2; exit 7", true, 7, "oops\n"},
        {"kill -TERM $$", true, 143, ""},          {"echo unseen", false, 0, ""},
        {"printf \"$QORSIM_NODE\"", true, 0, "0"}, /* it runs on node 0 */
        {big.c_str(), true, 0, "big\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.cmd).substr(0, 40));
        pmc_reply p = pmc(0, 3, r.cmd, r.want);
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.usr_reason, 0);
        EXPECT_EQ(p.run_state, 2);
        EXPECT_EQ(p.exit_status, r.exit_status);
        EXPECT_EQ(p.output, r.output);
        // Rounded up to 8 bytes: "hello" with its newline gives 8 + 6 + 1 = 15, so 16. An empty
        // output also gives 16, since its NUL is still sent.
        EXPECT_EQ(p.bytes, (8 + r.output.size() + 1 + 7) / 8 * 8); /* 8 + output + NUL */
    }

    /* Run in the background, then the query by the command's text. */
    std::string marker = c.state_dir() + "/bg.done";
    // The marker is made before the exit, so once the query reports status 4 the file must already
    // be there.
    std::string bg = "touch " + marker + "; exit 4";
    pmc_reply st = pmc(1, 8, bg, false);
    ASSERT_EQ(st.rc, 0);
    EXPECT_EQ(st.bytes, 0u);
    // Up to 500 queries 10 ms apart, about five seconds. State 1 is still running and 2 is ended;
    // any other state stops the test.
    for (int i = 0; i < 500; i++) { /* bounded wait for the child's end */
        pmc_reply q = pmc(1, 11, bg, false);
        ASSERT_EQ(q.bytes, 8u);
        if (q.run_state == 2) {
            EXPECT_EQ(q.exit_status, 4);
            break;
        }
        ASSERT_EQ(q.run_state, 1);
        usleep(10000);
    }
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);
    // A command that was not started is no error: the query answers with run state 0.
    EXPECT_EQ(pmc(1, 11, "never started", false).run_state, 0);
    // These codes are accepted with an empty reply, unlike the unknown code 4 in the table below,
    // which is refused with usr_reason 8.
    for (uint32_t code : {7u, 9u, 10u, 12u}) {
        pmc_reply e = pmc(1, code, "x", false);
        EXPECT_EQ(e.rc, 0);
        EXPECT_EQ(e.bytes, 0u) << code;
    }

    /* Refused: another message version, a short request, an unknown code. */
    for (auto [code, ver, size] :
         {std::tuple<uint32_t, uint32_t, size_t>{3, 2, 0}, {3, 1, 4096}, {4, 1, 0}}) {
        pmc_reply f = pmc(0, code, "echo no", true, ver, size);
        ASSERT_EQ(f.rc, 0);
        EXPECT_EQ(f.usr_reason, 8);
        EXPECT_EQ(f.bytes, 0u);
    }

    /* Record mode journals the command and answers from the settings. */
    ASSERT_TRUE(c.ctl_ok("svc set pmc exec record"));
    ASSERT_TRUE(c.ctl_ok("svc set pmc exit 5"));
    ASSERT_TRUE(c.ctl_ok("svc set pmc output recorded"));
    std::string never = c.state_dir() + "/never";
    pmc_reply rec = pmc(0, 3, "touch " + never, true);
    EXPECT_EQ(rec.exit_status, 5);
    EXPECT_EQ(rec.output, "recorded");
    // The missing file proves that the command was not run, although the reply looked like that of
    // a finished one.
    EXPECT_NE(access(never.c_str(), F_OK), 0);

    /* An answers file answers its commands by their text in either mode;
     * other commands go on as before. */
    std::string answers = c.state_dir() + "/answers";
    FILE *f = fopen(answers.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // One line holds the command, its exit status and its output, separated by tabs. The doubled
    // backslashes leave escapes in the file, which the server turns into a newline, a tab and one
    // backslash in the expected text below.
    fputs("ls -l /sys/block | grep 'x'\t3\thost0\\n\\ta\\\\b\n", f);
    // Closing flushes the buffered line to disk before the server is told of the file.
    fclose(f);
    ASSERT_TRUE(c.ctl_ok("svc set pmc answers " + answers));
    // The order matters: the loop ends in run mode, and the check after it relies on that to get
    // real output from a command the answers file does not list.
    for (const char *mode : {"record", "run"}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(c.ctl_ok(std::string("svc set pmc exec ") + mode));
        pmc_reply a = pmc(0, 3, "ls -l /sys/block | grep 'x'", true);
        EXPECT_EQ(a.exit_status, 3);
        EXPECT_EQ(a.output, "host0\n\ta\\b");
        // An answered command obeys want_output like one that is run: its output is dropped when
        // it was not asked for.
        EXPECT_EQ(pmc(0, 3, "ls -l /sys/block | grep 'x'", false).output, "");
    }
    EXPECT_EQ(pmc(0, 3, "echo other", true).output, "other\n");
    close_dev();
}

/* ---- the repository server ---- */

struct pr_name {
    // Zero-filled, so a shorter name is terminated by the padding, while a name of 255 bytes or
    // more fills the array and has no NUL.
    char b[255] = {};
    explicit pr_name(const std::string &s) { memcpy(b, s.data(), std::min<size_t>(s.size(), sizeof(b))); }
};

// Copies the object's memory as it lies, so the argument's type sets the message's length: a
// uint8_t sends one byte and an int32_t four. T must be trivially copyable.
template <typename T>
std::vector<uint8_t> bytes_of(const T &v)
{
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(&v),
                                reinterpret_cast<const uint8_t *>(&v) + sizeof(v));
}

// Reads the error word that opens a reply. Too short a reply gives -1 and so cannot pass for error
// 0, which word_at alone would report.
int32_t pr_first(const exchange_result &x)
{
    return x.data.size() >= 4 ? static_cast<int32_t>(word_at(x.data, 0)) : -1;
}

exchange_result pr_call(uint32_t code, const std::vector<uint8_t> &data)
{
    return request("pr", code, 1, data);
}

// The message is the fixed structure followed directly by the text, with count giving the text's
// length. A name that fills fname completely is sent without a NUL.
exchange_result pr_write(const std::string &name, const std::string &text, bool append, uint32_t pos = 0)
{
    qorsim_prm_write_t w{};
    memcpy(w.fname, name.data(), std::min<size_t>(name.size(), sizeof(w.fname)));
    w.append = append;
    w.pos = pos;
    w.count = static_cast<uint32_t>(text.size());
    std::vector<uint8_t> d(sizeof(w) + text.size());
    memcpy(d.data(), &w, sizeof(w));
    if (!text.empty())
        memcpy(d.data() + sizeof(w), text.data(), text.size());
    return pr_call(QORSIM_PRM_WRITE_FILE, d);
}

exchange_result pr_read(const std::string &name, uint32_t pos = 0, uint32_t count = 4096)
{
    qorsim_prm_read_t r{};
    memcpy(r.fname, name.data(), std::min<size_t>(name.size(), sizeof(r.fname)));
    r.pos = pos;
    r.count = count;
    return pr_call(QORSIM_PRM_READ_FILE, bytes_of(r));
}

// Takes the byte count from offset 12 and the file's bytes from offset 16, so padding behind them
// is left out. The count must not exceed the bytes that follow.
std::string pr_text(const exchange_result &x)
{
    return x.data.size() > 16 ? std::string(x.data.begin() + 16, x.data.begin() + 16 + word_at(x.data, 12))
                              : "";
}

TEST(Svcd, RepositoryServerFileStoreStaysInItsDirectory)
{
    SimCluster c({.nodes = 0x3, .in_process = true, .svcd = 0x1});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(1)));
    std::string files = c.state_dir() + "/pr/files";
    mkdir(files.c_str(), 0700); /* the server makes it at its first request, if not yet there */
    ASSERT_EQ(mkdir((files + "/sub").c_str(), 0700), 0);
    // Both links sit inside the store but lead out of it, one to a directory and one to a file;
    // the list of bad names below goes through each.
    ASSERT_EQ(symlink("/etc", (files + "/etclink").c_str()), 0);
    ASSERT_EQ(symlink("/etc/hostname", (files + "/hostlink").c_str()), 0);
    std::string outside = c.state_dir() + "/outside";

    /* Writes, appends, reads, lengths. */
    exchange_result w = pr_write("log", "hello", true);
    ASSERT_EQ(pr_first(w), 0);
    EXPECT_EQ(word_at(w.data, 4), 5u);
    EXPECT_EQ(word_at(w.data, 8), 5u);
    // The third word is the file's length after the write: 5 + 6 = 11. The second, checked above,
    // is the number of bytes this write added.
    EXPECT_EQ(word_at(pr_write("log", " world", true).data, 8), 11u);
    // One byte written at position 3 of a new file makes it 4 bytes long, which the length query
    // below confirms.
    EXPECT_EQ(pr_first(pr_write("sub/inner", "x", false, 3)), 0);
    exchange_result r = pr_read("log", 6);
    EXPECT_EQ(pr_first(r), 0);
    EXPECT_EQ(pr_text(r), "world");
    EXPECT_EQ(word_at(r.data, 4), 3u); /* pr_state: admin volume */
    EXPECT_EQ(word_at(r.data, 8) & 0xFF, 0u);
    qorsim_prm_len_reply_t len{};
    exchange_result l = pr_call(QORSIM_PRM_GET_LENGTH, bytes_of(pr_name("sub/inner")));
    ASSERT_GE(l.data.size(), sizeof(len));
    memcpy(&len, l.data.data(), sizeof(len));
    EXPECT_EQ(len.error, 0);
    EXPECT_EQ(len.len, 4u);

    /* Names that are not the store's. */
    const char *bad[] = {"../outside", "/etc/hostname",    "sub/../log", "a//b",    ".",          "sub/",
                         "",           "etclink/hostname", "hostlink",   "missing", "sub/missing"};
    for (const char *n : bad) {
        SCOPED_TRACE(n);
        // The read must come before the write, because writing creates the two missing names and
        // they would then be readable. The names with dots are refused for their form, even
        // sub/../log, which would lead back to an existing file.
        EXPECT_EQ(pr_first(pr_read(n)), QORSIM_PR_INVAL_NAME);
        EXPECT_EQ(pr_first(pr_write(n, "x", true)),
                  strcmp(n, "missing") == 0 || strcmp(n, "sub/missing") == 0 ? 0 : QORSIM_PR_INVAL_NAME);
    }
    qorsim_prm_read_t unterminated{};
    // Fills the whole name field, so there is no NUL to end it; the server must refuse it instead
    // of reading on into the next field.
    memset(unterminated.fname, 'a', sizeof(unterminated.fname));
    EXPECT_EQ(pr_first(pr_call(QORSIM_PRM_READ_FILE, bytes_of(unterminated))), QORSIM_PR_INVAL_NAME);
    EXPECT_NE(access(outside.c_str(), F_OK), 0);

    /* Roll, rename, copy, remove. */
    qorsim_prm_roll_t roll{};
    strcpy(roll.fname, "log");
    roll.num_files = 3;
    EXPECT_EQ(pr_first(pr_call(QORSIM_PRM_ROLL_FILE, bytes_of(roll))), 0);
    EXPECT_EQ(pr_text(pr_read("log.0")), "hello world");
    // Rolling moves the file to log.0, so the old name is gone until something writes it again.
    EXPECT_EQ(pr_first(pr_read("log")), QORSIM_PR_INVAL_NAME);
    roll.num_files = 100;
    EXPECT_NE(pr_first(pr_call(QORSIM_PRM_ROLL_FILE, bytes_of(roll))), 0);
    qorsim_prm_two_names_t two{};
    strcpy(two.old_fname, "log.0");
    strcpy(two.new_fname, "copy");
    EXPECT_EQ(pr_first(pr_call(QORSIM_PRM_COPY_FILE, bytes_of(two))), 0);
    strcpy(two.old_fname, "copy");
    strcpy(two.new_fname, "sub/moved");
    EXPECT_EQ(pr_first(pr_call(QORSIM_PRM_RENAME_FILE, bytes_of(two))), 0);
    EXPECT_EQ(pr_text(pr_read("sub/moved")), "hello world");
    // The source exists, so the refusal can come from the new name alone. The removal that follows
    // succeeds, which shows that the refused rename left the file in place.
    strcpy(two.new_fname, "../escaped");
    strcpy(two.old_fname, "sub/moved");
    EXPECT_EQ(pr_first(pr_call(QORSIM_PRM_RENAME_FILE, bytes_of(two))), QORSIM_PR_INVAL_NAME);
    EXPECT_EQ(pr_first(pr_call(QORSIM_PRM_REMOVE_FILE, bytes_of(pr_name("sub/moved")))), 0);
    EXPECT_EQ(pr_first(pr_call(QORSIM_PRM_REMOVE_FILE, bytes_of(pr_name("sub/moved")))),
              QORSIM_PR_INVAL_NAME);

    /* State and transitions; a transition makes every id stale. */
    auto state = [] {
        exchange_result s = pr_call(QORSIM_PRM_GET_STATE, {});
        return s.data.size() >= 8 ? static_cast<int>(word_at(s.data, 0)) : -1;
    };
    long long gen0 = 0, gen1 = 0;
    ASSERT_TRUE(qorsim::json_int(c.ctl("pr state"), "generation", &gen0));
    EXPECT_EQ(state(), 3);
    // The argument must be four bytes wide, since bytes_of sends exactly the variable's size; the
    // sync call further down takes a single byte.
    int32_t ide = 1;
    EXPECT_EQ(pr_first(pr_call(QORSIM_PRM_TRANSITION, bytes_of(ide))), 0);
    EXPECT_EQ(state(), 2);
    ASSERT_TRUE(qorsim::json_int(c.ctl("pr state"), "generation", &gen1));
    EXPECT_EQ(gen1, gen0 + 1);
    ASSERT_TRUE(c.ctl_ok("svc set pr state 5"));
    EXPECT_EQ(state(), 5);
    uint8_t me = 1;
    EXPECT_EQ(pr_first(pr_call(QORSIM_PRM_SYNC_IDE, bytes_of(me))), 0);
    /* Another message version is refused. */
    exchange_result v = request("pr", QORSIM_PRM_GET_STATE, 2, {});
    EXPECT_EQ(v.m.usr_reason, 8);
    EXPECT_EQ(v.m.msg_size8, 0);
    close_dev();
}

/* Stop: the server ends without replying, the stand-by servers let the name
 * go, and table calls then find no server when one is required. */
TEST(Svcd, RepositoryServerStopEndsTheRoleAndFreesTheName)
{
    SimCluster c({.nodes = 0x3, .in_process = true, .svcd = 0x3});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(1)));
    // From here a table call fails when no repository server is there, which the lookup after the
    // stop depends on.
    ASSERT_TRUE(c.ctl_ok("pr server required"));
    // Returns the table call's own error, which lies in the reply buffer. The command itself must
    // succeed even when there is no server. The create flag lets the first lookup make the table.
    auto lookup = [] {
        auto b = iobuf(cmd::PRCMD_LOOKUP_TABLE, QORSIM_PR_LOOKUP_SIZE);
        auto *r = reinterpret_cast<qorsim_pr_lookup_req_t *>(b.data());
        r->flags = QORSIM_PRFLG_CREATE;
        strcpy(r->table_name, "t");
        EXPECT_EQ(issue(b), 0);
        return static_cast<int>(word_at(b, QORSIM_PR_ERR_OFF));
    };
    EXPECT_EQ(lookup(), 0);

    uint8_t all = 8;
    exchange_result x = pr_call(QORSIM_PRM_STOP, bytes_of(all));
    ASSERT_EQ(x.rc, 0);
    EXPECT_EQ(x.m.sys_reason, 38); /* the server ended: an error reply, no data */
    EXPECT_EQ(x.m.msg_size8, 0);
    // The reply to the stop may come before the name is free, so the lookup waits for the
    // unbinding.
    ASSERT_TRUE(c.wait("unbound pr"));
    EXPECT_EQ(lookup(), QORSIM_PR_NO_SVR);
    /* The other roles go on. */
    EXPECT_EQ(pmc(0, 11, "q", false).bytes, 8u);

    ASSERT_TRUE(c.ctl_ok("svc start pr"));
    ASSERT_TRUE(c.wait("name pr"));
    EXPECT_EQ(lookup(), 0);
    close_dev();
}

/* The cluster-wide names stand by on the other nodes: when the master goes
 * down, the new master's daemon takes them over under the same handle; a
 * node that comes back runs its daemon again. */
TEST(Svcd, ClusterWideNamesMoveToTheNewMaster)
{
    SimCluster c({.nodes = 0x3, .svcd = 0x3});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(1)));
    // Waits until node 1's journal shows its hook for both names. If node 0 went down earlier,
    // node 1 might not yet be standing by to take them over.
    for (const char *name : {"QORMCAL", "pr"})
        ASSERT_TRUE(c.wait(std::string("journal '\"name\":\"") + name + "\"' --node 1 --name 'hook 96'"));
    uint64_t before = find("QORMCAL");
    auto ping = [] {
        std::vector<uint8_t> b = mcall_buf(3, 1152);
        return request("QORMCAL", 3, 1220, b, static_cast<int32_t>(b.size()));
    };
    exchange_result x = ping();
    ASSERT_EQ(x.rc, 0);
    // The low byte of msg_src is the number of the answering node: 0 here, 1 after node 0 has gone
    // down.
    EXPECT_EQ(x.m.msg_src & 0xFF, 0u); /* answered on node 0 */

    ASSERT_TRUE(c.node_down(0));
    EXPECT_EQ(find("QORMCAL"), before);
    x = ping();
    ASSERT_EQ(x.rc, 0);
    EXPECT_EQ(x.m.msg_src & 0xFF, 1u);
    EXPECT_EQ(word_at(x.data, QORSIM_MP_VERSION_OFF), 1220u);

    ASSERT_TRUE(c.node_up(0));
    ASSERT_TRUE(c.wait("name 0.PMC"));
    EXPECT_EQ(pmc(0, 11, "q", false).bytes, 8u);
    close_dev();
}

/* qorsim-probe from a shell: an event posted and fetched, a repository
 * transaction, a ping and a command through a process manager. */
TEST(Svcd, ProbeReachesTheServicesFromAnyNode)
{
    SimCluster c({.nodes = 0x7, .svcd = 0x7, .svc_settings = {"pmc exec run"}});
    ASSERT_TRUE(c.start());
    auto run = [&](const std::string &args) {
        return run_command(SimCluster::bin_dir() + "/qorsim-probe -s " + c.state_dir() + " " + args);
    };
    // The rows depend on their order: the event is posted before it is fetched, and the key is set
    // before it is read and listed. The command sent from node 2 to node 1 prints 1, so it runs on
    // the target and not on the caller.
    struct row {
        const char *args;
        const char *expect;
    } rows[] = {
        {"-n 2 ping", "\"word0\":1220"},
        {"-n 2 pmc 1 'printf \"%s\" $QORSIM_NODE' --output", "\"exit_status\":0,\"output\":\"1\""},
        {"-n 0 event post --node 1 --type 500", "\"err\":0"},
        {"-n 2 event next --node 1 --consumer 2 --ack", "\"type\":500"},
        {"-n 1 pr set probe key value", "\"err\":0"},
        {"-n 2 pr get probe key", "\"value\":\"value\""},
        {"-n 0 pr keys probe", "\"keys\":[\"key\"]"},
        {"-n 1 mcall MCFIPS 715", "\"word0\":7"},
    };
    for (const row &r : rows) {
        auto [rc, out] = run(r.args);
        EXPECT_EQ(rc, 0) << r.args << ": " << out;
        EXPECT_NE(out.find(r.expect), std::string::npos) << r.args << ": " << out;
    }
}

} // namespace
