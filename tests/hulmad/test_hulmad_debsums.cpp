// The package checksum verifier over stand-in tools in the node root: the
// tool's exit, signal and output against the result, the events and their
// texts; the thread's package walk, marker and listing failures.  Then the
// real tool over a package installed in the node root, beside md5sum.
#include <algorithm>
#include <sstream>

#include "hulmad_monitor_fixture.h"

namespace hm_mon {
namespace {

class Debsums : public Monitors {
protected:
    void tool(const char *name, const std::string &body)
    {
        put(name, "#!/bin/sh\n" + body);
        chmod((root + name).c_str(), 0755);
    }
    void debsums(const std::string &body) { tool("/usr/bin/debsums", body); }
    // The text field that follows the four number slots of 674 to 677.
    static std::string text(const posted &p) { return std::string(p.bytes.c_str() + 32); }
};

TEST_F(Debsums, ToolRuns)
{
    std::string many;
    for (int i = 0; i < 40; i++)
        many += "echo /usr/share/doc/pkg/file" + std::to_string(100 + i) + "\n";
    struct row {
        const char *what;
        std::string body;
        const char *package;
        int ret;
        int type; // 0: none
        unsigned count, partial, failed;
        std::string text;
    } rows[] = {
        {"clean", "exit 0\n", nullptr, 0, 677, 0, 0, 0, ""},
        {"changed files, expected ones left out",
         "echo /usr/bin/a\necho /var/opt/qor/spfilter.cfg\necho /etc/nsswitch.conf\necho /usr/bin/b\nexit 2\n",
         nullptr, 2, 675, 2, 0, 0, "/usr/bin/a /usr/bin/b"},
        {"only expected changes", "echo /var/opt/qor/showversion.cfg\nexit 2\n", nullptr, 0, 677, 0, 0, 0,
         ""},
        {"tool failed", "echo oops\nexit 1\n", nullptr, 1, 674, 65535, 0, 1, "debsums -c"},
        {"tool killed", "kill -9 $$\n", "libfoo", 1, 674, 65535, 0, 1, "debsums -c libfoo"},
        {"over-long list", many + "exit 2\n", nullptr, 40, 676, 40, 1, 0, ""},
        {"one package corrupt", "echo /usr/lib/x\nexit 2\n", "libfoo", 1, 0, 0, 0, 0, ""},
        {"one package clean", "echo /var/opt/qor/alertfix.cfg\nexit 2\n", "libfoo", 0, 0, 0, 0, 0, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        debsums(r.body);
        EXPECT_EQ(do_debsums(r.package), r.ret);
        std::vector<posted> e = events();
        if (r.type == 0) {
            EXPECT_TRUE(e.empty());
            continue;
        }
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].type, r.type);
        ASSERT_GE(e[0].slots.size(), 4u);
        EXPECT_EQ(e[0].slots[0], 1u);
        EXPECT_EQ(e[0].slots[1], r.count);
        EXPECT_EQ(e[0].slots[2], r.partial);
        EXPECT_EQ(e[0].slots[3], r.failed);
        if (r.type == 676) {
            std::string list = text(e[0]);
            EXPECT_LE(list.size(), 659u);
            EXPECT_EQ(list.substr(0, 28), "/usr/share/doc/pkg/file100 /");
            EXPECT_NE(list.back(), ' ');
        } else {
            EXPECT_EQ(text(e[0]), r.text);
        }
    }
}

TEST_F(Debsums, AllowBadChecksumsStillReportsAFailingListing)
{
    put("/var/opt/qor/touchfiles/allow_bad_checksums", "");
    debsums("echo /usr/bin/a\nexit 2\n");
    EXPECT_EQ(do_debsums(nullptr), 0);
    EXPECT_TRUE(events().empty());
    tool("/usr/bin/dpkg", "echo broken\nexit 1\n");
    waits_left = 0;
    (void)debsums_thread(nullptr);
    std::vector<posted> e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].type, 674);
    EXPECT_EQ(text(e[0]), "dpkg -l");
    EXPECT_EQ(waits, (std::vector<unsigned>{7200}));
    EXPECT_EQ(get("/tmp/.debsums_has_run"), "");
}

TEST_F(Debsums, ThreadWalksPackagesAndForcesAFullCheck)
{
    put("/tmp/.debsums_has_run", "");
    // Package "bad" is corrupt once: the full check then finds the file
    // until the second full run.
    tool("/usr/bin/dpkg", "echo 'Desired=Unknown'\necho 'ii  good  1.0  x'\necho 'ii  noblank'\n"
                          "echo 'rc  gone  1.0  x'\necho 'ii  bad   2.0  y'\n");
    debsums(
        "echo \"$@\" >> \"$0.log\"\n"
        "if [ \"$2\" = bad ]; then echo /usr/lib/bad; exit 2; fi\n"
        "if [ -z \"$2\" ] && [ ! -e \"$0.fixed\" ]; then : > \"$0.fixed\"; echo /usr/lib/bad; exit 2; fi\n"
        "exit 0\n");
    waits_left = 3;
    (void)debsums_thread(nullptr);
    EXPECT_EQ(get("/usr/bin/debsums.log"), "-c good\n-c bad\n-c\n-c\n-c good\n");
    EXPECT_EQ(waits, (std::vector<unsigned>{3323, 7200, 604800, 3323}));
    EXPECT_EQ(types(), (std::vector<int>{675, 677}));
}

TEST_F(Debsums, FullListingBufferEndsTheThread)
{
    put("/tmp/.debsums_has_run", "");
    tool("/usr/bin/dpkg", "head -c 140000 /dev/zero | tr '\\0' x\n");
    waits_left = 5;
    EXPECT_EQ(debsums_thread(nullptr), 0);
    std::vector<posted> e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(text(e[0]), "debsumbs_thread bufsize is too small and must be increased");
    EXPECT_TRUE(waits.empty());
}

// The real debsums over a tiny package installed in the node root (a
// private root, so it runs without root): a changed file is reported as
// md5sum -c of the package's md5sums reports it, a changed spfilter.cfg is
// left out.
TEST_F(Debsums, RealToolAgreesWithMd5sum)
{
    if (access("/usr/bin/debsums", X_OK) != 0 || access("/usr/bin/dpkg-deb", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/debsums or dpkg-deb here (scripts/common.sh installs debsums)";
    const std::string pkg = root + "/build/qortest";
    put("/build/qortest/usr/share/qortest/a", "a\n");
    put("/build/qortest/usr/share/qortest/b", "b\n");
    put("/build/qortest/var/opt/qor/spfilter.cfg", "filter\n");
    put("/build/qortest/DEBIAN/control",
        "Package: qortest\nVersion: 1.0\nArchitecture: all\n"
        "Maintainer: Test <test@example.invalid>\nDescription: test package\n");
    put("/var/lib/dpkg/status", "");
    std::string make = "mkdir -p '" + root + "/var/lib/dpkg/updates' '" + root +
                       "/var/lib/dpkg/info' && cd '" + pkg +
                       "' && find usr var -type f | sort | xargs md5sum > DEBIAN/md5sums && " +
                       "dpkg-deb --root-owner-group --build '" + pkg + "' '" + root +
                       "/build/qortest.deb' >/dev/null && HOME='" + root + "' dpkg --root='" + root +
                       "' --force-not-root --log=/dev/null -i '" + root + "/build/qortest.deb' >/dev/null";
    ASSERT_EQ(system(make.c_str()), 0) << make;
    // The node's debsums is the real one over the node root, its lines as
    // the node sees them.
    put("/usr/bin/debsums", "#!/bin/bash\nset -o pipefail\n/usr/bin/debsums --root='" + root +
                                "' \"$@\" | sed 's|^" + root + "/|/|'\n");
    chmod((root + "/usr/bin/debsums").c_str(), 0755);
    EXPECT_EQ(do_debsums(nullptr), 0);
    EXPECT_EQ(types(), (std::vector<int>{677}));

    put("/usr/share/qortest/a", "changed\n");
    put("/var/opt/qor/spfilter.cfg", "changed\n");
    std::string check = "cd '" + root + "' && md5sum -c var/lib/dpkg/info/qortest.md5sums 2>/dev/null";
    std::string reference;
    if (FILE *f = popen(check.c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof line, f) != nullptr)
            reference += line;
        pclose(f);
    }
    std::vector<std::string> failed;
    std::istringstream in(reference);
    for (std::string line; std::getline(in, line);)
        if (line.size() > 8 && line.compare(line.size() - 8, 8, ": FAILED") == 0)
            failed.push_back("/" + line.substr(0, line.size() - 8));
    ASSERT_EQ(failed, (std::vector<std::string>{"/usr/share/qortest/a", "/var/opt/qor/spfilter.cfg"}))
        << reference;
    failed.pop_back(); // an expected change

    EXPECT_EQ(do_debsums(nullptr), 1);
    std::vector<posted> e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].type, 675);
    EXPECT_EQ(e[0].slots[1], failed.size());
    EXPECT_EQ(text(e[0]), failed[0]);
    // One package's check stops at the changed file.
    EXPECT_EQ(do_debsums("qortest"), 1);
    EXPECT_TRUE(events().empty());
}

} // namespace
} // namespace hm_mon
