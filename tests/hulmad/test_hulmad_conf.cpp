// The options and the log-message rules: the option table, a hulmad.conf
// with good and bad rules (the exact messages and the rules that stay), a
// second configuration giving the same rules, the room of the rule list,
// and the refused reconfigurations that keep the configuration.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "hulmad_conf.h"
#include "hulmad_configure.h"
#include "hulmad_opts.h"
#include "qor_node_root.h"
#include "qor_node_utils.h"
#include "qor_test_tmp.h"

namespace {

// The node root of this process: set before the first configuration,
// which fixes where hulmad.conf is looked for.
const std::string &node_root()
{
    // The lambda runs once, on the first call, and later calls return the same path. Every helper
    // that needs the root goes through this function, so whichever test runs first sets it up.
    static const std::string root = [] {
        std::string t = qor_test_tmp_template("hulmad_conf");
        std::string r = mkdtemp(t.data()) != nullptr ? t : "";
        // Parents come before children because mkdir creates one level at a time.
        for (const char *d : {"/var", "/var/opt", "/var/opt/qor"})
            mkdir((r + d).c_str(), 0700);
        // The host keeps a bare char pointer, so it gets its own heap copy that stays valid after
        // the local string is gone. It is set before log_message_init() runs.
        qor_node_host.root = strdup(r.c_str());
        log_message_init();
        return r;
    }();
    return root;
}

// Replaces the whole file, so no rule of an earlier test is left in it. The temporary stream
// closes at the end of the statement, which puts the text on disk before the next configure()
// reads it.
void write_conf(const std::string &text)
{
    std::ofstream(node_root() + "/var/opt/qor/hulmad.conf") << text;
}

// configure_hulmad with these arguments; what it printed on standard error.
std::string configure(std::vector<std::string> args = {})
{
    return hm_configure(std::move(args));
}

// A copy of one rule's comparable fields. It owns its strings, so a result stays usable after a
// later configuration or clear_conf() changes re_list.
struct rule_view {
    std::string name, pattern, display;
    int flags;
    long freq;
    int hdl, severity;
    unsigned cls, comp;
    bool operator==(const rule_view &) const = default;
};

// Copies only the rl_used_ct valid entries, in list order, so comparing two results checks the
// order of the rules as well as their content.
std::vector<rule_view> rules()
{
    std::vector<rule_view> out;
    for (int i = 0; i < re_list->rl_used_ct; i++) {
        const re_ent_t &e = re_list->rle[i];
        // A rule without a display string has a null pointer here, which std::string cannot take;
        // it is shown as "". An absent and an empty display therefore compare equal.
        out.push_back({e.re_name, e.re_str, e.re_display ? e.re_display : "", e.re_comp_flag,
                       static_cast<long>(e.re_freq), e.re_hdl, e.re_severity, e.re_class, e.re_comp});
    }
    return out;
}

// Only auth, flags and ide are good; each other rule carries one fault. "100 years" is 100 * 365 *
// 86400 = 3153600000 seconds, more than a signed 32-bit number holds, and is refused with that
// figure in the message.
const char *const mixed_conf = R"(keep-count 3
logmessage <name>auth</name><pattern>Failed password for (.*)</pattern><severity>MAJ</severity><class>notify, svcalert</class><type>auth</type>
logmessage <name>twice</name><pattern>a</pattern><pattern>b</pattern>
logmessage <pattern>nameless</pattern>
logmessage <name>nopattern</name><display>x</display>
logmessage <name>badre</name><pattern>foo(</pattern>
logmessage <name>sev</name><pattern>x</pattern><severity>de</severity>
logmessage <name>flags</name><pattern>disk [0-9]+</pattern><compile_flag>Extended ICASE</compile_flag><frequency>3 weeks</frequency>
logmessage <name>years</name><pattern>x</pattern><frequency>100 years</frequency>
logmessage <name>zero</name><pattern>x</pattern><frequency>0 days</frequency>
logmessage <name>comp</name><pattern>x</pattern><component>hw_nowhere</component>
logmessage <name>disp</name><pattern>x</pattern><display>a</display><display>b</display>
logmessage <name>kind</name><pattern>x</pattern><type>pager</type>
logmessage <name>field</name><pattern>x</pattern><colour>red</colour>
logmessage <name>flag</name><pattern>x</pattern><compile_flag>extended, wide</compile_flag>
logmessage <name>ide</name><pattern>smart (.*)</pattern><component>hw_node_ide</component><type>ide_smart</type><display>drive \1</display>
)";

// The messages follow the order of the rules in mixed_conf. "entry 2" counts from zero: auth is 0,
// twice is 1 and the nameless rule is 2. The badre message takes two lines, and the last rule but
// one, flag, gives two messages: one for the word, one for the whole field.
const char *const mixed_messages = "duplicate regex in logmessage configuration:  b\n"
                                   "logmessage entry 2 has no name\n"
                                   "logmessage nopattern has no regex string\n"
                                   "logmessage badre has invalid regex (Unmatched ( or \\():\nfoo(\n"
                                   "invalid severity name: de\n"
                                   "invalid time duration: 3153600000\n"
                                   "invalid time duration suffix: days\n"
                                   "invalid component in logmessage configuration:  hw_nowhere\n"
                                   "duplicate display string in logmessage configuration:  b\n"
                                   "invalid handling type in logmessage configuration:  pager\n"
                                   "Unknown logmessage field in logmessage configuration:  colour\n"
                                   "invalid regex flag: wide\n"
                                   "invalid re flag name in logmessage configuration:  extended, wide\n";

TEST(HulmadConf, OptionTableInOrderWithDefaultsAndLimits)
{
    (void)node_root();
    struct row {
        const char *name;
        int min, max;
    };
    // The rows are compared by position, so a new option must be added here at its place in the
    // table.
    const row want[] = {{"foreground", 0, 1},      {"keep-count", 0, 1},     {"keep-limit", 0, 1},
                        {"smart-dev", 0, 1},       {"logmessage", 0, 65535}, {"log-file", 0, 1},
                        {"showversion", 0, 65535}, {"version", 0, 1},        {"help", 0, 1},
                        {"more-help", 0, 1},       {"save-opts", 0, 1},      {"load-opts", 0, 65535}};
    // Stops the test on a different count, since the loop below indexes twelve descriptors.
    ASSERT_EQ(hulmadOptions.optCt, 12);
    for (int i = 0; i < 12; i++) {
        EXPECT_STREQ(hulmadOptions.pOptDesc[i].pz_Name, want[i].name) << i;
        EXPECT_EQ(hulmadOptions.pOptDesc[i].optMaxCt, want[i].max) << want[i].name;
    }
    EXPECT_STREQ(hulmadOptions.pzPROGNAME, "HULMAD");
    EXPECT_STREQ(hulmadOptions.pzRcName, "hulmad.conf");
    EXPECT_STREQ(hulmadOptions.pOptDesc[INDEX_OPT_FOREGROUND].pzText, "do not daemonize");
    EXPECT_STREQ(hulmadOptions.pOptDesc[INDEX_OPT_LOGMESSAGE].pzText, "message to monitor");

    write_conf("");
    // An empty options file is accepted: the lack of rules is only reported, and the option values
    // are still set.
    EXPECT_EQ(configure({"--keep-limit=2 days"}), "no logmessage in the configuration: no system-log rule\n");
    EXPECT_EQ(OPT_VALUE_KEEP_COUNT, 5);
    EXPECT_STREQ(OPT_ARG(SMART_DEV), "/dev/hda");
    EXPECT_STREQ(OPT_ARG(LOG_FILE), "/var/log/messages");
    EXPECT_STREQ(hulmadOptions.pOptDesc[INDEX_OPT_VERSION].pzText, "Output version information and exit");
    EXPECT_STREQ(hulmadOptions.pOptDesc[INDEX_OPT_HELP].pzText,
                 "Display extended usage information and exit");
    EXPECT_STREQ(hulmadOptions.pOptDesc[INDEX_OPT_SAVE_OPTS].pzText,
                 "Save the option state to a config file");
    EXPECT_STREQ(hulmadOptions.pOptDesc[INDEX_OPT_LOAD_OPTS].pzText, "Load options from a config file");
    // The duration is stored in seconds: 2 * 86400 = 172800.
    EXPECT_EQ(DESC(KEEP_LIMIT).optArg.argInt, 172800);
    EXPECT_FALSE(HAVE_OPT(FOREGROUND));
    // A later processing starts from the defaults again.
    configure({"--foreground", "--keep-count=9", "--smart-dev=/dev/sdb"});
    EXPECT_TRUE(HAVE_OPT(FOREGROUND));
    EXPECT_EQ(OPT_VALUE_KEEP_COUNT, 9);
    configure();
    EXPECT_FALSE(HAVE_OPT(FOREGROUND));
    EXPECT_EQ(OPT_VALUE_KEEP_COUNT, 5);
    EXPECT_STREQ(OPT_ARG(SMART_DEV), "/dev/hda");
    EXPECT_EQ(re_list->rl_used_ct, 0);
    // From the options file too, again and again.
    write_conf("keep-limit 3 hours\n");
    // 3 hours is 3 * 3600 = 10800. Repeating it shows that the converted value does not carry over
    // into the next processing.
    for (int i = 0; i < 3; i++) {
        configure();
        EXPECT_EQ(DESC(KEEP_LIMIT).optArg.argInt, 10800);
    }
}

TEST(HulmadConf, BadRulesAreDroppedWithTheirMessagesAndTheOthersStay)
{
    write_conf(mixed_conf);
    EXPECT_EQ(configure(), mixed_messages);
    // Fields a rule leaves out show their defaults: 86400 seconds, severity 3, component 59.
    // Compile flags 5 are REG_EXTENDED with REG_NEWLINE; a compile_flag field replaces them, so
    // "Extended ICASE" gives 1 + 2 = 3. "3 weeks" is 3 * 604800 = 1814400.
    const std::vector<rule_view> want = {
        {"auth", "Failed password for (.*)", "", 5, 86400, HDL_TYPE_AUTH, 2, 1152, 59},
        {"flags", "disk [0-9]+", "", 3, 1814400, HDL_TYPE_NOTIFY, 3, 1152, 59},
        {"ide", "smart (.*)", "drive \\1", 5, 86400, HDL_TYPE_IDE_SMART, 3, 1152, 35},
    };
    EXPECT_EQ(rules(), want);
    // Dropped rules do not stop the other options of the same file from taking effect.
    EXPECT_EQ(OPT_VALUE_KEEP_COUNT, 3);
    // The rules compiled with their flags: "flags" ignores case.
    EXPECT_EQ(regexec(&re_list->rle[1].re, "DISK 12", 0, nullptr, 0), 0);

    // The same options again: the same rules in the same order.
    EXPECT_EQ(configure(), mixed_messages);
    EXPECT_EQ(rules(), want);
    // The entries past the valid ones were the dropped rules'; a clear
    // fills the freed ones.
    clear_conf();
    EXPECT_EQ(re_list->rl_used_ct, 0);
    // The list's storage stays allocated after the clear, so the three entries that were in use
    // can be read byte by byte.
    const unsigned char *raw = reinterpret_cast<const unsigned char *>(&re_list->rle[0]);
    for (size_t i = 0; i < sizeof(re_ent_t) * 3; i++)
        ASSERT_EQ(raw[i], 0x7F) << i;
}

TEST(HulmadConf, RuleListGrowsByHalf)
{
    // Pairs of rule count and least room. From 8 the room grows to 8 + 4 = 12, then 12 + 6 = 18,
    // then 18 + 9 = 27, each time when one more rule no longer fits.
    const std::pair<int, int> cases[] = {{8, 8}, {9, 12}, {13, 18}, {20, 27}};
    for (auto [count, room] : cases) {
        std::string conf;
        for (int i = 0; i < count; i++)
            conf += "logmessage <name>r" + std::to_string(i) + "</name><pattern>p" + std::to_string(i) +
                    "</pattern>\n";
        write_conf(conf);
        EXPECT_EQ(configure(), "");
        EXPECT_EQ(re_list->rl_used_ct, count);
        // Not an exact match, because the room is kept between configurations and an earlier one
        // in this process may have left it larger.
        EXPECT_GE(re_list->rl_alloc_ct, room);
        // The last rule is the one stored after any growth.
        EXPECT_STREQ(re_list->rle[count - 1].re_name, ("r" + std::to_string(count - 1)).c_str());
    }
    // Exact here: 18 is too small for 20 rules and the next step is 27.
    EXPECT_EQ(re_list->rl_alloc_ct, 27);
}

TEST(HulmadConf, RefusedReconfigurationKeepsTheConfiguration)
{
    write_conf("logmessage <name>kept</name><pattern>k</pattern>\n");
    // The file sets no keep-count, so 4 comes from the arguments alone. A refused call that had
    // reset the options would show the default 5 instead.
    configure({"--keep-count=4"});
    // Options that would print or save and then exit, an abbreviated one, an unknown one, a stray
    // operand, a missing value, and an option given more often than its limit of one. In a running
    // process none of them may end it.
    const std::vector<std::vector<std::string>> refused = {
        {"--help"},           {"--more-help"},   {"--vers"},       {"--save-opts"},
        {"--no-such-option"}, {"extra-operand"}, {"--keep-count"}, {"--keep-count=1", "--keep-count=2"}};
    for (const auto &args : refused) {
        std::vector<std::string> all = {"hulmad-mcall"};
        all.insert(all.end(), args.begin(), args.end());
        // The pointers refer to the strings in all, so all must be complete before this and must
        // not grow afterwards.
        std::vector<char *> argv;
        for (std::string &a : all)
            argv.push_back(a.data());
        // Ends the array as main's argv does; the count passed below leaves it out.
        argv.push_back(nullptr);
        // Both streams are captured, so the refusal is found whichever one it is printed on.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(reconfigure_hulmad(static_cast<int>(all.size()), argv.data()), -1) << args[0];
        std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find("Reconfiguration refused"), std::string::npos) << args[0] << ": " << out;
        EXPECT_EQ(OPT_VALUE_KEEP_COUNT, 4) << args[0];
        // Checked with ASSERT because the next line reads entry 0.
        ASSERT_EQ(re_list->rl_used_ct, 1);
        EXPECT_STREQ(re_list->rle[0].re_name, "kept");
    }
    std::string a0 = "hulmad-mcall", a1 = "--keep-count=6";
    char *argv[] = {a0.data(), a1.data(), nullptr};
    EXPECT_EQ(reconfigure_hulmad(2, argv), 0);
    EXPECT_EQ(OPT_VALUE_KEEP_COUNT, 6);
    // No arguments: the options file alone.
    write_conf("keep-count 2\nlogmessage <name>file</name><pattern>f</pattern>\n");
    // The count of 1 passes the program name only, so the --keep-count=6 still in the array is not
    // seen and the file's value 2 applies.
    EXPECT_EQ(reconfigure_hulmad(1, argv), 0);
    EXPECT_EQ(OPT_VALUE_KEEP_COUNT, 2);
    ASSERT_EQ(re_list->rl_used_ct, 1);
    EXPECT_STREQ(re_list->rle[0].re_name, "file");
}

TEST(HulmadProgram, HelpPrintsTheUsageAndExitsZero)
{
    std::string out = qor_test_tmp_template("hulmad_help") + ".out";
    // Runs the built program as a child process, since --help ends the process. Standard output is
    // redirected first, so that 2>&1 sends standard error to the same file.
    std::string cmd = std::string("QOR_DEVICE=/nonexistent ") + HM_TEST_HULMAD + " --help > " + out + " 2>&1";
    int st = system(cmd.c_str());
    // The exit status has a meaning only when the shell ended normally.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    std::ifstream f(out);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Phrases from different parts of the usage text; "do not daemonize" is the foreground
    // option's text from the option table.
    EXPECT_NE(text.find("cluster node services"), std::string::npos) << text;
    EXPECT_NE(text.find("do not daemonize"), std::string::npos) << text;
    EXPECT_NE(text.find("especially log file"), std::string::npos) << text;
    unlink(out.c_str());
}

} // namespace
