/*
 * The nodes' own worlds. With --sandbox (root only) every booting node gets
 * a qorsim-init in fresh mount, UTS, PID and network namespaces (its
 * channel in qorsim/node.h); killing it takes the node's processes down
 * with it. Without, a node's processes run on the host and its effects
 * stay beneath STATE/nodes/<N>.
 *
 * Control: node exec|kill|hostname|clock|proc|tools, each journaled; the
 * status of each node gives its "hostname". A node process's CONTROL
 * frames pass the gate here: the node's qorsim-svcd may wait for names and
 * node states, reboot nodes and make a repository transition; any other
 * process may only reboot or power off its own node.
 */
#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "confine.h"
#include "control.h"
#include "core.h"
#include "json.h"
#include "qorsim/node.h"
#include "qorsim/util.h"
#include "spawn.h"

// Runs each node's world and carries out commands on it. install() prepares the node directories
// and hooks node_service into the simulator's state changes, control commands and event loop. With
// sandboxes, a booting node goes through spawn_init, after which requests leave by send() and
// replies return by on_channel and on_message; without, host_exec starts processes directly and
// watches them by pidfd. Both ways meet in the execs table, where a parked client waits until
// answer_exec finds its entry by id. do_control puts commands from node processes through the gate
// before they are carried out.
extern char **environ;

namespace qorsim {

namespace {

constexpr size_t max_stdin = 1u << 20;
// The longest init_gone waits for a killed qorsim-init; the event loop stands still meanwhile.
constexpr int64_t init_exit_wait_ms = 5000;

/* The folder of the stand-in's programs: qorsimd's own, or the build's
 * when the simulator runs inside another program (a test). */
std::string programs_dir()
{
    char exe[4096];
    // readlink adds no terminator, hence the byte held back for it. The folder counts only if an
    // executable qorsim-init lies in it, which is how a test program in some other folder falls
    // through to the build's path.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) {
        exe[n] = 0;
        std::string dir(exe, strrchr(exe, '/'));
        if (access((dir + "/qorsim-init").c_str(), X_OK) == 0)
            return dir;
    }
    return QORSIM_BIN_DIR;
}

// Reads in 64 KiB steps and stops once more than max bytes are held, so the result can be longer
// than max; a caller that must refuse larger files compares the size itself, as cmd_exec does. ok
// tells only whether the file could be opened, so an empty file gives true and an empty string.
std::string read_all(const std::string &path, size_t max, bool *ok = nullptr)
{
    std::ifstream f(path, std::ios::binary);
    if (ok)
        *ok = f.good();
    std::string s;
    char buf[65536];
    while (f && s.size() <= max) {
        f.read(buf, sizeof(buf));
        s.append(buf, static_cast<size_t>(f.gcount()));
    }
    return s;
}

bool valid_hostname(const std::string &n)
{
    // The explicit length 2 puts the NUL into the search set; built from the bare literal, the
    // string would end after the newline.
    return !n.empty() && n.size() <= QORSIM_HOSTNAME_MAX &&
           n.find_first_of(std::string("\n\0", 2)) == std::string::npos;
}

// One node exec from its start to its answer. conn is 0 when no client waits. In a sandbox the
// descriptors and the timer keep their defaults, and answer_exec takes pidfd below 0 as the sign
// that the entry may be erased.
struct exec_wait {
    uint64_t conn = 0;
    uint64_t token = 0;
    bool detach = false;
    pid_t pid = 0;      /* in the node */
    pid_t host_pid = 0; /* on the host */
    /* host mode */
    int out = -1;
    int pidfd = -1;
    uint64_t timer = 0;
    std::string output;
};

/* Writes data over path in place, so that a sandbox's bind of the file
 * keeps seeing it: 0 or an errno. */
int write_in_place(const std::string &path, const void *data, size_t len)
{
    // No O_TRUNC: the new bytes go over the old ones and the tail is cut afterwards, so the file
    // does not pass through an empty state. That matters for the clock file, which stays mapped;
    // cut below eight bytes, a read through the mapping could raise SIGBUS.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool ok = fd >= 0 && pwrite(fd, data, len, 0) == static_cast<ssize_t>(len) &&
              ftruncate(fd, static_cast<off_t>(len)) == 0;
    int e = ok ? 0 : errno;
    if (fd >= 0)
        close(fd);
    return e;
}

// A node's sandbox and its execs. pidfd and chan are -1 when closed, and each may close before the
// other. inbuf holds received bytes between calls, since a message can arrive in pieces. In host
// mode only execs is used.
struct node_rt {
    pid_t init_pid = 0;
    int pidfd = -1;
    int chan = -1;
    std::string inbuf;
    std::string hostname;
    std::map<std::string, exec_wait> execs; /* by id */
};

class node_service {
public:
    explicit node_service(sim &s) : s_(s), bin_(programs_dir()) {}
    ~node_service()
    {
        // Slots of nodes that were not prepared, or whose mapping failed, are null.
        for (const volatile int64_t *p : clocks_)
            if (p)
                munmap(const_cast<int64_t *>(p), sizeof(int64_t));
    }
    node_service(const node_service &) = delete;
    node_service &operator=(const node_service &) = delete;
    bool install();

private:
    std::string node_dir(int n) const { return s_.opts().state_dir + "/nodes/" + std::to_string(n); }
    bool prepare(int n);
    bool write_services(int n);
    void spawn_init(int n);
    void init_gone(int n, const char *why);
    void on_channel(int n);
    void on_message(int n, const std::string &body);
    void send(int n, const std::vector<std::string> &fields);
    void node_state(int n, node_st st);
    void node_down(int n);

    std::string cmd_exec(connection &c, const control_service::args &a, bool &parked);
    std::string cmd_kill(const control_service::args &a);
    std::string cmd_hostname(const control_service::args &a);
    std::string cmd_clock(const control_service::args &a);
    std::string cmd_proc(const control_service::args &a);
    std::string cmd_tools(const control_service::args &a);
    std::string cmd_statfs(const control_service::args &a);
    std::string host_exec(int n, const std::string &id, std::vector<std::string> argv,
                          const std::vector<std::string> &env, const std::string &in, long timeout,
                          bool detach, exec_wait &w);
    void host_exec_ended(int n, const std::string &id);
    void answer_exec(int n, const std::string &id, const std::string &answer);
    std::string exec_answer(const exec_wait &w, int status, const std::string &output) const;
    bool gate(connection &c, const std::vector<std::string> &a, std::string &why);
    bool is_node_svcd(const connection &c) const;
    std::string hostname(int n) const;

    sim &s_;
    std::string bin_;
    std::array<node_rt, QORSIM_MAX_NODES> nodes_;
    std::array<const volatile int64_t *, QORSIM_MAX_NODES> clocks_{}; /* the mapped clock files */
    uint64_t next_exec_ = 1;
};

/* ---- set-up ---- */

bool node_service::prepare(int n)
{
    std::string d = node_dir(n), err;
    // Parents come before children because mkdir makes one level at a time. EEXIST is accepted so
    // that a state directory from an earlier run can be used again.
    for (const std::string &p : {s_.opts().state_dir + "/nodes", d, d + "/fsroot", d + "/fsroot/proc",
                                 d + "/fsroot/proc/sys", d + "/fsroot/proc/sys/vm", d + "/fsroot/proc/bios"})
        if (mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
            s_.set_error("cannot make " + p + ": " + strerror(errno));
            return false;
        }
    std::string clock = d + "/clock";
    int fd = open(clock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    struct stat st;
    // A new file grows to eight zero bytes, which is an offset of 0, and the mapping below then
    // has a full int64_t behind it. A file that already has them keeps its offset from the earlier
    // run.
    if (fd < 0 || fstat(fd, &st) != 0 || (st.st_size < 8 && ftruncate(fd, 8) != 0)) {
        s_.set_error("cannot make " + clock + ": " + strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    void *map = mmap(nullptr, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
    // The mapping outlives the descriptor. Being shared, it shows what cmd_clock later writes to
    // the file. Without a mapping the slot stays null and the node's offset is taken as 0.
    close(fd);
    if (map != MAP_FAILED)
        clocks_[n] = static_cast<const volatile int64_t *>(map);
    // The node's memory figures and board series, until "node proc" replaces them.
    char series[16];
    snprintf(series, sizeof series, "%x\n", s_.opts().series);
    const std::pair<std::string, std::string> defaults[] = {
        {d + "/fsroot/proc/sys/vm/drop_caches", "0\n"},
        {d + "/fsroot/proc/meminfo", "MemTotal:       16777216 kB\nMemFree:         8388608 kB\n"},
        {d + "/fsroot/proc/bios/boardseries", series},
        {d + "/statfs", ""},
    };
    // Only missing files are written, so figures set by node proc or node statfs in an earlier run
    // stay.
    for (const auto &[path, text] : defaults)
        if (access(path.c_str(), F_OK) != 0 && !util::write_file_atomic(path, text, false, err)) {
            s_.set_error(err);
            return false;
        }
    return true;
}

/* nodes/<N>/services from --services FILE, else kept, else svcd alone;
 * svcd always first. */
bool node_service::write_services(int n)
{
    std::string path = node_dir(n) + "/services", text, err;
    bool ok = false;
    if (!s_.opts().services_file.empty()) {
        text = read_all(s_.opts().services_file, 1 << 20, &ok);
        if (!ok) {
            s_.set_error("cannot read " + s_.opts().services_file);
            return false;
        }
    } else {
        // A missing file is no error here: the text is then empty and the svcd line below becomes
        // the whole list.
        text = read_all(path, 1 << 20, &ok);
    }
    std::istringstream in(text);
    bool has_svcd = false;
    for (std::string line; std::getline(in, line);)
        has_svcd |= line.rfind("svcd ", 0) == 0;
    // Added only when no line begins with "svcd ", so a list that names its own svcd program keeps
    // it.
    if (!has_svcd)
        text = "svcd restart " + bin_ + "/qorsim-svcd\n" + text;
    if (!util::write_file_atomic(path, text, false, err)) {
        s_.set_error(err);
        return false;
    }
    return true;
}

// Prepares the nodes, probes for sandbox support, then registers the hooks. Each failure returns
// before the first hook is registered; the hooks capture this, so register_nodes can drop the
// object after a false without leaving a dangling pointer behind.
bool node_service::install()
{
    const sim_options &o = s_.opts();
    // o.nodes is a bit mask: 5 prepares nodes 0 and 2.
    for (int n = 0; n < QORSIM_MAX_NODES; n++)
        if (((o.nodes >> n) & 1) && (!prepare(n) || (o.sandbox && !write_services(n))))
            return false;
    if (o.sandbox) {
        std::string why;
        if (!sandbox_supported(&why)) {
            s_.set_error("node sandboxes are not available here: " + why);
            return false;
        }
    }
    // Reads the mapped file at each call, so a node clock command takes effect without a message
    // to anyone. An index out of range or an unmapped node gives 0.
    s_.node_clock_offset_us = [this](int n) {
        return n >= 0 && n < QORSIM_MAX_NODES && clocks_[n] ? *clocks_[n] : 0;
    };
    s_.on_node_state([this](int n, node_st st) { node_state(n, st); });
    s_.on_node_down([this](int n) { node_down(n); });
    s_.set_node_control_gate([this](connection &c, const std::vector<std::string> &a, std::string &why) {
        return gate(c, a, why);
    });
    control_service &ctl = s_.control();
    // Registered apart from the table below because node exec answers later: its handler needs the
    // connection to park and the flag that tells the service to expect no answer yet.
    ctl.add_parking("node exec", [this](connection &c, const control_service::args &a, bool &parked) {
        return cmd_exec(c, a, parked);
    });
    const struct {
        const char *words;
        std::string (node_service::*fn)(const control_service::args &);
    } cmds[] = {
        {"node kill", &node_service::cmd_kill},   {"node hostname", &node_service::cmd_hostname},
        {"node clock", &node_service::cmd_clock}, {"node proc", &node_service::cmd_proc},
        {"node tools", &node_service::cmd_tools}, {"node statfs", &node_service::cmd_statfs},
    };
    for (const auto &c : cmds)
        ctl.add(c.words, [this, fn = c.fn](const control_service::args &a) { return (this->*fn)(a); });
    ctl.add_node_status([this](int n, json &j) { j.kv("hostname", hostname(n)); });
    return true;
}

std::string node_service::hostname(int n) const
{
    // In a sandbox the name is the last one qorsim-init reported; on the host it is read from the
    // node's file at each call. Either way an empty name gives node<N>.
    if (s_.opts().sandbox)
        return nodes_[n].hostname.empty() ? "node" + std::to_string(n) : nodes_[n].hostname;
    std::string h = util::trim(read_all(node_dir(n) + "/hostname", 256));
    return h.empty() ? "node" + std::to_string(n) : h;
}

/* ---- sandboxes ---- */

void node_service::node_state(int n, node_st st)
{
    if (!s_.opts().sandbox)
        return;
    // The online message needs a channel, so a node whose sandbox failed to start, or whose
    // channel has closed, is passed over.
    if (st == node_st::booting)
        spawn_init(n);
    else if (st == node_st::online && nodes_[n].chan >= 0)
        send(n, {"online"});
}

void node_service::spawn_init(int n)
{
    node_rt &r = nodes_[n];
    const sim_options &o = s_.opts();
    int sv[2];
    std::string console = node_dir(n) + "/console.log";
    // Opened for appending, so the console output of earlier boots is kept.
    int cfd = open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (cfd < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        s_.journal("node", nullptr, "sandbox failed", n, errno,
                   json().obj().kv("why", strerror(errno)).end_obj().str());
        if (cfd >= 0)
            close(cfd);
        return;
    }
    std::vector<std::string> args = {bin_ + "/qorsim-init",
                                     "--node",
                                     std::to_string(n),
                                     "--state",
                                     o.state_dir,
                                     "--sysname",
                                     o.sysname,
                                     "--serial",
                                     std::to_string(o.serial)};
    // The second path is the parent of the programs' folder: /b/bin gives /b.
    for (const std::string &d : {std::string(QORSIM_SOURCE_DIR), bin_.substr(0, bin_.rfind('/'))})
        args.insert(args.end(), {"--ro", d});
    for (const std::string &d : o.binds)
        args.insert(args.end(), {"--ro", d});
    // Read at each start, which is why node tools takes effect from the next boot.
    if (read_all(node_dir(n) + "/tools", 256).find("real-debsums") != std::string::npos)
        args.push_back("--real-debsums");
    // Takes pointers into the strings of args, so args must be complete by now; a later insertion
    // could move them. The array is built before the clone, leaving the child little to do before
    // execve.
    std::vector<char *> av;
    for (std::string &a : args)
        av.push_back(a.data());
    av.push_back(nullptr);
    int pidfd = -1;
    clone_args ca{};
    // Without CLONE_VM the child gets a copy of this process, as with fork. CLONE_PIDFD stores a
    // descriptor in pidfd that becomes readable when the child ends, and SIGCHLD as exit signal
    // lets a plain waitpid reap it.
    ca.flags = CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWPID | CLONE_NEWNET | CLONE_PIDFD;
    ca.pidfd = reinterpret_cast<uintptr_t>(&pidfd);
    ca.exit_signal = SIGCHLD;
    long pid = syscall(SYS_clone3, &ca, sizeof(ca));
    if (pid == 0) {
        // Ties the child's life to its parent: if the simulator dies, the kernel kills
        // qorsim-init, and with it the processes of its PID namespace.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        sigset_t none;
        sigemptyset(&none);
        // A blocked-signal mask survives execve, so whatever the simulator blocks would otherwise
        // stay blocked in qorsim-init.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int nul = open("/dev/null", O_RDONLY);
        // Standard input is /dev/null, output and errors go to the console log, and the channel
        // becomes descriptor 3. The simulator's ends of these were opened close-on-exec, while the
        // copies dup2 makes are not.
        if (nul < 0 || dup2(nul, 0) < 0 || dup2(cfd, 1) < 0 || dup2(cfd, 2) < 0 || dup2(sv[1], 3) < 0)
            _exit(126);
        execve(av[0], av.data(), environ);
        _exit(127);
    }
    close(cfd);
    // Kept open here, the child's end would hide the end of file that on_channel relies on to see
    // the channel close.
    close(sv[1]);
    if (pid < 0) {
        close(sv[0]);
        s_.journal("node", nullptr, "sandbox failed", n, errno,
                   json().obj().kv("why", strerror(errno)).end_obj().str());
        return;
    }
    r.init_pid = static_cast<pid_t>(pid);
    r.pidfd = pidfd;
    r.chan = sv[0];
    r.inbuf.clear();
    // Only this end becomes non-blocking, as the two sockets have separate status flags.
    // on_channel reads until there is nothing left and would otherwise hang.
    fcntl(r.chan, F_SETFL, O_NONBLOCK);
    s_.loop().add(r.chan, EPOLLIN, [this, n](uint32_t) { on_channel(n); });
    // Runs when qorsim-init ends by itself. The sandbox is cleared away first, so that execs are
    // answered with this reason, and then the simulator is told that the node is down.
    s_.loop().add(r.pidfd, EPOLLIN, [this, n](uint32_t) {
        init_gone(n, "qorsim-init ended");
        s_.node_down(n, "init ended");
    });
    s_.journal("node", nullptr, "sandbox started", n, 0,
               json().obj().kv("init_pid", static_cast<int64_t>(pid)).end_obj().str());
}

/* The node's qorsim-init is gone (or going): its execs end unanswered. */
void node_service::init_gone(int n, const char *why)
{
    node_rt &r = nodes_[n];
    if (r.pidfd >= 0) {
        // Signalling by pidfd cannot hit another process that has been given the same number. The
        // signal does no harm when init has already ended, and killing PID 1 of the namespace
        // takes the rest of the node's processes with it.
        syscall(SYS_pidfd_send_signal, r.pidfd, SIGKILL, nullptr, 0);
        pollfd p{r.pidfd, POLLIN, 0};
        (void)poll(&p, 1, static_cast<int>(init_exit_wait_ms));
        int st;
        (void)waitpid(r.init_pid, &st, WNOHANG);
        // Each descriptor leaves the loop before it is closed and is set to -1 after, so a second
        // call finds nothing left to close.
        s_.loop().del(r.pidfd);
        close(r.pidfd);
        r.pidfd = -1;
    }
    if (r.chan >= 0) {
        s_.loop().del(r.chan);
        close(r.chan);
        r.chan = -1;
    }
    r.init_pid = 0;
    // The ids are copied first because answer_exec erases entries from the map being walked.
    std::vector<std::string> ids;
    for (auto &[id, w] : r.execs)
        ids.push_back(id);
    for (const std::string &id : ids)
        answer_exec(n, id, ctl::error(std::string("node went down: ") + why));
}

void node_service::node_down(int n)
{
    if (s_.opts().sandbox) {
        init_gone(n, "node down");
        return;
    }
    /* Host mode: the node's execs go down with it. */
    for (auto &[id, w] : nodes_[n].execs)
        if (w.pidfd >= 0 && !s_.opts().keep_procs)
            syscall(SYS_pidfd_send_signal, w.pidfd, SIGKILL, nullptr, 0);
}

// Writes one whole message, going on after partial writes. A full socket is given up to 2 seconds
// to drain at each stall, during which the event loop waits; after that the message is abandoned
// and journaled. With no channel it does nothing.
void node_service::send(int n, const std::vector<std::string> &fields)
{
    node_rt &r = nodes_[n];
    std::string m = node::encode(fields);
    for (size_t off = 0; r.chan >= 0 && off < m.size();) {
        ssize_t k = write(r.chan, m.data() + off, m.size() - off);
        if (k > 0) {
            off += static_cast<size_t>(k);
            continue;
        }
        pollfd p{r.chan, POLLOUT, 0};
        if (k < 0 && (errno == EAGAIN || errno == EINTR) && poll(&p, 1, 2000) > 0)
            continue;
        s_.journal("node", nullptr, "init channel broken", n, errno);
        return;
    }
}

void node_service::on_channel(int n)
{
    node_rt &r = nodes_[n];
    char buf[65536];
    for (;;) {
        ssize_t k = read(r.chan, buf, sizeof(buf));
        if (k > 0) {
            r.inbuf.append(buf, static_cast<size_t>(k));
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        if (k == 0) {
            // A closed channel must leave the loop at once, or its end of file would wake it again
            // and again. The process itself is left to the pidfd callback, and messages received
            // before the close are still handled below.
            s_.loop().del(r.chan);
            close(r.chan);
            r.chan = -1;
        }
        break;
    }
    std::vector<std::string> bodies;
    if (!node::take_messages(r.inbuf, bodies))
        s_.journal("node", nullptr, "init channel broken", n, EPROTO);
    for (const std::string &b : bodies)
        on_message(n, b);
}

void node_service::on_message(int n, const std::string &body)
{
    std::vector<std::string> f = node::decode(body, 3);
    node_rt &r = nodes_[n];
    if (f.empty())
        return;
    // Dispatches on the first field. Replies about an exec carry its id second, and one whose id
    // is not in the table is ignored; this is where the exit of a detached exec ends up, its entry
    // having gone with the started answer.
    const std::string &what = f[0];
    if (what == "hostname" && f.size() >= 2) {
        r.hostname = f[1];
        s_.journal("node", nullptr, "hostname", n, 0, json().obj().kv("hostname", f[1]).end_obj().str());
    } else if (what == "journal" && f.size() >= 3) {
        s_.journal("node", nullptr, f[1], n, 0, json().obj().kv("text", f[2]).end_obj().str());
    } else if (what == "started" && f.size() >= 4 && r.execs.count(f[1])) {
        exec_wait &w = r.execs[f[1]];
        w.pid = static_cast<pid_t>(atol(f[2].c_str()));
        w.host_pid = static_cast<pid_t>(atol(f[3].c_str()));
        // A detached exec is answered as soon as its pids are known; -1 stands for no status, so
        // status and output are left out. Others wait for the exit message.
        if (w.detach)
            answer_exec(n, f[1], exec_answer(w, -1, {}));
    } else if (what == "exit" && f.size() >= 4 && r.execs.count(f[1])) {
        answer_exec(n, f[1], exec_answer(r.execs[f[1]], atoi(f[2].c_str()), f[3]));
    } else if (what == "failed" && f.size() >= 3 && r.execs.count(f[1])) {
        answer_exec(n, f[1], ctl::error("exec failed: " + f[2]));
    }
}

/* ---- node exec ---- */

std::string node_service::exec_answer(const exec_wait &w, int status, const std::string &output) const
{
    json j;
    j.obj()
        .kv("ok", true)
        .kv("pid", static_cast<int64_t>(w.pid))
        .kv("host_pid", static_cast<int64_t>(w.host_pid));
    // A negative status means still running.
    if (status >= 0)
        j.kv("status", status).kv("output", output);
    return j.end_obj().str();
}

void node_service::answer_exec(int n, const std::string &id, const std::string &answer)
{
    auto it = nodes_[n].execs.find(id);
    if (it == nodes_[n].execs.end())
        return;
    exec_wait &w = it->second;
    if (w.conn) {
        // The token goes with the connection id, and a null result means the client no longer
        // waits there; the answer is then dropped but the entry is still cleaned up.
        if (connection *c = s_.parked_conn(w.conn, w.token)) {
            s_.unpark(*c);
            s_.send_control_line(*c, answer);
        }
        w.conn = 0;
    }
    /* A detached host exec stays known until it ends, for node kill. */
    if (w.pidfd < 0)
        nodes_[n].execs.erase(it);
}

/* node exec N [--env K=V]… [--stdin FILE] [--timeout S] [--detach] -- ARGV… */
std::string node_service::cmd_exec(connection &c, const control_service::args &a, bool &parked)
{
    const char *usage =
        "usage: node exec N [--env K=V]... [--stdin FILE] [--timeout S] [--detach] -- ARGV...";
    int n;
    if (a.size() < 3 || !ctl::to_node(a[2], n))
        return ctl::error(usage);
    if (!s_.ms().online(n))
        return ctl::error("node " + a[2] + " is not online");
    std::vector<std::string> env, argv;
    std::string in;
    long long timeout = 0;
    bool detach = false;
    size_t i = 3;
    for (; i < a.size() && a[i] != "--"; i++) {
        bool has_val = i + 1 < a.size();
        if (a[i] == "--detach") {
            detach = true;
        } else if (a[i] == "--env" && has_val && a[i + 1].find('=') != std::string::npos &&
                   a[i + 1][0] != '=') {
            env.push_back(a[++i]);
        } else if (a[i] == "--timeout" && has_val && ctl::to_int(a[i + 1], timeout) && timeout >= 0 &&
                   timeout < 86400) {
            i++;
        } else if (a[i] == "--stdin" && has_val) {
            bool ok = false;
            in = read_all(a[++i], max_stdin, &ok);
            if (!ok || in.size() > max_stdin)
                return ctl::error("cannot read --stdin " + a[i] + " (at most 1 MiB)");
        } else {
            return ctl::error(usage);
        }
    }
    // For "node exec 0 --detach -- ls" the loop stops at i = 4 and the program begins at 5.
    // Without a "--" i equals the size, and the min keeps the iterator from going past the end
    // until the check below refuses the line.
    argv.assign(a.begin() + static_cast<long>(std::min(i + 1, a.size())), a.end());
    if (i >= a.size() || argv.empty() || argv[0].empty())
        return ctl::error(usage);
    // The counter is shared by all nodes, so an id is not reused during a run.
    std::string id = std::to_string(next_exec_++);
    s_.journal("node", nullptr, "node exec", n, 0,
               json().obj().kv("id", id).kv("argv0", argv[0]).kv("detach", detach).end_obj().str());
    exec_wait w;
    w.detach = detach;
    if (s_.opts().sandbox) {
        if (nodes_[n].chan < 0)
            return ctl::error("node " + a[2] + " has no sandbox");
        // The counts ahead of argv and env tell the receiver where each list ends; the standard
        // input closes the message.
        std::vector<std::string> f = {"exec", id, std::to_string(timeout), detach ? "1" : "0",
                                      std::to_string(argv.size())};
        f.insert(f.end(), argv.begin(), argv.end());
        f.push_back(std::to_string(env.size()));
        f.insert(f.end(), env.begin(), env.end());
        f.push_back(in);
        send(n, f);
    } else {
        std::string err = host_exec(n, id, argv, env, in, static_cast<long>(timeout), detach, w);
        if (!err.empty())
            return err;
        if (detach) {
            // Answered at once, so conn stays 0. The entry remains for node kill until
            // host_exec_ended erases it.
            nodes_[n].execs[id] = std::move(w);
            return exec_answer(nodes_[n].execs[id], -1, {});
        }
    }
    // The reply arrives through the event loop, so the entry has to be in the table before this
    // handler returns. A detached exec in a sandbox is parked as well, until its started message
    // brings the pids.
    w.conn = c.id;
    w.token = s_.park(c, -1, [](connection &) {});
    nodes_[n].execs[id] = std::move(w);
    parked = true;
    return {};
}

/* The host's environment with the node's device, state, node and library. */
std::vector<std::string> host_env(const sim &s, int n, const std::string &lib,
                                  const std::vector<std::string> &extra)
{
    std::map<std::string, std::string> e;
    for (char **p = environ; *p; p++) {
        std::string kv = *p;
        size_t eq = kv.find('=');
        if (eq != std::string::npos)
            e[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Settings are laid over one another in order: the host's environment, the node's own
    // variables, then the --env values, which can replace any of them.
    e.erase("QORSIM_SANDBOX");
    e["QOR_DEVICE"] = s.opts().state_dir + "/sock/node" + std::to_string(n);
    e["QORSIM_STATE"] = s.opts().state_dir;
    e["QORSIM_NODE"] = std::to_string(n);
    // The node library goes before whatever the host already preloads.
    e["LD_PRELOAD"] = e.count("LD_PRELOAD") && !e["LD_PRELOAD"].empty() ? lib + ":" + e["LD_PRELOAD"] : lib;
    for (const std::string &kv : extra) {
        // cmd_exec has checked that each of these holds an = after its first character.
        size_t eq = kv.find('=');
        e[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    std::vector<std::string> out;
    for (auto &[k, v] : e)
        out.push_back(k + "=" + v);
    return out;
}

std::string node_service::host_exec(int n, const std::string &id, std::vector<std::string> argv,
                                    const std::vector<std::string> &env, const std::string &in, long timeout,
                                    bool detach, exec_wait &w)
{
    // The name after the last slash; without a slash rfind gives npos, and npos + 1 is 0, so the
    // whole string is taken.
    std::string prog = argv[0].substr(argv[0].rfind('/') + 1);
    if (geteuid() == 0 && (prog == "hulmad" || prog == "update"))
        return ctl::error(prog + " does not run as root on the host: use --sandbox");
    node::spawn_spec sp;
    sp.argv = std::move(argv);
    sp.env = host_env(s_, n, bin_ + "/libqorsim_node.so", env);
    int infd = -1, p[2] = {-1, -1};
    if (!in.empty()) {
        // A memory file takes the whole input before the program starts, so nothing has to be fed
        // to it later. The seek back is needed because the child shares the file offset, which the
        // write left at the end.
        infd = memfd_create("stdin", MFD_CLOEXEC);
        if (infd < 0 || write(infd, in.data(), in.size()) != static_cast<ssize_t>(in.size()) ||
            lseek(infd, 0, SEEK_SET) != 0) {
            if (infd >= 0)
                close(infd);
            return ctl::error("stdin: " + std::string(strerror(errno)));
        }
    }
    // A detached exec has no pipe, and out_fd stays -1.
    if (!detach && pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (infd >= 0)
            close(infd);
        return ctl::error("pipe: " + std::string(strerror(errno)));
    }
    sp.stdin_fd = infd;
    sp.out_fd = p[1];
    std::string err;
    pid_t pid = node::spawn_process(sp, err);
    // The parent drops its write end; otherwise the pipe would not reach end of file when the last
    // writer has gone.
    for (int fd : {infd, p[1]})
        if (fd >= 0)
            close(fd);
    if (pid < 0) {
        if (p[0] >= 0)
            close(p[0]);
        return ctl::error("exec failed: " + err);
    }
    w.pid = w.host_pid = pid;
    w.out = p[0];
    // The number still belongs to this child, as it is not freed until waitpid reaps it in
    // host_exec_ended.
    w.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // The callbacks hold the node and the id, not a reference to w, because the caller moves w
    // into the table after this returns. Each looks the entry up again and does nothing if it has
    // gone.
    if (w.out >= 0)
        s_.loop().add(w.out, EPOLLIN, [this, n, id](uint32_t) {
            auto it = nodes_[n].execs.find(id);
            if (it == nodes_[n].execs.end() || it->second.out < 0)
                return;
            exec_wait &x = it->second;
            char buf[65536];
            ssize_t k;
            // Keeps at most QORSIM_EXEC_OUTPUT_MAX bytes: with 10 left and 100 read, 10 are added.
            // It goes on reading after that, so that a program with much output is not held up by
            // a full pipe.
            while ((k = read(x.out, buf, sizeof(buf))) > 0)
                x.output.append(
                    buf, std::min<size_t>(static_cast<size_t>(k),
                                          QORSIM_EXEC_OUTPUT_MAX -
                                              std::min<size_t>(x.output.size(), QORSIM_EXEC_OUTPUT_MAX)));
            if (k == 0) {
                s_.loop().del(x.out);
                close(x.out);
                x.out = -1;
            }
        });
    if (w.pidfd >= 0)
        s_.loop().add(w.pidfd, EPOLLIN, [this, n, id](uint32_t) { host_exec_ended(n, id); });
    if (timeout > 0)
        w.timer = s_.loop().after(timeout * 1000, [this, n, id] {
            auto it = nodes_[n].execs.find(id);
            if (it != nodes_[n].execs.end() && it->second.pidfd >= 0) {
                // The timer has fired, so there is nothing left for host_exec_ended to cancel. The
                // group with the child's number is signalled as well as the child, and the answer
                // follows when the pidfd reports the end.
                it->second.timer = 0;
                kill(-it->second.pid, SIGKILL);
                syscall(SYS_pidfd_send_signal, it->second.pidfd, SIGKILL, nullptr, 0);
            }
        });
    return {};
}

void node_service::host_exec_ended(int n, const std::string &id)
{
    auto it = nodes_[n].execs.find(id);
    if (it == nodes_[n].execs.end())
        return;
    exec_wait &w = it->second;
    int st = 0;
    // The pidfd is readable, so the process has ended and waitpid need not wait; only an
    // interrupted call is repeated.
    while (waitpid(w.pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (w.out >= 0) {
        char buf[65536];
        ssize_t k;
        // Collects what was written just before the end, since this callback may run ahead of the
        // output one. The pipe is non-blocking, so a surviving descendant that holds it open does
        // not stall the read.
        while ((k = read(w.out, buf, sizeof(buf))) > 0)
            w.output.append(buf,
                            std::min<size_t>(static_cast<size_t>(k),
                                             QORSIM_EXEC_OUTPUT_MAX -
                                                 std::min<size_t>(w.output.size(), QORSIM_EXEC_OUTPUT_MAX)));
        s_.loop().del(w.out);
        close(w.out);
        w.out = -1;
    }
    if (w.timer)
        s_.loop().cancel(w.timer);
    s_.loop().del(w.pidfd);
    close(w.pidfd);
    // Must come before answer_exec, which erases the entry only when pidfd is below 0.
    w.pidfd = -1;
    std::string answer = exec_answer(w, node::wait_status(st), w.output);
    if (w.conn)
        answer_exec(n, id, answer);
    else
        nodes_[n].execs.erase(it);
}

/* ---- the other node commands ---- */

/* node kill N PID [SIG]: PID as the node knows it. */
std::string node_service::cmd_kill(const control_service::args &a)
{
    int n;
    long long pid = 0, sig = SIGTERM;
    if (a.size() < 4 || !ctl::to_node(a[2], n) || !ctl::to_int(a[3], pid) || pid < 2 ||
        (a.size() > 4 && (!ctl::to_int(a[4], sig) || sig < 0 || sig >= NSIG)))
        return ctl::error("usage: node kill N PID [SIG]");
    s_.journal("node", nullptr, "node kill", n, 0,
               json().obj().kv("pid", pid).kv("signal", sig).end_obj().str());
    if (s_.opts().sandbox) {
        if (nodes_[n].chan < 0)
            return ctl::error("node " + a[2] + " has no sandbox");
        // Success means the request was passed on; the outcome of the signal is not waited for.
        send(n, {"kill", std::to_string(pid), std::to_string(sig)});
        return ctl::okay();
    }
    /* On the host only what node exec started on that node. */
    for (auto &[id, w] : nodes_[n].execs)
        if (w.pid == pid && w.pidfd >= 0)
            return syscall(SYS_pidfd_send_signal, w.pidfd, static_cast<int>(sig), nullptr, 0) == 0
                       ? ctl::okay()
                       : ctl::error(std::string("kill: ") + strerror(errno));
    return ctl::error("no process " + a[3] + " started by node exec on node " + a[2]);
}

/* node hostname N NAME */
std::string node_service::cmd_hostname(const control_service::args &a)
{
    int n;
    if (a.size() != 4 || !ctl::to_node(a[2], n) || !valid_hostname(a[3]))
        return ctl::error("usage: node hostname N NAME (1 to 64 bytes)");
    std::string err;
    if (s_.opts().sandbox) {
        if (nodes_[n].chan < 0)
            return ctl::error("node " + a[2] + " has no sandbox");
        // Our copy of the name is not changed here; it follows when qorsim-init reports the
        // hostname on the channel.
        send(n, {"hostname", a[3]});
    } else if (!util::write_file_atomic(node_dir(n) + "/hostname", a[3] + "\n", false, err)) {
        return ctl::error(err);
    }
    s_.journal("node", nullptr, "node hostname", n, 0, json().obj().kv("hostname", a[3]).end_obj().str());
    return ctl::okay();
}

/* node clock N --offset S | --set EPOCH: written in place, seen at once. */
std::string node_service::cmd_clock(const control_service::args &a)
{
    int n;
    ctl::opts o = ctl::parse(a, 3, {});
    long long v = 0;
    bool offset = o.get("offset") != nullptr, set = o.get("set") != nullptr;
    // 2^40 seconds times 1000000 is about 1.1e18, well within 64 bits.
    const long long lim = 1LL << 40;
    if (a.size() < 5 || !ctl::to_node(a[2], n) || offset == set ||
        !o.num(offset ? "offset" : "set", v, -lim, lim))
        return ctl::error("usage: node clock N --offset S | --set EPOCH");
    // Both forms are stored as an offset from the simulator's clock: --offset -60 gives -60000000,
    // and --set gives the difference to now, so the node's clock reads EPOCH at this moment and
    // runs on from there.
    int64_t us = offset ? v * 1000000 : v * 1000000 - wall_us();
    std::string path = node_dir(n) + "/clock";
    if (int e = write_in_place(path, &us, sizeof(us)))
        return ctl::error(path + ": " + strerror(e));
    s_.journal("node", nullptr, "node clock", n, 0,
               json().obj().kv("offset_us", static_cast<int64_t>(us)).end_obj().str());
    return ctl::okay();
}

/* node proc N NAME [FILE]: the node's copy of /proc/NAME, replaced in
 * place (a bind keeps its inode) or answered as "text". */
std::string node_service::cmd_proc(const control_service::args &a)
{
    int n;
    svcd::confined_path check;
    if (a.size() < 4 || a.size() > 5 || !ctl::to_node(a[2], n) || a[3].empty() || a[3][0] == '/' ||
        !svcd::confined_split("/" + a[3], true, check))
        return ctl::error("usage: node proc N NAME [FILE] (NAME beneath /proc)");
    std::string path = node_dir(n) + "/fsroot/proc/" + a[3];
    if (a.size() == 4) {
        bool ok = false;
        std::string text = read_all(path, QORSIM_EXEC_OUTPUT_MAX, &ok);
        if (!ok)
            return ctl::error("node " + a[2] + " has no copy of /proc/" + a[3]);
        return json().obj().kv("ok", true).kv("text", text).end_obj().str();
    }
    bool ok = false;
    std::string text = read_all(a[4], QORSIM_EXEC_OUTPUT_MAX, &ok);
    if (!ok)
        return ctl::error("cannot read " + a[4]);
    // Makes each missing folder on the way down. The search starts just past the node's directory,
    // so for sys/vm/x it makes fsroot, fsroot/proc, fsroot/proc/sys and fsroot/proc/sys/vm.
    for (size_t p = path.find('/', node_dir(n).size() + 1); p != std::string::npos; p = path.find('/', p + 1))
        if (mkdir(path.substr(0, p).c_str(), 0755) != 0 && errno != EEXIST)
            return ctl::error("mkdir: " + std::string(strerror(errno)));
    if (int e = write_in_place(path, text.data(), text.size()))
        return ctl::error(path + ": " + strerror(e));
    s_.journal("node", nullptr, "node proc", n, 0,
               json().obj().kv("name", a[3]).kv("bytes", text.size()).end_obj().str());
    return ctl::okay();
}

/* node tools N --real-debsums | --stand-in-debsums: from the next boot. */
std::string node_service::cmd_tools(const control_service::args &a)
{
    int n;
    if (a.size() != 4 || !ctl::to_node(a[2], n) || (a[3] != "--real-debsums" && a[3] != "--stand-in-debsums"))
        return ctl::error("usage: node tools N --real-debsums|--stand-in-debsums");
    std::string err;
    if (!util::write_file_atomic(node_dir(n) + "/tools", a[3] == "--real-debsums" ? "real-debsums\n" : "",
                                 false, err))
        return ctl::error(err);
    s_.journal("node", nullptr, "node tools", n, 0, json().obj().kv("tools", a[3]).end_obj().str());
    return ctl::okay();
}

/* node statfs N PATH [--bsize B] [--bavail A] [--fsid F]: the figures the
 * node library gives statfs of that node path; a figure not given keeps
 * its earlier setting. Without options answers the path's settings. The
 * file is written in place: a sandbox binds it. */
std::string node_service::cmd_statfs(const control_service::args &a)
{
    int n;
    svcd::confined_path check;
    const char *usage = "usage: node statfs N PATH [--bsize B] [--bavail A] [--fsid F]";
    // Blanks are refused because the file holds one line per path with its fields separated by
    // spaces. The root is let through without the split check.
    if (a.size() < 4 || !ctl::to_node(a[2], n) || a[3].empty() || a[3][0] != '/' ||
        a[3].find_first_of(" \t\n") != std::string::npos ||
        (a[3] != "/" && !svcd::confined_split(a[3], true, check)))
        return ctl::error(usage);
    // /var/ and /var are to share one line, so a trailing slash is dropped, except from / itself.
    std::string path = a[3].size() > 1 && a[3].back() == '/' ? a[3].substr(0, a[3].size() - 1) : a[3];
    ctl::opts o = ctl::parse(a, 4, {});
    if (!o.pos.empty() || !o.flags.empty())
        return ctl::error(usage);
    std::string file = node_dir(n) + "/statfs", keep, fields[3] = {"-", "-", "-"};
    std::istringstream in(read_all(file, 1 << 16));
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        std::string p;
        l >> p;
        // Other paths' lines are carried over as they are; this path's figures are taken out and
        // written back as the last line. A dash marks a figure that was not set.
        if (p != path)
            keep += line + "\n";
        else
            l >> fields[0] >> fields[1] >> fields[2];
    }
    const char *names[3] = {"bsize", "bavail", "fsid"};
    if (o.kv.empty()) {
        json j;
        j.obj().kv("ok", true).kv("path", path);
        for (int i = 0; i < 3; i++)
            if (fields[i] != "-")
                j.kv(names[i], fields[i]);
        return j.end_obj().str();
    }
    for (const auto &[k, v] : o.kv) {
        int i = k == "bsize" ? 0 : k == "bavail" ? 1 : k == "fsid" ? 2 : -1;
        char *end = nullptr;
        errno = 0;
        // Base 0 takes decimal, 0x and leading-zero octal, and the value is stored in decimal:
        // --fsid 0x10 becomes 16. An empty or negative value leaves end null and is refused below,
        // as is a block size of 0. Nothing is written until all options have passed.
        unsigned long long x = v.empty() || v[0] == '-' ? 0 : strtoull(v.c_str(), &end, 0);
        if (i < 0 || end == nullptr || *end != 0 || errno != 0 || (i == 0 && x == 0))
            return ctl::error(usage);
        fields[i] = std::to_string(x);
    }
    std::string text = keep + path + " " + fields[0] + " " + fields[1] + " " + fields[2] + "\n";
    if (int e = write_in_place(file, text.data(), text.size()))
        return ctl::error(file + ": " + strerror(e));
    s_.journal("node", nullptr, "node statfs", n, 0,
               json()
                   .obj()
                   .kv("path", path)
                   .kv("bsize", fields[0])
                   .kv("bavail", fields[1])
                   .kv("fsid", fields[2])
                   .end_obj()
                   .str());
    return ctl::okay();
}

/* ---- control frames from a node ---- */

/* The built qorsim-svcd, a child of the node's qorsim-init in a sandbox. */
bool node_service::is_node_svcd(const connection &c) const
{
    struct stat exe, svcd;
    std::string proc = "/proc/" + std::to_string(c.pid);
    // Compares device and inode, so the path by which the program was started does not matter.
    if (stat((proc + "/exe").c_str(), &exe) != 0 || stat((bin_ + "/qorsim-svcd").c_str(), &svcd) != 0 ||
        exe.st_dev != svcd.st_dev || exe.st_ino != svcd.st_ino)
        return false;
    if (!s_.opts().sandbox)
        return true;
    std::string st = read_all(proc + "/stat", 4096);
    // The process name in the second field may itself hold blanks and parentheses, so reading
    // resumes after the last one: "42 (a b) S 7" gives state S and parent 7.
    size_t rp = st.rfind(')');
    char state;
    int ppid = 0;
    return rp != std::string::npos && sscanf(st.c_str() + rp + 1, " %c %d", &state, &ppid) == 2 &&
           ppid == nodes_[c.node].init_pid && ppid > 0;
}

bool node_service::gate(connection &c, const std::vector<std::string> &a, std::string &why)
{
    const std::string self = std::to_string(c.node);
    // Checked first because it holds for any process of the node and needs no look into /proc.
    bool own = a.size() == 3 && a[0] == "node" && (a[1] == "reboot" || a[1] == "poweroff") && a[2] == self;
    if (own)
        return true;
    // The forms allowed to svcd alone. They include the reboot of any node, whereas power off is
    // allowed only for the node's own number. why is set only on refusal.
    bool svcd_cmd =
        (a.size() >= 3 && a[0] == "wait" && (a[1] == "name" || a[1] == "unbound" || a[1] == "node")) ||
        (a.size() == 3 && a[0] == "node" && a[1] == "reboot") ||
        (a.size() == 2 && a[0] == "pr" && a[1] == "transition");
    if (svcd_cmd && is_node_svcd(c))
        return true;
    why = svcd_cmd ? "only the node's qorsim-svcd may do that" : "a node may only reboot or power off itself";
    return false;
}

} // namespace

int64_t node_wall_us(const sim &s, int n)
{
    return wall_us() + (s.node_clock_offset_us ? s.node_clock_offset_us(n) : 0);
}

/* A CONTROL frame: one control line from a node process, through the gate. */
void sim::do_control(connection &c, const qorsim_frame_hdr_t &h, const iobuf &body)
{
    std::string line(reinterpret_cast<const char *>(body.data()), body.size());
    std::vector<std::string> a = split_words(line);
    std::string why = "no control commands from nodes";
    c.ctl_seq = h.seq;
    // The gate is asked only about a line that has words and no NUL byte. If none is set, the
    // default reason above stands.
    bool ok = !a.empty() && line.find('\0') == std::string::npos && node_control_gate_ &&
              node_control_gate_(c, a, why);
    journal("control", &c, "node control", c.node, ok ? 0 : 1,
            json().obj().kv("line", line).kv("refused", !ok).end_obj().str());
    if (!ok) {
        send_control_line(c, ctl::error(why));
        return;
    }
    // Each form the gate accepts has at least two words, so a[1] exists.
    if (a[0] == "node" && a[1] == "poweroff") {
        send_control_line(c, ctl::okay());
        // Put off to the loop so that the answer is sent first and the node is not taken down
        // while its own connection is still being handled.
        loop().after(0, [this, n = c.node] { node_down(n, "poweroff"); });
        return;
    }
    control_->device_line(c, a);
}

void register_nodes(sim &s)
{
    auto svc = std::make_shared<node_service>(s);
    // Kept only on success. Otherwise set_error has the reason, and the service goes away with its
    // clock mappings.
    if (svc->install())
        s.keep(svc);
}

namespace {

/* A child that builds what a sandbox needs in a throw-away directory. */
int probe_child(const std::string &dir)
{
    if (unshare(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWPID | CLONE_NEWNET) != 0)
        return 10;
    // Makes the new namespace's mounts private, so that the overlay below does not spread to the
    // host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return 11;
    std::string u = dir + "/u", w = dir + "/w", r = dir + "/r";
    for (const std::string &d : {u, w, r})
        if (mkdir(d.c_str(), 0755) != 0)
            return 12;
    std::string opts = "lowerdir=/,upperdir=" + u + ",workdir=" + w;
    // The mount belongs to this child's namespace and vanishes when it exits, which lets the
    // parent remove the directories.
    if (mount("overlay", r.c_str(), "overlay", 0, opts.c_str()) != 0)
        return 13;
    return 0;
}

} // namespace

bool sandbox_supported(std::string *why)
{
    auto no = [why](const std::string &w) {
        if (why)
            *why = w;
        return false;
    };
    if (geteuid() != 0)
        return no("node sandboxes need root");
    char tmpl[] = "/tmp/qorsim-probe-XXXXXX";
    if (!mkdtemp(tmpl))
        return no(std::string("mkdtemp: ") + strerror(errno));
    std::string dir = tmpl;
    pid_t pid = fork();
    if (pid == 0)
        _exit(probe_child(dir));
    int st = 0;
    while (pid > 0 && waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // Innermost first, since rmdir takes only empty directories; w/work is made by the overlay
    // itself. Those that were not created simply fail to be removed.
    for (const char *d : {"/w/work", "/w", "/u", "/r", ""})
        rmdir((dir + d).c_str());
    // The child's code names the step that failed. A failed fork or a child ended by a signal
    // gives -1, which shares the general message with code 12, a failed mkdir.
    int rc = pid < 0 ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    switch (rc) {
    case 0: return true;
    case 10: return no("namespaces refused (mount, UTS, PID, network)");
    case 11: return no("private mounts refused");
    case 13: return no("an overlay over / is refused");
    default: return no("the sandbox probe failed");
    }
}

} // namespace qorsim
