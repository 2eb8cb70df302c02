// The link stress test through codes 7 and 8 to 127.0.0.1: blocks move
// while it runs and stop with it; a receiver that cannot bind and a
// refused connection show in the status and stop nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "hulmad_service_fixture.h"

namespace hm_test {
namespace {

struct stress_status {
    time_t start = 0, stop = 0;
    qor_u64 bytes = 0;
    std::string error;
};

stress_status status_of(node_t node)
{
    stress_status s;
    char err[OS_ERRMSG_LEN] = {};
    EXPECT_EQ(os_rc_stress_status(node, &s.start, &s.stop, &s.bytes, err), 1);
    s.error = err;
    return s;
}

TEST_F(Service, StressMovesBlocksUntilStoppedAndReportsConnectionErrors)
{
    // Before any start: no connection, a one-second interval.
    stress_status s = status_of(served_node);
    EXPECT_EQ(s.bytes, 0u);
    EXPECT_EQ(s.stop, s.start + 1);
    EXPECT_EQ(s.error, "");

    ASSERT_EQ(os_rc_stress_start(served_node, "127.0.0.1"), 1);
    ASSERT_TRUE(qor_test::wait_until([&] { return status_of(served_node).bytes >= 4 * RC_STRESS_BLOCK; }))
        << status_of(served_node).error;
    ASSERT_EQ(os_rc_stress_stop(served_node), 1);
    // Stopped: the count holds still for half a second (a block under way
    // when the stop came may still land).
    ASSERT_TRUE(qor_test::wait_until([&] {
        stress_status now = status_of(served_node);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return now.bytes == status_of(served_node).bytes && now.stop > 0 && now.error.empty();
    }));
    s = status_of(served_node);
    EXPECT_EQ(s.bytes % RC_STRESS_BLOCK, 0u);
    EXPECT_GT(s.stop, s.start - 1);
    EXPECT_EQ(status_of(served_node).bytes, s.bytes); // parked: nothing moves
    EXPECT_NE(server_->output().find("configure_rc_routing(65532, 127.0.0.1)"), std::string::npos);

    // A second server, started while nothing listens but a bound socket of
    // this test holds the port: its receiver cannot bind and its sender is
    // refused; both are told, and the server goes on.
    server_.reset();
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(RC_STRESS_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_TRUE(qor_test::wait_until([&] {
        return bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    })) << "port "
        << RC_STRESS_PORT << " stays taken";
    std::string root3 = tmp / "root3";
    mkdir(root3.c_str(), 0700);
    e2e::Child other(c, 3, tmp / "server3.out", [&] { return serve(root3); });
    ASSERT_TRUE(c.wait("name 3.node", qor_test::wait_limit)) << other.output();
    ASSERT_EQ(os_rc_stress_start(3, "127.0.0.1"), 1);
    ASSERT_TRUE(qor_test::wait_until([&] { return status_of(3).error == "connect(): Connection refused"; }))
        << status_of(3).error;
    ASSERT_TRUE(qor_test::wait_until([&] {
        return other.output().find("rc_stress_receiver: bind(): Address already in use") != std::string::npos;
    })) << other.output();
    EXPECT_EQ(status_of(3).bytes, 0u);
    EXPECT_GT(os_get_time(3), 0);
    EXPECT_EQ(os_rc_stress_stop(3), 1);
    close(holder);
}

} // namespace
} // namespace hm_test
