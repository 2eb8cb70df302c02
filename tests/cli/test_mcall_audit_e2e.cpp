// The audit log end to end: mcall_logentry on node 1 of a simulated
// cluster, its printed line, the name it gives the calling thread and the
// EVT_MCALL event the simulator stored (read back with "event list --data").
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "em_post.h"
#include "qor_mcall_log.h"
#include "qor_print.h"
#include "qorsim/sim_cluster.h"

namespace {

// A stored event as "event list --data" shows it.
struct stored {
    // A key missing from the JSON leaves its field at zero, so the checks on type, class and
    // severity fail instead of comparing leftover values.
    long long seq = 0, type = 0, cls = 0, severity = 0, len = 0;
    std::string text; // the payload, unescaped
};

// "\xNN" escapes (after JSON's own) back to bytes.
std::string unescape(const std::string &json_text)
{
    std::string s, out;
    for (size_t i = 0; i < json_text.size(); i++) {
        if (json_text[i] == '\\' && i + 1 < json_text.size()) {
            // JSON's \n becomes a newline; after a backslash, another character, such as a quote
            // or a second backslash, stands for itself.
            s += json_text[++i] == 'n' ? '\n' : json_text[i];
            continue;
        }
        s += json_text[i];
    }
    for (size_t i = 0; i < s.size(); i++) {
        // Needs an x and two digits after the backslash, otherwise the backslash is copied as it
        // is. Adding 3 here and 1 in the loop header passes the four characters of the escape.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Starts a simulated cluster for each test and points this process at node 1. The old session is
// closed and QOR_DEVICE set before sc_open, so that the new session uses the simulator's device;
// the event producer is set up after that.
class Audit : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(c.start());
        sc_close();
        setenv("QOR_DEVICE", c.device(1).c_str(), 1);
        sc_open();
        em_producer_init();
        saved_ts = qor_print_use_timestamp;
        // Printed lines are compared whole, so they must not begin with a time.
        qor_print_use_timestamp = 0;
    }
    void TearDown() override
    {
        qor_print_use_timestamp = saved_ts;
        // Some cases switch log-all on, and the flag is global, so it is cleared here even if a
        // test stopped halfway.
        mcall_log_all = 0;
        sc_close();
    }

    // The events stored on node 1 since the last look.
    std::vector<stored> new_events()
    {
        std::string j = c.ctl("event list 1 --since " + std::to_string(last_seq) + " --data");
        std::vector<stored> out;
        // Finds each event by its opening "seq" key and cuts it out of the reply, so that json_int
        // below sees the keys of one event at a time.
        for (size_t at = j.find("{\"seq\":"); at != std::string::npos; at = j.find("{\"seq\":", at + 1)) {
            std::string one = j.substr(at, j.find('}', at) - at + 1);
            stored e;
            qorsim::json_int(one, "seq", &e.seq);
            qorsim::json_int(one, "type", &e.type);
            qorsim::json_int(one, "class", &e.cls);
            qorsim::json_int(one, "severity", &e.severity);
            qorsim::json_int(one, "len", &e.len);
            size_t d = one.find("\"data\":\"");
            if (d != std::string::npos) {
                size_t b = d + 8, q = b;
                // Stops at the first quote without a backslash before it. The recorded lines
                // contain user="...", whose quotes arrive escaped and must not end the payload.
                while (q < one.size() && !(one[q] == '"' && one[q - 1] != '\\'))
                    q++;
                e.text = unescape(one.substr(b, q - b));
            }
            last_seq = e.seq;
            out.push_back(e);
        }
        return out;
    }

    qorsim::SimCluster c{{.nodes = 0x3}};
    long long last_seq = 0;
    // TearDown also runs when the ASSERT in SetUp fails before the real setting is saved, and it
    // then writes back this 1.
    int saved_ts = 1;
};

// A request buffer of exactly size bytes (no rounding: ASan sees a read
// past mc_size), a system caller id and the payload words given.
struct call {
    // hdr() is worked out from this vector on each use, so a copied call, as in the case table,
    // refers to its own bytes.
    std::vector<char> bytes;
    // The buffer starts out zeroed, and mc_size and mc_bufsize are both the exact size. The size
    // must at least cover the header fields written here.
    explicit call(qor_u32 op, size_t size = sizeof(mcall_t)) : bytes(size, 0)
    {
        hdr()->mc_opcode = (mcops_e_t)op;
        hdr()->mc_size = (qor_u32)size;
        hdr()->mc_bufsize = (qor_u32)size;
        strcpy(hdr()->mc_callerid, MC_SYS_CALLERID);
    }
    mcall_t *hdr() { return reinterpret_cast<mcall_t *>(bytes.data()); }
    template <class T>
    call &put(size_t off, T v)
    {
        // Copies bytes because an offset need not be aligned: the first copy item's 64-bit offset
        // lies at 1156 + 64 = 1220, which is no multiple of 8. The caller has to keep the value
        // within the buffer.
        memcpy(bytes.data() + off, &v, sizeof(v));
        return *this;
    }
    call &put_text(size_t off, const char *s, size_t width)
    {
        // strncpy fills the rest of the width with zeros, and leaves no terminator if the text
        // takes up the whole width.
        strncpy(bytes.data() + off, s, width);
        return *this;
    }
};

struct audit_case {
    const char *what;
    call req;
    int is_return;
    int status;
    int log_all;
    const char *line; // nullptr: nothing recorded
    const char *thread;
};

TEST_F(Audit, LinesThreadNamesAndEvents)
{
    std::string forged = "evil\nReceived from user=\"x\" MC_PING";
    call cid(MC_VERSIONS);
    // Copies exactly the field's width, so the text runs on without a terminator. The expected
    // line ends at "MC_P", 32 characters in, and shows the newline as \x0a, so one call still
    // gives one line.
    memcpy(cid.hdr()->mc_callerid, forged.data(), MC_CALLERID_LEN); // no NUL
    call failed(MC_SYSCLOCK, sizeof(sysclock_t));
    strcpy(failed.hdr()->mc_ertxt, "This call is not supported.");
    // The id is at 1148, the name at 1152 and the owner at 1188, all within the 1204 bytes. The
    // backslash in the name is itself escaped, as \x5c, so it cannot be confused with the start of
    // an escape.
    call named(MCLD_MAKE, 1148 + 56);
    named.put<qor_u32>(1148, 7).put_text(1152, "vol\\1\n", 32).put<qor_i32>(1188, 2);

    // The rows cover what is recorded and how much detail is shown. Detail depends on mc_size: the
    // clock's time takes up bytes 1152 to 1159, so a size of 1156 gives a line with neither Get
    // nor Set. A row with a null line expects no output and no event, but still a thread name.
    std::vector<audit_case> cases = {
        {"marker request", call(MC_MCALLHDLR_FIRST), 0, 0, 0,
         "Received from user=\"esh:oqkfodj\" MC_MCALLHDLR_FIRST * CANNOT BE HANDLED *", "MC_MCALLHDLR_FIRST"},
        {"number past the table", call(910), 0, 0, 0,
         "Received from user=\"esh:oqkfodj\" Invalid mcall: 910 * CANNOT BE HANDLED *", "Invalid mcall: 910"},
        {"failed reply", failed, 1, 8, 0,
         "Replied    to user=\"esh:oqkfodj\" (Status TE_INVALID) MC_SYSCLOCK\n  Error message: This call is not "
         "supported.",
         "MC_SYSCLOCK"},
        {"unrecorded opcode", call(MCPD_SHOW_DIRECT), 0, 0, 0, nullptr, "MCPD_SHOW_DIRECT"},
        {"unrecorded in log-all mode", call(MCPD_SHOW_DIRECT), 0, 0, 1,
         "Received from user=\"esh:oqkfodj\" MCPD_SHOW_DIRECT", "MCPD_SHOW_DIRECT"},
        {"clock query", call(MC_SYSCLOCK, sizeof(sysclock_t)), 0, 0, 0, nullptr, "MC_SYSCLOCK"},
        {"clock query, log-all", call(MC_SYSCLOCK, sizeof(sysclock_t)), 0, 0, 1,
         "Received from user=\"esh:oqkfodj\" MC_SYSCLOCK Get", "MC_SYSCLOCK"},
        {"clock set", call(MC_SYSCLOCK, sizeof(sysclock_t)).put<qor_u64>(1152, 1700000000), 0, 0, 0,
         "Received from user=\"esh:oqkfodj\" MC_SYSCLOCK Set to 1700000000", "MC_SYSCLOCK"},
        {"clock set, time past mc_size", call(MC_SYSCLOCK, 1156), 0, 0, 0,
         "Received from user=\"esh:oqkfodj\" MC_SYSCLOCK", "MC_SYSCLOCK"},
        {"caller id with a newline and no NUL", cid, 0, 0, 1,
         "Received from user=\"evil\\x0aReceived from user=\"x\" MC_P\" MC_VERSIONS", "MC_VERSIONS"},
        {"formatter names the thread; escaped name", named, 0, 0, 0,
         "Received from user=\"esh:oqkfodj\" MCLD_MAKE name=\"vol\\x5c1\\x0a\" id=7 raidtype=0 owner=2 backup=0 "
         "setsize=0 rowsize=0",
         "MCLD_MAKE:vol\\x5c1\\x0a"},
        {"short payload: no detail, no read past mc_size", call(MCLD_MAKE, 1160), 0, 0, 0,
         "Received from user=\"esh:oqkfodj\" MCLD_MAKE", "MCLD_MAKE"},
        {"never recorded", call(MCEM_GETLOG_WAIT), 1, 0, 1, nullptr, "MCEM_GETLOG_WAIT"},
    };
    for (audit_case &k : cases) {
        SCOPED_TRACE(k.what);
        mcall_log_all = k.log_all;
        testing::internal::CaptureStdout();
        // Everything is captured from this one call: the printed line, the thread's name and the
        // stored event.
        mcall_logentry(k.is_return, k.req.hdr(), k.status);
        std::string out = testing::internal::GetCapturedStdout();
        // Checked before the split below, because the thread is named even when the call is not
        // recorded.
        EXPECT_STREQ(thread_name, k.thread);
        std::vector<stored> ev = new_events();
        if (k.line == nullptr) {
            EXPECT_EQ(out, "");
            EXPECT_TRUE(ev.empty());
            continue;
        }
        EXPECT_EQ(out, std::string(k.line) + "\n");
        // An ASSERT, since the checks below index the first event.
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].type, 29);
        EXPECT_EQ(ev[0].cls, 256);
        EXPECT_EQ(ev[0].severity, 5);
        // The event is 48 bytes longer than its text, and the text is stored with its terminator,
        // hence the extra 1 here and the NUL in the next check.
        EXPECT_EQ(ev[0].len, 48 + (long long)strlen(k.line) + 1);
        EXPECT_EQ(ev[0].text, std::string(k.line) + std::string(1, '\0'));
    }
}

// Hundreds of copy items: items stop when the 720-byte room is used up;
// the line is 719 characters and the event 768 bytes.
TEST_F(Audit, CopyItemsStopAtTheRoom)
{
    const qor_u32 items = 300;
    // The flags are at 1148, the item count at 1152 and the items from 1156 on. An item is 72
    // bytes: two names of 32 and a 64-bit offset.
    call k(MCVV_COPY, 1156 + items * 72);
    k.put<qor_u32>(1148, 0x11).put<qor_u32>(1152, items);
    for (qor_u32 i = 0; i < items; i++) {
        size_t at = 1156 + i * 72;
        k.put_text(at, ("p" + std::to_string(i)).c_str(), 32)
            .put_text(at + 32, "c", 32)
            .put<qor_u64>(at + 64, i);
    }
    testing::internal::CaptureStdout();
    mcall_logentry(0, k.hdr(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // 719 characters and the newline. With the terminator in place of the newline, the event below
    // is 48 + 720 = 768 bytes.
    ASSERT_EQ(out.size(), 720u);
    // rfind with position 0 can only match at the very start, so this checks the prefix and leaves
    // open where the items stop.
    EXPECT_EQ(
        out.rfind(
            "Received from user=\"esh:oqkfodj\" MCVV_COPY flags=0x11 parent=\"p0\" child=\"c\" offset=0 "
            "parent=\"p1\"",
            0),
        0u);
    std::vector<stored> ev = new_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].len, 768);

    // Items past mc_size are not read: with room for 2 items, 2 are shown.
    call short_copy(MCVV_COPY, 1156 + 2 * 72);
    // The count still claims 300 items while the buffer ends at 1156 + 144 = 1300, so the size has
    // to limit the loop. The items are all zero, hence the empty names.
    short_copy.put<qor_u32>(1152, items);
    testing::internal::CaptureStdout();
    mcall_logentry(0, short_copy.hdr(), 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(
        out,
        "Received from user=\"esh:oqkfodj\" MCVV_COPY flags=0x0 parent=\"\" child=\"\" offset=0 parent=\"\" "
        "child=\"\" offset=0\n");
}

} // namespace
