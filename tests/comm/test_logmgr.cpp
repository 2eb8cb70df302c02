// The log-file manager: the rings of plain and compressed generations, the
// check's limits and free-space rule, unsafe targets, lines printed while a
// rollover runs, start-up, child preparation and banner, a child following
// its parent, the monitor thread and environment arrays.  The tests point
// this process's standard output and error at the log under test, as the
// service start-up does for a daemon.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logmgr_seam.h"
#include "qor_test_death.h"
#include "qor_test_threads.h"
#include "qor_test_wait.h"
#include "qor_logmgr.h"
#include "qor_print.h"

namespace logmgr_test {

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void spit(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The content of a gzip file, "" when it cannot be read.
std::string gunzip(const std::string &path)
{
    gzFile gz = gzopen(path.c_str(), "rb");
    if (gz == nullptr)
        return "";
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(gz, buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    gzclose(gz);
    return out;
}

// ---- seams: the kernel's generation count and the free space ----

std::atomic<int> kernel_rc{0};
std::atomic<qor_u32> kernel_status{0};
std::atomic<qor_u32> kernel_generations{10};

int fake_get_vars(void *buf)
{
    auto *gv = static_cast<sc_get_vars_t *>(buf);
    gv->gv_hdr.io_status = static_cast<status_t>(kernel_status.load());
    gv->gv_num_logfiles = kernel_generations.load();
    return kernel_rc.load();
}

std::atomic<long> free_blocks{1000000};
std::atomic<bool> statfs_fails{false};
std::mutex statfs_mtx;
std::string statfs_path;

int fake_statfs(const char *path, struct statfs *buf)
{
    {
        std::lock_guard<std::mutex> g(statfs_mtx);
        statfs_path = path;
    }
    if (statfs_fails)
        return -1;
    memset(buf, 0, sizeof(*buf));
    buf->f_bfree = static_cast<fsblkcnt_t>(free_blocks.load());
    buf->f_bavail = buf->f_bfree;
    return 0;
}

// A temporary directory with the log L in it; standard output and error
// point at `stdio_target` (L by default) for the life of the fixture, and
// the seams give N = 10 and plenty of free space.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char t[] = "/tmp/qor_logmgr_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        log = dir + "/daemon.log";
        kernel_rc = 0;
        kernel_status = 0;
        kernel_generations = 10;
        free_blocks = 1000000;
        statfs_fails = false;
        qor_logmgr_set_ioctl(fake_get_vars);
        qor_logmgr_set_statfs(fake_statfs);
    }
    void TearDown() override
    {
        restore_stdio();
        qor_logmgr_set_ioctl(nullptr);
        qor_logmgr_set_statfs(nullptr);
        (void)!system(("rm -rf '" + dir + "'").c_str());
    }

    void redirect_stdio(const std::string &target)
    {
        fflush(stdout);
        fflush(stderr);
        if (saved_out < 0) {
            saved_out = dup(STDOUT_FILENO);
            saved_err = dup(STDERR_FILENO);
        }
        int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(fd, 0);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    void restore_stdio()
    {
        if (saved_out < 0)
            return;
        fflush(stdout);
        fflush(stderr);
        dup2(saved_out, STDOUT_FILENO);
        dup2(saved_err, STDERR_FILENO);
        close(saved_out);
        close(saved_err);
        saved_out = saved_err = -1;
    }
    // Raw text into whatever descriptor 1 is now.
    static void emit(const std::string &text)
    {
        fflush(stdout);
        ASSERT_EQ(write(STDOUT_FILENO, text.data(), text.size()), (ssize_t)text.size());
    }
    std::string gen(int i, bool gz = false) const
    {
        return log + "." + std::to_string(i) + (gz ? ".gz" : "");
    }
    std::set<std::string> files() const
    {
        std::set<std::string> names;
        DIR *d = opendir(dir.c_str());
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.insert(e->d_name);
        closedir(d);
        return names;
    }

    std::string dir, log;
    int saved_out = -1, saved_err = -1;
};

// ---- the generation count ----

TEST_F(LogTest, GenerationCountFromTheKernel)
{
    struct {
        int rc;
        qor_u32 status, value;
        int expected;
    } cases[] = {
        {0, 0, 10, 10}, {0, 0, 80, 80},  {0, 0, 42, 42}, {0, 0, 9, 10},           {0, 0, 81, 10},
        {0, 0, 0, 10},  {-1, 8, 42, 10}, {0, 8, 42, 10}, {0, 0, 0xFFFFFFFFu, 10},
    };
    for (const auto &c : cases) {
        kernel_rc = c.rc;
        kernel_status = c.status;
        kernel_generations = c.value;
        EXPECT_EQ(kern_query_num_logfiles(), c.expected) << "rc " << c.rc << " value " << c.value;
    }
}

// ---- the rings ----

// Each generation holds the payload written while it was current; after
// enough rollovers exactly L, L.0..L.9 and L.10.gz..L.19.gz remain, and
// every rollover compresses the former L.9 into L.10.gz.
TEST_F(LogTest, RingsOfPlainAndCompressedGenerations)
{
    redirect_stdio(log);
    const int rolls = 25;
    std::string former_last_plain;
    for (int k = 0; k < rolls; k++) {
        emit("payload " + std::to_string(k) + "\n");
        former_last_plain = exists(gen(9)) ? slurp(gen(9)) : "";
        ASSERT_EQ(logmgr_rollover_logfile(log.c_str(), -1, 0), 1);
    }
    emit("payload current\n");
    restore_stdio();

    std::set<std::string> expected = {"daemon.log"};
    for (int i = 0; i < 10; i++)
        expected.insert("daemon.log." + std::to_string(i));
    for (int i = 10; i < 20; i++)
        expected.insert("daemon.log." + std::to_string(i) + ".gz");
    EXPECT_EQ(files(), expected);

    EXPECT_EQ(gunzip(gen(10, true)), former_last_plain);
    EXPECT_NE(former_last_plain.find("payload 14\n"), std::string::npos);
    // Generation i holds the payload of rollover rolls-1-i, nothing else.
    for (int i = 0; i < 20; i++) {
        std::string text = i < 10 ? slurp(gen(i)) : gunzip(gen(i, true));
        int k = rolls - 1 - i;
        EXPECT_NE(text.find("payload " + std::to_string(k) + "\n"), std::string::npos) << "generation " << i;
        EXPECT_EQ(text.find("payload " + std::to_string(k - 1) + "\n"), std::string::npos)
            << "generation " << i;
        EXPECT_EQ(text.find("payload " + std::to_string(k + 1) + "\n"), std::string::npos)
            << "generation " << i;
    }
    EXPECT_NE(slurp(log).find("payload current\n"), std::string::npos);
}

// A rollover killed while it compresses leaves no truncated .gz behind: the
// compressed generation appears whole or not at all, and the next rollover
// removes the temporary.
TEST_F(LogTest, RolloverKilledWhileCompressingLeavesWholeArchives)
{
    std::string noise;
    uint32_t x = 12345;
    for (int i = 0; i < (3 << 20); i++) {
        x = x * 1103515245u + 12345u;
        noise += (char)(x >> 24);
    }
    spit(gen(1), "one\n");
    spit(gen(2), noise);
    spit(log, "current\n");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        qor_logmgr_set_compress_step([] { raise(SIGKILL); });
        redirect_stdio(log);
        logmgr_rollover_logfile(log.c_str(), 3, 0);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "the child was not killed at the seam";
    auto archives_pass = [this] {
        for (const std::string &f : files()) {
            if (f.size() > 3 && f.compare(f.size() - 3, 3, ".gz") == 0) {
                EXPECT_EQ(system(("gzip -t '" + dir + "/" + f + "' 2>/dev/null").c_str()), 0) << f;
            }
        }
    };
    archives_pass();

    redirect_stdio(log);
    ASSERT_EQ(logmgr_rollover_logfile(log.c_str(), 3, 0), 1);
    restore_stdio();
    archives_pass();
    for (const std::string &f : files())
        EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
    EXPECT_EQ(gunzip(gen(3, true)).size(), noise.size());
}

// The old file ends with the notice, the new one starts with the stamp.
TEST_F(LogTest, RolloverStampAndNotice)
{
    redirect_stdio(log);
    strcpy(logmgr_pgmstarttime, "2024-01-02 03:04:05 UTC");
    emit("before\n");
    ASSERT_EQ(logmgr_rollover_logfile(log.c_str(), 3, 1), 1);
    emit("after\n");
    restore_stdio();

    std::string old = slurp(gen(0));
    EXPECT_EQ(old.rfind("LOGFILEMGR: Rolling log, starting new file.\n"),
              old.size() - strlen("LOGFILEMGR: Rolling log, starting new file.\n"));
    std::string stamp =
        " LOGFILEMGR: The program started at 2024-01-02 03:04:05 UTC is being rolled over by pid " +
        std::to_string(getpid()) + "\n\n" + logmgr_build_ident + "\n\n\n\nafter\n";
    std::string now = slurp(log);
    ASSERT_GT(now.size(), stamp.size());
    EXPECT_EQ(now.substr(now.size() - stamp.size()), stamp);
    // The head is the local time: "YYYY-MM-DD hh:mm:ss ZONE".
    EXPECT_EQ(now[4], '-');
    EXPECT_EQ(now[10], ' ');
    EXPECT_EQ(now[13], ':');
    EXPECT_FALSE(exists(log + ".rollover"));
}

// Lines printed by another thread while rollovers run are all somewhere:
// each exactly once, in one generation or the current file.
TEST_F(LogTest, NoLineLostWhilePrinting)
{
    redirect_stdio(log);
    std::atomic<int> printed{0};
    std::atomic<bool> stop{false};
    std::thread printer([&] {
        for (int i = 0; !stop; i++) {
            qor_print("line %d\n", i);
            printed = i + 1;
        }
    });
    const int rolls = 8;
    for (int k = 0; k < rolls; k++) {
        int at = printed;
        while (printed < at + 200)
            std::this_thread::yield();
        ASSERT_EQ(logmgr_rollover_logfile(log.c_str(), -1, 1), 1);
    }
    int at = printed;
    while (printed < at + 200)
        std::this_thread::yield();
    stop = true;
    printer.join();
    restore_stdio();

    std::string all = slurp(log);
    for (int i = 0; i < rolls; i++)
        all += slurp(gen(i));
    std::vector<int> seen(static_cast<size_t>(printed.load()), 0);
    std::istringstream lines(all);
    std::string line;
    while (std::getline(lines, line)) {
        size_t p = line.rfind("line ");
        if (p == std::string::npos)
            continue;
        int n = atoi(line.c_str() + p + 5);
        ASSERT_GE(n, 0);
        ASSERT_LT(n, (int)seen.size());
        seen[static_cast<size_t>(n)]++;
    }
    for (size_t i = 0; i < seen.size(); i++)
        ASSERT_EQ(seen[i], 1) << "line " << i << " of " << seen.size();
}

// ---- the check ----

TEST_F(LogTest, SizeLimitBoundary)
{
    struct {
        size_t size;
        qor_u32 limit;
        int expected;
    } cases[] = {
        {1000, 1000, 0}, {1001, 1000, 1}, {0, 0, 0}, {1, 0, 1}, {5000, 0xFFFFFFFFu, 0},
    };
    for (const auto &c : cases) {
        spit(log, std::string(c.size, 'x'));
        redirect_stdio(log);
        EXPECT_EQ(logmgr_check_logrollover(log.c_str(), 0, c.limit), c.expected)
            << c.size << " / " << c.limit;
        restore_stdio();
        EXPECT_EQ(exists(gen(0)), c.expected == 1) << c.size << " / " << c.limit;
        (void)!system(("rm -f '" + dir + "'/*").c_str());
    }
}

TEST_F(LogTest, MissingLogIsRolledOver)
{
    redirect_stdio(dir + "/elsewhere");
    EXPECT_EQ(logmgr_check_logrollover(log.c_str(), 0, 1000000), 1);
    restore_stdio();
    EXPECT_TRUE(exists(log));
    EXPECT_NE(
        slurp(dir + "/elsewhere").find("LOGFILEMGR: Failed to stat log file " + log + ", forcing rollover\n"),
        std::string::npos);
}

// At 99 free blocks or fewer a small file rolls over and the oldest plain
// generation goes first (it is not compressed); at 100 nothing happens.
// The file system asked about is the log's own.
TEST_F(LogTest, LowFreeSpaceForcesRollover)
{
    struct {
        long blocks;
        bool rolled;
    } cases[] = {{99, true}, {0, true}, {100, false}};
    for (const auto &c : cases) {
        spit(log, "small\n");
        spit(gen(9), "oldest\n");
        free_blocks = c.blocks;
        redirect_stdio(log);
        EXPECT_EQ(logmgr_check_logrollover(log.c_str(), 0, 1000000), c.rolled ? 1 : 0) << c.blocks;
        restore_stdio();
        EXPECT_EQ(exists(gen(9)), !c.rolled) << c.blocks;
        EXPECT_FALSE(exists(gen(10, true))) << c.blocks;
        EXPECT_EQ(exists(gen(0)), c.rolled) << c.blocks;
        {
            std::lock_guard<std::mutex> g(statfs_mtx);
            EXPECT_EQ(statfs_path, dir);
        }
        (void)!system(("rm -f '" + dir + "'/*").c_str());
    }
}

// A file system that cannot be queried does not stop the size check.
TEST_F(LogTest, SizeCheckedWhenFileSystemUnknown)
{
    statfs_fails = true;
    spit(log, std::string(200, 'x'));
    redirect_stdio(log);
    EXPECT_EQ(logmgr_check_logrollover(log.c_str(), 0, 100), 1);
    restore_stdio();
    EXPECT_NE(slurp(gen(0)).find("LOGFILEMGR: Failed to get filesystem info from " + dir + "\n"),
              std::string::npos);
    EXPECT_EQ(slurp(gen(0)).substr(0, 200), std::string(200, 'x'));
}

// ---- unsafe targets ----

// A symbolic link or FIFO where the manager creates or compresses a file is
// refused: nothing is written through it, nothing blocks.
TEST_F(LogTest, NonRegularTargetsRefused)
{
    std::string secret = dir + "/secret";
    spit(secret, "secret\n");

    // L.rollover a link: no rollover, output stays on L.
    ASSERT_EQ(symlink(secret.c_str(), (log + ".rollover").c_str()), 0);
    redirect_stdio(log);
    EXPECT_EQ(logmgr_rollover_logfile(log.c_str(), 3, 1), 0);
    emit("still here\n");
    restore_stdio();
    EXPECT_EQ(slurp(secret), "secret\n");
    EXPECT_NE(slurp(log).find("still here\n"), std::string::npos);
    EXPECT_NE(slurp(log).find("LOGFILEMGR: Unable to open rollover file (" + log + ")"), std::string::npos);
    unlink((log + ".rollover").c_str());

    // L.rollover a FIFO without a reader: refused at once.
    ASSERT_EQ(mkfifo((log + ".rollover").c_str(), 0644), 0);
    redirect_stdio(log);
    EXPECT_EQ(logmgr_rollover_logfile(log.c_str(), 3, 1), 0);
    restore_stdio();
    unlink((log + ".rollover").c_str());

    // The oldest plain generation a link: not compressed.
    ASSERT_EQ(symlink(secret.c_str(), gen(2).c_str()), 0);
    redirect_stdio(log);
    EXPECT_EQ(logmgr_rollover_logfile(log.c_str(), 3, 0), 1);
    restore_stdio();
    EXPECT_FALSE(exists(gen(3, true)));

    // The child's log a link: no banner through it.
    unlink(log.c_str());
    ASSERT_EQ(symlink(secret.c_str(), log.c_str()), 0);
    char *base[] = {nullptr};
    char **env = nullptr;
    qor_envarray_mirror(base, &env, 3);
    redirect_stdio(dir + "/starter");
    EXPECT_EQ(logmgr_initenv_rolloverlogfile(env, log.c_str(), "wextor", 100000, 0, "node0"), 2u);
    restore_stdio();
    qor_envarray_free(&env, 0);
    EXPECT_EQ(slurp(secret), "secret\n");
    EXPECT_NE(slurp(dir + "/starter").find("LOGFILEMGR: Unable to open file " + log + "Error: "),
              std::string::npos);

    // A child does not follow a link.
    redirect_stdio(dir + "/child");
    logmgr_check_parent_logrollover(log.c_str());
    emit("child line\n");
    restore_stdio();
    EXPECT_EQ(slurp(secret), "secret\n");
    EXPECT_EQ(slurp(dir + "/child"), "child line\n");
}

// A rollover whose last rename failed leaves L.rollover live; the next one
// must keep what was written there.
TEST_F(LogTest, LiveRolloverFileKept)
{
    spit(log, "older\n");
    redirect_stdio(log + ".rollover");
    emit("written after a failed rename\n");
    ASSERT_EQ(logmgr_rollover_logfile(log.c_str(), 3, 0), 1);
    emit("next\n");
    restore_stdio();
    EXPECT_EQ(slurp(gen(0)), "older\n");
    std::string now = slurp(log);
    EXPECT_EQ(now.find("written after a failed rename\n"), 0u);
    EXPECT_NE(now.find("next\n"), std::string::npos);
}

// For cimserver every descriptor that shared standard output follows it.
TEST_F(LogTest, CimserverDescriptorsFollow)
{
    std::string cim = dir + "/cimserver.log";
    spit(cim, "");
    redirect_stdio(cim);
    int extra = open(cim.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(extra, 0);
    int other = open((dir + "/other").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_EQ(logmgr_rollover_logfile(cim.c_str(), 3, 0), 1);
    ASSERT_EQ(write(extra, "via extra\n", 10), 10);
    ASSERT_EQ(write(other, "via other\n", 10), 10);
    close(extra);
    close(other);
    restore_stdio();
    EXPECT_NE(slurp(cim).find("via extra\n"), std::string::npos);
    EXPECT_NE(slurp(cim).find("LOGFILEMGR: Duping stdout to fd " + std::to_string(extra) + "\n"),
              std::string::npos);
    EXPECT_EQ(slurp(dir + "/other"), "via other\n");
}

// ---- plain rotation ----

TEST_F(LogTest, PlainRotation)
{
    spit(log, "current\n");
    spit(gen(0), "zero\n");
    spit(gen(1), "one\n");
    spit(gen(2), "two\n");
    redirect_stdio(dir + "/out");
    EXPECT_EQ(logmgr_rollover_regfile(log.c_str(), 3, 0600), 1);
    restore_stdio();
    EXPECT_EQ(slurp(log), "");
    EXPECT_EQ(slurp(gen(0)), "current\n");
    EXPECT_EQ(slurp(gen(1)), "zero\n");
    EXPECT_EQ(slurp(gen(2)), "one\n");
    EXPECT_FALSE(exists(gen(3)));
    EXPECT_FALSE(exists(gen(3, true)));
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    redirect_stdio(dir + "/out");
    EXPECT_EQ(logmgr_rollover_regfile((dir + "/no/such/file").c_str(), 3, 0644), 0);
    restore_stdio();
    EXPECT_NE(slurp(dir + "/out").find("LOGFILEMGR: Unable to open file " + dir + "/no/such/fileError: "),
              std::string::npos);
}

// ---- start-up ----

// Size 0 always rolls over; otherwise the limit is size - 40960, clamped at
// 0 (a limit below the slack rolls any non-empty file), and the
// environment names the file and size.
TEST_F(LogTest, StartupOfTheCallingProcess)
{
    struct {
        qor_u32 size;
        size_t file;
        bool rolled;
    } cases[] = {
        {0, 10, true},   {50000, 9040, false}, {50000, 9041, true},
        {1000, 1, true}, {1000, 0, false},     {40960, 1, true},
    };
    for (const auto &c : cases) {
        spit(log, std::string(c.file, 'x'));
        redirect_stdio(log);
        EXPECT_EQ(logmgr_init_logfile(log.c_str(), c.size), 0);
        restore_stdio();
        EXPECT_EQ(exists(gen(0)), c.rolled) << c.size << " / " << c.file;
        if (c.size != 0) {
            EXPECT_STREQ(getenv(LOGMGR_FNAME_ENV), log.c_str());
            EXPECT_EQ(std::string(getenv(LOGMGR_FSIZE_ENV)), std::to_string(c.size));
        }
        (void)!system(("rm -f '" + dir + "'/*").c_str());
    }
    unsetenv(LOGMGR_FNAME_ENV);
    unsetenv(LOGMGR_FSIZE_ENV);
}

std::string banner(const std::string &pgm, const std::string &node)
{
    char line[128];
    snprintf(line, sizeof(line), "= LOGFILEMGR: %-54s\n", pgm.c_str());
    std::string rule(80, '=');
    return "\n\n\n\n\n" + rule + "\n" + line + rule + "\n\n\n\n\n" + "Node: " + node + ", " +
           logmgr_build_ident + "\n\n\n\n";
}

TEST_F(LogTest, ChildLogAndEnvironment)
{
    char base0[] = "PATH=/bin";
    char *base[] = {base0, nullptr};

    struct {
        qor_u32 size;
        size_t file; // 0: no file
        qor_u32 next;
        bool rotated;
    } cases[] = {
        {100000, 0, 3, false}, {100000, 59040, 3, false}, {100000, 59041, 3, true},
        {0, 0, 1, false},      {0, 5, 1, true},
    };
    for (const auto &c : cases) {
        if (c.file != 0)
            spit(log, std::string(c.file, 'x'));
        char **env = nullptr;
        ASSERT_EQ(qor_envarray_mirror(base, &env, 3), 1u);
        redirect_stdio(dir + "/starter");
        EXPECT_EQ(logmgr_initenv_rolloverlogfile(env, log.c_str(), "wextor", c.size, 1, "node3"), c.next);
        restore_stdio();
        EXPECT_STREQ(env[0], "PATH=/bin");
        if (c.size != 0) {
            EXPECT_EQ(std::string(env[1]), "QOR_LOGFNAME_ENV=" + log);
            EXPECT_EQ(std::string(env[2]), "QOR_LOGFSIZE_ENV=" + std::to_string(c.size));
        }
        EXPECT_EQ(env[c.next], nullptr);
        qor_envarray_free(&env, 1);
        EXPECT_EQ(env, nullptr);

        EXPECT_EQ(exists(gen(0)), c.rotated) << c.size << " / " << c.file;
        std::string expected =
            (c.file != 0 && !c.rotated ? std::string(c.file, 'x') : "") + banner("wextor", "node3");
        EXPECT_EQ(slurp(log), expected) << c.size << " / " << c.file;
        (void)!system(("rm -f '" + dir + "'/*").c_str());
    }
}

// A child re-points its output when the parent has rolled the log over,
// and leaves it alone otherwise.
TEST_F(LogTest, ChildFollowsParent)
{
    redirect_stdio(log);
    logmgr_check_parent_logrollover(log.c_str());
    emit("one\n");
    ASSERT_EQ(rename(log.c_str(), gen(0).c_str()), 0);
    spit(log, "");
    emit("two\n");
    logmgr_check_parent_logrollover(log.c_str());
    emit("three\n");
    restore_stdio();
    EXPECT_EQ(slurp(gen(0)), "one\ntwo\n");
    EXPECT_EQ(slurp(log), "three\n");
}

// ---- the monitor ----

// The monitor's pauses.  A pause released with `finish` ends the monitor
// thread, which otherwise runs until the process ends.
struct Ticks {
    std::mutex mtx;
    std::condition_variable cv;
    int sleeps = 0;   // calls of the monitor's sleep
    int released = 0; // sleeps allowed to end
    bool finish = false;
    qor_u32 seconds = 0;
};
Ticks &ticks = *new Ticks;

void fake_sleep(qor_u32 seconds)
{
    std::unique_lock<std::mutex> g(ticks.mtx);
    ticks.seconds = seconds;
    int me = ++ticks.sleeps;
    ticks.cv.notify_all();
    ticks.cv.wait(g, [&] { return ticks.released >= me || ticks.finish; });
    if (ticks.finish) {
        g.unlock();
        pthread_exit(nullptr);
    }
}

bool wait_sleeps(int n)
{
    std::unique_lock<std::mutex> g(ticks.mtx);
    return ticks.cv.wait_for(g, std::chrono::seconds(30), [&] { return ticks.sleeps >= n; });
}

TEST_F(LogTest, MonitorNotStartedWithoutEnvironment)
{
    unsetenv(LOGMGR_FNAME_ENV);
    redirect_stdio(dir + "/out");
    logmgr_spawn_monitorthread("hulmad", 0);
    restore_stdio();
    EXPECT_EQ(
        slurp(dir + "/out").substr(slurp(dir + "/out").find("LOGFILEMGR")),
        "LOGFILEMGR: Env QOR_LOGFNAME_ENV not set when hulmad was started up. hulmad was probably started up "
        "manually. Log manager thread not started ...\n");
}

// The monitor records the start time, waits, then checks with the limit of
// the environment and stamps the new file.
TEST_F(LogTest, MonitorRollsOverAfterItsPause)
{
    int threads = qor_test::thread_count();
    qor_logmgr_set_sleep(fake_sleep);
    setenv(LOGMGR_FNAME_ENV, log.c_str(), 1);
    setenv(LOGMGR_FSIZE_ENV, "100", 1);
    logmgr_pgmstarttime[0] = '\0';
    redirect_stdio(log);
    emit(std::string(150, 'y') + "\n");
    logmgr_spawn_monitorthread("hulmad", 0);
    ASSERT_TRUE(wait_sleeps(1));
    EXPECT_FALSE(exists(gen(0)));
    EXPECT_NE(logmgr_pgmstarttime[0], '\0');
    {
        std::lock_guard<std::mutex> g(ticks.mtx);
        EXPECT_EQ(ticks.seconds, 30u);
        ticks.released = 1;
        ticks.cv.notify_all();
    }
    ASSERT_TRUE(wait_sleeps(2));
    {
        std::lock_guard<std::mutex> g(ticks.mtx);
        ticks.finish = true;
        ticks.cv.notify_all();
    }
    EXPECT_TRUE(qor_test::wait_until([&] { return qor_test::thread_count() <= threads; }))
        << "the monitor thread never ended";
    EXPECT_EQ(qor_test::thread_count(), threads);
    qor_logmgr_set_sleep(nullptr);
    restore_stdio();
    unsetenv(LOGMGR_FNAME_ENV);
    unsetenv(LOGMGR_FSIZE_ENV);
    EXPECT_EQ(slurp(gen(0)).substr(0, 151), std::string(150, 'y') + "\n");
    EXPECT_NE(slurp(log).find(std::string(" LOGFILEMGR: The program started at ") + logmgr_pgmstarttime),
              std::string::npos);
}

// ---- environment arrays ----

TEST(EnvArray, CountMirrorAppendFree)
{
    EXPECT_EQ(qor_envarray_count(nullptr), 0u);
    char **none = nullptr;
    EXPECT_EQ(qor_envarray_mirror(nullptr, &none, 2), 0u);
    EXPECT_EQ(none, nullptr);

    char a[] = "A=1", b[] = "B=2";
    char *src[] = {a, b, nullptr};
    char **env = nullptr;
    ASSERT_EQ(qor_envarray_mirror(src, &env, 2), 2u);
    EXPECT_EQ(env[0], a); // shared, not copied
    EXPECT_EQ(env[1], b);
    EXPECT_EQ(env[2], nullptr);
    qor_envarray_append(env, "C", "three", 2);
    EXPECT_STREQ(env[2], "C=three");
    EXPECT_EQ(qor_envarray_count(env), 3u);
    EXPECT_QOR_PANIC(qor_envarray_append(env, "D", "4", 1),
                     "envarray\\[env_tailindex\\] == \\(char \\*\\)NULL");
    qor_envarray_free(&env, 2);
    EXPECT_EQ(env, nullptr);
    EXPECT_STREQ(a, "A=1");
}

} // namespace logmgr_test
