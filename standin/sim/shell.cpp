/*
 * The cluster shell of a node (SHELL frames).  The TOC server hands its
 * shell texts here instead of to the host: the text is journaled, split
 * at ';' into commands, and applied only when every command is one of
 *
 *   pervix touch P      P created (or its time set) beneath every online node's root
 *   pervoth touch P     the same on every online node but the caller's
 *   pervix sync         nothing to do
 *   pervoth reboot      every online node but the caller's reboots
 *   reboot              the caller's node reboots
 *   /etc/init.d/sysklogd restart > /dev/null, /etc/init.d/sysklogd
 *   reload-or-restart, sync    the node server's; nothing to do here
 *
 * A node's root is STATE/nodes/<N>/fsroot; P is absolute and confined to
 * it as the file service's names are.  Anything else refuses the whole
 * text (status 1) before a command runs, so nothing reaches the host.
 * Reboots come after the reply, the caller's own node last.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "confine.h"
#include "core.h"
#include "json.h"

namespace qorsim {

namespace {

enum class shell_op { touch_all, touch_others, sync, reboot_others, reboot_self, nothing };

/* Texts of the node server that change nothing here: answered 0. */
const std::vector<std::string> no_op_texts[] = {
    {"/etc/init.d/sysklogd", "restart", ">", "/dev/null"},
    {"/etc/init.d/sysklogd", "reload-or-restart"},
    {"sync"},
};

struct shell_cmd {
    shell_op op;
    std::string path;
};

bool parse_command(const std::string &piece, shell_cmd &cmd)
{
    std::istringstream in(piece);
    std::vector<std::string> w;
    for (std::string word; in >> word;)
        w.push_back(word);
    svcd::confined_path check;
    if (w.size() == 3 && w[1] == "touch" && (w[0] == "pervix" || w[0] == "pervoth") && w[2][0] == '/' &&
        svcd::confined_split(w[2], true, check)) {
        cmd = {w[0] == "pervix" ? shell_op::touch_all : shell_op::touch_others, w[2]};
        return true;
    }
    for (const std::vector<std::string> &t : no_op_texts)
        if (w == t) {
            cmd = {shell_op::nothing, {}};
            return true;
        }
    if (w == std::vector<std::string>{"pervix", "sync"})
        cmd = {shell_op::sync, {}};
    else if (w == std::vector<std::string>{"pervoth", "reboot"})
        cmd = {shell_op::reboot_others, {}};
    else if (w == std::vector<std::string>{"reboot"})
        cmd = {shell_op::reboot_self, {}};
    else
        return false;
    return true;
}

/* The commands of a text, or false when one of them is refused. */
bool parse_text(const std::string &text, std::vector<shell_cmd> &cmds)
{
    std::istringstream in(text);
    for (std::string piece; std::getline(in, piece, ';');) {
        if (piece.find_first_not_of(" \t\n") == std::string::npos)
            continue;
        shell_cmd c;
        if (!parse_command(piece, c))
            return false;
        cmds.push_back(c);
    }
    return !cmds.empty();
}

bool applies_to(shell_op op, int node, int self)
{
    switch (op) {
    case shell_op::touch_others:
    case shell_op::reboot_others: return node != self;
    case shell_op::reboot_self: return node == self;
    default: return true;
    }
}

/* Creates path beneath the node's root, or sets its time; 0 or errno. */
int touch_beneath(const std::string &state_dir, int node, const std::string &path)
{
    std::string nodes = state_dir + "/nodes", dir = nodes + "/" + std::to_string(node),
                root = dir + "/fsroot";
    for (const std::string &d : {nodes, dir, root})
        ::mkdir(d.c_str(), 0700);
    int rfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (rfd < 0)
        return errno;
    svcd::confined_path w;
    int err = svcd::confined_split(path, true, w) ? svcd::confined_open(rfd, true, w) : EACCES;
    if (err == 0) {
        int fd = ::openat(w.parent(), w.leaf().c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        err = fd < 0 ? errno : ::futimens(fd, nullptr) == 0 ? 0 : errno;
        if (fd >= 0)
            ::close(fd);
    }
    ::close(rfd);
    return err;
}

} // namespace

void sim::do_shell(connection &c, const qorsim_frame_hdr_t &h, const iobuf &body)
{
    std::string text(reinterpret_cast<const char *>(body.data()), body.size());
    std::vector<shell_cmd> cmds;
    bool ok = text.find('\0') == std::string::npos && parse_text(text, cmds);
    int self = c.node, fails = 0;
    std::vector<int> reboots;
    for (const shell_cmd &cmd : ok ? cmds : std::vector<shell_cmd>{}) {
        for (int n = 0; n < QORSIM_MAX_NODES; n++) {
            if (!ms_.online(n) || !applies_to(cmd.op, n, self))
                continue;
            if (cmd.op == shell_op::touch_all || cmd.op == shell_op::touch_others)
                fails += touch_beneath(opt_.state_dir, n, cmd.path) != 0;
            else if (cmd.op != shell_op::sync && cmd.op != shell_op::nothing)
                reboots.push_back(n);
        }
    }
    qorsim_shell_rep_t rep{ok ? 0 : 1, 0};
    journal("shell", &c, "shell", self, rep.status,
            json().obj().kv("text", text).kv("refused", !ok).kv("failed", fails).end_obj().str());
    send_frame(c, h.kind, h.seq, &rep, sizeof(rep), nullptr, 0);
    std::stable_partition(reboots.begin(), reboots.end(), [self](int n) { return n != self; });
    for (int n : reboots)
        loop().after(0, [this, n] {
            node_down(n, "reboot");
            loop().after(0, [this, n] { node_up(n); });
        });
}

} // namespace qorsim
