// Kit extraction: the name pattern, kits with and without an inner archive,
// a kit path that a shell would read, hostile members refused before
// anything is written, a full file system, and the clean-up afterwards.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <string>
#include <vector>

#include "update_node.h"

namespace {

using updtest::exists;
using updtest::mkdirs;
using updtest::write_file;

// Each test packs the small tree src into an archive in kits and extracts it into work(). src
// holds the package and one entry beside it, so a test can tell whether a kit was unpacked whole
// or only in part.
class Kit : public NodeTree {
protected:
    void SetUp() override
    {
        NodeTree::SetUp();
        src = root + "/src";
        kits = updtest::make_tmpdir("kits");
        mkdirs(src + "/qorpackage");
        mkdirs(src + "/other");
        write_file(src + "/qorpackage/update", "#!/bin/sh\nexit 0\n", 0755);
        write_file(src + "/other/file", "x");
    }
    void TearDown() override
    {
        updtest::run({"/bin/rm", "-rf", kits});
        NodeTree::TearDown();
    }
    std::string work() const { return root + UPD_WORKDIR; }

    std::string src, kits;
};

TEST(KitName, Pattern)
{
    // A match is 0, as with fnmatch. The rows take three or four version numbers but not two, and
    // up to three digits after the letters: U123 passes, MU1234 does not. The name must begin with
    // OS, and an ending such as .zip is refused.
    const struct {
        const char *name;
        int match;
    } cases[] = {
        {"OS-3.3.1-MU2.tar", 0}, {"OS-3.3.1.228-GA", 0},    {"OS-3.3.1-EGA12.installed", 0},
        {"OS-3.3.1-P", 0},       {"OS-3.3.1-U123.star", 0}, {"OS-3.3.1-T1.failed", 0},
        {"OS-3.3-MU2.tar", 1},   {"OS-3.3.1-MU1234", 1},    {"OS-3.3.1-MU2.zip", 1},
        {"mykit.tar", 1},        {"xOS-3.3.1-MU2", 1},      {"OS-3.3.1-EP", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(update_kit_name_matches(c.name), c.match) << c.name;
}

TEST_F(Kit, APatternKitGivesOnlyThePackageOfItsInnerArchive)
{
    std::string inner = kits + "/OS-3.3.1-MU2-inner.tar";
    // The inner archive also holds other, which must not appear in the work directory after the
    // extraction.
    ASSERT_TRUE(updtest::make_tar(inner, src, {"qorpackage", "other"}));
    write_file(kits + "/OS-3.3.1-MU2-inner.tar.sig", "signature");
    std::string kit = kits + "/OS-3.3.1-MU2.tar";
    ASSERT_TRUE(updtest::make_tar(kit, kits, {"OS-3.3.1-MU2-inner.tar", "OS-3.3.1-MU2-inner.tar.sig"}));

    EXPECT_EQ(extract(kit.c_str()), 0);
    EXPECT_TRUE(exists(work() + "/qorpackage/update"));
    EXPECT_FALSE(exists(work() + "/other"));
    // The inner archive is piped from one tar into the next, as the logged command shows, so no
    // copy of it may be left on disk.
    EXPECT_FALSE(exists(work() + "/OS-3.3.1-MU2-inner.tar"));
    std::string log = wrapper();
    EXPECT_NE(log.find("tar *  : cd " + work() + " && /bin/tar xOf " + kit +
                       " OS-3.3.1-MU2-inner.tar | /bin/tar xf - qorpackage 2>&1"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("tar ***: Succeeded  : with status: 0."), std::string::npos);
}

TEST_F(Kit, KitsWithoutAnInnerArchiveAreUnpackedWhole)
{
    // The first name fits the pattern but its kit has no inner archive, so it is unpacked whole
    // like the second. The third would run touch if a shell read it unquoted; the checks after the
    // loop look for the file this would make.
    for (const char *name : {"OS-3.3.1-MU2.tar", "mykit.tar", "my;kit $(touch pwned).tar"}) {
        SCOPED_TRACE(name);
        // Removes what the previous kit left, or the checks below could pass on old files.
        updtest::run({"/bin/rm", "-rf", work() + "/qorpackage", work() + "/other"});
        std::string kit = kits + "/" + name;
        ASSERT_TRUE(updtest::make_tar(kit, src, {"qorpackage", "other"}));
        EXPECT_EQ(extract(kit.c_str()), 0);
        EXPECT_TRUE(exists(work() + "/qorpackage/update"));
        EXPECT_TRUE(exists(work() + "/other/file"));
        if (strchr(name, ';') == nullptr) { // ';' separates the fields of a logged line
            EXPECT_NE(wrapper().find("tar *  : cd " + work() + " && /bin/tar -xf " + kit + " 2>&1"),
                      std::string::npos);
        }
    }
    EXPECT_FALSE(exists("pwned"));
    EXPECT_FALSE(exists(work() + "/pwned"));
}

/* Python's tarfile writes the members a tar tool would refuse to make. */
std::string hostile_kit(const std::string &dir, const std::string &members)
{
    std::string kit = dir + "/hostile.tar";
    // The first member is harmless: if the package directory is missing afterwards, the refusal
    // came before even that member was written. With -c, sys.argv[1] is the kit's path. Only
    // regular files carry data; links and devices have size 0.
    std::string program = "import io, tarfile, sys\n"
                          "t = tarfile.open(sys.argv[1], 'w')\n"
                          "def add(name, kind=tarfile.REGTYPE, link='', data=b'canary'):\n"
                          "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link\n"
                          "    i.size = len(data) if kind == tarfile.REGTYPE else 0\n"
                          "    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n"
                          "add('qorpackage/update')\n" +
                          members + "t.close()\n";
    // An empty name tells the caller that Python could not write the archive.
    return updtest::run({"python3", "-c", program, kit}) == 0 ? kit : std::string();
}

TEST_F(Kit, HostileMembersRefuseTheKitBeforeAnythingIsWritten)
{
    // In the row "link to the top, then up" the text top/.. seems to stay inside, but top leads to
    // the top directory itself, so the step up from there leaves the tree. Targets must therefore
    // be judged through earlier links. A file whose path goes through a link is refused even when
    // the link stays inside.
    const struct {
        const char *what;
        const char *members;
        const char *why;
    } cases[] = {
        {"absolute", "add(sys.argv[1] + '.abs')\n", "absolute name"},
        {"dotdot", "add('qorpackage/../../canary')\n", "\"..\" in the name"},
        {"control", "add('qorpackage/a\\x1bb')\n", "control character in the name"},
        {"link out and a file through it", "add('out', tarfile.SYMTYPE, '../..')\nadd('out/canary')\n",
         "link target leads out of the tree"},
        {"absolute link", "add('abs', tarfile.SYMTYPE, '/')\n", "absolute link target"},
        {"link to the top, then up",
         "add('top', tarfile.SYMTYPE, '.')\nadd('up', tarfile.SYMTYPE, 'top/..')\n",
         "link target leads out of the tree"},
        {"file through an inner link", "add('d', tarfile.SYMTYPE, 'qorpackage')\nadd('d/canary')\n",
         "path through a symbolic link"},
        {"hard link out", "add('h', tarfile.LNKTYPE, '../canary')\n", "hard link to a refused name"},
        {"device", "add('qorpackage/dev', tarfile.CHRTYPE)\n", "device, FIFO or socket"},
        {"fifo", "add('qorpackage/fifo', tarfile.FIFOTYPE)\n", "device, FIFO or socket"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string kit = hostile_kit(kits, c.members);
        ASSERT_FALSE(kit.empty());
        EXPECT_NE(extract(kit.c_str()), 0);
        EXPECT_FALSE(exists(work() + "/qorpackage"));
        // The member qorpackage/../../canary names a file one level above the extraction
        // directory, and out/canary, through its link, one two levels above. The absolute member
        // would land beside the kit.
        EXPECT_FALSE(exists(root + "/common/canary"));
        EXPECT_FALSE(exists(root + "/canary"));
        EXPECT_FALSE(exists(kit + ".abs"));
        std::string log = wrapper();
        EXPECT_NE(log.find(std::string(": ") + c.why), std::string::npos) << log;
        EXPECT_NE(log.find("Kit member refused: "), std::string::npos);
    }
}

TEST_F(Kit, AHostileInnerArchiveRefusesThePatternKit)
{
    // The archive is made in a directory of its own and then moved to the name the pattern kit
    // expects of its inner archive. The outer members are harmless, so the refusal must come from
    // looking inside.
    std::string inner_dir = kits + "/in";
    mkdirs(inner_dir);
    std::string inner = hostile_kit(inner_dir, "add('qorpackage/../../canary')\n");
    ASSERT_FALSE(inner.empty());
    updtest::run({"/bin/mv", inner, kits + "/OS-3.3.1-MU2-inner.tar"});
    write_file(kits + "/OS-3.3.1-MU2-inner.tar.sig", "s");
    std::string kit = kits + "/OS-3.3.1-MU2.tar";
    ASSERT_TRUE(updtest::make_tar(kit, kits, {"OS-3.3.1-MU2-inner.tar", "OS-3.3.1-MU2-inner.tar.sig"}));
    EXPECT_NE(extract(kit.c_str()), 0);
    EXPECT_FALSE(exists(work() + "/qorpackage"));
    EXPECT_NE(wrapper().find("Kit member refused: OS-3.3.1-MU2-inner.tar: qorpackage/../../canary"),
              std::string::npos)
        << wrapper();
}

TEST_F(Kit, AFailedExtractionEndsWithFourAfterTheFreeBlockTest)
{
    // after_extract ends the process on a failure, so it runs in a child; the log lines it wrote
    // are read from the files afterwards.
    EXPECT_EXIT(after_extract(2), ::testing::ExitedWithCode(UPD_EXIT_KIT), "");
    EXPECT_NE(upglog().find("ERR_TARCHECKFAIL"), std::string::npos);
    EXPECT_NE(upglog().find("ERR_UPDATEFAILED"), std::string::npos);
}

TEST_F(Kit, ACleanExtractionRemovesThePropertyFileAndOneUpdateEntry)
{
    write_file(work() + "/property", "p");
    write_file(work() + "/update.old", "u");
    // For 0 the call returns, unlike the failure above, and the checks after it can run in this
    // process.
    after_extract(0);
    EXPECT_FALSE(exists(work() + "/property"));
    EXPECT_FALSE(exists(work() + "/update.old"));
}

/* In a child with a mount namespace of its own (a user namespace too for
 * an ordinary user), a 64 KiB tmpfs of eight inodes over the work
 * directory: tar's opens fail with "No space left on device". */
bool own_small_workdir(const std::string &work)
{
    // Both ids are read before unshare: in a new user namespace without a mapping they would read
    // as the overflow id.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (uid != 0) {
        // The two namespaces are asked for together, so the mount namespace belongs to the new
        // user namespace, where the caller has the rights to mount.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        // The kernel takes a gid_map from an ordinary user only after setgroups is denied, so this
        // write comes first. The maps then make the caller root inside: "0 1000 1" maps the single
        // id 0 to 1000 outside.
        write_file("/proc/self/setgroups", "deny");
        write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    } else if (unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    // Making every mount private first keeps the tmpfs from spreading to the parent's namespace.
    return mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", work.c_str(), "tmpfs", 0, "size=64k,nr_inodes=8") == 0;
}

TEST_F(Kit, AFullFileSystemGivesTwentyEightAndNotEnoughSpace)
{
    // The package now has 21 files, more than eight inodes can hold, so the extraction runs out of
    // inodes although the data is tiny.
    for (int i = 0; i < 20; i++)
        write_file(src + "/qorpackage/f" + std::to_string(i), "x");
    std::string kit = kits + "/mykit.tar";
    ASSERT_TRUE(updtest::make_tar(kit, src, {"qorpackage"}));
    // The namespaces are entered in a child, which leaves the test process in its own. The child
    // also has a single thread, which unshare demands for a user namespace.
    pid_t pid = fork();
    if (pid == 0) {
        if (!own_small_workdir(work()))
            _exit(77);
        upd_log_close();
        int r = extract(kit.c_str());
        // Another result is passed on as 100 + r, so a 2 from extract shows as 102 and cannot be
        // taken for the skip code 77.
        if (r != 28)
            _exit(100 + r);
        // Expected to end the child with UPD_EXIT_KIT; the 0 after it would show that it returned.
        after_extract(r);
        _exit(0);
    }
    int st;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 77)
        GTEST_SKIP() << "no mount namespace for a small file system here";
    EXPECT_EQ(WEXITSTATUS(st), UPD_EXIT_KIT);
    EXPECT_NE(upglog().find("ERR_INSFSPACE"), std::string::npos) << upglog();
}

} // namespace
