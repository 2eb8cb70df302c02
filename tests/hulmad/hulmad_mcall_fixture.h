// The management-call service of hulmad_core on a simulated cluster of
// four nodes (node 3 down): children on nodes 0 (the master, which serves
// "MCHDLR") and 1 run the node server's services; node 2 runs none.  The outside daemons run on nodes 0 to 2
// with the process manager recording commands; this process calls from
// node 2.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hulmad_mcall.h"
#include "hulmad_service_fixture.h"
#include "qor_ipcmsg.h"
#include "qor_mcall.h"
#include "qor_node_root.h"
#include "qor_pr_client.h"
#include "qor_status.h"
#include "qor_test_e2e.h"

namespace hm_test {

// The node server's services beneath root, as the daemon sets them up
// (the management-call thread waits until its node is master).  Never
// returns.
inline int serve_node(const std::string &root)
{
    configure_node(root);
    pr_init();
    init_server();
    start_server(process_fs_svr_all);
}

// One reply: status, error text and the buffer.
struct call_reply {
    status_t status = -1;
    std::string ertxt;
    std::vector<char> bytes;
    template <typename T>
    const T *as() const
    {
        return reinterpret_cast<const T *>(bytes.data());
    }
};

class Mchdlr : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(c.start());
        for (int n : {0, 1}) {
            roots_[n] = tmp / ("root" + std::to_string(n));
            mkdir(roots_[n].c_str(), 0700);
        }
        prepare_root(roots_[0]);
        start_server(0);
        servers_[1] =
            std::make_unique<e2e::Child>(c, 1, tmp / "server1.out", [this] { return serve_node(roots_[1]); });
        ASSERT_TRUE(c.wait("name 1.node", qor_test::wait_limit)) << servers_[1]->output();
        ASSERT_TRUE(c.wait("name MCHDLR", qor_test::wait_limit)) << servers_[0]->output();
        e2e::act_as_node(c, 2);
        ASSERT_EQ(qoropen_sys(0), TE_PASS);
    }
    void TearDown() override
    {
        if (HasFailure() && servers_[0])
            fprintf(stderr, "server on node 0:\n%s\n", servers_[0]->output().c_str());
        servers_[0].reset();
        servers_[1].reset();
        sc_close();
    }
    // What the server's root holds before it starts.
    virtual void prepare_root(const std::string &) {}
    void start_server(int node)
    {
        servers_[node].reset();
        servers_[node] =
            std::make_unique<e2e::Child>(c, node, tmp / ("server" + std::to_string(node) + ".out"),
                                         [this, node] { return serve_node(roots_[node]); });
        ASSERT_TRUE(c.wait("name " + std::to_string(node) + ".node", qor_test::wait_limit))
            << servers_[node]->output();
    }

    // A management call of `size` bytes; fill sets the payload.
    template <typename F>
    call_reply call(qor_u32 op, size_t size, F fill)
    {
        auto *hdr = static_cast<mcall_t *>(mcall_alloc(op, size));
        fill(reinterpret_cast<char *>(hdr));
        call_reply r;
        r.status = qorcall(&hdr);
        r.ertxt.assign(hdr->mc_ertxt, strnlen(hdr->mc_ertxt, sizeof(hdr->mc_ertxt)));
        r.bytes.assign(reinterpret_cast<char *>(hdr), reinterpret_cast<char *>(hdr) + hdr->mc_size);
        mcall_free(hdr);
        return r;
    }
    call_reply call(qor_u32 op, size_t size)
    {
        return call(op, size, [](char *) {});
    }

    // The commands the process managers recorded, in order.
    std::vector<std::string> pmc_commands() const
    {
        std::vector<std::string> out;
        std::ifstream f(c.state_dir() + "/svc/pmc.log");
        std::string line;
        const std::string key = "\"command\":\"";
        while (std::getline(f, line)) {
            size_t p = line.find(key);
            if (p == std::string::npos)
                continue;
            p += key.size();
            out.push_back(line.substr(p, line.find('"', p) - p));
        }
        return out;
    }

    qorsim::SimCluster c{{.nodes = 0xF, .up = 0x7, .svcd = 0x7, .svc_settings = {"pmc exec record"}}};
    e2e::TempDir tmp;
    std::string roots_[2];
    std::unique_ptr<e2e::Child> servers_[2];
};

} // namespace hm_test
