// The update history against the stand-in's repository, from this process:
// the table's keys and values, the retry rules with the one-second wait
// shortened through the seam, and four updater processes appending at once.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "qor_ioctl.h"
#include "qor_pr.h"
#include "qorsim/sim_cluster.h"
#include "update_fixture.h"
#include "update_lib.h"
#include "update_lib_seam.h"
#include "update_node.h"

namespace {

// Atomic because an append on another thread raises it while the test's thread reads it.
std::atomic<int> waits{0};

void short_wait(void)
{
    waits++;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

using table_t = std::map<std::string, std::string>;

// Keys and values are copied by their lengths, not as C strings, so a stored closing null stays
// part of the value and the tests can check it.
int collect(pr_keyvalue_t *kv, void *arg)
{
    auto *t = static_cast<table_t *>(arg);
    (*t)[std::string(static_cast<const char *>(kv->key), kv->keylen)] =
        std::string(static_cast<const char *>(kv->value), kv->valuelen);
    return 0;
}

// Gives -2 for a value that is not the size of an int, an absent key's empty string included. That
// keeps it apart from -1, the last_id of an empty table.
int int_of(const std::string &v)
{
    int i = -2;
    if (v.size() == sizeof i)
        memcpy(&i, v.data(), sizeof i);
    return i;
}

class History : public NodeTree {
protected:
    void SetUp() override
    {
        NodeTree::SetUp();
        cluster = std::make_unique<qorsim::SimCluster>(qorsim::SimClusterOptions{.nodes = 0x3});
        ASSERT_TRUE(cluster->start());
        // The device path must be in the environment before sc_open_try, which is to reach this
        // cluster's device.
        setenv("QOR_DEVICE", cluster->device(1).c_str(), 1);
        ASSERT_EQ(sc_open_try(), 1);
        waits = 0;
        upd_set_pr_wait(short_wait);
    }
    // Undoes SetUp in reverse order: the connection is closed while the cluster still runs, and
    // the tree goes last.
    void TearDown() override
    {
        upd_set_pr_wait(nullptr);
        sc_close();
        unsetenv("QOR_DEVICE");
        cluster.reset();
        NodeTree::TearDown();
    }
    // Reads the whole table afresh on each call. Looking up a missing key in the returned map with
    // [] adds an empty entry, which would change its size.
    table_t table() const
    {
        table_t t;
        EXPECT_EQ(pr_iterate_table(UPD_HISTORY_TABLE, PR_MODE_RO, collect, &t), PR_SUCCESS);
        return t;
    }
    int append(const std::string &pkg = "pkg")
    {
        return lib_append_pr_entry(pkg.c_str(), "1.0", "3.3.1", 1, 1700000000);
    }
    size_t count(const std::string &text) const
    {
        std::string up = upglog();
        size_t n = 0;
        for (size_t p = up.find(text); p != std::string::npos; p = up.find(text, p + 1))
            n++;
        return n;
    }
    // ASSERT_TRUE leaves only this helper when it fails; the calling test is marked failed but
    // goes on.
    void fault(const std::string &f) { ASSERT_TRUE(cluster->ctl_ok("fault pr " + f)) << f; }

    std::unique_ptr<qorsim::SimCluster> cluster;
};

TEST_F(History, EntriesAreNumberedFromZeroWithTheirKeysAndValues)
{
    pr_tableid id;
    pr_transid tr;
    ASSERT_EQ(pr_lookup_table(UPD_HISTORY_TABLE, UPD_HISTORY_FLAGS, &id), PR_SUCCESS);
    ASSERT_EQ(pr_start_trans(&id, 1, PR_MODE_RW, &tr), PR_SUCCESS);
    // Starts at 7 so that the -1 checked below must have been stored by read_int_key. With -1 as
    // the last number, the first append takes 0.
    int last = 7;
    EXPECT_EQ(read_int_key(id, tr, "last_id", &last), 1);
    EXPECT_EQ(last, -1) << "an empty table";
    // The transaction must end before the appends below, which would otherwise wait for the table
    // this test itself holds.
    pr_commit_trans(tr);
    pr_release_table(id);

    const std::string name40(40, 'n');
    EXPECT_EQ(lib_append_pr_entry(name40.c_str(), "1.0", "3.3.1", 1, 1700000000), 0);
    table_t t = table();
    EXPECT_EQ(int_of(t["last_id"]), 0);
    EXPECT_EQ(t["package_0"], name40 + '\0') << "41 bytes";
    // The length 4 counts the closing null, which is stored with each string.
    EXPECT_EQ(t["version_0"], std::string("1.0", 4));
    EXPECT_EQ(t["releaseversion_0"], std::string("3.3.1", 6));
    EXPECT_EQ(int_of(t["did_pivot_0"]), 1);
    time_t when = 0;
    // The size is asserted first, because the memcpy below reads that many bytes from the value.
    ASSERT_EQ(t["time_0"].size(), 8u);
    memcpy(&when, t["time_0"].data(), sizeof when);
    EXPECT_EQ(when, 1700000000);

    EXPECT_EQ(append("second"), 0);
    EXPECT_EQ(append("third"), 0);
    t = table();
    // Three times five keys and the single last_id make 16. The size is taken before any lookup
    // can add a key.
    EXPECT_EQ(t.size(), 16u) << "three entries of five keys and last_id";
    EXPECT_EQ(int_of(t["last_id"]), 2);
    EXPECT_EQ(t["package_2"], std::string("third", 6));
    EXPECT_EQ(count("ERR_PRFAILURE"), 0u);
    EXPECT_EQ(waits.load(), 0);
}

// Each row: the faults armed before one append, its result, the entries
// then in the table, the ERR_PRFAILURE lines and whether it waited.
TEST_F(History, TheRetryRulesOfEachRepositoryCall)
{
    // The rows share one table, so their order matters: entries grows from 1 to 6 and stays there
    // when an append gives 1. Error 11 is retried after a wait and not logged; 15, 14 and 8 are
    // retried at once. The failures in the sixth row are each logged and retried, with at least
    // one wait. When the repository cannot replicate, the append gives up without waiting.
    const struct {
        const char *name;
        std::vector<std::string> faults;
        int result;
        int entries;
        std::vector<std::string> messages; /* each counted once */
        bool waited;
    } cases[] = {
        {"EIO three times", {"error PRCMD_SET_ENTRY --err 11 --count 3"}, 0, 1, {}, true},
        {"EIO at lookup, start, read, commit",
         {"error PRCMD_LOOKUP_TABLE --err 11 --count 1", "error PRCMD_START_TRANS --err 11 --count 1",
          "error PRCMD_READ_VALUE --err 11 --count 1", "error PRCMD_COMMIT_TRANS --err 11 --count 1"},
         0,
         2,
         {},
         true},
        {"stale transaction at commit", {"error PRCMD_COMMIT_TRANS --err 15 --count 1"}, 0, 3, {}, false},
        {"stale table at start", {"error PRCMD_START_TRANS --err 14 --count 1"}, 0, 4, {}, false},
        {"stale id at a write", {"error PRCMD_SET_ENTRY --err 8 --count 1"}, 0, 5, {}, false},
        {"another failure at each call",
         {"error PRCMD_LOOKUP_TABLE --err 1 --count 1", "error PRCMD_START_TRANS --err 5 --count 1",
          "error PRCMD_READ_VALUE --err 1 --count 1", "error PRCMD_SET_ENTRY --err 1 --count 1",
          "error PRCMD_COMMIT_TRANS --err 16 --count 1"},
         0,
         6,
         {"ERR_PRFAILURE;pr_lookup_table;1;", "ERR_PRFAILURE;pr_start_trans;5;",
          "ERR_PRFAILURE;pr_read_value;1;", "ERR_PRFAILURE;pr_set_entry;1;",
          "ERR_PRFAILURE;pr_commit_trans;16;"},
         true},
        {"cannot replicate at lookup", {"cantreplicate --count 1"}, 1, 6, {}, false},
        {"cannot replicate at start", {"error PRCMD_START_TRANS --err 18 --count 1"}, 1, 6, {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &f : c.faults)
            fault(f);
        waits = 0;
        // Lines logged by earlier rows stay in the log, so only the growth since this point is
        // compared.
        size_t before = count("ERR_PRFAILURE");
        EXPECT_EQ(append(), c.result);
        table_t t = table();
        EXPECT_EQ(int_of(t["last_id"]), c.entries - 1);
        // With entries at 6 this is 1 + 5 * 6 = 31 keys and last_id is 5. An attempt that stored
        // part of an entry under another number would raise the size.
        EXPECT_EQ(t.size(), 1u + 5u * static_cast<size_t>(c.entries)) << "no number skipped or used twice";
        EXPECT_EQ(count("ERR_PRFAILURE"), before + c.messages.size());
        for (const std::string &m : c.messages)
            EXPECT_EQ(count(m), 1u) << m;
        EXPECT_EQ(waits.load() > 0, c.waited);
        // A fault that was armed but not used up must not strike the next row's append.
        cluster->ctl_ok("fault clear all");
        EXPECT_NE(cluster->ctl("pr tables").find("\"rw\":0"), std::string::npos) << "nothing left locked";
    }
}

TEST_F(History, AnAppendWaitsWhileAnotherTransactionHoldsTheTable)
{
    pr_tableid id;
    pr_transid tr;
    ASSERT_EQ(pr_lookup_table(UPD_HISTORY_TABLE, UPD_HISTORY_FLAGS, &id), PR_SUCCESS);
    ASSERT_EQ(pr_start_trans(&id, 1, PR_MODE_RW, &tr), PR_SUCCESS);
    // -1 stands for an append that has not returned yet; the results expected in these tests are 0
    // and 1.
    std::atomic<int> result{-1};
    std::thread appender([&] { result = append(); });
    // Bounds the loop at 30 seconds, so an append that never waits makes the check below fail
    // instead of hanging the test.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waits.load() == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(waits.load(), 0) << "waited for the busy table's first refusal";
    EXPECT_EQ(result.load(), -1) << "the append waits for the table";
    int v = 5;
    ASSERT_EQ(pr_set_entry(tr, id, "holder", 6, &v, sizeof v), PR_SUCCESS);
    // The commit has to come before the join: the appender is waiting for this transaction to end,
    // and joining first would block both.
    EXPECT_EQ(pr_commit_trans(tr), PR_SUCCESS);
    pr_release_table(id);
    appender.join();
    EXPECT_EQ(result.load(), 0);
    table_t t = table();
    // The append's entry is numbered 0 although the table already holds a key: numbers come from
    // last_id, not from the count of keys. The holder's value survives beside it.
    EXPECT_EQ(int_of(t["last_id"]), 0);
    EXPECT_EQ(int_of(t["holder"]), 5);
    EXPECT_EQ(count("ERR_PRFAILURE"), 0u);
}

// Without the control device no request is looked at.
TEST_F(NodeTree, WithoutTheControlDeviceNoServiceRuns)
{
    // Drops any connection still open, so that the service has to open the device anew through the
    // path set next, which lies in the test's own tree.
    sc_close();
    setenv("QOR_DEVICE", (root + "/dev/qor").c_str(), 1);
    char word[] = "mcall_version";
    char *argv[] = {word, nullptr};
    EXPECT_EQ(run_lib(1, argv), 1);
    unsetenv("QOR_DEVICE");
    std::string up = upglog();
    EXPECT_NE(
        up.find("ERR_LIBLOOKUPFAIL;;Could not open /dev/qor. Functions from update --lib are unavailable.\n"),
        std::string::npos)
        << up;
    // A failed open must stop the request before it gives any answer, so the version line has to
    // be absent as well as the error present.
    EXPECT_EQ(up.find("OUT_MCVERSIONNUM"), std::string::npos) << up;
    EXPECT_NE(wrapper().find(" Could not open /dev/qor."), std::string::npos);
}

} // namespace
