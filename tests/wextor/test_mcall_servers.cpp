// Every management-call server of the tree against hostile requests: the
// TOC server's "TSMCALL" in this process, "mcall serve" on node 1 and the
// stand-in's roles on node 0 each get a request claiming to be a reply, one
// shorter than a header, one whose mc_size rounds past the bytes sent and
// one whose mc_size lies beyond them; each is refused or answered within
// the bytes it sent, and a valid call is answered after them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "em_post.h"
#include "qor_ioctl.h"
#include "qor_mcall.h"
#include "qor_status.h"
#include "qor_test_mcall_raw.h"
#include "qorsim/sim_cluster.h"
#include "wextor_cli.h"
#include "wextor_mcall.h"
#include "wextor_state.h"

namespace {

using namespace std::chrono_literals;

class McallServers : public ::testing::Test {
protected:
    void SetUp() override
    {
        cluster_ =
            new qorsim::SimCluster({.nodes = 0x3, .in_process = true, .svcd = 0x1}); // lives until _exit
        ASSERT_TRUE(cluster_->start());
        setenv("QOR_DEVICE", cluster_->device(0).c_str(), 1);
        ASSERT_EQ(sc_open_try(), 1);
        em_producer_init();
        wextor_init(0);
        sys_tocinfo.ti_online_nodes = 0x3;
        sys_tocinfo.ti_state = TS_READY;
        sys_tocinfo.ti_initial_events_handled = 1;
        std::thread([] { toc_mcall_svr(); }).detach();
        ASSERT_TRUE(cluster_->wait("name TSMCALL", 10s));
        start_mcall_serve(1);
        ASSERT_TRUE(cluster_->wait("name MCHDLR", 10s)) << "mcall serve did not bind MCHDLR";
    }
    void TearDown() override
    {
        if (serve_ > 0)
            kill(serve_, SIGKILL);
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    void start_mcall_serve(int node)
    {
        std::string dev = cluster_->device(node), out = cluster_->state_dir() + "/serve.out";
        fflush(stdout);
        serve_ = fork();
        if (serve_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || dup2(fd, 1) < 0)
                _exit(120);
            setenv("QOR_DEVICE", dev.c_str(), 1);
            execl(MCALL_TOOL, "mcall", "serve", static_cast<char *>(nullptr));
            _exit(121);
        }
    }
    qorsim::SimCluster *cluster_ = nullptr;
    pid_t serve_ = -1;
};

struct server_case {
    const char *name;
    qor_u32 opcode; // a call the server answers
    qor_u32 size;   // its mc_size
    int status;     // the valid call's status
};

TEST_F(McallServers, HostileShapesAreRefusedAndTheServerGoesOn)
{
    const server_case servers[] = {
        {"TSMCALL", MCTS_GETEVTPING, sizeof(mc_getevtping_t), TE_PASS},
        {"MCHDLR", MC_VERSIONS, sizeof(mcall_t), TE_INVALID},
        {"QORMCAL", MC_PING, sizeof(mcping_t), TE_PASS},
        {"MCFIPS", 706, sizeof(mcall_t), TE_PASS},
        {"MCALL_N", 570, sizeof(mcall_t), TE_INVALID},
    };
    for (const server_case &s : servers) {
        SCOPED_TRACE(s.name);
        ulvipc_phandle_t ph = 0;
        ASSERT_EQ(ulvipc_find_phandle(s.name, &ph), 0);
        qor_test::expect_hostile_shapes_handled(ph, s.opcode, s.size);
        const qor_u32 op = s.opcode, v = MCALL_VERSION;
        qor_test::raw_reply r = qor_test::send_raw_call(ph, {op, v, 144, 1152, op, s.size, 1152});
        ASSERT_EQ(r.rc, 0) << "the valid call was not answered";
        EXPECT_EQ(r.sys_reason, 0);
        EXPECT_EQ(r.usr_reason, s.status) << (r.size8 >= 144 ? r.hdr()->mc_ertxt : "");
        ASSERT_GE(r.size8, 144);
        EXPECT_EQ(r.hdr()->mc_status, s.status);
    }
}

} // namespace
