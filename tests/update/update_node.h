// A node tree for the in-process tests of the updater: every fixed path and
// log of the updater lies beneath a temporary root, so nothing of the host
// is touched, whoever runs the tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "update.h"
#include "update_fixture.h"
#include "update_seam.h"

class NodeTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = updtest::make_tmpdir("upd");
        ASSERT_FALSE(root.empty());
        for (const char *d : {"/var/log/qor", "/tmp", "/common/tmp", "/opt/qor/bin", "/bin"})
            updtest::mkdirs(root + d);
        upd_set_node_root(root.c_str());
        upd_log_close();
        update_script_argc = 1;
        do_dots = 0;
        from_cli = 0;
    }
    void TearDown() override
    {
        upd_log_close();
        upd_set_node_root(nullptr);
        updtest::run({"/bin/rm", "-rf", root});
    }
    std::string wrapper() const { return updtest::read_file(root + UPD_WRAPPER_LOG); }
    std::string upglog() const { return updtest::read_file(root + UPD_UPGRADE_LOG); }
    /* A shell script at path beneath the node root. */
    std::string script(const std::string &path, const std::string &body) const
    {
        updtest::write_file(root + path, "#!/bin/sh\n" + body, 0755);
        return root + path;
    }

    std::string root;
};
