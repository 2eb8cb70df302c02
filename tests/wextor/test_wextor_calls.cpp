// The TOC access and control calls through the "TSMCALL" service of this
// process on an in-process cluster of two nodes: the read calls and the
// system manager's wait, the wipe, hints, the upgrade and downgrade
// controls, reads from dump files, injection, the debug calls and the
// refusal of requests whose fields lie outside what they send.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "cli_seam.h"
#include "qor_mcall_debug.h"
#include "qor_status.h"
#include "qor_test_tmp.h"
#include "toc_choose.h"
#include "toc_index.h"
#include "toc_read.h"
#include "toc_read_cases.h"
#include "wextor_calls.h"
#include "wextor_service_fixture.h"

using namespace std::chrono_literals;
using wx_test::Call;

namespace {

// Sends numbered requests to the service through Call and checks three things: the reply's status
// and text, the size and fields of the reply record, and what the request left in sys_tocinfo.
// Most requests are a record whose header Call supplies and whose remaining bytes come from
// payload(). The tests reach into the shared state directly to set up a case, usually under
// toc_mtx, and a wipe is the quick way to get a valid TOC into memory first. Calls that need a TOC
// answer differently before that wipe, so the order of steps within a test matters.
constexpr size_t hdr_len = sizeof(mcall_t);

class WextorCalls : public wx_test::WextorService {
protected:
    // The mask has one bit for each node, so 0x3 gives nodes 0 and 1, the two targets expected in
    // the journal.
    WextorCalls() { nodes_ = 0x3; }
    // The state changes under the lock and the broadcast follows before it is released, so a call
    // waiting on toc_cv cannot miss the change between its test and its sleep.
    void set_state(wextor_state_t st)
    {
        qor::mutex_guard g(&toc_mtx);
        sys_tocinfo.ti_state = st;
        qor_cv_broadcast(&toc_cv);
    }
    // A payload of the call's record (the part after the header).
    template <typename T>
    static std::vector<uint8_t> payload(const T &rec)
    {
        // T must begin with the mcall_t header, because exactly hdr_len bytes are skipped. The
        // copy covers the whole rest of the record, including fields meant for the reply; a caller
        // that wants less sends fewer bytes of it.
        const auto *p = reinterpret_cast<const uint8_t *>(&rec);
        return std::vector<uint8_t>(p + hdr_len, p + sizeof(T));
    }
    static mcts_wipe_t wipe_rec(qor_u32 sysid, const char *name)
    {
        mcts_wipe_t w{};
        w.tsw_sysid = sysid;
        w.tsw_quadport = 1;
        // The record starts zeroed and the copy stops at the size of the field, so a shorter name
        // stays terminated. A name that fills the field would have no terminator.
        memcpy(w.tsw_sysname, name, strnlen(name, sizeof(w.tsw_sysname)));
        return w;
    }
    // Returns only the status, so a test can use it both as its subject and as preparation. A call
    // that does not finish is recorded as a failure but does not stop the caller.
    status_t wipe(qor_u32 sysid, const char *name)
    {
        auto p = payload(wipe_rec(sysid, name));
        Call c(525, sizeof(mcts_wipe_t), p.data(), p.size());
        EXPECT_TRUE(c.finish());
        return c.status();
    }
    // (name, target) of the journal entries matching the regex, in order.
    std::vector<std::pair<std::string, int>> journal(const std::string &re)
    {
        // The regex stands in single quotes inside the command, so it must not contain one.
        std::string j = cluster_->ctl("journal --name '" + re + "'");
        std::vector<std::pair<std::string, int>> out;
        // Relies on target following name directly in the journal's text. The number may be
        // negative, and the matches come in the order in which the journal lists them.
        std::regex e("\"name\":\"([A-Z_]+)\",\"target\":(-?[0-9]+)");
        for (auto it = std::sregex_iterator(j.begin(), j.end(), e); it != std::sregex_iterator(); ++it)
            out.emplace_back((*it)[1], std::stoi((*it)[2]));
        return out;
    }
};

TEST_F(WextorCalls, HeaderWaitsForSystemManagerUntilWipe)
{
    set_state(TS_INITING);
    {
        // A caller id other than the system manager's is refused at once in the same state in
        // which the default id, used next, has to wait.
        Call early(522, hdr_len, nullptr, 0, "esh:operator");
        ASSERT_TRUE(early.finish());
        EXPECT_EQ(early.status(), TE_NOTREADY);
        EXPECT_EQ(early.text(), "No valid TOC has been read");
    }
    Call sysmgr(522, hdr_len); // the system manager's caller id
    // The pause gives the call time to answer wrongly. It can show that the call did not return
    // early, not that it would wait forever; the wipe below then has to release it.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(sysmgr.done()) << "the system manager did not wait for the first read";
    ASSERT_EQ(wipe(4242, "array-two"), TE_PASS);
    ASSERT_TRUE(sysmgr.finish());
    ASSERT_EQ(sysmgr.status(), TE_PASS) << sysmgr.text();
    // The request was only a header of hdr_len bytes, so the larger size proves that the reply was
    // extended to the whole record.
    ASSERT_EQ(sysmgr.hdr()->mc_size, sizeof(mcts_getheader_t)) << "reply not grown";
    auto *h = reinterpret_cast<mcts_getheader_t *>(sysmgr.hdr());
    EXPECT_EQ(h->tsgh_sysid, 4242u);
    EXPECT_EQ(h->tsgh_quadport, 1u);
    EXPECT_STREQ(h->tsgh_sysname, "array-two");
    EXPECT_EQ(h->tsgh_toc_header.th_generation, 0u);
    EXPECT_EQ(h->tsgh_toc_header.th_version, 191u);
    EXPECT_EQ(h->tsgh_toc_header.th_uncompressed_len, 0u);

    Call st(527, hdr_len);
    ASSERT_TRUE(st.finish());
    auto *s = reinterpret_cast<mcts_status_t *>(st.hdr());
    EXPECT_EQ(s->tss_tocs[0].valid, 1);
    EXPECT_EQ(s->tss_tocs[0].gen, 0u);
    EXPECT_EQ(s->tss_tocs[0].sysid, 4242u);
    EXPECT_EQ(s->tss_tocs[1].count, 0u);

    // The order counts as well as the set: on each node the power-fail mark is cleared before the
    // memory log is reset, and node 0 is finished before node 1.
    std::vector<std::pair<std::string, int>> want = {{"SCCMD_TOCLOG_CLEARPFAIL", 0},
                                                     {"SCCMD_TOCLOG_RESETMEM", 0},
                                                     {"SCCMD_TOCLOG_CLEARPFAIL", 1},
                                                     {"SCCMD_TOCLOG_RESETMEM", 1}};
    EXPECT_EQ(journal("SCCMD_TOCLOG_(CLEARPFAIL|RESETMEM)"), want);

    Call m(523, hdr_len);
    ASSERT_TRUE(m.finish());
    ASSERT_EQ(m.status(), TE_PASS);
    // The markers would follow the record, but a fresh TOC has an uncompressed length of 0, so the
    // reply is exactly the record.
    ASSERT_EQ(m.hdr()->mc_size, sizeof(mcts_getmarkers_t));
    auto *g = reinterpret_cast<mcts_getmarkers_t *>(m.hdr());
    toc_header_t image;
    memcpy(&image, &g->tsgm_toc_header, sizeof(image));
    EXPECT_EQ(image.th_struct_id, TH_STRUCT_ID);
    EXPECT_EQ(image.th_base_toc_offset, 0x802600u);
    // The identifier has no expected value; the test can only require that it is not all zero.
    static const uint8_t zero[16] = {};
    EXPECT_NE(memcmp(image.th_uuid, zero, 16), 0) << "no uuid";
    EXPECT_EQ(g->tsgm_quadport, 1);
}

TEST_F(WextorCalls, ReadinessAndShutdownTexts)
{
    // With a TOC in memory, the refusals below come from the state or the shutdown flag alone and
    // not from a missing image.
    ASSERT_EQ(wipe(1, "a"), TE_PASS);
    // TS_WAITING_FOR_WRITE still allows reading, while the shutdown flag refuses even in TS_READY.
    // The last row sends 549 without its prefix and gets the power-fail status, not the invalid
    // one, so readiness is judged before the fields of the request.
    struct Case {
        qor_u32 op;
        wextor_state_t state;
        int shutting_down;
        status_t status;
        const char *text;
    } cases[] = {
        {522, TS_PFAILING, 0, TE_POWERFAIL, "No valid TOC has been read"},
        {523, TS_INITING, 0, TE_NOTREADY, "No valid TOC has been read"},
        {523, TS_WAITING_FOR_WRITE, 0, TE_PASS, ""},
        {523, TS_READY, 1, TE_FAIL, "wextor is shutting down."},
        {549, TS_PFAILING, 0, TE_POWERFAIL, "No valid TOC has been read"},
    };
    for (const Case &k : cases) {
        set_state(k.state);
        // Written for every row, so the flag set by the shutdown row does not carry over into the
        // next one.
        sys_tocinfo.ti_shutting_down = k.shutting_down;
        Call c(k.op, hdr_len);
        ASSERT_TRUE(c.finish());
        EXPECT_EQ(c.status(), k.status) << k.op << " " << k.state;
        EXPECT_EQ(c.text(), k.text) << k.op;
    }
}

// A wipe over a TOC that was read: image, index, disk slots and every log
// and base position start again.
TEST_F(WextorCalls, WipeOverReadTocResetsState)
{
    {
        qor::mutex_guard g(&toc_mtx);
        toc_info_t &ti = sys_tocinfo;
        // A small image of 4096 bytes, so that the size of 0x800000 expected after the wipe shows
        // that the buffer was replaced. The header and the sample area must fit into it.
        ti.ti_toc = static_cast<toc_header_t *>(calloc(1, 4096));
        ti.ti_toc->th_generation = 77;
        ti.ti_toc_alloc_size = 4096;
        ti.ti_tocgen = 77;
        ti.ti_disks_end = 3;
        for (int i = 0; i < 3; i++)
            ti.ti_disks[i].tid_id = static_cast<dskid_t>(i), ti.ti_disks[i].tid_toc_state = 1;
        // Each position gets a value that differs from the one a wipe leaves, so a field that the
        // wipe forgets shows up in the checks.
        ti.ti_current_log_start = 4096;
        ti.ti_next_log_offset = 9216;
        ti.ti_unwritten_log_start = 512;
        ti.ti_unwritten_log_end = 1024;
        ti.ti_last_log_pos = 8704;
        ti.ti_base_tocgen = 70;
        ti.ti_old_base_tocgen = 60;
        ti.ti_old_base_toc_offset = 123;
        ti.ti_unsafe_to_checkpoint = 1;
        ti.ti_reuse_base_toc_location = 1;
        ti.ti_last_written_generation = 77;
        ti.ti_new_log_start = 512;
        ti.ti_mem_log[100] = 0x5A;
        // The sample records indexed as a read would have.
        toc_fab::bytes area = toc_fab::sample_area(8);
        memcpy(reinterpret_cast<uint8_t *>(ti.ti_toc) + TH_SIZE, area.data(), area.size());
        // Walks the area as a reader would: each step is the marker's own header plus its data, so
        // a marker with tm_len 40 moves off by TM_SIZE + 40. The offsets count from the start of
        // the image, which is why the walk begins at TH_SIZE.
        for (uint32_t off = TH_SIZE; off < TH_SIZE + area.size();) {
            toc_marker_t *tm = toc_marker_at(&ti, off);
            add_toc_location(&ti, tm, off, 0);
            off += TM_SIZE + tm->tm_len;
        }
    }
    // Without this check the count of 0 at the end would also pass if nothing had been indexed in
    // the first place.
    ASSERT_GT(get_marker_count(1), 0);
    ASSERT_EQ(wipe(9, "fresh"), TE_PASS);
    const toc_info_t &ti = sys_tocinfo;
    EXPECT_EQ(ti.ti_toc_alloc_size, 0x800000u);
    EXPECT_EQ(ti.ti_toc->th_generation, 0u);
    EXPECT_EQ(ti.ti_tocgen, 0u);
    EXPECT_EQ(ti.ti_disks_end, 0u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(ti.ti_disks[i].tid_id, NODSK);
        EXPECT_EQ(ti.ti_disks[i].tid_toc_state, 2);
    }
    uint32_t fields[] = {
        ti.ti_current_log_start,       ti.ti_next_log_offset,        ti.ti_unwritten_log_start,
        ti.ti_unwritten_log_end,       ti.ti_last_log_pos,           ti.ti_base_tocgen,
        ti.ti_old_base_tocgen,         ti.ti_old_base_toc_offset,    ti.ti_unsafe_to_checkpoint,
        ti.ti_reuse_base_toc_location, ti.ti_last_written_generation};
    for (uint32_t v : fields)
        EXPECT_EQ(v, 0u);
    // This position is reset to all ones rather than to zero, so it cannot join the list above.
    EXPECT_EQ(ti.ti_new_log_start, 0xFFFFFFFFu);
    EXPECT_EQ(ti.ti_mem_log[100], 0);
    EXPECT_EQ(ti.ti_state, TS_READY);
    EXPECT_EQ(ti.ti_get_toc_tried, 1);
    EXPECT_EQ(get_marker_count(1), 0);
}

TEST_F(WextorCalls, OrderHints)
{
    // The layout is a count of four bytes with the hints packed directly behind it.
    std::vector<uint8_t> p(4 + 3 * sizeof(tsoh_hint_t));
    qor_u32 count = 3;
    tsoh_hint_t hints[3] = {{5, 0x21, 0}, {6, TI_NO_LOOP, 0}, {7, TI_NO_LOOP, 0}};
    memcpy(p.data(), &count, 4);
    memcpy(p.data() + 4, hints, sizeof(hints));
    // Cleared first, so the 1 found afterwards comes from the hint without a loop.
    sys_tocinfo.ti_disks[6].tid_looks_gone = 0;
    Call c(526, hdr_len + p.size(), p.data(), p.size());
    ASSERT_TRUE(c.finish());
    ASSERT_EQ(c.status(), TE_PASS) << c.text();
    const toc_info_t &ti = sys_tocinfo;
    EXPECT_EQ(ti.ti_disks[5].tid_last_known_loop, 0x21);
    EXPECT_EQ(ti.ti_disks[5].tid_looks_gone, 0);
    EXPECT_EQ(ti.ti_disks[6].tid_looks_gone, 1);
    EXPECT_EQ(ti.ti_need_hints, 0);
    // Two of the three hints have no loop, which is enough to set the flag.
    EXPECT_EQ(ti.ti_most_disks_missing, 1);
}

// Requests whose fields lie outside what they send, or whose names have
// no terminator in their field, are refused with 8 and change nothing.
TEST_F(WextorCalls, OutOfBoundsRequestsRefused)
{
    // Gives the state known values, so that the checks after the loop can tell a refused request
    // from one that was partly carried out.
    ASSERT_EQ(wipe(31, "kept"), TE_PASS);
    // The announced count is separate from the hints really packed, which lets a row claim 1000
    // and send 2.
    auto hints = [](qor_u32 count, std::vector<tsoh_hint_t> h) {
        std::vector<uint8_t> p(4 + h.size() * sizeof(tsoh_hint_t));
        memcpy(p.data(), &count, 4);
        memcpy(p.data() + 4, h.data(), h.size() * sizeof(tsoh_hint_t));
        return p;
    };
    mcts_wipe_t w = wipe_rec(99, "other");
    mcts_modinj_t inj{};
    // Fills the field to its last byte, leaving no room for a terminator; the record is otherwise
    // zero. The text and the file prefix below are built the same way.
    memset(inj.tsai_inj.inj_ifp.inj_name, 'n', INJ_NAME_LEN);
    mcts_modinj_t text{};
    memset(text.tsai_inj.inj_ifp.inj_text_buf, 't', INJ_TEXT_LEN);
    mcts_getmarkersfromfile_t file{};
    memset(file.tsgmff_tocfile, 'f', TSGMFF_FILE_LEN);
    // A hint takes 8 bytes, so 0x20000000 of them make 0x100000000, which is 0 in 32 bits: a size
    // computed that way would seem to fit. The row with id 4096 puts a good hint for disk 1 first,
    // so it also catches a call that applies hints while still checking them.
    struct Case {
        const char *what;
        qor_u32 op;
        size_t size;
        std::vector<uint8_t> p;
    } cases[] = {
        {"short wipe", 525, hdr_len + 20, payload(w)},
        {"hints without count", 526, hdr_len, {}},
        {"1000 hints announced, 2 sent", 526, hdr_len + 4 + 16, hints(1000, {{1, 2, 0}, {2, 3, 0}})},
        {"hint id 4096 after a good one", 526, hdr_len + 4 + 16, hints(2, {{1, 2, 0}, {4096, 3, 0}})},
        {"count overflowing 32 bits", 526, hdr_len + 4 + 8, hints(0x20000000u, {{1, 2, 0}})},
        {"unterminated injection name", 532, sizeof(mcts_modinj_t), payload(inj)},
        {"unterminated injection text", 533, sizeof(mcts_modinj_t), payload(text)},
        {"short injection", 532, hdr_len + 8, {}},
        {"unterminated dump prefix", 549, sizeof(mcts_getmarkersfromfile_t), payload(file)},
        {"dump request without prefix", 549, hdr_len + 4, {}},
        {"short downgrade", 530, hdr_len, {}},
        {"short choice", 528, hdr_len + 2, {}},
    };
    for (const Case &k : cases) {
        // Sends no more than the stated size allows: the short wipe has a full record but passes
        // 20 bytes of it. Each size is at least hdr_len, so the subtraction cannot wrap.
        size_t n = std::min(k.p.size(), k.size - hdr_len);
        Call c(k.op, k.size, k.p.data(), n);
        ASSERT_TRUE(c.finish()) << k.what;
        EXPECT_EQ(c.status(), TE_INVALID) << k.what;
        EXPECT_FALSE(c.text().empty()) << k.what;
    }
    const toc_info_t &ti = sys_tocinfo;
    EXPECT_EQ(ti.ti_sysid, 31u);
    EXPECT_STREQ(ti.ti_sysname, "kept");
    EXPECT_EQ(ti.ti_disks[1].tid_last_known_loop, TI_NO_LOOP) << "a refused hint request changed a slot";
    EXPECT_EQ(ti.ti_need_hints, 1);
    // The injection records were zeroed apart from their long strings, so they name point 0; that
    // point must not have been armed.
    EXPECT_FALSE(qor_inj_armed(0));
}

TEST_F(WextorCalls, UpgradeAndDowngradeControls)
{
    mcts_downgrade_t d{};
    // A failed ASSERT inside the lambda leaves only the lambda, and the test goes on with its next
    // step.
    auto downgrade = [&](qor_u32 version, status_t want, const char *text) {
        d.tsd_tocver = version;
        auto p = payload(d);
        Call c(530, sizeof(d), p.data(), p.size());
        ASSERT_TRUE(c.finish());
        EXPECT_EQ(c.status(), want) << version;
        EXPECT_EQ(c.text(), text) << version;
    };
    {
        Call c(529, hdr_len);
        ASSERT_TRUE(c.finish());
        EXPECT_EQ(c.status(), TE_FAIL);
        EXPECT_EQ(c.text(), "No TOC in memory\n");
    }
    // Version 0 and 191, the version a wipe creates, are accepted without a TOC. An older version
    // needs an image to convert and fails until the wipe below.
    downgrade(0, TE_PASS, "");
    downgrade(191, TE_PASS, "");
    downgrade(150, TE_FAIL, "No TOC in memory\n");
    ASSERT_EQ(wipe(1, "up"), TE_PASS);
    // Images convert only at the current version: the downgrade fails and
    // the call answers its status; updates stay off from the start.
    ::testing::internal::CaptureStdout();
    downgrade(150, TE_POWERFAIL, "Error code 22\n");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Downgrading TOC to version 150\n"), std::string::npos) << out;
    {
        qor::mutex_guard g(&toc_mtx);
        EXPECT_EQ(sys_tocinfo.ti_state, TS_PFAILING);
        // The failed downgrade leaves the power-fail state behind; it is set back by hand because
        // the upgrade call further down is expected to pass.
        sys_tocinfo.ti_state = TS_READY;
    }
    EXPECT_EQ(sys_tocinfo.ti_disable_updates, 1);
    EXPECT_EQ(sys_tocinfo.ti_shutting_down, 1);
    // Both flags are cleared again, so that finding updates disabled after the next call proves
    // that this call did it.
    sys_tocinfo.ti_disable_updates = 0;
    sys_tocinfo.ti_shutting_down = 0;
    {
        qor::mutex_guard g(&toc_mtx);
        // A generation that nothing else in the test produces, so 41 in the cluster's status can
        // only come from this image.
        sys_tocinfo.ti_toc->th_generation = 41;
    }
    Call c(529, hdr_len);
    ASSERT_TRUE(c.finish());
    EXPECT_EQ(c.status(), TE_PASS) << c.text();
    EXPECT_EQ(sys_tocinfo.ti_disable_updates, 1);
    std::string status = cluster_->ctl("status");
    EXPECT_NE(status.find("\"tv_tocgen\":41"), std::string::npos) << status;
}

TEST_F(WextorCalls, MarkersFromDumpFiles)
{
    toc_cases::scratch_dir dir("wxcall");
    std::string prefix = dir.path + "/toc";
    toc_fab::fabricated f = toc_fab::build(toc_cases::base_spec());
    ASSERT_TRUE(toc_fab::write_dump(f, prefix));
    // The call checks readiness before it looks at the files, so a TOC must be in memory even
    // though the answer comes from the dump.
    ASSERT_EQ(wipe(1, "files"), TE_PASS);
    auto request = [&](const std::string &pfx, qor_u32 gen) {
        mcts_getmarkersfromfile_t r{};
        r.tsgmff_tocgen = gen;
        // snprintf() always terminates the field and would shorten a prefix that is too long.
        snprintf(r.tsgmff_tocfile, sizeof(r.tsgmff_tocfile), "%s", pfx.c_str());
        return payload(r);
    };
    // The request ends where the reply's header begins. payload() yields the full record, and only
    // the first req - hdr_len bytes of it are sent.
    constexpr size_t req = offsetof(mcts_getmarkersfromfile_t, tsgmff_toc_header);
    {
        auto p = request(prefix, 5);
        Call c(549, req, p.data(), req - hdr_len);
        ASSERT_TRUE(c.finish());
        ASSERT_EQ(c.status(), TE_PASS) << c.text();
        auto *r = reinterpret_cast<mcts_getmarkersfromfile_t *>(c.hdr());
        EXPECT_EQ(r->tsgmff_tocgen, 5u);
        EXPECT_EQ(std::string(r->tsgmff_tocfile), prefix);
        toc_header_t h;
        memcpy(&h, &r->tsgmff_toc_header, sizeof(h));
        EXPECT_EQ(h.th_generation, 5u);
        // Unlike the reply after a fresh wipe, this one carries data: its size is the record plus
        // the uncompressed length stated in the header it returns.
        EXPECT_EQ(c.hdr()->mc_size, sizeof(mcts_getmarkersfromfile_t) + h.th_uncompressed_len);
        EXPECT_TRUE(toc_cases::is_generation(f, reinterpret_cast<toc_header_t *>(&r->tsgmff_toc_header), 5));
    }
    // A missing set, a set whose headers are damaged, and a FIFO where the
    // header file belongs: the reader's text, 1, and no stall.
    std::string broken = dir.path + "/broken", fifo = dir.path + "/fifo";
    // Damages the same byte in two headers 512 bytes apart, so that neither serves in place of the
    // other. The fabricated set is not compared again after this, so it can be changed in place.
    f.pheaders[40] ^= 0xFF;
    f.pheaders[512 + 40] ^= 0xFF;
    ASSERT_TRUE(toc_fab::write_dump(f, broken));
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // plain open would hang the call.
    ASSERT_EQ(mkfifo((fifo + "_pheaders").c_str(), 0600), 0);
    for (const std::string &pfx : {dir.path + "/missing", broken, fifo}) {
        auto p = request(pfx, 0);
        Call c(549, req, p.data(), req - hdr_len);
        ASSERT_TRUE(c.finish()) << pfx << ": stalled";
        EXPECT_EQ(c.status(), TE_FAIL) << pfx;
        EXPECT_EQ(c.text(), "Unable to read TOC header") << pfx;
    }
}

unsigned int fire_noted(void *, qor_inj_t *, inj_action_t *)
{
    return 0;
}

TEST_F(WextorCalls, InjectionTablesArmingAndRemoval)
{
    // The ids match the positions in the table, and the table is static, so the pointers handed to
    // init_inj_context() stay valid after the test returns.
    static inj_point_t points[] = {{{0, "now", "act at once"}, nullptr, nullptr},
                                   {{1, "wait", "after a delay"}, nullptr, nullptr},
                                   {{2, "place", "a place"}, nullptr, nullptr}};
    static inj_action_t actions[] = {{{0, "note", "note it"}, nullptr, fire_noted, nullptr}};
    init_inj_context(points, 3, actions, 1);
    {
        Call c(531, hdr_len);
        ASSERT_TRUE(c.finish());
        ASSERT_EQ(c.status(), TE_PASS);
        auto *r = reinterpret_cast<mcts_getinj_t *>(c.hdr());
        ASSERT_EQ(r->tsgi_inj_point_num, 3u);
        ASSERT_EQ(r->tsgi_action_num, 1u);
        // Three point rows of 208 bytes and one action row of 216 add 840 bytes to the record.
        ASSERT_EQ(c.hdr()->mc_size, sizeof(mcts_getinj_t) + 3 * 208 + 216);
        // The rows follow the counts at byte 1156: copied out to be read.
        inj_point_t row;
        inj_action_t act;
        const char *at = reinterpret_cast<const char *>(r + 1);
        // Points come first and actions follow them, so the third point lies two rows in and the
        // first action three point rows in.
        memcpy(&row, at + 2 * sizeof(inj_point_t), sizeof(row));
        memcpy(&act, at + 3 * sizeof(inj_point_t), sizeof(act));
        EXPECT_STREQ(row.ifc_point.name, "place");
        EXPECT_STREQ(act.ifc_action.name, "note");
    }
    mcts_modinj_t m{};
    m.tsai_inj.inj_ifp.inj_point = 2;
    m.tsai_inj.inj_ifp.inj_action = 0;
    m.tsai_inj.inj_ifp.inj_recurring = 1;
    snprintf(m.tsai_inj.inj_ifp.inj_name, INJ_NAME_LEN, "%s", "t1");
    auto p = payload(m);
    {
        Call c(532, sizeof(m), p.data(), p.size());
        ASSERT_TRUE(c.finish());
        ASSERT_EQ(c.status(), TE_PASS);
        EXPECT_EQ(reinterpret_cast<mcts_modinj_t *>(c.hdr())->tsai_status, 0u);
    }
    EXPECT_TRUE(qor_inj_armed(2));
    // Removal sends the very record that armed the injection, so its name and point are the same.
    Call c(533, sizeof(m), p.data(), p.size());
    ASSERT_TRUE(c.finish());
    ASSERT_EQ(c.status(), TE_PASS);
    qor_inj(2, nullptr); // a removed injection goes at its next pass
    EXPECT_FALSE(qor_inj_armed(2));
}

// The debug calls serve the registered dumps only when the touch file was
// there at start; a lock level takes the TOC lock.
TEST_F(WextorCalls, DebugCallsOnlyWithTouchFile)
{
    toc_cases::scratch_dir root("wxroot");
    std::string marker = root.path + "/DEVELOPER";
    ASSERT_EQ(close(open(marker.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    cli_set_developer_marker(marker.c_str());
    qor_node_host.root = root.path.c_str();
    mc_callfunc_t f{};
    snprintf(f.cf_cf.cf_funcname, CF_FUNCNAME_LEN, "%s", "dump_wextor_status");
    auto p = payload(f);
    // The touch file does not exist yet, so this start leaves the debug calls switched off, even
    // though the developer marker is there.
    wextor_debug_calls_init();
    {
        Call c(546, sizeof(f), p.data(), p.size());
        ASSERT_TRUE(c.finish());
        EXPECT_EQ(c.status(), TE_INVALID);
        EXPECT_EQ(c.text(), "Debug access is not enabled in this program");
    }
    std::string dir = root.path + WEXTOR_TOUCH_DIR;
    ASSERT_EQ(system(("mkdir -p '" + dir + "' && touch '" + dir + "wextor_debug_calls'").c_str()), 0);
    // The file is looked for only during this initialisation; creating it changes nothing until
    // the function runs again.
    wextor_debug_calls_init();
    {
        Call c(546, sizeof(f), p.data(), p.size());
        ASSERT_TRUE(c.finish());
        EXPECT_EQ(c.status(), TE_PASS) << c.text();
    }
    f.cf_lock_level = 1;
    // payload() made a copy, so the new lock level reaches the request only by building it again.
    p = payload(f);
    // Held through a pointer, so that the lock can be given up in the middle of the block, before
    // the waiting call is expected to finish.
    auto held = std::make_unique<qor::mutex_guard>(&toc_mtx);
    Call locked(546, sizeof(f), p.data(), p.size());
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(locked.done()) << "a lock level did not wait for the TOC lock";
    held.reset();
    ASSERT_TRUE(locked.finish());
    EXPECT_EQ(locked.status(), TE_PASS);
}

// A start-up description for the choice and the disk listing.
toc_desc_elem_t *desc(qor_u32 gen, qor_u32 count, qor_u32 total, toc_desc_elem_t *next = nullptr,
                      std::vector<uint64_t> wwns = {})
{
    auto *e = static_cast<toc_desc_elem_t *>(calloc(1, sizeof(toc_desc_elem_t)));
    e->tde_desc.gen = gen;
    e->tde_desc.count = count;
    e->tde_desc.total_pdcount = total;
    e->tde_next = next;
    // tail points at the link to fill next, so disks are appended in the order of wwns without
    // treating the first one specially.
    desc_dsklst_t **tail = &e->tde_disks;
    for (uint64_t w : wwns) {
        auto *d = static_cast<trdl_t *>(calloc(1, sizeof(trdl_t)));
        d->trdl_wwn = w;
        // The first port is the low byte of the WWN, 0xA1 for disk 0xA1, so a listing can be
        // matched to its disk by the port too.
        d->trdl_ports[0] = static_cast<uint16_t>(w & 0xFF);
        d->trdl_ports[1] = 0xFFFC;
        *tail = static_cast<desc_dsklst_t *>(calloc(1, sizeof(desc_dsklst_t)));
        (*tail)->dl_disk = d;
        tail = &(*tail)->dl_next;
    }
    return e;
}

TEST_F(WextorCalls, ChoosingAGeneration)
{
    // Counts add up over the list: 2 of 6 alone is refused, but 2 and 2 against a total of 8 is
    // half and passes. An entry with TOC_REASON_GEN adds its count and makes even generation 99
    // count as found. The override and a manual start-up both lift the quorum rule, as 2 of 6 and
    // 1 of 6 show.
    struct Case {
        const char *what;
        std::function<toc_desc_elem_t *()> list;
        qor_u32 gen;
        bool ovrd, manual;
        status_t status;
        const char *text;
    } cases[] = {
        {"not found", [] { return desc(11, 3, 6); }, 12, false, false, TE_INVALID,
         "Could not find TOC with generation number 12."},
        {"found below quorum", [] { return desc(11, 2, 6, desc(9, 0, 6)); }, 11, false, false, TE_INVALID,
         "Insufficient TOC PDs seen; system would shut down again due to loss of TOC quorum."},
        {"generation 0, a reason below quorum", [] { return desc(11, 0, 6, desc(TOC_REASON_GEN, 1, 6)); }, 0,
         false, false, TE_INVALID,
         "Insufficient TOC PDs seen; system would shut down again due to loss of TOC quorum."},
        {"found, override", [] { return desc(11, 2, 6); }, 11, true, false, TE_PASS, ""},
        {"found, manual start-up", [] { return desc(11, 1, 6); }, 11, false, true, TE_PASS, ""},
        {"found, half of the disks", [] { return desc(10, 2, 8, desc(11, 2, 6)); }, 11, false, false, TE_PASS,
         ""},
        {"a reason counts as found", [] { return desc(TOC_REASON_GEN, 4, 6); }, 99, false, false, TE_PASS,
         ""},
        {"generation 0 with quorum", [] { return desc(11, 3, 6); }, 0, false, false, TE_PASS, ""},
    };
    for (const Case &k : cases) {
        {
            qor::mutex_guard g(&toc_mtx);
            sys_startup_tocs = k.list();
            // Each row starts as if nothing had been chosen; otherwise the first accepted choice
            // would decide the rows after it.
            sys_tocinfo.ti_tocgen = 0;
            sys_tocinfo.ti_manual_startup = k.manual;
            sys_tocinfo.ti_early_pfail_start = 0;
            sys_tocinfo.ti_need_all_nodes_incase_of_pf_passed = 0;
        }
        mcts_choosetoc_t r{};
        r.tsct_tocgen = k.gen;
        r.tsct_ovrd = k.ovrd;
        auto p = payload(r);
        Call c(528, sizeof(r), p.data(), p.size());
        ASSERT_TRUE(c.finish()) << k.what;
        EXPECT_EQ(c.status(), k.status) << k.what;
        EXPECT_EQ(c.text(), k.text) << k.what;
        const toc_info_t &ti = sys_tocinfo;
        bool chosen = k.status == TE_PASS;
        // A refused choice must leave 0 here, but so does an accepted choice of generation 0. For
        // that row the flags checked next tell the difference.
        EXPECT_EQ(ti.ti_tocgen, chosen ? k.gen : 0u) << k.what;
        EXPECT_EQ(ti.ti_early_pfail_start, chosen ? 1 : 0) << k.what;
        EXPECT_EQ(ti.ti_need_all_nodes_incase_of_pf_passed, chosen) << k.what;
        EXPECT_EQ(ti.ti_manual_startup, chosen ? 0 : static_cast<int>(k.manual)) << k.what;
    }
    ASSERT_EQ(wipe(1, "chosen"), TE_PASS);
    // Once a TOC is in memory, asking for generation 0 still passes, while naming any particular
    // one, here 5, is refused.
    for (auto [gen, status] : {std::pair<qor_u32, status_t>{0, TE_PASS}, {5, TE_INVALID}}) {
        mcts_choosetoc_t r{};
        r.tsct_tocgen = gen;
        auto p = payload(r);
        Call c(528, sizeof(r), p.data(), p.size());
        ASSERT_TRUE(c.finish());
        EXPECT_EQ(c.status(), status) << gen;
        EXPECT_EQ(c.text(), status ? "Already chose TOC." : "") << gen;
    }
}

TEST_F(WextorCalls, DisksOfTheTocsFound)
{
    {
        qor::mutex_guard g(&toc_mtx);
        // The list reads 12, then the reason entry, then 11. The reason entry has no disks but
        // still takes up position 1, so the disk of generation 11 is reported with TOC id 2.
        sys_startup_tocs =
            desc(12, 2, 3, desc(TOC_REASON_GEN, 1, 3, desc(11, 1, 3, nullptr, {0xC1})), {0xA1, 0xA2});
    }
    Call c(548, hdr_len);
    ASSERT_TRUE(c.finish());
    ASSERT_EQ(c.status(), TE_PASS);
    auto *r = reinterpret_cast<mc_getreadtocs_t *>(c.hdr());
    // Three disks and one closing row of zeros. Id 0 is also a real position in the list, so it is
    // the zero WWN that marks the end.
    ASSERT_EQ(r->grt_count, 4u);
    ASSERT_EQ(c.hdr()->mc_size, 1152u + 4 * 24);
    EXPECT_EQ(c.hdr()->mc_opcode, 548);
    struct Want {
        qor_u32 toc;
        uint64_t wwn;
    } want[] = {{0, 0xA1}, {0, 0xA2}, {2, 0xC1}, {0, 0}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(r->grt_details[i].td_toc_id, want[i].toc) << i;
        EXPECT_EQ(r->grt_details[i].td_wwn, want[i].wwn) << i;
    }
    EXPECT_EQ(r->grt_details[0].td_ports[0], 0xA1u);
    EXPECT_EQ(r->grt_details[0].td_ports[1], 0xFFFCu);
}

} // namespace
