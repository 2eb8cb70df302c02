// Debug memory and call access served in this process, which acts as node
// 1 of a simulated cluster (its audit events are stored there): the gates
// in order, resolving, both layers of the range check, sizes, lists, the
// call, and one audit line and event per request.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli_seam.h"
#include "em_post.h"
#include "mcall_debug_seam.h"
#include "qor_ipcmsg.h"
#include "qor_mcall_debug.h"
#include "qor_mcall_log.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_test_tmp.h"
#include "qorsim/sim_cluster.h"
#include "ulv_list.h"

namespace {

// Selects the simulated device this process opens and the bit set in the mask of allowed nodes.
constexpr int this_node = 1;
// Must not be 0: a message with pid 0 is refused as having no verified origin.
constexpr qor_u32 caller_pid = 4242;

qor_u64 dbg_canary = 0x1122334455667788ull;
// Its 64 bytes set the limits used in the resolving tests: 8 bytes at offset 56 still fit, at
// offset 57 they do not.
char dbg_obj[64];

// The origin gate judges the node and pid of this message, not anything in the request, so a test
// plays another caller by changing these two.
ulvipc_msg_t from(int node, qor_u32 pid = caller_pid)
{
    ulvipc_msg_t m = {};
    m.msg_src_nid = (qor_u32)node;
    m.msg_src_pid = pid;
    return m;
}

// A get or set request, complete unless resized.
struct memreq {
    // Kept on the heap because a request carries its whole value buffer and is about 132 KB. The
    // parentheses zero it, so an untouched address or error text reads as 0 or empty.
    std::unique_ptr<mc_getsetmemval_t> m{new mc_getsetmemval_t()};
    memreq(mcops_e_t op, const char *symbol, qor_u32 size, qor_u32 count, gsmv_style_t style = GSMV_SIMPLE,
           qor_u32 offset = 0)
    {
        m->gmv_hdr.mc_opcode = op;
        // Both sizes cover the full structure because the length must match exactly; a test that
        // wants a bad length changes mc_size afterwards.
        m->gmv_hdr.mc_size = m->gmv_hdr.mc_bufsize = sizeof(mc_getsetmemval_t);
        // Cuts a long name and always ends it with a NUL, so a name without a NUL has to be
        // written over the field later.
        snprintf(m->gmv_val.gsmv_symbol, GSMV_SYMBOL_LEN, "%s", symbol);
        m->gmv_val.gsmv_size = size;
        m->gmv_val.gsmv_count = count;
        m->gmv_val.gsmv_style = style;
        m->gmv_val.gsmv_offset = offset;
    }
    template <class T>
    memreq &value(T v)
    {
        // Writes only the bytes of the value. The number of bytes the request covers remains
        // gsmv_size times gsmv_count.
        memcpy(m->gmv_val.gsmv_val, &v, sizeof(v));
        return *this;
    }
    // Results come back inside the request: status text, resolved address and data. The method can
    // be const because it changes what m points to, not m itself.
    status_t serve(int node = this_node) const
    {
        ulvipc_msg_t msg = from(node);
        return mcall_getsetval_inner(&msg, m.get());
    }
    std::string ertxt() const { return m->gmv_hdr.mc_ertxt; }
    char *actual() const { return reinterpret_cast<char *>((uintptr_t)m->gmv_val.gsmv_actual_address); }
};

memreq get(const char *symbol, qor_u32 size = 8, qor_u32 count = 1)
{
    return memreq(MCNS_GETMEMVAL, symbol, size, count);
}

// The value is stored as 8 bytes whatever the size. With size 4 on a little-endian machine the
// request uses the low half, so set("tun_plain", 9, 4) writes 9.
memreq set(const char *symbol, qor_u64 value, qor_u32 size = 8)
{
    memreq r(MCNS_SETMEMVAL, symbol, size, 1);
    r.value(value);
    return r;
}

// The call counterpart of memreq, small enough to be held by value. Arguments beyond CF_NARGS are
// dropped and missing ones stay 0.
struct callreq {
    mc_callfunc_t m = {};
    explicit callreq(const char *name, std::vector<qor_u64> args = {})
    {
        m.cf_hdr.mc_opcode = MCNS_CALLFUNC;
        m.cf_hdr.mc_size = m.cf_hdr.mc_bufsize = sizeof(m);
        snprintf(m.cf_cf.cf_funcname, CF_FUNCNAME_LEN, "%s", name);
        for (size_t i = 0; i < args.size() && i < CF_NARGS; i++)
            m.cf_cf.cf_args[i] = args[i];
    }
    status_t serve(int node = this_node)
    {
        ulvipc_msg_t msg = from(node);
        return mcall_callfunc_inner(&msg, &m);
    }
};

// The two trailing zeros are the element size and link offset of a list; zero means the variable
// has no list shape and list requests on it are refused.
mcall_debug_var_t var(const char *name, void *addr, qor_u64 size, int writable = 1)
{
    return {name, addr, size, writable, 0, 0};
}

// Pages of our own: mapped read-write, one of them then unmapped or made
// read-only as a case needs.
struct pages {
    // The declaration order matters: page is initialized before size, whose initializer in the
    // constructor multiplies by it.
    size_t page = (size_t)sysconf(_SC_PAGESIZE), size;
    char *base = nullptr;
    explicit pages(size_t n) : size(n * page)
    {
        void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // A constructor cannot use the ASSERT macros, as they return from the function, so a
        // failed mapping is only recorded here.
        EXPECT_NE(p, MAP_FAILED);
        base = static_cast<char *>(p);
    }
    // Unmaps the whole range even if a test already removed a page; munmap does not treat an
    // unmapped page in the range as an error.
    ~pages() { munmap(base, size); }
    char *at(size_t n) const { return base + n * page; }
    void unmap(size_t n) const { EXPECT_EQ(munmap(at(n), page), 0); }
    void read_only(size_t n) const { EXPECT_EQ(mprotect(at(n), page, PROT_READ), 0); }
};

// The cluster is started once per suite, as that is the slow part, while the registry, the enabled
// nodes, the marker file and the test variables are set up again for each test. DebugList inherits
// the suite functions and so gets a cluster of its own.
class Debug : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        cluster = new qorsim::SimCluster({.nodes = 0x3});
        ASSERT_TRUE(cluster->start());
    }
    static void TearDownTestSuite()
    {
        // The connection is closed while the cluster that serves it still exists.
        sc_close();
        delete cluster;
        cluster = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(cluster, nullptr);
        sc_close();
        // The device has to be named before sc_open, and the event producer starts after it, so
        // that the audit events of this process land on node 1.
        setenv("QOR_DEVICE", cluster->device(this_node).c_str(), 1);
        sc_open();
        em_producer_init();
        saved_ts = qor_print_use_timestamp;
        // Timestamps would change from run to run, and the tests compare printed text exactly.
        qor_print_use_timestamp = 0;
        std::string t = qor_test_tmp_template("devmark");
        // mkstemp fills in the template in place, so t holds the real path only after this call.
        // The file must exist for the developer gate to pass.
        int fd = mkstemp(t.data());
        ASSERT_GE(fd, 0);
        close(fd);
        marker = t;
        // The pointer refers to the member string, which must stay unchanged until TearDown clears
        // the marker path.
        cli_set_developer_marker(marker.c_str());
        // Reset comes first, as it also drops the enabling and the registered variables; a name
        // still present from an earlier test would make the registrations below fail as taken.
        mcall_debug_seam_reset();
        mcall_debug_enable((cluster_t)(1u << this_node));
        ASSERT_EQ(mcall_debug_register_var(&canary_var), 0);
        ASSERT_EQ(mcall_debug_register_var(&obj_var), 0);
        dbg_canary = 0x1122334455667788ull;
        memset(dbg_obj, 0, sizeof(dbg_obj));
    }
    void TearDown() override
    {
        // Registered entries may name memory that went away with the test body, such as unmapped
        // pages, so they are dropped before anything else runs.
        mcall_debug_seam_reset();
        cli_set_developer_marker(nullptr);
        unlink(marker.c_str());
        qor_print_use_timestamp = saved_ts;
    }

    static qorsim::SimCluster *cluster;
    std::string marker;
    int saved_ts = 1;
    mcall_debug_var_t canary_var = var("dbg_canary", &dbg_canary, sizeof(dbg_canary));
    mcall_debug_var_t obj_var = var("dbg_obj", dbg_obj, sizeof(dbg_obj));
};

qorsim::SimCluster *Debug::cluster = nullptr;

// ---- gates ----

struct gate_case {
    const char *what;
    bool marker, enabled;
    int node;
    qor_u32 pid;
    // Applies to the variable dbg_gate only. The function that each case calls is built in and
    // survives a reset.
    bool registered;
    const char *text; // nullptr: served
};

TEST_F(Debug, GatesInOrder)
{
    // Rows two to six close one gate each. The last three close several at once, and the text must
    // name the earliest: marker, then enabling, then origin, and the name last.
    const gate_case cases[] = {
        {"all gates pass", true, true, this_node, caller_pid, true, nullptr},
        {"no developer marker", false, true, this_node, caller_pid, true,
         "Debug access needs developer mode"},
        {"not enabled", true, false, this_node, caller_pid, true,
         "Debug access is not enabled in this program"},
        {"another node", true, true, 0, caller_pid, true, "Debug access is not allowed from node 0"},
        {"no verified origin", true, true, this_node, 0, true,
         "Debug access is not allowed from this caller"},
        {"a name not registered", true, true, this_node, caller_pid, false,
         "Unable to resolve symbol dbg_gate: not a registered name"},
        {"the marker is checked first", false, false, 0, 0, false, "Debug access needs developer mode"},
        {"then the enabling", true, false, 0, 0, false, "Debug access is not enabled in this program"},
        {"then the origin", true, true, 0, caller_pid, false, "Debug access is not allowed from node 0"},
    };
    for (const gate_case &k : cases) {
        SCOPED_TRACE(k.what);
        static qor_u64 gate_canary;
        gate_canary = 7;
        // Discards what SetUp enabled and registered, so each row starts with every gate but the
        // marker closed and opens just those it lists.
        mcall_debug_seam_reset();
        if (k.enabled)
            mcall_debug_enable((cluster_t)(1u << this_node));
        if (k.registered) {
            mcall_debug_var_t v = var("dbg_gate", &gate_canary, sizeof(gate_canary));
            ASSERT_EQ(mcall_debug_register_var(&v), 0);
        }
        // The closed gate is a path where no file exists.
        cli_set_developer_marker(k.marker ? marker.c_str() : "/nonexistent/DEVELOPER");
        // The same origin sends a set and a call, showing that both entry points pass through the
        // same gates.
        memreq r = set("dbg_gate", 99);
        ulvipc_msg_t msg = from(k.node, k.pid);
        status_t st = mcall_getsetval_inner(&msg, r.m.get());
        callreq c("startfunc_testfunc");
        ulvipc_msg_t cmsg = from(k.node, k.pid);
        status_t cst = mcall_callfunc_inner(&cmsg, &c.m);
        if (k.text == nullptr) {
            EXPECT_EQ(st, 0) << r.ertxt();
            EXPECT_EQ(gate_canary, 99u);
            EXPECT_EQ(cst, 0);
            // The built-in test function returns 42, so this value proves that it ran.
            EXPECT_EQ(c.m.cf_cf.cf_retval, 42u);
            continue;
        }
        EXPECT_EQ(st, TE_INVALID);
        EXPECT_EQ(r.ertxt(), k.text);
        EXPECT_EQ(gate_canary, 7u) << "a refused set writes nothing";
        // Zero means that the refusal came before an address was put into the request.
        EXPECT_EQ(r.m->gmv_val.gsmv_actual_address, 0u);
        // Without dbg_gate registered the call can differ from the set: in the row that lacks only
        // the name, the function still resolves and runs. The call is therefore compared only in
        // registered rows.
        if (k.registered) {
            EXPECT_EQ(cst, TE_INVALID);
            EXPECT_EQ(std::string(c.m.cf_hdr.mc_ertxt), k.text);
            EXPECT_EQ(c.m.cf_cf.cf_retval, 0u) << "a refused call runs nothing";
        }
    }
}

TEST_F(Debug, EnabledNodesAreAMask)
{
    // 0x5 has bits 0 and 2 set. It replaces the mask from SetUp instead of adding to it, which is
    // why node 1, allowed until now, is refused below.
    mcall_debug_enable((cluster_t)0x5);
    EXPECT_EQ(get("dbg_canary").serve(0), 0);
    EXPECT_EQ(get("dbg_canary").serve(2), 0);
    memreq r = get("dbg_canary");
    EXPECT_EQ(r.serve(1), TE_INVALID);
    EXPECT_EQ(r.ertxt(), "Debug access is not allowed from node 1");
}

// The six get opcodes read; every other opcode that reaches the core is a
// set, refused on a variable registered read-only.
TEST_F(Debug, GetOpcodes)
{
    static qor_u64 fixed = 3;
    // The last argument registers the variable as read-only, so the outcome tells a get from a
    // set.
    mcall_debug_var_t v = var("dbg_fixed", &fixed, sizeof(fixed), 0);
    ASSERT_EQ(mcall_debug_register_var(&v), 0);
    const std::pair<mcops_e_t, bool> cases[] = {
        {MC_GETMEMVAL, true},   {MCNS_GETMEMVAL, true},       {MCTS_GETMEMVAL, true},
        {MCEM_GETMEMVAL, true}, {MCNET_GETMEMVAL, true},      {MC_TORLIK_GETMEMVAL, true},
        {MC_SETMEMVAL, false},  {MCNS_SETMEMVAL, false},      {MCTS_SETMEMVAL, false},
        {MCNS_CALLFUNC, false}, {MC_TORLIK_SETMEMVAL, false}, {MC_PING, false},
    };
    for (const auto &[op, is_get] : cases) {
        SCOPED_TRACE(mcall_opcode_to_str(op));
        memreq r(op, "dbg_fixed", 8, 1);
        // Every request carries 9, gets included, so an opcode wrongly handled as a set would show
        // up as a changed variable.
        r.value<qor_u64>(9);
        EXPECT_EQ(r.serve(), is_get ? 0 : TE_INVALID) << r.ertxt();
        EXPECT_EQ(r.ertxt(), is_get ? "" : "Given address range is not in writable address space");
        EXPECT_EQ(fixed, 3u);
    }
}

// ---- resolving ----

struct resolve_case {
    const char *symbol;
    qor_u32 size;
    long offset;      // into dbg_obj when served
    const char *text; // nullptr: served
};

TEST_F(Debug, Resolving)
{
    char addr_text[32];
    snprintf(addr_text, sizeof(addr_text), "%p", static_cast<void *>(dbg_obj));
    char addr_dec[32];
    snprintf(addr_dec, sizeof(addr_dec), "%llu", (unsigned long long)(uintptr_t)dbg_obj);
    // Offsets are read as hexadecimal, decimal or octal by their prefix: 0x10, 16 and 020 all give
    // 16, and 019 fails because 9 is no octal digit. The range must end within 64 bytes: 0x38 is
    // 56, and 56 + 8 = 64 fits, but 0x39 gives 65. The largest 64-bit offset would wrap to one
    // byte before the object and is refused as well.
    const resolve_case cases[] = {
        {"dbg_obj", 8, 0, nullptr},
        {"dbg_obj+0x10", 8, 16, nullptr},
        {"dbg_obj+16", 8, 16, nullptr},
        {"dbg_obj+020", 8, 16, nullptr},
        {"dbg_obj+0x38", 8, 56, nullptr},
        {"dbg_obj+0x39", 8, 0, "Given address range is not in readable address space"},
        {"dbg_obj+0x40", 1, 0, "Given address range is not in readable address space"},
        {"dbg_obj+0xffffffffffffffff", 1, 0, "Given address range is not in readable address space"},
        {"dbg_obj+12z", 8, 0, "Unable to resolve offset part of dbg_obj+12z"},
        {"dbg_obj+", 8, 0, "Unable to resolve offset part of dbg_obj+"},
        {"dbg_obj+-1", 8, 0, "Unable to resolve offset part of dbg_obj+-1"},
        {"dbg_obj+0x", 8, 0, "Unable to resolve offset part of dbg_obj+0x"},
        {"dbg_obj+019", 8, 0, "Unable to resolve offset part of dbg_obj+019"},
        {"nosuch+4", 8, 0, "Unable to resolve symbol part of nosuch+4: not a registered name"},
        {"0", 8, 0, "Cowardly refusing to dereference NULL pointer"},
        {"0x0", 8, 0, "Cowardly refusing to dereference NULL pointer"},
        {"nosuch", 8, 0, "Unable to resolve symbol nosuch: not a registered name"},
        {"system", 8, 0, "Unable to resolve symbol system: not a registered name"},
        {"dbg_canary_x", 8, 0, "Unable to resolve symbol dbg_canary_x: not a registered name"},
    };
    for (const resolve_case &k : cases) {
        SCOPED_TRACE(k.symbol);
        memreq r = get(k.symbol, k.size);
        status_t st = r.serve();
        if (k.text == nullptr) {
            EXPECT_EQ(st, 0) << r.ertxt();
            // The address reported back must be the base plus the offset, which a status of 0
            // alone would not show.
            EXPECT_EQ(r.actual(), dbg_obj + k.offset);
        } else {
            EXPECT_EQ(st, TE_INVALID);
            EXPECT_EQ(r.ertxt(), k.text);
        }
    }
    // An address given as text is not a name, whatever it points to.
    for (const char *text : {static_cast<const char *>(addr_text), static_cast<const char *>(addr_dec)}) {
        memreq r = get(text);
        EXPECT_EQ(r.serve(), TE_INVALID);
        EXPECT_EQ(r.ertxt(), std::string("Unable to resolve symbol ") + text + ": not a registered name");
    }
    // A name that fills its 64 bytes without a NUL.
    memreq r = get("dbg_obj");
    // Overwrites the NUL that the constructor wrote, filling the field to its last byte.
    memset(r.m->gmv_val.gsmv_symbol, 'a', GSMV_SYMBOL_LEN);
    EXPECT_EQ(r.serve(), TE_INVALID);
    EXPECT_EQ(r.ertxt(), "Name is not terminated within 64 bytes");
    callreq c("x");
    memset(c.m.cf_cf.cf_funcname, 'a', CF_FUNCNAME_LEN);
    EXPECT_EQ(c.serve(), TE_INVALID);
    EXPECT_STREQ(c.m.cf_hdr.mc_ertxt, "Name is not terminated within 64 bytes");
}

TEST_F(Debug, ResolveComplexSymbol)
{
    char ertxt[512] = "";
    // The last two arguments are the write flag and the length. From offset 16 there are 48 bytes
    // left of 64, so 48 resolves and 49 does not.
    EXPECT_EQ(resolve_complex_symbol("dbg_obj+0x10", ertxt, 1, 48), dbg_obj + 16);
    EXPECT_EQ(resolve_complex_symbol("dbg_obj+0x10", ertxt, 1, 49), nullptr);
    EXPECT_STREQ(ertxt, "Given address range is not in writable address space");
    // These hooks resolve without any registration by the test, so they are there after a reset,
    // and they are writable.
    EXPECT_EQ(resolve_complex_symbol("mcall_log_all", ertxt, 1, sizeof(int)), &mcall_log_all);
    EXPECT_EQ(resolve_complex_symbol("inject_fail_opcode_count", ertxt, 1, sizeof(int)),
              &inject_fail_opcode_count);
    // getpid is a real function in this process, yet it does not resolve: only the registry is
    // consulted, not the symbols of the program.
    EXPECT_EQ(resolve_complex_symbol("getpid", ertxt, 0, 1), nullptr);
    EXPECT_STREQ(ertxt, "Unable to resolve symbol getpid: not a registered name");
}

// ---- registry ----

qor_u32 tun_plain = 5, tun_fixed = 6;

TEST_F(Debug, Registry)
{
    // The third entry stays zeroed and ends the table.
    mkdef_t table[3] = {};
    table[0].mkd_addr = &tun_plain;
    strcpy(table[0].mkd_name, "tun_plain");
    table[1].mkd_addr = &tun_fixed;
    strcpy(table[1].mkd_name, "tun_fixed");
    // This set function is what marks a tunable as read-only; reading it still works, as the get
    // below shows.
    table[1].mkd_setfunc = qor_mkvar_rdonly;
    EXPECT_EQ(mcall_debug_register_mkdef(table), 0);
    EXPECT_EQ(set("tun_plain", 9, 4).serve(), 0);
    EXPECT_EQ(tun_plain, 9u);
    memreq fixed = set("tun_fixed", 9, 4);
    EXPECT_EQ(fixed.serve(), TE_INVALID);
    EXPECT_EQ(fixed.ertxt(), "Given address range is not in writable address space");
    EXPECT_EQ(tun_fixed, 6u);
    memreq g = get("tun_fixed", 4);
    EXPECT_EQ(g.serve(), 0);
    EXPECT_EQ(memcmp(g.m->gmv_val.gsmv_val, &tun_fixed, 4), 0);
    // Eight bytes would run past the 4-byte tunable into whatever lies behind it.
    memreq wide = get("tun_plain", 8);
    EXPECT_EQ(wide.serve(), TE_INVALID) << "a tunable is 32 bits";

    // The default hooks are set this way.
    EXPECT_EQ(set("inject_fail_opcode", 0x1234, 4).serve(), 0);
    EXPECT_EQ(inject_fail_opcode, 0x1234);
    // The hook is a global of this process, so it is put back before other tests run.
    inject_fail_opcode = 0;

    // One byte more than a request's name field: 64 characters and their NUL. Such a name could
    // not be sent with its terminator, so the longest usable one has 63.
    static char big[GSMV_SYMBOL_LEN + 1];
    memset(big, 'n', GSMV_SYMBOL_LEN);
    qor_u64 x = 0;
    // Each row breaks one rule. In dbg_badlist the element is 4 bytes, too small to hold an 8-byte
    // link; dbg_badlink gives a link offset of 8 with an element size of 0.
    const mcall_debug_var_t bad[] = {
        var("dbg_canary", &x, 8), // taken
        var(big, &x, 8),          // 64 characters
        var("", &x, 8),
        var("dbg_null", nullptr, 8),
        var("dbg_empty", &x, 0),
        {"dbg_badlist", &x, 8, 0, 4, 0}, // no room for the link
        {"dbg_badlink", &x, 8, 0, 0, 8}, // a link without a shape
    };
    for (const mcall_debug_var_t &b : bad)
        EXPECT_EQ(mcall_debug_register_var(&b), TE_INVALID) << (b.mdv_name ? b.mdv_name : "");
    // Function names must be unique too, and this one is taken by the built-in test function.
    EXPECT_EQ(mcall_debug_register_func("startfunc_testfunc", [](const qor_u64 *) -> qor_u64 { return 0; }),
              TE_INVALID);
    EXPECT_EQ(mcall_debug_register_func("dbg_nofunc", nullptr), TE_INVALID);
}

// ---- ranges ----

TEST_F(Debug, ObjectOverAnUnmappedPage)
{
    pages p(2);
    p.unmap(1);
    mcall_debug_var_t v = var("dbg_gone", p.at(1), 16);
    // Registration accepts the address without touching it. The missing page is found only when a
    // request is served, and then as an error text instead of a crash.
    ASSERT_EQ(mcall_debug_register_var(&v), 0);
    memreq g = get("dbg_gone");
    EXPECT_EQ(g.serve(), TE_INVALID);
    EXPECT_EQ(g.ertxt(), "Given address range is not in readable address space");
    memreq s = set("dbg_gone", 1);
    EXPECT_EQ(s.serve(), TE_INVALID);
    EXPECT_EQ(s.ertxt(), "Given address range is not in writable address space");
}

// 40 bytes whose last 8 lie on an unmapped page: 4 x 8 checks 32 bytes, a
// string 1 byte (and then the string up to its NUL).
TEST_F(Debug, RangeIsSizeTimesCountOrOneForAString)
{
    pages p(2);
    p.unmap(1);
    // The object starts 32 bytes before the unmapped page, so of its 40 registered bytes the last
    // 8 cannot be read.
    char *obj = p.at(1) - 32;
    memset(obj, 0, 32);
    mcall_debug_var_t v = var("dbg_edge", obj, 40);
    ASSERT_EQ(mcall_debug_register_var(&v), 0);
    EXPECT_EQ(get("dbg_edge", 8, 4).serve(), 0);
    // 5 x 8 = 40 bytes lie within the registered object, so it is the check of the memory itself
    // that refuses here.
    memreq five = get("dbg_edge", 8, 5);
    EXPECT_EQ(five.serve(), TE_INVALID);
    EXPECT_EQ(five.ertxt(), "Given address range is not in readable address space");

    // Size 0 asks for a string. Offset 31 is the last mapped byte and holds a NUL, so the string
    // ends just in time.
    memreq str = get("dbg_edge+31", 0, 1);
    EXPECT_EQ(str.serve(), 0) << str.ertxt();
    EXPECT_EQ(str.m->gmv_val.gsmv_val[0], '\0');
    // With the NUL gone the one-byte range still passes, and the walk to the end of the string is
    // what meets the unmapped page.
    obj[31] = 'A';
    memreq unended = get("dbg_edge+31", 0, 1);
    EXPECT_EQ(unended.serve(), TE_INVALID) << "its NUL would lie on the unmapped page";
    EXPECT_EQ(unended.ertxt(), "Given address range is not in readable address space");
}

TEST_F(Debug, ReadOnlyMemoryRegisteredWritable)
{
    pages p(1);
    memcpy(p.at(0), "ABCDEFGH", 8);
    p.read_only(0);
    // The registry says writable and the page says read-only. Both must agree, so the get succeeds
    // and the set is refused before it faults.
    mcall_debug_var_t v = var("dbg_ro", p.at(0), 8);
    ASSERT_EQ(mcall_debug_register_var(&v), 0);
    memreq g = get("dbg_ro");
    EXPECT_EQ(g.serve(), 0);
    EXPECT_EQ(memcmp(g.m->gmv_val.gsmv_val, "ABCDEFGH", 8), 0);
    memreq s = set("dbg_ro", 0);
    EXPECT_EQ(s.serve(), TE_INVALID);
    EXPECT_EQ(s.ertxt(), "Given address range is not in writable address space");
    // A string set takes its length from the text and not from the size, so it is tried separately
    // from the plain set.
    memreq str = memreq(MCNS_SETMEMVAL, "dbg_ro", 0, 1);
    strcpy(str.m->gmv_val.gsmv_val, "x");
    EXPECT_EQ(str.serve(), TE_INVALID);
    EXPECT_EQ(memcmp(p.at(0), "ABCDEFGH", 8), 0);
}

// The engine's own check keeps a string set inside its object: the
// resolved range is one byte, the string is longer than the object.
TEST_F(Debug, EngineChecksWhatItTouches)
{
    // The registered 8 bytes sit between 8 dots in front and 16 behind; a write outside the object
    // would replace some of them.
    static char around[32];
    memset(around, '.', sizeof(around));
    mcall_debug_var_t v = var("dbg_short", around + 8, 8);
    ASSERT_EQ(mcall_debug_register_var(&v), 0);
    memreq s(MCNS_SETMEMVAL, "dbg_short", 0, 1);
    // 16 characters and a NUL need 17 bytes, while the object has 8. The refusal must come before
    // the first byte is written, as the comparison of all 32 bytes shows.
    strcpy(s.m->gmv_val.gsmv_val, "0123456789abcdef");
    EXPECT_EQ(s.serve(), TE_INVALID);
    EXPECT_EQ(s.ertxt(), "Given address range is not in writable address space");
    EXPECT_EQ(std::string(around, 32), std::string(32, '.'));
    memreq fits(MCNS_SETMEMVAL, "dbg_short", 0, 1);
    // Seven characters and the NUL fill the object exactly, so the largest string that fits is
    // accepted.
    strcpy(fits.m->gmv_val.gsmv_val, "0123456");
    EXPECT_EQ(fits.serve(), 0) << fits.ertxt();
    EXPECT_EQ(std::string(around, 32), std::string(8, '.') + "0123456" + '\0' + std::string(16, '.'));

    // Without a request in progress the check admits registered objects alone.
    char ertxt[512] = "";
    EXPECT_EQ(mcall_debug_engine_check(around + 8, 8, 1, ertxt), 0);
    // The object covers bytes 8 to 15 of the array. Nine bytes run one past its end, and the start
    // of the array lies before it.
    EXPECT_EQ(mcall_debug_engine_check(around + 8, 9, 0, ertxt), TE_INVALID);
    EXPECT_EQ(mcall_debug_engine_check(around, 1, 0, ertxt), TE_INVALID);
}

// ---- sizes ----

TEST_F(Debug, SizeTimesCountInSixtyFourBits)
{
    // As large as the limit itself, so the biggest allowed request is not refused for leaving the
    // object.
    static char big[GSMV_MAX_BYTES];
    mcall_debug_var_t v = var("dbg_big", big, sizeof(big));
    ASSERT_EQ(mcall_debug_register_var(&v), 0);
    // The first two products are the ones that matter for the width of the arithmetic: cut to 32
    // bits they would be 8 and 0 and pass the limit.
    struct {
        qor_u32 size, count;
        bool served;
    } cases[] = {
        {8, 0x20000001u, false}, // 0x100000008 bytes: 8 in 32 bits
        {4, 0x40000000u, false}, // 0x100000000: 0 in 32 bits
        {1, GSMV_MAX_BYTES + 1, false}, {1, GSMV_MAX_BYTES, true}, {8, GSMV_MAX_BYTES / 8, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.size) + " x " + std::to_string(k.count));
        memreq r = get("dbg_big", k.size, k.count);
        if (k.served) {
            EXPECT_EQ(r.serve(), 0) << r.ertxt();
            continue;
        }
        EXPECT_EQ(r.serve(), TE_INVALID);
        EXPECT_EQ(r.ertxt(), "Too many values at once (max 131072 bytes)");
        EXPECT_EQ(r.m->gmv_val.gsmv_actual_address, 0u) << "refused before resolving";
    }
    memreq wrong = get("dbg_big");
    // A length that is 8 too short is refused, 132312 - 8 = 132304, and the text gives both
    // numbers. The call request below is likewise 8 short of its 1352.
    wrong.m->gmv_hdr.mc_size -= 8;
    EXPECT_EQ(wrong.serve(), TE_INVALID);
    EXPECT_NE(wrong.ertxt().find("length was 132304 and should be 132312"), std::string::npos)
        << wrong.ertxt();
    callreq c("startfunc_testfunc");
    c.m.cf_hdr.mc_size = 1344;
    EXPECT_EQ(c.serve(), TE_INVALID);
    EXPECT_NE(std::string(c.m.cf_hdr.mc_ertxt).find("length was 1344 and should be 1352"), std::string::npos);
}

// ---- the call ----

qor_u64 sum_args(const qor_u64 a[CF_NARGS])
{
    qor_u64 s = 0;
    for (int i = 0; i < CF_NARGS; i++)
        s = s * 3 + a[i];
    return s;
}

TEST_F(Debug, Call)
{
    callreq c("startfunc_testfunc", {1, 2, 3, 4});
    // The test function prints its first four arguments, so the output shows that they arrived.
    testing::internal::CaptureStdout();
    status_t st = c.serve();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(st, 0);
    EXPECT_EQ(c.m.cf_cf.cf_retval, 42u);
    // Searching backwards from position 0 tests only whether the output starts with this text; the
    // audit line may follow it.
    EXPECT_EQ(out.rfind("startfunc_testfunc: 1 2 3 4\n", 0), 0u) << out;

    // Sixteen arguments in order.
    ASSERT_EQ(mcall_debug_register_func("dbg_sum", sum_args), 0);
    std::vector<qor_u64> args(CF_NARGS);
    for (int i = 0; i < CF_NARGS; i++)
        args[i] = (qor_u64)i + 1;
    callreq s("dbg_sum", args);
    EXPECT_EQ(s.serve(), 0);
    // The expected value comes from calling the same function directly on the same 16 numbers.
    EXPECT_EQ(s.m.cf_cf.cf_retval, sum_args(args.data()));

    // Function names must match exactly. They take no offset, a trailing space is not trimmed, and
    // a C library function such as system is not found; only "0" has a text of its own.
    for (const char *name : {"system", "0", "dbg_sum+0", "startfunc_testfunc "}) {
        SCOPED_TRACE(name);
        callreq r(name);
        EXPECT_EQ(r.serve(), TE_INVALID);
        std::string want = strcmp(name, "0") == 0
                               ? "Cowardly refusing to dereference NULL pointer"
                               : std::string("Unable to resolve symbol ") + name + ": not a registered name";
        EXPECT_EQ(std::string(r.m.cf_hdr.mc_ertxt), want);
    }
}

// ---- lists ----

class DebugList : public Debug {
protected:
    // Does not divide the 131072-byte limit evenly, so the tests show that a list stops after a
    // whole element.
    static constexpr qor_u32 elem = 100;
    // n elements of 100 bytes, each linked at offset 0 to the next; the
    // last to `last_to` (an index, or -1 for the end).
    char *chain(size_t n, long last_to)
    {
        // Refilling the vector may move it, so a list registered from an earlier chain must not be
        // used after another call.
        store.assign(n * elem + 8, 0);
        char *base = store.data();
        for (size_t i = 0; i < n; i++) {
            char *e = base + i * elem;
            // The bytes after the link are filled with a nonzero value taken from the index, so
            // neighbouring elements differ: element 0 holds 1s and element 1 holds 2s.
            memset(e + 8, (int)(i % 250) + 1, elem - 8);
            // For the last element, chain(3, 0) links element 2 back to element 0, and -1 stores a
            // null link.
            char *next = i + 1 < n ? e + elem : last_to < 0 ? nullptr : base + last_to * elem;
            memcpy(e, &next, sizeof(next));
        }
        return base;
    }
    void register_list(char *head)
    {
        // The object registered is the first element alone, read-only, with elements of 100 bytes
        // linked at offset 0. The others are reached only by following links.
        mcall_debug_var_t v = {"dbg_list", head, elem, 0, elem, 0};
        ASSERT_EQ(mcall_debug_register_var(&v), 0);
    }
    std::vector<char> store;
};

TEST_F(DebugList, StopsAtTheCap)
{
    // 2000 elements are more than one reply can hold, so the limit is reached before the null
    // link.
    register_list(chain(2000, -1));
    memreq r(MCNS_GETMEMVAL, "dbg_list", elem, 1, GSMV_LIST);
    ASSERT_EQ(r.serve(), 0) << r.ertxt();
    // 131072 / 100 leaves 1310 whole elements, 131000 bytes; the remaining 72 bytes stay unused.
    // On return the count is in bytes, not elements.
    EXPECT_EQ(r.m->gmv_val.gsmv_count, 1310u * elem);
    // Index 1309 is the last element copied. The comparison skips its 8-byte link and checks the
    // filled part.
    EXPECT_EQ(memcmp(r.m->gmv_val.gsmv_val + 1309 * elem + 8, store.data() + 1309 * elem + 8, elem - 8), 0);
}

TEST_F(DebugList, CyclicListEndsAtTheCap)
{
    // The three elements form a ring without a null link, so the size limit is the only thing that
    // ends the walk.
    register_list(chain(3, 0));
    memreq r(MCNS_GETMEMVAL, "dbg_list", elem, 1, GSMV_LIST);
    ASSERT_EQ(r.serve(), 0) << r.ertxt();
    EXPECT_EQ(r.m->gmv_val.gsmv_count, 1310u * elem);
}

TEST_F(DebugList, EndsAtNullAndAtAnUnreadableLink)
{
    register_list(chain(5, -1));
    memreq r(MCNS_GETMEMVAL, "dbg_list", elem, 1, GSMV_LIST);
    ASSERT_EQ(r.serve(), 0);
    EXPECT_EQ(r.m->gmv_val.gsmv_count, 5u * elem);

    pages p(1);
    p.unmap(0);
    char *gone = p.at(0);
    // The null link of the fifth element now leads to an unmapped page. The list needs no new
    // registration, since the elements stayed in place.
    memcpy(store.data() + 4 * elem, &gone, sizeof(gone));
    memreq bad(MCNS_GETMEMVAL, "dbg_list", elem, 1, GSMV_LIST);
    EXPECT_EQ(bad.serve(), TE_INVALID);
    EXPECT_EQ(bad.ertxt(), "Given address range is not in readable address space");
    // Even on failure the count covers the five elements read before the bad link.
    EXPECT_EQ(bad.m->gmv_val.gsmv_count, 5u * elem);
}

TEST_F(DebugList, OnlyOnAVariableWithThatShape)
{
    register_list(chain(2, -1));
    memreq plain(MCNS_GETMEMVAL, "dbg_obj", 8, 1, GSMV_LIST);
    EXPECT_EQ(plain.serve(), TE_INVALID);
    EXPECT_EQ(plain.ertxt(), "dbg_obj is not registered as a list");
    // The request has to repeat the registered shape; 50-byte steps through 100-byte elements are
    // refused, and the text states the right shape.
    memreq other(MCNS_GETMEMVAL, "dbg_list", 50, 1, GSMV_LIST, 0);
    EXPECT_EQ(other.serve(), TE_INVALID);
    EXPECT_EQ(other.ertxt(), "dbg_list is a list of 100-byte elements linked at 0");
    memreq dl(MCNS_GETMEMVAL, "dbg_obj", 8, 1, GSMV_ULVDLIST);
    EXPECT_EQ(dl.serve(), TE_INVALID);
    // Lists can be read but not set.
    memreq set(MCNS_SETMEMVAL, "dbg_list", elem, 1, GSMV_LIST);
    EXPECT_EQ(set.serve(), TE_INVALID);
}

TEST_F(DebugList, DoublyLinkedList)
{
    struct item {
        qor_u64 value;
        ulv_dlist_t link;
    };
    // The head is a bare link and not an item, so the walk must leave it out of the reply.
    static ulv_dlist_t head;
    static item items[3];
    dlist_init(&head);
    for (qor_u64 i = 0; i < 3; i++) {
        items[i].value = 100 + i;
        dlist_add_back(&head, &items[i].link);
    }
    // The link is not at the start of an item, so its offset is registered too; the walk subtracts
    // it from a link's address to find the item.
    mcall_debug_var_t v = {"dbg_dlist", &head, sizeof(head), 0, sizeof(item), offsetof(item, link)};
    ASSERT_EQ(mcall_debug_register_var(&v), 0);
    memreq r(MCNS_GETMEMVAL, "dbg_dlist", sizeof(item), 1, GSMV_ULVDLIST, offsetof(item, link));
    ASSERT_EQ(r.serve(), 0) << r.ertxt();
    // Exactly three items, in bytes: a copied head would make it four.
    ASSERT_EQ(r.m->gmv_val.gsmv_count, 3 * sizeof(item));
    qor_u64 third;
    memcpy(&third, r.m->gmv_val.gsmv_val + 2 * sizeof(item), 8);
    // Items were added at the back with values 100, 101 and 102, so the third must be 102 if the
    // order is kept.
    EXPECT_EQ(third, 102u);
}

// ---- audit ----

struct audit_case {
    const char *what;
    // Builds and serves a fresh request when run, so that its output falls inside the capture.
    std::function<status_t()> request;
    const char *line;
};

// Stored events of node 1 after seq: their type, class, severity and text.
std::vector<std::string> events_since(const qorsim::SimCluster &c, long long *seq)
{
    std::string j = c.ctl("event list 1 --since " + std::to_string(*seq) + " --data");
    std::vector<std::string> out;
    for (size_t at = j.find("{\"seq\":"); at != std::string::npos; at = j.find("{\"seq\":", at + 1)) {
        // Cuts each event at the first closing brace, which works only while an event has no
        // nested object.
        std::string one = j.substr(at, j.find('}', at) - at + 1);
        // Leaves seq at the last event listed, so the next call returns only newer ones.
        qorsim::json_int(one, "seq", seq);
        out.push_back(one);
    }
    return out;
}

TEST_F(Debug, OneAuditLineAndEventPerRequest)
{
    long long seq = 0;
    // The cluster keeps the events of earlier tests in the suite, so this first call just moves
    // seq past them.
    events_since(*cluster, &seq);
    // The rows cover served and refused requests. The line for a set has no field for the value,
    // and a newline in a name appears as \x0a both in the symbol and in the error text, so it
    // cannot break the line.
    const audit_case cases[] = {
        {"a get served", [] { return get("dbg_canary").serve(); },
         "Debug MCNS_GETMEMVAL from node=1 pid=4242 symbol=\"dbg_canary\" style=0 offset=0 size=8 count=1 "
         "(Status TE_PASS)"},
        {"a set served, its value not shown", [] { return set("dbg_canary", 0x5345435245540000ull).serve(); },
         "Debug MCNS_SETMEMVAL from node=1 pid=4242 symbol=\"dbg_canary\" style=0 offset=0 size=8 count=1 "
         "(Status TE_PASS)"},
        {"refused at the origin", [] { return get("dbg_canary").serve(0); },
         "Debug MCNS_GETMEMVAL from node=0 pid=4242 symbol=\"dbg_canary\" style=0 offset=0 size=8 count=1 "
         "(Status TE_INVALID)\n"
         "  Error message: Debug access is not allowed from node 0"},
        {"refused by name, escaped", [] { return memreq(MCTS_SETMEMVAL, "a\nb", 4, 2).serve(); },
         "Debug MCTS_SETMEMVAL from node=1 pid=4242 symbol=\"a\\x0ab\" style=0 offset=0 size=4 count=2 "
         "(Status TE_INVALID)\n  Error message: Unable to resolve symbol a\\x0ab: not a registered name"},
        {"a call",
         [] {
             return callreq("startfunc_testfunc", {1, 2, 3, 4}).serve();
         },
         "Debug MCNS_CALLFUNC from node=1 pid=4242 function=\"startfunc_testfunc\" (Status TE_PASS)"},
    };
    for (const audit_case &k : cases) {
        SCOPED_TRACE(k.what);
        testing::internal::CaptureStdout();
        k.request();
        std::string out = testing::internal::GetCapturedStdout();
        // Skips whatever was printed before the audit line, such as the test function's own
        // output. Nothing may follow it, as the rest of the capture is compared whole.
        size_t at = out.find("Debug ");
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.substr(at), std::string(k.line) + "\n");
        std::vector<std::string> ev = events_since(*cluster, &seq);
        // A refused request is recorded just like a served one, and neither leaves more than one
        // event.
        ASSERT_EQ(ev.size(), 1u);
        long long type = 0, cls = 0, sev = 0, len = 0;
        qorsim::json_int(ev[0], "type", &type);
        qorsim::json_int(ev[0], "class", &cls);
        qorsim::json_int(ev[0], "severity", &sev);
        qorsim::json_int(ev[0], "len", &len);
        EXPECT_EQ(type, 29);
        EXPECT_EQ(cls, 256);
        EXPECT_EQ(sev, 5);
        // The event carries the same text as the printed line, with its NUL, on top of a fixed 48
        // bytes.
        EXPECT_EQ(len, 48 + (long long)strlen(k.line) + 1);
    }
}

} // namespace
