// The typed ioctl layer end to end through the simulator: the version check
// at open, node targets with a node down, and the policies on the kernel's
// real failures.
#include <gtest/gtest.h>

#include "qor_test_death.h"
#include "qor_ioctl.h"
#include "qor_status.h"
#include "qorsim/layouts.h"
#include "sim_test.h"
#include "qor_test_death.h"

namespace ioctl_sim_test {

using qorsim::SimCluster;

// Runs the typed ioctl calls against a simulated four-node cluster with node 2 down, this process
// acting as node 1. A test opens the device with sc_open, takes a buffer from ioctl_alloc, and
// reads the outcome both from the call's result and from the header left in the buffer. A buffer
// used for one command goes through ioctl_reinit before it carries another.
class IoctlSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_TRUE(c.start());
        simtest::act_as_node(c, 1);
    }
    void TearDown() override { sc_close(); }

    SimCluster c{{.nodes = 0xF, .up = 0xB}}; // node 2 down
};

TEST_F(IoctlSim, OpenAndAskEveryNode)
{
    sc_open();
    auto *ci = static_cast<qorsim_cinfo_t *>(ioctl_alloc(SCCMD_GETCINFO, sizeof(qorsim_cinfo_t)));
    EXPECT_EQ(ioctl_check(ci), 0);
    EXPECT_EQ(ci->ci_state.cs_mynode, 1);
    EXPECT_EQ(ci->ci_state.cs_online, 0xB);

    // Mask 0x5 names nodes 0 and 2, and the result holds the bits of those that failed: 1 << 2 =
    // 0x4.
    EXPECT_EQ(ioctl_allnodes(ci, 0x5), 0x4u) << "node 2 is down";
    EXPECT_EQ(ci->ci_hdr.io_status, ULV_NODE_DOWN);
    EXPECT_EQ(ioctl_allnodes(ci, 0xB), 0u);
    EXPECT_EQ(ci->ci_hdr.io_node, 3) << "the last node asked";
    EXPECT_EQ(ci->ci_hdr.io_status, 0);
    ioctl_free(&ci);
}

TEST_F(IoctlSim, OldKernelIsRefused)
{
    ASSERT_TRUE(c.ctl_ok("kernel set ioctl-version 803"));
    EXPECT_QOR_PANIC(sc_open(), regex_literal("]: \n\tKernel reports ioctl interfaction version 803\n"
                                              "\tBut I was compiled with version 804\n"));
}

TEST_F(IoctlSim, PoliciesOnKernelFailures)
{
    sc_open();
    // The 0 closes the list, so TE_INVALID is the one status it allows and 0 itself cannot be an
    // entry.
    static const status_t invalid_ok[] = {TE_INVALID, 0};
    void *buf = ioctl_alloc(SCCMD_SETINFO, 1024);
    EXPECT_EQ(ioctl_allow(buf, invalid_ok), -1) << "a command the simulator does not serve: status 8";
    EXPECT_EQ(static_cast<iohdr_t *>(buf)->io_status, TE_INVALID);
    ioctl_reinit(buf, SCCMD_SETINFO, 1024);
    EXPECT_QOR_PANIC(
        ioctl_check(buf),
        regex_literal("]: Ioctl error:\n    Opcode         = SCCMD_SETINFO\n    Node           = 253\n"
                      "    Qor error code = " +
                      std::string(findtext(texlat, TE_INVALID)) +
                      "\n    Qor error info = qorsim: SCCMD_SETINFO is not simulated\n"));

    // A failure whose status stays 0 passes no list.
    ASSERT_TRUE(c.ctl_ok("fault ioctl SCCMD_GETCINFO --status 0 --errno EIO"));
    ioctl_reinit(buf, SCCMD_GETCINFO, 704);
    EXPECT_QOR_PANIC(ioctl_allow(buf, invalid_ok), "Qor error code = " + regex_literal(findtext(texlat, 0)));
    // The injected fault was given no count and still applies, so the same failure now returns -1
    // instead of ending the process.
    EXPECT_EQ(ioctl_allow(buf, all_ioctl_errs), -1);
    ioctl_free(&buf);
}

} // namespace ioctl_sim_test
