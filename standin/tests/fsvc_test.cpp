// The optional roles' corners that the system's clients never reach: the
// node file service's answer to a newer protocol version, to codes it
// does not serve and to a short request; and per-node processor rates.
#include <cerrno>
#include <cstring>

#include "helpers.h"
#include "qorsim/fsvc.h"
#include "qorsim/ioctl_names.h"

using namespace qst;
using qorsim::SimCluster;

namespace {

int32_t first_word(const exchange_result &r)
{
    int32_t v = -1;
    if (r.data.size() >= 4)
        memcpy(&v, r.data.data(), 4);
    return v;
}

TEST(Fsvc, VersionsCodesAndShortRequests)
{
    SimCluster c({.nodes = 0x3, .in_process = true, .svcd = 0x3, .fsvc = 0x2});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    qorsim_fs_read_t rd{};
    strcpy(rd.fname, "/x");
    rd.len = 4;
    std::vector<uint8_t> req(sizeof(rd));
    memcpy(req.data(), &rd, sizeof(rd));

    exchange_result r = request("1.node", QORSIM_FS_READ, 2, req);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(first_word(r), 1) << "a newer version is answered {max_version 1}";
    r = request("1.node", 9, 1, req);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(first_word(r), ENOSYS);
    r = request("1.node", QORSIM_FS_RENAME, 1, req); // 208 of the 400 bytes a rename needs
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(first_word(r), EINVAL);
    r = request("1.node", QORSIM_FS_READ, 1, req);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(first_word(r), ENOENT);
    close_dev();
}

TEST(Fsvc, NodeMhzSetsEachNodesRate)
{
    SimCluster c({.nodes = 0x3, .in_process = true});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    auto rate = [](uint8_t node) {
        auto v = iobuf(cmd::SCCMD_VERSION, sizeof(qorsim_iover_t), node);
        EXPECT_EQ(issue(v), 0);
        return reinterpret_cast<qorsim_iover_t *>(v.data())->iv_versn.vr_mhz;
    };
    const int32_t tick_rate = rate(1);
    EXPECT_GT(tick_rate, 0);
    EXPECT_EQ(rate(0), tick_rate) << "every node at the tick rate by default";
    ASSERT_TRUE(c.ctl_ok("node mhz 1 0"));
    ASSERT_TRUE(c.ctl_ok("node mhz 0 2000"));
    EXPECT_EQ(rate(1), 0) << "0 is allowed";
    EXPECT_EQ(rate(0), 2000);
    EXPECT_FALSE(c.ctl_ok("node mhz 8 1"));
    EXPECT_FALSE(c.ctl_ok("node mhz 1 -1"));
    close_dev();
}

} // namespace
