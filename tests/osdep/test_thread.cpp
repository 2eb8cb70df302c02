/* Thread start, naming and join. */
#include <string.h>
#include "osdep_test.h"

namespace {

// The test fills in the rename texts and the new thread fills in the results. The test reads them
// only after the join, so no lock is needed.
struct name_probe {
    const char *rename; /* text before the argument, or NULL: no rename */
    std::string rename_arg;
    std::string stored; /* thread_name as the thread sees it */
    std::string shown;  /* the name as a prefixed line shows it */
};

void record_name(name_probe *p)
{
    // The argument goes through %s, so a percent sign in it is plain text to this format and any
    // doubling is done by the library.
    if (p->rename != nullptr)
        qor_thread_change_name(0, "%s%s", p->rename, p->rename_arg.c_str());
    p->stored = thread_name;
    std::string line = osdep_test::capture_stdout([] { qor_print("|\n"); });
    // A line ends in "} {name   } |". Searching from the back skips the date and thread id, and
    // open + 3 steps over the three characters of the marker. If a marker is missing the whole
    // line is kept, so that a failure shows it.
    size_t open = line.rfind("} {");
    size_t close = line.rfind(" } |");
    p->shown = open != std::string::npos && close != std::string::npos
                   ? line.substr(open + 3, close - open - 3)
                   : line;
    while (!p->shown.empty() && p->shown.back() == ' ')
        p->shown.pop_back();
}

// Being static, the function has no exported symbol, so its thread is named after its address.
int static_start(void *arg)
{
    record_name(static_cast<name_probe *>(arg));
    return 0;
}

} // namespace

// Exported with C linkage, so the thread can take the function's name unmangled.
extern "C" int osdep_test_exported_start(void *arg)
{
    record_name(static_cast<name_probe *>(arg));
    return 0;
}

TEST(ThreadNames, Table)
{
    char static_name[32];
    snprintf(static_name, sizeof(static_name), "Static function %p", reinterpret_cast<void *>(static_start));
    // A stored name holds 63 characters and a percent sign takes two. With 61 letters the pair
    // ends exactly at 63. With 62 letters only half of the pair would fit, and a lone percent sign
    // would be read as the start of a conversion, so the name ends at 62.
    const std::string s61(61, 'n'), s62(62, 'n'), s70(70, 'n');

    struct row {
        const char *what;
        qor_thread_fn_t start;
        const char *rename;
        std::string arg, stored, shown;
    } rows[] = {
        {"exported start function", osdep_test_exported_start, nullptr, "", "osdep_test_exported_start",
         "osdep_test_exported_start"},
        {"static start function", static_start, nullptr, "", static_name, static_name},
        {"percent doubled", static_start, "", "50% done", "50%% done", "50% done"},
        {"name over 63 characters", static_start, "", s70, s70.substr(0, 63), s70.substr(0, 63)},
        {"doubled percent fits at the end", static_start, "", s61 + "%", s61 + "%%", s61 + "%"},
        {"half of a doubled percent is dropped", static_start, "", s62 + "%", s62, s62},
        {"formatted name", static_start, "pool:", "handler", "pool:handler", "pool:handler"},
    };
    for (const row &r : rows) {
        name_probe p{r.rename, r.arg, "", ""};
        // A new thread for each row starts without the previous row's name. The probe is on this
        // stack, so the join must come before it goes out of scope.
        qor_thread_t t = qor_thread_create(r.start, &p);
        ASSERT_TRUE(qor_valid_thread_id(t)) << r.what;
        ASSERT_EQ(0, qor_thread_join(t, nullptr)) << r.what;
        EXPECT_EQ(p.stored, r.stored) << r.what;
        EXPECT_EQ(p.shown, r.shown) << r.what;
    }
}

namespace {

int returns_value(void *arg)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(arg));
}

// A detached thread cannot be joined, so this flag is how the test learns that the body ran.
std::atomic<int> detached_ran{0};

int detached_body(void *)
{
    detached_ran.store(1);
    return 0;
}

} // namespace

TEST(Threads, JoinGivesResultOnceAndRefusesDetached)
{
    // A negative value shows that the sign survives the way through the pointer and back as a
    // result.
    qor_thread_t t = qor_thread_create(returns_value, reinterpret_cast<void *>(static_cast<intptr_t>(-7)));
    int rv = 0;
    EXPECT_EQ(0, qor_thread_join(t, &rv));
    EXPECT_EQ(rv, -7);
    EXPECT_EQ(1, qor_thread_join(t, &rv)); /* already joined */

    qor_thread_t d = qor_thread_create_detached(detached_body, nullptr);
    ASSERT_TRUE(qor_valid_thread_id(d));
    // The join is refused whether or not the thread has finished. The test then waits for the
    // flag, so the body has run before the test moves on.
    EXPECT_EQ(1, qor_thread_join(d, nullptr));
    EXPECT_TRUE(osdep_test::wait_for([] { return detached_ran.load() == 1; }));

    qor_thread_t c = qor_thread_create_custom_stack(returns_value, reinterpret_cast<void *>(3), 256 * 1024);
    EXPECT_EQ(0, qor_thread_wait(c));
    EXPECT_FALSE(qor_valid_thread_id(0));
}

TEST(Threads, FailedCreateReportsAndReturnsZero)
{
    // Starting at 1 makes the 0 below proof that the failed call returned it.
    qor_thread_t t = 1;
    std::string out = osdep_test::capture_stdout([&] {
        t = qor_thread_create_custom_stack(returns_value, nullptr, 1); /* stack too small */
    });
    EXPECT_EQ(t, 0u);
    EXPECT_NE(out.find("Failed to create thread 0x"), std::string::npos) << out;
}
