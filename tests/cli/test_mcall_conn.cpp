// Caller identity and connections through the simulator: what a thread's
// open stores and its buffers carry, the privilege check, repeated and
// retried opens, and direct mode.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "cli_seam.h"
#include "mcall_server.h"
#include "qor_ioctl.h"
#include "qor_mcall.h"
#include "qor_status.h"
#include "qorsim/sim_cluster.h"

namespace {

using clitest::Server;

// Holds the argument of every sleep made through the hook, in call order. SetUp empties it, and
// OpenRetries also clears it before each case. It has no lock: a thread that touches it is joined
// before the next access.
std::vector<time_t> slept;
// Returns at once instead of waiting, so a retry test takes no real time.
void record_sleep(time_t s)
{
    slept.push_back(s);
}

class Conn : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(c.start());
        // A connection left by an earlier test is dropped before QOR_DEVICE names this cluster's
        // device.
        sc_close();
        setenv("QOR_DEVICE", c.device(0).c_str(), 1);
        slept.clear();
        cli_set_sleep(record_sleep);
    }
    void TearDown() override
    {
        // The hooks are global to the process, so they are cleared for whichever test runs next.
        cli_set_sleep(nullptr);
        cli_set_direct_touchfile(nullptr);
        sc_close();
    }

    // Runs body on a fresh thread: identities are per thread.
    static void on_thread(const std::function<void()> &body) { std::thread(body).join(); }

    qorsim::SimCluster c{{.nodes = 0x3, .in_process = true}};
};

// Entries past the given ones stay zero, as does the current domain. The list must include its own
// MC_DOMAIN_END and must not exceed the size of mc_privs, because the loop has no bound of its
// own.
mc_domain_info_t domains(std::vector<mc_domains_entry_t> entries)
{
    mc_domain_info_t d;
    memset(&d, 0, sizeof(d));
    for (size_t i = 0; i < entries.size(); i++)
        d.mc_privs[i] = entries[i];
    return d;
}

TEST_F(Conn, CheckUserDomain)
{
    // The entry after MC_DOMAIN_END is bait: a check that read past the end mark would find {0, 9}
    // and grant domain 0 at level 3.
    const mc_domain_info_t custom = domains({{5, 3}, {7, 6}, {MC_DOMAIN_END, 0}, {0, 9}});
    // A check yields 1 when the level asked for is at most the level held. {7, 6} therefore admits
    // levels 1 and 6, while {5, 3} refuses level 4.
    struct Case {
        const char *what;
        const char *userid;
        const mc_domain_info_t *d;
        std::vector<std::pair<std::pair<qor_u32, qor_u32>, int>> checks; // {{domain, level}, result}
    } cases[] = {
        {"system",
         MC_SYS_CALLERID,
         &sys_domains,
         {{{0, 8}, 1}, {{5, 8}, 1}, {{0xFFFFFFFE, 8}, 1}, {{0, 0}, 1}, {{0, 9}, 0}, {{5, 9}, 0}}},
        {"browse", MC_BROWSE_CALLERID, &browse_domains, {{{3, 2}, 1}, {{3, 3}, 0}, {{0, 1}, 1}}},
        {"listed domains",
         "u:custom",
         &custom,
         {{{5, 3}, 1}, {{5, 4}, 0}, {{7, 6}, 1}, {{7, 1}, 1}, {{8, 1}, 0}, {{0, 9}, 0}, {{0, 3}, 0}}},
        {"no privileges", "u:none", nullptr, {{{0, 0}, 0}, {{5, 0}, 0}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Each case needs a new thread, since the first identity a thread stores survives its
        // later opens.
        on_thread([&] {
            ASSERT_EQ(qoropen(k.userid, k.d, 0), 0);
            for (const auto &ch : k.checks)
                EXPECT_EQ(check_user_domain(ch.first.first, ch.first.second), ch.second)
                    << "domain " << ch.first.first << " level " << ch.first.second;
        });
    }
}

TEST_F(Conn, BuffersCarryTheThreadsIdentity)
{
    on_thread([] {
        ASSERT_EQ(qoropen_sys(0), 0);
        mcall_t *m = static_cast<mcall_t *>(mcall_alloc(MC_PING, sizeof(mcping_t)));
        EXPECT_STREQ(m->mc_callerid, "esh:oqkfodj");
        EXPECT_EQ(memcmp(&m->mc_domain_info, &sys_domains, sizeof(sys_domains)), 0);

        // This changes the thread's store only. Buffers allocated earlier keep their copy, so m
        // still shows 0 while later shows 12.
        set_mcall_current_domain(12);
        mcall_t *later = static_cast<mcall_t *>(mcall_alloc(MC_PING, sizeof(mcping_t)));
        EXPECT_EQ(later->mc_domain_info.mc_current_domain, 12u);
        EXPECT_EQ(m->mc_domain_info.mc_current_domain, 0u) << "copied at allocation";
        mc_domain_info_t d;
        get_current_user_domains(&d);
        EXPECT_EQ(d.mc_current_domain, 12u);
        EXPECT_EQ(d.mc_privs[0].mc_privlevel, 8u);

        // A later open keeps the identity; only an overwrite changes it.
        EXPECT_EQ(qoropen_browse(0), 0);
        EXPECT_STREQ(get_thread_specific_buffer()->callerid, "esh:oqkfodj");
        // The second argument is the overwrite flag. With 0 the call reports success yet leaves
        // the stored identity alone; with 1 it replaces both the id and the domains.
        EXPECT_EQ(init_thread_local_connection(0, 0, "x:ignored", nullptr), 0);
        EXPECT_STREQ(get_thread_specific_buffer()->callerid, "esh:oqkfodj");
        EXPECT_EQ(
            init_thread_local_connection(0, 1, "0123456789012345678901234567890123456789", &browse_domains),
            0);
        // The 40 characters given are cut to 31.
        EXPECT_STREQ(get_thread_specific_buffer()->callerid, "0123456789012345678901234567890");
        // The system identity would have passed level 3, so the refusal shows that the domains
        // were replaced too.
        EXPECT_EQ(check_user_domain(1, 3), 0);
        mcall_free(m);
        mcall_free(later);
    });
    on_thread([] { EXPECT_EQ(get_thread_specific_buffer(), nullptr) << "another thread has no identity"; });
}

// An open that failed is not remembered as a success: the next open of
// the thread pings again; once one succeeded, no further ping is sent.
TEST_F(Conn, FailedOpenIsRepeated)
{
    // All steps share one thread, because both the identity and the memory of a successful open
    // belong to the thread.
    on_thread([&] {
        testing::internal::CaptureStderr();
        EXPECT_EQ(qoropen_sys(1), ULVIPC_NOPHANDLE) << "no system manager";
        testing::internal::GetCapturedStderr();
        ASSERT_NE(get_thread_specific_buffer(), nullptr) << "the identity stays stored";
        EXPECT_STREQ(get_thread_specific_buffer()->callerid, "esh:oqkfodj");
        {
            // The inner scope ends this server before the next one takes the same name.
            Server s("QORMCAL", clitest::ping_handler(1219));
            testing::internal::CaptureStderr();
            EXPECT_EQ(qoropen_sys(1), TE_INVALID) << "another version";
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(s.requests(), 1);
        }
        Server s("QORMCAL", clitest::ping_handler());
        // The identity is already stored, but no ping has succeeded yet, so this open still sends
        // one.
        EXPECT_EQ(qoropen_browse(1), 0);
        EXPECT_EQ(s.requests(), 1);
        EXPECT_STREQ(get_thread_specific_buffer()->callerid, "esh:oqkfodj") << "the first identity";
        EXPECT_EQ(qoropen_sys(1), 0);
        EXPECT_EQ(s.requests(), 1) << "an open that succeeded is not repeated";
    });
}

TEST_F(Conn, OpenRetries)
{
    on_thread([&] {
        testing::internal::CaptureStderr();
        // The arguments are the number of rounds, the sleep between them and whether to ping. No
        // sleep follows the last round, hence 4 sleeps of 2 for 5 rounds.
        EXPECT_EQ(qoropen_sys_retry(5, 2, 1), ULVIPC_NOPHANDLE);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(slept, std::vector<time_t>(4, 2)) << "five pings, four sleeps";
        size_t pings = 0;
        for (size_t at = err.find("MC_PING function failed"); at != std::string::npos;
             at = err.find("MC_PING function failed", at + 1))
            pings++;
        EXPECT_EQ(pings, 5u);
    });
    struct {
        const char *what;
        qor_u32 version;
        status_t result;
    } cases[] = {{"the manager answers", MCALL_VERSION, 0}, {"another version ends the retries", 1219, 8}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        slept.clear();
        Server s("QORMCAL", clitest::ping_handler(k.version));
        // A success on a shared thread would suppress the ping of the next case and leave its
        // server with no request.
        on_thread([&] {
            testing::internal::CaptureStderr();
            EXPECT_EQ(qoropen_sys_retry(5, 2, 1), k.result);
            testing::internal::GetCapturedStderr();
        });
        EXPECT_EQ(s.requests(), 1);
        // Any answer ends the loop, even one with the wrong version, although five rounds were
        // allowed.
        EXPECT_TRUE(slept.empty());
    }
    on_thread([] { EXPECT_EQ(qoropen_sys_retry(0, 2, 0), 0) << "retry count 0: one round without a ping"; });
    EXPECT_TRUE(slept.empty());
}

TEST_F(Conn, DirectModeFollowsTheTouchFileAtEachOpen)
{
    char path[] = "/tmp/cli_direct_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    cli_set_direct_touchfile(path);
    on_thread([&] {
        ASSERT_EQ(qormopen(0), 0);
        // The open looks for the file and sets force_direct. mcall_alloc then swaps the opcode
        // according to that flag, without looking at the file itself.
        EXPECT_EQ(force_direct, 1);
        mcall_t *m = static_cast<mcall_t *>(mcall_alloc(MCVV_SHOW, sizeof(mcall_t)));
        EXPECT_EQ(m->mc_opcode, MCVV_SHOW_DIRECT);
        mcall_free(m);
        unlink(path);
        mcall_t *still = static_cast<mcall_t *>(mcall_alloc(MCVV_SHOW, sizeof(mcall_t)));
        EXPECT_EQ(still->mc_opcode, MCVV_SHOW_DIRECT) << "until the next open";
        mcall_free(still);
        // Only this second open notices that the file is gone, and the allocation after it keeps
        // the plain opcode.
        ASSERT_EQ(qormopen(0), 0);
        EXPECT_EQ(force_direct, 0);
        m = static_cast<mcall_t *>(mcall_alloc(MCVV_SHOW, sizeof(mcall_t)));
        EXPECT_EQ(m->mc_opcode, MCVV_SHOW);
        mcall_free(m);
    });
}

} // namespace
