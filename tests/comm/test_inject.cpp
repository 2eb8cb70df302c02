// Fault injection: arming, firing by frequency, recurrence and expiry,
// removal with filters and while an action runs, the listing, the text
// helpers and the quick test at the sites.
#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qor_inject.h"
#include "qor_test_wait.h"
#include "qor_osdep.h"

namespace inject_test {

// The values index the tables below. NUM_POINTS and NUM_ACTIONS are the first indexes outside
// them, refused when arming but meaning "every point" and "every action" when removing.
enum { P_NOW, P_DELAY, P_SITE, P_TRIGGERED, P_REFUSE, NUM_POINTS };
enum { A_FIRE, A_DECLINE, A_REFUSE, A_BLOCK, A_LAST, NUM_ACTIONS };

// What the actions saw: (pass, injection id) of every firing, and events.
struct Record {
    // Guards the three vectors, because actions can run on threads other than the test's.
    std::mutex m;
    std::vector<std::pair<int, int>> fired;
    std::vector<std::string> events;
    std::vector<void *> contexts;
};
// The callbacks get no pointer to the fixture, so they reach its record through this global. It is
// valid from SetUp to TearDown.
static Record *g_rec;
static std::atomic<int> g_pass;

static void event(const std::string &e)
{
    std::lock_guard<std::mutex> g(g_rec->m);
    g_rec->events.push_back(e);
}

// Returning 0 means the action took the hit, so no later injection at the point gets it.
extern "C" unsigned int inj_test_fire(void *ctx, qor_inj_t *inj, inj_action_t *)
{
    std::lock_guard<std::mutex> g(g_rec->m);
    g_rec->fired.emplace_back(g_pass.load(), static_cast<int>(inj->inj_ifp.inj_id));
    g_rec->contexts.push_back(ctx);
    return 0;
}

// A non-zero result declines the hit, which then goes to the next injection armed at the same
// point.
extern "C" unsigned int inj_test_decline(void *, qor_inj_t *, inj_action_t *)
{
    return 1;
}

// Serves as the validation routine of both a point and an action; the non-zero result makes
// register_inj fail.
extern "C" status_t inj_test_refuse(qor_inj_t *)
{
    return 1;
}

// Runs until its injection is being removed, so a remover must wait for it.
extern "C" unsigned int inj_test_block(void *, qor_inj_t *inj, inj_action_t *)
{
    event("start");
    // The flag is set by the removing thread, hence the atomic load. The record's mutex is not
    // held while waiting, so the test can look at the events meanwhile.
    qor_test::wait_or_fail([inj] { return __atomic_load_n(&inj->inj_ifp.inj_reset, __ATOMIC_ACQUIRE) != 0; },
                           "the injection to be removed");
    event("end");
    return 0;
}

extern "C" void inj_test_cleanup(qor_inj_t *)
{
    event("cleanup");
}

// Conditions of P_TRIGGERED: met when the site passes a non-NULL context.
extern "C" int inj_test_triggered(void *ctx, qor_inj_t *)
{
    return ctx != nullptr;
}

// Each entry sits at the index equal to its id. The two pointers are the validation routine and
// the condition, either of which may be null.
static inj_point_t points[NUM_POINTS] = {
    {{P_NOW, "now", "act at once"}, nullptr, nullptr},
    {{P_DELAY, "delay", "act after a delay"}, nullptr, nullptr},
    {{P_SITE, "site", "a place in the code"}, nullptr, nullptr},
    {{P_TRIGGERED, "triggered", "with conditions"}, nullptr, inj_test_triggered},
    {{P_REFUSE, "site_refuse", "refuses arming"}, inj_test_refuse, nullptr},
};

// The three pointers are the validation routine, the action itself and the cleanup. The tests also
// take addresses such as &actions[A_LAST], so the order must follow the enum.
static inj_action_t actions[NUM_ACTIONS] = {
    {{A_FIRE, "fire", ""}, nullptr, inj_test_fire, nullptr},
    {{A_DECLINE, "decline", ""}, nullptr, inj_test_decline, nullptr},
    {{A_REFUSE, "refuse", ""}, inj_test_refuse, inj_test_fire, nullptr},
    {{A_BLOCK, "block", ""}, nullptr, inj_test_block, inj_test_cleanup},
    {{A_LAST, "last_action", ""}, nullptr, inj_test_fire, nullptr},
};

// As the cases below show, a frequency of 0 fires on the first hit like 1, recurring 0 disarms
// after one firing, and expire 0 sets no limit.
struct InjSpec {
    int id;
    int action;
    qor_u32 frequency;
    qor_u32 recurring;
    qor_u32 expire;
    qor_u32 device_id = 0;
};

static qor_inj_ifc_t request(const InjSpec &s, qor_u32 point = P_SITE)
{
    // Zeroing the fields not set below matters to the listing test, which compares a whole entry
    // with memcmp.
    qor_inj_ifc_t r{};
    r.inj_id = static_cast<qor_u32>(s.id);
    r.inj_action = static_cast<qor_u32>(s.action);
    r.inj_point = point;
    r.inj_frequency = s.frequency;
    r.inj_recurring = s.recurring;
    r.inj_expire = s.expire;
    r.inj_device_id = s.device_id;
    r.inj_hit_count = 77; // cleared by arming
    return r;
}

static qor_u32 armed_count()
{
    alignas(8) static char buf[INJ_GET_HDR_SIZE + 16 * INJ_GET_ENTRY_SIZE];
    auto *get = reinterpret_cast<inj_get_t *>(buf);
    // The size passed to get_inj covers the entries alone, not the header. More than 16 armed
    // injections would fail this check.
    EXPECT_EQ(0, get_inj(get, 16 * INJ_GET_ENTRY_SIZE));
    return get->inj_count;
}

class InjectTest : public ::testing::Test {
protected:
    Record rec;
    void SetUp() override
    {
        // Set before registration, because an action that fires writes through g_rec.
        g_rec = &rec;
        g_pass = 0;
        init_inj_context(points, NUM_POINTS, actions, NUM_ACTIONS);
    }
    void TearDown() override
    {
        // Unregister first, and only then drop the pointer that the actions use.
        cleanup_inj_context();
        g_rec = nullptr;
    }
    void arm(const InjSpec &s, qor_u32 point = P_SITE)
    {
        qor_inj_ifc_t r = request(s, point);
        // A failed ASSERT leaves only this helper; the test that called it goes on.
        ASSERT_EQ(0, register_inj(&r));
        EXPECT_EQ(0u, r.inj_hit_count);
    }
    void pass(int n, qor_u32 point = P_SITE, void *ctx = nullptr)
    {
        // The number has to be set before the hit, since the action stamps it on what it records.
        g_pass = n;
        qor_inj(point, ctx);
    }
};

struct FireCase {
    const char *what;
    std::vector<InjSpec> injs;
    std::vector<std::pair<int, int>> fired; // (pass, id) over passes 1 to 9
    qor_u32 left_armed;
};

// Both ends are included: every(1, 3, 9, 3) gives passes 3, 6 and 9 for injection 1.
static std::vector<std::pair<int, int>> every(int id, int from, int to, int step = 1)
{
    std::vector<std::pair<int, int>> v;
    for (int p = from; p <= to; p += step)
        v.emplace_back(p, id);
    return v;
}

TEST_F(InjectTest, HitsThatFireByFrequencyRecurrenceExpiryAndOrder)
{
    // Expiry is in seconds since the epoch: 1 is long past, and the other value is an hour ahead.
    const qor_u32 past = 1, future = static_cast<qor_u32>(time(nullptr)) + 3600;
    // In the last case injection 1 has frequency 2. On pass 1 it skips its first hit, which
    // injection 2 takes; on pass 2 it fires itself and injection 2 sees nothing. So the two
    // alternate, and both stay armed.
    const std::vector<FireCase> cases = {
        {"once", {{1, A_FIRE, 0, 0, 0}}, {{1, 1}}, 0},
        {"every hit", {{1, A_FIRE, 1, 1, 0}}, every(1, 1, 9), 1},
        {"every third", {{1, A_FIRE, 3, 1, 0}}, every(1, 3, 9, 3), 1},
        {"third hit once", {{1, A_FIRE, 3, 0, 0}}, {{3, 1}}, 0},
        {"expired", {{1, A_FIRE, 0, 1, past}}, {}, 0},
        {"not yet expired", {{1, A_FIRE, 0, 1, future}}, every(1, 1, 9), 1},
        {"two recurring: only the first fires",
         {{1, A_FIRE, 0, 1, 0}, {2, A_FIRE, 0, 1, 0}},
         every(1, 1, 9),
         2},
        {"the first fires once, then the second",
         {{1, A_FIRE, 0, 0, 0}, {2, A_FIRE, 0, 1, 0}},
         [] {
             auto v = every(2, 2, 9);
             // The one-shot injection takes pass 1 and is disarmed, which leaves passes 2 to 9 to
             // the second.
             v.insert(v.begin(), {1, 1});
             return v;
         }(),
         1},
        {"the first declines", {{1, A_DECLINE, 0, 1, 0}, {2, A_FIRE, 0, 1, 0}}, every(2, 1, 9), 2},
        {"a skipped hit goes on to the next",
         {{1, A_FIRE, 2, 1, 0}, {2, A_FIRE, 0, 1, 0}},
         {{1, 2}, {2, 1}, {3, 2}, {4, 1}, {5, 2}, {6, 1}, {7, 2}, {8, 1}, {9, 2}},
         2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one fixture, so both the armed injections and the recorded firings must
        // be cleared between them.
        ASSERT_EQ(0, remove_allinjs());
        rec.fired.clear();
        for (const auto &s : c.injs)
            arm(s);
        for (int p = 1; p <= 9; p++)
            pass(p);
        EXPECT_EQ(c.fired, rec.fired);
        EXPECT_EQ(c.left_armed, armed_count());
    }
}

TEST_F(InjectTest, ConditionsOfThePointGateTheHits)
{
    // Only passes with a context count as hits. They fall on passes 1, 3, 5 and 6, and frequency 2
    // picks the second and fourth of them, passes 3 and 6.
    arm({1, A_FIRE, 2, 1, 0}, P_TRIGGERED);
    int yes = 1;
    void *ctx[] = {&yes, nullptr, &yes, nullptr, &yes, &yes}; // hits on passes 1 3 5 6
    for (int p = 1; p <= 6; p++)
        pass(p, P_TRIGGERED, ctx[p - 1]);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{3, 1}, {6, 1}}), rec.fired);
    EXPECT_EQ(&yes, rec.contexts[0]);
}

TEST_F(InjectTest, RemovalWaitsUntilTheRunningActionReturned)
{
    arm({1, A_BLOCK, 0, 1, 0});
    // The action blocks until it is removed, so the site needs a thread of its own.
    std::thread site([] { qor_inj(P_SITE, nullptr); });
    // Wait for "start", so that the removal meets a running action. The lock is released on each
    // round to let the action record its event.
    for (;;) {
        std::lock_guard<std::mutex> g(rec.m);
        if (!rec.events.empty())
            break;
    }
    // The id 0 does not matter: removal selects by point, action and device, and still finds
    // injection 1.
    qor_inj_ifc_t r = request({0, A_BLOCK, 0, 0, 0});
    EXPECT_EQ(0u, remove_inj(&r));
    event("removed");
    site.join();
    // "removed" must come last: remove_inj may return only after the action has ended and its
    // cleanup has run.
    EXPECT_EQ((std::vector<std::string>{"start", "end", "cleanup", "removed"}), rec.events);
    EXPECT_EQ(0u, armed_count());
    EXPECT_FALSE(qor_inj_armed(P_SITE));
}

struct RemoveCase {
    const char *what;
    qor_u32 point, action, device_id;
    unsigned int want;
    qor_u32 left;
};

TEST_F(InjectTest, RemoveByFiltersPointAndAction)
{
    arm({1, A_FIRE, 0, 1, 0, 5});
    arm({2, A_FIRE, 0, 1, 0, 6});
    arm({3, A_DECLINE, 0, 1, 0, 5});
    arm({4, A_FIRE, 0, 1, 0, 5}, P_TRIGGERED);
    // The cases run on the same four injections, so each count builds on the one before: device 5
    // with A_FIRE takes injection 1, then every action takes 3. In the last case 2 and 4 go
    // although their devices are 6 and 5, so the device is no filter when every point is named.
    const RemoveCase cases[] = {
        {"filter matches nothing", P_SITE, A_FIRE, 7, 1, 4},
        {"one action, device 5", P_SITE, A_FIRE, 5, 0, 3},
        {"every action, device 5", P_SITE, NUM_ACTIONS, 5, 0, 2},
        {"point beyond the table", NUM_POINTS + 1, A_FIRE, 0, 1, 2},
        {"action beyond the table", P_SITE, NUM_ACTIONS + 1, 0, 1, 2},
        {"every point", NUM_POINTS, A_FIRE, 7, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qor_inj_ifc_t r{};
        r.inj_point = c.point;
        r.inj_action = c.action;
        r.inj_device_id = c.device_id;
        EXPECT_EQ(c.want, remove_inj(&r));
        EXPECT_EQ(c.left, armed_count());
    }
}

TEST_F(InjectTest, ArmingRefusalsAndThePointsThatActAtOnceOrLater)
{
    qor_inj_ifc_t r = request({1, NUM_ACTIONS, 0, 0, 0});
    EXPECT_EQ(1, register_inj(&r));
    r = request({1, A_FIRE, 0, 0, 0}, NUM_POINTS);
    EXPECT_EQ(1, register_inj(&r));

    // A refusal by a validation routine prints a message to stdout, which is captured to check
    // that it names the right point or action.
    testing::internal::CaptureStdout();
    r = request({1, A_FIRE, 0, 0, 0}, P_REFUSE);
    EXPECT_EQ(1, register_inj(&r));
    r = request({1, A_REFUSE, 0, 0, 0});
    EXPECT_EQ(1, register_inj(&r));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("validation routine for point site_refuse said, 'No.'\n"));
    EXPECT_NE(std::string::npos, out.find("validation routine for action refuse said, 'No.'\n"));
    EXPECT_EQ(0u, armed_count());

    g_pass = 10;
    r = request({7, A_FIRE, 0, 0, 0}, P_NOW);
    // At P_NOW the action runs within register_inj itself, so its firing can be checked at once;
    // there is no site to supply a context.
    EXPECT_EQ(0, register_inj(&r));
    ASSERT_EQ((std::vector<std::pair<int, int>>{{10, 7}}), rec.fired);
    EXPECT_EQ(nullptr, rec.contexts[0]);

    testing::internal::CaptureStdout();
    r = request({8, A_FIRE, 0, 0, 0}, P_DELAY);
    r.inj_device_count = 1; // milliseconds
    EXPECT_EQ(0, register_inj(&r));
    // The delayed action runs on another thread, so poll under the lock. The size to wait for is 2
    // because the P_NOW firing is still in the record.
    for (;;) {
        std::lock_guard<std::mutex> g(rec.m);
        if (rec.fired.size() == 2)
            break;
    }
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("wait_inj_thread triggering action fire\n"));
    EXPECT_EQ(8, rec.fired[1].second);
    EXPECT_EQ(0u, armed_count());
}

TEST_F(InjectTest, ListingCopiesTheRequestsThatFit)
{
    arm({1, A_FIRE, 0, 1, 0});
    arm({2, A_DECLINE, 0, 1, 0}, P_TRIGGERED);
    alignas(8) char buf[INJ_GET_HDR_SIZE + 2 * INJ_GET_ENTRY_SIZE];
    auto *get = reinterpret_cast<inj_get_t *>(buf);
    qor_u32 io_len;

    EXPECT_EQ(0, get_inj(get, 2 * INJ_GET_ENTRY_SIZE));
    EXPECT_EQ(2u, get->inj_count);
    // The length is read from byte 16 of the header with memcpy, which needs no alignment. It is
    // 600 plus 188 for each copied entry, so 976 for two and 788 for one.
    memcpy(&io_len, &get->inj_hdr[16], sizeof(io_len));
    EXPECT_EQ(600u + 2 * 188, io_len);
    qor_inj_ifc_t want = request({2, A_DECLINE, 0, 1, 0}, P_TRIGGERED);
    // The request was built with 77 hits, but arming cleared the count, so the listed copy must
    // show 0.
    want.inj_hit_count = 0;
    EXPECT_EQ(0, memcmp(get->inj_entries[1], &want, INJ_GET_ENTRY_SIZE));

    // One byte short of two entries: the call reports failure but still copies the first, and the
    // count gives the copied entries, not the armed ones.
    EXPECT_EQ(1, get_inj(get, 2 * INJ_GET_ENTRY_SIZE - 1));
    EXPECT_EQ(1u, get->inj_count);
    memcpy(&io_len, &get->inj_hdr[16], sizeof(io_len));
    EXPECT_EQ(600u + 188, io_len);
}

TEST(InjectOff, NothingIsArmedOrListedBeforeRegistration)
{
    // Without registered tables, arming and removing report success and do nothing, while listing
    // returns 1.
    cleanup_inj_context();
    qor_inj_ifc_t r = request({1, A_FIRE, 0, 1, 0});
    EXPECT_EQ(0, register_inj(&r));
    EXPECT_FALSE(qor_inj_armed(P_SITE));
    alignas(8) char buf[INJ_GET_HDR_SIZE + INJ_GET_ENTRY_SIZE];
    EXPECT_EQ(1, get_inj(reinterpret_cast<inj_get_t *>(buf), INJ_GET_ENTRY_SIZE));
    EXPECT_EQ(0u, remove_inj(&r));

    init_inj_context(points, NUM_POINTS, actions, NUM_ACTIONS);
    // The request made before registration must not have been kept and armed afterwards.
    EXPECT_FALSE(qor_inj_armed(P_SITE));
    EXPECT_FALSE(qor_inj_armed(NUM_POINTS));
    cleanup_inj_context();
}

TEST_F(InjectTest, SitesRunWhileRegistrationComesAndGoes)
{
    std::atomic<bool> stop{false};
    // The loop runs up to and including NUM_POINTS, so one call in each round names a point
    // outside the table.
    std::thread site([&] {
        while (!stop)
            for (qor_u32 p = P_SITE; p <= NUM_POINTS; p++)
                qor_inj(p, nullptr);
    });
    for (int i = 0; i < 50; i++) {
        cleanup_inj_context();
        // The table has 5, 4 or 3 points in turn. P_SITE is 2 and so stays inside the smallest,
        // while the site thread keeps hitting points that have dropped out.
        init_inj_context(points, NUM_POINTS - (i % 3), actions, NUM_ACTIONS);
        arm({1, A_FIRE, 0, 1, 0});
        EXPECT_TRUE(qor_inj_armed(P_SITE));
    }
    // The site thread must be joined before it goes out of scope and before the final checks.
    stop = true;
    site.join();
    cleanup_inj_context();
    EXPECT_FALSE(qor_inj_armed(P_SITE));
    // Register again, so that TearDown finds the state that SetUp left.
    init_inj_context(points, NUM_POINTS, actions, NUM_ACTIONS);
}

struct TokenCase {
    const char *text;
    unsigned int siz;
    const char *token;
    unsigned int len;
    const char *rest;
};

TEST(InjectText, CopyTokenStopsAtSeparatorsAndSkipsOneComma)
{
    // One comma with the blanks around it is skipped, so a second comma stays in the rest. The
    // size includes the terminator: "abcd" just fits in 5, while "abcde" gives an empty token and
    // is still stepped over.
    const TokenCase cases[] = {
        {"abc def", 32, "abc", 3, "def"},    {"abc\tdef", 32, "abc", 3, "def"},
        {"abc\n  def", 32, "abc", 3, "def"}, {"abc,def", 32, "abc", 3, "def"},
        {"abc , def", 32, "abc", 3, "def"},  {"abc,,def", 32, "abc", 3, ",def"},
        {",def", 32, "", 0, "def"},          {"", 32, "", 0, ""},
        {"abcd", 5, "abcd", 4, ""},          {"abcde x", 5, "", 0, "x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char text[64], dest[64];
        strcpy(text, c.text);
        // The fill makes sure that an empty token passes only if its terminator was really
        // written.
        memset(dest, 'X', sizeof(dest));
        char *p = text;
        EXPECT_EQ(c.len, copy_token(dest, &p, c.siz));
        EXPECT_STREQ(c.token, dest);
        EXPECT_STREQ(c.rest, p);
    }
}

TEST_F(InjectTest, TranslateActionSplitsTypeActionAndRest)
{
    // The last_action case shows that the lookup reaches the end of the action table.
    struct {
        const char *text;
        const char *type;
        inj_action_t *act;
        const char *rest;
    } cases[] = {
        {"panic last_action rest of it", "panic", &actions[A_LAST], "rest of it"},
        {"t,fire,x", "t", &actions[A_FIRE], "x"},
        {"t nosuch r", "t", nullptr, "r"},
        {"t", "t", nullptr, ""},
        {"", "", nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        qor_inj_t inj{};
        strcpy(inj.inj_ifp.inj_text_buf, c.text);
        char type[16];
        // Starting from a valid action shows that an unknown or missing name really sets the
        // pointer to null.
        inj_action_t *act = &actions[A_BLOCK];
        translate_inj_action(&inj, type, sizeof(type), &act);
        EXPECT_STREQ(c.type, type);
        EXPECT_EQ(c.act, act);
        // The text is split in place: the buffer that held the whole line must now begin with the
        // rest.
        EXPECT_STREQ(c.rest, inj.inj_ifp.inj_text_buf);
    }
}

} // namespace inject_test
