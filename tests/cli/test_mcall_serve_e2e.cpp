// "mcall serve" on node 1 of a simulated cluster, fed raw requests over
// interconnect IPC and management calls from this process on node 2: the
// refusals without data, the "Invalid mcall" replies, handled requests,
// and the audit lines and events the server records.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qor_mcall_log.h"
#include "qor_status.h"
#include "qor_test_mcall_raw.h"
#include "qor_test_tmp.h"
#include "sim_test.h"
#include "ulvipc.h"

namespace {

// Runs the real tool as the server on node 1 while the test process acts as node 2. SetUp starts
// the cluster, then the child, waits for its name, and only then changes node and looks up the
// handle that raw requests are sent to. Server output goes to a file, which the audit test polls.
class Serve : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(c.start());
        log_path = c.state_dir() + "/serve.out";
        std::string dev = c.device(1), path = log_path;
        server = std::make_unique<simtest::Child>(c, 1, [dev, path] {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || dup2(fd, 1) < 0)
                return 120;
            // execl finds the end of its arguments by a null char pointer. It returns only on
            // failure, and then the child ends with 121.
            execl(MCALL_TOOL, "mcall", "serve", (char *)nullptr);
            return 121;
        });
        ASSERT_TRUE(c.wait("name MCHDLR")) << "mcall serve did not bind MCHDLR";
        simtest::act_as_node(c, 2);
        // The lookup needs the name to be bound already, hence the wait above.
        ASSERT_EQ(ulvipc_find_phandle("MCHDLR", &ph), 0);
    }
    void TearDown() override { sc_close(); }

    std::string server_output() const
    {
        // The file is opened anew on each call, so each result holds all that the server has
        // written up to then.
        std::ifstream f(log_path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    qorsim::SimCluster c{{.nodes = 0x7}};
    std::unique_ptr<simtest::Child> server;
    std::string log_path;
    ulvipc_phandle_t ph = 0;
};

struct raw_case {
    const char *what;
    qor_test::raw_call call;
    // The reply status is TE_INVALID for all three, so they are told apart by content: refused has
    // no data, invalid carries a header with the "Invalid mcall" text, and handled carries the
    // handler's own "not supported" text.
    enum { refused, invalid, handled } outcome;
};

using qor_test::raw_reply;

raw_reply send_raw(ulvipc_phandle_t ph, const raw_case &k)
{
    return qor_test::send_raw_call(ph, k.call);
}

TEST_F(Serve, RawRequestsAgainstTheirDescriptor)
{
    const qor_u32 op = MC_VERSIONS, v = MCALL_VERSION;
    // Each call lists the message's code, version, length in 8-byte units and sender's buffer
    // size, then the header's opcode, mc_size and mc_bufsize. A header has 1148 bytes, so 144
    // units (1152 bytes) hold it and 143 units (1144 bytes) do not. The mc_bufsize below mc_size
    // case sends 256 units, 2048 bytes, so that its mc_size of 2000 fits and only the buffer size
    // is wrong.
    const raw_case cases[] = {
        {"a good request", {op, v, 144, 1152, op, 1148, 1152}, raw_case::handled},
        {"mc_size equal to the bytes sent", {op, v, 144, 1152, op, 1152, 1152}, raw_case::handled},
        {"another protocol version", {op, 1219, 144, 1152, op, 1148, 1152}, raw_case::refused},
        {"a ping outside the range", {MC_PING, 1219, 144, 1152, MC_PING, 1148, 1152}, raw_case::refused},
        {"the range's first marker", {MC_MCALLHDLR_FIRST, v, 144, 1152, 463, 1148, 1152}, raw_case::refused},
        {"the range's last marker", {MC_MCALLHDLR_LAST, v, 144, 1152, 519, 1148, 1152}, raw_case::refused},
        {"less than a header sent", {op, v, 143, 1152, op, 1148, 1152}, raw_case::refused},
        {"the sender's buffer below a header", {op, v, 144, 1147, op, 1148, 1147}, raw_case::refused},
        {"no data at all", {op, v, 0, 1152, op, 1148, 1152}, raw_case::refused},
        {"opcode differs from the code", {op, v, 144, 1152, MC_GETUSERS, 1148, 1152}, raw_case::invalid},
        {"mc_size below a header", {op, v, 144, 1152, op, 1147, 1152}, raw_case::invalid},
        {"mc_bufsize differs from usr_reason", {op, v, 144, 1152, op, 1148, 2048}, raw_case::invalid},
        {"mc_bufsize below mc_size", {op, v, 256, 1152, op, 2000, 1152}, raw_case::invalid},
        {"mc_size above the bytes sent", {op, v, 144, 4096, op, 1300, 4096}, raw_case::invalid},
    };
    for (const raw_case &k : cases) {
        SCOPED_TRACE(k.what);
        raw_reply r = send_raw(ph, k);
        // Stops at a missing reply, since the checks below would have nothing to look at.
        ASSERT_EQ(r.rc, 0) << "no reply within 10 s";
        EXPECT_EQ(r.usr_reason, TE_INVALID);
        switch (k.outcome) {
        case raw_case::refused: EXPECT_EQ(r.size8, 0); break;
        case raw_case::invalid:
            // An assertion, because hdr() may be read only when a whole header came back. The
            // reply is 144 units even where 256 were sent.
            ASSERT_EQ(r.size8, 144);
            // The reply states the size of a bare header, whatever the request claimed: 1147, 1300
            // and 2000 all come back as 1148.
            EXPECT_EQ(r.hdr()->mc_size, 1148u);
            EXPECT_EQ(r.hdr()->mc_status, TE_INVALID);
            // rfind from position 0 can match only at the start, so this is a prefix test; the
            // numbers after it differ from case to case.
            EXPECT_EQ(std::string(r.hdr()->mc_ertxt).rfind("Invalid mcall: msg code/len/tot = ", 0), 0u)
                << r.hdr()->mc_ertxt;
            break;
        case raw_case::handled:
            ASSERT_EQ(r.size8, 144);
            EXPECT_STREQ(r.hdr()->mc_ertxt, "This call is not supported.");
            EXPECT_EQ(r.hdr()->mc_status, TE_INVALID);
            break;
        }
    }
    raw_reply r = send_raw(ph, {"text", {op, v, 144, 1152, op, 1148, 2048}, raw_case::invalid});
    // The two lines use different units: the message length 144 counts 8-byte units, the header
    // length 1148 counts bytes. The mismatch reported here is in the totals, 1152 against 2048.
    EXPECT_STREQ(r.hdr()->mc_ertxt, "Invalid mcall: msg code/len/tot = 467/144/1152\n"
                                    "               hdr code/len/tot = 467/1148/2048");
}

// Management calls through qorcall: each is handled as unsupported and
// recorded by the server as a request line and a reply line, and posted.
TEST_F(Serve, CallsAreAnsweredAndAudited)
{
    ASSERT_EQ(qoropen_sys(0), 0);
    auto *set = static_cast<sysclock_t *>(mcall_alloc(MC_SYSCLOCK, sizeof(sysclock_t)));
    // A time in the request makes it a set, and the server's request line repeats the value.
    set->sysclock_time[0] = 1700000000;
    mcall_t *h = &set->sysclock_hdr;
    EXPECT_EQ(qorcall(&h), TE_INVALID);
    EXPECT_STREQ(h->mc_ertxt, "This call is not supported.");
    mcall_free(h);
    // The second request sets no time and so counts as a query, which is answered in the same way
    // but leaves no request line.
    h = static_cast<mcall_t *>(mcall_alloc(MC_SYSCLOCK, sizeof(sysclock_t)));
    EXPECT_EQ(qorcall(&h), TE_INVALID);
    mcall_free(h);

    const std::string set_line = "Received from user=\"esh:oqkfodj\" MC_SYSCLOCK Set to 1700000000\n";
    const std::string reply_line = "Replied    to user=\"esh:oqkfodj\" (Status TE_INVALID) MC_SYSCLOCK\n"
                                   "  Error message: This call is not supported.\n";
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        out = server_output();
        // Waits for the second reply line, the last one expected; searching from first + 1 keeps
        // the first from being found again.
        size_t first = out.find(reply_line);
        if (first != std::string::npos && out.find(reply_line, first + 1) != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_NE(out.find(set_line), std::string::npos) << out;
    EXPECT_EQ(out.find(" MC_SYSCLOCK Get"), std::string::npos) << "a query is recorded only in log-all mode";
    size_t first = out.find(reply_line);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find(reply_line, first + 1), std::string::npos) << "both replies are recorded: " << out;
    // Three lines, three EVT_MCALL events on node 1.
    EXPECT_EQ(simtest::journal_count(c, "EMCMD_POST"), 3);
}

} // namespace
