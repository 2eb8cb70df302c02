// The daemon's last start-up step on a simulated node: the PCIe switch
// monitor's thread runs on a board of family 0x800 with the marker file
// and records the node's switch buses; on family 0x700 it never starts.
#include <gtest/gtest.h>

#include <fstream>

#include "hulmad_daemon_fixture.h"

namespace hm_test {
namespace {

using HulmadSwitchMonitor = HulmadNodes;

constexpr int node = 1;

bool has_thread(pid_t pid, const std::string &name)
{
    std::vector<std::string> n = thread_names(pid);
    return std::find(n.begin(), n.end(), name) != n.end();
}

TEST_F(HulmadSwitchMonitor, StartsOnlyOnASwitchFamilyAndRecordsTheBuses)
{
    std::string desc = tmp_.path() + "/pci.desc";
    std::ofstream(desc) << "base e0000000\n20:00.0 10b5:8648\n21:04.0 10b5:8648\n";
    ASSERT_TRUE(c_->ctl_ok("node pci " + std::to_string(node) + " " + desc)) << c_->ctl("node pci 1 " + desc);
    if (sandbox_) {
        // A sandbox binds the node's PCI files at boot; the marker lies in its own tree.
        ASSERT_TRUE(
            c_->exec(node, {"/bin/sh", "-c", "mkdir -p /common/etc && touch /common/etc/plx_enabled"}).ok);
        ASSERT_TRUE(c_->ctl_ok("node reboot " + std::to_string(node)));
        ASSERT_TRUE(c_->wait("online 0xF", qor_test::wait_limit));
    } else {
        std::string etc = c_->state_dir() + "/nodes/1/fsroot/common/etc";
        ASSERT_EQ(system(("mkdir -p '" + etc + "' && touch '" + etc + "/plx_enabled'").c_str()), 0);
    }
    const struct {
        const char *series;
        bool starts;
    } cases[] = {{"1792", false}, {"2066", true}}; // 0x700, 0x812
    for (const auto &k : cases) {
        ASSERT_TRUE(c_->ctl_ok(std::string("node board 1 ") + k.series + " 1 32"));
        auto d = start(node, std::string("plx") + k.series + ".out");
        ASSERT_TRUE(bound(node)) << d->output();
        if (k.starts) {
            ASSERT_TRUE(qor_test::wait_until([&] { return has_thread(d->pid(), "plx_switch_moni"); }))
                << testing::PrintToString(thread_names(d->pid()));
            ASSERT_TRUE(qor_test::wait_until([&] {
                return d->output().find("plx_switch_record: 21") != std::string::npos;
            })) << d->output();
            EXPECT_NE(d->output().find("plx_switch_record: 20"), std::string::npos);
        } else {
            // Its last step done: the file service's receiver runs.
            ASSERT_TRUE(qor_test::wait_until([&] { return has_thread(d->pid(), "message_process"); }));
            EXPECT_FALSE(has_thread(d->pid(), "plx_switch_moni"))
                << testing::PrintToString(thread_names(d->pid()));
            EXPECT_EQ(d->output().find("plx_switch_record"), std::string::npos);
        }
        d.reset();
        ASSERT_TRUE(c_->wait("unbound " + std::to_string(node) + ".node", qor_test::wait_limit));
    }
}

} // namespace
} // namespace hm_test
