/*
 * mcall: a small management-call client for reviewers and the demo.
 *
 *   mcall ping      pings the system manager "QORMCAL" from this node (the
 *                   control device QOR_DEVICE names) with the system
 *                   identity; prints the status and the reply's protocol
 *                   version or error text.  Exit 0 when it answers with
 *                   the protocol version of this build.
 *   mcall opcodes   lists every opcode with its name and server.
 *   mcall cluster   the cluster membership as this node sees it.
 *   mcall call, mcall serve   see mcall_serve.cpp.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "mcall_tool.h"
#include "qor_clus.h"
#include "qor_ioctl.h"
#include "qor_mcall.h"
#include "qor_status.h"
#include "qor_textxlat.h"
#include "qordev.h"

namespace {

int usage()
{
    fprintf(
        stderr,
        "usage: mcall ping | mcall opcodes | mcall cluster | mcall serve\n"
        "       mcall call OPCODE [--size N] [--u64 OFF=V]... [--str OFF=TEXT]... [--dump OFF:LEN[:u64]]...\n");
    return 2;
}

void print_status(status_t status)
{
    printf("status:   %d (%s)\n", status, findtext(texlat_short, status));
}

int ping()
{
    if (!mcall_tool_open_device("mcall ping"))
        return 1;
    status_t status = qoropen_sys(0);
    if (status != TE_PASS) {
        printf("mcall ping: cannot open a connection\n");
        print_status(status);
        return 1;
    }
    printf("mcall ping: MC_PING to \"%s\" from node %u\n", mcall_to_svrname(MC_PING),
           static_cast<unsigned>(cluster_my_node_id()));
    mcall_t *hdr = static_cast<mcall_t *>(mcall_alloc(MC_PING, sizeof(mcping_t)));
    status = qorcall(&hdr);
    print_status(status);
    int rc = 1;
    if (status == TE_PASS) {
        qor_u32 version = (reinterpret_cast<mcping_t *>(hdr))->mp_version;
        printf("protocol: %u (%s)\n", version,
               version == MCALL_VERSION ? "matches" : "differs from this build's");
        rc = version == MCALL_VERSION ? 0 : 1;
    } else {
        /* The error text ends with its own newline or none. */
        size_t n = strnlen(hdr->mc_ertxt, sizeof(hdr->mc_ertxt));
        while (n > 0 && hdr->mc_ertxt[n - 1] == '\n')
            n--;
        printf("error:    %.*s\n", static_cast<int>(n), hdr->mc_ertxt);
    }
    mcall_free(hdr);
    return rc;
}

int opcodes()
{
    for (qor_u32 op = MC_FIRST; op <= MC_LAST; op++) {
        const char *server = mcall_to_svrname(op);
        /* MC_LAST's own name text is empty. */
        const char *name = op == MC_LAST ? "MC_LAST" : mcall_opcode_to_str(static_cast<mcops_e_t>(op));
        printf("%3u %-32s %s\n", op, name, server ? server : "-");
    }
    return 0;
}

int cluster()
{
    if (!mcall_tool_open_device("mcall cluster"))
        return 1;
    int alive = 0;
    cluster_t mask = cluster_num_nodes_alive(&alive);
    node_t me = cluster_my_node_id();
    printf("node %u: master %u, %d nodes online (", static_cast<unsigned>(me),
           static_cast<unsigned>(cluster_master_node()), alive);
    const char *sep = "";
    for (node_t n = 0; n < QOR_CLUS_MAX_NODES; n++) {
        if (mask & (1u << n)) {
            printf("%s%u", sep, static_cast<unsigned>(n));
            sep = " ";
        }
    }
    printf("), incarnation %u\n", cluster_my_incn());
    return 0;
}

} // namespace

bool mcall_tool_open_device(const char *what)
{
    if (sc_open_try())
        return true;
    int e = errno;
    fprintf(stderr, "%s: cannot open the control device %s: %s\n", what, qordev_path(), strerror(e));
    return false;
}

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "call") == 0)
        return mcall_tool_call(argc - 2, argv + 2);
    if (argc == 2 && strcmp(argv[1], "serve") == 0)
        mcall_tool_serve();
    if (argc != 2)
        return usage();
    if (strcmp(argv[1], "ping") == 0)
        return ping();
    if (strcmp(argv[1], "opcodes") == 0)
        return opcodes();
    if (strcmp(argv[1], "cluster") == 0)
        return cluster();
    return usage();
}
