// The task scheduler's calls from node 2 over "MCHDLR": served by the
// master, and by the next master once node 0 is down, from the repository.
#include "hulmad_mcall_fixture.h"

#include "hulmad_sched.h"
#include "ulvipc.h"

namespace hm_test {
namespace {

class SchedServed : public Mchdlr {
protected:
    // With both times 0 the reply holds each task once. With a window it holds one record for each
    // run that falls inside it.
    call_reply list(time_t start = 0, time_t end = 0)
    {
        return call(MCSCHED_GET, sizeof(show_sched_task_t), [&](char *b) {
            auto *r = reinterpret_cast<show_sched_task_t *>(b);
            strcpy(r->show_hdr.mc_callerid, "admin");
            r->show_window_start = start;
            r->show_window_end = end;
        });
    }
    // A failed call gives an empty list, which lets the polling below simply try again. Where a
    // failure and an empty schedule must be told apart, the status has to be checked as well.
    static std::vector<std::string> names(const call_reply &r)
    {
        std::vector<std::string> out;
        if (r.status != TE_PASS)
            return out;
        const auto *s = r.as<show_sched_task_t>();
        for (qor_u32 i = 0; i < s->showtask_count; ++i)
            out.emplace_back(s->showtask_tasks[i].sc_name,
                             strnlen(s->showtask_tasks[i].sc_name, SCHED_NAME_LEN));
        return out;
    }
    // Waits until the serving master has loaded its task list.
    bool loaded()
    {
        // The server's name is looked up first, so the list is requested only once there is
        // somebody to serve it. A passing status then shows that the tasks are loaded.
        return e2e::eventually([&] {
            ulvipc_phandle_t ph = 0;
            return ulvipc_find_phandle(MCHDLR_NAME, &ph) == 0 && list().status == TE_PASS;
        });
    }
};

TEST_F(SchedServed, TasksAreServedByTheMasterAndFollowAMasterChange)
{
    ASSERT_TRUE(loaded()) << servers_[0]->output();
    // The caller's id is stored as the task's user, and the five-field schedule is split into its
    // parts; the checks below read back the minutes and the day of the week.
    call_reply made = call(MCSCHED_CREATE, sizeof(sched_create_t), [](char *b) {
        auto *r = reinterpret_cast<sched_create_t *>(b);
        strcpy(r->sched_create_hdr.mc_callerid, "admin");
        strcpy(r->sched_create_name, "quarterly");
        strcpy(r->sched_create_filename, "vol_tune vv1");
        strcpy(r->sched_create_task_schedule, "0,15,30,45 * * * *");
    });
    ASSERT_EQ(made.status, TE_PASS) << made.ertxt;

    call_reply all = list();
    ASSERT_EQ(names(all), std::vector<std::string>{"quarterly"});
    const sched_task_t &t = all.as<show_sched_task_t>()->showtask_tasks[0];
    EXPECT_STREQ(t.sc_filename, "vol_tune vv1");
    EXPECT_STREQ(t.sc_user, "admin");
    EXPECT_STREQ(t.sc_minute_sched, "0,15,30,45");
    EXPECT_STREQ(t.sc_dow_sched, "*");

    // The next full hour holds four runs, each record with its run time.
    time_t hour = (time(nullptr) / 3600 + 1) * 3600;
    // The window includes its end, so it stops at second 3599: one more second would take in a
    // fifth run, at the following full hour. The four runs start 0, 900, 1800 and 2700 seconds
    // into the hour.
    call_reply window = list(hour, hour + 3599);
    ASSERT_EQ(names(window), std::vector<std::string>(4, "quarterly"));
    for (qor_u32 i = 0; i < 4; ++i)
        EXPECT_EQ(window.as<show_sched_task_t>()->showtask_tasks[i].sc_next_run_time,
                  (qor_u32)(hour + 900 * i));

    // Asks about a schedule without creating a task. Runs a quarter of an hour apart are not
    // reported as a burst.
    call_reply burst = call(MCSCHED_DETECTBURST, sizeof(sched_detectburst_t), [](char *b) {
        auto *r = reinterpret_cast<sched_detectburst_t *>(b);
        strcpy(r->sched_detectburst_hdr.mc_callerid, "admin");
        strcpy(r->sched_detectburst_task_schedule, "0,15,30,45 * * * *");
    });
    ASSERT_EQ(burst.status, TE_PASS) << burst.ertxt;
    EXPECT_EQ(burst.as<sched_detectburst_t>()->sched_burst_detected, 0);
    EXPECT_EQ(burst.as<sched_detectburst_t>()->sched_max_sched_burst_win, 1u);

    // Node 1 becomes master and loads the task from the repository.
    ASSERT_TRUE(c.node_down(0));
    // The server object goes with its node, so servers_[0] is null from here on and output is
    // taken from node 1.
    servers_[0].reset();
    // The takeover needs time; until it is complete names() may return an empty list, and the
    // comparison keeps the polling going.
    ASSERT_TRUE(e2e::eventually([&] { return names(list()) == std::vector<std::string>{"quarterly"}; }))
        << servers_[1]->output();
    EXPECT_NE(servers_[1]->output().find("Maximum recommended schedule burst"), std::string::npos)
        << servers_[1]->output();
    // The assignment replaces the reply that t refers into, so t must not be used after this.
    all = list();
    EXPECT_STREQ(all.as<show_sched_task_t>()->showtask_tasks[0].sc_filename, "vol_tune vv1");

    // The new master takes the removal by name, so a task created under the old one can be changed
    // as well as listed.
    call_reply removed = call(MCSCHED_REMOVE, sizeof(sched_create_t), [](char *b) {
        auto *r = reinterpret_cast<sched_create_t *>(b);
        strcpy(r->sched_create_hdr.mc_callerid, "admin");
        strcpy(r->sched_create_name, "quarterly");
    });
    EXPECT_EQ(removed.status, TE_PASS) << removed.ertxt;
    EXPECT_TRUE(names(list()).empty());
}

} // namespace
} // namespace hm_test
