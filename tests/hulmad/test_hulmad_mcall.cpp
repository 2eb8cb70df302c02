// The node server's management-call service: the opcode table, the
// tunable variables, the debug calls' gate, mastership and takeover.
#include "hulmad_mcall_fixture.h"

#include "qor_mcall_debug.h"
#include "qor_test_mcall_raw.h"
#include "ulvipc.h"

namespace hm_test {
namespace {

// A request sent over interconnect IPC as it is, without the client's
// checks; the reply's status and length in 8-byte units.
struct raw_answer {
    // The fields start at -1, and status and size8 are filled only once rc is 0, so a failed
    // lookup, request or wait cannot be taken for a reply.
    int rc = -1, status = -1, size8 = -1;
};

raw_answer send_raw(qor_u32 opcode)
{
    // A vector of 8-byte units gives the header its alignment and starts as zeros: 1152 / 8 = 144
    // units.
    std::vector<qor_u64> buf(1152 / 8, 0);
    auto *h = reinterpret_cast<mcall_t *>(buf.data());
    h->mc_opcode = static_cast<mcops_e_t>(opcode);
    h->mc_size = sizeof(mcall_t);
    h->mc_bufsize = 1152;
    ulvipc_phandle_t ph = 0;
    raw_answer a;
    // When the service's name is not found, rc keeps its -1 and the caller's assertion on rc
    // reports it.
    if (ulvipc_find_phandle(MCHDLR_NAME, &ph) != 0)
        return a;
    ulvipc_msg_t m = {};
    m.msg_code = opcode;
    m.msg_ver = MCALL_VERSION;
    // The length is given twice, as 144 units here and as 1152 bytes in usr_reason. In the reply
    // usr_reason carries the status instead.
    m.msg_size8 = 1152 / 8;
    m.usr_reason = 1152;
    ulvipc_buff_t b = {e2e::addr(buf.data()), 1152 / 8};
    a.rc = ulvipc_request(ph, &m, &b, 1);
    // The listen writes the reply over m, so the request's own values are gone afterwards. It runs
    // only if the request was sent.
    if (a.rc == 0)
        a.rc = ulvipc_listen(&m, ULVIPC_FLAG_BLOCKED, 10000);
    if (a.rc == 0) {
        a.status = m.usr_reason;
        a.size8 = m.msg_size8;
    }
    return a;
}

// Both ends of a range count: {475, 476} matches 475 and 476. With no ranges the answer is false.
bool is(qor_u32 op, std::initializer_list<std::pair<qor_u32, qor_u32>> ranges)
{
    for (auto [lo, hi] : ranges)
        if (op >= lo && op <= hi)
            return true;
    return false;
}

TEST_F(Mchdlr, OpcodesOfTheRange)
{
    // The markers and the opcodes just outside: refused by the check, no data.
    for (qor_u32 op : {462u, 463u, 519u, 520u}) {
        SCOPED_TRACE(op);
        raw_answer a = send_raw(op);
        ASSERT_EQ(a.rc, 0) << "no reply";
        EXPECT_EQ(a.status, TE_INVALID);
        EXPECT_EQ(a.size8, 0);
    }
    // The loop leaves out both markers, which the raw requests above cover. The ranges select 2 +
    // 2 + 7 = 11 opcodes; these pass the client's checks and come back with a text, unlike the
    // markers.
    for (qor_u32 op = MC_MCALLHDLR_FIRST + 1; op < MC_MCALLHDLR_LAST; op++) {
        if (!is(op, {{475, 476}, {486, 487}, {512, 518}}))
            continue;
        SCOPED_TRACE(op);
        call_reply r = call(op, 1216);
        EXPECT_EQ(r.status, TE_INVALID);
        EXPECT_EQ(r.ertxt, "This call is not supported.");
    }
}

TEST_F(Mchdlr, HostileShapesAreRefusedAndTheServerGoesOn)
{
    ulvipc_phandle_t ph = 0;
    ASSERT_EQ(ulvipc_find_phandle(MCHDLR_NAME, &ph), 0);
    // The shapes are built around the same opcode and length as the valid call that follows, so
    // that call shows whether they harmed the service.
    qor_test::expect_hostile_shapes_handled(ph, MC_TIMEZONE, 1360);
    EXPECT_EQ(call(MC_TIMEZONE, 1360).status, TE_PASS) << "the valid call after them";
}

class Nvar : public Mchdlr {
protected:
    // snprintf ends the name with a NUL, so the test of an unterminated name fills the field with
    // a call of its own.
    call_reply var(qor_u32 op, const char *name, qor_u32 value = 0)
    {
        return call(op, sizeof(mvar_t), [&](char *b) {
            auto *m = reinterpret_cast<mvar_t *>(b);
            m->mvar_var.mkv_data = value;
            snprintf(m->mvar_var.mkv_name, sizeof(m->mvar_var.mkv_name), "%s", name);
        });
    }
    // The status is not looked at, so this suits only names that exist. The value is copied out
    // before the temporary reply goes away.
    qor_u32 get(const char *name) { return var(MC_NVAR_GET, name).as<mvar_t>()->mvar_var.mkv_data; }
};

TEST_F(Nvar, SetGetBoundsUnknownAndReset)
{
    const char *d = "sched_systask_pause_duration";
    EXPECT_EQ(get(d), 604800u);
    EXPECT_EQ(get("sched_systask_pause_start"), 0u);
    EXPECT_EQ(var(MC_NVAR_SET, d, 3600).status, TE_PASS);
    EXPECT_EQ(get(d), 3600u);
    // One above the highest value allowed, 2147483647. The get after it shows that a refused set
    // keeps the earlier 3600.
    call_reply big = var(MC_NVAR_SET, d, 2147483648u);
    EXPECT_EQ(big.status, TE_INVALID);
    EXPECT_EQ(big.ertxt, std::string("Value for ") + d + " must be from 0 to 2147483647: 2147483648");
    EXPECT_EQ(get(d), 3600u);
    call_reply unknown_set = var(MC_NVAR_SET, "no_such_var", 1);
    // An unknown name gives the same text for a set and a get but different statuses, 150 and
    // TE_INVALID, so a caller must not test for just one of them.
    EXPECT_EQ(unknown_set.status, 150);
    EXPECT_EQ(unknown_set.ertxt, "Variable no_such_var not found");
    call_reply unknown_get = var(MC_NVAR_GET, "no_such_var");
    EXPECT_EQ(unknown_get.status, TE_INVALID);
    EXPECT_EQ(unknown_get.ertxt, "Variable no_such_var not found");
    // The variable was left at 3600 above, so reading 604800 again shows that the reset took
    // effect.
    EXPECT_EQ(var(MC_NVAR_RESET, "").status, TE_PASS);
    EXPECT_EQ(get(d), 604800u);
    // A request of another length or with an unterminated name touches nothing.
    EXPECT_EQ(call(MC_NVAR_SET, 1152).status, TE_INVALID);
    call_reply open_name = call(MC_NVAR_SET, sizeof(mvar_t), [](char *b) {
        memset(reinterpret_cast<mvar_t *>(b)->mvar_var.mkv_name, 'a', MKV_NAME_LEN);
    });
    EXPECT_EQ(open_name.status, TE_INVALID);
    EXPECT_EQ(open_name.ertxt, "Variable name is not terminated.");
}

TEST_F(Mchdlr, DebugCallsAreOffWithoutTheTouchFile)
{
    for (qor_u32 op : {MCNS_GETMEMVAL, MCNS_SETMEMVAL}) {
        // The symbol is the one that the DebugOn test writes and reads, so an unknown name is not
        // what causes the refusal.
        call_reply r = call(op, sizeof(mc_getsetmemval_t), [](char *b) {
            snprintf(reinterpret_cast<mc_getsetmemval_t *>(b)->gmv_val.gsmv_symbol, 64, "force_flushcache");
            reinterpret_cast<mc_getsetmemval_t *>(b)->gmv_val.gsmv_size = 4;
        });
        EXPECT_NE(r.status, TE_PASS) << op;
        EXPECT_FALSE(r.ertxt.empty()) << op;
    }
    call_reply f = call(MCNS_CALLFUNC, sizeof(mc_callfunc_t), [](char *b) {
        snprintf(reinterpret_cast<mc_callfunc_t *>(b)->cf_cf.cf_funcname, 64, "startfunc_testfunc");
    });
    EXPECT_NE(f.status, TE_PASS);
    EXPECT_FALSE(f.ertxt.empty());
}

class DebugOn : public Mchdlr {
    void prepare_root(const std::string &root) override
    {
        // mkdir makes one level at a time, so each parent stands before its children in the list.
        // The two marker files below are empty: their presence is what counts.
        for (const char *d :
             {"/var", "/var/opt", "/var/opt/qor", "/var/opt/qor/touchfiles", "/etc", "/etc/vorn"})
            mkdir((root + d).c_str(), 0700);
        std::ofstream(root + HULMAD_DEBUG_TOUCHFILE) << "";
        std::ofstream(root + HULMAD_DEVELOPER_MARKER) << ""; // debug access also needs developer mode
    }
};

// With the touch file (and developer mode), the registered flag is written and read back by
// callers on the server's own node only.
TEST_F(DebugOn, TheFlagIsReachedFromTheServersNode)
{
    // One request serves both directions. The 4 bytes copied must agree with gsmv_size, and value
    // matters only for the set.
    auto getset = [&](qor_u32 op, qor_u32 value) {
        return call(op, sizeof(mc_getsetmemval_t), [&](char *b) {
            auto *m = reinterpret_cast<mc_getsetmemval_t *>(b);
            snprintf(m->gmv_val.gsmv_symbol, sizeof(m->gmv_val.gsmv_symbol), "force_flushcache");
            m->gmv_val.gsmv_size = 4;
            m->gmv_val.gsmv_count = 1;
            memcpy(m->gmv_val.gsmv_val, &value, 4);
        });
    };
    // The marker files are in place here, so the refusal comes from the caller being on another
    // node.
    EXPECT_NE(getset(MCNS_SETMEMVAL, 1).status, TE_PASS); // from node 2
    // The session opened as node 2 is closed before the process takes on node 0's identity, and a
    // new one is opened after that. Otherwise the next calls would still go through the old
    // session.
    sc_close();
    e2e::act_as_node(c, 0);
    ASSERT_EQ(qoropen_sys(0), TE_PASS);
    call_reply set = getset(MCNS_SETMEMVAL, 1);
    EXPECT_EQ(set.status, TE_PASS) << set.ertxt;
    // The request carries 0, so a 1 in the reply must come from the server's memory and not from
    // the request sent back.
    call_reply got = getset(MCNS_GETMEMVAL, 0);
    ASSERT_EQ(got.status, TE_PASS) << got.ertxt;
    qor_u32 v = 0;
    memcpy(&v, got.as<mc_getsetmemval_t>()->gmv_val.gsmv_val, 4);
    EXPECT_EQ(v, 1u);
}

// Node 1's server waits while node 0 is master, and serves once node 0 is down.
TEST_F(Mchdlr, ANewMasterTakesOver)
{
    start_server(1);
    // The service answers with the second server already started, so its waiting does not disturb
    // the master.
    EXPECT_EQ(call(MC_NVAR_GET, sizeof(mvar_t),
                   [](char *b) {
                       snprintf(reinterpret_cast<mvar_t *>(b)->mvar_var.mkv_name, MKV_NAME_LEN,
                                "sched_systask_pause_start");
                   })
                  .status,
              TE_PASS);
    // The cluster is told that node 0 is down first, and then its server is dropped, which leaves
    // node 1's server as the only one to answer.
    ASSERT_TRUE(c.node_down(0));
    servers_[0].reset();
    // The name may be missing for a while during the takeover, so lookup and call are tried again
    // together. The call is made only when the lookup has succeeded.
    ASSERT_TRUE(e2e::eventually([&] {
        ulvipc_phandle_t ph = 0;
        return ulvipc_find_phandle(MCHDLR_NAME, &ph) == 0 && call(MC_TIMEZONE, 1360).status == TE_PASS;
    })) << servers_[1]->output();
}

} // namespace
} // namespace hm_test
