/*
 * Repository tables and transactions: the PRCMD_ table ioctls, served by
 * the simulator for every node (the store is cluster-wide), with the
 * control commands pr dump|tables|state|server|transition and the pr fault
 * switches. Persistence is repo_store.cpp's.
 *
 * Invariants:
 *  1. A table handle or a transaction is named by its serial (`tid` of the
 *     pr_id) and is valid only in the generation it was made in; ids of an
 *     older generation are stale.
 *  2. Per table, either one read-write transaction or any number of
 *     read-only ones hold it; a start that would break this is answered
 *     PR_TABLE_BUSY at once. By-name calls obey the same rule.
 *  3. A transaction's writes live in its own overlay until commit; reads in
 *     the transaction see the overlay first.
 *  4. Committed data changes only by a commit or a by-name call, and only
 *     after the store has made the change durable.
 *  5. When the last connection of a process closes, its transactions are
 *     rolled back and its handles released.
 */
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "control.h"
#include "core.h"
#include "ipc.h"
#include "json.h"
#include "qorsim/ioctl_names.h"
#include "qorsim/pr.h"
#include "repo_store.h"

namespace qorsim {

namespace {

using repo::table;

struct handle {
    uint32_t number; /* the table */
    pid_t pid;
};

struct walk {
    std::vector<std::string> keys;
    size_t pos = 0;
};

struct transaction {
    int mode = 0;
    pid_t pid = 0;
    std::vector<uint32_t> tables; /* numbers */
    std::map<uint32_t, std::map<std::string, std::optional<std::string>>> writes;
    std::map<uint32_t, walk> walks;
};

struct lock_state {
    uint32_t rw = 0;       /* the read-write transaction, or 0 */
    std::set<uint32_t> ro; /* read-only transactions */
    bool free() const { return rw == 0 && ro.empty(); }
};

class repo_service {
public:
    explicit repo_service(sim &s) : s_(s) {}
    bool open(std::string &err);

private:
    /* An entry request's checked targets: its transaction and table. */
    struct entry {
        qorsim_pr_entry_req_t *req;
        transaction *tr;
        table *t;
    };
    using fn = int (repo_service::*)(connection &, ioctl_call &);
    using entry_fn = int (repo_service::*)(ioctl_call &, entry &);
    /* A call's operation: plain, or on an entry of a transaction (a change
     * when write). */
    struct handler {
        fn plain = nullptr;
        entry_fn on_entry = nullptr;
        bool write = false;
    };
    void serve(uint32_t cmd, uint32_t size, handler h);
    int entry_call(ioctl_call &call, const handler &h);

    int lookup(connection &c, ioctl_call &call, bool create_only);
    int remove_table(connection &c, ioctl_call &call);
    int release_table(connection &c, ioctl_call &call);
    int start(connection &c, ioctl_call &call);
    int end(connection &c, ioctl_call &call, bool commit);
    int read_value(ioctl_call &call, entry &e);
    int reset_walk(ioctl_call &call, entry &e);
    int next_key(ioctl_call &call, entry &e);
    int set_entry(ioctl_call &call, entry &e);
    int remove_entry(ioctl_call &call, entry &e);
    int read_named(connection &c, ioctl_call &call);
    int set_named(connection &c, ioctl_call &call);
    int remove_named(connection &c, ioctl_call &call);

    qorsim_pr_id_t make_id(const connection &c, uint32_t id, uint32_t tid) const;
    int check_table(const qorsim_pr_id_t &id, table **t);
    int check_trans(const qorsim_pr_id_t &id, transaction **tr, uint32_t *serial);
    int in_trans(transaction &tr, const qorsim_pr_id_t &tid, table **t);
    int entry_target(const qorsim_pr_entry_req_t &req, transaction **tr, table **t);
    int write_target(const qorsim_pr_entry_req_t &req, transaction **tr, table **t);
    int named_target(const char *name_field, uint32_t keylen, std::string &name, table **t);
    static bool read_name(const char *field, std::string &name);
    bool busy_fault(const table &t);
    int create(const std::string &name, int flags, table **t);
    int commit(uint32_t serial, transaction &tr);
    void drop(uint32_t serial);
    void owner_gone(connection &c);
    std::optional<std::string> view(transaction &tr, const table &t, const std::string &key);

    std::string cmd_pr(const std::vector<std::string> &a);
    std::string cmd_fault(const std::vector<std::string> &a);

    sim &s_;
    repo::store store_;
    uint32_t next_serial_ = 1;
    std::map<uint32_t, handle> handles_;
    std::map<uint32_t, transaction> trans_;
    std::map<uint32_t, lock_state> locks_;
};

bool repo_service::open(std::string &err)
{
    if (!store_.open(s_.opts().state_dir + "/pr", err))
        return false;
    using namespace cmd;
    serve(PRCMD_LOOKUP_TABLE, QORSIM_PR_LOOKUP_SIZE, {});
    serve(PRCMD_CREATE_TABLE, QORSIM_PR_LOOKUP_SIZE, {});
    serve(PRCMD_REMOVE_TABLE, sizeof(qorsim_pr_table_req_t), {.plain = &repo_service::remove_table});
    serve(PRCMD_RELEASE_TABLE, sizeof(qorsim_pr_table_req_t), {.plain = &repo_service::release_table});
    serve(PRCMD_START_TRANS, sizeof(qorsim_pr_start_req_t), {.plain = &repo_service::start});
    serve(PRCMD_ROLLBACK_TRANS, sizeof(qorsim_pr_commit_req_t), {});
    serve(PRCMD_COMMIT_TRANS, sizeof(qorsim_pr_commit_req_t), {});
    serve(PRCMD_READ_VALUE, sizeof(qorsim_pr_value_reply_t), {.on_entry = &repo_service::read_value});
    serve(PRCMD_RESET_KEY_CTR, QORSIM_PR_IDS_SIZE, {.on_entry = &repo_service::reset_walk});
    serve(PRCMD_READ_NEXT_KEY, QORSIM_PR_NEXT_KEY_SIZE, {.on_entry = &repo_service::next_key});
    serve(PRCMD_SET_ENTRY, sizeof(qorsim_pr_entry_req_t),
          {.on_entry = &repo_service::set_entry, .write = true});
    serve(PRCMD_REMOVE_ENTRY, QORSIM_PR_KEYED_SIZE, {.on_entry = &repo_service::remove_entry, .write = true});
    serve(PRCMD_REMOVE_ENTRY_TABLE, sizeof(qorsim_pr_rment_table_req_t),
          {.plain = &repo_service::remove_named});
    serve(PRCMD_READ_VALUE_TABLE, sizeof(qorsim_pr_value_reply_t), {.plain = &repo_service::read_named});
    serve(PRCMD_SET_ENTRY_TABLE, QORSIM_PR_SET_NAMED_SIZE, {.plain = &repo_service::set_named});
    s_.on_conn_closed([this](connection &c) { owner_gone(c); });
    s_.control().add("pr", [this](const std::vector<std::string> &a) { return cmd_pr(a); });
    s_.control().add("fault pr", [this](const std::vector<std::string> &a) { return cmd_fault(a); });
    return true;
}

/* Every table call: the buffer's size, the server and fault checks, then
 * the operation, whose pr_error_t lands in err at 592. */
void repo_service::serve(uint32_t cmd, uint32_t size, handler h)
{
    s_.on_ioctl(
        cmd,
        [this, cmd, size, h](connection &c, ioctl_call &call) {
            if (!call.need(size))
                return outcome::done;
            int err;
            const fault *ef = s_.take_fault("pr-error", call.name, call.target, c.node);
            bool no_svr = s_.take_fault("pr-no-server", "*", call.target, c.node) ||
                          (s_.opts().pr_server_required && !s_.ipc().bound("pr"));
            if (no_svr)
                err = QORSIM_PR_NO_SVR;
            else if (ef)
                err = ef->result;
            else if (cmd == cmd::PRCMD_LOOKUP_TABLE || cmd == cmd::PRCMD_CREATE_TABLE)
                err = lookup(c, call, cmd == cmd::PRCMD_CREATE_TABLE);
            else if (cmd == cmd::PRCMD_COMMIT_TRANS || cmd == cmd::PRCMD_ROLLBACK_TRANS)
                err = end(c, call, cmd == cmd::PRCMD_COMMIT_TRANS);
            else if (h.on_entry)
                err = entry_call(call, h);
            else
                err = (this->*h.plain)(c, call);
            int32_t e = err;
            memcpy(call.buf.data() + QORSIM_PR_ERR_OFF, &e, sizeof(e));
            if (call.reply_len < QORSIM_PR_ERR_OFF + 4 || err != 0)
                call.ok(QORSIM_PR_ERR_OFF + 8);
            else
                call.ok(call.reply_len);
            return outcome::done;
        },
        false);
}

qorsim_pr_id_t repo_service::make_id(const connection &c, uint32_t id, uint32_t tid) const
{
    qorsim_pr_id_t p{};
    p.nid = static_cast<uint8_t>(c.node);
    p.incn = s_.ms().nodes[c.node].incn;
    p.pr_pid = static_cast<int32_t>(c.hello_pid ? c.hello_pid : static_cast<uint32_t>(c.pid));
    p.pr_transition_incn = static_cast<int32_t>(store_.generation());
    p.id = id;
    p.tid = tid;
    return p;
}

int repo_service::check_table(const qorsim_pr_id_t &id, table **t)
{
    if (static_cast<uint32_t>(id.pr_transition_incn) != store_.generation())
        return QORSIM_PR_STALE_TABLEID;
    auto it = handles_.find(id.tid);
    if (it == handles_.end() || it->second.number != id.id)
        return QORSIM_PR_INVAL_TABLEID;
    *t = store_.by_number(id.id);
    return *t ? 0 : QORSIM_PR_STALE_TABLEID; /* the table was removed */
}

int repo_service::check_trans(const qorsim_pr_id_t &id, transaction **tr, uint32_t *serial)
{
    if (static_cast<uint32_t>(id.pr_transition_incn) != store_.generation())
        return QORSIM_PR_STALE_TRANSID;
    auto it = trans_.find(id.tid);
    if (it == trans_.end())
        return QORSIM_PR_INVAL_TRANSID;
    *tr = &it->second;
    if (serial)
        *serial = it->first;
    return 0;
}

/* The table of handle tid, which the transaction must cover. */
int repo_service::in_trans(transaction &tr, const qorsim_pr_id_t &tid, table **t)
{
    int err = check_table(tid, t);
    if (err != 0)
        return err == QORSIM_PR_STALE_TABLEID ? err : QORSIM_PR_INVAL_TABLEID;
    if (std::find(tr.tables.begin(), tr.tables.end(), (*t)->number) == tr.tables.end())
        return QORSIM_PR_INVAL_TABLEID;
    return 0;
}

/* A name needs its NUL within the 255-byte field and 1 to 254 bytes. */
bool repo_service::read_name(const char *field, std::string &name)
{
    const void *nul = memchr(field, 0, QORSIM_PR_NAME_FIELD);
    if (!nul)
        return false;
    name.assign(field, static_cast<const char *>(nul));
    return !name.empty() && name.size() <= QORSIM_PR_MAX_NAME;
}

bool repo_service::busy_fault(const table &t)
{
    return s_.take_fault("pr-busy", t.name, -1, -1) != nullptr;
}

int repo_service::create(const std::string &name, int flags, table **t)
{
    table nt;
    nt.name = name;
    nt.number = store_.next_number();
    nt.flags = flags;
    std::string err;
    if (!store_.save(nt, err)) {
        s_.journal("pr", nullptr, "pr store failed", -1, QORSIM_PR_EIO,
                   json().obj().kv("why", err).end_obj().str());
        return QORSIM_PR_EIO;
    }
    auto [it, ok] = store_.tables().emplace(name, std::move(nt));
    (void)ok;
    *t = &it->second;
    return 0;
}

std::optional<std::string> repo_service::view(transaction &tr, const table &t, const std::string &key)
{
    auto w = tr.writes.find(t.number);
    if (w != tr.writes.end()) {
        auto e = w->second.find(key);
        if (e != w->second.end())
            return e->second;
    }
    auto c = t.data.find(key);
    if (c == t.data.end())
        return std::nullopt;
    return c->second;
}

/* ---- tables ---- */

int repo_service::lookup(connection &c, ioctl_call &call, bool create_only)
{
    auto *req = call.at<qorsim_pr_lookup_req_t>(0);
    std::string name;
    if (!read_name(req->table_name, name))
        return QORSIM_PR_INVAL_NAME;
    int flags = req->flags;
    if ((flags & QORSIM_PRFLG_REPLICATE) && s_.take_fault("pr-cantreplicate", "*", call.target, c.node))
        return QORSIM_PR_CANTREPLICATE;
    auto it = store_.tables().find(name);
    table *t = it == store_.tables().end() ? nullptr : &it->second;
    int created = 0;
    if (t && create_only)
        return QORSIM_PR_TABLE_EXISTS;
    if (!t) {
        if (!create_only && !(flags & QORSIM_PRFLG_CREATE))
            return QORSIM_PR_INVAL_NAME;
        if (int err = create(name, flags, &t); err != 0)
            return err;
        created = 1;
    }
    uint32_t serial = next_serial_++;
    handles_[serial] = {t->number, c.pid};
    auto *rep = call.at<qorsim_pr_lookup_reply_t>(0);
    rep->tableid = make_id(c, t->number, serial);
    rep->created = created;
    rep->keys_cnt = static_cast<uint32_t>(t->data.size());
    call.ok(sizeof(qorsim_pr_lookup_reply_t));
    return 0;
}

int repo_service::remove_table(connection &c, ioctl_call &call)
{
    qorsim_pr_id_t id = call.at<qorsim_pr_table_req_t>(0)->tableid;
    table *t;
    if (int err = check_table(id, &t); err != 0)
        return err;
    if (!locks_[t->number].free())
        return QORSIM_PR_TABLE_BUSY;
    std::string why;
    if (!store_.remove(*t, why))
        return QORSIM_PR_EIO;
    s_.journal("pr", &c, "table removed", call.target, 0, json().obj().kv("table", t->name).end_obj().str());
    locks_.erase(t->number);
    store_.tables().erase(t->name);
    return 0; /* every handle of it, this one too, is stale until released */
}

int repo_service::release_table(connection &, ioctl_call &call)
{
    qorsim_pr_id_t id = call.at<qorsim_pr_table_req_t>(0)->tableid;
    if (static_cast<uint32_t>(id.pr_transition_incn) != store_.generation())
        return QORSIM_PR_STALE_TABLEID;
    auto it = handles_.find(id.tid);
    if (it == handles_.end() || it->second.number != id.id)
        return QORSIM_PR_INVAL_TABLEID;
    handles_.erase(it);
    return 0;
}

/* ---- transactions ---- */

int repo_service::start(connection &c, ioctl_call &call)
{
    auto *req = call.at<qorsim_pr_start_req_t>(0);
    int mode = req->mode;
    if (mode != QORSIM_PR_MODE_RO && mode != QORSIM_PR_MODE_RW)
        return QORSIM_PR_FAIL;
    if (req->num_tableids < 1 || req->num_tableids > QORSIM_PR_MAX_TABLES)
        return QORSIM_PR_INVAL_TABLEID;
    transaction tr;
    tr.mode = mode;
    tr.pid = c.pid;
    for (int i = 0; i < req->num_tableids; i++) {
        table *t;
        qorsim_pr_id_t id = req->tableids[i];
        if (int err = check_table(id, &t); err != 0)
            return err;
        if (std::find(tr.tables.begin(), tr.tables.end(), t->number) == tr.tables.end())
            tr.tables.push_back(t->number);
    }
    for (uint32_t n : tr.tables) {
        const lock_state &l = locks_[n];
        if (busy_fault(*store_.by_number(n)) || l.rw != 0 || (mode == QORSIM_PR_MODE_RW && !l.ro.empty()))
            return QORSIM_PR_TABLE_BUSY;
    }
    uint32_t serial = next_serial_++;
    for (uint32_t n : tr.tables) {
        if (mode == QORSIM_PR_MODE_RW)
            locks_[n].rw = serial;
        else
            locks_[n].ro.insert(serial);
    }
    trans_.emplace(serial, std::move(tr));
    call.at<qorsim_pr_id_reply_t>(0)->id = make_id(c, 0, serial);
    call.ok(sizeof(qorsim_pr_id_reply_t));
    return 0;
}

/* Ends a transaction: its locks are released and it is forgotten. */
void repo_service::drop(uint32_t serial)
{
    auto it = trans_.find(serial);
    if (it == trans_.end())
        return;
    for (uint32_t n : it->second.tables) {
        auto l = locks_.find(n);
        if (l == locks_.end())
            continue;
        if (l->second.rw == serial)
            l->second.rw = 0;
        l->second.ro.erase(serial);
    }
    trans_.erase(it);
}

/* Applies the overlay table by table; each table is saved before its
 * committed data changes. */
int repo_service::commit(uint32_t serial, transaction &tr)
{
    int result = 0;
    for (auto &[number, w] : tr.writes) {
        table *t = store_.by_number(number);
        if (!t || w.empty())
            continue;
        table next = *t;
        for (auto &[k, v] : w) {
            if (v)
                next.data[k] = *v;
            else
                next.data.erase(k);
        }
        std::string why;
        if (!store_.save(next, why)) {
            s_.journal("pr", nullptr, "pr store failed", -1, QORSIM_PR_EIO,
                       json().obj().kv("why", why).end_obj().str());
            result = QORSIM_PR_EIO;
            break;
        }
        t->data = std::move(next.data);
    }
    drop(serial);
    return result;
}

int repo_service::end(connection &c, ioctl_call &call, bool do_commit)
{
    qorsim_pr_id_t id = call.at<qorsim_pr_commit_req_t>(0)->transid;
    transaction *tr;
    uint32_t serial;
    if (int err = check_trans(id, &tr, &serial); err != 0)
        return err;
    size_t changes = 0;
    for (auto &[n, w] : tr->writes)
        changes += w.size();
    s_.journal(
        "pr", &c, do_commit ? "pr commit" : "pr rollback", call.target, 0,
        json().obj().kv("trans", serial).kv("changes", static_cast<uint64_t>(changes)).end_obj().str());
    if (!do_commit) {
        drop(serial);
        return 0;
    }
    return commit(serial, *tr);
}

/* The transaction and table an entry request names. */
int repo_service::entry_target(const qorsim_pr_entry_req_t &req, transaction **tr, table **t)
{
    if (int err = check_trans(req.transid, tr, nullptr); err != 0)
        return err;
    return in_trans(**tr, req.tableid, t);
}

/* The same for a change: a read-write transaction and a valid key. */
int repo_service::write_target(const qorsim_pr_entry_req_t &req, transaction **tr, table **t)
{
    if (int err = entry_target(req, tr, t); err != 0)
        return err;
    if ((*tr)->mode != QORSIM_PR_MODE_RW)
        return QORSIM_PR_READONLY_TRANS;
    if (req.keylen < 1 || req.keylen > QORSIM_PR_MAX_KEY)
        return QORSIM_PR_INVAL_KEY;
    return 0;
}

/* An entry call: its targets checked, then the operation on them. */
int repo_service::entry_call(ioctl_call &call, const handler &h)
{
    entry e{call.at<qorsim_pr_entry_req_t>(0), nullptr, nullptr};
    int err = h.write ? write_target(*e.req, &e.tr, &e.t) : entry_target(*e.req, &e.tr, &e.t);
    return err != 0 ? err : (this->*h.on_entry)(call, e);
}

int repo_service::read_value(ioctl_call &call, entry &e)
{
    if (e.req->keylen < 1 || e.req->keylen > QORSIM_PR_MAX_KEY)
        return QORSIM_PR_INVAL_KEY;
    std::optional<std::string> v =
        view(*e.tr, *e.t, std::string(reinterpret_cast<char *>(e.req->key), e.req->keylen));
    if (!v)
        return QORSIM_PR_INVAL_KEY;
    auto *rep = call.at<qorsim_pr_value_reply_t>(0);
    rep->len = static_cast<uint32_t>(v->size());
    memcpy(rep->data, v->data(), v->size());
    call.ok(static_cast<uint32_t>(offsetof(qorsim_pr_value_reply_t, data) + v->size()));
    return 0;
}

/* Takes the transaction's key set of the table, in byte order. */
int repo_service::reset_walk(ioctl_call &, entry &e)
{
    std::set<std::string> keys;
    for (const auto &[k, v] : e.t->data)
        keys.insert(k);
    if (auto w = e.tr->writes.find(e.t->number); w != e.tr->writes.end())
        for (const auto &[k, v] : w->second) {
            if (v)
                keys.insert(k);
            else
                keys.erase(k);
        }
    walk &wk = e.tr->walks[e.t->number];
    wk.keys.assign(keys.begin(), keys.end());
    wk.pos = 0;
    return 0;
}

int repo_service::next_key(ioctl_call &call, entry &e)
{
    auto w = e.tr->walks.find(e.t->number);
    if (w == e.tr->walks.end())
        return QORSIM_PR_FAIL; /* no PRCMD_RESET_KEY_CTR before */
    if (w->second.pos >= w->second.keys.size())
        return QORSIM_PR_NO_MORE_KEYS;
    const std::string &k = w->second.keys[w->second.pos++];
    auto *rep = call.at<qorsim_pr_value_reply_t>(0);
    rep->len = static_cast<uint32_t>(k.size());
    memcpy(rep->data, k.data(), k.size());
    call.ok(static_cast<uint32_t>(offsetof(qorsim_pr_value_reply_t, data) + k.size()));
    return 0;
}

int repo_service::set_entry(ioctl_call &, entry &e)
{
    if (e.req->valuelen > QORSIM_PR_MAX_VALUE)
        return QORSIM_PR_AT_MAX_VALUES;
    e.tr->writes[e.t->number][std::string(reinterpret_cast<char *>(e.req->key), e.req->keylen)] =
        std::string(reinterpret_cast<char *>(e.req->value), e.req->valuelen);
    return 0;
}

int repo_service::remove_entry(ioctl_call &, entry &e)
{
    std::string key(reinterpret_cast<char *>(e.req->key), e.req->keylen);
    if (!view(*e.tr, *e.t, key))
        return QORSIM_PR_INVAL_KEY;
    e.tr->writes[e.t->number][key] = std::nullopt;
    return 0;
}

/* ---- by name: one implicit transaction each ---- */

/* The existing table a by-name request names, and its key length checked. */
int repo_service::named_target(const char *name_field, uint32_t keylen, std::string &name, table **t)
{
    if (!read_name(name_field, name))
        return QORSIM_PR_INVAL_NAME;
    auto it = store_.tables().find(name);
    if (it == store_.tables().end())
        return QORSIM_PR_INVAL_NAME;
    *t = &it->second;
    if (keylen < 1 || keylen > QORSIM_PR_MAX_KEY)
        return QORSIM_PR_INVAL_KEY;
    return 0;
}

int repo_service::read_named(connection &, ioctl_call &call)
{
    auto *req = call.at<qorsim_pr_named_req_t>(0);
    std::string name;
    table *tp;
    if (int err = named_target(req->table_name, req->keylen, name, &tp); err != 0)
        return err;
    table &t = *tp;
    if (busy_fault(t) || locks_[t.number].rw != 0)
        return QORSIM_PR_TABLE_BUSY;
    auto v = t.data.find(std::string(reinterpret_cast<char *>(req->key), req->keylen));
    if (v == t.data.end())
        return QORSIM_PR_INVAL_KEY;
    auto *rep = call.at<qorsim_pr_value_reply_t>(0);
    rep->len = static_cast<uint32_t>(v->second.size());
    memcpy(rep->data, v->second.data(), v->second.size());
    call.ok(static_cast<uint32_t>(offsetof(qorsim_pr_value_reply_t, data) + v->second.size()));
    return 0;
}

int repo_service::set_named(connection &c, ioctl_call &call)
{
    auto *req = call.at<qorsim_pr_named_req_t>(0);
    std::string name;
    if (!read_name(req->table_name, name))
        return QORSIM_PR_INVAL_NAME;
    if (req->keylen < 1 || req->keylen > QORSIM_PR_MAX_KEY)
        return QORSIM_PR_INVAL_KEY;
    if (req->valuelen > QORSIM_PR_MAX_VALUE)
        return QORSIM_PR_AT_MAX_VALUES;
    auto it = store_.tables().find(name);
    table *t = it == store_.tables().end() ? nullptr : &it->second;
    if (t && (busy_fault(*t) || !locks_[t->number].free()))
        return QORSIM_PR_TABLE_BUSY;
    if (!t) {
        if (!(req->flags & QORSIM_PRFLG_CREATE))
            return QORSIM_PR_INVAL_NAME;
        if (int err = create(name, req->flags, &t); err != 0)
            return err;
    }
    table next = *t;
    next.data[std::string(reinterpret_cast<char *>(req->key), req->keylen)] =
        std::string(reinterpret_cast<char *>(req->value), req->valuelen);
    std::string why;
    if (!store_.save(next, why))
        return QORSIM_PR_EIO;
    t->data = std::move(next.data);
    s_.journal("pr", &c, "pr set by name", call.target, 0, json().obj().kv("table", name).end_obj().str());
    return 0;
}

int repo_service::remove_named(connection &c, ioctl_call &call)
{
    auto *req = call.at<qorsim_pr_rment_table_req_t>(0);
    std::string name;
    table *tp;
    if (int err = named_target(req->table_name, req->keylen, name, &tp); err != 0)
        return err;
    table &t = *tp;
    if (busy_fault(t) || !locks_[t.number].free())
        return QORSIM_PR_TABLE_BUSY;
    std::string key(reinterpret_cast<char *>(req->key), req->keylen);
    if (!t.data.count(key))
        return QORSIM_PR_INVAL_KEY;
    table next = t;
    next.data.erase(key);
    std::string why;
    if (!store_.save(next, why))
        return QORSIM_PR_EIO;
    t.data = std::move(next.data);
    s_.journal("pr", &c, "pr remove by name", call.target, 0, json().obj().kv("table", name).end_obj().str());
    return 0;
}

/* ---- owners ---- */

void repo_service::owner_gone(connection &c)
{
    if (c.control || !c.hello)
        return;
    for (auto &[id, other] : s_.conns())
        if (other.get() != &c && !other->closing && !other->control && other->pid == c.pid)
            return;
    std::vector<uint32_t> mine;
    for (auto &[serial, tr] : trans_)
        if (tr.pid == c.pid)
            mine.push_back(serial);
    size_t nhandles = 0;
    for (auto it = handles_.begin(); it != handles_.end();)
        if (it->second.pid == c.pid) {
            it = handles_.erase(it);
            nhandles++;
        } else {
            ++it;
        }
    for (uint32_t serial : mine)
        drop(serial);
    if (!mine.empty() || nhandles)
        s_.journal("pr", &c, "pr owner gone", c.node, 0,
                   json()
                       .obj()
                       .kv("rolled_back", static_cast<uint64_t>(mine.size()))
                       .kv("released", static_cast<uint64_t>(nhandles))
                       .end_obj()
                       .str());
}

/* ---- control ---- */

std::string printable(const std::string &s, size_t cap)
{
    return s.size() > cap ? s.substr(0, cap) : s;
}

std::string repo_service::cmd_pr(const std::vector<std::string> &a)
{
    if (a.size() < 2)
        return ctl::error(
            "usage: pr dump TABLE | pr tables | pr state | pr server required|optional | pr transition");
    const std::string &w = a[1];
    if (w == "dump" && a.size() >= 3) {
        auto it = store_.tables().find(a[2]);
        if (it == store_.tables().end())
            return ctl::error("no table " + a[2]);
        json j;
        j.obj().kv("ok", true).kv("table", it->first).kv("number", it->second.number).arr("entries");
        for (const auto &[k, v] : it->second.data)
            j.obj()
                .kv("key", printable(k, 1024))
                .kv("value", printable(v, 4096))
                .kv("len", static_cast<uint64_t>(v.size()))
                .end_obj();
        j.end_arr().end_obj();
        return j.str();
    }
    if (w == "tables") {
        json j;
        j.obj().kv("ok", true).arr("tables");
        for (const auto &[name, t] : store_.tables()) {
            auto l = locks_.find(t.number);
            j.obj()
                .kv("name", name)
                .kv("number", t.number)
                .kv("keys", static_cast<uint64_t>(t.data.size()))
                .kv("flags", t.flags)
                .kv("rw", l == locks_.end() ? 0u : l->second.rw)
                .kv("ro", static_cast<uint64_t>(l == locks_.end() ? 0 : l->second.ro.size()))
                .end_obj();
        }
        j.end_arr().end_obj();
        return j.str();
    }
    if (w == "state") {
        return json()
            .obj()
            .kv("ok", true)
            .kv("generation", store_.generation())
            .kv("server", s_.opts().pr_server_required ? "required" : "optional")
            .kv("bound", s_.ipc().bound("pr"))
            .kv("handles", static_cast<uint64_t>(handles_.size()))
            .kv("transactions", static_cast<uint64_t>(trans_.size()))
            .end_obj()
            .str();
    }
    if (w == "server" && a.size() >= 3 && (a[2] == "required" || a[2] == "optional")) {
        s_.opts_mut().pr_server_required = a[2] == "required";
        return ctl::okay();
    }
    if (w == "transition") {
        std::string why;
        if (!store_.bump_generation(why))
            return ctl::error(why);
        std::vector<uint32_t> all;
        for (auto &[serial, tr] : trans_)
            all.push_back(serial);
        for (uint32_t serial : all)
            drop(serial);
        handles_.clear();
        s_.journal("pr", nullptr, "pr transition", -1, 0,
                   json().obj().kv("generation", store_.generation()).end_obj().str());
        return json().obj().kv("ok", true).kv("generation", store_.generation()).end_obj().str();
    }
    return ctl::error("unknown pr command: " + w);
}

/* fault pr busy TABLE --count K | no-server | cantreplicate | error CMD --err E [--count K] */
std::string repo_service::cmd_fault(const std::vector<std::string> &a)
{
    if (a.size() < 3)
        return ctl::error(
            "usage: fault pr busy TABLE --count K | no-server | cantreplicate | error CMD --err E");
    ctl::opts o = ctl::parse(a, 3, {});
    long long count = -1, e = -1;
    if (!o.num("count", count, 0, 1 << 30))
        return ctl::error("bad --count");
    fault f;
    f.count = static_cast<int>(count);
    f.what = "*";
    if (a[2] == "busy") {
        if (o.pos.empty())
            return ctl::error("usage: fault pr busy TABLE --count K");
        f.type = "pr-busy";
        f.what = o.pos[0];
    } else if (a[2] == "no-server") {
        f.type = "pr-no-server";
    } else if (a[2] == "cantreplicate") {
        f.type = "pr-cantreplicate";
    } else if (a[2] == "error") {
        if (o.pos.empty() || !o.num("err", e, 1, 0x7FFFFFFF) || e < 0)
            return ctl::error("usage: fault pr error CMD --err E [--count K]");
        f.type = "pr-error";
        f.what = o.pos[0];
        f.result = static_cast<int>(e);
    } else {
        return ctl::error("unknown pr fault: " + a[2]);
    }
    return json().obj().kv("ok", true).kv("id", s_.add_fault(f)).end_obj().str();
}

} // namespace

void register_repository(sim &s)
{
    auto svc = std::make_shared<repo_service>(s);
    std::string err;
    if (!svc->open(err)) {
        s.set_error("repository: " + err);
        return;
    }
    s.keep(svc);
}

} // namespace qorsim
