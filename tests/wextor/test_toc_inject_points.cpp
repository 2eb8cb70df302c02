// Every injection point of the TOC server reached on its own path: a file
// wait on a missing file armed at the point, the path driven (an update, a
// management call, a kernel event through the handler and its action list,
// a relocation commit, the regulator reading), then the firing line and the
// injection gone.  The points without a site stay armed through them all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>

#include "toc_internal_fixture.h"
#include "qor_mcall.h"
#include "qor_test_wait.h"
#include "toc_checkpoint.h"
#include "toc_events.h"
#include "toc_inject_arm.h"
#include "toc_ldcalls.h"
#include "toc_pfail.h"
#include "wextor_pfail.h"
#include "wextor_calls.h"

namespace {

using namespace std::chrono_literals;
using wx_test::arm;

constexpr const char *missing = "/nonexistent/wextor_inj_points";

// Standard output into a file while it lives; shown on a failure.
class StdoutFile {
public:
    StdoutFile()
    {
        fflush(stdout);
        snprintf(path_, sizeof path_, "/tmp/wxinjptXXXXXX");
        int fd = mkstemp(path_);
        saved_ = dup(STDOUT_FILENO);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~StdoutFile()
    {
        std::string all = text();
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        unlink(path_);
        if (::testing::Test::HasFailure())
            fputs(all.c_str(), stdout);
    }
    std::string text() const
    {
        fflush(stdout);
        std::ifstream f(path_);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

private:
    char path_[32];
    int saved_ = -1;
};

void update()
{
    bytes u = ld_fab::records_update(ld_chunklets);
    qor::mutex_guard g(&toc_mtx);
    EXPECT_EQ(apply_updates(u.data(), static_cast<uint32_t>(u.size()), nullptr), TE_PASS);
}

void checkpoint()
{
    qor::mutex_guard g(&toc_mtx);
    EXPECT_EQ(do_checkpoint_toc(1), 0);
}

void log_write()
{
    qor::mutex_guard g(&toc_mtx);
    write_log_to_log_area(ti.ti_unwritten_log_start, ti.ti_unwritten_log_end, ti.ti_unwritten_last_header);
}

void getmarkers()
{
    auto *h = static_cast<mcall_t *>(calloc(1, sizeof(mcall_t)));
    h->mc_size = sizeof(mcall_t);
    {
        qor::mutex_guard g(&toc_mtx);
        (void)mcall_getmarkers(&h);
    }
    free(h);
}

// One relocation within disk 5 onto a free position, backup 2, owner 1.
void relocate(uint32_t ldpos, uint32_t dst)
{
    struct __attribute__((packed)) {
        uint64_t asyncid;
        uint32_t ldid, ldpos, srcpd, srcpos, dstpd, dstpos, dstmb;
        uint8_t owner, backup, flags, pad;
    } e{0x1234, ld_id, ldpos, pd, ldpos, pd, dst, 7000u + dst, 1, 2, 0, 0};
    static_assert(sizeof(e) == 40);
    std::vector<uint8_t> buf(1152 + sizeof e, 0);
    auto *h = reinterpret_cast<mcall_t *>(buf.data());
    h->mc_opcode = static_cast<mcops_e_t>(540);
    h->mc_size = static_cast<qor_u32>(buf.size());
    uint32_t one = 1;
    memcpy(buf.data() + sizeof(mcall_t), &one, 4);
    memcpy(buf.data() + 1152, &e, sizeof e);
    int setups = ld_calls("LDCMD_SETUPREL", 2);
    {
        qor::mutex_guard g(&toc_mtx);
        EXPECT_EQ(mcall_syncproc(&h), TE_PASS);
    }
    EXPECT_EQ(ld_calls("LDCMD_SETUPREL", 2), setups + 1) << "the backup's set-up";
}

std::atomic<int> panics{0};

void post(const std::string &cmd)
{
    EXPECT_TRUE(cluster->ctl_ok(cmd)) << cmd;
}

class TocInjectPoints : public TocInternal {};

TEST_F(TocInjectPoints, EachPointFiresOnItsPath)
{
    ASSERT_NO_FATAL_FAILURE(define_ld(0xF));
    start_wextor_evt_handler();
    ASSERT_TRUE(qor_test::wait_until([] {
        qor::mutex_guard g(&toc_mtx);
        return ti.ti_initial_events_handled != 0;
    })) << "the handler never marked the initial events handled";
    wextor_init_inj();
    StdoutFile out;
    inj_print = 1;
    // Chunklet and RAID-set requests each on their own chunklet or set, so
    // that every one changes the TOC.
    int chunk = 0, set = 0;
    auto chstcr = [&] { post("ld request-chunk 1 100 " + std::to_string(chunk++) + " --state cs_failed"); };
    auto ldrstcr = [&] { post("ld request-rset 1 100 " + std::to_string(set++) + " --state rs_pinned"); };
    auto mederr = [&] { post("ld mederr 1 5 " + std::to_string(chunk++)); };
    struct Row {
        uint32_t point;
        std::function<void()> path; // null: no site, armed through every path
    } rows[] = {
        {TIP_NO_WAIT, [] {}},
        {TIP_WAIT, [] {}},
        {TIP_UPDATE_START, update},
        {TIP_UPDATE_BEFORE_SETGEN, nullptr},
        {TIP_UPDATE_END, nullptr},
        {TIP_CHECKPOINT_START, checkpoint},
        {TIP_CHECKPOINT_BEFORE_SETGEN, checkpoint},
        {TIP_CHECKPOINT_END, checkpoint},
        {TIP_GETMARKERS, getmarkers},
        {TIP_BEFORE_BUHOLDIO, chstcr},
        {TIP_AFTER_BUHOLDIO, chstcr},
        {TIP_BEFORE_IOCTL, chstcr},
        {TIP_AFTER_CHSTCR_BU, chstcr},
        {TIP_AFTER_CHSTCR_OWN, chstcr},
        {TIP_AFTER_RSTST, nullptr},
        {TIP_BEFORE_EVT_MEDERR_BOUNCE, mederr},
        {TIP_AFTER_EVT_MEDERR_BOUNCE, mederr},
        {TIP_BEFORE_EVT_LDRSETERR_BOUNCE, ldrstcr},
        {TIP_AFTER_EVT_LDRSETERR_BOUNCE, ldrstcr},
        {TIP_BEFORE_EVT_CHSTCR_BOUNCE, chstcr},
        {TIP_AFTER_EVT_CHSTCR_BOUNCE, chstcr},
        {TIP_AFTER_CHSTCR_TOC, chstcr},
        {TIP_SYNCPROC_BU, [] { relocate(12, 24); }},
        {TIP_SYNCPROC_TOC, [] { relocate(13, 25); }},
        {TIP_BEFORE_LDRSTCR_BUHOLDIO, ldrstcr},
        {TIP_AFTER_LDRSTCR_BUHOLDIO, ldrstcr},
        {TIP_AFTER_LDRSTCR_UPDATETOC, ldrstcr},
        {TIP_AFTER_LDRSTCR_BU, ldrstcr},
        {TIP_AFTER_LDRSTCR_OWN, ldrstcr},
        {TIP_FAILED_CHECKPOINT, log_write},
        {TIP_GET_KALDUR_FPGA_STATE, [] { (void)get_kaldur_fpga_state(0); }},
    };
    for (const Row &r : rows) {
        if (!r.path) {
            ASSERT_TRUE(arm(r.point, TIA_WAIT_FILE, 0xFFFFFFFEu, 0, missing));
        }
    }
    for (const Row &r : rows) {
        if (!r.path)
            continue;
        const std::string name = qort_inj_points[r.point].ifc_point.name;
        SCOPED_TRACE(name);
        // Points 0 and 1 are the framework's: at once, or from its thread.
        const std::string line = r.point == TIP_NO_WAIT ? ""
                                 : r.point == TIP_WAIT
                                     ? "wait_inj_thread triggering action wait_file\n"
                                     : "Injection wait_file at " + name + " for did 4294967294: FIRED\n";
        ASSERT_TRUE(arm(r.point, TIA_WAIT_FILE, 0xFFFFFFFEu, 0, missing, "", 1));
        EXPECT_EQ(qor_inj_armed(r.point), r.point > TIP_WAIT) << "the framework's points are never listed";
        r.path();
        EXPECT_TRUE(qor_test::wait_until([&] { return !qor_inj_armed(r.point); }, 10s)) << "never fired";
        EXPECT_TRUE(qor_test::wait_until([&] { return out.text().find(line) != std::string::npos; }, 10s))
            << "no line: " << line;
    }
    // A bounce point sees the item's injection value (0 for an event), not the event.
    wextor_inj_host.panic = [](const char *) { panics++; };
    ASSERT_TRUE(arm(TIP_BEFORE_EVT_MEDERR_BOUNCE, TIA_PANIC, 0));
    mederr();
    EXPECT_TRUE(qor_test::wait_until([] { return !qor_inj_armed(TIP_BEFORE_EVT_MEDERR_BOUNCE); }, 10s))
        << "a panic at device 0 declined at the bounce";
    EXPECT_EQ(panics, 1);
    for (const Row &r : rows) {
        if (!r.path) {
            EXPECT_TRUE(qor_inj_armed(r.point)) << qort_inj_points[r.point].ifc_point.name << " fired";
            EXPECT_EQ(out.text().find(std::string(" at ") + qort_inj_points[r.point].ifc_point.name + " for"),
                      std::string::npos);
        }
    }
}

} // namespace
