// Structured errors: setting codes and parameters, their checks, and the
// hand-written renderer, including hostile parameter texts and headers
// received from a peer.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qor_test_death.h"
#include "cli_seam.h"
#include "qor_errinfo.h"
#include "qor_test_tmp.h"

namespace {

// Renders the record into a local buffer. The size is the limit given to the renderer and must not
// exceed the 512 bytes of buf; smaller values test the cut.
std::string render(const err_info_t &ei, size_t size = 512)
{
    char buf[512];
    // The fill makes the renderer's own terminator count: with a size of 1 the result is empty
    // only because a NUL was written over the first 'X'.
    memset(buf, 'X', sizeof(buf));
    errinfo_get_textstr(buf, size, &ei);
    return buf;
}

std::string repeat(char c, size_t n)
{
    return std::string(n, c);
}

// A developer-mode marker file that exists for the test's lifetime.
class DeveloperMode {
public:
    DeveloperMode()
    {
        // mkstemp writes the final name into its argument, so the template is first copied into
        // the writable path_, which then names the file for the marker and for unlink.
        snprintf(path_, sizeof(path_), "%s", qor_test_tmp_template("cli_devmode_").c_str());
        int fd = mkstemp(path_);
        EXPECT_GE(fd, 0);
        // The descriptor is not needed, since it is the file's existence that switches the mode
        // on.
        close(fd);
        cli_set_developer_marker(path_);
    }
    ~DeveloperMode()
    {
        cli_set_developer_marker(nullptr);
        unlink(path_);
    }

private:
    char path_[128];
};

// Gives each test a reset record with developer mode off. With the mode on, a refused code or
// count panics instead of falling back to code 0, which would end the tests that expect the
// fallback.
class ErrInfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Developer mode off, whatever the machine has.
        cli_set_developer_marker("/nonexistent/cli_test/DEVELOPER");
        // The pattern keeps tests from leaning on zeroed memory: after the reset, the slots still
        // hold bytes without a terminator.
        memset(&ei, 0x5A, sizeof(ei));
        errinfo_reset(&ei);
    }
    void TearDown() override { cli_set_developer_marker(nullptr); }
    err_info_t ei;
};

// One case: what the caller does to a fresh err_info_t, the code it
// should hold and the text it should render.
struct SetCase {
    const char *what;
    void (*act)(err_info_t *ei);
    int code;
    std::string text;
};

// Four runs of different letters make the place of a cut visible: 315 characters are the a, b and
// c runs and 15 letters of d.
const std::string long400 = repeat('a', 100) + repeat('b', 100) + repeat('c', 100) + repeat('d', 100);

// Error texts by setter and code. A refused call leaves code 0, which renders as "Unknown error".
// The plain setters cut a parameter at 63 characters, the merged one (errinfo_set_str) at 315,
// which is five slots of 63. The lambdas capture nothing, so they convert to the function pointer
// in act.
const SetCase set_cases[] = {
    {"transport error text",
     [](err_info_t *e) { errinfo_set_str_txt(nullptr, 0, e, 44, "ULVIPC_NOPHANDLE"); }, 44,
     "Could not find request handler: ULVIPC_NOPHANDLE\n"},
    {"missing parameter", [](err_info_t *e) { errinfo_set(e, 3); }, 0, "Unknown error"},
    {"one parameter too many",
     [](err_info_t *e) {
         // Code 3 takes exactly one parameter. Two are refused just as none are in the case above,
         // and the code stays 0.
         errinfo_add_parm(e, "a");
         errinfo_add_parm(e, "b");
         errinfo_set(e, 3);
     },
     0, "Unknown error"},
    {"ERR_LAST is no code", [](err_info_t *e) { errinfo_set(e, ERR_LAST); }, 0, "Unknown error"},
    {"negative code", [](err_info_t *e) { errinfo_set(e, -1); }, 0, "Unknown error"},
    {"code far out of range", [](err_info_t *e) { errinfo_set(e, 100000); }, 0, "Unknown error"},
    {"code 0 takes any parameters",
     [](err_info_t *e) {
         // Code 0 is exempt from the count check, so two leftover parameters do no harm.
         errinfo_add_parm(e, "x");
         errinfo_add_parm(e, "y");
         errinfo_set(e, 0);
     },
     0, "Unknown error"},
    {"sixth parameter refused",
     [](err_info_t *e) {
         // No code is set here, so the case shows that the sixth add returns quietly with
         // developer mode off. The same loop panics with it on.
         for (int i = 0; i < 6; i++)
             errinfo_add_parm(e, "p");
     },
     0, "Unknown error"},
    {"merged parameter keeps 315 characters", [](err_info_t *e) { errinfo_set_str(e, 32, long400.c_str()); },
     32, "Internal error: " + long400.substr(0, 315) + "\n"},
    {"merged parameter fills one conversion", [](err_info_t *e) { errinfo_set_str(e, 3, "abc"); }, 3,
     "Host abc not found\n"},
    {"%u shows the parameter text", [](err_info_t *e) { errinfo_set_u32(e, 139, 42); }, 139,
     "Task 42 not found\n"},
    {"%u of a text parameter", [](err_info_t *e) { errinfo_set_str_txt(nullptr, 0, e, 139, "none"); }, 139,
     "Task none not found\n"},
    {"two parameters in slot order",
     [](err_info_t *e) {
         // The setter appends its own parameter after those already added and then checks the
         // count, so 7 fills the first conversion and "busy" the second. The null buffer with size
         // 0 asks for no rendered text.
         errinfo_add_parm_u32(e, 7);
         errinfo_set_str_txt(nullptr, 0, e, 144, "busy");
     },
     144, "Failed to cancel task 7: busy\n"},
    {"three parameters",
     [](err_info_t *e) {
         // The integer setter also appends: two texts are added first and -3 becomes the third
         // parameter, filling the last conversion.
         errinfo_add_parm(e, "50:01");
         errinfo_add_parm(e, "h1");
         errinfo_set_int_txt(nullptr, 0, e, 19, -3);
     },
     19, "Host wwn 50:01 already used by host h1 (id = -3)\n"},
    {"plain parameter is cut at 63",
     [](err_info_t *e) { errinfo_set_str_txt(nullptr, 0, e, 3, long400.c_str()); }, 3,
     "Host " + repeat('a', 63) + " not found\n"},
    {"wwn", [](err_info_t *e) { errinfo_set_wwn(e, 22, 0x50002AC0001234ABull); }, 22,
     "Invalid host wwn 50002AC0001234AB\n"},
    {"char", [](err_info_t *e) { errinfo_set_char(e, 54, 'q'); }, 54, "Invalid parameter: q\n"},
    {"hexchar", [](err_info_t *e) { errinfo_set_hexchar(e, 54, 10); }, 54, "Invalid parameter: 0x0a\n"},
    {"hexchar of a negative char",
     [](err_info_t *e) { errinfo_set_hexchar(e, 54, static_cast<signed char>(0xC3)); }, 54,
     "Invalid parameter: 0xffffffc3\n"},
    {"format without newline", [](err_info_t *e) { errinfo_set(e, 40); }, 40,
     "System manager is still initializing - try this command later.\nUse 'showhalvex' to see the current "
     "system state."},
    {"hostile text is copied verbatim",
     [](err_info_t *e) { errinfo_set_str_txt(nullptr, 0, e, 3, "%s%n%x%%%"); }, 3,
     "Host %s%n%x%%% not found\n"},
    {"hostile texts in two slots",
     [](err_info_t *e) {
         // Parameter texts are put in place of the conversions and are not read as formats
         // themselves, so neither the %n nor the huge width has any effect.
         errinfo_add_parm(e, "%n%n%n%n");
         errinfo_set_str_txt(nullptr, 0, e, 140, "%99999999s");
     },
     140, "Error iterating over %n%n%n%n table: %99999999s\n"},
    {"hostile merged text", [](err_info_t *e) { errinfo_set_str(e, 32, (repeat('%', 70) + "s%n").c_str()); },
     32, "Internal error: " + repeat('%', 70) + "s%n\n"},
};

TEST_F(ErrInfo, SettersChecksAndRendering)
{
    for (const SetCase &c : set_cases) {
        SCOPED_TRACE(c.what);
        // The cases share one record, and a reset clears the code and count but leaves the slot
        // texts. Later cases thus also show that leftovers from earlier ones do not reach the
        // output.
        errinfo_reset(&ei);
        c.act(&ei);
        EXPECT_EQ((int)ei.code, c.code);
        EXPECT_EQ(render(ei), c.text);
    }
}

TEST_F(ErrInfo, SetReturnsTheCodeSetAndTxtRendersIntoTheBuffer)
{
    char buf[512] = "stale";
    EXPECT_EQ(errinfo_set_u32_txt(buf, sizeof(buf), &ei, 143, 9), 143);
    EXPECT_STREQ(buf, "Task 9 is not active\n");
    errinfo_reset(&ei);
    // Code 139 needs one parameter and none was added. The buffer still gets the text for code 0,
    // so the previous message does not linger in it.
    EXPECT_EQ(errinfo_set_txt(buf, sizeof(buf), &ei, 139), 0) << "a refused count gives 0";
    EXPECT_STREQ(buf, "Unknown error");
    errinfo_reset(&ei);
    // Code 36 takes no parameters, so a bare set succeeds and the count remains 0.
    EXPECT_EQ(errinfo_set(&ei, 36), 36);
    EXPECT_EQ(ei.parms.count, 0);
}

TEST_F(ErrInfo, MergedParameterSpreadsOverTheSlots)
{
    errinfo_add_merged_parm(&ei, long400.c_str());
    EXPECT_EQ(ei.parms.count, ERR_MERGED_PARMS);
    // The text is laid out 63 characters to a slot: slot 4 starts at 4 * 63 = 252 and ends at 315,
    // and the remaining 85 characters are dropped. The count holds the ERR_MERGED_PARMS marker,
    // not the number of slots used.
    EXPECT_EQ(std::string(ei.parms.parm[0].value), long400.substr(0, 63));
    EXPECT_EQ(std::string(ei.parms.parm[4].value), long400.substr(252, 63));

    // A second merged text replaces the first and empties the slots it does not need, so no tail
    // of the long text can follow "short".
    errinfo_add_merged_parm(&ei, "short");
    EXPECT_STREQ(ei.parms.parm[0].value, "short");
    for (int i = 1; i < ERR_MAXPARMS; i++)
        EXPECT_STREQ(ei.parms.parm[i].value, "") << "slot " << i;
}

TEST_F(ErrInfo, ResetKeepsTheSlotTexts)
{
    errinfo_set_str_txt(nullptr, 0, &ei, 3, "h9");
    errinfo_reset(&ei);
    EXPECT_EQ((int)ei.code, 0);
    EXPECT_EQ(ei.parms.count, 0);
    EXPECT_STREQ(ei.parms.parm[0].value, "h9");
}

// A header from a peer may hold any code and count, and slots without
// their terminator; rendering stays within the table and the slots.
TEST_F(ErrInfo, RendersAnyReceivedHeaderSafely)
{
    err_info_t peer;
    // Fills every byte of the record, terminators included, so the renderer has to stop at 63
    // characters by itself.
    memset(&peer, 'A', sizeof(peer));
    peer.code = static_cast<err_type_t>(3);
    peer.parms.count = 1;
    EXPECT_EQ(render(peer), "Host " + repeat('A', 63) + " not found\n") << "unterminated slot";
    // A count of 6 marks a merged parameter: the five slots are joined, and 5 * 63 gives the 315
    // characters.
    peer.parms.count = 6;
    EXPECT_EQ(render(peer), "Host " + repeat('A', 315) + " not found\n") << "unterminated merged slots";
    peer.parms.count = 0;
    EXPECT_EQ(render(peer), "Host  not found\n") << "conversions beyond the count stay empty";
    // Negative and too large counts are treated like 0, so no slot is read for them.
    for (int count : {-1, 7, 1 << 30}) {
        peer.parms.count = count;
        EXPECT_EQ(render(peer), "Host  not found\n") << "count " << count;
    }
    // 168 is the last code in the table, so 169 is the first one outside it. These give "Invalid
    // error", unlike code 0 with its "Unknown error".
    for (unsigned code : {169u, 170u, 0xFFFFFFFFu}) {
        peer.code = static_cast<err_type_t>(code);
        EXPECT_EQ(render(peer), "Invalid error") << "code " << code;
    }
}

TEST_F(ErrInfo, RenderingIsCutToTheBuffer)
{
    errinfo_set_str_txt(nullptr, 0, &ei, 3, "abcdef");
    // The size includes the terminator: 10 bytes hold the nine characters "Host abcd", and 1 byte
    // holds the terminator alone.
    EXPECT_EQ(render(ei, 10), "Host abcd");
    EXPECT_EQ(render(ei, 1), "");
    char untouched = 'U';
    // With a size of 0 there is no room even for the terminator, so nothing may be written.
    errinfo_get_textstr(&untouched, 0, &ei);
    EXPECT_EQ(untouched, 'U');
}

TEST_F(ErrInfo, InternalErrorText)
{
    char buf[512];
    errinfo_set_internal(buf, sizeof(buf), "Command %u length was %u and should be %u", 1u, 2u, 3u);
    EXPECT_STREQ(buf, "Internal error: Command 1 length was 2 and should be 3\n");
    errinfo_set_internal(buf, sizeof(buf), "%s", "100%s done");
    EXPECT_STREQ(buf, "Internal error: 100%s done\n") << "the caller's text is not a format";
    // 12 bytes leave 11 characters, which cuts the text inside its own prefix.
    errinfo_set_internal(buf, 12, "%s", "long text");
    EXPECT_STREQ(buf, "Internal er");
    // Returns the full length as snprintf does: "12-abcdefgh" has 11 characters although the
    // buffer keeps 7.
    EXPECT_EQ(errinfo_printf(buf, 8, "%d-%s", 12, "abcdefgh"), 11);
    EXPECT_STREQ(buf, "12-abcd");
}

TEST_F(ErrInfo, TableAndCodeHelpers)
{
    errinfo_init();
    EXPECT_EQ(is_valid_err_code(0), 1);
    EXPECT_EQ(is_valid_err_code(168), 1);
    EXPECT_EQ(is_valid_err_code(169), 0);
    EXPECT_EQ(is_valid_err_code(-1), 0);
    EXPECT_EQ(err_code_to_parm_count(19), 3);
    // A code outside the table gives -1, which cannot be mistaken for a valid count such as 0.
    EXPECT_EQ(err_code_to_parm_count(169), -1);
    EXPECT_STREQ(err_defn_table[ERR_QOR_ULVIPC_TRANSPORTERR].formatstr, "Orvan IPC transport error: %s\n");
    EXPECT_EQ(ERR_API_MCALL_SHOW_VVMAP_FAILED, 167);
}

TEST_F(ErrInfo, DeveloperModePanicsOnInvalidErrors)
{
    // In GoogleTest's threadsafe style the child runs the test binary anew up to the death test,
    // instead of continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The marker is created inside the statement, so the mode is on just for it. With the mode
    // off, the same calls leave code 0, as set_cases shows.
    EXPECT_QOR_PANIC(
        {
            DeveloperMode dev;
            errinfo_set(&ei, 3);
        },
        "Invalid number of error parameters for error code 3");
    EXPECT_QOR_PANIC(
        {
            DeveloperMode dev;
            errinfo_set(&ei, 169);
        },
        "Invalid error code");
    EXPECT_QOR_PANIC(
        {
            DeveloperMode dev;
            for (int i = 0; i < 6; i++)
                errinfo_add_parm(&ei, "p");
        },
        "maximum number of parameter already reached");
    DeveloperMode dev;
    EXPECT_EQ(errinfo_set_str(&ei, 3, "ok"), 3) << "valid errors pass in developer mode";
}

} // namespace
