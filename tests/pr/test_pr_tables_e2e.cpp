// Tables, transactions and walks against the simulator's repository:
// one table of single-call cases (limits, room, existence, busy retries,
// the server-absent code), bounded names, and walks that stop, fail or
// create their table.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "pr_test.h"
#include "qor_pr.h"

namespace {

using prtest::journal_count;
using prtest::sleeps;

// Drives the table calls on a simulated cluster and judges them by three things: the code they
// return, how many commands they send and how long they sleep between tries. SetUp has an order to
// keep: the cluster starts, the process takes on node 1, then the client opens its connection. The
// commands are counted in node 1's journal, which only grows, so the table of cases works with
// differences. The walk tests share one callback, log_entry, whose walk_log argument records the
// keys and may stop the walk or change entries in the middle of it.
class PrTables : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(c.start());
        prtest::act_as_node(c, 1);
        ASSERT_EQ(sc_open_try(), 1);
        sleeps::install();
    }
    void TearDown() override { sc_close(); }

    // The anchors matter: without them a count of PRCMD_READ_VALUE would also take in
    // PRCMD_READ_VALUE_TABLE.
    int requests(const char *cmd) const { return journal_count(c, 1, std::string("^") + cmd + "$"); }

    // A table with the given entries, committed.
    void fill(const std::string &table, const std::vector<std::pair<std::string, std::string>> &entries)
    {
        // PRFLG_CREATE goes with each entry, so the first one makes the table and the rest find
        // it. An ASSERT here returns from fill only; the calling test runs on with the failure
        // recorded.
        for (const auto &[k, v] : entries)
            ASSERT_EQ(pr_set_entry_table(table.c_str(), PRFLG_CREATE, k.data(), (qor_u32)k.size(), v.data(),
                                         (qor_u32)v.size()),
                      PR_SUCCESS);
    }
    // An empty string comes back both for an empty value and for a failed read; pass err to tell
    // them apart.
    std::string value_of(const std::string &table, const std::string &key, pr_error_t *err = nullptr)
    {
        std::vector<char> v(PR_MAX_VALUE_LEN);
        // In and out: the room offered, then the stored value's length. That length can exceed the
        // room, as the 40-byte case below shows, but here the room is the maximum, so building the
        // string from len stays inside v.
        qor_u32 len = PR_MAX_VALUE_LEN;
        pr_error_t e = pr_read_value_table(table.c_str(), 0, key.data(), (qor_u32)key.size(), v.data(), &len);
        if (err != nullptr)
            *err = e;
        return e == PR_SUCCESS ? std::string(v.data(), len) : std::string();
    }

    qorsim::SimCluster c{{.nodes = 0x3, .in_process = true}};
};

// Opens `n` tables and a read-write transaction over them.
pr_error_t open_and_start(int n, const std::string &prefix, std::vector<pr_tableid> *ids, pr_transid *t)
{
    // Sized before the loop, so the pointers handed to the lookups point at elements that exist
    // and do not move.
    ids->resize(n);
    for (int i = 0; i < n; i++) {
        pr_error_t e = pr_lookup_table((prefix + std::to_string(i)).c_str(), PRFLG_CREATE, &(*ids)[i]);
        if (e != PR_SUCCESS)
            return e;
    }
    return pr_start_trans(ids->data(), n, PR_MODE_RW, t);
}

// One row of the table: set the fault, make the call once, compare result, requests and sleeps.
struct single_case {
    const char *what;
    std::string fault; // control command set before the call, "" for none
    // Where a case checks more than a result code, the lambda folds those checks in and returns
    // PR_FAIL when one of them does not hold.
    std::function<pr_error_t()> call;
    pr_error_t expect;
    const char *counted; // the command whose requests are counted
    int requests;
    // The lengths in the order they were taken; a retry wait argument of 2 shows up here as 2000.
    std::vector<qor_u32> sleeps;
};

TEST_F(PrTables, SingleCallCases)
{
    // Key and value are exactly at their limits, so a bound that was off by one would refuse them.
    std::string key(PR_MAX_KEY_LEN, 'k');
    std::string value(PR_MAX_VALUE_LEN, 'v');
    fill("forty", {{"k", std::string(40, 'x')}});
    fill("busy", {{"k", "v"}});
    // Looked up before any fault is set; the busy cases capture it by reference and so count only
    // their own PRCMD_START_TRANS requests.
    pr_tableid busy_id{};
    ASSERT_EQ(pr_lookup_table("busy", 0, &busy_id), PR_SUCCESS);

    const single_case cases[] = {
        {"a transaction over 8 tables",
         "",
         [] {
             std::vector<pr_tableid> ids;
             pr_transid t;
             pr_error_t e = open_and_start(PR_MAX_TABLES, "eight", &ids, &t);
             // The rollback's own code is returned, so a transaction that starts but cannot be
             // ended fails the case too.
             return e == PR_SUCCESS ? pr_rollback_trans(t) : e;
         },
         PR_SUCCESS,
         "PRCMD_START_TRANS",
         1,
         {}},
        {"a key of 1024 and a value of 65536 bytes",
         "",
         [&] {
             pr_error_t e = pr_set_entry_table("limits", PRFLG_CREATE, key.data(), (qor_u32)key.size(),
                                               value.data(), (qor_u32)value.size());
             // Reading back goes through PRCMD_READ_VALUE_TABLE, which leaves the count of set
             // requests at 1.
             return e == PR_SUCCESS && value_of("limits", key) == value ? PR_SUCCESS : PR_FAIL;
         },
         PR_SUCCESS,
         "PRCMD_SET_ENTRY_TABLE",
         1,
         {}},
        {"room 10 on a 40-byte value",
         "",
         [] {
             pr_tableid tid;
             pr_transid t;
             // Zeroed and larger than the room of 10, so the string read from it is ten characters
             // long only if nothing was written past the room.
             char buf[16] = {};
             qor_u32 len = 10;
             if (pr_lookup_table("forty", 0, &tid) != PR_SUCCESS ||
                 pr_start_trans(&tid, 1, PR_MODE_RO, &t) != PR_SUCCESS)
                 return PR_FAIL;
             // The result is kept while the transaction and the handle are given back, so a failed
             // read does not leave them open for later cases.
             pr_error_t e = pr_read_value(t, tid, "k", 1, buf, &len);
             pr_rollback_trans(t);
             pr_release_table(tid);
             // A value that does not fit is cut and still succeeds: 10 bytes arrive and len says
             // 40, which is how a caller notices.
             return e == PR_SUCCESS && len == 40 && std::string(buf) == std::string(10, 'x') ? PR_SUCCESS
                                                                                             : PR_FAIL;
         },
         PR_SUCCESS,
         "PRCMD_READ_VALUE",
         1,
         {}},
        {"pr_key_exists on a missing key",
         "",
         [] {
             pr_tableid tid;
             pr_transid t;
             // Neither possible answer, so finding 0 afterwards proves that the call wrote it.
             int exists = 7;
             if (pr_lookup_table("forty", 0, &tid) != PR_SUCCESS ||
                 pr_start_trans(&tid, 1, PR_MODE_RO, &t) != PR_SUCCESS)
                 return PR_FAIL;
             pr_error_t e = pr_key_exists(t, tid, "nope", 4, &exists);
             pr_rollback_trans(t);
             pr_release_table(tid);
             // A missing key is an answer and not an error: the code is PR_SUCCESS with exists at
             // 0.
             return exists == 0 ? e : PR_FAIL;
         },
         PR_SUCCESS,
         "PRCMD_READ_VALUE",
         1,
         {}},
        {"pr_key_exists on a failed ioctl",
         "fault ioctl PRCMD_READ_VALUE --status 5 --count 1",
         [] {
             // Zeroed ids are enough, since the injected fault fails the ioctl itself. The out
             // value must still be set to 0, so a caller that ignores the code does not read a
             // stale 7.
             pr_id none{};
             int exists = 7;
             pr_error_t e = pr_key_exists(none, none, "k", 1, &exists);
             return exists == 0 ? e : PR_FAIL;
         },
         PR_EIO,
         "PRCMD_READ_VALUE",
         1,
         {}},
        {"a table that stays busy", "fault pr busy busy --count 6",
         [&] {
             pr_transid t;
             // The plain call retries by itself: six requests with a sleep of 200 after each, the
             // last included, before PR_TABLE_BUSY comes back.
             return pr_start_trans(&busy_id, 1, PR_MODE_RW, &t);
         },
         PR_TABLE_BUSY, "PRCMD_START_TRANS", 6, std::vector<qor_u32>(6, 200)},
        {"retry form with tries 0",
         "",
         [&] {
             pr_transid t;
             // With no tries allowed the loop body never runs, so the result is PR_FAIL and
             // nothing is sent.
             return pr_start_trans_retry(&busy_id, 1, PR_MODE_RW, &t, 0, 2);
         },
         PR_FAIL,
         "PRCMD_START_TRANS",
         0,
         {}},
        {"retry form with tries 3 on a busy table", "fault pr busy busy --count 18",
         [&] {
             pr_transid t;
             return pr_start_trans_retry(&busy_id, 1, PR_MODE_RW, &t, 3, 2);
         },
         PR_TABLE_BUSY, "PRCMD_START_TRANS", 18,
         [] {
             // The two retry levels nest: six sleeps of 200, then 2000, six more, 2000, and a last
             // six. That makes 3 * 6 = 18 requests and 20 sleeps, with no long wait after the
             // final try.
             std::vector<qor_u32> s;
             for (int call = 0; call < 3; call++) {
                 if (call > 0)
                     s.push_back(2000);
                 s.insert(s.end(), 6, 200);
             }
             return s;
         }()},
        {"a busy by-name read retried until free",
         "fault pr busy busy --count 1",
         [&] {
             char v[8];
             qor_u32 len = sizeof(v);
             // The by-name read has no inner retry of 200: one busy answer costs one wait of 1000,
             // and the second request succeeds.
             return pr_read_value_table_retry("busy", 0, "k", 1, v, &len, 3, 1);
         },
         PR_SUCCESS,
         "PRCMD_READ_VALUE_TABLE",
         2,
         {1000}},
        {"the kernel's 17 reaches the caller as 11",
         "fault pr error PRCMD_LOOKUP_TABLE --err 17 --count 1",
         [] {
             pr_tableid tid;
             // The injected code is translated on its way back, so the caller compares with PR_EIO
             // and not with the number the kernel gave.
             return pr_lookup_table("forty", 0, &tid);
         },
         PR_EIO,
         "PRCMD_LOOKUP_TABLE",
         1,
         {}},
        {"a lookup of a 255-character name is refused unsent",
         "",
         [] {
             pr_tableid tid;
             // One character over the limit. The lookup refuses such a name, unlike the by-name
             // calls, which shorten it.
             return pr_lookup_table(std::string(PR_MAX_NAME_LEN + 1, 'n').c_str(), PRFLG_CREATE, &tid);
         },
         PR_INVAL_NAME,
         "PRCMD_LOOKUP_TABLE",
         0,
         {}},
    };
    for (const single_case &k : cases) {
        SCOPED_TRACE(k.what);
        if (!k.fault.empty()) {
            ASSERT_TRUE(c.ctl_ok(k.fault)) << k.fault;
        }
        // Taken after the fault is set and just before the call, because the journal also holds
        // the requests of fill and of the earlier cases.
        int before = requests(k.counted);
        sleeps::clear();
        EXPECT_EQ(k.call(), k.expect);
        EXPECT_EQ(requests(k.counted) - before, k.requests);
        EXPECT_EQ(sleeps::taken(), k.sleeps);
        // A fault whose count was not used up would otherwise hit the next case.
        ASSERT_TRUE(c.ctl_ok("fault clear all"));
    }
}

TEST_F(PrTables, ByNameCallsCutLongNames)
{
    // The second name is what the first becomes after cutting, so finding the entry under it shows
    // where the 300-character name was stored.
    std::string name(300, 'n'), cut(PR_MAX_NAME_LEN, 'n');
    ASSERT_EQ(pr_set_entry_table(name.c_str(), PRFLG_CREATE, "k", 1, "v", 1), PR_SUCCESS);
    EXPECT_EQ(value_of(cut, "k"), "v");
    EXPECT_EQ(pr_remove_entry_table(name.c_str(), "k", 1, 0), PR_SUCCESS);
    pr_error_t err;
    value_of(cut, "k", &err);
    // The table outlives its last entry: the complaint is about the key, not the name.
    EXPECT_EQ(err, PR_INVAL_KEY);
}

TEST_F(PrTables, TableLifecycle)
{
    pr_tableid a, b;
    ASSERT_EQ(pr_create_table("life", PRFLG_REPLICATE, &a), PR_SUCCESS);
    // Creating is exclusive, whereas a lookup with PRFLG_CREATE accepts a table that is already
    // there. The failed call's b is not used until the next lookup fills it.
    EXPECT_EQ(pr_create_table("life", 0, &b), PR_TABLE_EXISTS);
    fill("life", {{"1", "a"}, {"2", "b"}});
    qor_u32 keys = 0;
    // One request gives both the entry count and a handle, and that handle has to be released like
    // one from a plain lookup.
    ASSERT_EQ(pr_lookup_table_keyscnt("life", 0, &keys, &b), PR_SUCCESS);
    EXPECT_EQ(keys, 2u);
    EXPECT_EQ(pr_release_table(b), PR_SUCCESS);
    EXPECT_EQ(pr_remove_table(a), PR_SUCCESS);
    EXPECT_EQ(pr_lookup_table("life", 0, &b), PR_INVAL_NAME);
}

// ---- walks ----

struct walk_log {
    // Copies in the order visited, so they remain valid after the walk has ended.
    std::vector<std::string> keys;
    int stop_after = 0; // 0: never
    // Optional; runs after the key is recorded, so keys.size() already includes the current entry.
    std::function<void(pr_keyvalue_t *)> each;
};

// The walk callback: a nonzero return asks the walk to stop. With stop_after at 1 the first entry
// already gives 1 >= 1.
int log_entry(pr_keyvalue_t *kv, void *arg)
{
    auto *w = static_cast<walk_log *>(arg);
    // The length bounds the key; keys are bytes and need not end in a NUL.
    w->keys.emplace_back(static_cast<const char *>(kv->key), kv->keylen);
    if (w->each)
        w->each(kv);
    return w->stop_after != 0 && (int)w->keys.size() >= w->stop_after;
}

TEST_F(PrTables, ReadOnlyWalkOfAMissingTable)
{
    walk_log w;
    // Nothing to walk counts as success, and the callback is not run.
    EXPECT_EQ(pr_iterate_table("absent", PR_MODE_RO, log_entry, &w), PR_SUCCESS);
    EXPECT_TRUE(w.keys.empty());
    pr_tableid t;
    EXPECT_EQ(pr_lookup_table("absent", 0, &t), PR_INVAL_NAME) << "not created";
    // A mode the walk does not accept is refused with PR_FAIL, although the same absent table gave
    // PR_SUCCESS a moment ago.
    EXPECT_EQ(pr_iterate_table("absent", 3, log_entry, &w), PR_FAIL);
}

TEST_F(PrTables, ReadWriteWalkCreatesTheTable)
{
    walk_log w;
    EXPECT_EQ(pr_iterate_table("fresh", PR_MODE_RW, log_entry, &w), PR_SUCCESS);
    EXPECT_TRUE(w.keys.empty());
    pr_tableid t;
    // Flags 0 make this lookup find a table without creating it, so success means the walk did.
    EXPECT_EQ(pr_lookup_table("fresh", 0, &t), PR_SUCCESS);
}

TEST_F(PrTables, WalksInKeyOrderAndStopsWhenAsked)
{
    // Filled out of order on purpose, so insertion order cannot pass for key order.
    fill("three", {{"b", "2"}, {"a", "1"}, {"c", "3"}});
    walk_log all;
    EXPECT_EQ(pr_iterate_table("three", PR_MODE_RO, log_entry, &all), PR_SUCCESS);
    EXPECT_EQ(all.keys, (std::vector<std::string>{"a", "b", "c"}));
    walk_log one;
    one.stop_after = 1;
    // Stopping early is not a failure: the caller sees PR_SUCCESS just as for a full walk.
    EXPECT_EQ(pr_iterate_table("three", PR_MODE_RO, log_entry, &one), PR_SUCCESS);
    EXPECT_EQ(one.keys.size(), 1u);
}

// A walk that fails half-way rolls back what its callbacks changed.
TEST_F(PrTables, FailedWalkLeavesTheTableUnchanged)
{
    fill("half", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
    walk_log w;
    // The changes go through the walk's own transaction, taken from kv, so they share its fate.
    // Trace: "a" is changed, "b" is changed and the fault is set, then reading the value of "c"
    // fails before a third callback.
    w.each = [&](pr_keyvalue_t *kv) {
        ASSERT_EQ(pr_set_entry(*kv->transid, *kv->tableid, kv->key, kv->keylen, "changed", 7), PR_SUCCESS);
        if (w.keys.size() == 2) {
            ASSERT_TRUE(c.ctl_ok("fault ioctl PRCMD_READ_VALUE --status 5 --count 1"));
        }
    };
    // The capture has to begin before the walk, as the client prints its message to stdout while
    // failing.
    testing::internal::CaptureStdout();
    EXPECT_EQ(pr_iterate_table("half", PR_MODE_RW, log_entry, &w), PR_EIO);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("read_value failed with IO error\n"),
              std::string::npos);
    EXPECT_EQ(w.keys.size(), 2u);
    EXPECT_EQ(value_of("half", "a"), "1");
    EXPECT_EQ(value_of("half", "b"), "2");

    // A walk that ends, or that its callback stops, commits.
    walk_log ok;
    // Stopped at the first entry, so the commit has just the change to "a" to keep.
    ok.stop_after = 1;
    ok.each = [](pr_keyvalue_t *kv) {
        ASSERT_EQ(pr_set_entry(*kv->transid, *kv->tableid, kv->key, kv->keylen, "kept", 4), PR_SUCCESS);
    };
    EXPECT_EQ(pr_iterate_table("half", PR_MODE_RW, log_entry, &ok), PR_SUCCESS);
    EXPECT_EQ(value_of("half", "a"), "kept");
}

TEST_F(PrTables, FailedKeyReadIsPrinted)
{
    fill("keys", {{"a", "1"}});
    // Hits the first fetch of a key, one step earlier than the value read in the test above, and
    // the printed text names that step.
    ASSERT_TRUE(c.ctl_ok("fault ioctl PRCMD_READ_NEXT_KEY --status 5 --count 1"));
    walk_log w;
    testing::internal::CaptureStdout();
    EXPECT_EQ(pr_iterate_table("keys", PR_MODE_RO, log_entry, &w), PR_EIO);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("read_next_key failed with IO error\n"),
              std::string::npos);
}

} // namespace
