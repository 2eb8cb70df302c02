/* Repository tables and transactions: conflicts, reads of a transaction's
 * own writes, key walks, dead owners, errors, and persistence across
 * restarts and kill -9. */
#include <signal.h>

#include <random>

#include "helpers.h"
#include "qorsim/pr.h"

using namespace qst;
using qorsim::SimCluster;

namespace {

using id_t_ = qorsim_pr_id_t;

// The error code is read from a fixed offset in the reply, which is filled in only when the ioctl
// itself went through, so run() calls this after issue() returned 0 and not otherwise.
int err_of(std::vector<uint8_t> &b)
{
    // The bytes are copied rather than read through a cast pointer, so the offset needs no
    // alignment.
    int32_t e;
    memcpy(&e, b.data() + QORSIM_PR_ERR_OFF, 4);
    return e;
}

/* One ioctl; a failed ioctl shows as -1000 - io_status. */
int run(std::vector<uint8_t> &b)
{
    // For example, an io_status of 5 shows as -1005, which keeps a failed ioctl apart from an
    // error code that the repository itself answered.
    return issue(b) == 0 ? err_of(b) : -1000 - static_cast<int>(hdr(b)->io_status);
}

// Opens a table by name and hands out its id. There are two ways to create one:
// QORSIM_PRFLG_CREATE in flags also accepts a table that exists, while create = true sends the
// create command, which answers QORSIM_PR_TABLE_EXISTS. The outputs are written on success only,
// so after an error *id keeps its earlier value.
int lookup(const std::string &name, int flags, id_t_ *id, uint32_t *keys = nullptr, bool create = false)
{
    auto b = iobuf(create ? cmd::PRCMD_CREATE_TABLE : cmd::PRCMD_LOOKUP_TABLE, QORSIM_PR_LOOKUP_SIZE);
    auto *r = reinterpret_cast<qorsim_pr_lookup_req_t *>(b.data());
    r->flags = flags;
    // The copy is cut to the field and adds no terminator, so a name that fills the field goes out
    // without a NUL. ErrorsOfTheTableCalls depends on this for its 255-byte name.
    memcpy(r->table_name, name.data(), std::min<size_t>(name.size(), sizeof(r->table_name)));
    int e = run(b);
    // The reply comes back in the buffer that held the request, so the request fields must not be
    // read after this point.
    if (e == 0) {
        *id = reinterpret_cast<qorsim_pr_lookup_reply_t *>(b.data())->tableid;
        if (keys)
            *keys = reinterpret_cast<qorsim_pr_lookup_reply_t *>(b.data())->keys_cnt;
    }
    return e;
}

// Serves the commands whose request is a table id alone, which here are remove and release.
int table_op(uint32_t cmd, const id_t_ &t)
{
    auto b = iobuf(cmd, sizeof(qorsim_pr_table_req_t));
    reinterpret_cast<qorsim_pr_table_req_t *>(b.data())->tableid = t;
    return run(b);
}

// Starts one transaction over all the given tables. *trans is written on success only, so a
// refused start leaves the id of an earlier transaction in the caller's variable usable.
int start(int mode, const std::vector<id_t_> &tables, id_t_ *trans)
{
    auto b = iobuf(cmd::PRCMD_START_TRANS, sizeof(qorsim_pr_start_req_t));
    auto *r = reinterpret_cast<qorsim_pr_start_req_t *>(b.data());
    r->mode = mode;
    // The count sent is that of the whole list, while the loop below copies at most eight ids. An
    // empty list sends 0, which the simulator refuses with QORSIM_PR_INVAL_TABLEID.
    r->num_tableids = static_cast<int32_t>(tables.size());
    for (size_t i = 0; i < tables.size() && i < 8; i++)
        r->tableids[i] = tables[i];
    int e = run(b);
    if (e == 0)
        *trans = reinterpret_cast<qorsim_pr_id_reply_t *>(b.data())->id;
    return e;
}

// Commit and rollback take the same request, so the flag picks nothing but the command. Either one
// ends the transaction, and a second end() with the same id gets QORSIM_PR_INVAL_TRANSID.
int end(const id_t_ &trans, bool commit)
{
    auto b =
        iobuf(commit ? cmd::PRCMD_COMMIT_TRANS : cmd::PRCMD_ROLLBACK_TRANS, sizeof(qorsim_pr_commit_req_t));
    reinterpret_cast<qorsim_pr_commit_req_t *>(b.data())->transid = trans;
    return run(b);
}

// Builds the request shared by the calls inside a transaction, without sending it, so a caller can
// add a value or alter a field before run().
std::vector<uint8_t> entry(uint32_t cmd, uint32_t size, const id_t_ &x, const id_t_ &t,
                           const std::string &key)
{
    auto b = iobuf(cmd, size);
    auto *r = reinterpret_cast<qorsim_pr_entry_req_t *>(b.data());
    r->transid = x;
    r->tableid = t;
    // A buffer smaller than QORSIM_PR_KEYED_SIZE has no room for the key fields, so they are left
    // alone and the key argument is ignored.
    if (size >= QORSIM_PR_KEYED_SIZE) {
        // The length sent is the real one even when the copy is cut to QORSIM_PR_MAX_KEY. A
        // 1025-byte key is therefore announced as 1025, and the simulator can refuse it, without
        // writing past the key field.
        r->keylen = static_cast<uint32_t>(key.size());
        memcpy(r->key, key.data(), std::min<size_t>(key.size(), QORSIM_PR_MAX_KEY));
    }
    return b;
}

// Writes one key in an open read-write transaction. As with the key, valuelen carries the full
// length while the copy stops at QORSIM_PR_MAX_VALUE.
int set(const id_t_ &x, const id_t_ &t, const std::string &key, const std::string &value)
{
    auto b = entry(cmd::PRCMD_SET_ENTRY, sizeof(qorsim_pr_entry_req_t), x, t, key);
    auto *r = reinterpret_cast<qorsim_pr_entry_req_t *>(b.data());
    r->valuelen = static_cast<uint32_t>(value.size());
    memcpy(r->value, value.data(), std::min<size_t>(value.size(), QORSIM_PR_MAX_VALUE));
    return run(b);
}

// Reads one key as the transaction sees it, its own uncommitted writes included. A key that is not
// there gives QORSIM_PR_INVAL_KEY, and *value then stays as it was.
int get(const id_t_ &x, const id_t_ &t, const std::string &key, std::string *value = nullptr)
{
    // The buffer is sized for the reply, not the request, because the value is returned in it.
    auto b = entry(cmd::PRCMD_READ_VALUE, sizeof(qorsim_pr_value_reply_t), x, t, key);
    int e = run(b);
    if (e == 0 && value) {
        auto *r = reinterpret_cast<qorsim_pr_value_reply_t *>(b.data());
        // Assigning by length keeps NUL bytes and gives an empty string for an empty value.
        value->assign(reinterpret_cast<char *>(r->data), r->len);
    }
    return e;
}

// Removing a key that the transaction does not see, such as one it has already removed, gives
// QORSIM_PR_INVAL_KEY.
int remove_key(const id_t_ &x, const id_t_ &t, const std::string &key)
{
    auto b = entry(cmd::PRCMD_REMOVE_ENTRY, 1672, x, t, key);
    return run(b);
}

// Collects the keys of a table by asking for the next one until QORSIM_PR_NO_MORE_KEYS, which
// counts as success. The requests carry only the two ids, so the position is kept on the
// simulator's side and must be reset first; reset = false goes on from a reset the caller made.
// Keys are appended, so the caller clears the vector, and an error leaves those read so far in it.
int walk(const id_t_ &x, const id_t_ &t, std::vector<std::string> *keys, bool reset = true)
{
    if (reset) {
        auto r = entry(cmd::PRCMD_RESET_KEY_CTR, QORSIM_PR_IDS_SIZE, x, t, "");
        if (int e = run(r); e != 0)
            return e;
    }
    for (;;) {
        auto n = entry(cmd::PRCMD_READ_NEXT_KEY, QORSIM_PR_NEXT_KEY_SIZE, x, t, "");
        int e = run(n);
        if (e == QORSIM_PR_NO_MORE_KEYS)
            return 0;
        if (e != 0)
            return e;
        auto *v = reinterpret_cast<qorsim_pr_value_reply_t *>(n.data());
        keys->emplace_back(reinterpret_cast<char *>(v->data), v->len);
    }
}

// Reads, sets or removes one key by table name, with no transaction id from the caller. The copies
// are not cut to size here, so table, key and value have to fit their fields.
int by_name(uint32_t cmd, const std::string &table, const std::string &key, const std::string &value,
            int flags, std::string *out = nullptr)
{
    // Removal has a request layout of its own, so it cannot share the code below.
    if (cmd == cmd::PRCMD_REMOVE_ENTRY_TABLE) {
        auto b = iobuf(cmd, sizeof(qorsim_pr_rment_table_req_t));
        auto *r = reinterpret_cast<qorsim_pr_rment_table_req_t *>(b.data());
        memcpy(r->table_name, table.data(), table.size());
        r->keylen = static_cast<uint32_t>(key.size());
        memcpy(r->key, key.data(), key.size());
        r->flags = flags;
        return run(b);
    }
    // A set needs room for the value on the way in, a read needs room for it on the way out, hence
    // the two sizes.
    auto b = iobuf(cmd, cmd == cmd::PRCMD_SET_ENTRY_TABLE ? QORSIM_PR_SET_NAMED_SIZE
                                                          : sizeof(qorsim_pr_value_reply_t));
    auto *r = reinterpret_cast<qorsim_pr_named_req_t *>(b.data());
    memcpy(r->table_name, table.data(), table.size());
    r->flags = flags;
    r->keylen = static_cast<uint32_t>(key.size());
    memcpy(r->key, key.data(), key.size());
    if (cmd == cmd::PRCMD_SET_ENTRY_TABLE) {
        r->valuelen = static_cast<uint32_t>(value.size());
        memcpy(r->value, value.data(), value.size());
    }
    int e = run(b);
    if (e == 0 && out) {
        auto *v = reinterpret_cast<qorsim_pr_value_reply_t *>(b.data());
        out->assign(reinterpret_cast<char *>(v->data), v->len);
    }
    return e;
}

/* One table of conflict cases: what holds the table → what the second
 * caller tries → its result. */
TEST(Repository, ConflictsBetweenTransactionsAndCalls)
{
    SimCluster c({.nodes = 0x3, .in_process = true});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    id_t_ t;
    ASSERT_EQ(lookup("conf", QORSIM_PRFLG_CREATE, &t), 0);
    enum what { ro, rw, remove_table, set_named, read_named, remove_named };
    struct row {
        int held; /* 0: none */
        what second;
        int result;
    } rows[] = {
        {QORSIM_PR_MODE_RO, ro, 0},
        {QORSIM_PR_MODE_RO, rw, QORSIM_PR_TABLE_BUSY},
        {QORSIM_PR_MODE_RW, ro, QORSIM_PR_TABLE_BUSY},
        {QORSIM_PR_MODE_RW, rw, QORSIM_PR_TABLE_BUSY},
        {QORSIM_PR_MODE_RO, remove_table, QORSIM_PR_TABLE_BUSY},
        {QORSIM_PR_MODE_RW, remove_table, QORSIM_PR_TABLE_BUSY},
        {QORSIM_PR_MODE_RO, set_named, QORSIM_PR_TABLE_BUSY},
        {QORSIM_PR_MODE_RO, read_named, 0},
        {QORSIM_PR_MODE_RW, read_named, QORSIM_PR_TABLE_BUSY},
        {QORSIM_PR_MODE_RW, remove_named, QORSIM_PR_TABLE_BUSY},
        {0, rw, 0},
    };
    // The key must exist beforehand, or the read under a read-only holder would answer
    // QORSIM_PR_INVAL_KEY instead of 0. The rows that would change or remove it are all expected
    // to be refused, so it lasts through the loop.
    ASSERT_EQ(by_name(cmd::PRCMD_SET_ENTRY_TABLE, "conf", "k", "v", 0), 0);
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.held) + " then " + std::to_string(r.second));
        id_t_ first{}, second{};
        if (r.held) {
            ASSERT_EQ(start(r.held, {t}, &first), 0);
        }
        int got = -1;
        switch (r.second) {
        case ro:
        case rw:
            got = start(r.second == ro ? QORSIM_PR_MODE_RO : QORSIM_PR_MODE_RW, {t}, &second);
            // A second transaction that did start is ended at once, or it would still hold the
            // table in the next row.
            if (got == 0) {
                EXPECT_EQ(end(second, false), 0);
            }
            break;
        case remove_table: got = table_op(cmd::PRCMD_REMOVE_TABLE, t); break;
        case set_named: got = by_name(cmd::PRCMD_SET_ENTRY_TABLE, "conf", "k", "w", 0); break;
        case read_named: got = by_name(cmd::PRCMD_READ_VALUE_TABLE, "conf", "k", "", 0); break;
        case remove_named: got = by_name(cmd::PRCMD_REMOVE_ENTRY_TABLE, "conf", "k", "", 0); break;
        }
        EXPECT_EQ(got, r.result);
        // Each row gives its hold back, so the rows do not depend on their order.
        if (r.held) {
            EXPECT_EQ(end(first, false), 0);
        }
    }
    /* Injected: the next transaction start on the table is busy. */
    ASSERT_TRUE(c.ctl_ok("fault pr busy conf --count 1"));
    id_t_ x;
    EXPECT_EQ(start(QORSIM_PR_MODE_RO, {t}, &x), QORSIM_PR_TABLE_BUSY);
    // The same start now succeeds, which shows that the busy answer came from the injected fault,
    // used up by its count of 1, and not from a real holder.
    EXPECT_EQ(start(QORSIM_PR_MODE_RO, {t}, &x), 0);
    EXPECT_EQ(end(x, true), 0);
    close_dev();
}

/* A transaction reads its own writes; others see them after the commit
 * only; a rollback leaves nothing. */
TEST(Repository, ReadYourWrites)
{
    SimCluster c({.nodes = 0x3, .in_process = true});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(1)));
    id_t_ a, b, x, y;
    ASSERT_EQ(lookup("ta", QORSIM_PRFLG_CREATE, &a), 0);
    ASSERT_EQ(lookup("tb", QORSIM_PRFLG_CREATE, &b), 0);
    ASSERT_EQ(start(QORSIM_PR_MODE_RW, {a, b}, &x), 0);
    std::string v;
    EXPECT_EQ(get(x, a, "k"), QORSIM_PR_INVAL_KEY);
    EXPECT_EQ(set(x, a, "k", "one"), 0);
    // 65536 bytes is the largest value accepted; ErrorsOfTheTableCalls has 65537 refused.
    EXPECT_EQ(set(x, b, "k", std::string(65536, 'z')), 0);
    EXPECT_EQ(get(x, a, "k", &v), 0);
    EXPECT_EQ(v, "one");
    EXPECT_EQ(set(x, a, "k", "two"), 0);
    EXPECT_EQ(get(x, a, "k", &v), 0);
    EXPECT_EQ(v, "two");
    // A reader outside the transaction is turned away while the table is held for writing; it gets
    // neither the old state nor the uncommitted one.
    EXPECT_EQ(by_name(cmd::PRCMD_READ_VALUE_TABLE, "ta", "k", "", 0), QORSIM_PR_TABLE_BUSY);
    EXPECT_EQ(end(x, true), 0);
    EXPECT_EQ(by_name(cmd::PRCMD_READ_VALUE_TABLE, "ta", "k", "", 0, &v), 0);
    EXPECT_EQ(v, "two");
    EXPECT_EQ(by_name(cmd::PRCMD_READ_VALUE_TABLE, "tb", "k", "", 0, &v), 0);
    EXPECT_EQ(v.size(), 65536u);

    ASSERT_EQ(start(QORSIM_PR_MODE_RW, {a}, &y), 0);
    EXPECT_EQ(remove_key(y, a, "k"), 0);
    EXPECT_EQ(get(y, a, "k"), QORSIM_PR_INVAL_KEY);
    EXPECT_EQ(remove_key(y, a, "k"), QORSIM_PR_INVAL_KEY);
    EXPECT_EQ(set(y, a, "new", ""), 0); /* an empty value is a value */
    EXPECT_EQ(end(y, false), 0);
    // A new transaction is needed to look at the result, since the rolled back id is no longer
    // valid. It must find the removed key again and no trace of the added one.
    ASSERT_EQ(start(QORSIM_PR_MODE_RO, {a}, &y), 0);
    EXPECT_EQ(get(y, a, "k", &v), 0);
    EXPECT_EQ(v, "two");
    EXPECT_EQ(get(y, a, "new"), QORSIM_PR_INVAL_KEY);
    EXPECT_EQ(end(y, true), 0);
    uint32_t keys = 0;
    id_t_ again;
    EXPECT_EQ(lookup("ta", 0, &again, &keys), 0);
    // Only "k" counts: setting it twice made one key, and the rollback undid both its removal and
    // the adding of "new".
    EXPECT_EQ(keys, 1u);
    close_dev();
}

/* The walk is in byte order, a prefix before its extensions, over the
 * transaction's view of the table. */
TEST(Repository, KeyWalkOrder)
{
    SimCluster c({.nodes = 0x3, .in_process = true});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    id_t_ t, x;
    ASSERT_EQ(lookup("walk", QORSIM_PRFLG_CREATE, &t), 0);
    ASSERT_EQ(start(QORSIM_PR_MODE_RW, {t}, &x), 0);
    for (const char *k : {"b", "ab", "a", "\xff", "B", "a\x01", "gone"})
        ASSERT_EQ(set(x, t, k, "v"), 0);
    // The explicit length is needed because a plain C string would end at the NUL and set "a"
    // again.
    ASSERT_EQ(set(x, t, std::string("a\0z", 3), "v"), 0);
    ASSERT_EQ(end(x, true), 0);
    // These two changes stay uncommitted, so the walk has to combine the stored keys with the
    // transaction's own: "gone" must be missing and "aa" present.
    ASSERT_EQ(start(QORSIM_PR_MODE_RW, {t}, &x), 0);
    ASSERT_EQ(remove_key(x, t, "gone"), 0);
    ASSERT_EQ(set(x, t, "aa", "v"), 0);
    std::vector<std::string> keys;
    EXPECT_EQ(walk(x, t, &keys, false), QORSIM_PR_FAIL); /* no reset before */
    ASSERT_EQ(walk(x, t, &keys), 0);
    // Bytes compare as unsigned values: "B" is 0x42 and comes before "a" at 0x61, and "\xff" comes
    // last. After the shared "a", the second bytes run 0x00, 0x01, 0x61, 0x62.
    std::vector<std::string> want = {"B", "a", std::string("a\0z", 3), "a\x01", "aa", "ab", "b", "\xff"};
    EXPECT_EQ(keys, want);
    /* The walk is a snapshot: a key set during it is not seen by it. */
    keys.clear();
    // The reset is sent by hand so that a key can be set between it and the first read; walk()
    // then runs without a reset of its own.
    auto r = entry(cmd::PRCMD_RESET_KEY_CTR, QORSIM_PR_IDS_SIZE, x, t, "");
    ASSERT_EQ(run(r), 0);
    ASSERT_EQ(set(x, t, "c", "v"), 0);
    ASSERT_EQ(walk(x, t, &keys, false), 0);
    // Still eight keys; a walk that saw "c" would return nine.
    EXPECT_EQ(keys.size(), want.size());
    EXPECT_EQ(end(x, false), 0);
    close_dev();
}

/* A table of wrong calls → pr_error_t. */
TEST(Repository, ErrorsOfTheTableCalls)
{
    SimCluster c({.nodes = 0x3, .in_process = true});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    id_t_ t, u, x, ro;
    EXPECT_EQ(lookup("missing", 0, &t), QORSIM_PR_INVAL_NAME);
    EXPECT_EQ(lookup("", QORSIM_PRFLG_CREATE, &t), QORSIM_PR_INVAL_NAME);
    EXPECT_EQ(lookup(std::string(255, 'n'), QORSIM_PRFLG_CREATE, &t), QORSIM_PR_INVAL_NAME); /* no NUL */
    EXPECT_EQ(lookup(std::string(254, 'n'), QORSIM_PRFLG_CREATE, &t), 0);
    ASSERT_EQ(lookup("t", QORSIM_PRFLG_CREATE, &t), 0);
    // The failed create leaves u unset, and the next call fills it.
    EXPECT_EQ(lookup("t", 0, &u, nullptr, true), QORSIM_PR_TABLE_EXISTS);
    ASSERT_EQ(lookup("u", 0, &u, nullptr, true), 0);
    ASSERT_EQ(start(QORSIM_PR_MODE_RW, {t}, &x), 0);
    ASSERT_EQ(start(QORSIM_PR_MODE_RO, {u}, &ro), 0);
    // Both ids are copies of a valid one with a single field changed, so each refusal can be
    // traced to that field: an unknown tid is invalid, an earlier incarnation is stale.
    id_t_ bogus = x;
    bogus.tid += 1000;
    id_t_ stale = x;
    stale.pr_transition_incn -= 1;
    EXPECT_EQ(set(x, u, "k", "v"), QORSIM_PR_INVAL_TABLEID); /* not in the transaction */
    EXPECT_EQ(set(ro, u, "k", "v"), QORSIM_PR_READONLY_TRANS);
    EXPECT_EQ(set(bogus, t, "k", "v"), QORSIM_PR_INVAL_TRANSID);
    EXPECT_EQ(set(stale, t, "k", "v"), QORSIM_PR_STALE_TRANSID);
    EXPECT_EQ(set(x, t, std::string(1025, 'k'), "v"), QORSIM_PR_INVAL_KEY);
    EXPECT_EQ(set(x, t, "", "v"), QORSIM_PR_INVAL_KEY);
    EXPECT_EQ(set(x, t, std::string(1024, 'k'), "v"), 0);
    {
        // Only the length is raised above the limit, with no such value behind it, so the answer
        // has to come from checking valuelen.
        auto b = entry(cmd::PRCMD_SET_ENTRY, sizeof(qorsim_pr_entry_req_t), x, t, "k");
        reinterpret_cast<qorsim_pr_entry_req_t *>(b.data())->valuelen = 65537;
        EXPECT_EQ(run(b), QORSIM_PR_AT_MAX_VALUES);
    }
    // Both starts fail and so leave x alone; it still names the read-write transaction on "t" that
    // is committed below.
    EXPECT_EQ(start(3, {u}, &x), QORSIM_PR_FAIL);
    EXPECT_EQ(start(QORSIM_PR_MODE_RO, {}, &x), QORSIM_PR_INVAL_TABLEID);
    EXPECT_EQ(end(bogus, true), QORSIM_PR_INVAL_TRANSID);
    EXPECT_EQ(end(x, true), 0);
    EXPECT_EQ(end(x, true), QORSIM_PR_INVAL_TRANSID);
    EXPECT_EQ(end(ro, true), 0);
    EXPECT_EQ(by_name(cmd::PRCMD_SET_ENTRY_TABLE, "new", "k", "v", 0), QORSIM_PR_INVAL_NAME);
    EXPECT_EQ(by_name(cmd::PRCMD_SET_ENTRY_TABLE, "new", "k", "v", QORSIM_PRFLG_CREATE), 0);
    EXPECT_EQ(by_name(cmd::PRCMD_REMOVE_ENTRY_TABLE, "new", "nokey", "", 0), QORSIM_PR_INVAL_KEY);
    EXPECT_EQ(by_name(cmd::PRCMD_REMOVE_ENTRY_TABLE, "new", "k", "", 0), 0);
    EXPECT_EQ(by_name(cmd::PRCMD_READ_VALUE_TABLE, "new", "k", "", 0), QORSIM_PR_INVAL_KEY);

    /* Remove: the other handles become stale; release still frees them. */
    id_t_ t2;
    // A second handle is taken before the removal, to see what becomes of it. The removal can
    // succeed only because the transaction on "t" has ended; an open one would make the table
    // busy.
    ASSERT_EQ(lookup("t", 0, &t2), 0);
    EXPECT_EQ(table_op(cmd::PRCMD_REMOVE_TABLE, t), 0);
    EXPECT_EQ(start(QORSIM_PR_MODE_RO, {t2}, &x), QORSIM_PR_STALE_TABLEID);
    EXPECT_EQ(table_op(cmd::PRCMD_RELEASE_TABLE, t2), 0);
    EXPECT_EQ(table_op(cmd::PRCMD_RELEASE_TABLE, t2), QORSIM_PR_INVAL_TABLEID);
    EXPECT_EQ(lookup("t", 0, &t2), QORSIM_PR_INVAL_NAME);

    /* Faults and a required server. */
    ASSERT_TRUE(c.ctl_ok("fault pr error PRCMD_LOOKUP_TABLE --err 11 --count 1"));
    EXPECT_EQ(lookup("u", 0, &t), QORSIM_PR_EIO);
    ASSERT_TRUE(c.ctl_ok("fault pr cantreplicate --count 1"));
    EXPECT_EQ(lookup("u", QORSIM_PRFLG_REPLICATE, &t), QORSIM_PR_CANTREPLICATE);
    // The fault had a count of 1, so the same call now goes through.
    EXPECT_EQ(lookup("u", QORSIM_PRFLG_REPLICATE, &t), 0);
    ASSERT_TRUE(c.ctl_ok("pr server required"));
    // While a server is required, even a plain lookup of an existing table is refused; making it
    // optional again restores the call.
    EXPECT_EQ(lookup("u", 0, &t), QORSIM_PR_NO_SVR);
    ASSERT_TRUE(c.ctl_ok("pr server optional"));
    EXPECT_EQ(lookup("u", 0, &t), 0);
    close_dev();
}

/* When the last connection of a process closes, its transaction is rolled
 * back and its lock released. */
TEST(Repository, DeadOwnerRollsBack)
{
    SimCluster c({.nodes = 0x3, .in_process = true});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    // This value is committed before the child starts, so it is what a rollback has to bring back.
    ASSERT_EQ(by_name(cmd::PRCMD_SET_ENTRY_TABLE, "owned", "k", "before", QORSIM_PRFLG_CREATE), 0);
    channel started;
    pid_t child = spawn([&] {
        if (!open_dev(c.device(1)))
            return 1;
        id_t_ t, x;
        if (lookup("owned", 0, &t) != 0 || start(QORSIM_PR_MODE_RW, {t}, &x) != 0 ||
            set(x, t, "k", "after") != 0)
            return 2;
        // Sent only after the write, so the parent knows that the transaction is open and holds
        // the table before it tests for the conflict.
        started.put(1);
        pause(); /* killed with its transaction open */
        return 0;
    });
    ASSERT_EQ(started.get(), 1u);
    id_t_ t, x;
    ASSERT_EQ(lookup("owned", 0, &t), 0);
    // The child works through node 1 and this call through node 0, so the lock is seen to hold
    // across nodes.
    EXPECT_EQ(start(QORSIM_PR_MODE_RO, {t}, &x), QORSIM_PR_TABLE_BUSY);
    kill(child, SIGKILL);
    wait_exit(child);
    // The death of the process and the rollback are separate events. Without waiting for the
    // journal entry, the next start could still find the table busy.
    ASSERT_TRUE(c.wait("journal 'pr owner gone'"));
    // A read-write start succeeds only if no hold is left on the table, not even a read-only one.
    ASSERT_EQ(start(QORSIM_PR_MODE_RW, {t}, &x), 0);
    std::string v;
    EXPECT_EQ(get(x, t, "k", &v), 0);
    EXPECT_EQ(v, "before");
    EXPECT_EQ(end(x, true), 0);
    close_dev();
}

/* Committed data survives a restart; ids of before are stale. */
TEST(Repository, RestartKeepsCommitsAndMakesIdsStale)
{
    SimCluster c({.nodes = 0x3, .keep_procs = true});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));
    id_t_ t, x, y;
    ASSERT_EQ(lookup("kept", QORSIM_PRFLG_CREATE, &t), 0);
    ASSERT_EQ(start(QORSIM_PR_MODE_RW, {t}, &x), 0);
    ASSERT_EQ(set(x, t, "k", "committed"), 0);
    ASSERT_EQ(end(x, true), 0);
    ASSERT_EQ(start(QORSIM_PR_MODE_RW, {t}, &y), 0);
    // The id of the committed transaction stays invalid even though another transaction is now
    // open on the same table.
    ASSERT_EQ(set(x, t, "k", "never"), QORSIM_PR_INVAL_TRANSID);
    ASSERT_EQ(set(y, t, "k", "never"), 0);
    // The simulator is killed before the device is closed, so that y is still open at that moment
    // and is not rolled back by the close.
    c.kill();
    close_dev();
    ASSERT_TRUE(c.restart());
    ASSERT_TRUE(open_dev(c.device(0)));
    // Ids from before the restart are told apart from ids that never existed: they are answered as
    // stale, not as invalid.
    EXPECT_EQ(start(QORSIM_PR_MODE_RO, {t}, &x), QORSIM_PR_STALE_TABLEID);
    EXPECT_EQ(set(y, t, "k", "v"), QORSIM_PR_STALE_TRANSID);
    std::string v;
    // A call by name needs no id from before the restart, so it can read what was kept. It must
    // find the committed value and not the one y left uncommitted.
    EXPECT_EQ(by_name(cmd::PRCMD_READ_VALUE_TABLE, "kept", "k", "", 0, &v), 0);
    EXPECT_EQ(v, "committed");
    close_dev();
}

/* kill -9 of the simulator at twenty random points while a client commits
 * in a loop: after each restart every table holds exactly the state of one
 * commit, no older than the last one acknowledged. */
TEST(Repository, KillNineLeavesEveryTableAtACommitBoundary)
{
    SimCluster c({.nodes = 0x1, .keep_procs = true});
    ASSERT_TRUE(c.start());
    // The seed is put in the failure trace so that the sequence of delays can be repeated.
    unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::string payload(3000, 'p');
    long acked = -1; /* the last commit number acknowledged, over all rounds */
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        channel progress;
        long from = acked + 1;
        /* Commit n writes n under "n" in both tables and adds key "k<n>". */
        pid_t writer = spawn([&] {
            if (!open_dev(c.device(0)))
                return 1;
            id_t_ a, b, x;
            // The create flag makes the tables in the first round and opens the existing ones in
            // later rounds.
            if (lookup("ka", QORSIM_PRFLG_CREATE, &a) != 0 || lookup("kb", QORSIM_PRFLG_CREATE, &b) != 0)
                return 2;
            for (long n = from;; n++) {
                if (start(QORSIM_PR_MODE_RW, {a, b}, &x) != 0)
                    return 3;
                std::string num = std::to_string(n);
                // Each set() returns 0 on success, so the chain stops at the first error. All four
                // writes belong to one transaction.
                if (set(x, a, "n", num) || set(x, b, "n", num) || set(x, a, "k" + num, payload) ||
                    set(x, b, "k" + num, payload))
                    return 4;
                // The writer has no other way out of its loop than a failed call, so the kill of
                // the simulator is also what ends it.
                if (end(x, true) != 0)
                    return 5;
                // Reported only after the commit returned, so a number in the channel stands for
                // an acknowledged commit.
                progress.put(static_cast<uint64_t>(n));
            }
        });
        /* Let a few commits through, then kill at a random moment. */
        uint64_t first = progress.get();
        // The channel gives all ones when it has no number, as when the writer failed before its
        // first commit.
        ASSERT_NE(first, ~0ull);
        acked = static_cast<long>(first);
        usleep(std::uniform_int_distribution<int>(0, 20000)(rng));
        c.kill();
        // Once the writer has exited it can report nothing more, so the loop below, which does not
        // wait, reads every number left and keeps the last.
        wait_exit(writer);
        for (uint64_t v; (v = progress.get(0)) != ~0ull;)
            acked = static_cast<long>(v);
        ASSERT_TRUE(c.restart());
        ASSERT_TRUE(open_dev(c.device(0)));
        long found[2];
        for (int i = 0; i < 2; i++) {
            const char *name = i ? "kb" : "ka";
            id_t_ t, x;
            ASSERT_EQ(lookup(name, 0, &t), 0);
            ASSERT_EQ(start(QORSIM_PR_MODE_RO, {t}, &x), 0);
            std::string n;
            ASSERT_EQ(get(x, t, "n", &n), 0);
            found[i] = std::stol(n);
            std::vector<std::string> keys;
            ASSERT_EQ(walk(x, t, &keys), 0);
            // If n is 4, the table holds k0 to k4 and "n", which is 6 keys, or 4 + 2. A commit
            // saved in part would break this count or one of the reads below.
            EXPECT_EQ(static_cast<long>(keys.size()), found[i] + 2); /* k0..k<n> and n */
            std::string v;
            EXPECT_EQ(get(x, t, "k" + n, &v), 0);
            EXPECT_EQ(v, payload);
            EXPECT_EQ(get(x, t, "k" + std::to_string(found[i] + 1)), QORSIM_PR_INVAL_KEY);
            ASSERT_EQ(end(x, true), 0);
            // With 7 acknowledged, 7 or 8 may be found: the kill can fall after commit 8 was saved
            // but before the writer heard of it.
            EXPECT_GE(found[i], acked);     /* nothing acknowledged is lost */
            EXPECT_LE(found[i], acked + 1); /* at most the commit in flight */
        }
        /* The two tables are saved one after the other, so a kill between
         * them leaves the first one commit ahead; the next round writes
         * from the one behind. */
        acked = std::min(found[0], found[1]);
        close_dev();
    }
}

} // namespace
