// The one-call wrappers with the debug text events they post, read back
// from the event manager; and cached tables filled from the repository.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "em_text.h"
#include "pr_server.h"
#include "qor_osdep.h"
#include "qor_pr_cache.h"
#include "qor_test_events.h"

namespace {

using prtest::sleeps;

// Runs the one-call wrappers against a repository server and compares each outcome with the exact
// texts left in an event queue. Reading the queue consumes it: SetUp drains it, and posted returns
// what has come in since, so each test accounts for its own events in order. PrCache adds a
// committed table and an open read-only transaction on top, through which pr_populate_cache fills
// a cached table.
constexpr int wextor_consumer = 2;

class PrWrappers : public prtest::ServerSuite {
protected:
    void SetUp() override
    {
        ServerSuite::SetUp();
        // Events from before the test would otherwise turn up in the first posted call and break
        // its exact comparison.
        while (!fetch().empty()) {
        }
    }

    // The texts of the debug text events posted since the last call.
    std::vector<std::string> posted()
    {
        std::vector<std::string> texts;
        // Reads until an empty event comes back, so a check that posted is empty also leaves the
        // queue drained.
        for (std::vector<char> e = fetch(); !e.empty(); e = fetch()) {
            const auto *h = reinterpret_cast<const evt_t *>(e.data());
            // The queue is not filtered: an event of another kind arriving during a test fails it
            // here.
            EXPECT_EQ(h->severity, EVT_SEV_DEBUG);
            EXPECT_EQ(h->evt_class, EVT_NOTIFY_CLASS);
            EXPECT_EQ(h->type, EVT_NOTIFY_COMP);
            // An event too short to hold text gives an empty string instead of a read past its
            // end.
            std::string t =
                e.size() > EVT_COMP_STR_TEXT_OFF ? std::string(e.data() + EVT_COMP_STR_TEXT_OFF) : "";
            // Past the "(<process> : <thread id>) " prefix.
            size_t at = t.find(") ");
            // The prefix differs from run to run, so it has to go before comparing. In "(t : 9)
            // abc" the mark is found at 6 and the text starts at 8.
            texts.push_back(at == std::string::npos ? t : t.substr(at + 2));
        }
        return texts;
    }

    static std::vector<char> fetch() { return qor_test_next_event(wextor_consumer); }
};

TEST_F(PrWrappers, WriteReadRemove)
{
    // A value the write would not produce, so a change by the call would show.
    pr_error_t err = PR_STALE_TABLEID;
    ASSERT_EQ(pr_wrapper_write("wrap", "key", 5, "value", &err), 1);
    EXPECT_EQ(err, PR_STALE_TABLEID) << "a write that succeeds leaves pr_err alone";
    char buf[16] = {};
    // The write stored five bytes without a NUL; the zeroed buffer supplies the end that the
    // string comparison needs.
    ASSERT_EQ(pr_wrapper_read("wrap", "key", sizeof(buf), buf, 0, &err), 1);
    EXPECT_EQ(err, PR_SUCCESS);
    EXPECT_STREQ(buf, "value");
    ASSERT_EQ(pr_wrapper_remove("wrap", "key", 0, &err), 1);
    // The table is still there, so the missing key is what gets reported, and the quiet argument
    // of 1 keeps it out of the events.
    EXPECT_EQ(pr_wrapper_read("wrap", "key", sizeof(buf), buf, 1, &err), 0);
    EXPECT_EQ(err, PR_INVAL_KEY);
    EXPECT_TRUE(posted().empty());
}

TEST_F(PrWrappers, ReadIntoTooSmallABuffer)
{
    ASSERT_EQ(pr_wrapper_write("wrap", "nine", 9, "123456789", nullptr), 1);
    char buf[8];
    pr_error_t err = PR_FAIL;
    EXPECT_EQ(pr_wrapper_read("wrap", "nine", 8, buf, 0, &err), 0);
    // The repository read itself went well, so the error code says success while the return value
    // says 0. A caller has to test the return value first.
    EXPECT_EQ(err, PR_SUCCESS);
    EXPECT_EQ(posted(),
              std::vector<std::string>{"pr_wrapper_read: : table wrap: key nine -- not enough buffer "
                                       "space, allocated: 8 needed: 9\n"});
}

TEST_F(PrWrappers, FailedReadIsPostedUnlessInvalidAndQuiet)
{
    char buf[8];
    pr_error_t err;
    // The two calls differ in the quiet argument alone: with 1 the invalid name is only returned,
    // with 0 it is posted as well.
    EXPECT_EQ(pr_wrapper_read("nosuch", "k", 8, buf, 1, &err), 0);
    EXPECT_EQ(err, PR_INVAL_NAME);
    EXPECT_TRUE(posted().empty());
    EXPECT_EQ(pr_wrapper_read("nosuch", "k", 8, buf, 0, &err), 0);
    EXPECT_EQ(posted(),
              std::vector<std::string>{"pr_wrapper_read: pr_read_value: table nosuch: key k -- Invalid "
                                       "name\n"});
}

TEST_F(PrWrappers, QuietRemoveOfAMissingKeyStillCommits)
{
    // Makes sure the table exists, so the remove gets as far as the key.
    ASSERT_EQ(pr_wrapper_write("wrap", "other", 1, "x", nullptr), 1);
    // Counted after the write, whose own commit must not be included.
    int commits = requests("PRCMD_COMMIT_TRANS"), releases = requests("PRCMD_RELEASE_TABLE");
    pr_error_t err = PR_SUCCESS;
    EXPECT_EQ(pr_wrapper_remove("wrap", "missing", 1, &err), 0);
    EXPECT_EQ(err, PR_INVAL_KEY);
    EXPECT_TRUE(posted().empty());
    // The failed remove still ends its transaction and gives its handle back, once each, so
    // nothing stays open behind a quiet 0.
    EXPECT_EQ(requests("PRCMD_COMMIT_TRANS") - commits, 1);
    EXPECT_EQ(requests("PRCMD_RELEASE_TABLE") - releases, 1);
    EXPECT_EQ(pr_wrapper_remove("wrap", "missing", 0, &err), 0);
    EXPECT_EQ(posted(),
              std::vector<std::string>{"pr_wrapper_remove: pr_remove_entry: table wrap: key missing -- "
                                       "Invalid key\n"});
}

// Each step's failure is posted with its own text; a failed commit
// replaces the recorded result.
TEST_F(PrWrappers, FailingStepsArePosted)
{
    pr_error_t err;
    // Six busy answers use up the tries inside pr_start_trans; with five the last try would get
    // through.
    ASSERT_TRUE(c->ctl_ok("fault pr busy wrap --count 6"));
    EXPECT_EQ(pr_wrapper_write("wrap", "k", 1, "v", &err), 0);
    EXPECT_EQ(err, PR_TABLE_BUSY);
    // Entry and value were accepted by now, so the good result recorded so far has to give way to
    // the commit's error.
    ASSERT_TRUE(c->ctl_ok("fault ioctl PRCMD_COMMIT_TRANS --status 5 --count 1"));
    EXPECT_EQ(pr_wrapper_write("wrap", "k", 1, "v", &err), 0);
    EXPECT_EQ(err, PR_EIO);
    // The lookup comes before the transaction, so this remove fails without starting one.
    ASSERT_TRUE(c->ctl_ok("fault ioctl PRCMD_LOOKUP_TABLE --status 5 --count 1"));
    EXPECT_EQ(pr_wrapper_remove("wrap", "k", 0, &err), 0);
    EXPECT_EQ(posted(), (std::vector<std::string>{
                            "pr_wrapper_write: pr_start_trans: table wrap: key k -- Table busy\n",
                            "pr_wrapper_write: pr_commit_trans: table wrap: key k -- IO error\n",
                            "pr_wrapper_remove: pr_lookup_table: table wrap: key k -- IO error\n",
                        }));
}

TEST_F(PrWrappers, RepositoryNotReady)
{
    ASSERT_TRUE(c->ctl_ok("svc set pr state 5"));
    pr_error_t err = PR_SUCCESS;
    char buf[4];
    EXPECT_EQ(pr_wrapper_read("wrap", "k", 4, buf, 0, &err), 0);
    EXPECT_EQ(err, PR_FAIL);
    // Four waits of 5000, then the wrapper gives up. Looked at before the other two calls, because
    // they wait for the repository as well.
    EXPECT_EQ(sleeps::taken(), std::vector<qor_u32>(4, 5000));
    EXPECT_EQ(pr_wrapper_write("wrap", "k", 1, "v", &err), 0);
    EXPECT_EQ(pr_wrapper_remove("wrap", "k", 0, &err), 0);
    EXPECT_EQ(posted(),
              (std::vector<std::string>{
                  "pr_wrapper_read: pr_wait_ready: table wrap: key k -- state is 5, expecting 2 or 3\n",
                  "pr_wrapper_write: pr_wait_ready: table wrap: key k -- state is 5, expecting 2 or 3\n",
                  "pr_wrapper_remove: pr_wait_ready: table wrap: key k -- state is 5, expecting 2 or 3\n",
              }));
}

// ---- cached tables filled from the repository ----

int odd_keys(pr_keyvalue_t *kv)
{
    return (static_cast<const char *>(kv->key)[0] - '0') % 2;
}

// Puts all entries in one bucket, so finding the right one rests on same_key alone.
int one_bucket(int, pr_keyvalue_t *)
{
    return 0;
}

// Returns 0 for equal keys; the length check keeps memcmp within the shorter one.
int same_key(pr_keyvalue_t *a, pr_keyvalue_t *b)
{
    return a->keylen == b->keylen && memcmp(a->key, b->key, a->keylen) == 0 ? 0 : 1;
}

class PrCache : public PrWrappers {
protected:
    void SetUp() override
    {
        PrWrappers::SetUp();
        // Single digits keep each key one byte long, as the length passed below assumes, and give
        // five odd and five even keys.
        for (int i = 0; i < 10; i++) {
            std::string k = std::to_string(i), v = "v" + k;
            ASSERT_EQ(pr_set_entry_table("cached", PRFLG_CREATE, k.data(), 1, v.data(), (qor_u32)v.size()),
                      PR_SUCCESS);
        }
        ASSERT_EQ(pr_lookup_table("cached", 0, &tid), PR_SUCCESS);
        // Stays open for the whole test, since each fill of the cache reads through it.
        ASSERT_EQ(pr_start_trans(&tid, 1, PR_MODE_RO, &trans), PR_SUCCESS);
    }
    void TearDown() override
    {
        pr_delete_all_entries(p);
        hash_free(&p->pr_entries, nullptr, 0);
        qor_free(p, sizeof(*p));
        // The transaction ends before the handle it was opened over is released.
        pr_rollback_trans(trans);
        pr_release_table(tid);
    }
    static int count(pr_keyvalue_t *, void *arg)
    {
        ++*static_cast<int *>(arg);
        return 0;
    }
    // Counts by walking, so duplicates are counted one by one.
    int cached()
    {
        int n = 0;
        pr_cached_walk(p, count, &n);
        return n;
    }

    pr_tableid tid;
    pr_transid trans;
    pr_cached_table_t *p = pr_create_cached_table(3, odd_keys, one_bucket, same_key);
};

TEST_F(PrCache, LimitCountsTheValidEntriesLeftOut)
{
    int over = -1;
    ASSERT_EQ(pr_populate_cache(p, &tid, &trans, 2, &over), PR_SUCCESS);
    EXPECT_EQ(cached(), 2);
    // Keys come in order and the even ones are skipped without being counted: 1 and 3 are cached,
    // and 5, 7 and 9 make up the 3 left out.
    EXPECT_EQ(over, 3) << "five odd keys, two cached";
    // Filling records where the table was read from; a table filled by hand has no such state.
    EXPECT_EQ(p->pr_state, PR_STATE_ON_ADMIN_VOL);
    EXPECT_EQ(p->pr_node, 0);
    // "1" is the first odd key and so falls within the limit of 2; a probe needs only the key and
    // its length.
    pr_keyvalue_t probe = {nullptr, nullptr, 1, 0, (void *)"1", nullptr}, got = {};
    ASSERT_EQ(pr_find_cached_entry(p, &probe, &got), 0);
    EXPECT_EQ(std::string(static_cast<const char *>(got.value), got.valuelen), "v1");
}

TEST_F(PrCache, FillingTwiceKeepsBothCopies)
{
    int over = -1;
    ASSERT_EQ(pr_populate_cache(p, &tid, &trans, 100, &over), PR_SUCCESS);
    // Filling adds without clearing or looking for duplicates, so five entries become ten. A
    // caller that wants a refresh deletes all entries first, as done below.
    ASSERT_EQ(pr_populate_cache(p, &tid, &trans, 100, &over), PR_SUCCESS);
    EXPECT_EQ(over, 0);
    EXPECT_EQ(cached(), 10);
    pr_delete_all_entries(p);
    EXPECT_EQ(cached(), 0);
    ASSERT_EQ(pr_populate_cache(p, &tid, &trans, 100, &over), PR_SUCCESS);
    EXPECT_EQ(cached(), 5) << "usable after deleting all";
}

} // namespace
