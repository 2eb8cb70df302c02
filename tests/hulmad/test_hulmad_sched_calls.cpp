// The scheduler's calls in this process, acting as the master (node 0) of
// a two-node simulated cluster: the repository, events and process
// managers are the simulator's; the memory, processor count, clock,
// sleeping and the running-task query are seams.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "em_post.h"
#include "hulmad_master_cluster.h"
#include "hulmad_mcall.h"
#include "hulmad_sched.h"
#include "qor_ioctl.h"
#include "qor_mcall.h"
#include "qor_pr.h"
#include "qor_test_e2e.h"
#include "qor_test_events.h"

namespace {

// The time the scheduler sees through sched_now_fn. Tests move it by hand, so due runs and pause
// expiry happen without waiting.
time_t fake_now;
// Names for which the running-task seam answers 1. Each name must match the task name in full.
std::vector<std::string> running;
// When set, the seam answers 1 for every name, whatever is in running.
bool readactive_fails;
int sleeps;

// A copy of what a call left behind, taken before the message block is freed. The pointer from
// as() leads into bytes, so it is good only while this Reply lives; on a temporary, use it within
// the same expression.
struct Reply {
    status_t status;
    std::string ertxt;
    std::vector<char> bytes;
    template <typename T>
    const T *as() const
    {
        return reinterpret_cast<const T *>(bytes.data());
    }
};

// The cluster is shared by the suite, so anything a test leaves in it has to be undone in SetUp.
// The scheduler's own state is global to this process and is torn down and rebuilt for each test.
class SchedCalls : public ::testing::Test {
protected:
    // SchedRun inherits this, and gtest runs it once for each of the two suites, so cluster is
    // assigned anew before the SchedRun tests.
    static void SetUpTestSuite()
    {
        cluster = hulmad_test::master_cluster(
            {.nodes = 0x3, .up = 0x3, .svcd = 0x3, .svc_settings = {"pmc exec record"}});
    }
    void SetUp() override
    {
        ASSERT_NE(cluster, nullptr);
        // Script listings set by an earlier test would still be answered, and would change which
        // commands count as scripts.
        for (const char *k : {"output", "output.0", "output.1"})
            ASSERT_TRUE(c.ctl_ok(std::string("svc set pmc ") + k + " ''"));
        ASSERT_TRUE(c.ctl_ok("svc set pr state 3"));
        // Both tables go before restart() below, or the tasks of the previous test would be loaded
        // again.
        for (const char *t : {SCHED_TABLE_V2, SCHED_TABLE_OLD})
            hulmad_test::drop_pr_table(t);
        // Fixed at 4 GiB, with 4 processors below, so the limits do not depend on the host. The
        // tests expect 250 tasks and bursts of 10 under these values; the seams must be in place
        // before the two limit setters run.
        sched_memsize_fn = [](qor_u64 *b) {
            *b = 4ull << 30;
            return 0;
        };
        sched_nprocs_fn = [] { return 4L; };
        fake_now = time(nullptr);
        sched_now_fn = [] { return fake_now; };
        sleeps = 0;
        // Counts the waits instead of making them, so a call with nothing due returns at once.
        sched_sleep_fn = [](unsigned) { ++sleeps; };
        running.clear();
        readactive_fails = false;
        sched_active_task_fn = [](const char *name) {
            if (readactive_fails)
                return 1;
            for (const auto &r : running)
                if (r == name)
                    return 1;
            return 0;
        };
        sched_set_max_schedules();
        sched_set_max_sched_burst();
        // Loads from the emptied repository, which takes the task count from SCHED_NOT_LOADED to
        // 0. The events are drained last, so a test sees only those it causes.
        restart();
        drain_events();
    }
    void TearDown() override { forget(); }

    // The daemon's state gone, as after a restart.
    void forget()
    {
        // The head is read afresh each round because unlinking moves it. A task leaves its queue
        // before it is freed, since queue entries hold a plain pointer to it.
        while (sched_info != nullptr) {
            sched_task_t *t = sched_info;
            sched_dequeue_task(t);
            sched_unlink_task(t);
            free(t);
        }
        // Not the same as 0: with this value the calls answer that the table cannot be accessed,
        // while 0 means loaded and empty.
        num_sched_tasks = SCHED_NOT_LOADED;
        sched_upgrade_ongoing = 0;
        sched_systask_pause_start = 0;
    }
    void restart()
    {
        // Whatever a test finds after this came from the repository. Task pointers taken earlier
        // are dangling, so copy any value needed across a restart.
        forget();
        build_scheduler_list(nullptr);
    }

    // Runs one call from allocation to freeing. T must begin with an mcall_t, as the block is
    // sized for T but handled through its header. The handler gets the address of the pointer and
    // may put a larger block in its place, so everything after the call is read through hdr.
    template <typename T, typename F>
    Reply call(status_t (*fn)(mcall_t **), qor_u32 op, F fill)
    {
        auto *hdr = static_cast<mcall_t *>(mcall_alloc(op, sizeof(T)));
        // Set before fill, so a fill that needs another caller can overwrite it.
        strcpy(hdr->mc_callerid, "admin");
        fill(reinterpret_cast<T *>(hdr));
        Reply r;
        r.status = fn(&hdr);
        // Bounded by the field size, so a text that fills the field without a terminator is not
        // read past its end.
        r.ertxt = std::string(hdr->mc_ertxt, strnlen(hdr->mc_ertxt, sizeof hdr->mc_ertxt));
        r.bytes.assign(reinterpret_cast<char *>(hdr), reinterpret_cast<char *>(hdr) + hdr->mc_size);
        mcall_free(hdr);
        return r;
    }
    // Copies no terminator, so the target must already hold zeros after the text. This is what
    // lets a test fill a name field to its last byte.
    static void name_to(char *dst, const std::string &s) { memcpy(dst, s.data(), s.size()); }
    Reply create(const std::string &name, const std::string &cmd, const std::string &sched,
                 const char *caller = "admin", qor_u8 run_once = 0, qor_u8 sys = 0)
    {
        return call<sched_create_t>(mcall_sched_create, MCSCHED_CREATE, [&](sched_create_t *r) {
            strcpy(reinterpret_cast<mcall_t *>(r)->mc_callerid, caller);
            // Cut to 128 characters. A name of exactly that length leaves no terminator in the
            // copied bytes, and the handler has to cope with it.
            name_to(r->sched_create_name, name.substr(0, 128));
            name_to(r->sched_create_filename, cmd);
            name_to(r->sched_create_task_schedule, sched);
            r->sched_create_run_once = run_once;
            r->sched_create_system_sched = sys;
        });
    }
    // Removing, pausing and resuming take the same request structure as creating, with just the
    // name, the caller and the system flag filled in.
    Reply by_name(status_t (*fn)(mcall_t **), qor_u32 op, const std::string &name,
                  const char *caller = "admin", qor_u8 sys = 0)
    {
        return call<sched_create_t>(fn, op, [&](sched_create_t *r) {
            strcpy(reinterpret_cast<mcall_t *>(r)->mc_callerid, caller);
            name_to(r->sched_create_name, name);
            r->sched_create_system_sched = sys;
        });
    }
    // With both times 0 no window is asked for. The count is an input here, where 2 asks for
    // sorting by name; in the reply the same field holds the number of entries.
    Reply show(time_t start = 0, time_t end = 0, qor_u32 count = 0)
    {
        return call<show_sched_task_t>(mcall_sched_show, MCSCHED_GET, [&](show_sched_task_t *r) {
            r->show_window_start = start;
            r->show_window_end = end;
            r->showtask_count = count;
        });
    }
    std::vector<std::string> names(const Reply &r)
    {
        // Keeps the order of the reply, so a comparison checks the sorting as well as the content.
        std::vector<std::string> out;
        const auto *s = r.as<show_sched_task_t>();
        for (qor_u32 i = 0; i < s->showtask_count; ++i)
            out.emplace_back(s->showtask_tasks[i].sc_name);
        return out;
    }
    const sched_task_t *task(const std::string &name) { return find_task_by_name(name.c_str()); }
    // Events posted since the last look: "type name".
    std::vector<std::string> drain_events()
    {
        std::vector<std::string> out;
        // Ends at the first empty answer; the bound keeps a steady stream of events from hanging
        // the test.
        for (int i = 0; i < 1000; ++i) {
            std::vector<char> e = qor_test_next_event(2);
            if (e.empty())
                break;
            const auto *h = reinterpret_cast<const evt_t *>(e.data());
            // In these tests 397 follows a creation, 398 a removal, and 434 a change, pause or
            // resume. Other types are dropped. The task name is read as a terminated string
            // directly behind the event header.
            if (h->type == 397 || h->type == 398 || h->type == 434)
                out.push_back(std::to_string(h->type) + " " + std::string(e.data() + sizeof(evt_t)));
        }
        return out;
    }
    // Counts the script searches in the service's log, which shows whether a command got as far as
    // being looked up. The whole file is counted, including lines from before the current call.
    int pmc_finds() const
    {
        std::ifstream f(c.state_dir() + "/svc/pmc.log");
        int n = 0;
        for (std::string line; std::getline(f, line);)
            n += line.find("find /opt/qor/scripts/") != std::string::npos;
        return n;
    }

    static qorsim::SimCluster *cluster;
    qorsim::SimCluster &c = *cluster;
};

qorsim::SimCluster *SchedCalls::cluster;

} // namespace

TEST_F(SchedCalls, CreateChecksInOrder)
{
    // The cases share state and run in order: t1 stays free through the refusals, is taken by the
    // \"created\" case, and so is in use for the last. Minutes 0,10 are refused for a gap of 10,
    // while 0,15,30,45 keeps to the least gap of 15.
    struct Case {
        const char *what;
        std::string name, cmd, sched;
        status_t status;
        const char *text;
    } cases[] = {
        {"reserved all", "all", "vol_tune v1", "0 * * * *", TE_FAIL,
         "Scheduled task name \"all\" is a reserved name\n"},
        {"reserved upgrade", "upgrade", "vol_tune v1", "0 * * * *", TE_FAIL,
         "Scheduled task name \"upgrade\" is a reserved name\n"},
        {"a word with ;", "t1", "vol_tune;reboot", "0 * * * *", TE_FAIL,
         "Task vol_tune;reboot is not allowed to be scheduled. "},
        {"no word", "t1", "   ", "0 * * * *", TE_FAIL, "A valid scheduled command was not given"},
        {"bad schedule", "t1", "vol_tune v1", "0,10 * * * *", TE_FAIL,
         "Unable to parse schedule for scheduled task: t1\nTasks cannot be run more frequently than once per "
         "fifteen minutes\n"},
        {"four fields", "t1", "vol_tune v1", "0 * * *", TE_FAIL,
         "Unable to parse schedule for scheduled task: t1\n"},
        {"created", "t1", "\"vol_tune v1", "0,15,30,45 * * * *", TE_PASS, ""},
        {"in use", "t1", "vol_tune v1", "0 * * * *", TE_FAIL, "Scheduled task name: t1 is already in use\n"},
    };
    for (const Case &k : cases) {
        Reply r = create(k.name, k.cmd, k.sched);
        EXPECT_EQ(r.status, k.status) << k.what;
        EXPECT_EQ(r.ertxt, k.text) << k.what;
        if (std::string(k.what) == "a word with ;") {
            EXPECT_EQ(pmc_finds(), 0) << "nothing is run for it";
        }
    }
    EXPECT_GT(pmc_finds(), 0);
    ASSERT_NE(task("t1"), nullptr);
    // 0 marks a cli command; a script gets 1.
    EXPECT_EQ(task("t1")->sc_file, 0);
    EXPECT_STREQ(task("t1")->sc_user, "admin");
    EXPECT_EQ(num_sched_tasks, 1u);
    // One event for eight calls: a refused creation posts nothing.
    EXPECT_EQ(drain_events(), std::vector<std::string>{"397 t1"});

    // A too-long name is cut within its field.
    Reply r = create(std::string(128, 'n'), "vol_tune", "0 * * * *");
    EXPECT_EQ(r.status, TE_PASS) << r.ertxt;
    // Of the 128 characters sent, 127 are kept, leaving room for the terminator.
    EXPECT_NE(task(std::string(127, 'n')), nullptr);
}

TEST_F(SchedCalls, BeforeLoadingAndAtTheLimit)
{
    // Takes the scheduler back to the unloaded state; with the repository in state 2 the calls
    // below cannot reach their table.
    forget();
    ASSERT_TRUE(c.ctl_ok("svc set pr state 2"));
    const char *none = "System cannot access scheduled task table\n";
    EXPECT_EQ(create("t1", "vol_tune", "0 * * * *").ertxt, none);
    EXPECT_EQ(show().ertxt, none);
    Reply b =
        call<sched_detectburst_t>(mcall_sched_detectburst, MCSCHED_DETECTBURST, [](sched_detectburst_t *d) {
            strcpy(d->sched_detectburst_task_schedule, "0 * * * *");
        });
    EXPECT_EQ(b.ertxt, none);
    ASSERT_TRUE(c.ctl_ok("svc set pr state 3"));
    build_scheduler_list(nullptr);
    // Loaded but empty, which is what lets the creations below succeed.
    EXPECT_EQ(num_sched_tasks, 0u);

    ASSERT_EQ(max_sched_hw_dep, 250u);
    // Names t0 to t249 fill the table exactly, so t250 is the first one refused.
    for (int i = 0; i < 250; ++i)
        ASSERT_EQ(create("t" + std::to_string(i), "vol_tune", "0 * * * *").status, TE_PASS) << i;
    EXPECT_EQ(create("t250", "vol_tune", "0 * * * *").ertxt,
              "The maximum number of scheduled tasks, 250, has been reached\n");
}

TEST_F(SchedCalls, ScriptsMustBeOnEveryNodeAndNotCliWords)
{
    // At first node 0 alone lists the script, and that is not enough. Once node 1 lists it too,
    // the same request passes.
    ASSERT_TRUE(c.ctl_ok("svc set pmc output.0 nightly.sh"));
    EXPECT_EQ(create("s1", "nightly.sh --all", "0 * * * *").ertxt,
              "Task nightly.sh --all is not allowed to be scheduled. ");
    ASSERT_TRUE(c.ctl_ok("svc set pmc output.1 nightly.sh"));
    Reply r = create("s1", "nightly.sh --all", "0 * * * *");
    ASSERT_EQ(r.status, TE_PASS) << r.ertxt;
    EXPECT_EQ(task("s1")->sc_file, 1);
    // vol_tune is accepted elsewhere as a cli command. Listing it as a script as well makes the
    // name ambiguous, and it is refused.
    ASSERT_TRUE(c.ctl_ok("svc set pmc output vol_tune"));
    ASSERT_TRUE(c.ctl_ok("svc set pmc output.0 vol_tune"));
    ASSERT_TRUE(c.ctl_ok("svc set pmc output.1 vol_tune"));
    EXPECT_EQ(
        create("s2", "vol_tune", "0 * * * *").ertxt,
        "Task vol_tune is not allowed to be scheduled. A scheduled script cannot have the same name as a cli "
        "command.\n");
}

TEST_F(SchedCalls, SetRenamesRewritesAndRestores)
{
    ASSERT_EQ(create("a", "vol_tune", "0 * * * *").status, TE_PASS);
    ASSERT_EQ(create("b", "vol_tune", "15 * * * *").status, TE_PASS);
    drain_events();
    // The flags in the request tell which of its fields count. fill runs last, so it can replace
    // the 2 given here.
    auto set = [&](const char *name, auto fill) {
        return call<sched_set_t>(mcall_sched_set, MCSCHED_SET, [&](sched_set_t *s) {
            strcpy(s->sched_set_name, name);
            s->sched_set_no_alert = 2;
            fill(s);
        });
    };
    Reply r = set("a", [](sched_set_t *s) {
        s->sched_set_new_name_flag = 1;
        strcpy(s->sched_set_new_name, "b");
    });
    // Reported as a success although nothing is renamed, and an event is still posted, as the
    // drain below shows.
    EXPECT_EQ(r.status, TE_PASS) << "onto another task: both names stay";
    EXPECT_NE(task("a"), nullptr);
    r = set("a", [](sched_set_t *s) {
        s->sched_set_new_name_flag = 1;
        strcpy(s->sched_set_new_name, "upgrade");
    });
    EXPECT_EQ(r.ertxt, "Scheduled task name \"upgrade\" is a reserved name\n");
    r = set("a", [](sched_set_t *s) {
        s->sched_set_new_sched = 1;
        // Each field is valid by itself, but February has no day 30, so the schedule could never
        // run.
        strcpy(s->sched_set_new_schedule, "0 * 30 2 *");
    });
    EXPECT_EQ(r.ertxt,
              "Task a has not been modified, an invalid schedule was given: Cannot schedule task because the "
              "requested day of month is not valid for requested months\n");
    // The task must come through a refused schedule unchanged and still queued; a next run time of
    // 0 would mean it never runs again.
    EXPECT_STREQ(task("a")->sc_dom_sched, "*");
    EXPECT_NE(task("a")->sc_next_run_time, 0u) << "back in the run queue";
    r = set("a", [](sched_set_t *s) {
        s->sched_set_new_sched = 1;
        // Too few fields gives a different text from a schedule whose values are wrong.
        strcpy(s->sched_set_new_schedule, "0 *");
    });
    EXPECT_EQ(r.ertxt, "A valid schedule was not given");
    EXPECT_EQ(drain_events(), std::vector<std::string>{"434 a"}); // the rename onto b

    // A request with no change flag set still passes and posts its event.
    r = set("a", [](sched_set_t *) {});
    EXPECT_EQ(r.status, TE_PASS);
    EXPECT_EQ(drain_events(), std::vector<std::string>{"434 a"});

    r = set("a", [](sched_set_t *s) {
        s->sched_set_new_name_flag = 1;
        strcpy(s->sched_set_new_name, "c");
        s->sched_set_new_sched = 1;
        strcpy(s->sched_set_new_schedule, "45 3 * * *");
        s->sched_set_no_alert = 1;
    });
    ASSERT_EQ(r.status, TE_PASS) << r.ertxt;
    // The event carries the name the task had before the rename to c.
    EXPECT_EQ(drain_events(), std::vector<std::string>{"434 a"});

    // A failed write after the old entry went: the old record comes back.
    ASSERT_TRUE(c.ctl_ok("fault pr error PRCMD_SET_ENTRY_TABLE --err 11 --count 1"));
    // The fault hits one write only: storing the new entry fails, and the write that puts the old
    // record back then succeeds.
    r = set("c", [](sched_set_t *s) {
        s->sched_set_new_name_flag = 1;
        strcpy(s->sched_set_new_name, "d");
    });
    EXPECT_EQ(r.ertxt, "Could not modify task c in scheduler table\n");
    // Checks the repository rather than memory. The record must still hold the schedule and the
    // alert setting from the earlier change.
    restart();
    ASSERT_NE(task("c"), nullptr) << "the task loads after a restart";
    EXPECT_EQ(task("d"), nullptr);
    EXPECT_STREQ(task("c")->sc_hour_sched, "3");
    EXPECT_EQ(task("c")->sc_no_alert, 1);
}

TEST_F(SchedCalls, RemoveAndSystemTasks)
{
    // An empty list has its own text, different from the one for an unknown name further down.
    EXPECT_EQ(by_name(mcall_sched_remove, MCSCHED_REMOVE, "x").ertxt, "No tasks are scheduled\n");
    // A task becomes a system task either through this caller or, as with sys2, through the
    // request's system flag.
    ASSERT_EQ(create("sys", "sys_tune", "0 * * * *", "vornsvc").status, TE_PASS);
    ASSERT_EQ(create("sys2", "sys_tune", "15 * * * *", "admin", 0, 1).status, TE_PASS);
    EXPECT_EQ(task("sys")->sc_system_task, 1);
    EXPECT_EQ(task("sys2")->sc_system_task, 1);
    drain_events();
    EXPECT_EQ(by_name(mcall_sched_remove, MCSCHED_REMOVE, "x").ertxt, "Task x could not be found\n");
    // The same two things open a system task for removal: admin is refused without the flag and
    // passes with it, while vornsvc needs no flag.
    EXPECT_EQ(by_name(mcall_sched_remove, MCSCHED_REMOVE, "sys").ertxt, "Cannot modify system task sys\n");
    EXPECT_EQ(by_name(mcall_sched_remove, MCSCHED_REMOVE, "sys", "admin", 1).status, TE_PASS);
    EXPECT_EQ(by_name(mcall_sched_remove, MCSCHED_REMOVE, "sys2", "vornsvc").status, TE_PASS);
    EXPECT_EQ(drain_events(), (std::vector<std::string>{"398 sys", "398 sys2"}));
    EXPECT_EQ(num_sched_tasks, 0u);
    restart();
    EXPECT_EQ(sched_info, nullptr);
}

TEST_F(SchedCalls, WindowsListEveryRunSortedByNameOnRequest)
{
    ASSERT_EQ(create("q", "vol_tune", "0,15,30,45 * * * *").status, TE_PASS);
    ASSERT_EQ(create("p", "vol_tune", "5 * * * *").status, TE_PASS);
    struct tm tm {};
    // Tomorrow at 10:00 local time, so the window lies ahead whatever the hour of the test run.
    // The -1 below lets mktime work out daylight saving.
    time_t now = time(nullptr) + 86400;
    localtime_r(&now, &tm);
    tm.tm_hour = 10;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    time_t ten = mktime(&tm);
    // From 10:00:00 to 10:59:59 q runs at minutes 0, 15, 30 and 45 and p at 5, which in time order
    // gives q, p, q, q, q.
    Reply r = show(ten, ten + 3599);
    ASSERT_EQ(r.status, TE_PASS) << r.ertxt;
    EXPECT_EQ(names(r), (std::vector<std::string>{"q", "p", "q", "q", "q"}));
    const auto *s = r.as<show_sched_task_t>();
    EXPECT_EQ(s->showtask_tasks[0].sc_next_run_time, (qor_u32)ten);
    EXPECT_EQ(s->showtask_tasks[4].sc_next_run_time, (qor_u32)ten + 2700);
    EXPECT_EQ(r.bytes.size() >= 1168 + 5 * 1942, true);
    // The end of the window counts: one second more brings in the q run at 11:00:00.
    EXPECT_EQ(names(show(ten, ten + 3600)), (std::vector<std::string>{"q", "p", "q", "q", "q", "q"}));
    EXPECT_EQ(names(show(ten, ten + 3600, 2)), (std::vector<std::string>{"p", "q", "q", "q", "q", "q"}));
    // Without a window each task is listed once, not once per run.
    EXPECT_EQ(names(show()), (std::vector<std::string>{"p", "q"}));
    // Twelve hours: more runs than the reply's first room; a hidden task's
    // runs are left out, the others keep their times in order.
    Reply day = show(ten, ten + 12 * 3600 - 1);
    // Twelve hours hold 48 runs of q and 12 of p. The end is one second short, which leaves out
    // the q run at 22:00:00.
    ASSERT_EQ(day.as<show_sched_task_t>()->showtask_count, 60u);
    const_cast<sched_task_t *>(task("p"))->sc_hidden = 1;
    day = show(ten, ten + 12 * 3600 - 1);
    const_cast<sched_task_t *>(task("p"))->sc_hidden = 0;
    ASSERT_EQ(names(day), std::vector<std::string>(48, "q"));
    for (qor_u32 i = 0; i < 48; ++i)
        EXPECT_EQ(day.as<show_sched_task_t>()->showtask_tasks[i].sc_next_run_time, (qor_u32)ten + 900 * i);
    // q and p together make 96 + 24 = 120 runs a day, so 400 days come to about 48000, far over
    // the limit.
    EXPECT_EQ(show(ten, ten + 400 * 86400).ertxt,
              "Selected window has over 10000 scheduled runtimes, Please choose a smaller time window\n");

    Reply cmds =
        call<sched_commands_t>(mcall_sched_getcommands, MCSCHED_SHOWCOMMANDS, [](sched_commands_t *) {});
    ASSERT_EQ(cmds.as<sched_commands_t>()->show_cmd_count, 28u);
    EXPECT_STREQ(cmds.as<sched_commands_t>()->show_cmd_name[0], cli_commands[0]);
    EXPECT_STREQ(cmds.as<sched_commands_t>()->show_cmd_name[27], cli_commands[27]);
}

TEST_F(SchedCalls, BurstsInvolveTheScheduleUnderTest)
{
    ASSERT_EQ(max_sched_burst_hw_dep, 10u);
    // Ten tasks at 03:07 reach the limit without passing it, so the schedule under test is the one
    // that tips it over.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(create("b" + std::to_string(i), "vol_tune", "7 3 * * *").status, TE_PASS);
    auto burst = [&](const char *sched, const char *replaces = "") {
        return call<sched_detectburst_t>(mcall_sched_detectburst, MCSCHED_DETECTBURST,
                                         [&](sched_detectburst_t *d) {
                                             strcpy(d->sched_detectburst_task_schedule, sched);
                                             strcpy(d->sched_detectburst_set_name, replaces);
                                         });
    };
    Reply r = burst("7 3 * * *");
    ASSERT_EQ(r.status, TE_PASS) << r.ertxt;
    const auto *d = r.as<sched_detectburst_t>();
    EXPECT_EQ(d->sched_burst_detected, 1);
    struct tm tm {};
    time_t at = d->sched_burst_time;
    localtime_r(&at, &tm);
    // The burst is reported at the minute it happens, here 187 minutes after local midnight.
    EXPECT_EQ(tm.tm_hour * 60 + tm.tm_min, 3 * 60 + 7);
    EXPECT_EQ(d->sched_max_sched_burst_hw_dep, 10u);
    EXPECT_EQ(d->sched_max_sched_burst_win, 1u);
    // When the schedule takes the place of b0, nine others plus the new one make 10, which is
    // still allowed.
    EXPECT_EQ(burst("7 3 * * *", "b0").as<sched_detectburst_t>()->sched_burst_detected, 0) << "replaces one";
    // Creating does not refuse a burst, so 03:07 now holds 11 runs. A schedule at 04:30 adds
    // nothing there and must not be blamed for it.
    ASSERT_EQ(create("b10", "vol_tune", "7 3 * * *").status, TE_PASS);
    EXPECT_EQ(burst("30 4 * * *").as<sched_detectburst_t>()->sched_burst_detected, 0)
        << "11 existing runs alone";
    EXPECT_EQ(burst("0 * *").ertxt, "A valid schedule was not given\n");
    EXPECT_EQ(burst("0 * * 13 *").ertxt, "An invalid schedule was given: \"13\" is not a valid value\n");
}

TEST_F(SchedCalls, RepositoryRecordsSurviveRestarts)
{
    // 9 characters plus 991, far longer than the 128 the old record keeps.
    std::string cmd = "vol_tune " + std::string(991, 'x');
    ASSERT_EQ(cmd.size(), 1000u);
    ASSERT_EQ(create("long", cmd, "0 * * * *", "admin", 1).status, TE_PASS);
    qor_u32 top = task("long")->sc_id;
    restart();
    ASSERT_NE(task("long"), nullptr);
    EXPECT_EQ(std::string(task("long")->sc_filename), cmd);
    EXPECT_EQ(task("long")->sc_run_once, 0) << "reloaded as recurring";
    ASSERT_EQ(create("next", "vol_tune", "0 * * * *").status, TE_PASS);
    // Numbering goes on above the highest id loaded, so a new task does not share an id with a
    // stored one.
    EXPECT_GT(task("next")->sc_id, top);

    // Downgrade: old records of 1034 bytes, the current table removed.
    sched_task_t *p = find_task_by_name("next");
    // Set in memory only, to the value the upgrade pause gives an active task.
    p->sc_paused = 2;
    call<sched_create_t>(mcall_sched_downgrade, MCSCHED_DOWNGRADE, [](sched_create_t *) {});
    pr_tableid id;
    EXPECT_NE(pr_lookup_table(SCHED_TABLE_V2, 2, &id), PR_SUCCESS);
    unsigned char old[2000];
    qor_u32 len = sizeof old;
    ASSERT_EQ(pr_read_value_table(SCHED_TABLE_OLD, 2, "long", 4, old, &len), PR_SUCCESS);
    ASSERT_EQ(len, 1034u);
    // The command sits at offset 138 and takes 128 bytes, the next field starting at 266. The full
    // width is text, so no terminator follows.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(old) + 138, 128), cmd.substr(0, 128));
    // The read overwrites len with the value's size, so it is set back to the buffer size before
    // each read.
    len = sizeof old;
    ASSERT_EQ(pr_read_value_table(SCHED_TABLE_OLD, 2, "next", 4, old, &len), PR_SUCCESS);
    EXPECT_EQ(old[5], 0) << "paused for an upgrade is written as active";

    // A start with the old table converts it and removes it.
    restart();
    // The cut is permanent: converting back cannot restore the rest of the command.
    EXPECT_EQ(std::string(task("long")->sc_filename), cmd.substr(0, 128));
    EXPECT_NE(task("next"), nullptr);
    EXPECT_NE(pr_lookup_table(SCHED_TABLE_OLD, 2, &id), PR_SUCCESS);
    len = sizeof old;
    EXPECT_EQ(pr_read_value_table(SCHED_TABLE_V2, 2, "long", 4, old, &len), PR_SUCCESS);
}

TEST_F(SchedCalls, RecordsLaidOutByHandAndTruncated)
{
    // Appends a string in the record's form: a 16-bit length, low byte first, then the characters
    // with no terminator.
    auto text = [](std::vector<unsigned char> &r, const std::string &s) {
        qor_u16 n = (qor_u16)s.size();
        r.push_back(n & 0xff);
        r.push_back(n >> 8);
        r.insert(r.end(), s.begin(), s.end());
    };
    std::vector<unsigned char> rec(42, 0);
    rec[0] = 77; // sc_id
    rec[5] = 1;  // paused
    rec[9] = 1;  // system task
    // The order matters: user, command, the five schedule fields from minutes to weekday, and the
    // task name last.
    for (const char *s : {"svc", "sys_tune -f", "0", "1", "*", "*", "*", "hand"})
        text(rec, s);
    // 42 fixed bytes and eight lengths of 2 make 58; the texts add 23, for 81 in all.
    EXPECT_EQ(rec.size(), 58u + 3 + 11 + 1 + 1 + 3 + 4);
    ASSERT_EQ(pr_set_entry_table(SCHED_TABLE_V2, 7, "hand", 4, rec.data(), (qor_u32)rec.size()), PR_SUCCESS);
    // Dropping three bytes leaves one character of the name while its length still says 4, so a
    // loader that trusted the length would read past the value.
    std::vector<unsigned char> cut(rec.begin(), rec.end() - 3);
    ASSERT_EQ(pr_set_entry_table(SCHED_TABLE_V2, 7, "cut", 3, cut.data(), (qor_u32)cut.size()), PR_SUCCESS);
    // The key is not empty but the name inside the value is, and the name inside is what counts.
    std::vector<unsigned char> unnamed(42, 0);
    for (const char *s : {"svc", "sys_tune", "0", "*", "*", "*", "*", ""})
        text(unnamed, s);
    ASSERT_EQ(pr_set_entry_table(SCHED_TABLE_V2, 7, "unnamed", 7, unnamed.data(), (qor_u32)unnamed.size()),
              PR_SUCCESS);
    fake_now = 1000;
    restart();
    const sched_task_t *t = task("hand");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->sc_id, 77u);
    EXPECT_STREQ(t->sc_filename, "sys_tune -f");
    EXPECT_EQ(t->sc_paused, 1);
    // A paused task has no next run, even straight after loading.
    EXPECT_EQ(t->sc_next_run_time, 0u);
    EXPECT_EQ(task("cut"), nullptr) << "a truncated value is dropped";
    EXPECT_EQ(num_sched_tasks, 1u) << "an empty name is skipped";
    EXPECT_EQ(sched_next_id, 78u);
    EXPECT_NE(sched_systask_pause_start, 0u) << "a paused system task starts the pause clock";
}

TEST_F(SchedCalls, OldTableAloneIsConverted)
{
    unsigned char old[1034] = {};
    old[0] = 5;
    strcpy(reinterpret_cast<char *>(old) + 138, "vol_tune v9");
    strcpy(reinterpret_cast<char *>(old) + 266, "30");
    // The remaining four schedule fields, at 394, 522, 650 and 778. The name follows at 906 and
    // ends the record at 906 + 128 = 1034.
    for (int f = 394; f <= 778; f += 128)
        strcpy(reinterpret_cast<char *>(old) + f, "*");
    strcpy(reinterpret_cast<char *>(old) + 906, "legacy");
    ASSERT_EQ(pr_set_entry_table(SCHED_TABLE_OLD, 3, "legacy", 6, old, sizeof old), PR_SUCCESS);
    // The same bytes cut to 1000, which still include the name, so it is the length alone that
    // rules the record out.
    ASSERT_EQ(pr_set_entry_table(SCHED_TABLE_OLD, 3, "short", 5, old, 1000), PR_SUCCESS);
    restart();
    ASSERT_NE(task("legacy"), nullptr);
    EXPECT_EQ(task("short"), nullptr) << "not 1034 bytes: skipped";
    EXPECT_NE(task("legacy")->sc_next_run_time, 0u);
    pr_tableid id;
    EXPECT_NE(pr_lookup_table(SCHED_TABLE_OLD, 2, &id), PR_SUCCESS);
    unsigned char v[200];
    qor_u32 len = sizeof v;
    EXPECT_EQ(pr_read_value_table(SCHED_TABLE_V2, 2, "legacy", 6, v, &len), PR_SUCCESS);
}

// Adds the handing out of due tasks, with counters over the two global queues a task moves
// between: waiting for its time, and held after a hand-out.
class SchedRun : public SchedCalls {
protected:
    Reply run()
    {
        return call<sched_get_t>(mcall_sched_run_task, MCSCHED_RUN, [](sched_get_t *) {});
    }
    Reply pause(const std::string &name, const char *caller = "admin")
    {
        return by_name(mcall_sched_pause, MCSCHED_PAUSE, name, caller);
    }
    Reply resume(const std::string &name, const char *caller = "admin")
    {
        return by_name(mcall_sched_resume, MCSCHED_RESUME, name, caller);
    }
    // Counts matches instead of stopping at the first, so a task queued twice shows up as 2.
    static int queued(const char *name)
    {
        int n = 0;
        for (task_priority_t *e = task_priority; e != nullptr; e = e->st_next)
            n += strcmp(e->st_task->sc_name, name) == 0;
        return n;
    }
    static int delayed(const char *name)
    {
        int n = 0;
        for (task_priority_t *e = task_delayed_queue; e != nullptr; e = e->st_next)
            n += strcmp(e->st_task->sc_name, name) == 0;
        return n;
    }
};

TEST_F(SchedRun, NothingDueWaitsOnceAndAnswersNoTask)
{
    for (int i = 1; i <= 2; ++i) {
        Reply r = run();
        ASSERT_EQ(r.status, TE_PASS) << r.ertxt;
        EXPECT_EQ(r.as<sched_get_t>()->sched_get_havetask, 0);
        EXPECT_EQ(sleeps, i) << "one wait of a second per call";
    }
}

TEST_F(SchedRun, AHandedOutTaskIsHeldWhileItRuns)
{
    ASSERT_EQ(create("t", "vol_tune v1", "0,15,30,45 * * * *").status, TE_PASS);
    // Moves the clock to the very second the task is due, which is enough for it to be handed out.
    fake_now = task("t")->sc_next_run_time;
    Reply r = run();
    ASSERT_EQ(r.as<sched_get_t>()->sched_get_havetask, 1);
    EXPECT_STREQ(r.as<sched_get_t>()->sched_get_name, "t");
    EXPECT_STREQ(r.as<sched_get_t>()->sched_get_file_name, "vol_tune v1");
    EXPECT_STREQ(r.as<sched_get_t>()->sched_get_user, "admin");
    EXPECT_EQ(r.as<sched_get_t>()->sched_get_file, 0);
    EXPECT_EQ(delayed("t"), 1);
    // By its schedule the task is due again, but the hold outranks the clock, so two runs cannot
    // overlap.
    fake_now += 15 * 60;
    EXPECT_EQ(run().as<sched_get_t>()->sched_get_havetask, 0) << "not handed out again while delayed";

    // The first pass over a held task never releases it, even though nothing is reported as
    // running, so a release takes at least a second pass.
    sched_monitor_pass(); // first sight
    EXPECT_EQ(delayed("t"), 1);
    running = {"t"};
    sched_monitor_pass();
    EXPECT_EQ(delayed("t"), 1) << "still running";
    running.clear();
    readactive_fails = true;
    sched_monitor_pass();
    EXPECT_EQ(delayed("t"), 1) << "a failed query counts as running";
    readactive_fails = false;
    sched_monitor_pass();
    EXPECT_EQ(delayed("t"), 0);
    // Released, it is back in the run queue exactly once and can be handed out again.
    EXPECT_EQ(queued("t"), 1);
}

TEST_F(SchedRun, ARunOnceTaskIsGoneAfterItsHandOut)
{
    ASSERT_EQ(create("once", "vol_tune", "30 * * * *", "admin", 1).status, TE_PASS);
    drain_events();
    // Five seconds late still counts as due.
    fake_now = task("once")->sc_next_run_time + 5;
    EXPECT_EQ(run().as<sched_get_t>()->sched_get_havetask, 1);
    // The hand-out itself deletes the task, from memory and from the repository. The reply is then
    // the only copy of it.
    EXPECT_EQ(task("once"), nullptr);
    EXPECT_EQ(num_sched_tasks, 0u);
    unsigned char v[4096];
    qor_u32 len = sizeof v;
    EXPECT_NE(pr_read_value_table(SCHED_TABLE_V2, 2, "once", 4, v, &len), PR_SUCCESS);
    EXPECT_TRUE(drain_events().empty()) << "no removed-task event";
}

TEST_F(SchedRun, PausingAllSparesSystemTasksOfOtherCallers)
{
    ASSERT_EQ(create("sys", "sys_tune", "0 * * * *", "vornsvc").status, TE_PASS);
    ASSERT_EQ(create("sys2", "sys_tune", "15 * * * *", "vornsvc").status, TE_PASS);
    ASSERT_EQ(create("usr", "vol_tune", "30 * * * *").status, TE_PASS);
    drain_events();
    // Succeeds although it passes over the system tasks, which admin may not touch; naming one
    // directly is an error, as with sys below.
    ASSERT_EQ(pause("all").status, TE_PASS);
    EXPECT_EQ(task("usr")->sc_paused, 1);
    EXPECT_EQ(task("sys")->sc_paused, 0);
    EXPECT_EQ(queued("usr"), 0);
    EXPECT_EQ(task("usr")->sc_next_run_time, 0u);
    EXPECT_EQ(pause("usr").ertxt, "Schedule usr is already suspended\n");
    EXPECT_EQ(pause("sys").ertxt, "Cannot modify system task sys\n");
    EXPECT_EQ(drain_events(), std::vector<std::string>{"434 usr"});

    // usr is already paused, which is an error when named but not under \"all\".
    ASSERT_EQ(pause("all", "vornsvc").status, TE_PASS);
    EXPECT_EQ(task("sys")->sc_paused, 1);
    EXPECT_NE(sched_systask_pause_start, 0u);
    EXPECT_EQ(resume("sys").ertxt, "Could not modify system task sys\n");
    ASSERT_EQ(resume("sys", "vornsvc").status, TE_PASS);
    // The pause clock belongs to all system tasks together and stops only when none of them is
    // paused.
    EXPECT_NE(sched_systask_pause_start, 0u) << "sys2 is still paused";
    EXPECT_EQ(queued("sys"), 1);
    ASSERT_EQ(resume("sys2", "vornsvc").status, TE_PASS);
    EXPECT_EQ(sched_systask_pause_start, 0u) << "the last one clears the pause";
    EXPECT_EQ(resume("sys2", "vornsvc").ertxt, "Schedule sys2 is not suspended\n");
    EXPECT_EQ(resume("nope").ertxt, "Task nope could not be found\n");

    // The pause is in the repository.
    restart();
    EXPECT_EQ(task("usr")->sc_paused, 1);
    EXPECT_EQ(task("sys")->sc_paused, 0);
}

TEST_F(SchedRun, SystemTasksResumeWhenThePauseExpires)
{
    ASSERT_EQ(create("sys", "sys_tune", "0 * * * *", "vornsvc").status, TE_PASS);
    // Kept and put back at the end, since SetUp does not reset this global.
    qor_u32 keep = sched_systask_pause_duration;
    sched_systask_pause_duration = 60;
    ASSERT_EQ(pause("sys", "vornsvc").status, TE_PASS);
    // 59 seconds is still within the pause; the 60th ends it.
    fake_now += 59;
    sched_monitor_pass();
    EXPECT_EQ(task("sys")->sc_paused, 1);
    fake_now += 1;
    sched_monitor_pass();
    EXPECT_EQ(task("sys")->sc_paused, 0);
    EXPECT_EQ(queued("sys"), 1);
    EXPECT_EQ(sched_systask_pause_start, 0u);
    sched_systask_pause_duration = keep;
}

TEST_F(SchedRun, TheUpgradePauseHoldsEveryTaskUntilItsResume)
{
    ASSERT_EQ(create("a", "vol_tune", "0 * * * *").status, TE_PASS);
    ASSERT_EQ(create("b", "vol_tune", "15 * * * *").status, TE_PASS);
    // Paused by a user, which is 1, where the upgrade uses 2. The separate values let the
    // upgrade's resume wake only what the upgrade itself paused.
    ASSERT_EQ(pause("b").status, TE_PASS);
    drain_events();
    ASSERT_EQ(resume("upgrade").status, TE_PASS) << "no upgrade: nothing to do";
    EXPECT_EQ(task("b")->sc_paused, 1);
    EXPECT_TRUE(drain_events().empty());

    ASSERT_EQ(pause("upgrade").status, TE_PASS);
    EXPECT_EQ(task("a")->sc_paused, 2);
    EXPECT_EQ(task("b")->sc_paused, 1);
    EXPECT_EQ(task_priority, nullptr);
    EXPECT_EQ(create("c", "vol_tune", "0 * * * *").ertxt,
              "Cannot create new scheduled task, system is undergoing an online upgrade\n");
    EXPECT_EQ(resume("b").ertxt, "Cannot resume scheduled tasks, system is undergoing an online upgrade\n");
    ASSERT_EQ(resume("upgrade").status, TE_PASS);
    EXPECT_EQ(task("a")->sc_paused, 0);
    EXPECT_EQ(queued("a"), 1);
    EXPECT_EQ(task("b")->sc_paused, 1);
    // One event for the pause and one for the resume. b, which was already paused, and the two
    // refused calls add none.
    EXPECT_EQ(drain_events(), (std::vector<std::string>{"434 a", "434 a"})) << "the active task only";
}
