// Server side of management calls without a cluster: the length check,
// the array and nested reply builders, the show-reply accessors, the
// request origin, the opcode names and the handler-pool monitor.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cli_seam.h"
#include "qor_mcall_log.h"
#include "qor_mcall_mon.h"
#include "qor_mcall_server.h"
#include "qor_node_utils.h"
#include "qor_mcall_show.h"
#include "qor_ipcmsg.h"
#include "qor_print.h"
#include "qor_test_death.h"
#include "qor_test_tmp.h"
#include "qor_test_death.h"
#include "thdpool_seam.h"

namespace {

// Gives the tests a header pointer to a new call of the given total size; each test frees it with
// mcall_free.
mcall_t *new_call(qor_u32 op, size_t size)
{
    return static_cast<mcall_t *>(mcall_alloc(op, size));
}

TEST(McallInvlen, LengthThenTotal)
{
    struct row {
        qor_u32 size, bufsize, length, rc;
        const char *text;
    } rows[] = {
        {1200, 1216, 1200, 0, ""},
        {1200, 1199, 1200, 1, "Internal error: Command 464 total was 1199 and should be at least 1200\n"},
        {1201, 1216, 1200, 1, "Internal error: Command 464 length was 1201 and should be 1200\n"},
        {1201, 1000, 1200, 1, "Internal error: Command 464 length was 1201 and should be 1200\n"},
    };
    for (const row &r : rows) {
        // The buffer is 1216 bytes in every row; only the two header fields change, so the check
        // is seen to work from what the header states.
        mcall_t *h = new_call(MC_SYSCLOCK, 1216);
        h->mc_size = r.size;
        h->mc_bufsize = r.bufsize;
        // The length must match exactly, while the total only has to be large enough: 1216 passes
        // for 1200. The last row breaks both rules and gets the length message, which shows that
        // the length is compared first.
        EXPECT_EQ(mcall_invlen(h, r.length), r.rc) << r.size << "/" << r.bufsize;
        EXPECT_STREQ(h->mc_ertxt, r.text);
        mcall_free(h);
    }
}

// A failed handler's missing text: "Error code N" outside developer mode,
// a stop in it; a text already set stays.
TEST(McallMissingText, ErrorCodeOrTheDeveloperStop)
{
    log_message_init();
    mcall_t *h = new_call(MC_VERSIONS, sizeof(mcall_t));
    snprintf(h->mc_ertxt, sizeof(h->mc_ertxt), "kept");
    mcall_fill_missing_ertxt(h, 150);
    EXPECT_STREQ(h->mc_ertxt, "kept");
    // An empty first character is what counts as a missing text.
    h->mc_ertxt[0] = '\0';
    mcall_fill_missing_ertxt(h, 150);
    EXPECT_STREQ(h->mc_ertxt, "Error code 150\n");
    std::string marker = qor_test_tmp_template("devmark");
    // mkstemp rewrites the template in place, so marker then holds the real path; the file itself
    // stays empty.
    int fd = mkstemp(marker.data());
    ASSERT_GE(fd, 0);
    close(fd);
    h->mc_ertxt[0] = '\0';
    // The marker is set inside the statement that is expected to panic, so developer mode starts
    // only there and the unlink and free below still run in normal mode.
    EXPECT_QOR_PANIC(
        {
            cli_set_developer_marker(marker.c_str());
            mcall_fill_missing_ertxt(h, 7);
        },
        "Error string was not set for mcall with opcode 467, error code is 7");
    unlink(marker.c_str());
    mcall_free(h);
}

TEST(McallUnsupported, TextAndStatus)
{
    mcall_t *h = new_call(MC_VERSIONS, sizeof(mcall_t));
    EXPECT_EQ(mcall_unsupported(&h), 8);
    EXPECT_STREQ(h->mc_ertxt, "This call is not supported.");
    mcall_free(h);
}

// 8-byte elements: 10, 20, ... while 8 x room <= 1,000,000 (the last
// doubling from 81920 to 163840 elements), then 125,000 more each time;
// the contents survive every reallocation.
TEST(McallReply, GrowthDoublesThenAddsAMillionBytes)
{
    mcall_t *h = new_call(MC_VERSIONS, sizeof(mcall_t));
    reply_data_t p;
    // The fixed part is the bare header and elements are 8 bytes; room for ten of them makes the
    // buffer 80 bytes larger than the header.
    init_reply(&h, &p, sizeof(mcall_t), 8);
    EXPECT_EQ(p.capacity, 10u);
    EXPECT_EQ(h->mc_bufsize, sizeof(mcall_t) + 80);
    std::vector<qor_u32> rooms = {p.capacity};
    const qor_u32 n = 600000;
    for (qor_u32 i = 0; i < n; i++) {
        // The caller has to grow a full reply before it writes the next element; at count ==
        // capacity the next write would land past the buffer.
        if (p.count == p.capacity) {
            // Growing may move the buffer, so h is passed by address and the element's place is
            // worked out again from h on each round.
            grow_reply(&h, &p);
            rooms.push_back(p.capacity);
            EXPECT_EQ(h->mc_bufsize, sizeof(mcall_t) + 8ull * p.capacity);
        }
        qor_u64 v = i * 3ull;
        // Elements start 1148 bytes into the buffer, which is no multiple of 8, so they are copied
        // bytewise and not assigned through a qor_u64 pointer.
        memcpy(reinterpret_cast<char *>(h) + p.request_size + 8ull * p.count, &v, 8);
        p.count++;
    }
    std::vector<qor_u32> want;
    for (qor_u32 c = 10; c <= 163840; c *= 2)
        want.push_back(c);
    // Continues with 288840, 413840, 538840 and 663840, the first room that holds all 600000
    // elements. At 163840 elements the array already takes 1310720 bytes, so doubling has ended.
    for (qor_u32 c = 163840 + 125000; want.back() < n; c += 125000)
        want.push_back(c);
    EXPECT_EQ(rooms, want);
    qor_u32 count = 0;
    // data hands its first argument back as the result, stores the element count and sets mc_size
    // to the part in use, here 1148 + 4800000 = 4801148 bytes, while the buffer has room for more.
    EXPECT_EQ(data(5, &count, h, &p), 5);
    EXPECT_EQ(count, n);
    EXPECT_EQ(h->mc_size, sizeof(mcall_t) + 8ull * n);
    // A sample of 61 elements spread over the whole array, enough to cross each of the larger
    // reallocations.
    for (qor_u32 i = 0; i < n; i += 9973) {
        qor_u64 v;
        memcpy(&v, reinterpret_cast<char *>(h) + sizeof(mcall_t) + 8ull * i, 8);
        ASSERT_EQ(v, i * 3ull);
    }
    mcall_free(h);
}

TEST(McallReply, EmptyReplyAndFixedPart)
{
    mcall_t *h = new_call(MC_VERSIONS, 1200);
    // Marks the 52 bytes between the header and the end of the fixed part, so that a loss while
    // init_reply adds element room shows in the last byte.
    memset(reinterpret_cast<char *>(h) + sizeof(mcall_t), 0x5A, 1200 - sizeof(mcall_t));
    reply_data_t p;
    init_reply(&h, &p, 1200, 24);
    // Starts at 99 so that the zero below must have been written by data.
    qor_u32 count = 99;
    EXPECT_EQ(data(0, &count, h, &p), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(h->mc_size, 1200u);
    EXPECT_EQ(get_reply_size(&p), 1200u);
    EXPECT_EQ(static_cast<unsigned char>(reinterpret_cast<char *>(h)[1199]), 0x5A);
    mcall_free(h);
}

struct outer {
    qor_u32 tag;
    qor_u32 inner_count;
};

// Levels: outer elements of 8 bytes, inner elements of 16.  A, its inner
// elements (enough to grow the buffer), then B: the outer pointer is B,
// every element kept its contents across the growth, and the size counts
// every level.
TEST(McallNested, TwoLevelsAcrossAGrowth)
{
    mcall_t *h = new_call(MC_VERSIONS, sizeof(mcall_t));
    // The caller owns the per-level bookkeeping, and p only points to it, so levels has to live as
    // long as p is used.
    reply_data_t levels[2];
    size_t sizes[2] = {sizeof(outer), 16};
    nested_reply_data_t p = {levels, 2, 0, nullptr};
    init_nested_reply(&h, &p, sizeof(mcall_t), sizes);
    // Each level starts with room for ten elements: 1148 + 80 + 160 = 1388 bytes.
    EXPECT_EQ(p.bufsize, sizeof(mcall_t) + 10 * 8 + 10 * 16);
    EXPECT_EQ(h->mc_bufsize, p.bufsize);

    // Elements follow the 1148-byte header unaligned: copied, not cast.
    auto get_outer = [](const void *p) {
        outer o;
        memcpy(&o, p, sizeof(o));
        return o;
    };
    outer a = {0xA, 0};
    memcpy(fill_nested_element(&h, &p, 0), &a, sizeof(a));
    // More than the ten elements that the inner level has room for at first, so the buffer must
    // grow while A is still being filled.
    const int inner = 25;
    for (int i = 0; i < inner; i++) {
        qor_u64 e[2] = {100u + i, ~0ull};
        // The returned address is used at once and not kept, because the next fill may grow and
        // move the buffer.
        memcpy(fill_nested_element(&h, &p, 1), e, sizeof(e));
        a.inner_count++;
        // The count in A is maintained by the test, not by the builder. A's address is asked for
        // again after each fill, since the one from before may be stale.
        memcpy(outer_struct(&p, 1), &a, sizeof(a));
    }
    EXPECT_GT(levels[1].capacity, 10u);
    EXPECT_EQ(get_outer(outer_struct(&p, 1)).tag, 0xAu);
    EXPECT_EQ(h->mc_bufsize, p.bufsize);
    // The last inner element, addressed back from next_loc.
    qor_u64 v;
    // Index 24 of 25 lies 16 bytes before next_loc and index 0 lies 400 bytes before it, so both
    // ends of the run are checked: 124 and 100.
    memcpy(&v, get_nested_element(&h, &p, 1, inner, inner - 1), 8);
    EXPECT_EQ(v, 100u + inner - 1);
    memcpy(&v, get_nested_element(&h, &p, 1, inner, 0), 8);
    EXPECT_EQ(v, 100u);

    outer b = {0xB, 0};
    // B is appended behind A's inner elements, and from here on it is the current outer element
    // for level 1.
    void *b_at = fill_nested_element(&h, &p, 0);
    memcpy(b_at, &b, sizeof(b));
    EXPECT_EQ(outer_struct(&p, 1), b_at);
    // Levels are interleaved in the order of filling: A at offset 0 from here, its 25 inner
    // elements from 8 to 407, then B at 408.
    const char *base = reinterpret_cast<const char *>(h) + sizeof(mcall_t);
    EXPECT_EQ(get_outer(base).tag, 0xAu);
    EXPECT_EQ(get_outer(base).inner_count, unsigned(inner));
    for (int i = 0; i < inner; i++) {
        qor_u64 v;
        memcpy(&v, base + sizeof(outer) + 16 * i, 8);
        ASSERT_EQ(v, 100u + i);
    }
    qor_u32 count = 0;
    EXPECT_EQ(nested_data(0, &count, h, &p), 0);
    // Only the outermost elements are counted, so the result is 2 and not 27; a reader finds the
    // inner ones through inner_count.
    EXPECT_EQ(count, 2u);
    // 1148 + 16 + 400 = 1564 bytes, without the unused room in the buffer.
    EXPECT_EQ(h->mc_size, sizeof(mcall_t) + 2 * sizeof(outer) + inner * 16);
    mcall_free(h);
}

TEST(McallNestedDeath, Misuse)
{
    // The threadsafe style runs each death statement in a newly executed process, which does not
    // depend on what threads exist in this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mcall_t *h = new_call(MC_VERSIONS, sizeof(mcall_t));
    reply_data_t levels[2];
    size_t sizes[2] = {8, 8};
    nested_reply_data_t p = {levels, 2, 0, nullptr};
    init_nested_reply(&h, &p, sizeof(mcall_t), sizes);
    // With two levels the valid numbers are 0 and 1, so 2 is the first one past the end.
    EXPECT_QOR_PANIC(fill_nested_element(&h, &p, 2), "n >= 0 && n < p->levels");
    // Level 0 is the outermost and has nothing around it.
    EXPECT_QOR_PANIC(outer_struct(&p, 0), "n >= 1 && n < p->levels");
    // Nothing has been filled yet, so the count is 0 and even index 0 is out of range.
    EXPECT_QOR_PANIC(get_nested_element(&h, &p, 0, 0, 0), "d->count > idx");
    mcall_t *other = h;
    reply_data_t flat;
    // flat is set up from sizes alone and never tied to a buffer, so growing it with this header
    // must stop instead of reallocating a buffer that flat does not describe.
    init_reply_data_t(&flat, sizeof(mcall_t), 8);
    EXPECT_QOR_PANIC(grow_reply(&other, &flat), "\\*hdr == p->buffer");
    mcall_free(h);
}

// Accessors: NULL for no reply, an index at or past the count, and a
// record that would end past mc_size; records follow the filter.
TEST(McallShow, RecordsAfterTheFilterWithinTheReply)
{
    const qor_u32 filter = 12, count = 3;
    size_t size = SHOWLD_RECORDS_AT + filter + count * sizeof(ldsk_t);
    auto *r = static_cast<showld_t *>(mcall_alloc(MCLD_SHOW, size));
    r->showld_count = count;
    r->showld_filter_size = filter;
    for (qor_u32 i = 0; i < count; i++) {
        ldsk_t l = {};
        l.l_id = 40 + i;
        // The 12 filter bytes come before the records, so record i sits at SHOWLD_RECORDS_AT + 12
        // + i * sizeof(ldsk_t); it is copied there without relying on its alignment.
        memcpy(reinterpret_cast<char *>(r) + SHOWLD_RECORDS_AT + filter + i * sizeof(ldsk_t), &l, sizeof(l));
    }
    EXPECT_EQ(getldobj(nullptr, 0), nullptr);
    ASSERT_NE(getldobj(r, 2), nullptr);
    EXPECT_EQ(getldobj(r, 2)->l_id, 42u);
    EXPECT_EQ(getldobj(r, 3), nullptr);
    EXPECT_EQ(getldobj(r, -1), nullptr);
    // One byte less cuts only into the last record: index 2 is now refused although the count
    // still allows it, and index 1 is still returned.
    r->showld_hdr.mc_size -= 1; // the last record no longer fits
    EXPECT_EQ(getldobj(r, 2), nullptr);
    EXPECT_NE(getldobj(r, 1), nullptr);
    r->showld_count = 0x7FFFFFFF; // a count the reply cannot hold
    // This index passes the comparison with the count, so only the bound from mc_size can reject
    // it.
    EXPECT_EQ(getldobj(r, 1000000), nullptr);
    mcall_free(r);

    auto *v = static_cast<showvlun_t *>(mcall_alloc(MCVL_SHOW, SHOWVLUN_RECORDS_AT + sizeof(vluninfo_t)));
    v->showvlun_count = 1;
    // Here the record starts right at SHOWVLUN_RECORDS_AT, with no filter size added, unlike the
    // two other accessors.
    EXPECT_EQ(reinterpret_cast<char *>(getvlunobj(v, 0)), reinterpret_cast<char *>(v) + SHOWVLUN_RECORDS_AT);
    EXPECT_EQ(getvlunobj(v, 1), nullptr);
    mcall_free(v);
    auto *vv = static_cast<showvv_t *>(mcall_alloc(MCVV_SHOW, SHOWVV_RECORDS_AT + 4 + sizeof(vvol_t)));
    vv->showvv_count = 1;
    vv->showvv_filter_size = 4;
    EXPECT_EQ(reinterpret_cast<char *>(getvvolobj(vv, 0)),
              reinterpret_cast<char *>(vv) + SHOWVV_RECORDS_AT + 4);
    mcall_free(vv);
}

TEST(McallShow, SpaceOfBaseAndSnapshotVolumes)
{
    vvol_t v = {};
    v.v_l3stats.vlsi_cspace = 1000;
    v.v_l3stats.vlsi_base.vls_uvl3_delta = 100;
    for (int i = 0; i < VV_L3_DELTAS; i++)
        v.v_l3stats.vlsi_delta[i].vls_uvl3_delta = i + 1; // 36 in all
    v.v_l3stats.vlsi_ts = 1234567;
    spcvv_drec_t rec = {};
    rec.spcvv_info.space_logical = 77;
    v.v_parent = VV_NO_PARENT;
    // With no parent the whole committed space counts as unshared, and the deltas play no part.
    spcvv_update(&v, &rec);
    EXPECT_EQ(rec.spcvv_info.space_unshared, 1000);
    EXPECT_EQ(rec.spcvv_info.space_shared, 0);
    EXPECT_EQ(rec.spcvv_info.space_committed, 1000);
    EXPECT_EQ(rec.spcvv_info.space_updated_at, 1234567);
    v.v_parent = 5;
    spcvv_update(&v, &rec);
    // A volume with a parent owns only its deltas, 100 + 36 = 136; the remaining 1000 - 136 = 864
    // is shared. The same record is used twice, so the earlier values must be overwritten while
    // space_logical keeps its 77.
    EXPECT_EQ(rec.spcvv_info.space_unshared, 136);
    EXPECT_EQ(rec.spcvv_info.space_shared, 864);
    EXPECT_EQ(rec.spcvv_info.space_logical, 77);
}

// The origin comes from the descriptor the interconnect fills, never from
// the caller id or privileges that the request claims.
TEST(McallOrigin, DescriptorNotClaim)
{
    mcall_t *forged = new_call(MC_SYSCLOCK, sizeof(sysclock_t));
    // The header claims the system caller and its domains, the strongest claim this test can make,
    // to show that it changes neither outcome below.
    strcpy(forged->mc_callerid, MC_SYS_CALLERID);
    forged->mc_domain_info = sys_domains;
    ulvipc_msg_t m = {};
    m.msg_src_nid = 2;
    m.msg_src_pid = 4242;
    mcall_origin_t o;
    EXPECT_EQ(mcall_request_origin(&m, &o), 0);
    EXPECT_EQ(o.mo_node, 2);
    EXPECT_EQ(o.mo_pid, 4242u);
    EXPECT_TRUE(o.mo_privileged);
    // The two functions report success in opposite ways: the sender check returns 1 to accept,
    // mcall_request_origin returns 0. A caller that mixes them up would accept what should be
    // refused.
    EXPECT_EQ(mcall_origin_sender_check(&m, forged), 1);
    m.msg_src_nid = 200; // names no node: refused whatever the header claims
    EXPECT_EQ(mcall_request_origin(&m, &o), 1);
    // The same struct held true from the first lookup, so a failed lookup has to clear it.
    EXPECT_FALSE(o.mo_privileged);
    EXPECT_EQ(mcall_origin_sender_check(&m, forged), 0);
    mcall_free(forged);
}

TEST(McallNames, OpcodeTextsAndTable)
{
    EXPECT_STREQ(mcall_opcode_to_str((mcops_e_t)0), "MC_FIRST");
    EXPECT_STREQ(mcall_opcode_to_str((mcops_e_t)1), "MC_FIRST");
    // 909 is the table's last row and has an empty text there, yet the function answers "MC_FIRST"
    // for it, as it does for 0.
    EXPECT_STREQ(mcall_opcode_to_str((mcops_e_t)909), "MC_FIRST");
    EXPECT_STREQ(mcall_opcode_to_str(MC_SYSCLOCK), "MC_SYSCLOCK");
    EXPECT_EQ(last_mcall_ix, 908u);
    struct row {
        qor_u32 op;
        int log;
        log_mcall_proc_t *fn;
        const char *str;
    } rows[] = {
        {1, 0, log_invalid, "MC_FIRST"},
        {3, 0, log_default, "MC_PING"},
        {306, 0, log_default, "MC_UNASSIGNED_306"},
        {459, 1, log_invalid, "MC_MANGLER_FILLER1"},
        {463, 0, log_invalid, "MC_MCALLHDLR_FIRST"},
        {869, 0, log_default, "MCALL_NETC0_FIRST"},
        {904, 0, log_default, "MCALL_NETC7_FIRST"},
        {908, 0, log_invalid, "MCALL_NETC7_LAST"},
        {909, 0, log_invalid, ""},
    };
    for (const row &r : rows) {
        // Opcodes start at 1 and the table at 0, so opcode 1 is row 0 and opcode 909 is row 908,
        // which is last_mcall_ix.
        const mcall_xlat_t &x = mcall_xlat[r.op - 1];
        EXPECT_EQ(x.op, r.op);
        EXPECT_EQ(x.log, r.log) << r.op;
        EXPECT_EQ(x.log_fn, r.fn) << r.op;
        EXPECT_STREQ(x.str, r.str);
    }
    int rows_with_own = 0;
    // last_mcall_ix is itself a valid index, hence the <=; the loop visits all 909 rows.
    for (qor_u32 i = 0; i <= last_mcall_ix; i++)
        if (mcall_xlat[i].log_fn != log_default && mcall_xlat[i].log_fn != log_invalid)
            rows_with_own++;
    EXPECT_GT(rows_with_own, 100);
}

TEST(McallNames, DiagnosticStatusTexts)
{
    int n = 0;
    // The table ends with a row of code -1, which is not counted: 40 texts occupy rows 0 to 39 and
    // row 40 is the end mark, with the text "undefined".
    while (diagtexlat[n].tx_code != -1)
        n++;
    EXPECT_EQ(n, 40);
    EXPECT_STREQ(diagtexlat[1].tx_text, "TE_ACTIVE");
    EXPECT_EQ(diagtexlat[23].tx_code, 24);
    EXPECT_STREQ(diagtexlat[39].tx_text, "TE_ABORTED_NORETRY");
    EXPECT_STREQ(diagtexlat[40].tx_text, "undefined");
}

// ---- monitor ----

std::atomic<qor_u64> fake_ticks{0};
qor_u64 fake_clock()
{
    return fake_ticks.load();
}

struct busy_call {
    // The pool is given the address of the whole busy_call as work argument, and the monitor gets
    // the opcode from the request's context by way of it, so req has to stay the first member.
    mcall_process_req_t req = {};
    std::promise<void> started;
    std::shared_future<void> release;
};

void run_busy(void *p)
{
    auto *b = static_cast<busy_call *>(p);
    // Reports that the handler is running and then blocks, so the thread stays busy until the
    // fixture opens the gate.
    b->started.set_value();
    b->release.wait();
}

class McallMonitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the pool exists, so its threads never take a stamp from the real clock.
        qor_thdpool_set_clock(fake_clock);
        pool = qor_thdpool_create(4, 4, 1, 0, -1, "mcall_handler", nullptr, nullptr);
        release = gate.get_future().share();
        stats = static_cast<qor_thdpool_mstats_t *>(
            calloc(1, sizeof(qor_thdpool_mstats_t) + 8 * sizeof(qor_thdpool_mstats_thd_t)));
    }
    void TearDown() override
    {
        // The gate is opened first: the handlers wait on it, and a pool with blocked handlers
        // could not finish them. The clock is restored only after the pool is gone.
        gate.set_value();
        qor_thdpool_destroy(pool);
        qor_thdpool_set_clock(nullptr);
        free(stats);
    }
    // A busy handler running op, stamped with start ticks.
    void start(busy_call &b, qor_u32 op, qor_u64 ticks)
    {
        // The clock is set before the dispatch so that the work is stamped with these ticks.
        fake_ticks = ticks;
        b.req.context = op;
        b.release = release;
        auto started = b.started.get_future();
        ASSERT_EQ(qor_thdpool_dispatch(pool, run_busy, &b), 0);
        // Waiting for the start keeps a later call of start from changing the clock before this
        // handler has its stamp; it also makes the thread count that the monitor sees certain.
        ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "handler of opcode " << op << " did not start";
    }
    qor_u64 get(qor_u32 max)
    {
        // The rate is 1000 ticks per microsecond. Results go into the fixture's members, whose
        // nonzero initial values show whether a zero was really written.
        return mcall_mon_get(pool, mcall_mon_ctx_base, ops, max, 1000, &count, stats, &tid, &op, &tk);
    }

    // Outlive the pool: its workers hold them until TearDown releases them.
    busy_call calls[4];
    qor_thdpool_t *pool = nullptr;
    std::promise<void> gate;
    std::shared_future<void> release;
    qor_thdpool_mstats_t *stats = nullptr;
    mcops_e_t ops[8] = {};
    qor_u32 count = 99;
    qor_thread_t tid = 1;
    mcops_e_t op = (mcops_e_t)1;
    qor_u64 tk = 1;
};

TEST_F(McallMonitor, Allowances)
{
    EXPECT_EQ(mcall_mon_mcop_bias_sec(MCMV_CH2SPARE), 172800u);
    EXPECT_EQ(mcall_mon_mcop_bias_sec(MCMV_BACKPD), 172800u);
    EXPECT_EQ(mcall_mon_mcop_bias_sec(MCJB_DNLOAD), 2700u);
    // The largest 32-bit value stands for no limit; the monitor leaves such a call out of its
    // search.
    EXPECT_EQ(mcall_mon_mcop_bias_sec(MC_NEVER_RETURN), 0xFFFFFFFFu);
    EXPECT_EQ(mcall_mon_mcop_bias_sec(MC_SYSCLOCK), 0u);
}

TEST_F(McallMonitor, NoBusyThreadAndItsReport)
{
    // With nothing running the due time is 0 and every output is cleared, not left at its earlier
    // value.
    EXPECT_EQ(get(8), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(tid, 0u);
    EXPECT_EQ(op, 0u);
    EXPECT_EQ(tk, 0u);
    int saved = qor_print_use_timestamp;
    // The text is compared from its first character, so a timestamp would break the match; the
    // global flag is put back afterwards for other tests.
    qor_print_use_timestamp = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(mcall_mon_report(stats, ops, 1000), 0);
    std::string out = testing::internal::GetCapturedStdout();
    qor_print_use_timestamp = saved;
    const std::string legend = "mcallmon: legend: cthd:'consumer thread'; pthd:'producer thread'; "
                               "wreq='work request'; tid:'thread id'; ticks:'cpu ticks'\n";
    ASSERT_EQ(out.substr(0, legend.size()), legend);
    // Finding the text exactly at legend.size() proves that the summary line follows the legend
    // directly.
    EXPECT_EQ(out.find("mcallmon: cthdTotal=4 ", legend.size()), legend.size()) << out;
    const std::string tail = " wreqWaiting=0 pthdBlocked=0 thdArrayCt=0 cthdTicksMaxTid=0 cthdTicksMaxMs=0\n";
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
}

// A download since T1 may run 2700 s (2.7e12 ticks at 1000 ticks/us); a
// plain call since T2 is due at once: it is the one returned unless T2 lies
// beyond T1's allowance.
TEST_F(McallMonitor, MostOverdueCall)
{
    const qor_u64 t1 = 5000000, allowance = 2700ull * 1000 * 1000000;
    busy_call &dl = calls[0], &plain = calls[1];
    start(dl, MCJB_DNLOAD, t1);
    // The plain call is due at its own start, one tick after the download's allowance ends, so the
    // download is still the earlier of the two.
    start(plain, MC_SYSCLOCK, t1 + allowance + 1);
    EXPECT_EQ(get(8), t1 + allowance);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(op, MCJB_DNLOAD);
    // tk is the tick at which the call started, while the return value is the tick at which it is
    // due.
    EXPECT_EQ(tk, t1);
    EXPECT_NE(tid, 0u);
}

TEST_F(McallMonitor, PlainCallBeforeTheAllowanceEnds)
{
    const qor_u64 t1 = 5000000, t2 = t1 + 1000;
    busy_call &dl = calls[0], &plain = calls[1];
    start(dl, MCJB_DNLOAD, t1);
    start(plain, MC_SYSCLOCK, t2);
    // The download started 1000 ticks earlier but is not due before 2700005000000, so the plain
    // call, due at 5001000, comes first: due times decide, not start times.
    EXPECT_EQ(get(8), t2);
    EXPECT_EQ(op, MC_SYSCLOCK);
    EXPECT_EQ(tk, t2);
    // Only thd_ary_max threads are recorded and searched: the one the
    // pool lists first, whichever that is.
    qor_u64 due = get(1);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(op, ops[0]);
    // The expected value follows from whichever call was recorded, so the test does not depend on
    // the order of the pool's threads.
    EXPECT_EQ(due, ops[0] == MCJB_DNLOAD ? t1 + 2700ull * 1000 * 1000000 : t2);
}

TEST_F(McallMonitor, NeverReturnIsNeverPickedAndLongAllowancesSaturate)
{
    busy_call &never = calls[0], &spare = calls[1];
    start(never, MC_NEVER_RETURN, 10);
    EXPECT_EQ(get(8), 0u);
    // The thread is counted as busy although it is not chosen, so a count above zero does not mean
    // that tid is set.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(tid, 0u);
    // 172800 s at 2^32 - 1 ticks/us overflows 64 bits: due saturates.
    start(spare, MCMV_PD2SPARE, ~0ull - 5);
    // 172800 s is 1.728e11 microseconds; times about 4.29e9 ticks that is some 7.4e20, beyond the
    // 1.8e19 that 64 bits hold. A wrapped value would look due far too early.
    EXPECT_EQ(mcall_mon_get(pool, mcall_mon_ctx_base, ops, 8, 0xFFFFFFFFu, &count, stats, &tid, &op, &tk),
              ~0ull);
    // Even a saturated due time is still chosen, which sets it apart from the call that never
    // returns.
    EXPECT_EQ(op, MCMV_PD2SPARE);
}

TEST_F(McallMonitor, ReportOfBusyThreads)
{
    busy_call &a = calls[0];
    start(a, MCJB_DNLOAD, 0);
    get(8);
    int saved = qor_print_use_timestamp;
    qor_print_use_timestamp = 0;
    testing::internal::CaptureStdout();
    // The report prints from the stats and ops arrays that the preceding get filled, so get has to
    // run first.
    mcall_mon_report(stats, ops, 1000);
    std::string out = testing::internal::GetCapturedStdout();
    qor_print_use_timestamp = saved;
    EXPECT_NE(out.find("thdArrayCt=1 "), std::string::npos) << out;
    // The thread id is taken from the same stats because it differs from run to run; the number
    // after mcallMsec= is left unchecked.
    EXPECT_NE(out.find("mcallmon:  0: tid=" + std::to_string(stats->qor_cthd_active_ary[0].tpst_tid) +
                       " mcallMsec="),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" mcallOp=MCJB_DNLOAD(204)\n"), std::string::npos) << out;
}

} // namespace
