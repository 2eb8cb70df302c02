// The repository client without a cluster: the result texts and their
// table, the records against the stand-in's mirrored layouts, the caller
// errors that stop the process before any ioctl, and cached tables filled
// by hand.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "qor_osdep.h"
#include "qor_pr.h"
#include "qor_pr_cache.h"
#include "qor_pr_client.h"
#include "qor_test_death.h"
#include "qorsim/pr.h"

namespace {

// Checks what the client can prove inside one process: fixed texts and record layouts first, then
// calls that must end the process, then the cached table. The cached table is steered by three
// callbacks, which say whether an entry is valid, which bucket it belongs to and whether two keys
// are equal. The Cache fixture builds one with 7 buckets, fills it through add and looks at it
// through find and keys. Its harder tests delete entries from inside a walk, where the table has
// to keep the walk's position valid.
TEST(PrErrors, TextsAndUnknownCodes)
{
    EXPECT_STREQ(pr_err_to_string(PR_SUCCESS), "Success");
    EXPECT_STREQ(pr_err_to_string(PR_NO_SVR), "No PR server process");
    EXPECT_STREQ(pr_err_to_string(PR_CANTREPLICATE), "Can't replicate table file");
    EXPECT_STREQ(pr_err_to_string(PR_AT_MAX_VALUES), "Reached maximum value length");
    EXPECT_STREQ(pr_err_to_string(PR_LAST_ERR), "Unknown error");
    // Codes below the range must be caught as well as those above it, or the lookup would index in
    // front of the table.
    EXPECT_STREQ(pr_err_to_string((pr_error_t)-1), "Unknown error");
    // The table is indexed by code, so entry n has to carry code n; a line out of place would give
    // wrong texts without any other sign.
    for (int n = 0; n < PR_LAST_ERR; n++)
        EXPECT_EQ(pr_errors[n].err, n);
    pr_check_error_table();
}

// Offsets of the records that cross the kernel and the wire, against the
// stand-in's own mirrors of them.
TEST(PrLayouts, MatchTheStandIn)
{
    // Equal sizes alone can hide swapped fields, so records with a trailing or variable part are
    // compared by the offset of a late field as well.
    EXPECT_EQ(sizeof(pr_id), sizeof(qorsim_pr_id_t));
    EXPECT_EQ(offsetof(pr_lookup_table_req_t, table_name), offsetof(qorsim_pr_lookup_req_t, table_name));
    EXPECT_EQ(offsetof(pr_lookup_table_reply_t, keys_cnt), offsetof(qorsim_pr_lookup_reply_t, keys_cnt));
    EXPECT_EQ(sizeof(pr_start_trans_req_t), sizeof(qorsim_pr_start_req_t));
    EXPECT_EQ(sizeof(pr_set_entry_req_t), sizeof(qorsim_pr_entry_req_t));
    EXPECT_EQ(offsetof(pr_set_entry_req_t, value), offsetof(qorsim_pr_entry_req_t, value));
    EXPECT_EQ(offsetof(pr_read_value_reply_t, value), offsetof(qorsim_pr_value_reply_t, data));
    EXPECT_EQ(sizeof(pr_remove_entry_table_req_t), sizeof(qorsim_pr_rment_table_req_t));
    EXPECT_EQ(offsetof(pr_remove_entry_table_req_t, flags), offsetof(qorsim_pr_rment_table_req_t, flags));
    EXPECT_EQ(offsetof(pr_set_entry_table_req_t, value), offsetof(qorsim_pr_named_req_t, value));
    EXPECT_EQ(sizeof(pr_set_entry_table_req_t), (size_t)QORSIM_PR_SET_NAMED_SIZE);
    EXPECT_EQ(sizeof(pr_read_file_msg_t), sizeof(qorsim_prm_read_t));
    EXPECT_EQ(sizeof(pr_read_file_msg_reply_t), sizeof(qorsim_prm_read_reply_t));
    EXPECT_EQ(offsetof(pr_write_file_msg_t, sync_when_done), offsetof(qorsim_prm_write_t, sync_when_done));
    EXPECT_EQ(sizeof(pr_write_file_msg_reply_t), sizeof(qorsim_prm_write_reply_t));
    EXPECT_EQ(sizeof(pr_copy_file_msg_t), sizeof(qorsim_prm_two_names_t));
    EXPECT_EQ(offsetof(pr_roll_file_msg_t, num_files), offsetof(qorsim_prm_roll_t, num_files));
    EXPECT_EQ(sizeof(pr_get_state_msg_reply_t), sizeof(qorsim_prm_state_reply_t));
    // The message numbers on the wire are distances from PRCMD_LOOKUP_TABLE, so inserting a
    // command in between would shift those after it.
    EXPECT_EQ(PRCMD_GET_STATE - PRCMD_LOOKUP_TABLE, (unsigned)QORSIM_PRM_GET_STATE);
    EXPECT_EQ(PRCMD_READ_FILE - PRCMD_LOOKUP_TABLE, (unsigned)QORSIM_PRM_READ_FILE);
}

// Caller errors stop the process before anything is sent.
TEST(PrLimitsDeathTest, CallerErrorsStop)
{
    // This style runs the binary again for each death test instead of carrying on in a forked
    // copy, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    pr_id none = {};
    // One byte over the value limit; it doubles as the overlong key, which is shorter, so the
    // lengths passed below stay within real memory.
    std::vector<char> big(PR_MAX_VALUE_LEN + 1);
    // Has the extra slot too, so the count passed is true and only the limit is broken.
    pr_tableid tables[PR_MAX_TABLES + 1] = {};
    std::string long_name(PR_MAX_NAME_LEN + 1, 't');
    EXPECT_QOR_PANIC(pr_set_entry(none, none, big.data(), PR_MAX_KEY_LEN + 1, "v", 1), "key length too long");
    // The null length pointer shows that the key check comes before len is used.
    EXPECT_QOR_PANIC(pr_read_value_table("t", 0, big.data(), PR_MAX_KEY_LEN + 1, big.data(), nullptr),
                     "key length too long");
    EXPECT_QOR_PANIC(pr_set_entry(none, none, "k", 1, big.data(), PR_MAX_VALUE_LEN + 1),
                     "value length too long");
    EXPECT_QOR_PANIC(pr_start_trans(tables, PR_MAX_TABLES + 1, PR_MODE_RW, &none),
                     "Too many tables in transaction");
    EXPECT_QOR_PANIC(pr_create_table(long_name.c_str(), 0, &none), "Table name too long");
    // Nothing has initialised the client in this process, and that assertion must fire before the
    // null arguments matter.
    EXPECT_QOR_PANIC(pr_dispatch(nullptr, 0, PRCMD_READ_FILE, nullptr, nullptr),
                     "Assertion failed: mod_init == 1\n.*file: prlib");
}

// ---- cached tables, filled by hand ----

int all_valid(pr_keyvalue_t *)
{
    return 1;
}

// An empty key goes to bucket 0 without reading a byte. The unsigned cast keeps bytes of 128 and
// up from giving a negative index. With 7 buckets 'a' (97), 'h' (104) and 'o' (111) all give 6,
// and 'b' (98) gives 0.
int first_byte(int buckets, pr_keyvalue_t *kv)
{
    return kv->keylen == 0 ? 0 : static_cast<const unsigned char *>(kv->key)[0] % buckets;
}

// Returns 0 for equal, as memcmp does. Lengths are compared first, so a prefix does not match and
// memcmp stays inside both keys.
int same_key(pr_keyvalue_t *a, pr_keyvalue_t *b)
{
    return a->keylen == b->keylen && memcmp(a->key, b->key, a->keylen) == 0 ? 0 : 1;
}

// Borrows the bytes of both strings, so they must outlive the result; this is why callers name
// even their empty strings.
pr_keyvalue_t kv_of(const std::string &key, const std::string &value)
{
    return {nullptr,
            nullptr,
            (qor_u32)key.size(),
            (qor_u32)value.size(),
            (void *)key.data(),
            (void *)value.data()};
}

class Cache : public ::testing::Test {
protected:
    void TearDown() override
    {
        // From the inside out: the entries, then the hash that held them, then the structure both
        // belong to.
        pr_delete_all_entries(p);
        hash_free(&p->pr_entries, nullptr, 0);
        qor_free(p, sizeof(*p));
    }
    // Callers pass temporaries, so later finds work only because the cache keeps its own copy of
    // key and value.
    void add(const std::string &k, const std::string &v)
    {
        pr_keyvalue_t kv = kv_of(k, v);
        pr_add_cached_entry(p, &kv);
    }
    // Returns 0 when found and 1 when not; on a miss v keeps what it had.
    int find(const std::string &k, std::string *v)
    {
        std::string none;
        pr_keyvalue_t probe = kv_of(k, none), got = {};
        int rc = pr_find_cached_entry(p, &probe, &got);
        // Copied out at once, so the result does not depend on how long the entry lives.
        if (rc == 0)
            v->assign(static_cast<const char *>(got.value), got.valuelen);
        return rc;
    }
    // Lists keys in the order they were added, whatever their buckets: "h" in bucket 6 comes
    // before "b" in bucket 0 when it was added first.
    std::vector<std::string> keys()
    {
        std::vector<std::string> out;
        pr_cached_walk(p, collect, &out);
        return out;
    }
    static int collect(pr_keyvalue_t *kv, void *arg)
    {
        static_cast<std::vector<std::string> *>(arg)->emplace_back(static_cast<const char *>(kv->key),
                                                                   kv->keylen);
        return 0;
    }
    // Built with the fixture object, so each test starts with an empty table of its own.
    pr_cached_table_t *p = pr_create_cached_table(7, all_valid, first_byte, same_key);
};

TEST_F(Cache, EmptyFindAndNewTable)
{
    std::string v;
    EXPECT_EQ(find("k", &v), 1);
    std::string k = "k", none;
    pr_keyvalue_t probe = kv_of(k, none);
    EXPECT_EQ(pr_delete_cached_entry(p, &probe), 1);
    // State and node stay at these values until the table is filled from a repository.
    EXPECT_EQ(p->pr_state, 0);
    EXPECT_EQ(p->pr_node, PR_CACHE_NO_NODE);
    EXPECT_TRUE(keys().empty());
}

// Keys of every length land whole and unpadded; values after the padding.
TEST_F(Cache, EntriesKeepKeyAndValue)
{
    // The lengths 1, 7, 8, 9 and 1024 lie below, on and above a multiple of eight, where padding
    // between key and value would go wrong.
    for (const std::string &k :
         std::vector<std::string>{"a", "abcdefg", "abcdefgh", "abcdefghi", std::string(1024, 'z')})
        add(k, "value of " + k.substr(0, 9));
    add("empty", "");
    std::string v;
    ASSERT_EQ(find("abcdefgh", &v), 0);
    EXPECT_EQ(v, "value of abcdefgh");
    ASSERT_EQ(find(std::string(1024, 'z'), &v), 0);
    EXPECT_EQ(v, "value of zzzzzzzzz");
    ASSERT_EQ(find("empty", &v), 0);
    EXPECT_EQ(v, "");
    // A prefix of stored keys, in the same bucket as they are, so only the length tells it apart.
    EXPECT_EQ(find("abcdef", &v), 1);
    EXPECT_EQ(keys(), (std::vector<std::string>{"a", "abcdefg", "abcdefgh", "abcdefghi",
                                                std::string(1024, 'z'), "empty"}));
}

// Removes the very entry it is visiting; a delete that finds nothing returns 1 and stops the walk,
// which would leave entries behind.
int delete_each(pr_keyvalue_t *kv, void *arg)
{
    auto *p = static_cast<pr_cached_table_t *>(arg);
    return pr_delete_cached_entry(p, kv) == 0 ? 0 : 1;
}

TEST_F(Cache, WalkThatDeletesEmptiesTheCache)
{
    for (const char *k : {"a", "b", "h", "o"}) // "a", "h" and "o" share a bucket
        add(k, k);
    pr_cached_walk(p, delete_each, p);
    EXPECT_TRUE(keys().empty());
    // Asks the hash itself, as an entry lost from the walk but still hashed would not show in
    // keys.
    EXPECT_EQ(hash_element_count(&p->pr_entries), 0u);
}

// A callback that deletes every entry of the key it is given removes, with
// side-by-side duplicates, the entry the walk fetched as next: the walk
// goes on past it (nested walks and bucket walks too) and visits each key
// once.
struct purge_walk {
    pr_cached_table_t *p;
    std::vector<std::string> seen;
    // Makes the callback start a second walk on the same table while the first is still under way.
    bool nest;
};

int purge_key(pr_keyvalue_t *kv, void *arg)
{
    auto *w = static_cast<purge_walk *>(arg);
    // Copied before any delete, because the probe below is used again after the entry that kv
    // describes is gone.
    std::string key(static_cast<const char *>(kv->key), kv->keylen), none;
    w->seen.push_back(key);
    if (w->nest) {
        // The inner walk has nest off, so the nesting ends there. It starts afresh and removes the
        // outer walk's current entry too, which is why "a" is seen twice: once outside and once
        // inside.
        purge_walk inner = {w->p, {}, false};
        pr_cached_walk(w->p, purge_key, &inner); // empties the rest
        w->seen.insert(w->seen.end(), inner.seen.begin(), inner.seen.end());
        return 0;
    }
    pr_keyvalue_t probe = kv_of(key, none);
    // Each call removes one entry, so three copies of "a" take three deletes and a fourth call
    // that returns 1.
    while (pr_delete_cached_entry(w->p, &probe) == 0)
        ;
    return 0;
}

TEST_F(Cache, WalkGoesOnPastEntriesItsCallbackDeletes)
{
    const struct {
        const char *what;
        bool nest, bucket;
        std::vector<std::string> seen;
        unsigned left;
    } cases[] = {
        {"flat", false, false, {"a", "b", "h"}, 0},
        {"nested", true, false, {"a", "a", "b", "h"}, 0},
        {"bucket", false, true, {"a", "h"}, 1}, // "b" is in another bucket
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // The cases share the fixture's table, and the bucket case leaves an entry behind.
        pr_delete_all_entries(p);
        for (const char *key : {"a", "a", "a", "b", "h", "h"}) // "a" and "h" share a bucket
            add(key, key);
        purge_walk w = {p, {}, k.nest};
        // 'a' % 7 is 6, the bucket of "a" and "h"; the "b" in bucket 0 is neither visited nor
        // deleted and makes up the one entry left.
        if (k.bucket)
            pr_cached_walk_bucket(p, 'a' % 7, purge_key, &w);
        else
            pr_cached_walk(p, purge_key, &w);
        EXPECT_EQ(w.seen, k.seen);
        EXPECT_EQ(hash_element_count(&p->pr_entries), k.left);
        // No walk may stay registered on the table after it returns, nested ones included.
        EXPECT_EQ(p->pr_walks, nullptr);
    }
}

TEST_F(Cache, BucketWalkAndDuplicates)
{
    add("a", "1");
    add("h", "2");
    add("a", "3"); // kept beside the first
    add("b", "4");
    std::vector<std::string> bucket;
    pr_cached_walk_bucket(p, 'a' % 7, collect, &bucket);
    // "a", "h" and the second "a"; the duplicate counts as an entry of its own.
    EXPECT_EQ(bucket.size(), 3u);
    std::vector<std::string> outside;
    // Valid indexes run from 0 to 6; the first one past the end and a negative one visit nothing.
    pr_cached_walk_bucket(p, 7, collect, &outside);
    pr_cached_walk_bucket(p, -1, collect, &outside);
    EXPECT_TRUE(outside.empty());
    std::string a = "a", empty;
    pr_keyvalue_t probe = kv_of(a, empty);
    // A delete takes one copy at a time, so two succeed and the third reports 1.
    EXPECT_EQ(pr_delete_cached_entry(p, &probe), 0);
    EXPECT_EQ(pr_delete_cached_entry(p, &probe), 0);
    EXPECT_EQ(pr_delete_cached_entry(p, &probe), 1);
    EXPECT_EQ(keys(), (std::vector<std::string>{"h", "b"}));
}

} // namespace
