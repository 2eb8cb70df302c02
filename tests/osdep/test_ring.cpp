/* The asynchronous print ring. Each case runs in a child of its own: the
 * ring and its printer live as long as the process. */
#include <string.h>
#include <unistd.h>
#include "osdep_test.h"

using osdep_test::stalled_stdout;
using osdep_test::wait_for;

namespace {

qor_prt_state ring_state()
{
    qor_prt_state st;
    qor_prt_get_state(&st);
    return st;
}

/* Starts the ring and parks the printer in its first batch: standard
 * output is a full pipe that nobody reads yet. */
void park_printer()
{
    // Once writing is non-zero the printer is stuck in its write of "first", so later messages
    // pile up in the ring until the pipe is read. Callers need a stalled_stdout in place
    // beforehand; without one the write would finish and the wait could miss it.
    qor_setup_async_printing(0);
    qor_print_async("first\n");
    ASSERT_TRUE(wait_for([] { return ring_state().writing != 0; }));
}

// For numbers up to 99999 the head is 7 characters, so a message is 7 + 990 + 1 = 998 bytes. That
// stays below the 1023 limit, so no message is cut, and the equal sizes make the ring fill evenly.
std::string numbered(int i)
{
    char head[16];
    snprintf(head, sizeof(head), "m%05d ", i);
    return head + std::string(990, 'x') + "\n";
}

/* Appends numbered messages while they fit; returns how many. */
int fill_ring()
{
    int n = 0;
    // Asking for room first means that no append here has to wait. The printer must be parked: if
    // it were draining the ring, room would keep coming back and n would depend on timing. The
    // returned n is also the number of the first message that does not fit.
    while (qor_prt_fits(numbered(n).size()))
        qor_print_async("%s", numbered(n++).c_str());
    return n;
}

// The range includes from and leaves out to, so numbered_run(0, n) is just what fill_ring
// appended.
std::string numbered_run(int from, int to)
{
    std::string s;
    for (int i = from; i < to; i++)
        s += numbered(i);
    return s;
}

} // namespace

TEST(Ring, MessagesKeepOrderAndGatherIntoOneBatch)
{
    // The two later messages are 7 and 8 bytes long. "first" with its newline has only 6, so a
    // largest write of 15 or more needs both of them in one batch.
    EXPECT_CHILD_OK({
        stalled_stdout out;
        park_printer();
        qor_print_async("second\n");
        qor_print_async("third %d\n", 3);
        out.release();
        qor_wait_for_async_prt_flush(5000000);
        EXPECT_EQ(out.finish(), "first\nsecond\nthird 3\n");
        /* Both arrived while the printer was busy: one batch of 15 bytes. */
        EXPECT_GE(ring_state().writelen_max, 15u);
    });
}

TEST(Ring, PrefixedLinesGoThroughTheRing)
{
    // "ring user" has 9 characters, followed by 10 blanks of padding and the fixed one before the
    // brace. The flush comes before the capture ends, or the line could still be in the ring when
    // the output is read.
    EXPECT_CHILD_OK({
        std::string out = osdep_test::capture_stdout([] {
            qor_setup_async_printing(0);
            qor_thread_change_name(0, "ring user");
            qor_print("through the ring\n");
            qor_wait_for_async_prt_flush(5000000);
        });
        EXPECT_NE(out.find("{ring user           } through the ring\n"), std::string::npos) << out;
    });
}

TEST(Ring, MessageIsCutTo1023Characters)
{
    // One text is exactly at the limit and one is a single character over it. Neither has a
    // newline, so the output is 1023 a's directly followed by 1023 b's, and a lost or added byte
    // at the seam would show.
    EXPECT_CHILD_OK({
        std::string exact(1023, 'a'), over(1024, 'b');
        std::string out = osdep_test::capture_stdout([&] {
            qor_setup_async_printing(0);
            qor_print_async("%s", exact.c_str());
            qor_print_async("%s", over.c_str());
            qor_wait_for_async_prt_flush(5000000);
        });
        EXPECT_EQ(out, exact + std::string(1023, 'b'));
    });
}

TEST(Ring, FullRingWaitsForThePrinterInsteadOfDropping)
{
    // Message n is the first without room. If the output were released before its writer waits,
    // the printer could make room early and the append would go through without waiting. The
    // expected run therefore ends at n + 1, so that it includes the message that waited.
    EXPECT_CHILD_OK({
        stalled_stdout out;
        park_printer();
        int n = fill_ring();
        /* Let the reader go only once the writer below is waiting. */
        std::thread unblock([&] {
            qor_test::wait_or_fail([] { return ring_state().waitcnt == 1; }, "a writer to wait for the ring");
            out.release();
        });
        qor_print_async("%s", numbered(n).c_str());
        unblock.join();
        qor_wait_for_async_prt_flush(5000000);
        EXPECT_EQ(out.finish(), "first\n" + numbered_run(0, n + 1));
        EXPECT_EQ(ring_state().dropped_total, 0u);
    });
}

TEST(Ring, StalledPrinterDropsAndReportsTheCount)
{
    // The ring is full when messages n to n + 4 are sent, and all five are lost: the first after
    // waiting out the 20 ms limit, the others at once. The count is reported after the release,
    // behind the n messages that were kept. Numbered texts start with "m0" here, so finding none
    // in the rest shows that no dropped message slipped through, not even in part.
    EXPECT_CHILD_OK({
        __atomic_store_n(&qor_prt_ticks_maxwait, 20000, __ATOMIC_RELAXED); /* 20 ms */
        stalled_stdout out;
        park_printer();
        int n = fill_ring();
        for (int i = 0; i < 5; i++) /* the first waits, then all are dropped */
            qor_print_async("%s", numbered(n + i).c_str());
        qor_prt_state st = ring_state();
        EXPECT_LE(st.waitcnt, 1u); /* none when the printer was already past 20 ms */
        EXPECT_EQ(st.dropped_total, 5u);
        out.release();
        qor_wait_for_async_prt_flush(5000000);
        std::string text = out.finish();
        std::string kept = "first\n" + numbered_run(0, n);
        ASSERT_EQ(text.substr(0, kept.size()), kept);
        std::string rest = text.substr(kept.size());
        EXPECT_NE(rest.find("} Dropped 5 messages.\n"), std::string::npos) << rest;
        EXPECT_EQ(rest.back(), '\n');
        EXPECT_EQ(rest.find("m0"), std::string::npos);
    });
}

TEST(Ring, PrinterWritingTooLongDropsAtOnce)
{
    // The test first lets the current write grow older than 20000 microseconds. The next append
    // then finds the limit already passed and gives up without waiting, which is why waitcnt stays
    // 0. The report is compared from the end of the output because its prefix holds a changing
    // date.
    EXPECT_CHILD_OK({
        __atomic_store_n(&qor_prt_ticks_maxwait, 20000, __ATOMIC_RELAXED);
        stalled_stdout out;
        park_printer();
        int n = fill_ring();
        ASSERT_TRUE(wait_for([] { return ring_state().writing_usec > 20000; }));
        qor_print_async("%s", numbered(n).c_str());
        qor_prt_state st = ring_state();
        EXPECT_EQ(st.waitcnt, 0u); /* not a moment of waiting */
        EXPECT_EQ(st.dropped_total, 1u);
        out.release();
        qor_wait_for_async_prt_flush(5000000);
        std::string text = out.finish();
        const std::string tail = "} Dropped 1 messages.\n";
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    });
}

TEST(Ring, ManyWritersLoseNothingWhenTheReaderKeepsUp)
{
    EXPECT_CHILD_OK({
        std::string out = osdep_test::capture_stdout([] {
            qor_setup_async_printing(0);
            std::vector<std::thread> writers;
            // Four writers send 2000 lines each. Their lines may mix with one another, but those
            // of one writer may not change order.
            for (int w = 0; w < 4; w++)
                writers.emplace_back([w] {
                    for (int i = 0; i < 2000; i++)
                        qor_print_async("w%d %d\n", w, i);
                });
            // The writers are joined before the flush, so the flush covers the last line of each.
            for (auto &t : writers)
                t.join();
            qor_wait_for_async_prt_flush(5000000);
        });
        ASSERT_EQ(ring_state().dropped_total, 0u);
        /* Each writer's lines appear whole and in its own order. */
        for (int w = 0; w < 4; w++) {
            // The search goes on behind the line found last, so a line that came too early is
            // missed and fails the test. The newline belongs to the searched text; without it "w0
            // 1" would also match the start of "w0 10".
            size_t pos = 0;
            for (int i = 0; i < 2000; i++) {
                std::string line = "w" + std::to_string(w) + " " + std::to_string(i) + "\n";
                size_t at = out.find(line, pos);
                ASSERT_NE(at, std::string::npos) << line;
                pos = at + line.size();
            }
        }
    });
}

TEST(Ring, SecondSetupIsAnAssertion)
{
    // The first call leaves qor_prt_async non-zero, so the second one fails the asserted
    // condition.
    EXPECT_PANIC(::testing::HasSubstr("Assertion failed: qor_prt_async == 0\n"), {
        qor_setup_async_printing(0);
        qor_setup_async_printing(0);
    });
}
