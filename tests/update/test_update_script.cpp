// The update script (versions, the choice of script, its lines and its
// result), the revert preparations, the wrapper log with its fallback,
// header and trailer, the record layouts beside the simulator's, and the
// installed program's independence of the shared libraries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorsim/layouts.h"
#include "update_node.h"
#include "update_nodes.h"

namespace {

using updtest::exists;
using updtest::mkdirs;
using updtest::write_file;

using Script = NodeTree;

// Calls the updater's functions directly on a temporary node tree and reads the results from the
// files they leave there. The script tests write a kit or default script, let run_update_script
// choose and run one, and look for its output behind ">>> " in the wrapper log. The node root, the
// open log, update_script_argv with its count, and IS_REVERT belong to the whole process, so tests
// reset what they depend on. The last two tests check record layouts at compile time and the built
// program's library list.
TEST_F(Script, DeclaredVersions)
{
    // A declaration counts only at the start of a line and with a number after the equals sign,
    // and the first such line wins. So 12 is kept over 13, the indented 5 gives 0, and the line
    // with x is passed over for the 4. Text behind the number is ignored.
    const struct {
        const char *text;
        int version;
    } cases[] = {
        {"echo hi\n", 0},
        {"UPDATE_SCRIPT_VERSION=7\n", 7},
        {"# x\nUPDATE_SCRIPT_VERSION=12 # set\nUPDATE_SCRIPT_VERSION=13\n", 12},
        {" UPDATE_SCRIPT_VERSION=5\n", 0},
        {"UPDATE_SCRIPT_VERSION=x\nUPDATE_SCRIPT_VERSION=4\n", 4},
    };
    for (const auto &c : cases) {
        write_file(root + "/v", c.text);
        EXPECT_EQ(determine_update_script_version((root + "/v").c_str()), c.version) << c.text;
    }
    // A missing file gives the same 0 as a script without a declaration.
    EXPECT_EQ(determine_update_script_version((root + "/missing").c_str()), 0);
}

TEST_F(Script, TheHigherVersionRunsAndEqualVersionsKeepTheKitScript)
{
    // Undeclared counts as 0 and loses to 2, and 2 against 2 stays with the kit. The kit script
    // with version 9 has mode 0644, so it cannot be executed and the default runs despite its
    // lower number.
    const struct {
        const char *kit;
        mode_t kit_mode;
        const char *def;
        const char *ran;
        const char *line;
    } cases[] = {
        {"echo kit\n", 0755, "UPDATE_SCRIPT_VERSION=2\necho default\n", "default", "release, version 2."},
        {"UPDATE_SCRIPT_VERSION=2\necho kit\n", 0755, "UPDATE_SCRIPT_VERSION=2\necho default\n", "kit",
         "package, version 2."},
        {"UPDATE_SCRIPT_VERSION=9\necho kit\n", 0644, "UPDATE_SCRIPT_VERSION=2\necho default\n", "default",
         "release, version 2."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ran);
        // Closed before the file is removed, since an open descriptor would keep writing to the
        // deleted file. Removing it keeps one case's output from answering for the next.
        upd_log_close();
        updtest::run({"/bin/rm", "-f", root + UPD_WRAPPER_LOG});
        mkdirs(root + UPD_PKGDIR);
        write_file(root + UPD_KIT_SCRIPT, std::string("#!/bin/sh\n") + c.kit, c.kit_mode);
        write_file(root + UPD_DEFAULT_SCRIPT, std::string("#!/bin/sh\n") + c.def, 0755);
        EXPECT_EQ(run_update_script(), 0);
        EXPECT_NE(wrapper().find(std::string(">>> ") + c.ran + "\n"), std::string::npos) << wrapper();
        EXPECT_NE(upglog().find(std::string("Using the default update script from the ") + c.line),
                  std::string::npos);
    }
}

TEST_F(Script, LinesAreRelayedWholeInPiecesAndNeverAsFormats)
{
    mkdirs(root + UPD_PKGDIR);
    // The blanks that printf pads with are turned into letters. The first line is 4095 bytes with
    // its newline and stays in one piece, while the 5000 letters of the second do not fit.
    script(UPD_KIT_SCRIPT, "printf '%4094s\\n' | tr ' ' a\nprintf '%5000s\\n' | tr ' ' b\n"
                           "echo '%s %d %n'\nexit 3\n");
    EXPECT_EQ(run_update_script(), 3);
    // The message library keeps a line within its 4096 bytes: the long
    // lines show as one and two wrapped lines.
    std::string log = wrapper();
    auto lines_of = [&](char c) {
        size_t n = 0;
        // Each relayed piece has its own ">>> ", so counting the lead with eight letters counts
        // pieces, however the library wraps them.
        std::string lead = ">>> " + std::string(8, c);
        for (size_t p = log.find(lead); p != std::string::npos; p = log.find(lead, p + 1))
            n++;
        return n;
    };
    EXPECT_EQ(lines_of('a'), 1u);
    EXPECT_EQ(lines_of('b'), 2u);
    // The first piece takes 4095 letters, so 5000 - 4095 = 905 are left for the second.
    EXPECT_NE(log.find(">>> " + std::string(905, 'b') + "\n"), std::string::npos);
    // Script output must pass through as text. Used as a format, these directives would read
    // arguments that do not exist, and %n would write to memory.
    EXPECT_NE(log.find(">>> %s %d %n\n"), std::string::npos);
    // 768 is the raw wait status, 3 * 256, and 3 the exit status taken from it.
    EXPECT_NE(upglog().find("Update script exited with retval: 768, status: 3"), std::string::npos);
}

TEST_F(Script, TheOptionsFollowTheScriptPathAndAnOverflowRunsNothing)
{
    mkdirs(root + UPD_PKGDIR);
    script(UPD_KIT_SCRIPT, "echo \"args: $*\"\n");
    // The argument table holds plain char pointers, so the strings are writable arrays and must
    // live until run_update_script returns.
    char a1[] = "--local", a2[] = "--rolling", a3[] = "0x10";
    update_script_argv[1] = a1;
    update_script_argv[2] = a2;
    update_script_argv[3] = a3;
    // The count includes slot 0, which is left to the script path: three options make 4.
    update_script_argc = 4;
    EXPECT_EQ(run_update_script(), 0);
    EXPECT_NE(wrapper().find(">>> args: --local --rolling 0x10\n"), std::string::npos) << wrapper();

    std::string long_arg(70, 'x');
    // All slots may share one string, as only the total length matters. The run must end with 1
    // before the shell is started.
    for (int i = 1; i < UPD_SCRIPT_ARGV; i++)
        update_script_argv[i] = long_arg.data();
    update_script_argc = UPD_SCRIPT_ARGV;
    EXPECT_EQ(run_update_script(), 1);
    EXPECT_NE(upglog().find("Update command will overflow the buffer, as it is already"), std::string::npos);
}

TEST(ScriptRoot, ANodeRootIsQuotedForTheShell)
{
    std::string base = updtest::make_tmpdir("updq");
    // Unquoted, the blank would split the path, the quote would open a string and the semicolon
    // would end the command.
    std::string root = base + "/a b'c;d";
    mkdirs(root + UPD_PKGDIR);
    mkdirs(root + "/var/log/qor");
    updtest::write_file(root + UPD_KIT_SCRIPT, "#!/bin/sh\necho ran\n", 0755);
    upd_set_node_root(root.c_str());
    // The log is closed after the root changes, so that the next message opens the file beneath
    // the new root.
    upd_log_close();
    // Drops options that an earlier test may have left in the table.
    update_script_argc = 1;
    EXPECT_EQ(run_update_script(), 0);
    EXPECT_NE(updtest::read_file(root + UPD_WRAPPER_LOG).find(">>> ran\n"), std::string::npos);
    upd_log_close();
    upd_set_node_root(nullptr);
    updtest::run({"/bin/rm", "-rf", base});
}

TEST_F(Script, APlainRevertRunsTheDefaultScriptWithIsRevert)
{
    // The script inherits this process's environment, so a value left from outside would hide a
    // missing one from prepare_revert.
    unsetenv("IS_REVERT");
    script(UPD_PREREVERT, "true\n");
    script(UPD_DEFAULT_SCRIPT, "UPDATE_SCRIPT_VERSION=1\necho \"IS_REVERT=$IS_REVERT\"\n");
    prepare_revert();
    EXPECT_TRUE(exists(root + UPD_PKGDIR + "/dists"));
    EXPECT_TRUE(exists(root + UPD_PKGDIR + "/preupdate"));
    EXPECT_EQ(run_update_script(), 0);
    EXPECT_NE(wrapper().find(">>> IS_REVERT=1\n"), std::string::npos) << wrapper();
    // Cleared again because the in-place revert below expects the variable to be unset.
    unsetenv("IS_REVERT");
}

TEST_F(Script, AnInPlaceRevertCopiesThePackagesAndLeavesItsMarkers)
{
    mkdirs(root + UPD_LOCALREVERT + "/sub");
    // 0600 differs from the helper's usual 0644, so the check below shows that the copy keeps the
    // mode. The subdirectory shows that the copy goes deeper than one level.
    write_file(root + UPD_LOCALREVERT + "/sub/pkg.deb", "deb", 0600);
    prepare_inplace_revert();
    std::string pkg = root + UPD_PKGDIR;
    EXPECT_EQ(updtest::read_file(pkg + "/sub/pkg.deb"), "deb");
    struct stat st;
    ASSERT_EQ(stat((pkg + "/sub/pkg.deb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const char *m : {"nopivot", "noreboot", "doreset", "partial", "clean_packages_localrevert"})
        EXPECT_TRUE(exists(pkg + "/" + m)) << m;
    // These two set it apart from the plain revert, which leaves preupdate and sets IS_REVERT.
    EXPECT_FALSE(exists(pkg + "/preupdate"));
    EXPECT_EQ(getenv("IS_REVERT"), nullptr);
}

using WrapperLog = NodeTree;

TEST_F(WrapperLog, HeaderAndTrailer)
{
    // The pointer array is a temporary that ends with this statement, so the words have to be
    // taken over before log_init writes the header.
    build_args_passed(3, const_cast<char **>(std::vector<const char *>{"update", "--file", "k"}.data()));
    log_init(1);
    goodbye();
    std::string log = wrapper();
    char pid[32];
    // The pid is padded to four columns, so 87 would be looked for with two blanks in front.
    snprintf(pid, sizeof pid, "%4ld", static_cast<long>(getpid()));
    size_t cmd = log.find("= CMD: update --file k");
    ASSERT_NE(cmd, std::string::npos) << log;
    EXPECT_NE(log.find(std::string(" pid: ") + pid + " =\n"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string(82, '=') + "\n"), std::string::npos);
    EXPECT_NE(log.find("3.3.1.228 by: release in release format\n"), std::string::npos);
    EXPECT_NE(log.find(std::string(40, '=') + "\n"), std::string::npos);
    EXPECT_NE(log.find("= update ending PID: "), std::string::npos);
    // Five empty stamped lines lead the header.
    size_t empty = 0;
    // An empty message leaves only its stamp and a blank before the newline. Only those ahead of
    // the command line are counted.
    for (size_t p = log.find(" \n"); p != std::string::npos && p < cmd; p = log.find(" \n", p + 1))
        empty++;
    EXPECT_EQ(empty, 5u);
    EXPECT_NE(upglog().find("QORDEBUGLOG;;= CMD: update --file k"), std::string::npos);
}

TEST_F(WrapperLog, FallsBackToTmpAndThenGoesWithout)
{
    // Without its directory the wrapper log cannot be created, which sends the message to the
    // fallback file. The %s must arrive there unchanged.
    updtest::run({"/bin/rm", "-rf", root + "/var/log/qor"});
    ulog_message_logonly("first %s line\n");
    std::string fallback = root + UPD_FALLBACK_LOG;
    EXPECT_EQ(updtest::read_file(fallback), "first %s line\n");
    struct stat st;
    ASSERT_EQ(stat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Closing forces the next message to open a log again. With both directories gone, use_log
    // drops to 0 and the message is lost without an error.
    upd_log_close();
    updtest::run({"/bin/rm", "-rf", root + "/tmp"});
    ulog_message_logonly("lost\n");
    EXPECT_EQ(use_log, 0);
    EXPECT_FALSE(exists(fallback));
}

TEST_F(WrapperLog, TheUpgradeLogRollsOverIntoGenerations)
{
    write_file(root + UPD_UPGRADE_LOG, "old\n");
    EXPECT_EQ(update_roll_logfile(), 1);
    EXPECT_EQ(updtest::read_file(root + UPD_UPGRADE_LOG + ".0"), "old\n");
    EXPECT_EQ(updtest::read_file(root + UPD_UPGRADE_LOG), "");
}

TEST(Layouts, NodeCheckRecordsMatchTheSimulator)
{
    // These are checked by the compiler, so a record that differs in size or in one of these
    // offsets stops the build.
    static_assert(sizeof(cd_info_t) == sizeof(qorsim_dcinfo_t));
    static_assert(offsetof(cd_info_t, cd_outer_mask) == offsetof(qorsim_dcinfo_t, cd_outer_mask));
    static_assert(sizeof(sccmd_query_log_t) == sizeof(qorsim_query_log_t));
    static_assert(offsetof(sccmd_query_log_t, ql_nodes) == offsetof(qorsim_query_log_t, ql_nodes));
    static_assert(offsetof(sccmd_query_log_t, ql_taglog_flags) ==
                  offsetof(qorsim_query_log_t, ql_taglog_flags));
    SUCCEED();
}

TEST(Program, NeedsNoneOfTheSharedLibraries)
{
    std::string out;
    ASSERT_EQ(updtest::run({"ldd", UPD_TEST_PROGRAM}, &out), 0) << out;
    // The dot in "libpr." and "libem." keeps longer library names with the same beginning from
    // matching.
    for (const char *lib : {"libosdep", "libcomm", "libulvipc", "libclus", "libtextconv", "libqor", "libcli",
                            "libpr.", "libem.", "libmsg"})
        EXPECT_EQ(out.find(lib), std::string::npos) << lib << "\n" << out;
}

} // namespace
