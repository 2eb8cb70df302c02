// The file and OS service of hulmad_core, served by a child process on
// node 2 of a simulated cluster with its node root in a temporary tree;
// this process is the client on node 0.  No daemon runs, so the suite
// runs as root too: the node root is not "/", so the service changes
// neither the host's name nor its clock.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hulmad_conf.h"
#include "hulmad_fs.h"
#include "hulmad_start.h"
#include "qor_fs_client.h"
#include "qor_ipcmsg.h"
#include "qor_node_root.h"
#include "qor_test_e2e.h"

namespace hm_test {

constexpr int served_node = 2;

// This process as the node server beneath root, configured, before its
// services start.
inline void configure_node(const std::string &root)
{
    qor_node_host.root = strdup(root.c_str());
    static char arg0[] = "hulmad";
    static char *argv[] = {arg0, nullptr};
    hulmad_argc = 1;
    hulmad_argv = argv;
    configure_hulmad(1, argv);
    sc_open();
    log_message_init();
}

// Serves the file and OS service beneath root; never returns.
inline int serve(const std::string &root)
{
    configure_node(root);
    bind_client_to_nameserver();
    start_server(process_fs_svr_all);
}

// A reply as bytes; empty when none came.
struct raw_reply {
    bool ok = false;
    std::vector<char> bytes;
    template <typename T>
    const T *as() const
    {
        return reinterpret_cast<const T *>(bytes.data());
    }
};

class Service : public e2e::SimTest {
protected:
    void SetUp() override
    {
        e2e::SimTest::SetUp();
        root_ = tmp / "root";
        mkdir(root_.c_str(), 0700);
        server_ =
            std::make_unique<e2e::Child>(c, served_node, tmp / "server.out", [this] { return serve(root_); });
        ASSERT_TRUE(c.wait("name " + std::to_string(served_node) + ".node", qor_test::wait_limit))
            << server_->output();
    }
    void TearDown() override
    {
        server_.reset();
        e2e::SimTest::TearDown();
    }

    // Any request, of any version, to the served node.
    raw_reply raw(qor_u32 code, const void *data, size_t len, qor_u32 ver = FS_MSG_VERSION)
    {
        raw_reply r;
        qor_u64 ph = get_server_handle(served_node);
        if (ph == 0 || send_message(ph, data, static_cast<int>(len), code, ver) != 0)
            return r;
        void *buf = nullptr;
        int got = 0;
        if (alloc_and_get_reply(&buf, &got) != 0 && got != 0)
            return r;
        r.ok = true;
        r.bytes.assign(static_cast<char *>(buf), static_cast<char *>(buf) + got);
        free(buf);
        return r;
    }
    std::string path(const std::string &name) const { return root_ + name; }
    void put(const std::string &name, const std::string &text, mode_t mode = 0600) const
    {
        std::string p = path(name);
        for (size_t i = root_.size() + 1; i < p.size(); i++)
            if (p[i] == '/')
                mkdir(p.substr(0, i).c_str(), 0700);
        std::ofstream(p) << text;
        chmod(p.c_str(), mode);
    }
    std::string get(const std::string &name) const { return e2e::slurp(path(name)); }
    bool exists(const std::string &name) const
    {
        struct stat st;
        return lstat(path(name).c_str(), &st) == 0;
    }
    // A stand-in program beneath the root: it records its arguments, one a
    // line, in NAME.argv, prints "ran NAME" and exits with `code`.
    void tool(const std::string &name, int code) const
    {
        put(name,
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.argv\"\necho \"ran $0 COLUMNS=$COLUMNS\"\nexit " +
                std::to_string(code) + "\n",
            0700);
    }

    // The arguments the stand-in program last ran with, one a line.
    std::string argv_of(const std::string &tool) const { return e2e::slurp(path(tool + ".argv")); }

    std::string root_;
    std::unique_ptr<e2e::Child> server_;
};

} // namespace hm_test
