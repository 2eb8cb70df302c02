/*
 * qorsim-probe: issues single typed ioctls, hooks and IPC exchanges through
 * the device seam, as a process on one simulated node would.
 *   qorsim-probe [-s STATE] [-n NODE] [-d DEVICE] COMMAND …
 * The device is DEVICE, else STATE/sock/node<NODE> (STATE from
 * $QORSIM_STATE, NODE from $QORSIM_NODE or 0), else $QOR_DEVICE.
 * Every command prints one JSON line; the exit status is 0 on success.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qordev.h"
#include "qorsim/hooks.h"
#include "qorsim/ioctl_names.h"
#include "qorsim/layouts.h"

namespace {

int dev = -1;

void usage()
{
    fputs("usage: qorsim-probe [-s STATE] [-n NODE] [-d DEVICE] COMMAND …\n"
          "  version | cinfo | present | cluster\n"
          "  ioctl NAME|CODE [--node N] [--size BYTES]\n"
          "  hook N [ARG1 [ARG2 [ARG3 [ARG4]]]]   (value arguments only)\n"
          "  waitchange                           (SCCMD_CLUSTERWAITCHANGE from the current mask)\n"
          "  ipc find NAME\n"
          "  ipc serve NAME [--count K]           (replies to K requests with their own data)\n"
          "  ipc call NAME TEXT [--timeout MS]\n",
          stderr);
}

int hook(int h, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0, uint64_t a4 = 0)
{
    qorsim_hook_rec_t r{0, h, a1, a2, a3, a4};
    if (qordev_ioctl(dev, QORSIM_HOOK_REQUEST, &r) != 0) {
        fprintf(stderr, "qorsim-probe: hook %d failed: %s\n", h, strerror(errno));
        exit(2);
    }
    return r.result;
}

std::vector<uint8_t> iobuf(uint32_t cmd, uint32_t total, int node)
{
    std::vector<uint8_t> b(total, 0);
    auto *h = reinterpret_cast<qorsim_iohdr_t *>(b.data());
    h->io_node = static_cast<uint8_t>(node);
    h->io_srcnid = QORSIM_NODE_ANY;
    h->io_prio_flg = 2;
    h->io_status = 2;
    h->io_cmd = cmd;
    h->io_total = total;
    h->io_len = total;
    h->io_srcpid = static_cast<int32_t>(getpid());
    for (int i = 0; i < 4; i++)
        h->io_reserve[i] = 0x7777777777777777ull + i;
    return b;
}

bool issue(std::vector<uint8_t> &b)
{
    auto *h = reinterpret_cast<qorsim_iohdr_t *>(b.data());
    int rc = qordev_ioctl(dev, h->io_cmd, b.data());
    int e = errno;
    if (rc == 0)
        return true;
    std::string text(h->io_ertxt, strnlen(h->io_ertxt, sizeof(h->io_ertxt)));
    for (char &c : text)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    printf("{\"ok\":false,\"rc\":%d,\"errno\":%d,\"io_status\":%u,\"ertxt\":\"%s\"}\n", rc, e, h->io_status,
           text.c_str());
    return false;
}

void print_cstate(const qorsim_cstate_t &cs)
{
    printf("{\"ok\":true,\"mynode\":%u,\"master\":%u,\"online\":%u,\"state\":%u,\"incarnations\":[", cs.cs_mynode,
           cs.cs_master, cs.cs_online, cs.cs_state);
    for (int i = 0; i < 8; i++)
        printf("%s%u", i ? "," : "", cs.cs_node_incns[i]);
    printf("],\"recovery\":[");
    for (int i = 0; i < 8; i++)
        printf("%s%u", i ? "," : "", cs.cs_node_recn[i]);
    printf("],\"start_time\":%" PRId64 "}\n", cs.cs_start_time);
}

bool name8(const std::string &n, char out[8])
{
    memset(out, 0, 8);
    strncpy(out, n.c_str(), 7);
    return !n.empty();
}

const char *opt(std::vector<std::string> &a, const char *name)
{
    for (size_t i = 0; i + 1 < a.size(); i++)
        if (a[i] == name) {
            static std::string v;
            v = a[i + 1];
            a.erase(a.begin() + static_cast<long>(i), a.begin() + static_cast<long>(i) + 2);
            return v.c_str();
        }
    return nullptr;
}

int cmd_ipc(std::vector<std::string> a)
{
    using namespace qorsim;
    if (a.size() < 3) {
        usage();
        return 2;
    }
    char nm[8];
    name8(a[2], nm);
    if (a[1] == "find") {
        uint64_t h = 0;
        int r = hook(hook::IPC_FIND, reinterpret_cast<uintptr_t>(nm), reinterpret_cast<uintptr_t>(&h));
        printf("{\"ok\":%s,\"result\":%d,\"handle\":%" PRIu64 "}\n", r == 0 ? "true" : "false", r, h);
        return r == 0 ? 0 : 1;
    }
    if (a[1] == "serve") {
        const char *c = opt(a, "--count");
        long count = c ? strtol(c, nullptr, 0) : 1;
        uint64_t h = 0;
        int r = hook(hook::IPC_GET, reinterpret_cast<uintptr_t>(nm), reinterpret_cast<uintptr_t>(&h));
        if (r != 0) {
            printf("{\"ok\":false,\"result\":%d}\n", r);
            return 1;
        }
        printf("{\"ok\":true,\"serving\":\"%s\",\"handle\":%" PRIu64 "}\n", nm, h);
        fflush(stdout);
        for (long i = 0; i < count; i++) {
            qorsim_ipc_msg_t m{};
            r = hook(hook::IPC_LISTEN, reinterpret_cast<uintptr_t>(&m), 1 | 4, static_cast<uint64_t>(-1));
            if (r != 0) {
                printf("{\"ok\":false,\"listen\":%d}\n", r);
                return 1;
            }
            std::vector<uint64_t> data(static_cast<size_t>(m.msg_size8) + 1);
            qorsim_ipc_buff_t b{reinterpret_cast<uintptr_t>(data.data()), static_cast<uint64_t>(m.msg_size8)};
            int got = hook(hook::IPC_READ_REQ, m.msg_id, reinterpret_cast<uintptr_t>(&b), 1);
            b.msg_len8 = static_cast<uint64_t>(got) / 8;
            r = hook(hook::IPC_REPLY, m.msg_id, 0, reinterpret_cast<uintptr_t>(&b), 1);
            printf("{\"ok\":%s,\"msg_id\":%u,\"code\":%u,\"bytes\":%d,\"reply\":%d}\n", r == 0 ? "true" : "false",
                   m.msg_id, m.msg_code, got, r);
            fflush(stdout);
        }
        return 0;
    }
    if (a[1] == "call" && a.size() >= 4) {
        const char *t = opt(a, "--timeout");
        long timeout = t ? strtol(t, nullptr, 0) : 10000;
        uint64_t to = 0, me = 0;
        int r = hook(hook::IPC_FIND, reinterpret_cast<uintptr_t>(nm), reinterpret_cast<uintptr_t>(&to));
        if (r == 0)
            r = hook(hook::IPC_GET, 0, reinterpret_cast<uintptr_t>(&me));
        if (r != 0) {
            printf("{\"ok\":false,\"result\":%d}\n", r);
            return 1;
        }
        std::string text = a[3];
        std::vector<uint64_t> data((text.size() + 8) / 8, 0);
        memcpy(data.data(), text.data(), text.size());
        qorsim_ipc_buff_t b{reinterpret_cast<uintptr_t>(data.data()), data.size()};
        qorsim_ipc_msg_t m{};
        m.msg_code = 1;
        m.msg_ver = 1;
        m.msg_tag = 0x51534d;
        r = hook(hook::IPC_REQUEST, to, reinterpret_cast<uintptr_t>(&m), reinterpret_cast<uintptr_t>(&b), 1);
        if (r != 0) {
            printf("{\"ok\":false,\"request\":%d}\n", r);
            return 1;
        }
        qorsim_ipc_msg_t rep{};
        r = hook(hook::IPC_LISTEN, reinterpret_cast<uintptr_t>(&rep), 1 | 4, static_cast<uint64_t>(timeout));
        if (r != 0) {
            printf("{\"ok\":false,\"listen\":%d}\n", r);
            return 1;
        }
        std::vector<uint64_t> back(static_cast<size_t>(rep.msg_size8) + 1, 0);
        qorsim_ipc_buff_t rb{reinterpret_cast<uintptr_t>(back.data()), static_cast<uint64_t>(rep.msg_size8)};
        int got = hook(hook::IPC_READ_REPLY, rep.msg_id, reinterpret_cast<uintptr_t>(&rb), 1);
        std::string s(reinterpret_cast<const char *>(back.data()), strnlen(reinterpret_cast<const char *>(back.data()), static_cast<size_t>(got)));
        for (char &c : s)
            if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
                c = ' ';
        printf("{\"ok\":%s,\"msg_id\":%u,\"code\":%u,\"usr_reason\":%d,\"sys_reason\":%d,\"bytes\":%d,\"text\":\"%s\"}\n",
               rep.sys_reason == 0 ? "true" : "false", rep.msg_id, rep.msg_code, rep.usr_reason, rep.sys_reason, got,
               s.c_str());
        return rep.sys_reason == 0 ? 0 : 1;
    }
    usage();
    return 2;
}

int run(std::vector<std::string> a)
{
    using namespace qorsim;
    const std::string &c = a[0];
    if (c == "version") {
        auto b = iobuf(cmd::SCCMD_VERSION, sizeof(qorsim_iover_t), QORSIM_NODE_ANY);
        if (!issue(b))
            return 1;
        auto *v = reinterpret_cast<qorsim_iover_t *>(b.data());
        printf("{\"ok\":true,\"ioctl\":%d,\"major\":%d,\"minor\":%d,\"mhz\":%d,\"maxnodes\":%d,\"hname\":\"%.63s\"}\n",
               v->iv_versn.vr_ioctl, v->iv_versn.vr_major, v->iv_versn.vr_minor, v->iv_versn.vr_mhz,
               v->iv_versn.vr_maxnodes, v->iv_versn.vr_hname);
        return 0;
    }
    if (c == "cinfo") {
        auto b = iobuf(cmd::SCCMD_GETCINFO, sizeof(qorsim_cinfo_t), QORSIM_NODE_ANY);
        if (!issue(b))
            return 1;
        print_cstate(reinterpret_cast<qorsim_cinfo_t *>(b.data())->ci_state);
        return 0;
    }
    if (c == "present") {
        auto b = iobuf(cmd::SCCMD_GETNODEPRESENT, sizeof(qorsim_nodepresent_t), QORSIM_NODE_ANY);
        if (!issue(b))
            return 1;
        printf("{\"ok\":true,\"present\":%u}\n", reinterpret_cast<qorsim_nodepresent_t *>(b.data())->nodes_present);
        return 0;
    }
    if (c == "cluster") {
        int32_t count = 0;
        int node = hook(hook::MY_NODE), master = hook(hook::MASTER), prev = hook(hook::PREV_MASTER);
        int alive = hook(hook::ALIVE, reinterpret_cast<uintptr_t>(&count));
        printf("{\"ok\":true,\"node\":%d,\"incarnation\":%d,\"master\":%d,\"prev_master\":%d,\"alive\":%d,"
               "\"count\":%d,\"state\":%d}\n",
               node, hook(hook::MY_INCN), master & 0xFF, prev & 0xFF, alive & 0xFFFF, count, hook(hook::STATE));
        return 0;
    }
    if (c == "waitchange") {
        int32_t count = 0;
        auto b = iobuf(cmd::SCCMD_CLUSTERWAITCHANGE, sizeof(qorsim_clwait_t), QORSIM_NODE_ANY);
        reinterpret_cast<qorsim_clwait_t *>(b.data())->cws_online =
            static_cast<uint32_t>(hook(hook::ALIVE, reinterpret_cast<uintptr_t>(&count)) & 0xFFFF);
        if (!issue(b))
            return 1;
        auto *w = reinterpret_cast<qorsim_clwait_t *>(b.data());
        printf("{\"ok\":true,\"online\":%u,\"master\":%u}\n", w->cws_online, w->cws_master);
        return 0;
    }
    if (c == "ioctl" && a.size() >= 2) {
        const char *nd = opt(a, "--node");
        const char *sz = opt(a, "--size");
        uint32_t code = 0;
        for (uint32_t i = 0; i < ioctl_count; i++)
            if (a[1] == ioctl_names[i])
                code = ioctl_first + i;
        if (!code)
            code = static_cast<uint32_t>(strtoul(a[1].c_str(), nullptr, 0));
        uint32_t size = sz ? static_cast<uint32_t>(strtoul(sz, nullptr, 0)) : 4096;
        if (size < QORSIM_IOHDR_SIZE || size > QORSIM_MAX_IOCTL_SIZE) {
            fputs("qorsim-probe: --size out of range\n", stderr);
            return 2;
        }
        auto b = iobuf(code, size, nd ? static_cast<int>(strtol(nd, nullptr, 0)) : QORSIM_NODE_ANY);
        if (!issue(b))
            return 1;
        printf("{\"ok\":true,\"rc\":0,\"io_status\":%u}\n", reinterpret_cast<qorsim_iohdr_t *>(b.data())->io_status);
        return 0;
    }
    if (c == "hook" && a.size() >= 2) {
        uint64_t v[4] = {};
        for (size_t i = 2; i < a.size() && i < 6; i++)
            v[i - 2] = strtoull(a[i].c_str(), nullptr, 0);
        int r = hook(static_cast<int>(strtol(a[1].c_str(), nullptr, 0)), v[0], v[1], v[2], v[3]);
        printf("{\"ok\":true,\"result\":%d}\n", r);
        return 0;
    }
    if (c == "ipc")
        return cmd_ipc(a);
    usage();
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string state = getenv("QORSIM_STATE") ? getenv("QORSIM_STATE") : "";
    std::string device;
    int node = getenv("QORSIM_NODE") ? atoi(getenv("QORSIM_NODE")) : 0;
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-s" && i + 1 < argc)
            state = argv[++i];
        else if (a == "-n" && i + 1 < argc)
            node = atoi(argv[++i]);
        else if (a == "-d" && i + 1 < argc)
            device = argv[++i];
        else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else
            break;
    }
    if (i >= argc) {
        usage();
        return 2;
    }
    if (device.empty())
        device = state.empty() ? qordev_path() : state + "/sock/node" + std::to_string(node);
    dev = qordev_open(device.c_str(), O_RDWR);
    if (dev < 0) {
        fprintf(stderr, "qorsim-probe: cannot open %s: %s\n", device.c_str(), strerror(errno));
        return 2;
    }
    if (!qordev_is_sim()) {
        fprintf(stderr, "qorsim-probe: %s is not a simulated node\n", device.c_str());
        return 2;
    }
    int rc = run(std::vector<std::string>(argv + i, argv + argc));
    qordev_close(dev);
    return rc;
}
