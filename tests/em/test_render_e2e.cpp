// Rendering with the control device open: the DIMM forms of each platform
// (one process per series) and the developer-mode report of an unprintable
// byte, which posts a coding bug and stops the process.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "cli_internal.h"
#include "cli_seam.h"
#include "em_comp.h"
#include "em_consumer.h"
#include "em_e2e.h"
#include "em_render.h"
#include "em_render_impl.h"
#include "em_xml.h"
#include "qor_test_death.h"
#include "qor_test_tmp.h"
#include "qor_textconv.h"
#include "textconv_seam.h"

namespace em_e2e {

namespace {

qor_u32 series_answer;

int fake_series(void *buf)
{
    auto *ss = static_cast<sc_sysseries_t *>(buf);
    ss->ss_hdr.io_status = 0;
    ss->ss_series = series_answer;
    return 0;
}

std::string dimm_text(qor_u32 v)
{
    component_t c{};
    c.type = COMP_HW_SUBSYS_INSTANCE;
    c.id_specified = 1;
    c.id = v;
    char buf[256];
    return evt_append_component_info_int(&c, buf, sizeof buf, "", 1) < 0 ? "<fail>" : buf;
}

evt_largest_evt_t text_event(int type, const char *text)
{
    evt_largest_evt_t e{};
    evt_init(&e.hdr, EVT_SEV_INFO, EVT_NOTIFY_CLASS, type,
             static_cast<qor_u32>(EVT_COMP_STR_TEXT_OFF + strlen(text) + 1));
    memcpy(reinterpret_cast<char *>(&e) + EVT_COMP_STR_TEXT_OFF, text, strlen(text) + 1);
    return e;
}

} // namespace

TEST_F(EmSim, DimmFormsFollowThePlatform)
{
    const qor_u32 cc = 0x01000321, dc = 0x02000321; // board 3, channel 2, DIMM 1
    struct {
        qor_u32 series;
        const char *cc, *dc;
    } cases[] = {
        {26, "hw_subsys_instance:CC 2:1", "hw_subsys_instance:DC 2:1"},
        {35, "hw_subsys_instance:CC DIMM 3.2.1", "hw_subsys_instance:DC DIMM 3.2.1"},
        {38, "hw_subsys_instance:DIMM3.2.1", "hw_subsys_instance:DIMM3.2.1"},
    };
    GTEST_FLAG_SET(death_test_style, "fast");
    for (auto &k : cases) {
        // The platform is cached for the process: each series in its own.
        EXPECT_EXIT(
            {
                series_answer = k.series;
                qor_textconv_set_ioctl(fake_series);
                qor_textconv_reset_series();
                cli_reset_platform();
                bool ok = dimm_text(cc) == k.cc && dimm_text(dc) == k.dc &&
                          dimm_text(0x03000321) == "hw_subsys_instance:801";
                if (!ok)
                    fprintf(stderr, "series %u: %s / %s\n", k.series, dimm_text(cc).c_str(),
                            dimm_text(dc).c_str());
                _exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << "series " << k.series;
    }
}

class EmDevSim : public EmSim {
protected:
    void SetUp() override
    {
        marker = qor_test_tmp_template("devmark");
        int fd = mkstemp(marker.data());
        ASSERT_GE(fd, 0);
        close(fd);
        cli_set_developer_marker(marker.c_str());
        EmSim::SetUp();
        // The library reads the marker once per process; an earlier test of
        // this process may have started it already.
        in_developer_mode = cli_developer_mode();
    }
    void TearDown() override
    {
        EmSim::TearDown();
        cli_set_developer_marker(nullptr);
        in_developer_mode = cli_developer_mode();
        unlink(marker.c_str());
    }
    std::string marker;
};

TEST_F(EmDevSim, UnprintableByteIsACodingBug)
{
    ASSERT_TRUE(in_developer_mode);
    GTEST_FLAG_SET(death_test_style, "fast");
    auto e = text_event(EVT_NOTIFY_COMP, "a\tb");
    char buf[MAX_EVT_DATA_STRLEN];
    EXPECT_QOR_PANIC(evt_type_data_to_string(&e.hdr, buf),
                     regex_literal("event type evt_notify_comp has 0x09 byte in string: a~b"));
    std::vector<char> bug = fetch();
    ASSERT_FALSE(bug.empty()) << "the coding bug is posted before the stop";
    EXPECT_EQ(hdr(bug)->type, EVT_CODING_BUG);
    EXPECT_NE(std::string(bug.data() + EVT_COMP_STR_TEXT_OFF).find("has 0x09 byte in string: a~b"),
              std::string::npos);

    // The coding-bug event's own text is cleaned without a report.
    auto own = text_event(EVT_CODING_BUG, "x\ty");
    evt_type_data_to_string(&own.hdr, buf);
    EXPECT_STREQ(buf, "x~y");
    EXPECT_TRUE(fetch().empty());
}

} // namespace em_e2e

namespace em_e2e {

TEST_F(EmSim, TooSmallDocumentIsACodingBug)
{
    char buf[20];
    testing::internal::CaptureStdout();
    EXPECT_EQ(evt_get_alert_states_xml(buf, sizeof buf), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(buf, "");
    std::vector<char> bug = fetch();
    ASSERT_FALSE(bug.empty());
    EXPECT_EQ(hdr(bug)->type, EVT_CODING_BUG);
    EXPECT_NE(std::string(bug.data() + EVT_COMP_STR_TEXT_OFF)
                  .find("evt_get_alert_states_xml error:  buffer size 20 is too small"),
              std::string::npos);
}

// The clean-up's acknowledgement: an event this process took and holds is
// acknowledged once; a record of the same type it never took (read from a
// log) is not.  In a child: a process has one consumer.
TEST_F(EmSim, CleanupAcknowledgesOnlyHeldEvents)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            evt_consumer_handle_t h = nullptr;
            evt_get_handle(&h, CONSUMER_WEXTOR);
            evt_post_str(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY, const_cast<char *>("held"));
            evt_t *e = nullptr;
            if (evt_get_next(h, 1, 10, &e) != EM_SUCCESS || e == nullptr)
                _exit(2);
            int acks = posts("events acked");
            evt_largest_evt_t logged{};
            memcpy(&logged, e, e->total_len);
            logged.hdr.evt_id.id += 1000;
            em_render_ack(&logged.hdr);
            if (posts("events acked") != acks)
                _exit(3);
            em_render_ack(e);
            if (posts("events acked") != acks + 1)
                _exit(4);
            em_render_ack(e);
            _exit(posts("events acked") == acks + 1 ? 0 : 5);
        },
        testing::ExitedWithCode(0), "");
}

TEST(EmFilter, HandleOfTheFilterService)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    for (bool served : {false, true}) {
        qorsim::SimCluster c{{.nodes = 0x3, .svcd = static_cast<uint16_t>(served ? 0x1 : 0)}};
        ASSERT_TRUE(c.start());
        // The handle is cached for the process: each case in its own.
        EXPECT_EXIT(
            {
                simtest::act_as_node(c, 1);
                sc_open();
                // The outside daemons bind "filter" shortly after the start.
                qor_u64 h = ef_get_filter_handle(0);
                for (int i = 0; served && h == 0 && i < 100; i++) {
                    usleep(100 * 1000);
                    h = ef_get_filter_handle(0);
                }
                _exit((h != 0) == served && ef_get_filter_handle(0) == h ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << (served ? "served" : "not served");
    }
}

} // namespace em_e2e
