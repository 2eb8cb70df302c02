// The process-manager client against a small process manager on node 1
// that follows the stand-in's process manager: it runs the test's own
// harmless commands with /bin/sh, answers code 3 with the state, status
// and output, code 11 from what code 8 ran, and the other codes empty.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

#include "qor_test_death.h"
#include "qor_test_e2e.h"
#include "qor_node_utils.h"

namespace pmc_e2e {

using e2e::addr;
using e2e::Child;

// Runs a command from a script file (a command line may exceed what one
// argument can hold); the shell's status, 128 + the signal when killed.
int run(const std::string &dir, const char *command, std::string *output)
{
    // Each call overwrites the same script, which works because the process manager serves one
    // request at a time.
    std::string script = dir + "/cmd.sh";
    FILE *f = fopen(script.c_str(), "w");
    fputs(command, f);
    fclose(f);
    FILE *p = popen(("/bin/sh " + script + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    // Reads to end of file before pclose, so a command with much output can't block on a full
    // pipe.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        output->append(buf, n);
    int st = pclose(p);
    return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
}

// Returns only when the name can't be registered; otherwise it loops until the owning Child kills
// it.
int process_manager(const std::string &dir)
{
    ulvipc_phandle_t ph;
    if (ulvipc_get_phandle("1.PMC", &ph) != 0)
        return 10;
    std::map<std::string, int> ran; // code 8: command -> exit status
    std::vector<char> req;
    for (;;) {
        ulvipc_msg_t m;
        if (ulvipc_listen(&m, ULVIPC_FLAG_BLOCKED, -1) != 0 || m.sys_reason != 0)
            continue;
        // Sizes travel in units of 8 bytes. The extra zero byte is not part of the message, hence
        // the size() - 1 in the check below.
        req.assign(static_cast<size_t>(m.msg_size8) * 8 + 1, 0);
        ulvipc_buff_t b = {addr(req.data()), static_cast<qor_u64>(m.msg_size8)};
        // A short read, a message smaller than the request struct or another version is answered
        // with reason 8 and no data, before the cast below could read past the buffer.
        if (ulvipc_read_request(m.msg_id, &b, 1) != m.msg_size8 * 8 ||
            req.size() - 1 < sizeof(pm_msg_clnt_request_t) || m.msg_ver != 1) {
            ulvipc_reply(m.msg_id, 8, nullptr, 0);
            continue;
        }
        auto *r = reinterpret_cast<pm_msg_clnt_request_t *>(req.data());
        r->command[PM_CMD_LEN - 1] = '\0';
        // Tests search for this line through log(). It is printed before the reply, and the
        // child's stdout is unbuffered, so it is in the file once the client's call returns.
        printf("code %u want_output %d pid %d high_priority %d length %zu\n", m.msg_code, r->want_output,
               r->pid, r->high_priority, strlen(r->command));
        std::vector<char> out(8, 0);
        if (m.msg_code == PM_MSG_RUN_ONCE) {
            std::string text;
            int status = run(dir, r->command, &text);
            // The reply starts with two ints, state and exit status, and the text follows at byte
            // 8; state 2 goes with a command that has run.
            int head[2] = {2, status};
            memcpy(out.data(), head, 8);
            if (r->want_output)
                out.insert(out.end(), text.begin(), text.end());
            out.push_back('\0');
        } else if (m.msg_code == PM_MSG_RUN_POLL) {
            std::string text;
            // The command runs to its end before the empty reply goes out, so a query sent
            // afterwards finds its status.
            ran[r->command] = run(dir, r->command, &text);
            out.clear();
        } else if (m.msg_code == PM_MSG_QUERY) {
            auto it = ran.find(r->command);
            // A command that code 8 never ran gives state 0 and status 0, still in a successful
            // reply.
            int head[2] = {it == ran.end() ? 0 : 2, it == ran.end() ? 0 : it->second};
            memcpy(out.data(), head, 8);
        } else {
            out.clear();
        }
        // Rounds up to whole units: "hello\noops\n" makes 8 + 11 + 1 = 20 bytes, sent as 24. An
        // empty reply stays at 0 and goes out without a buffer.
        out.resize((out.size() + 7) / 8 * 8);
        ulvipc_buff_t ob = {addr(out.data()), out.size() / 8};
        ulvipc_reply(m.msg_id, 0, out.empty() ? nullptr : &ob, out.empty() ? 0 : 1);
    }
}

class Pmc : public e2e::SimTest {
protected:
    void SetUp() override
    {
        // The cluster must be running before the fork, since the child opens a device of it.
        e2e::SimTest::SetUp();
        pm_ = std::make_unique<Child>(c, 1, tmp / "pm.out", [this] { return process_manager(tmp.path()); });
        // Without this wait the first request could be sent before the child has registered its
        // name.
        ASSERT_TRUE(c.wait("name 1.PMC"));
    }
    std::string log() const { return pm_->output(); }

    // Being a member of the derived class, it is destroyed before the base's cluster and
    // directory, so the child is dead before they go.
    std::unique_ptr<Child> pm_;
};

TEST_F(Pmc, RunOnceGivesTheExitStatusAndTheOutput)
{
    char *out = nullptr;
    EXPECT_EQ(system_on_node("echo hello; echo oops >&2; exit 3", 1, &out), 3);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "hello\noops\n");
    free(out);
    EXPECT_NE(log().find("code 3 want_output 1 pid 0 high_priority 0"), std::string::npos) << log();

    EXPECT_EQ(system_on_node("echo unseen; exit 4", 1, nullptr), 4);
    EXPECT_NE(log().find("code 3 want_output 0"), std::string::npos) << "no output asked for";
    // The shell kills itself with signal 9, and run() turns that into 128 + 9 = 137.
    EXPECT_EQ(system_on_node("kill -9 $$", 1, nullptr), 137)
        << "the status as the process manager reports it";
}

TEST_F(Pmc, CommandLengthLimit)
{
    struct {
        size_t length;
        int result;
    } cases[] = {{PM_CMD_LEN - 1, 7}, {PM_CMD_LEN, -1}};
    for (const auto &k : cases) {
        // The # makes the padding a shell comment, so the command can have any length and still
        // exit with 7.
        std::string cmd = "exit 7 #";
        cmd.append(k.length - cmd.size(), 'x');
        char *out = nullptr;
        EXPECT_EQ(system_on_node(cmd.c_str(), 1, &out), k.result) << k.length;
        // The refused command still hands back an allocated text, the client's own message; the
        // accepted one prints nothing and gives an empty string, not null.
        if (k.result < 0) {
            ASSERT_NE(out, nullptr);
            EXPECT_STREQ(out, "Command length too long");
        } else {
            EXPECT_STREQ(out, "");
        }
        free(out);
    }
    EXPECT_NE(log().find("length 131071\n"), std::string::npos);
    EXPECT_EQ(log().find("length 131072"), std::string::npos) << "the long one was not sent";
}

TEST_F(Pmc, RunAndPollThenQuery)
{
    // Starts as a non-null dummy, so the null check below proves that the client cleared it.
    char *out = reinterpret_cast<char *>(1);
    EXPECT_EQ(system_on_node_runpoll("exit 5", 1, &out), 0);
    EXPECT_EQ(out, nullptr);
    int rs = -1, es = -1;
    // The process manager looks the status up by command text, so the query must repeat the string
    // exactly.
    EXPECT_EQ(query_on_node("exit 5", 1, &rs, &es), 0);
    EXPECT_EQ(rs, 2);
    EXPECT_EQ(es, 5);
    EXPECT_EQ(query_on_node("never ran", 1, &rs, &es), 0);
    EXPECT_EQ(rs, 0);
}

TEST_F(Pmc, FlagsMapToTheirCodes)
{
    // Each call passes pid 4321 and priority 1, but the pid shows up only with flag 3 and the
    // priority only with flag 2. The log keeps growing, so each case looks for a code of its own.
    struct {
        qor_u32 flag;
        const char *seen;
    } cases[] = {
        {2, "code 8 want_output 0 pid 0 high_priority 1"},
        {3, "code 7 want_output 0 pid 4321 high_priority 0"},
        {4, "code 9 "},
        {5, "code 10 "},
        {6, "code 12 "},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(system_on_node_options("true", 1, k.flag, 4321, 1, nullptr), 0) << k.flag;
        EXPECT_NE(log().find(k.seen), std::string::npos) << k.flag << "\n" << log();
    }
}

TEST_F(Pmc, NodesWithoutAProcessManager)
{
    char *out = reinterpret_cast<char *>(1);
    // Nodes 2 and 3 belong to the fixture's default mask 0xF but run no process manager; node 253
    // lies outside the mask.
    EXPECT_EQ(system_on_node("true", 2, &out), -1);
    EXPECT_EQ(out, nullptr);
    int rs, es;
    EXPECT_EQ(query_on_node("true", 3, &rs, &es), -1);
    EXPECT_EQ(system_on_node("true", 253, nullptr), -1);
}

} // namespace pmc_e2e

namespace pmc_e2e {

// The same client against the stand-in's own process manager (qorsim-svcd
// on node 1), told to run the test's harmless commands.
class PmcStandIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_message_init();
        ASSERT_TRUE(c.start());
        e2e::act_as_node(c, 0);
        ASSERT_EQ(sc_open_try(), 1);
    }
    void TearDown() override { sc_close(); }

    // Bit masks: 0x3 gives nodes 0 and 1, and 0x2 puts the service daemon on node 1 alone.
    qorsim::SimCluster c{{.nodes = 0x3, .svcd = 0x2, .svc_settings = {"pmc exec run"}}};
};

TEST_F(PmcStandIn, RunQueryAndTheLengthLimit)
{
    char *out = nullptr;
    EXPECT_EQ(system_on_node("echo hello; echo oops >&2; exit 3", 1, &out), 3);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "hello\noops\n");
    free(out);
    EXPECT_EQ(system_on_node("exit 6", 1, nullptr), 6);

    std::string cmd = "exit 7 #";
    cmd.append(PM_CMD_LEN - 1 - cmd.size(), 'x');
    EXPECT_EQ(system_on_node(cmd.c_str(), 1, nullptr), 7) << "the longest command that is sent";

    EXPECT_EQ(system_on_node_runpoll("exit 5", 1, nullptr), 0);
    int rs = 0, es = -1;
    // Repeats the query until the state is 2, so the test doesn't rely on the command having
    // finished when the run call returns. The same successful query fills in es.
    EXPECT_TRUE(e2e::eventually([&] { return query_on_node("exit 5", 1, &rs, &es) == 0 && rs == 2; }));
    EXPECT_EQ(es, 5);
    // Only the results are checked here, as this fixture has no request log to search.
    for (qor_u32 flag : {3u, 4u, 5u, 6u})
        EXPECT_EQ(system_on_node_options("true", 1, flag, -1, 0, nullptr), 0) << flag;
    EXPECT_EQ(system_on_node("true", 0, nullptr), -1) << "no process manager on node 0";
}

} // namespace pmc_e2e
