// Debug memory and call access served on "MCHDLR" by a process on node 1
// of a simulated cluster that turned it on for its own node: management
// calls from this process on node 1 are served, "mcall call" on node 1 is
// served and on node 2 refused, and the server records every request.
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

#include "cli_seam.h"
#include "em_post.h"
#include "mcall_debug_seam.h"
#include "qor_ipcmsg.h"
#include "qor_mcall_debug.h"
#include "qor_mcall_server.h"
#include "qor_print.h"
#include "qor_status.h"
#include "sim_test.h"

namespace {

// The canary that debug requests read and write by name. The server child has its own copy, so a
// served set changes the child's memory and not this process's; the tests therefore check the
// value with another management call instead of reading the variable here.
qor_u64 served_canary = 0x1122334455667788ull;

} // namespace

// The node server's frame for its three debug opcodes.
extern "C" void debug_serve_request(ulvipc_msg_t *msg, qor_u32 order, void **buf, void *arg)
{
    (void)order;
    (void)arg;
    auto *hdr = static_cast<mcall_t *>(*buf);
    // A nonzero result ends the request here, so the opcode switch and the casts to larger records
    // run only for messages that passed the check.
    if (mcall_check_inputs(msg, hdr, MC_MCALLHDLR_FIRST, MC_MCALLHDLR_LAST))
        return;
    switch (hdr->mc_opcode) {
    case MCNS_GETMEMVAL:
    case MCNS_SETMEMVAL:
        // Get and set share one inner call: both use the same record, and the opcode in its header
        // tells them apart.
        hdr->mc_status = mcall_getsetval_inner(msg, reinterpret_cast<mc_getsetmemval_t *>(hdr));
        break;
    case MCNS_CALLFUNC:
        hdr->mc_status = mcall_callfunc_inner(msg, reinterpret_cast<mc_callfunc_t *>(hdr));
        break;
    default:
        hdr->mc_status = mcall_unsupported(reinterpret_cast<mcall_t **>(buf));
        // mcall_unsupported takes the address of the buffer pointer and so may replace the buffer;
        // hdr is read again from *buf so that the reply is not sent from a stale pointer.
        hdr = static_cast<mcall_t *>(*buf);
        break;
    }
    // msg_size8 counts units of 8 bytes, so the reply size in bytes is eight times that: 144 units
    // give 1152 bytes.
    mcall_send_reply(msg, hdr, hdr->mc_status, (size_t)msg->msg_size8 * 8);
}

namespace {

std::string slurp(const std::string &path)
{
    // A file that cannot be opened gives an empty string, which lets callers poll a log that does
    // not exist yet.
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class DebugServe : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(c.start());
        marker = c.state_dir() + "/DEVELOPER";
        // Creates the marker as an empty file before the child starts, because the child is only
        // handed its path.
        std::ofstream(marker) << "";
        log_path = c.state_dir() + "/server.out";
        // The child's function captures copies of the two paths, so it does not depend on the
        // fixture's members.
        std::string path = log_path, mark = marker;
        server = std::make_unique<simtest::Child>(c, 1, [path, mark] {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            // Descriptor 1 becomes the log file, so whatever the server prints to stdout can be
            // read back by audit_lines.
            if (fd < 0 || dup2(fd, 1) < 0)
                return 120;
            qor_print_use_timestamp = 0;
            em_producer_init();
            cli_set_developer_marker(strdup(mark.c_str()));
            mcall_debug_seam_reset();
            // The variable is registered and debug access enabled before the server starts, so
            // even the first request finds both in place.
            mcall_debug_var_t v = {"served_canary", &served_canary, sizeof(served_canary), 1, 0, 0};
            if (mcall_debug_register_var(&v) != 0)
                return 122;
            mcall_debug_enable(0);
            qor_thdpool_t *pool = nullptr;
            mcall_svr_ctx_t ctx = {};
            mcall_start_server("MCHDLR", 1, 4, debug_serve_request, nullptr, &pool, &ctx);
        });
        // Calls must wait for the bound name; without this the first one could be sent before
        // there is a server to take it.
        ASSERT_TRUE(c.wait("name MCHDLR")) << "the debug server did not bind MCHDLR";
        simtest::act_as_node(c, 1);
        ASSERT_EQ(qoropen_sys(0), 0);
    }
    void TearDown() override { sc_close(); }

    // "mcall call" on a node with these arguments: its exit status and output.
    int tool(int node, std::vector<std::string> args, std::string *out)
    {
        // Each run writes to a file of its own, tool0.out, tool1.out and so on, so a later run
        // cannot overwrite or mix with earlier output.
        std::string path = c.state_dir() + "/tool" + std::to_string(calls++) + ".out";
        simtest::Child child(c, node, [&] {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || dup2(fd, 1) < 0)
                return 120;
            std::vector<char *> argv = {const_cast<char *>("mcall"), const_cast<char *>("call")};
            // The pointers refer to the strings in args, which outlive the child because reap
            // returns before this method does.
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(MCALL_TOOL, argv.data());
            // Reached only when execv fails; 120 and 121 stay distinct from the exit status 1 that
            // the tests expect of a refused call.
            return 121;
        });
        // The output is read only after the child has ended, so it is complete.
        int rc = child.reap();
        *out = slurp(path);
        return rc;
    }

    // The server's output once it holds n audit lines, or after 10 s.
    std::string audit_lines(size_t n)
    {
        std::string out;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            out = slurp(log_path);
            // The log is polled because an audit line may appear after the caller already has its
            // reply. On a timeout the text read so far is returned, and the caller's count check
            // then fails and prints it.
            if (count_of(out, "Debug MCNS_") >= n)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < until);
        return out;
    }

    qorsim::SimCluster c{{.nodes = 0x7}};
    // Declared after the cluster and so destroyed before it: the server child goes away while its
    // cluster still exists.
    std::unique_ptr<simtest::Child> server;
    std::string marker, log_path;
    int calls = 0;
};

mc_getsetmemval_t *memcall(mcops_e_t op, qor_u64 value = 0)
{
    auto *m = static_cast<mc_getsetmemval_t *>(mcall_alloc(op, sizeof(mc_getsetmemval_t)));
    strcpy(m->gmv_val.gsmv_symbol, "served_canary");
    // One element of 8 bytes, the size under which the canary was registered; the value sits at
    // the start of gsmv_val.
    m->gmv_val.gsmv_size = 8;
    m->gmv_val.gsmv_count = 1;
    memcpy(m->gmv_val.gsmv_val, &value, sizeof(value));
    return m;
}

qor_u64 served_value(status_t *st)
{
    mc_getsetmemval_t *m = memcall(MCNS_GETMEMVAL);
    mcall_t *h = &m->gmv_hdr;
    *st = qorcall(&h);
    qor_u64 v = 0;
    // qorcall gets the address of h and may change it, so the answer is read and freed through h
    // and no longer through m.
    memcpy(&v, reinterpret_cast<mc_getsetmemval_t *>(h)->gmv_val.gsmv_val, sizeof(v));
    mcall_free(h);
    return v;
}

TEST_F(DebugServe, ThisNodeIsServedAnotherRefused)
{
    // Set, get back and call from this process on the serving node.
    mcall_t *h = &memcall(MCNS_SETMEMVAL, 0xC0FFEEull)->gmv_hdr;
    EXPECT_EQ(qorcall(&h), 0) << h->mc_ertxt;
    mcall_free(h);
    status_t st = 1;
    EXPECT_EQ(served_value(&st), 0xC0FFEEull);
    EXPECT_EQ(st, 0);
    auto *cf = static_cast<mc_callfunc_t *>(mcall_alloc(MCNS_CALLFUNC, sizeof(mc_callfunc_t)));
    strcpy(cf->cf_cf.cf_funcname, "startfunc_testfunc");
    for (qor_u64 i = 0; i < 4; i++)
        cf->cf_cf.cf_args[i] = i + 1;
    h = &cf->cf_hdr;
    EXPECT_EQ(qorcall(&h), 0) << h->mc_ertxt;
    EXPECT_EQ(reinterpret_cast<mc_callfunc_t *>(h)->cf_cf.cf_retval, 42u);
    mcall_free(h);

    // The tool names the variable with --str: served on node 1, refused on 2.
    const std::vector<std::string> get_args = {"MCNS_GETMEMVAL",     "--size", "132312",           "--str",
                                               "1152=served_canary", "--u64",  "1224=0x800000000", "--u64",
                                               "1232=0x100000000"};
    std::string out;
    EXPECT_EQ(tool(1, get_args, &out), 0) << out;
    EXPECT_NE(out.find("status:   0 (TE_PASS)"), std::string::npos) << out;
    EXPECT_EQ(tool(2, get_args, &out), 1) << out;
    EXPECT_NE(out.find("error:    Debug access is not allowed from node 2"), std::string::npos) << out;
    std::vector<std::string> set_args = get_args;
    set_args[0] = "MCNS_SETMEMVAL";
    set_args.insert(set_args.end(), {"--u64", "1240=7"});
    EXPECT_EQ(tool(2, set_args, &out), 1) << out;
    EXPECT_NE(out.find("error:    Debug access is not allowed from node 2"), std::string::npos) << out;
    // The refused set carried the value 7, so reading 0xC0FFEE proves that the refusal came before
    // the write.
    EXPECT_EQ(served_value(&st), 0xC0FFEEull) << "the refused set wrote nothing";

    // Seven requests, seven lines and events; the refused ones name node 2.
    std::string lines = audit_lines(7);
    // The seven are the set, get and call from this process, the tool's get on node 1, its get and
    // set on node 2, and the last get.
    EXPECT_EQ(count_of(lines, "Debug MCNS_"), 7u) << lines;
    EXPECT_EQ(count_of(lines, " from node=2 pid="), 2u) << lines;
    EXPECT_EQ(count_of(lines, "  Error message: Debug access is not allowed from node 2"), 2u) << lines;
    EXPECT_NE(lines.find("startfunc_testfunc: 1 2 3 4\n"), std::string::npos) << lines;
    EXPECT_EQ(simtest::journal_count(c, "EMCMD_POST"), 7);
}

TEST_F(DebugServe, ShortRecordIsRefusedAndRecorded)
{
    std::string out;
    EXPECT_EQ(tool(1, {"MCNS_GETMEMVAL", "--size", "2048", "--str", "1152=served_canary"}, &out), 1) << out;
    EXPECT_NE(out.find("length was 2048 and should be 132312"), std::string::npos) << out;
    std::string lines = audit_lines(1);
    EXPECT_NE(lines.find("Debug MCNS_GETMEMVAL from node=1 pid="), std::string::npos) << lines;
    // The name at offset 1152 lies inside the 2048 bytes sent, yet it must not be logged: the
    // length check comes before the fields are used.
    EXPECT_EQ(lines.find("served_canary"), std::string::npos) << "an incomplete record's fields are not read";
}

} // namespace
