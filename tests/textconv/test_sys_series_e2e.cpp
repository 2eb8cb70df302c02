// The system-series query through the simulated kernel: asked again while
// the kernel answers 0, kept once it answers a series.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "qor_ioctl.h"
#include "qor_textconv.h"
#include "qor_test_journal.h"
#include "qorsim/sim_cluster.h"

namespace sys_series_e2e {

TEST(SysSeriesE2E, AskedUntilKnownThenCached)
{
    qorsim::SimCluster c({.nodes = 0x1, .series = 0});
    ASSERT_TRUE(c.start());
    sc_close();
    setenv("QOR_DEVICE", c.device(0).c_str(), 1);
    ASSERT_TRUE(sc_open_try());

    EXPECT_EQ(get_sys_series(), SYS_TYPE_NONE);
    EXPECT_EQ(get_sys_series(), SYS_TYPE_NONE);
    EXPECT_EQ(qor_test_journal_count(c, "SCCMD_SYSSERIES"), 2);

    ASSERT_TRUE(c.ctl_ok("kernel set series 24"));
    EXPECT_EQ(get_sys_series(), (sys_type_e)24);
    ASSERT_TRUE(c.ctl_ok("kernel set series 13"));
    EXPECT_EQ(get_sys_series(), (sys_type_e)24);
    EXPECT_EQ(qor_test_journal_count(c, "SCCMD_SYSSERIES"), 3);
    sc_close();
}

} // namespace sys_series_e2e
