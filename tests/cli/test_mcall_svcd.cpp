// Management calls end to end against the stand-in system manager
// "QORMCAL" of qorsim-svcd on the master node, called from another node:
// the ping at the protocol version, at another version and with the
// manager absent, a refused call and a marker opcode, and a reply longer
// than the buffer.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>

#include "qor_test_death.h"
#include "qor_ioctl.h"
#include "qor_mcall.h"
#include "qor_status.h"
#include "qor_textxlat.h"
#include "qorsim/mcall.h"
#include "qorsim/sim_cluster.h"

namespace {

class Svcd : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_TRUE(c.start());
        sc_close();
        setenv("QOR_DEVICE", c.device(1).c_str(), 1); // the master is node 0
        ASSERT_EQ(qoropen_sys(0), 0);
    }
    void TearDown() override { sc_close(); }

    static status_t ping(qor_u32 *version)
    {
        mcall_t *m = static_cast<mcall_t *>(mcall_alloc(MC_PING, sizeof(mcping_t)));
        status_t st = qorcall(&m);
        *version = (reinterpret_cast<mcping_t *>(m))->mp_version;
        mcall_free(m);
        return st;
    }

    qorsim::SimCluster c{{.nodes = 0x3, .svcd = 0x3}};
};

TEST_F(Svcd, PingAtTheProtocolVersion)
{
    qor_u32 version = 0;
    EXPECT_EQ(ping(&version), 0);
    EXPECT_EQ(version, 1220u);
    EXPECT_EQ(mc_ping(), 0);
    std::thread([] { EXPECT_EQ(qoropen_sys(1), 0) << "an open with a ping"; }).join();
}

TEST_F(Svcd, PingAtAnotherVersion)
{
    ASSERT_TRUE(c.ctl_ok("svc set sysmgr ping_version 1219"));
    qor_u32 version = 0;
    EXPECT_EQ(ping(&version), 0) << "the call itself succeeds";
    EXPECT_EQ(version, 1219u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(mc_ping(), TE_INVALID);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "qormcall MC_PING reports version 1219, but I was compiled with version 1220\n");
}

TEST_F(Svcd, SystemManagerAbsent)
{
    ASSERT_TRUE(c.ctl_ok("svc stop sysmgr"));
    ASSERT_TRUE(c.wait("unbound QORMCAL"));
    mcall_t *m = static_cast<mcall_t *>(mcall_alloc(MC_PING, sizeof(mcping_t)));
    EXPECT_EQ(qorcall(&m), ULVIPC_NOPHANDLE);
    EXPECT_EQ(m->mc_status, 129);
    EXPECT_EQ((int)m->mc_errinfo.code, ERR_QOR_ULVIPC_NOHANDLER);
    EXPECT_EQ(std::string(m->mc_ertxt),
              std::string("Could not find request handler: ") + findtext(texlat, ULVIPC_NOPHANDLE) + "\n");
    mcall_free(m);
    testing::internal::CaptureStderr();
    EXPECT_EQ(mc_ping(), ULVIPC_NOPHANDLE);
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("qormcall MC_PING function failed --\nCould not find"),
        std::string::npos);
}

// A refusal (status 8 without data) means the server speaks another
// protocol: the client stops.  Markers are routed to the server's
// endpoint, which does not serve them.
TEST_F(Svcd, RefusalsStopTheClient)
{
    EXPECT_QOR_PANIC(
        {
            c.ctl_ok("svc set sysmgr refuse_all 1");
            mcall_t *m = (mcall_t *)mcall_alloc(MC_PING, sizeof(mcping_t));
            qorcall(&m);
        },
        "QORMCAL has a different mcall version than we do!");
    for (mcops_e_t marker : {MC_MANGLER_FIRST, MC_MANGLER_LAST}) {
        EXPECT_QOR_PANIC(
            {
                mcall_t *m = (mcall_t *)mcall_alloc(marker, sizeof(mcall_t));
                qorcall(&m);
            },
            "QORMCAL has a different mcall version than we do!");
    }
}

TEST_F(Svcd, LongerReplyAndServerStatus)
{
    mcall_t *m = static_cast<mcall_t *>(mcall_alloc(MC_SYSINFO, sizeof(mcall_t)));
    ASSERT_EQ(qorcall(&m), 0);
    EXPECT_EQ(m->mc_bufsize, QORSIM_SYSINFO_SIZE);
    EXPECT_STRNE((char *)m + QORSIM_SI_SYSNAME_OFF, "") << "si_sysname";
    EXPECT_STREQ(m->mc_callerid, "esh:oqkfodj");

    // The grown buffer, sent again, asks for a call the manager does not serve.
    m->mc_opcode = MCLD_SHOW_DIRECT;
    m->mc_size = QORSIM_SYSINFO_SIZE;
    EXPECT_EQ(qorcall(&m), TE_INVALID);
    EXPECT_STREQ(m->mc_ertxt, "qorsim: opcode 44 not simulated");
    EXPECT_EQ(m->mc_bufsize, QORSIM_SYSINFO_SIZE);
    mcall_free(m);
}

} // namespace
