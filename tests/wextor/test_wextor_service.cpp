// The "TSMCALL" service of this process on an in-process cluster: the
// dispatch of 521 to 552, arrival order, the TOC lock, missing error
// texts, parked waits and the tunables.  The service never ends, so each
// test ends its process once it is done (each test runs in its own).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli_seam.h"
#include "wextor_service_fixture.h"
#include "em_post.h"
#include "qor_ioctl.h"
#include "qor_mcall.h"
#include "qor_status.h"
#include "qor_test_tmp.h"
#include "qor_test_wait.h"
#include "qorsim/sim_cluster.h"
#include "toc_format.h"
#include "toc_read.h"
#include "ulvipc.h"
#include "wextor_cli.h"
#include "wextor_mcall.h"
#include "wextor_state.h"

using namespace std::chrono_literals;

using wx_test::Call;
using wx_test::order_next;
using WextorService = wx_test::WextorService;

namespace {

// The bytes sent behind the call header for 536 and 537: the value first, then the name. A 537
// request needs only the name, and its value comes back in the reply's mkv_data.
struct TvarPayload {
    qor_u32 data;
    char name[MKV_NAME_LEN];
};

// Value-initialising p zeroes the unused tail of the name, and snprintf ends the name with a zero
// even if it has to be cut short.
TvarPayload tvar(const char *name, qor_u32 data = 0)
{
    TvarPayload p{};
    p.data = data;
    snprintf(p.name, sizeof(p.name), "%s", name);
    return p;
}

// Call 542: the first payload byte sets or clears the unlocking flag.
TEST_F(WextorService, DarWaitSetsAndClearsTheUnlockingFlag)
{
    // Setting comes before clearing, so the 0 in the second round has to replace a 1 and cannot
    // pass merely because the flag was never touched.
    for (qor_u8 flag : {1, 0}) {
        Call c(542, sizeof(mcall_t) + 8, &flag, sizeof(flag));
        ASSERT_TRUE(c.finish());
        EXPECT_EQ(c.status(), TE_PASS);
        EXPECT_EQ(dar_unlocking_in_progress, flag);
    }
}

TEST_F(WextorService, EveryOpcodeServedOrNotBuilt)
{
    struct Case {
        qor_u32 op;
        size_t size;
        status_t status;
        const char *text;
    };
    TvarPayload get = tvar("toc_compress_level");
    // The last four rows send only the 1148-byte header, which is short by 8, 20, 5 and 4 bytes
    // for 539, 541, 543 and 540. Their texts must name both the length received and the length
    // expected.
    std::vector<Case> cases = {
        {521, sizeof(mc_getevtping_t), TE_PASS, ""},
        {527, sizeof(mcall_t), TE_PASS, ""},
        {534, sizeof(mcall_t), TE_PASS, ""},
        {537, sizeof(mkvar_t), TE_PASS, ""},
        {538, sizeof(mcall_t), TE_PASS, ""},
        {535, sizeof(mcall_t), TE_PASS, ""},
        {542, sizeof(mcall_t), TE_PASS, ""},
        {550, sizeof(mcall_t), TE_INVALID, "This call is not supported."},
        {551, sizeof(mcall_t), TE_INVALID, "This call is not supported."},
        {552, sizeof(mcall_t), TE_INVALID, "This call is not supported."},
        {539, sizeof(mcall_t), TE_INVALID,
         "Internal error: Command 539 length was 1148 and should be 1156\n"},
        {541, sizeof(mcall_t), TE_INVALID,
         "Internal error: Command 541 length was 1148 and should be 1168\n"},
        {543, sizeof(mcall_t), TE_INVALID,
         "Internal error: Command 543 length was 1148 and should be 1153\n"},
        {540, sizeof(mcall_t), TE_INVALID,
         "Internal error: Command 540 length was 1148 and should be 1152\n"},
    };
    for (const Case &k : cases) {
        // Of these calls only 537 gets a payload, because it has to name the variable it reads.
        Call c(k.op, k.size, &get, k.op == 537 ? sizeof(get) : 0);
        ASSERT_TRUE(c.finish()) << k.op;
        EXPECT_EQ(c.status(), k.status) << k.op;
        std::string want = k.text ? k.text : "Call " + std::to_string(k.op) + " is not built yet.";
        EXPECT_EQ(c.text(), want) << k.op;
    }
}

// The range markers are refused by the check, status 8 and no data (a
// client library call would take that for a version mismatch).
TEST_F(WextorService, RangeMarkersRefused)
{
    // These are the two numbers just outside the served range of 521 to 552, one on each side.
    for (qor_u32 op : {520u, 553u}) {
        // Both start at -1 so that a thread which gives up early, because the service is not found
        // or the request or listen fails, makes the checks below fail. A refusal has to deliver 8
        // and 0 itself.
        int status = -1, bytes = -1;
        // The thread writes status and bytes through references to this loop's locals; they are
        // read only after the join, so they need no lock.
        std::thread t([&] {
            ulvipc_phandle_t me, to;
            ulvipc_get_phandle(nullptr, &me);
            if (ulvipc_find_phandle("TSMCALL", &to) != 0)
                return;
            auto *h = static_cast<mcall_t *>(mcall_alloc(op, sizeof(mcall_t)));
            ulvipc_msg_t m = {};
            m.msg_code = op;
            m.msg_ver = MCALL_VERSION;
            // The length travels twice, in units of 8 bytes here and in bytes in usr_reason. The
            // buffer descriptor below counts in units of 8 as well.
            m.msg_size8 = static_cast<int>(h->mc_bufsize / 8);
            m.usr_reason = static_cast<int>(h->mc_bufsize);
            ulvipc_buff_t b = {static_cast<qor_u64>(reinterpret_cast<uintptr_t>(h)), h->mc_bufsize / 8};
            if (ulvipc_request(to, &m, &b, 1) == 0 && ulvipc_listen(&m, ULVIPC_FLAG_BLOCKED, 10000) == 0) {
                // The listen has overwritten m with the reply. The usr_reason that carried the
                // request length now carries the status, and msg_id is the one to read the reply
                // data with.
                status = m.usr_reason;
                bytes = ulvipc_read_reply(m.msg_id, &b, 1);
            }
            mcall_free(h);
        });
        t.join();
        EXPECT_EQ(status, TE_INVALID) << op;
        EXPECT_EQ(bytes, 0) << op;
    }
    // An ordinary call has to get through afterwards. If a refused call took a number in the
    // arrival order without passing the turn on, this one would wait for good.
    Call after(521, sizeof(mc_getevtping_t));
    ASSERT_TRUE(after.finish());
    EXPECT_EQ(after.status(), TE_PASS) << "the refused calls kept their places in the order";
}

TEST_F(WextorService, StatusReplyGrownWithLoadedToc)
{
    {
        Call none(527, sizeof(mcall_t));
        ASSERT_TRUE(none.finish());
        ASSERT_EQ(none.status(), TE_PASS);
        // The request had room for the bare header only, so this size shows that the service
        // enlarged the reply. It is asserted before the cast below, which would otherwise read
        // past the end of a short reply.
        ASSERT_EQ(none.hdr()->mc_size, sizeof(mcts_status_t));
        EXPECT_EQ(reinterpret_cast<mcts_status_t *>(none.hdr())->tss_tocs[0].count, 0u);
    }
    // Static because sys_tocinfo keeps a pointer to it, and the service is still running when this
    // function returns.
    static toc_header_t head{};
    // The total and the valid count differ on purpose: 6 has to appear as total_pdcount and 5 as
    // count and tss_disks_examined, so a mix-up of the two shows.
    head.th_total_tocs = 6;
    head.th_modified_time = 1234;
    sys_tocinfo.ti_toc = &head;
    sys_tocinfo.ti_valid_tocs = 5;
    sys_tocinfo.ti_tocgen = 77;
    sys_tocinfo.ti_sysid = 4242;
    snprintf(sys_tocinfo.ti_sysname, sizeof(sys_tocinfo.ti_sysname), "%s", "array-one");
    Call c(527, sizeof(mcall_t));
    ASSERT_TRUE(c.finish());
    ASSERT_EQ(c.status(), TE_PASS);
    auto *s = reinterpret_cast<mcts_status_t *>(c.hdr());
    EXPECT_EQ(s->tss_disks_examined, 5u);
    EXPECT_EQ(s->tss_tocs[0].gen, 77u);
    EXPECT_EQ(s->tss_tocs[0].sysid, 4242u);
    EXPECT_STREQ(s->tss_tocs[0].sysname, "array-one");
    EXPECT_EQ(s->tss_tocs[0].count, 5u);
    EXPECT_EQ(s->tss_tocs[0].total_pdcount, 6u);
    EXPECT_EQ(s->tss_tocs[0].valid, 1);
    EXPECT_EQ(s->tss_tocs[0].modified_time, 1234);
    // Only slot 0 describes the loaded TOC; the next slot has to stay empty.
    EXPECT_EQ(s->tss_tocs[1].count, 0u);
}

// While the TOC lock is held elsewhere a call without the lock is served;
// a locked call waits, and so does every call after it in order.
TEST_F(WextorService, LockedCallHoldsBackLaterCalls)
{
    // Held through a pointer so that the lock can be released in the middle of the test by
    // held.reset(), not only at the end of the scope.
    auto held = std::make_unique<qor::mutex_guard>(&toc_mtx);
    {
        Call filler(550, sizeof(mcall_t));
        ASSERT_TRUE(filler.finish()) << "550 not answered while the TOC lock was held";
    }
    Call ping(521, sizeof(mc_getevtping_t));
    // The filler had number 0 and the ping has number 1, so a value of 2 means the ping's turn has
    // come and it is stuck at the lock. Sending the next call before that would not guarantee that
    // it queues behind the ping.
    ASSERT_TRUE(qor_test::wait_until([] { return order_next() == 2; }, 10s));
    Call after(550, sizeof(mcall_t));
    // Gives a wrongly released call time to finish. On a slow machine a pause that is too short
    // can only hide an error, not cause a false failure.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(ping.done());
    EXPECT_FALSE(after.done());
    held.reset();
    ASSERT_TRUE(ping.finish());
    ASSERT_TRUE(after.finish());
    EXPECT_EQ(ping.status(), TE_PASS);
}

// Six waits for readiness park without filling the five places.
TEST_F(WextorService, ParkedWaitsLeaveRoomForOtherCalls)
{
    {
        // The scope ends before any call is sent, because the 521 below needs this same lock to be
        // served.
        qor::mutex_guard g(&toc_mtx);
        sys_tocinfo.ti_state = TS_INITING;
    }
    std::vector<std::unique_ptr<Call>> waits;
    // Six is one more than the five places. If a parked wait kept its place, the 521 sent after
    // them would never be answered.
    for (int i = 0; i < 6; i++)
        waits.push_back(std::make_unique<Call>(534, sizeof(mcall_t)));
    Call ping(521, sizeof(mc_getevtping_t));
    ASSERT_TRUE(ping.finish()) << "521 not answered behind six parked 534";
    EXPECT_EQ(ping.status(), TE_PASS);
    // The waits must still be open here; otherwise the ping might have been answered only because
    // they had already ended.
    for (auto &w : waits)
        EXPECT_FALSE(w->done());
    {
        // The state changes under the mutex that belongs to toc_cv, so no waiter can check the old
        // state and then miss the wake-up. All six are waiting, hence a broadcast; a signal need
        // wake only one.
        qor::mutex_guard g(&toc_mtx);
        sys_tocinfo.ti_state = TS_READY;
        qor_cv_broadcast(&toc_cv);
    }
    for (auto &w : waits) {
        ASSERT_TRUE(w->finish());
        EXPECT_EQ(w->status(), TE_PASS);
    }
}

// Reports an error but leaves mc_ertxt untouched, the case in which the service has to supply a
// text itself.
status_t fail_without_text(mcall_t **)
{
    return TE_INVALID;
}

TEST_F(WextorService, MissingErrorTextFilledIn)
{
    // The table is indexed by opcode minus 520, so entry 2 handles 522; entry 4, used further
    // down, handles 524.
    mdisp_table[2].md_func = fail_without_text;
    Call c(522, sizeof(mcall_t));
    ASSERT_TRUE(c.finish());
    EXPECT_EQ(c.status(), TE_INVALID);
    EXPECT_EQ(c.text(), "Error code 8\n");
}

TEST_F(WextorService, MissingErrorTextStopsUnderDeveloperMarker)
{
    // In this style the child starts the test program afresh and runs this test again up to the
    // death statement. It therefore has its own running service, whereas a plain fork would carry
    // over only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string marker = qor_test_tmp_template("wextor_dev_");
    int fd = mkstemp(marker.data());
    ASSERT_GE(fd, 0);
    close(fd);
    // The marker and the failing handler are set inside the statement, so they take effect in the
    // child alone. If c.finish() returned and the statement ran to its end, the check would fail.
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO); // the panic prints on standard output
            cli_set_developer_marker(marker.c_str());
            mdisp_table[2].md_func = fail_without_text;
            Call c(522, sizeof(mcall_t));
            c.finish();
        },
        "Error string was not set for mcall with opcode 522, error code is 8");
    unlink(marker.c_str());
}

status_t out_of_space(mcall_t **hdr)
{
    snprintf((*hdr)->mc_ertxt, sizeof((*hdr)->mc_ertxt),
             "Not enough space remaining on disk to write out the TOC");
    return TE_NOSPACE;
}

status_t power_failing(mcall_t **hdr)
{
    snprintf((*hdr)->mc_ertxt, sizeof((*hdr)->mc_ertxt), "power fail");
    return TE_POWERFAIL;
}

// 22 is announced and passed on; 19 is answered, then the daemon ends with 0.
TEST_F(WextorService, PowerFailAnnouncedAndNoSpaceEnds)
{
    // This first half runs in the test's own process and shows that the service survives the
    // status: the handler's text and code reach the caller unchanged.
    mdisp_table[4].md_func = power_failing;
    {
        Call c(524, sizeof(mcall_t));
        ASSERT_TRUE(c.finish());
        EXPECT_EQ(c.status(), TE_POWERFAIL);
        EXPECT_EQ(c.text(), "power fail");
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child prints the reply and then pauses for ever, so the exit with code 0 can come only
    // from the service and not from the statement ending.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            mdisp_table[4].md_func = out_of_space;
            Call c(524, sizeof(mcall_t));
            c.finish();
            fprintf(stderr, "reply %d \"%s\"\n", c.status(), c.text().c_str());
            for (;;)
                pause();
        },
        testing::ExitedWithCode(0),
        "wextor will be confused due to running out of TOC space for request; restarting.");
}

TEST_F(WextorService, ShortAndMalformedRequestsRefused)
{
    TvarPayload bad{};
    // Every byte of the name is filled, leaving no terminating zero; the length of such a request
    // is right and only its name is bad.
    memset(bad.name, 'x', sizeof(bad.name));
    struct Case {
        qor_u32 op;
        size_t size;
        // A null payload marks the rows that are refused for their length; the two rows with a
        // payload have the full size and are refused for the unterminated name.
        const TvarPayload *payload;
    } cases[] = {
        {521, sizeof(mcall_t), nullptr}, {536, sizeof(mcall_t), nullptr}, {537, sizeof(mkvar_t) - 4, nullptr},
        {536, sizeof(mkvar_t), &bad},    {537, sizeof(mkvar_t), &bad},
    };
    for (const Case &k : cases) {
        Call c(k.op, k.size, k.payload, k.payload ? sizeof(*k.payload) : 0);
        ASSERT_TRUE(c.finish());
        EXPECT_EQ(c.status(), TE_INVALID) << k.op << " " << k.size;
        EXPECT_FALSE(c.text().empty()) << k.op;
    }
}

TEST_F(WextorService, Tunables)
{
    // Reads one tunable through call 537. The value is stored whatever the status is, so callers
    // check the returned status before they use it.
    auto get = [](const char *name, qor_u32 *v) {
        TvarPayload p = tvar(name);
        Call c(537, sizeof(mkvar_t), &p, sizeof(p));
        EXPECT_TRUE(c.finish());
        *v = reinterpret_cast<mkvar_t *>(c.hdr())->mkv_data;
        return c.status();
    };
    // Starts at a value no tunable here is expected to have, so a read that stored nothing would
    // be noticed.
    qor_u32 v = 99;
    {
        Call reset(538, sizeof(mcall_t)); // before any set: nothing changes
        ASSERT_TRUE(reset.finish());
    }
    ASSERT_EQ(get("toc_compress_level", &v), TE_PASS);
    EXPECT_EQ(v, 1u);
    // The rows run in order on the same variables, and after is what 537 must report next. A null
    // text is not compared. For min_toc_size, 512 exceeds the upper limit of 246 and 100 is no
    // multiple of 512, which leaves 0 as the one value that passes both checks. no_toc accepts 1
    // but stays 0.
    struct Case {
        const char *name;
        qor_u32 value;
        status_t status;
        const char *text;
        qor_u32 after;
    } cases[] = {
        {"min_toc_size", 512, TE_INVALID, nullptr, 0},
        {"min_toc_size", 100, TE_INVALID, "Minimum size must be a multiple of 512\n", 0},
        {"min_toc_size", 0, TE_PASS, "", 0},
        {"no_toc", 1, TE_PASS, "", 0},
        {"toc_compress_level", 10, TE_INVALID, nullptr, 1},
        {"toc_compress_level", 9, TE_PASS, "", 9},
        {"toc_slow_disk_pct", 50, TE_PASS, "", 50},
        {"toc_sparse_read", 1, TE_PASS, "", 1},
        {"no_such_variable", 1, TE_NOTFOUND, nullptr, 0},
    };
    for (const Case &k : cases) {
        TvarPayload p = tvar(k.name, k.value);
        Call c(536, sizeof(mkvar_t), &p, sizeof(p));
        ASSERT_TRUE(c.finish());
        EXPECT_EQ(c.status(), k.status) << k.name << " " << k.value;
        if (k.text != nullptr) {
            EXPECT_EQ(c.text(), k.text) << k.name;
        }
        // An unknown name has no value to read back, so 537 is tried only for names in the table.
        if (k.status != TE_NOTFOUND) {
            ASSERT_EQ(get(k.name, &v), TE_PASS);
            EXPECT_EQ(v, k.after) << k.name;
        }
    }
    // The sets must reach the variables the server itself works with, not just the values 537
    // reports.
    EXPECT_EQ(sys_tocinfo.ti_slow_disk_pct, 50);
    EXPECT_EQ(sparse_read, 1);
    // Unlike the reset at the top, this one has changes to undo: the compression level goes from 9
    // back to 1 and the slow-disk percentage from 50 back to 10.
    Call reset(538, sizeof(mcall_t));
    ASSERT_TRUE(reset.finish());
    ASSERT_EQ(get("toc_compress_level", &v), TE_PASS);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(sys_tocinfo.ti_slow_disk_pct, 10);
}

// Two requests handed over in reverse order: the later one waits for the
// earlier one to start.  Driven directly, without the receive loop.
TEST(WextorServiceOrder, LaterNumberWaitsForEarlier)
{
    auto *cluster = new qorsim::SimCluster({.nodes = 0x1, .in_process = true}); // lives until _exit
    ASSERT_TRUE(cluster->start());
    // The variable names the simulated node's device, so it has to be set before sc_open_try opens
    // the control device.
    setenv("QOR_DEVICE", cluster->device(0).c_str(), 1);
    ASSERT_EQ(sc_open_try(), 1);
    em_producer_init();
    wextor_init(0);
    wextor_mcall_init();
    auto request = [](qor_u32 msg_id) {
        // One slot per request, kept static because the returned pointer is used after the lambda
        // has ended, in one case by another thread.
        static ulvipc_msg_t msgs[2];
        ulvipc_msg_t &m = msgs[msg_id];
        m = {};
        m.msg_id = 0xFFFF0000u + msg_id; // no such message: the reply goes nowhere
        m.msg_code = 550;
        m.msg_ver = MCALL_VERSION;
        // The 1148-byte header rounded up to a multiple of 8 gives 1152, or 144 units; mc_size
        // below keeps the unrounded length.
        m.msg_size8 = 1152 / 8;
        m.usr_reason = 1152;
        auto *h = static_cast<mcall_t *>(calloc(1, 1152));
        h->mc_opcode = static_cast<mcops_e_t>(550);
        h->mc_size = sizeof(mcall_t);
        h->mc_bufsize = 1152;
        return std::make_pair(&m, h);
    };
    auto [m1, h1] = request(1);
    auto [m0, h0] = request(0);
    std::atomic<bool> second_done{false};
    // Number 1 is handed over first and has to block inside wextor_mcall_process. The buffer goes
    // in by address, so the call may replace it; what is freed afterwards is therefore buf and not
    // h.
    std::thread later([&, m = m1, h = h1] {
        void *buf = h;
        wextor_mcall_process(m, 1, &buf, nullptr);
        free(buf);
        second_done = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(second_done.load());
    // Still 0: a request that arrives ahead of its turn must not move the order on.
    EXPECT_EQ(order_next(), 0u);
    void *buf = h0;
    // Starting number 0 passes the turn to number 1, which lets the other thread finish. Without
    // this call the join below would never return.
    wextor_mcall_process(m0, 0, &buf, nullptr);
    free(buf);
    later.join();
    EXPECT_EQ(order_next(), 2u);
    // _exit does not flush stdio buffers, so the test output is flushed by hand. The normal end of
    // the test run is skipped too, which is why the exit code has to carry the result.
    fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

} // namespace
