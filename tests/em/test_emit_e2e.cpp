// Generated emitters end to end: the header and bytes each emitter posts
// through the simulated event manager, the unpacking of every emitter's
// payload back to its arguments, the cut at 768 bytes and the caller's
// buffer; the quorum-witness adapter; the fork-failure event.
#include <errno.h>
#include <sys/wait.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "em_e2e.h"
#include "em_emitters.h"
#include "em_fork.h"
#include "em_qa.h"
#include "em_seam.h"
#include "osdep_internal.h"
#include "qor_test_death.h"
#include "test_emitters.h"

namespace em_e2e {

namespace {

// One expected argument: an 8-byte integer slot, a 64-bit value (unpacked
// as a pointer to it) or a string.
struct wide {
    // A type of its own lets the expected lists tell the two 64-bit forms apart: qor_u64{9}
    // selects the plain slot, wide{9} the value that is reached through a pointer.
    qor_u64 v;
};
struct arg {
    enum { slot, wide_slot, string } kind;
    qor_u64 v = 0;
    std::string s;
    arg(qor_u64 x) : kind(slot), v(x) {}
    arg(wide w) : kind(wide_slot), v(w.v) {}
    arg(const char *t) : kind(string), s(t) {}
    arg(std::string t) : kind(string), s(std::move(t)) {}
};

// Unpacks a posted event and compares it argument by argument. Its ASSERTs leave this helper, not
// the calling test, which goes on with its next statement.
void expect_args(const std::vector<char> &bytes, const std::vector<arg> &want)
{
    ASSERT_GE(bytes.size(), sizeof(evt_t));
    // The bytes are copied into an evt_largest_evt_t to give the unpacker an aligned header; the
    // zero fill covers what a shorter event leaves. The event must not be longer than this type.
    evt_largest_evt_t e = {};
    memcpy(&e, bytes.data(), bytes.size());
    event_argv_t argv;
    evt_unmarshall(&e.hdr, &argv, false);
    ASSERT_EQ(argv.eav_ct, want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE("argument " + std::to_string(i));
        if (want[i].kind == arg::slot) {
            EXPECT_EQ(argv.eav_dta[i].val, want[i].v);
        } else if (want[i].kind == arg::wide_slot) {
            qor_u64 got;
            memcpy(&got, argv.eav_dta[i].ptr, sizeof got);
            EXPECT_EQ(got, want[i].v);
        } else {
            EXPECT_STREQ(argv.eav_dta[i].str, want[i].s.c_str());
        }
    }
}

std::string text(const std::vector<char> &e, size_t at)
{
    return std::string(e.data() + at);
}

qor_u64 slot(const std::vector<char> &e, size_t at)
{
    qor_u64 v;
    memcpy(&v, e.data() + at, sizeof v);
    return v;
}

} // namespace

struct header_case {
    const char *what;
    std::function<int()> post;
    int type, severity, class_, autofix, tier;
    qor_u32 len;
};

TEST_F(EmSim, LibraryEmittersFillTheHeaderOfTheirForm)
{
    // The lengths are a 48-byte header plus 8 bytes per argument, since short texts such as "ph"
    // are padded to 8: nine arguments give 120. The leading 0 or 1 of do_emit_qw_event chooses the
    // plain or cleared form; in do_emit_qw_register_event and do_emit_qw_error_event the first
    // number is data and autofix stays 0.
    const header_case cases[] = {
        {"witness, plain",
         [] { return do_emit_qw_event(0, 2, 7, "ph", 1, 2, 3, "m", "q", QUORUM_REASON_SERV_UNREACH); },
         EVT_QW, EVT_SEV_MAJOR, 3, 0, 0, 48 + 9 * 8},
        {"witness, cleared",
         [] { return do_emit_qw_event(1, 2, 7, "ph", 1, 2, 3, "m", "q", QUORUM_REASON_SERV_UNREACH); },
         EVT_QW, EVT_SEV_INFO, 1, 1, 0, 48 + 9 * 8},
        {"witness register", [] { return do_emit_qw_register_event(0, 7, "ph", 1, 2, 3, "m", "q"); },
         EVT_QW_REGISTER, EVT_SEV_INFO, 1, 0, 0, 48 + 8 * 8},
        {"witness error",
         [] { return do_emit_qw_error_event(1, 7, "", 1, 2, 3, "m", "q", ERR_ID_FAIL_DISP); }, EVT_QW_ERROR,
         EVT_SEV_INFO, 1, 0, 0, 48 + 9 * 8},
        {"fork failure", [] { return do_emit_fork_fail_event(nullptr, 12); }, EVT_FORK_FAIL, EVT_SEV_CRITICAL,
         EVT_ALERT_CLASS, 0, EVT_TIER_SW_CHECK, 64},
        {"key memory, cleared", [] { return do_emit_sed_mmap_failed_event(1); }, EVT_SED_MMAP_FAILED,
         EVT_SEV_INFO, EVT_NOTIFY_CLASS, 1, 0, 48},
        {"key memory, plain", [] { return do_emit_sed_mmap_failed_event(0); }, EVT_SED_MMAP_FAILED,
         EVT_SEV_MAJOR, EVT_ALERT_CLASS, 0, EVT_TIER_SECURITY, 48},
    };
    for (const header_case &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(k.post(), EM_SUCCESS);
        std::vector<char> e = fetch();
        ASSERT_EQ(e.size(), k.len);
        EXPECT_EQ(hdr(e)->type, k.type);
        EXPECT_EQ(hdr(e)->severity, k.severity);
        EXPECT_EQ(hdr(e)->evt_class, k.class_);
        EXPECT_EQ(hdr(e)->evt_autofix, k.autofix);
        EXPECT_EQ(hdr(e)->evt_tier, k.tier);
        EXPECT_EQ(hdr(e)->total_len, k.len);
    }
}

TEST_F(EmSim, ForkFailureEmitterPacksTheNullTextThenTheError)
{
    ASSERT_EQ(do_emit_fork_fail_event(nullptr, 12), EM_SUCCESS);
    std::vector<char> e = fetch();
    ASSERT_EQ(e.size(), 64u);
    // "(NULL)" takes six characters and its terminator the seventh byte; one byte of padding
    // brings the next argument to 48 + 8 = 56.
    EXPECT_EQ(memcmp(e.data() + 48, "(NULL)\0\0", 8), 0);
    EXPECT_EQ(slot(e, 56), 12u);
    ASSERT_EQ(do_emit_fork_fail_event("x", -1), EM_SUCCESS);
    EXPECT_EQ(slot(fetch(), 56), ~0ull) << "s32 is sign-extended into its slot";
}

// A len of 0 leaves the length unchecked. args lists what the unpacker must return, including
// values the emitter adds by itself.
struct unpack_case {
    const char *what;
    std::function<int()> post;
    std::vector<arg> args;
    qor_u32 len;
};

TEST_F(EmSim, EveryEmitterUnpacksToItsArguments)
{
    static evt_largest_evt_t callers;
    // A wide value of 1 << 40 would show a cut to 32 bits. In the "proc" case the arguments need
    // 48 + 8 + 8 + 8 = 72 bytes, yet the event has the 80 passed as size. The lm87 case gets its
    // final "(NULL)" from the emitter, in a spare-part slot of 16 bytes.
    const unpack_case cases[] = {
        {"witness",
         [] {
             return do_emit_qw_event(0, 2, 1ull << 40, "ph1", 5, 77, 1, "msg", "quorum",
                                     QUORUM_REASON_DATA_UNAVAIL);
         },
         {qor_u64{2}, wide{1ull << 40}, "ph1", qor_u64{5}, qor_u64{77}, qor_u64{1}, "msg", "quorum",
          qor_u64{2}},
         0},
        {"witness register",
         [] { return do_emit_qw_register_event(0, 9, nullptr, 4, 3, 2, "", "q"); },
         {qor_u64{0}, wide{9}, "(NULL)", qor_u64{4}, qor_u64{3}, qor_u64{2}, "", "q"},
         0},
        {"witness error",
         [] { return do_emit_qw_error_event(7, 9, "", 4, 3, 2, "twelve chars", "q", ERR_ID_ST_MISMATCH); },
         {qor_u64{7}, wide{9}, "", qor_u64{4}, qor_u64{3}, qor_u64{2}, "twelve chars", "q", qor_u64{6}},
         0},
        {"fork failure", [] { return do_emit_fork_fail_event("hulmad", 11); }, {"hulmad", qor_u64{11}}, 64},
        {"key memory", [] { return do_emit_sed_mmap_failed_event(0); }, {}, 48},
        {"caller's buffer",
         [] { return do_emit_process_dead_event(&callers.hdr, 80, 3, "proc", "pgm"); },
         {qor_u64{3}, "proc", "pgm"},
         80},
        {"stack, hardware tier",
         [] { return do_emit_disk_stop_mon_event(0, 0xABCDEF); },
         {wide{0xABCDEF}, "(NULL)"},
         72},
        {"heap, hardware tier",
         [] { return do_emit_lm87_event(1, "e", "s", nullptr, "exp", "hi", "lo"); },
         {qor_u64{1}, "e", "s", "(NULL)", "exp", "hi", "lo", "(NULL)"},
         48 + 8 + 6 * 8 + 16},
        {"caller's buffer, enumeration",
         [] { return do_emit_cli_comm_err_event(&callers.hdr, 64, "who", ERR_RD_COMM); },
         {"who", qor_u64{ERR_RD_COMM}},
         64},
    };
    // The descriptor of a type with a spare-part number lists it last.
    for (const unpack_case &k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(k.post(), EM_SUCCESS);
        std::vector<char> e = fetch();
        if (k.len != 0) {
            EXPECT_EQ(e.size(), k.len);
        }
        expect_args(e, k.args);
    }
}

TEST_F(EmSim, HardwareTierCarriesTheSparePartSlot)
{
    ASSERT_EQ(do_emit_disk_stop_mon_event(0, 5), EM_SUCCESS);
    std::vector<char> e = fetch();
    // 48 for the header, 8 for the wide value and 16 for the spare-part slot make 72; the slot's
    // text therefore starts at 56.
    ASSERT_EQ(e.size(), 72u);
    EXPECT_EQ(hdr(e)->evt_tier, EVT_TIER_HW_REPLACEMENT);
    EXPECT_EQ(text(e, 56), "(NULL)");
    ASSERT_EQ(do_emit_disk_stop_mon_event(1, 5), EM_SUCCESS);
    e = fetch();
    EXPECT_EQ(hdr(e)->evt_tier, 0) << "the cleared form has no tier";
    EXPECT_EQ(hdr(e)->evt_autofix, 1);
    EXPECT_EQ(text(e, 56), "(NULL)") << "but keeps the slot";
}

TEST_F(EmSim, ArgumentsBeyond720BytesAreCutAt768)
{
    static evt_largest_evt_t callers;
    static const std::string longer(800, 'L'), ok(700, 'k');
    struct cut_case {
        const char *what;
        std::function<int()> post;
        char before_last; // the packed byte the cut keeps last
    } cases[] = {
        {"heap",
         [] {
             return do_emit_qw_event(0, 1, 2, "ph", 3, 4, 5, longer.c_str(), "q", QUORUM_REASON_SERV_UNREACH);
         },
         'L'},
        {"heap, strings adding up",
         [] { return do_emit_lm87_event(1, ok.c_str(), "abcdefghijklmnopq", "", "", "", ""); }, 'g'},
        {"caller's buffer of 2000 bytes",
         [] { return do_emit_process_dead_event(&callers.hdr, 2000, 1, longer.c_str(), "p"); }, 'L'},
    };
    for (const cut_case &k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(k.post(), EM_SUCCESS);
        std::vector<char> e = fetch();
        ASSERT_EQ(e.size(), size_t{MAX_EVENT_LEN});
        EXPECT_EQ(hdr(e)->total_len, qor_u32{MAX_EVENT_LEN});
        EXPECT_EQ(e.back(), '\0');
        // Where the strings add up, the number ends at 56 and 700 characters with their terminator
        // are padded to 704, so the next text starts at 760. Bytes 760 to 766 hold "abcdefg" and
        // 767 the closing zero, which makes 'g' the last letter kept.
        EXPECT_EQ(e[MAX_EVENT_LEN - 2], k.before_last);
    }
}

// The buffer is followed by a guard that must stay as it was; a second
// post uses a heap buffer of exactly sz bytes, where ASan sees any write
// past it.
TEST_F(EmSim, CallersBufferSmallerThanThePackingIsNeverOverrun)
{
    // Complete, the event would need 48 + 8 + 304 + 8 = 368 bytes, so each size in the list cuts
    // it: 48 leaves no argument at all, 60 cuts into the name, and 333 ends off an 8-byte
    // boundary.
    const std::string name(300, 'n');
    for (qor_u32 sz : {48u, 60u, 64u, 100u, 333u}) {
        SCOPED_TRACE(sz);
        std::vector<char> guarded(sz + 64, '\x5a');
        ASSERT_EQ(
            do_emit_process_dead_event(reinterpret_cast<evt_t *>(guarded.data()), sz, 9, name.c_str(), "pgm"),
            EM_SUCCESS);
        for (size_t i = sz; i < guarded.size(); i++)
            ASSERT_EQ(guarded[i], '\x5a') << "byte " << i;
        auto *exact = reinterpret_cast<evt_t *>(new char[sz]);
        EXPECT_EQ(do_emit_process_dead_event(exact, sz, 9, name.c_str(), "pgm"), EM_SUCCESS);
        // Freed as the char array it was allocated as; a delete through evt_t would not match the
        // new[]. It happens before the fetch, so the event checked below cannot depend on the
        // caller's buffer staying alive.
        delete[] reinterpret_cast<char *>(exact);
        std::vector<char> e = fetch();
        std::vector<char> again = fetch();
        ASSERT_EQ(again.size(), e.size());
        EXPECT_EQ(memcmp(again.data() + 24, e.data() + 24, sz - 24), 0) << "both posts are the same event";
        ASSERT_EQ(e.size(), sz);
        EXPECT_EQ(e.back(), '\0') << "a cut event ends in 0";
        // At 60 bytes the number fills 48 to 55 and the name gets the last four, three letters and
        // the zero. At 48 there is no argument to look at.
        if (sz >= 60) {
            EXPECT_EQ(slot(e, 48), 9u);
            EXPECT_EQ(e[56], 'n');
        }
    }
}

namespace {

std::atomic<int> heap_failures{0};
void *(*real_heap_alloc)(size_t) = nullptr;

void *failing_heap(size_t size)
{
    if (heap_failures > 0) {
        heap_failures--;
        return nullptr;
    }
    return real_heap_alloc(size);
}

} // namespace

TEST_F(EmSim, HeapEmitterWaitsForMemory)
{
    // The real function must be saved before the hook goes in, since failing_heap forwards to it
    // as soon as the failures are used up.
    real_heap_alloc = qor_mem_seams.heap_alloc;
    qor_mem_seams.heap_alloc = failing_heap;
    heap_failures = 3;
    int rc = do_emit_fork_fail_event("short-of-memory", 12);
    // Put back before the checks and the fetch, which may allocate themselves.
    qor_mem_seams.heap_alloc = real_heap_alloc;
    EXPECT_EQ(rc, EM_SUCCESS);
    // Zero means that three requests got null, so the emitter succeeded by asking again rather
    // than by dropping the event.
    EXPECT_EQ(heap_failures, 0);
    expect_args(fetch(), {"short-of-memory", qor_u64{12}});
}

// ---------------------------------------------------------------------------
// Quorum-witness adapter

namespace {

qa_evt_t witness(int opcode, const char *err_msg)
{
    // Zeroing first sets the fields that are not assigned below. The timestamp needs more than 32
    // bits, so a cut would show. err_msg has to fit its 100-byte field with the terminator, as
    // strcpy does not check.
    qa_evt_t q = {};
    q.opcode = opcode;
    q.timestamp = 0x1122334455ull;
    strcpy(q.ph_name, "endpoint");
    q.state = 4;
    q.sys_id = 1234;
    q.node_id = 2;
    strcpy(q.err_msg, err_msg);
    strcpy(q.quorum_name, "qw-site");
    return q;
}

} // namespace

struct qa_case {
    int opcode;
    const char *err_msg;
    int type; // 0: nothing posted
    const char *endpoint;
    qor_u64 code; // the error id (984) or quorum reason (475); none for 983
};

TEST_F(EmSim, WitnessRecordsPostTheirEventByOpcode)
{
    // The text comparison is exact: a trailing space turns code 1 into 7, and a small q turns
    // reason 1 into 2. The register event keeps the endpoint, the other posted ones carry an empty
    // one. QW_ERR_LAST, 9 and -1 post nothing.
    const qa_case cases[] = {
        {QW_REGISTER, "hello", EVT_QW_REGISTER, "endpoint", 0},
        {QW_FATAL, "failed register PHANDLE", EVT_QW_ERROR, "", 1},
        {QW_FATAL, "failed to dispatch task thread", EVT_QW_ERROR, "", 2},
        {QW_FATAL, "failed register PHANDLE ", EVT_QW_ERROR, "", 7},
        {QW_ERR_CONNECT, "Quorum server unreachable", EVT_QW, "", 1},
        {QW_ERR_CONNECT, "quorum server unreachable", EVT_QW, "", 2},
        {QW_INFO_RMT_FAIL, "x", EVT_QW_ERROR, "", 8},
        {QW_INFO_RMT_FO_WDR, "x", EVT_QW_ERROR, "", 3},
        {QW_INFO_RMT_FO_ADV, "x", EVT_QW_ERROR, "", 4},
        {QW_ERR_CONFIG, "x", EVT_QW_ERROR, "", 5},
        {QW_ERR_STATUS, "x", EVT_QW_ERROR, "", 6},
        {QW_ERR_LAST, "x", 0, "", 0},
        {9, "x", 0, "", 0},
        {-1, "x", 0, "", 0},
    };
    for (const qa_case &k : cases) {
        SCOPED_TRACE(std::to_string(k.opcode) + " " + k.err_msg);
        qa_evt_t q = witness(k.opcode, k.err_msg);
        // Counted because an opcode without an event also returns EM_SUCCESS; the unchanged count
        // is what shows the difference.
        int before = posts("^EMCMD_POST$");
        EXPECT_EQ(post_qa_events(&q.hdr, 0, 0, 0, 0), EM_SUCCESS);
        if (k.type == 0) {
            EXPECT_EQ(posts("^EMCMD_POST$"), before) << "nothing is posted";
            continue;
        }
        std::vector<char> e = fetch();
        ASSERT_FALSE(e.empty());
        EXPECT_EQ(hdr(e)->type, k.type);
        EXPECT_EQ(hdr(e)->evt_autofix, 0);
        std::vector<arg> want = {qor_u64(static_cast<unsigned>(k.opcode)),
                                 wide{q.timestamp},
                                 k.endpoint,
                                 qor_u64{4},
                                 qor_u64{1234},
                                 qor_u64{2},
                                 k.err_msg,
                                 "qw-site"};
        // The register event has eight arguments and no code; the others append theirs as the
        // ninth.
        if (k.type != EVT_QW_REGISTER)
            want.push_back(k.code);
        expect_args(e, want);
    }
}

TEST_F(EmSim, WitnessAutofixPostsTheClearedEventWithReasonThree)
{
    qa_evt_t q = witness(QW_ERR_CONNECT, "back");
    // The severity passed in, EVT_SEV_FATAL, does not reach the event, which is posted as
    // EVT_SEV_INFO. Unlike a QW_ERR_CONNECT record sent through post_qa_events, this one keeps the
    // endpoint name.
    EXPECT_EQ(evt_qa_autofix(&q.hdr, EVT_SEV_FATAL, 0, 1, 9999), EM_SUCCESS);
    std::vector<char> e = fetch();
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(hdr(e)->type, EVT_QW);
    EXPECT_EQ(hdr(e)->severity, EVT_SEV_INFO);
    EXPECT_EQ(hdr(e)->evt_class, EVT_HALVEX_CLASS);
    EXPECT_EQ(hdr(e)->evt_autofix, 1);
    expect_args(e, {qor_u64{2}, wide{q.timestamp}, "endpoint", qor_u64{4}, qor_u64{1234}, qor_u64{2}, "back",
                    "qw-site", qor_u64{QUORUM_REASON_CONN_RESTORE}});
}

TEST_F(EmSim, WitnessTextsWithoutTerminatorAreReadToTheirFieldOnly)
{
    qa_evt_t q = witness(QW_REGISTER, "");
    // The three text fields are filled to their last byte, so no zero stops a read. Each has its
    // own letter, and a read that ran on into pad3 or a neighbour would give a text longer than 30
    // or 100 characters.
    memset(q.ph_name, 'p', sizeof q.ph_name);
    memset(q.err_msg, 'e', sizeof q.err_msg);
    memset(q.quorum_name, 'q', sizeof q.quorum_name);
    memset(q.pad3, 'z', sizeof q.pad3);
    EXPECT_EQ(post_qa_events(&q.hdr, 0, 0, 0, 0), EM_SUCCESS);
    expect_args(fetch(), {qor_u64{0}, wide{q.timestamp}, std::string(30, 'p'), qor_u64{4}, qor_u64{1234},
                          qor_u64{2}, std::string(100, 'e'), std::string(100, 'q')});
}

// ---------------------------------------------------------------------------
// Fork failure

TEST_F(EmSim, ForkFailureReturnsAndPostsTheNameAndError)
{
    int before = posts("^EMCMD_POST$");
    // evt_fork_fail takes the error from errno, as a failed fork leaves it, and must hand it back
    // unchanged although it posts an event in between.
    errno = ENOMEM;
    EXPECT_EQ(evt_fork_fail(FFORK_RETURN), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(posts("^EMCMD_POST$"), before + 1);
    std::vector<char> e = fetch();
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(hdr(e)->type, EVT_FORK_FAIL);
    ASSERT_NE(this_program_name, nullptr);
    EXPECT_STREQ(this_program_name, "test_em_e2e");
    expect_args(e, {"test_em_e2e", qor_u64{ENOMEM}});
}

// Threads that fail their first fork together take the name once: every
// event carries the whole name (TSan watches the name buffer).
TEST_F(EmSim, ConcurrentForkFailuresTakeTheNameOnce)
{
    em_set_program_link(nullptr);
    constexpr int threads = 8;
    std::barrier together(threads);
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; i++)
        ts.emplace_back([&] {
            // errno belongs to the thread, so each one sets its own, and does so after the
            // barrier, whose wait might change it.
            together.arrive_and_wait();
            errno = ENOMEM;
            (void)evt_fork_fail(FFORK_RETURN);
        });
    for (std::thread &t : ts)
        t.join();
    EXPECT_STREQ(this_program_name, "test_em_e2e");
    for (int i = 0; i < threads; i++)
        expect_args(fetch(), {"test_em_e2e", qor_u64{ENOMEM}});
}

TEST_F(EmSim, UnreadableProgramLinkGivesTheFixedName)
{
    // A link that cannot be read must not stop the event: a fixed name takes the place of the
    // program's. The link is reset at the end for later tests in the process.
    em_set_program_link("/nonexistent/exe");
    errno = EAGAIN;
    EXPECT_EQ(evt_fork_fail(FFORK_RETURN), -1);
    EXPECT_STREQ(this_program_name, "unknowable-program-name");
    expect_args(fetch(), {"unknowable-program-name", qor_u64{EAGAIN}});
    em_set_program_link(nullptr);
}

TEST_F(EmSim, ProgramNameIsTheLinksLastPart)
{
    std::string link = testing::TempDir() + "em_prog_link_" + std::to_string(getpid());
    // symlink fails if the path exists, so the old link is removed before each new one. The
    // targets need not exist, as the name comes from the link's text.
    unlink(link.c_str());
    ASSERT_EQ(symlink("just-a-name", link.c_str()), 0);
    em_set_program_link(link.c_str());
    set_this_program_name();
    EXPECT_STREQ(this_program_name, "just-a-name") << "a target without a slash is taken whole";
    unlink(link.c_str());
    ASSERT_EQ(symlink("/usr/sbin/hulmad", link.c_str()), 0);
    // The link was replaced under the same path, and this second call reads it afresh instead of
    // keeping the first name.
    set_this_program_name();
    EXPECT_STREQ(this_program_name, "hulmad");
    unlink(link.c_str());
    em_set_program_link(nullptr);
}

TEST_F(EmSim, ForkFailurePanicNamesTheError)
{
    // errno is set inside the expression, directly before the call, so nothing the macro does
    // first can change it. The message holds parentheses, hence the literal quoting.
    EXPECT_QOR_PANIC((errno = ENOMEM, evt_fork_fail(FFORK_PANIC)),
                     regex_literal("fs error 12 (Cannot allocate memory) on fork(2)"));
}

namespace {

int waits = 0;
void count_wait(qor_u32)
{
    waits++;
}

} // namespace

TEST_F(EmSim, ForkFailureWaitRetriesAndReturnsForksResult)
{
    // count_wait stands in for the pause, so the retry is counted and needs no real waiting.
    em_set_clock(nullptr, count_wait);
    errno = EAGAIN;
    // This call returns twice: the retry forks for real, and the child comes back here with 0. It
    // must leave by _exit, or it would run the remaining checks and the test program's exit
    // handlers a second time.
    pid_t pid = evt_fork_fail(FFORK_WAIT);
    if (pid == 0)
        _exit(42);
    em_set_clock(nullptr, nullptr);
    // Asserted before waitpid, because a pid of -1 would make it wait for any child.
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waits, 1) << "it pauses before the retry";
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 42) << "the child ran the caller's child branch";
    EXPECT_EQ(hdr(fetch())->type, EVT_FORK_FAIL) << "the failure was posted once";
    EXPECT_TRUE(fetch().empty());
}

// A plain TEST, without the EmSim fixture, since it needs a process in which the producer was not
// initialised. Run after a test that did initialise it, it skips itself.
TEST(EmForkNoInit, NothingIsPostedWithoutTheProducer)
{
    if (em_has_inited())
        GTEST_SKIP() << "needs a process that has not initialised the producer";
    errno = ENOMEM;
    EXPECT_EQ(evt_fork_fail(FFORK_RETURN), -1);
    EXPECT_EQ(this_program_name, nullptr) << "not even the name is looked up";
}

} // namespace em_e2e
