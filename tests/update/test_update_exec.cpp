// The child-process runner: relayed lines, outcomes, argument limits,
// capture buffers, the drain after the child's end, the propeller's marks,
// and the confirmation read from a terminal.
#include <gtest/gtest.h>
#include <pty.h>
#include <poll.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "update_node.h"

namespace {

using Runner = NodeTree;

// One script and what running it must give: ulog_execl returns result, every string in present
// occurs somewhere in the log, and none in absent does.
struct RunCase {
    const char *name;
    const char *body; /* the child's script */
    int result;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

TEST_F(Runner, OutcomesAndRelayedLines)
{
    // The rm row shows that an empty output line is dropped. A child killed by signal 9 gives 9
    // itself, not a shell's 137. In the reader row "after" appears only once cat has met the end
    // of its input, so the child must not be left waiting for input. The fmt row's percent signs
    // must reach the log as plain text.
    const RunCase cases[] = {
        {"rm",
         "printf 'a\\n\\nb\\n'\n",
         0,
         {"rm *o : a\n", "rm *o : b\n", "rm ***: Succeeded  : with status: 0."},
         {"rm *o : \n"}},
        {"err",
         "echo oops >&2\nexit 3\n",
         3,
         {"err *e : oops\n", "The command or process 'err' failed with status '3'."},
         {}},
        {"killed", "kill -9 $$\n", 9, {"The command or process 'killed' died with signal '9'."}, {}},
        {"reader", "cat\necho after\n", 0, {"reader *o : after\n"}, {}},
        {"fmt", "echo '%s %n %d'\n", 0, {"fmt *o : %s %n %d\n"}, {}},
    };
    for (const RunCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The script's file name becomes the tag of its log lines: /bin/err gives "err *e : oops",
        // where *e marks standard error and *o standard output.
        std::string path = script(std::string("/bin/") + c.name, c.body);
        EXPECT_EQ(ulog_execl(path.c_str(), nullptr, nullptr, nullptr), c.result);
        std::string log = wrapper();
        EXPECT_NE(log.find(std::string(c.name) + " *  : " + path + " "), std::string::npos) << log;
        for (const std::string &p : c.present)
            EXPECT_NE(log.find(p), std::string::npos) << p << "\n" << log;
        for (const std::string &a : c.absent)
            EXPECT_EQ(log.find(a), std::string::npos) << a;
    }
}

TEST_F(Runner, RemovesAMissingDirectory)
{
    // Nothing in this test makes the directory, so a missing one counts as removed. The tag rm in
    // the log shows that the removal went through the runner.
    EXPECT_EQ(rm_rf("/common/tmp/qorpackage"), 0);
    EXPECT_NE(wrapper().find("rm ***: Succeeded  : with status: 0."), std::string::npos);
}

TEST_F(Runner, AProgramThatCannotStartEndsWithOne)
{
    // A failed start comes back as the result 1 and the caller goes on; the message names only the
    // last part of the path.
    EXPECT_EQ(ulog_execl((root + "/bin/none").c_str(), "x", nullptr, nullptr, nullptr), 1);
    EXPECT_NE(wrapper().find("Could not start command: none error: No such file or directory."),
              std::string::npos)
        << wrapper();
}

TEST_F(Runner, NineteenArgumentsRunAndTwentyEndTheUpdater)
{
    std::string path = script("/bin/count", "echo \"n=$#\"\n");
    const char *a = "x";
    EXPECT_EQ(ulog_execl(path.c_str(), a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, nullptr,
                         nullptr, nullptr),
              0);
    EXPECT_NE(wrapper().find("count *o : n=19\n"), std::string::npos);
    // One argument more ends the whole process, so EXPECT_EXIT makes the call in a child of its
    // own and checks the exit code there.
    EXPECT_EXIT(ulog_execl(path.c_str(), a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, nullptr,
                           nullptr, nullptr),
                ::testing::ExitedWithCode(UPD_EXIT_SYSTEM), "");
}

TEST_F(Runner, CaptureBuffersAndJoinedStandardError)
{
    std::string path = script("/bin/both", "echo hello\necho world >&2\n");
    // Four bytes hold "hel" and the closing null, so the rest of "hello" is cut. The larger err
    // keeps its whole line, newline included.
    char out[4] = {}, err[64] = {};
    char *vec[] = {const_cast<char *>(path.c_str()), nullptr};
    ulog_exec_opts_t o = {};
    o.ulog_exec_vec = vec;
    o.ulog_buf_stdout = out;
    o.ulog_buf_stdout_len = sizeof out;
    o.ulog_buf_stderr = err;
    o.ulog_buf_stderr_len = sizeof err;
    EXPECT_EQ(ulog_exec_ops(&o), 0);
    EXPECT_STREQ(out, "hel");
    EXPECT_STREQ(err, "world\n");

    o.ulog_exec_opts = ULOG_OPT_JOIN;
    // err still holds "world\n" from the first run; without clearing it, the empty string expected
    // below would prove nothing.
    memset(err, 0, sizeof err);
    EXPECT_EQ(ulog_exec_ops(&o), 0);
    EXPECT_STREQ(err, "");
    EXPECT_NE(wrapper().find("both *o : world\n"), std::string::npos);
}

TEST_F(Runner, EverythingAChildLeftInItsPipesIsRelayed)
{
    // 3000 lines of 80 bytes: more than one last read of the pipe holds.
    // A line that straddles two reads comes as two pieces; the digits of
    // all the pieces together are the child's.
    std::string path =
        script("/bin/talk", "i=0\nwhile [ $i -lt 3000 ]; do printf '%079d\\n' $i; i=$((i+1)); done\n");
    EXPECT_EQ(ulog_execl(path.c_str(), nullptr, nullptr, nullptr), 0);
    std::string log = wrapper(), digits;
    const std::string tag = "talk *o : ";
    for (size_t p = log.find(tag); p != std::string::npos; p = log.find(tag, p + 1))
        digits += log.substr(p + tag.size(), log.find('\n', p) - p - tag.size());
    // 3000 lines of 79 digits make 237000; the 80th byte of each is its newline. A smaller sum
    // means lost output, a larger one a piece relayed twice.
    EXPECT_EQ(digits.size(), 3000u * 79);
}

/* The marks that n propeller steps leave: each step's wheel character and
 * its backspace removed. */
std::string marks_after(int steps, bool cli)
{
    std::string file = updtest::make_tmpdir("dots") + "/err";
    // The steps run in a child, so the redirected standard error and the changed from_cli never
    // reach the test process.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        from_cli = cli;
        for (int i = 0; i < steps; i++)
            do_dotty();
        _exit(0);
    }
    int st;
    waitpid(pid, &st, 0);
    std::string raw = updtest::read_file(file), out;
    // A byte followed by a backspace is skipped together with it: in "-\b." the first pass moves i
    // to 1, the loop to 2, and only "." is kept.
    for (size_t i = 0; i < raw.size(); i++) {
        if (i + 1 < raw.size() && raw[i + 1] == '\b')
            i++;
        else
            out += raw[i];
    }
    return out;
}

TEST(Propeller, MarksCountTheSteps)
{
    // The rows fit one mark for each 24 steps: 23 give none, 28 one, 120 five and 240 ten. Every
    // fifth mark is ":" and every tenth "|", and the fiftieth, at 1200 steps, is followed by a
    // newline. With from_cli set no mark appears.
    const struct {
        int steps;
        bool cli;
        const char *marks;
    } cases[] = {
        {23, false, ""},
        {28, false, "."}, // a silent child of 7 s
        {120, false, "....:"},
        {240, false, "....:....|"},
        {1200, false, "....:....|....:....|....:....|....:....|....:....|\n"},
        {28, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.steps);
        EXPECT_EQ(marks_after(c.steps, c.cli), c.marks);
    }
}

/* Runs confirm_option_if_tty on a pseudo-terminal answered with answer;
 * the child's exit status and what it showed. */
int confirm_on_pty(const std::string &answer, std::string *shown)
{
    int master;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // A return from this call means the answer was accepted, and the child then ends with 0. A
        // refusal has to end the process inside the call.
        confirm_option_if_tty("--local");
        _exit(0);
    }
    std::string text;
    bool answered = false;
    int st = -1;
    // A silent child is given up after 1000 polls of 10 ms, about ten seconds, so a prompt that
    // never comes cannot hang the test.
    for (int i = 0; i < 1000; i++) {
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            char buf[512];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0)
                text.append(buf, static_cast<size_t>(n));
        }
        // The prompt is sought in all the text so far, because it may arrive split over two reads.
        // The answer is written only once, after the prompt.
        if (!answered && text.find("(y/n)?") != std::string::npos) {
            answered = true;
            ssize_t w = write(master, answer.data(), answer.size());
            (void)w;
        }
        if (waitpid(pid, &st, WNOHANG) == pid)
            break;
    }
    // st starts as -1, which does not read as a normal exit, so a child still running after the
    // last round is killed and reaped here.
    if (!WIFEXITED(st)) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    close(master);
    *shown = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(Runner, AConfirmationOnATerminalTakesYesAndRefusesTheRest)
{
    // Leading spaces are skipped but a tab is not, and "Yes" counts as well as "y". The byte \x04
    // is the terminal's end-of-file character: the child reads an end of input, which is a
    // refusal.
    struct {
        const char *answer;
        int code;
    } cases[] = {{"  y\n", 0}, {"Yes\n", 0}, {"n\n", 1}, {"\ty\n", 1}, {"\x04", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        std::string shown;
        EXPECT_EQ(confirm_on_pty(c.answer, &shown), c.code);
        EXPECT_NE(shown.find("Warning: the option --local is unsafe."), std::string::npos) << shown;
        EXPECT_NE(shown.find("Are you sure you want to continue (y/n)?"), std::string::npos) << shown;
    }
}

} // namespace
