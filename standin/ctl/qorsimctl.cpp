/*
 * qorsimctl: the simulator's control client.
 *   qorsimctl [-s STATE] WORDS…       sends one command, prints the JSON answer
 *   qorsimctl [-s STATE] start [--nodes LIST] [qorsimd options…]
 *                                     starts a qorsimd in the background (nodes:
 *                                     LIST, else those of STATE/sim.conf, else 0-3)
 * STATE defaults to $QORSIM_STATE. The exit status is 0 when the answer says
 * "ok":true.
 */
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file_args.h"
#include "qorsim/util.h"

namespace util = qorsim::util;

namespace {

// Turns the command line into either a request to a running qorsimd or the launch of a new one.
// main settles the state directory first, since the control socket, the log and sim.conf are all
// looked up under it. The word "start" is handled here by forking and executing the daemon; other
// words are quoted, joined into one line and sent over the socket. Both paths print a JSON answer
// on stdout and report through the exit status: 0 for ok, 1 for an answer that is not ok, 2 when
// no answer could be had.
void usage()
{
    fputs(
        "usage: qorsimctl [-s STATE] COMMAND…\n"
        "       qorsimctl [-s STATE] start [--nodes LIST] [qorsimd options…]\n"
        "commands: status | node up|down|reboot|uptime|battery|board|cerrs|integrated|reset … |\n"
        "          cluster up|down | wait … | kernel set|var|sym … | sernum set … |\n"
        "          event post|list|ping … | pr dump|tables|state|server|transition … | svc set|get|stop|start … |\n"
        "          fault ioctl|hook|ipc|em|pr|disk|path|powercut|ld|list|clear … |\n"
        "          ld show|set-owner|set-chunk|set-rset|rrq|drop|request-chunk|request-rset|mederr … |\n"
        "          disk add|rm|define|list|write|read … | toclog list|show|load … | tsinfo show|load … |\n"
        "          pfail show|load … | powerfail now|ac-loss|clear … | cluster power-cycle |\n"
        "          kernel delay pfail_down_delay|panic_reboot_delay MS |\n"
        "          journal [--since SEQ] [--limit K] | shutdown\n",
        stderr);
}

// An empty word is quoted too, so it keeps its place in the joined line. Double quotes are the
// default; a word holding one gets single quotes instead, so say "hi" becomes 'say "hi"'.
std::string quote(const std::string &w)
{
    if (w.find_first_of(" \t\"'") == std::string::npos && !w.empty())
        return w;
    char q = w.find('"') == std::string::npos ? '"' : '\'';
    return std::string(1, q) + w + q;
}

int send_command(const std::string &state, const std::string &line)
{
    std::string err;
    std::string answer = util::control_request(state + "/sock/control", line, -1, &err);
    if (answer.empty()) {
        fprintf(stderr, "qorsimctl: %s\n", err.c_str());
        return 2;
    }
    puts(answer.c_str());
    // Only the exact leading bytes count, with no JSON parsing, so an answer with a space after
    // the colon or with another key first gives 1.
    return answer.rfind("{\"ok\":true", 0) == 0 ? 0 : 1;
}

std::string self_dir()
{
    char buf[PATH_MAX];
    // readlink adds no terminating NUL; the byte held back from the size leaves room for the one
    // stored below.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return ".";
    buf[n] = 0;
    std::string p(buf);
    size_t s = p.rfind('/');
    return s == std::string::npos ? "." : p.substr(0, s);
}

/* Starts qorsimd detached; waits until it says it is ready. */
int start(const std::string &state, const std::vector<std::string> &extra)
{
    // A directory that already exists is accepted, so a state can be started again; mkdir makes
    // only the last path component, so the parent must exist.
    if (mkdir(state.c_str(), 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "qorsimctl: cannot create %s: %s\n", state.c_str(), strerror(errno));
        return 2;
    }
    const char *env = getenv("QORSIMD");
    std::string bin = env && *env ? env : self_dir() + "/qorsimd";
    std::vector<std::string> args = {bin, "--state", state, "--quiet", "--ready-fd", "3"};
    bool have_nodes = false;
    for (const std::string &e : extra) {
        if (e == "--nodes")
            have_nodes = true;
        args.push_back(e);
    }
    // The default is added only when neither the caller nor sim.conf names the nodes; with
    // sim.conf present, no --nodes is passed.
    if (!have_nodes && access((state + "/sim.conf").c_str(), F_OK) != 0) {
        args.push_back("--nodes");
        args.push_back("0-3");
    }
    std::string log = state + "/qorsimd.log";

    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        perror("qorsimctl: pipe");
        return 2;
    }
    pid_t pid = fork();
    if (pid < 0) {
        perror("qorsimctl: fork");
        return 2;
    }
    if (pid == 0) {
        // A session of its own detaches the daemon from the caller's terminal.
        setsid();
        int nul = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int lfd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (nul >= 0)
            dup2(nul, 0);
        if (lfd >= 0) {
            dup2(lfd, 1);
            dup2(lfd, 2);
        }
        // The number must match the --ready-fd argument above. dup2 clears close-on-exec on the
        // copy, so descriptor 3 survives execv while the original pipe ends close.
        dup2(p[1], 3);
        std::vector<char *> av;
        // The loop takes references because av keeps pointers into the strings of args, which must
        // stay unchanged until execv.
        for (std::string &a : args)
            av.push_back(a.data());
        av.push_back(nullptr);
        execv(av[0], av.data());
        // Reached only if execv fails; _exit skips flushing the stdio buffers copied from the
        // parent.
        _exit(127);
    }
    // With the parent's write end closed, a child that dies early causes end of file, so poll
    // returns at once rather than after the full 60 seconds.
    close(p[1]);
    pollfd pf{p[0], POLLIN, 0};
    char buf[16] = {};
    ssize_t n = 0;
    if (poll(&pf, 1, 60000) > 0)
        n = read(p[0], buf, sizeof(buf) - 1);
    close(p[0]);
    if (n > 0 && strncmp(buf, "ready", 5) == 0) {
        printf("{\"ok\":true,\"pid\":%d,\"state\":\"%s\"}\n", pid, state.c_str());
        return 0;
    }
    int status = 0;
    // A return of 0 means the child still runs without having reported ready, so it is killed and
    // reaped; if it had already exited, this call reaped it.
    if (waitpid(pid, &status, WNOHANG) == 0)
        kill(pid, SIGKILL), waitpid(pid, &status, 0);
    printf("{\"ok\":false,\"error\":\"qorsimd did not start; see %s\"}\n", log.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    std::string state;
    const char *env = getenv("QORSIM_STATE");
    if (env)
        state = env;
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if ((a == "-s" || a == "--state") && i + 1 < argc) {
            state = argv[++i];
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else {
            // Parsing stops at the first command word, so later options such as --limit stay with
            // the command.
            break;
        }
    }
    if (i >= argc) {
        usage();
        return 2;
    }
    if (state.empty()) {
        fputs("qorsimctl: no state directory (-s STATE or QORSIM_STATE)\n", stderr);
        return 2;
    }
    std::vector<std::string> words(argv + i, argv + argc);
    if (words[0] == "start")
        return start(state, std::vector<std::string>(words.begin() + 1, words.end()));
    qorsimctl::absolute_file_args(words);
    std::string line;
    for (const std::string &w : words) {
        // quote never returns an empty string, so the line is empty only before the first word.
        if (!line.empty())
            line += ' ';
        line += quote(w);
    }
    return send_command(state, line);
}
