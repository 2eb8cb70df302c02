/*
 * The process manager "<N>.PMC" of every node: runs shell commands on the
 * node. Code 3 runs a command with /bin/sh -c and waits (output captured,
 * at most 1 MiB, when asked); 8 starts one in the background, remembered
 * by its text; 11 reports a remembered command's state; 7 sends SIGTERM to
 * one of the role's own children; 9, 10 and 12 are journaled only.
 *
 * Setting exec = record (the default when running as root on the host,
 * not in a node sandbox)
 * journals the command instead of running it and answers exit and output
 * from the settings (exit.<N> and output.<N> of this node first); exec = run
 * runs it.
 *
 * Setting answers = FILE (read at each request): lines
 * "TEXT<TAB>EXIT<TAB>OUTPUT", OUTPUT with \n, \t and \\ escaped; a code-3
 * command whose text is a line's TEXT is answered from that line in
 * either mode, without running.
 *
 * Each request runs on its own thread, at most 32 at once; the receiving
 * session goes on listening meanwhile and the handler thread replies.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "qorsim/mcall.h"
#include "svcd.h"

extern char **environ;

namespace qorsim::svcd {

namespace {

// A record-mode answer: key.<this node> over key.
std::string node_setting(const svc::settings &st, const std::string &key, const std::string &dflt)
{
    return setting(st, key + "." + std::to_string(ctx().node), setting(st, key, dflt));
}

long long node_setting_int(const svc::settings &st, const std::string &key, long long dflt)
{
    return setting_int(st, key + "." + std::to_string(ctx().node), setting_int(st, key, dflt));
}

/* The answer of the answers file for a command text; false when none. */
bool file_answer(const svc::settings &st, const std::string &cmd, int *exit_status, std::string *output)
{
    std::string file = setting(st, "answers", "");
    if (file.empty())
        return false;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        size_t t1 = line.find('\t');
        size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 == std::string::npos || line.compare(0, t1, cmd) != 0 || t1 != cmd.size())
            continue;
        *exit_status = atoi(line.substr(t1 + 1, t2 - t1 - 1).c_str());
        output->clear();
        for (size_t i = t2 + 1; i < line.size(); i++) {
            char ch = line[i];
            if (ch == '\\' && i + 1 < line.size()) {
                char e = line[++i];
                ch = e == 'n' ? '\n' : e == 't' ? '\t' : e;
            }
            output->push_back(ch);
        }
        return true;
    }
    return false;
}

constexpr size_t max_output = 1u << 20;
constexpr int max_running = 32;

struct bg_command {
    pid_t pid = 0;
    int run_state = 0; /* 1 running, 2 ended */
    int exit_status = 0;
};

int status_of(int wst)
{
    if (WIFEXITED(wst))
        return WEXITSTATUS(wst);
    if (WIFSIGNALED(wst))
        return 128 + WTERMSIG(wst);
    return 255;
}

/* Runs /bin/sh -c cmd; captures stdout and stderr when out is given. */
pid_t spawn_shell(const std::string &cmd, int *out_fd)
{
    int p[2] = {-1, -1};
    if (out_fd && pipe2(p, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd) {
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK);
    std::string c = cmd;
    char sh[] = "/bin/sh", dash_c[] = "-c";
    char *argv[] = {sh, dash_c, c.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", &fa, &at, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (out_fd) {
        ::close(p[1]);
        if (rc != 0) {
            ::close(p[0]);
            return -1;
        }
        *out_fd = p[0];
    }
    return rc == 0 ? pid : -1;
}

class pmc_role : public role {
public:
    const char *conf() const override { return "pmc"; }
    std::string name() const override { return std::to_string(ctx().node) + ".PMC"; }
    bool cluster_wide() const override { return false; }
    void handle(session &s, const qorsim_ipc_msg_t &m, std::vector<uint8_t> &data) override;

private:
    void work(qorsim_ipc_msg_t m, std::vector<uint8_t> data);
    void run_once(const qorsim_ipc_msg_t &m, const std::string &cmd, bool want, bool record,
                  const svc::settings &st);
    void run_poll(const std::string &cmd, bool record, const svc::settings &st);

    std::mutex mu_;
    std::condition_variable cv_;
    int running_ = 0;
    std::map<std::string, bg_command> bg_;
};

void pmc_role::handle(session &s, const qorsim_ipc_msg_t &m, std::vector<uint8_t> &data)
{
    bool known = m.msg_code == QORSIM_PMC_RUN_ONCE || m.msg_code == QORSIM_PMC_RUN_POLL ||
                 m.msg_code == QORSIM_PMC_QUERY || m.msg_code == QORSIM_PMC_KILL ||
                 m.msg_code == QORSIM_PMC_CODE9 || m.msg_code == QORSIM_PMC_CODE10 ||
                 m.msg_code == QORSIM_PMC_CODE12;
    if (m.msg_ver != 1 || !known || data.size() < sizeof(qorsim_pmc_req_t) ||
        memchr(data.data(), 0, QORSIM_PMC_CMD_MAX) == nullptr) {
        s.refuse(m.msg_id);
        count(m.msg_code, true);
        log("\"code\":" + std::to_string(m.msg_code) +
            ",\"refused\":true,\"bytes\":" + std::to_string(data.size()));
        return;
    }
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return running_ < max_running; });
    running_++;
    lk.unlock();
    std::thread([this, m, d = std::move(data)]() mutable {
        work(m, std::move(d));
        std::lock_guard<std::mutex> g(mu_);
        running_--;
        cv_.notify_one();
    }).detach();
}

void pmc_role::work(qorsim_ipc_msg_t m, std::vector<uint8_t> data)
{
    const auto *req = reinterpret_cast<const qorsim_pmc_req_t *>(data.data());
    std::string cmd(req->command);
    svc::settings st = settings();
    std::string mode = setting(st, "exec", geteuid() == 0 && !ctx().sandbox ? "record" : "run");
    bool record = mode != "run";
    log("\"code\":" + std::to_string(m.msg_code) + ",\"exec\":\"" + (record ? "record" : "run") +
        "\",\"len\":" + std::to_string(cmd.size()) + ",\"command\":\"" +
        svc::json_escape(cmd.substr(0, 4096)) + "\"");
    switch (m.msg_code) {
    case QORSIM_PMC_RUN_ONCE: run_once(m, cmd, req->want_output != 0, record, st); break;
    case QORSIM_PMC_RUN_POLL:
        run_poll(cmd, record, st);
        session::reply(m.msg_id, 0, nullptr, 0);
        break;
    case QORSIM_PMC_QUERY: {
        int32_t r[2] = {0, 0};
        {
            std::lock_guard<std::mutex> g(mu_);
            auto it = bg_.find(cmd);
            if (it != bg_.end()) {
                r[0] = it->second.run_state;
                r[1] = it->second.exit_status;
            }
        }
        session::reply(m.msg_id, 0, r, sizeof(r));
        break;
    }
    case QORSIM_PMC_KILL: {
        bool mine = false;
        {
            std::lock_guard<std::mutex> g(mu_);
            for (auto &[text, b] : bg_)
                if (b.pid == req->pid && b.run_state == 1)
                    mine = true;
        }
        if (mine && !record)
            ::kill(req->pid, SIGTERM);
        session::reply(m.msg_id, 0, nullptr, 0);
        break;
    }
    default: session::reply(m.msg_id, 0, nullptr, 0);
    }
    count(m.msg_code, false);
}

void pmc_role::run_once(const qorsim_ipc_msg_t &m, const std::string &cmd, bool want, bool record,
                        const svc::settings &st)
{
    int exit_status = 0;
    std::string output;
    if (file_answer(st, cmd, &exit_status, &output)) {
        if (!want)
            output.clear();
    } else if (record) {
        exit_status = static_cast<int>(node_setting_int(st, "exit", 0));
        if (want)
            output = node_setting(st, "output", "");
    } else {
        int fd = -1;
        pid_t pid = spawn_shell(cmd, want ? &fd : nullptr);
        if (pid < 0) {
            exit_status = 127;
        } else {
            if (fd >= 0) {
                char buf[65536];
                for (;;) {
                    ssize_t n = ::read(fd, buf, sizeof(buf));
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n <= 0)
                        break;
                    if (output.size() < max_output)
                        output.append(buf,
                                      std::min<size_t>(static_cast<size_t>(n), max_output - output.size()));
                }
                ::close(fd);
            }
            int wst = 0;
            while (waitpid(pid, &wst, 0) < 0 && errno == EINTR) {
            }
            exit_status = status_of(wst);
        }
    }
    /* {run_state 2, exit_status} then the output and its NUL. */
    std::vector<uint8_t> rep(sizeof(qorsim_pmc_run_reply_t) + output.size() + 1, 0);
    qorsim_pmc_run_reply_t h{2, exit_status};
    memcpy(rep.data(), &h, sizeof(h));
    memcpy(rep.data() + sizeof(h), output.data(), output.size());
    session::reply(m.msg_id, 0, rep.data(), rep.size());
    log("\"code\":3,\"exit_status\":" + std::to_string(exit_status) +
        ",\"output_len\":" + std::to_string(output.size()));
}

void pmc_role::run_poll(const std::string &cmd, bool record, const svc::settings &st)
{
    std::lock_guard<std::mutex> g(mu_);
    bg_command &b = bg_[cmd];
    if (record) {
        b = {0, 2, static_cast<int>(node_setting_int(st, "exit", 0))};
        return;
    }
    pid_t pid = spawn_shell(cmd, nullptr);
    if (pid < 0) {
        b = {0, 2, 127};
        return;
    }
    b = {pid, 1, 0};
    std::thread([this, pid, cmd] {
        int wst = 0;
        while (waitpid(pid, &wst, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> lg(mu_);
        auto it = bg_.find(cmd);
        if (it != bg_.end() && it->second.pid == pid) {
            it->second.run_state = 2;
            it->second.exit_status = status_of(wst);
        }
    }).detach();
}

} // namespace

role *make_pmc()
{
    return new pmc_role();
}

} // namespace qorsim::svcd
