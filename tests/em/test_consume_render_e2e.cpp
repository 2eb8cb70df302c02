// Events of every kind taken by a consumer on another node render as their
// posted bytes do: node 1 posts a generated event, a component state change
// and a remote-copy link event through the library, node 2 posts a
// cage-log entry and an ASIC error as its kernel would, and the consumer on
// node 0 renders each through its row and acknowledges it.
#include <errno.h>
#include <sys/mman.h>

#include <map>
#include <string>

#include "consumer_e2e.h"
#include "qor_test_journal.h"
#include "em_comp.h"
#include "em_emitters.h"
#include "em_evt_hw.h"
#include "em_jbod.h"
#include "em_post.h"
#include "em_render.h"
#include "em_rmm.h"
#include "em_statechange.h"

namespace em_consumer_e2e {

namespace {

// The events a child posted, copied from the post buffer into memory shared
// with the parent.
struct posted_set {
    int count;
    evt_largest_evt_t evt[3];
};

void keep_posted(posted_set *out)
{
    memcpy(&out->evt[out->count++], &em_cmd->evt, em_cmd->evt.total_len);
}

// In a child on node 1: the producer, set up by the parent, posts through
// the device of its new node.
int post_on_node_1(posted_set *out)
{
    sc_open();
    if (do_emit_fork_fail_event("evtdemo", EAGAIN) != EM_SUCCESS)
        return 1;
    keep_posted(out);
    int ctypes[] = {0, 0}, cstates[] = {64, 149};
    if (post_statechange_event(ES_FAILED, COMP_HW_DISK, 1, 0x5000c500aabbccddULL, "disk12", COMP_HW_CAGE, 1,
                               3, "cage3", 0, 0, 0, nullptr, 0, 0, 0, nullptr, 2, ctypes, cstates, 0,
                               1) != EM_SUCCESS)
        return 2;
    keep_posted(out);
    evt_rmm_link_t l{};
    l.rmm_node = 1;
    l.rmm_status = 3;
    memcpy(l.rmm_ipcname, "rcip0", 6);
    memcpy(l.rmm_halvex_name, "peer-array", 11);
    l.rmm_link_ID = 2;
    if (evt_post_params(&l.hdr, EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_RMM_LINK, sizeof l) != EM_SUCCESS)
        return 3;
    keep_posted(out);
    return 0;
}

jdev_t cage_log_entry()
{
    jdev_t j{};
    evt_init(&j.hdr, EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_JBOD_JTYPE, sizeof j);
    j.jdev_err_code = 25;
    j.jdev_err_flag = 2;
    j.jdev_jbodid = 4;
    j.jdev_jb_type = 1;
    j.jdev_time = 100;
    j.jdev_isA = 1;
    j.jdev_lpid[0] = 10;
    j.jdev_lpid[1] = j.jdev_lpid[2] = j.jdev_lpid[3] = 0xFFFC;
    memcpy(j.jdev_etxt, "EVT", 3);
    return j;
}

evt_ulvhw_t asic_error()
{
    evt_ulvhw_t u{};
    evt_init(&u.hdr, EVT_SEV_MAJOR, EVT_ALERT_CLASS, EVT_ULV_HW_ERR, sizeof u);
    u.ulv_nid = 2;
    u.eregs.u.ulv_err.ulv_link_err = -1;
    u.eregs.u.ulv_err.ulv_creg_err = 0x80000001;
    memcpy(u.ulv_err_txt, "ASIC error", 11);
    return u;
}

struct forms {
    std::string text, shorter, xml, comps, meta;
};

forms render(evt_t *e)
{
    static char buf[MAX_EVT_DATA_STRLEN];
    forms f;
    evt_type_data_to_string(e, buf);
    f.text = buf;
    evt_type_data_to_short_string(e, buf);
    f.shorter = buf;
    evt_type_data_to_xml(e, buf);
    f.xml = buf;
    evt_get_component_info_str(e, buf, 1);
    f.comps = buf;
    buf[0] = '\0';
    if (type_info_table[e->type].get_alertmeta_fn != nullptr)
        type_info_table[e->type].get_alertmeta_fn(e, buf);
    f.meta = buf;
    return f;
}

// The posted bytes with the identity and time the kernel filled in.
forms render_posted(const evt_t *posted, const evt_t *taken)
{
    evt_largest_evt_t copy{};
    memcpy(&copy, posted, posted->total_len);
    copy.hdr.evt_id = taken->evt_id;
    copy.hdr.evt_time = taken->evt_time;
    return render(&copy.hdr);
}

} // namespace

TEST_F(ConsumerSim, EveryKindRendersAsPosted)
{
    auto *shared = static_cast<posted_set *>(
        mmap(nullptr, sizeof(posted_set), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    shared->count = 0;
    {
        simtest::Child child(c, 1, [shared] { return post_on_node_1(shared); });
        ASSERT_EQ(child.reap(), 0) << "node 1 posts";
    }
    ASSERT_EQ(shared->count, 3);
    jdev_t cage = cage_log_entry();
    evt_ulvhw_t asic = asic_error();
    ASSERT_TRUE(c.ctl_ok("event post 2 --raw " + event_hex(&cage.hdr)));
    ASSERT_TRUE(c.ctl_ok("event post 2 --raw " + event_hex(&asic.hdr)));

    std::map<int, const evt_t *> posted = {{EVT_FORK_FAIL, &shared->evt[0].hdr},
                                           {EVT_COMP_STATE_CHANGE, &shared->evt[1].hdr},
                                           {EVT_RMM_LINK, &shared->evt[2].hdr},
                                           {EVT_JBOD_JTYPE, &cage.hdr},
                                           {EVT_ULV_HW_ERR, &asic.hdr}};
    evt_consumer_handle_t h = open_handle();
    std::map<int, int> seen;
    while (seen.size() < posted.size()) {
        evt_t *e = nullptr;
        ASSERT_EQ(evt_get_next(h, 1, 30, &e), EM_SUCCESS)
            << "waited 30 s for the posted events, got " << seen.size();
        auto it = posted.find(e->type);
        if (it != posted.end() && seen.count(e->type) == 0) {
            SCOPED_TRACE("type " + std::to_string(e->type));
            seen[e->type] = e->evt_id.nid;
            EXPECT_EQ(e->evt_id.nid, e->type == EVT_JBOD_JTYPE || e->type == EVT_ULV_HW_ERR ? 2 : 1);
            EXPECT_EQ(e->total_len, it->second->total_len);
            forms got = render(e), want = render_posted(it->second, e);
            EXPECT_EQ(got.text, want.text);
            EXPECT_EQ(got.shorter, want.shorter);
            EXPECT_EQ(got.xml, want.xml);
            EXPECT_EQ(got.comps, want.comps);
            EXPECT_EQ(got.meta, want.meta);
            EXPECT_NE(got.text, "Binary data");
            EXPECT_EQ(got.meta.empty(), e->type != EVT_FORK_FAIL);
        }
        evt_id_t id = e->evt_id;
        EXPECT_EQ(evt_ack(h, &id), EM_SUCCESS);
        evt_free(e, e->total_len);
    }
    EXPECT_EQ(listed(1, "acked") + listed(2, "acked") >= 5, true);
    // Node 3 posts nothing, so the events can all arrive before its getter
    // has made its connection and redelivery call; the test's end removes
    // the simulator's sockets, so it waits for all four first.
    EXPECT_TRUE(qor_test::wait_until([&] { return qor_test_journal_count(c, "^EMCMD_RSTEVT$") >= 4; }))
        << "every node's getter asked for redelivery";
    munmap(shared, sizeof(posted_set));
}

} // namespace em_consumer_e2e
