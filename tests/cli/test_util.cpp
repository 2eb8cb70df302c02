// General helpers: integer, text, time, id and key-name helpers as one
// table, the name check, the key service's texts, argument splitting,
// reading a file into a buffer, the counting allocator and key memory.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform_test.h"
#include "qor_messages.h"
#include "qor_platform.h"
#include "qor_status.h"
#include "qor_util.h"

using namespace platform_test;

namespace {

// Checks the general helpers, each test calling them directly and comparing results, output or
// memory with fixed expectations. The small functions at the top turn different results into
// strings, so that one table of callables can cover many helpers. Several helpers work on
// process-wide state, such as the serial number, the error slot and the allocation counters, so
// the tests set that state before use and clear some of it afterwards. The key memory tests come
// last, and the failing lock is tried in a child process because it gives up rights and limits.
std::string hex(const unsigned char *b, size_t n)
{
    // Two digits per byte plus one place for the terminator that hexify_ascii writes. For n = 0
    // the terminator is all that is written, and the result is empty.
    std::string out(2 * n + 1, '#');
    hexify_ascii(b, out.data(), n);
    EXPECT_EQ(out[2 * n], '\0');
    out.resize(2 * n);
    return out;
}

// Joins "auth_", the serial number and the sequence padded to four digits: 1234567 and 5 give
// auth_12345670005. system_serial_number must be set before the call.
std::string keyname(int seq)
{
    char buf[AUTH_KEYNAME_LEN];
    memset(buf, '#', sizeof buf);
    build_auth_keyname(buf, seq);
    return buf;
}

// The offset counts half hours, positive to the east: EST5 gives -10 and IST-5:30 gives 11. With
// daylight saving in force, EST5EDT is four hours behind and gives -8.
std::string tz_offset(const char *tz)
{
    const char *old = getenv("TZ");
    // Copied because the setenv below may change the memory getenv points to.
    std::string saved = old ? old : "";
    setenv("TZ", tz, 1);
    int v = current_tz_offset();
    // A variable that was not set is removed again and not left as an empty one, which is a
    // different state. The tzset afterwards makes the C library take up the restored zone.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    return std::to_string(v);
}

// Shows both results of sz_toch as one text. Worked case: 1024 MB in 1 MB chunklets with sets of 4
// and a tolerance of 1 leaves 3 for data, so 1024 / 3 is rounded up to 342 sets, which take 342 *
// 4 = 1368 chunklets. A size that cannot be worked out gives -1 for both.
std::string sz(int szmb, int type, int setsize, int ft, qor_u16 layout, int chunk_mb)
{
    int nbch = 0, nbset = 0;
    sz_toch(szmb, type, setsize, ft, layout, 1, &nbch, &nbset, chunk_mb);
    return std::to_string(nbset) + " sets " + std::to_string(nbch) + " chunklets";
}

// The start comes first: from 1.9 s to 2.1 s is 200 ms. A rest below one millisecond is dropped,
// so 1999 microseconds give 1.
std::string delta(long s0, long us0, long s1, long us1)
{
    struct timeval a = {s0, us0}, b = {s1, us1};
    return std::to_string(util_tv_delta_ms(&a, &b));
}

TEST(Util, HelperTable)
{
    // The serial number that the key name rows at the end of the table expect.
    snprintf(system_serial_number, sizeof(system_serial_number), "1234567");
    const unsigned char bytes[] = {0x0A, 0xFF};
    // Some expectations are easy to misread. The previous multiple of 4 for -5 is -4, cut toward
    // zero and not downward. In the vv_id rows the top 16 bits 1234 are kept and the low half
    // 00000001 becomes FFFFFFFE; for a snapshot the 16 bits between them come from the low end of
    // the second argument, 7766.
    struct {
        const char *what;
        // Called in the loop below and not while the table is built, so it sees the serial number
        // and bytes as they are then.
        std::function<std::string()> got;
        std::string expected;
    } cases[] = {
        {"nextmultipleof(10, 4)", [] { return std::to_string(nextmultipleof(10, 4)); }, "12"},
        {"nextmultipleof(12, 4)", [] { return std::to_string(nextmultipleof(12, 4)); }, "12"},
        {"prevmultipleof(-5, 4)", [] { return std::to_string(prevmultipleof(-5, 4)); }, "-4"},
        {"prevmultipleof(9, 4)", [] { return std::to_string(prevmultipleof(9, 4)); }, "8"},
        {"ismultipleof(9, 3)", [] { return std::to_string(ismultipleof(9, 3)); }, "1"},
        {"get_gcd(12, 18)", [] { return std::to_string(get_gcd(12, 18)); }, "6"},
        {"get_gcd(18, 12)", [] { return std::to_string(get_gcd(18, 12)); }, "6"},
        {"get_gcd(7, 5)", [] { return std::to_string(get_gcd(7, 5)); }, "1"},
        {"sz_toch 1 GiB on 3+1", [] { return sz(1024, 1, 4, 1, 0, 1); }, "342 sets 1368 chunklets"},
        {"sz_toch unknown size", [] { return sz(-1, 1, 4, 1, 0, 1); }, "-1 sets -1 chunklets"},
        {"sz_toch set no larger than its tolerance", [] { return sz(1024, 1, 1, 1, 0, 1); },
         "-1 sets -1 chunklets"},
        {"sz_toch stripe leaves no blocks", [] { return sz(1024, 23, 4, 1, 0xFFFF, 1); },
         "-1 sets -1 chunklets"},
        {"boolean_tostr", [] { return std::string(boolean_tostr(true)) + boolean_tostr(false); },
         "truefalse"},
        {"strcmp_ignorecase equal", [] { return std::to_string(strcmp_ignorecase("AbC", "aBc")); }, "0"},
        {"strcmp_ignorecase prefix", [] { return std::to_string(strcmp_ignorecase("ab", "ABC")); }, "-1"},
        {"strcmp_ignorecase after", [] { return std::to_string(strcmp_ignorecase("b", "A")); }, "1"},
        {"qor_isnumber",
         [] {
             // An empty string counts as a number, since it holds no character that is not a
             // digit.
             return std::to_string(qor_isnumber("0123")) + std::to_string(qor_isnumber("")) +
                    std::to_string(qor_isnumber("12a"));
         },
         "110"},
        {"hexify_ascii", [&bytes] { return hex(bytes, 2); }, "0aff"},
        {"hexify_ascii empty", [&bytes] { return hex(bytes, 0); }, ""},
        {"util_tv_delta_ms", [] { return delta(1, 900000, 2, 100000); }, "200"},
        {"util_tv_delta_ms cut toward zero", [] { return delta(1, 0, 1, 1999); }, "1"},
        {"tz 5 h west", [] { return tz_offset("EST5"); }, "-10"},
        {"tz 5 h west in daylight saving", [] { return tz_offset("EST5EDT,0/0,J365/25"); }, "-8"},
        {"tz 5:30 h east", [] { return tz_offset("IST-5:30"); }, "11"},
        {"vv_id_tree_fam2snp",
         [] { return std::to_string(vv_id_tree_fam2snp(0x1234ABCD00000001ull, 0x99887766ull)); },
         std::to_string(0x12347766FFFFFFFEull)},
        {"vv_id_tree_fam2usr", [] { return std::to_string(vv_id_tree_fam2usr(0x1234ABCD00000001ull)); },
         std::to_string(0x12340003FFFFFFFEull)},
        {"build_auth_keyname", [] { return keyname(5); }, "auth_12345670005"},
        {"build_auth_keyname cut at 21", [] { return keyname(123456789); }, "auth_1234567123456789"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got(), c.expected) << c.what;
    // Five, eleven and four characters make a name of 20, so the longer serial still appears
    // whole.
    snprintf(system_serial_number, sizeof(system_serial_number), "12345678901");
    EXPECT_EQ(keyname(42), "auth_123456789010042") << "an 11-character serial";
    // Emptied so that later tests in this process do not meet this serial number.
    system_serial_number[0] = '\0';
}

TEST(Util, NameCheck)
{
    // 31 characters is the longest name accepted, and 32 is the first length refused.
    const std::string n31(31, 'a'), n32(32, 'a');
    struct {
        const char *name;
        int msg; // 0: accepted
        std::string text;
    } cases[] = {
        {n31.c_str(), 0, ""},
        {"x-y_z.1", 0, ""},
        {n32.c_str(), MSG_VV_NAMETOOLONG,
         "Virtual volume name " + n32 + " must be less than 32 characters in length\n"},
        {"-abc", MSG_NAME_CANTSTARTWITHDASH, "Names cannot start with '-'\n"},
        {"a b", MSG_NAME_INVALID_CHAR, "Name a b contains invalid characters\n"},
        {"caf\xE9", MSG_NAME_INVALID_CHAR, "Name caf\xE9 contains invalid characters\n"},
        {"a\x1f", MSG_NAME_INVALID_CHAR, "Name a\x1f contains invalid characters\n"},
        {"", MSG_NAMEREQUIRED, get_msg(MSG_NAMEREQUIRED)},
        {nullptr, MSG_NAMEREQUIRED, get_msg(MSG_NAMEREQUIRED)},
    };
    for (const auto &c : cases) {
        // The error slot takes an error only while it is free, so it is cleared for each row;
        // otherwise the first refused name would hide the later ones. The text is emptied too, as
        // an accepted name leaves it alone.
        error_function = nullptr;
        error_string[0] = '\0';
        EXPECT_EQ(name_validchar(c.name), c.msg ? TE_INVALID : 0) << (c.name ? c.name : "NULL");
        EXPECT_EQ(std::string(error_string), c.text) << (c.name ? c.name : "NULL");
        // The error is recorded under the function that does the check, not under name_validchar,
        // which the caller used.
        EXPECT_STREQ(error_function, c.msg ? "validchar_len" : nullptr);
    }
    error_function = nullptr;
    // The last two arguments are separate switches: the third asks for the error to be recorded,
    // the fourth for the name rules. Without the name rules a blank passes; without recording, the
    // refusal shows in the return value alone.
    EXPECT_EQ(validchar_len("a b", 32, 1, 0), 0) << "blanks pass without name validation";
    EXPECT_EQ(validchar_len("-a", 32, 0, 1), TE_INVALID);
    EXPECT_EQ(error_function, nullptr) << "no error slot asked for";
    // This refusal fills the free slot, so the one on the next line is returned but not recorded.
    EXPECT_EQ(name_usrvalidchar("-a"), TE_INVALID);
    EXPECT_EQ(name_validchar("a b"), TE_INVALID);
    EXPECT_EQ(std::string(error_string), "Names cannot start with '-'\n") << "the first error stays";
    // Frees the slot again for later tests.
    error_function = nullptr;
}

TEST(Util, KeyServiceTexts)
{
    // The last two rows have no text of their own and get the general one with their number, which
    // goes for status 0 as well.
    struct {
        status_t s;
        const char *text;
    } cases[] = {
        {TE_NOSPACE, "Key too long from EKM.\n"},
        {TE_NOTREADY, "Key is not in the pre-active or active state.\n"},
        {TE_AUTH_ERR, "Bad username, password, or user client certificate for EKM.\n"},
        {TE_NOTFOUND, "EKM key not found.\n"},
        {TE_NOTINUSE, "The operation is not supported.\n"},
        {TE_NORESPONSE, "Unable to access EKM. Configuration or connection issue.\n"},
        {TE_NOTFIPS, "Not running in FIPS mode.\n"},
        {TE_SSL, "SSL validation failed to EKM. Trusted CA may be invalid.\n"},
        {TE_NOEKM, "No EKM configured.\n"},
        {TE_CERT_ERR, "Certificate or key invalid for EKM.\n"},
        {TE_NOT_REPL, "Operation not successful on all EKMs.\n"},
        {500, "Internal error. Error code=500\n"},
        {0, "Internal error. Error code=0\n"},
    };
    for (const auto &c : cases) {
        char ertxt[QUELT_ERTXT_LEN];
        memset(ertxt, '#', sizeof ertxt);
        translate_quelt_error(c.s, ertxt);
        EXPECT_STREQ(ertxt, c.text) << c.s;
    }
}

TEST(Util, ExpandArgs)
{
    // Writable arrays and not literals, because the words are ended inside the arguments
    // themselves. The third argument is nothing but white space and adds no word, so four
    // arguments become 2 + 1 + 0 + 4 = 7 words.
    char a0[] = "one two", a1[] = "three", a2[] = " \t\r\n", a3[] = "a\tb\nc\rd";
    char *argv[] = {a0, a1, a2, a3};
    char **av = argv;
    int ac = 4;
    util_expand_args(&ac, &av);
    ASSERT_EQ(ac, 7);
    const char *words[] = {"one", "two", "three", "a", "b", "c", "d"};
    for (int i = 0; i < ac; i++)
        EXPECT_STREQ(av[i], words[i]);
    EXPECT_EQ(av[0], a0) << "words point into the arguments";
    // The new pointer array belongs to the caller; the words in it do not and must not be freed.
    free(av);
    std::vector<std::string> many(25, "w");
    std::string joined;
    for (auto &w : many)
        joined += w + " ";
    // The words point into joined, so it has to live as long as they are used.
    char *one[] = {joined.data()};
    av = one;
    ac = 1;
    util_expand_args(&ac, &av);
    EXPECT_EQ(ac, 25) << "grown past 10 and 20 entries";
    free(av);
}

TEST(Util, ReadFileForBuffer)
{
    no_print_prefix plain;
    temp_file f("0123456789", "rfb");
    char buf[16] = {};
    char *at = buf;
    testing::internal::CaptureStdout();
    // Asking for 12 bytes of a 10-byte file is an error, not a short read.
    EXPECT_EQ(read_file_for_buffer(f.path.c_str(), &at, 12), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Error reading file " + f.path + ": "),
              std::string::npos);
    EXPECT_EQ(at, buf) << "no move when the read fails";
    // On success the pointer moves past the bytes read, so a next read would go on right behind
    // them.
    EXPECT_EQ(read_file_for_buffer(f.path.c_str(), &at, 10), 0);
    EXPECT_EQ(at, buf + 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    std::string missing = missing_path("rfb");
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_file_for_buffer(missing.c_str(), &at, 1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Could not open " + missing + " due to error No such file or directory\n");
}

TEST(Util, CountingAllocatorAndTracedMutex)
{
    // The counters are process-wide, so they start from zero here to make the printed totals
    // exact.
    util_cnt_nbmalloc = util_cnt_szmalloc = util_cnt_nbfree = 0;
    // New memory is filled with 0xFF, which makes use of unset bytes easier to notice.
    auto *p = static_cast<unsigned char *>(util_cnt_malloc(__FILE__, __LINE__, 8));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 0xFF);
    EXPECT_EQ(p[7], 0xFF);
    // The printed totals of 2 and 24 B show that a realloc counts as another allocation of its
    // full new size, 8 + 16. The block may move, so p takes the returned address.
    p = static_cast<unsigned char *>(util_cnt_realloc(__FILE__, __LINE__, p, 16));
    freeifnonnull(p);
    freeifnonnull(nullptr);
    testing::internal::CaptureStdout();
    util_cnt_print();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "number of malloc: 2\nmalloc size     : 24 B\nnumber of free  : 2 \nnumber remaining: 0 \n");
    qor_mutex_t m;
    qor_mutex_init(&m);
    testing::internal::CaptureStdout();
    // The names and line numbers are printed as passed in. The ownership check shows that the
    // mutex is really taken and not just traced.
    util_mutex_enter(&m, "f.c", "fn", 3);
    EXPECT_TRUE(qor_mutex_owned(&m));
    util_mutex_exit(&m, "f.c", "fn", 4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "mutex: enter(f.c , fn , 3) wait ....\nmutex: enter(f.c , fn , 3) done\n"
              "mutex: exit(f.c , fn , 4) wait ....\nmutex: exit(f.c , fn , 4) done\n");
    EXPECT_EQ(int_add(2, 3), 5);
    EXPECT_EQ(breakPoint_onError(), 0);
}

// The smaps "Locked:" of the mapping that begins at addr, in kB; -1 unknown.
long locked_kb(const void *addr)
{
    char start[32];
    // A mapping's first line in smaps starts with its addresses in hexadecimal, as start-end, so
    // this prefix finds the mapping that begins exactly at addr.
    snprintf(start, sizeof start, "%lx-", (unsigned long)addr);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool in = false;
    while (std::getline(smaps, line)) {
        std::string first = line.substr(0, line.find(' '));
        // A first word with a dash and no colon is the head of a mapping; the lines below it are
        // named fields such as "Locked:". The flag is set anew at each head, so a field is read
        // only from the wanted mapping.
        if (first.find('-') != std::string::npos && first.find(':') == std::string::npos)
            in = first.rfind(start, 0) == 0;
        else if (in && line.rfind("Locked:", 0) == 0)
            return atol(line.c_str() + 7);
    }
    return -1;
}

TEST(Util, KeyMemoryLockedAndOutOfCoreDumps)
{
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &rl), 0);
    // Root is let through because its locks are not held to this limit.
    if (rl.rlim_cur < 64 * 1024 && geteuid() != 0)
        GTEST_SKIP() << "memory locking limit too small here";
    char *regular = nullptr, *restore = nullptr;
    testing::internal::CaptureStdout();
    alloc_darkey_data(&regular, 4096, &restore, 8192);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing failed";
    ASSERT_NE(regular, nullptr);
    // Both key areas lie in one region, the second directly behind the 4096 bytes of the first.
    EXPECT_EQ(restore, regular + 4096);
    // Writes across both areas, which would crash the test if any part were not writable.
    memset(regular, 1, 4096 + 8192);
    std::ifstream filter("/proc/self/coredump_filter");
    std::string value;
    filter >> value;
    EXPECT_EQ(value, "00000031");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers make mlock a no-op";
#endif
    // 4096 + 8192 bytes are 12 kB.
    EXPECT_EQ(locked_kb(regular), 12) << "the whole region is locked";
}

// In a child: key memory with no locking allowed; exits 0 when the keys
// are usable, with the prints on standard error.
void keys_without_lock_limit()
{
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_MEMLOCK, &none);
    /* Root locks beyond any limit: drop the power to for this child. */
    struct __user_cap_header_struct h = {_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability interface spreads the bits over two 32-bit words, hence two
    // elements and the division and remainder by 32 below.
    struct __user_cap_data_struct caps[2] = {};
    if (syscall(SYS_capget, &h, caps) == 0) {
        caps[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
        syscall(SYS_capset, &h, caps);
    }
    // The death test compares what the child writes to standard error, so the printed message is
    // sent there.
    dup2(2, 1);
    char *regular = nullptr, *restore = nullptr;
    alloc_darkey_data(&regular, 4096, &restore, 4096);
    // The message is written out before the memory is touched, so it is not lost if that write
    // crashes.
    fflush(stdout);
    if (regular != nullptr)
        memset(regular, 1, 8192);
    exit(regular != nullptr && restore == regular + 4096 ? 0 : 1);
}

// A lock that fails is printed, and the keys are used all the same.
TEST(Util, KeyMemoryLockFailureIsNotFatal)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers make mlock a no-op";
#endif
    // In this style the child starts the test program afresh and runs just this test, so it does
    // not inherit threads or locks from the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Needs both: the exit code 0 shows usable keys, and the text shows that the lock did fail.
    EXPECT_EXIT(keys_without_lock_limit(), testing::ExitedWithCode(0), "Failed to lock memory for keys: ");
}

} // namespace
