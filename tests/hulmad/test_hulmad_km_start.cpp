// The key manager's start on the master: a library that refuses its
// callbacks ends the node server with the key manager's text.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "hulmad_mcall_fixture.h"
#include "qor_test_wait.h"

namespace {

class KmStart : public hm_test::Mchdlr {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(c.start());
        roots_[0] = tmp / "root0";
        mkdir(roots_[0].c_str(), 0700);
        mkdir((c.state_dir() + "/svc").c_str(), 0700);
        std::ofstream(c.state_dir() + "/svc/icapi.conf") << "fail_RegisterCallbackFunctions = 5\n";
    }
};

TEST_F(KmStart, RefusedCallbacksEndTheDaemon)
{
    servers_[0] = std::make_unique<e2e::Child>(c, 0, tmp / "server0.out",
                                               [this] { return hm_test::serve_node(roots_[0]); });
    int status = 0;
    pid_t pid = servers_[0]->pid();
    ASSERT_TRUE(qor_test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }))
        << "the server goes on:\n"
        << servers_[0]->output();
    std::string out = servers_[0]->output();
    EXPECT_NE(out.find("I_C_RegisterCallbackFunctions error: Out of memory; rcode = 5\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Unable to initialize key manager!\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("lkm_init completed successfully!"), std::string::npos);
    servers_[0]->reap(); // already reaped: only forgets the process
}

} // namespace
