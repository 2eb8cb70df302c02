/*
 * qorsim-pervix: the cluster shell helpers of a simulated node.
 *   pervix CMD...    runs CMD on every online node
 *   pervoth CMD...   runs CMD on every online node but this one
 * through each node's process manager "<N>.PMC", prints each output and
 * exits 0 only when every node ran CMD with status 0.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qordev.h"
#include "qorsim/hooks.h"
#include "qorsim/ioctl_names.h"
#include "qorsim/ipc_exchange.h"
#include "qorsim/mcall.h"

namespace {

uint16_t online_mask(int dev, int *self)
{
    std::vector<uint8_t> b(sizeof(qorsim_cinfo_t), 0);
    auto *h = reinterpret_cast<qorsim_iohdr_t *>(b.data());
    h->io_node = QORSIM_NODE_ANY;
    h->io_cmd = qorsim::cmd::SCCMD_GETCINFO;
    h->io_total = h->io_len = static_cast<uint32_t>(b.size());
    if (qordev_ioctl(dev, h->io_cmd, b.data()) != 0)
        return 0;
    const auto *ci = reinterpret_cast<const qorsim_cinfo_t *>(b.data());
    *self = ci->ci_state.cs_mynode;
    return ci->ci_state.cs_online;
}

/* CMD's exit status on node n (-1: no answer); its output printed. */
int run_on(int dev, int n, const std::string &cmd)
{
    std::vector<uint8_t> req((sizeof(qorsim_pmc_req_t) + 63) & ~static_cast<size_t>(63), 0);
    auto *r = reinterpret_cast<qorsim_pmc_req_t *>(req.data());
    memcpy(r->command, cmd.data(), cmd.size());
    r->pid = -1;
    r->want_output = 1;
    qorsim_ipc_msg_t m{};
    m.msg_code = QORSIM_PMC_RUN_ONCE;
    m.msg_ver = 1;
    qorsim::ipc_exchange_result x = qorsim::ipc_exchange(dev, std::to_string(n) + ".PMC", m, req, 600000);
    if (*x.failed || x.data.size() < sizeof(qorsim_pmc_run_reply_t))
        return -1;
    qorsim_pmc_run_reply_t h;
    memcpy(&h, x.data.data(), sizeof(h));
    const char *out = reinterpret_cast<const char *>(x.data.data()) + sizeof(h);
    fwrite(out, 1, strnlen(out, x.data.size() - sizeof(h)), stdout);
    return h.exit_status;
}

} // namespace

int main(int argc, char **argv)
{
    std::string prog = argv[0];
    prog = prog.substr(prog.rfind('/') + 1);
    bool others = prog == "pervoth";
    std::string cmd;
    for (int i = 1; i < argc; i++)
        cmd += (i > 1 ? " " : "") + std::string(argv[i]);
    if (cmd.empty() || cmd.size() >= QORSIM_PMC_CMD_MAX) {
        fprintf(stderr, "usage: %s CMD...\n", prog.c_str());
        return 2;
    }
    int dev = qordev_open(qordev_path(), O_RDWR);
    int self = -1;
    uint16_t online = dev >= 0 && qordev_is_sim() ? online_mask(dev, &self) : 0;
    if (!online) {
        fprintf(stderr, "%s: no simulated cluster\n", prog.c_str());
        return 1;
    }
    int failed = 0;
    for (int n = 0; n < QORSIM_MAX_NODES; n++)
        if (((online >> n) & 1) && !(others && n == self))
            failed += run_on(dev, n, cmd) != 0;
    return failed ? 1 : 0;
}
