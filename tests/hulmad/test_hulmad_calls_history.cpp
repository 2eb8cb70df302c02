// The update history call of the node server over the simulated
// repository: entries written by this process, a busy table, a missing
// key and an impossible last_id.
#include "hulmad_mcall_fixture.h"

#include "qor_pr.h"

namespace hm_test {
namespace {

// Writes the keys of a history: last_id, then for each entry the five
// keys, did_pivot left out of entry 0 and `skip` left out.  0, or the
// repository's error.
int write_history(int last_id, int entries, const std::string &skip)
{
    pr_init();
    pr_tableid t;
    pr_transid x;
    pr_error_t e = pr_lookup_table("update_history", PRFLG_CREATE | PRFLG_REPLICATE, &t);
    if (e == PR_SUCCESS)
        e = pr_start_trans(&t, 1, PR_MODE_RW, &x);
    auto put = [&](const std::string &key, const void *v, qor_u32 len) {
        if (e == PR_SUCCESS && key != skip)
            e = pr_set_entry(x, t, key.data(), static_cast<qor_u32>(key.size()), v, len);
    };
    put("last_id", &last_id, 4);
    for (int i = 0; i < entries; i++) {
        std::string n = std::to_string(i);
        qor_u64 when = 1700000000 + i;
        std::string pkg = "pkg" + n, ver = "1." + n, rel = "1." + n + ".P0" + n;
        put("time_" + n, &when, 8);
        put("package_" + n, pkg.c_str(), static_cast<qor_u32>(pkg.size() + 1));
        put("version_" + n, ver.c_str(), static_cast<qor_u32>(ver.size() + 1));
        put("releaseversion_" + n, rel.c_str(), static_cast<qor_u32>(rel.size() + 1));
        int pivot = i % 2;
        if (i != 0)
            put("did_pivot_" + n, &pivot, 4);
    }
    if (e == PR_SUCCESS)
        e = pr_commit_trans(x);
    return e;
}

class History : public Mchdlr {
protected:
    // The repository client's thread outlives a test's cluster, so a child
    // on node 1 writes.
    void write_history(int last_id, int entries, const std::string &skip = "")
    {
        e2e::Child w(c, 1, tmp / "writer.out",
                     [=] { return hm_test::write_history(last_id, entries, skip); });
        ASSERT_EQ(w.reap(), 0) << w.output();
    }
    call_reply history() { return call(MC_UPDATE_HISTORY, sizeof(mc_update_history_t)); }
};

TEST_F(History, NoTableIsAnEmptyHistory)
{
    call_reply r = history();
    ASSERT_EQ(r.status, TE_PASS) << r.ertxt;
    EXPECT_EQ(r.as<mc_update_history_t>()->muh_count, 0u);
}

TEST_F(History, EntriesInOrderWhileTheTableIsBusyAtFirst)
{
    write_history(2, 3);
    ASSERT_TRUE(c.ctl_ok("fault pr busy update_history --count 1"));
    call_reply r = history();
    ASSERT_EQ(r.status, TE_PASS) << r.ertxt;
    const auto *h = r.as<mc_update_history_t>();
    ASSERT_EQ(h->muh_count, 3u);
    ASSERT_EQ(r.bytes.size(), 1152u + 3 * 112);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const update_history_entry_t &e = h->muh_entries[i];
        EXPECT_EQ(e.update_time, 1700000000 + i);
        EXPECT_EQ(std::string(e.package), "pkg" + std::to_string(i));
        EXPECT_EQ(std::string(e.version), "1." + std::to_string(i));
        EXPECT_EQ(std::string(e.releaseversion), "1." + std::to_string(i) + ".P0" + std::to_string(i));
        EXPECT_EQ(e.did_pivot, i == 0 ? 1 : i % 2); // entry 0 has no did_pivot key
    }
}

TEST_F(History, AMissingKeyOrAnImpossibleLastIdFails)
{
    write_history(1, 2, "package_1");
    call_reply missing = history();
    EXPECT_EQ(missing.status, TE_FAIL);
    EXPECT_EQ(missing.ertxt,
              std::string("Unable to read the update history: ") + pr_err_to_string(PR_INVAL_KEY));
    write_history(-1, 0);
    call_reply negative = history();
    EXPECT_EQ(negative.status, TE_FAIL);
    EXPECT_EQ(negative.ertxt, "Update history last_id -1 is out of range.");
    write_history(1000000, 0);
    EXPECT_EQ(history().ertxt, "Update history last_id 1000000 is out of range.");
}

} // namespace
} // namespace hm_test
