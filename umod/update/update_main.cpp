// The updater's start-up: the command line (options compared whole, left
// to right, the translated ones appended for the script each time they are
// met), the checks in their fixed order with one exit code each, the
// confirmations, and the steps up to do_update.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "csu_msg.h"
#include "em_post.h"
#include "qor_ipcmsg.h"
#include "qor_logmgr.h"
#include "qor_mcall.h"
#include "qordev.h"
#include "update.h"

namespace {

// Takes the updater from its raw arguments to do_update. upd_option handles one option at a time,
// recording it in upd_request, in process-wide flags such as local and from_cli, or in the
// script's argument list through upd_pass. Only when all are read does upd_checks judge the
// combination, followed by the confirmations, the work directory and the contact with the manager.
// Failures do not travel back as return values: each step reports and leaves through update_exit.
// A --lib request branches off to run_lib during parsing, before any of those checks.
constexpr size_t UPD_ANSWER_LEN = 1024; /* 1022 characters, newline, NUL */
constexpr mode_t UPD_WORKDIR_MODE = 0755;
constexpr status_t UPD_HALVEX_DOWN = 129; /* ULVIPC_NOPHANDLE */

/* What the command line asked for beyond the process-wide flags. */
struct upd_request {
    // Points into argv; the text is not copied.
    const char *kit = nullptr;
    bool revert = false;
    bool rolling = false;
    bool initial = false;
};

bool upd_exists(const char *node_path)
{
    return access(upd_path(node_path).c_str(), F_OK) == 0;
}

[[noreturn]] void upd_refuse(const char *key, int code)
{
    upd_reported(UPD_E(key));
    update_failed();
    update_exit(code);
}

// Stores the pointer only, so the text must live as long as the argument list; callers pass
// literals, table names or argv entries.
void upd_pass(const char *option)
{
    if (update_script_argc >= UPD_SCRIPT_ARGV) {
        upd_reported(UPD_E("ERR_TOOMANYARGS", "update"));
        update_exit(UPD_EXIT_SYSTEM);
    }
    update_script_argv[update_script_argc++] = const_cast<char *>(option);
}

/* The --rolling mask: a whole unsigned number (0x hexadecimal, 0 octal,
 * else decimal) from 1 to 255; -1 when it is not. */
int upd_parse_mask(const char *text)
{
    // strtoul would accept leading blanks and a sign, and turn "-1" into a huge number, so the
    // first character must be a digit. "0x1f" gives 31 and "010" gives 8; "12z" and "256" give -1.
    if (text == nullptr || text[0] < '0' || text[0] > '9')
        return -1;
    char *end = nullptr;
    // strtoul sets errno on overflow but never clears it, so an old value would look like a
    // failure.
    errno = 0;
    unsigned long v = strtoul(text, &end, 0);
    if (errno != 0 || *end != '\0' || v < 1 || v > 255)
        return -1;
    return static_cast<int>(v);
}

bool upd_is_deprecated(const char *a)
{
    for (const char *d : {"--quick", "-q", "--verbose", "--switch-root", "-d", "--quiet"})
        if (strcmp(a, d) == 0)
            return true;
    return false;
}

/* The options that go to the script unchanged, and what they set. */
struct upd_passed_option {
    const char *name;
    int *flag; /* set to 1, or nullptr */
};

const upd_passed_option upd_passed[] = {
    {"--local", &local},        {"--noreboot", nullptr},    {"--initial", nullptr},
    {"--getversion", nullptr},  {"--nohalvex", &nohalvex},  {"--nobootdskcheck", nullptr},
    {"--retain-root", nullptr}, {"--preload", &is_preload}, {"--wait", nullptr},
};

/* Handles one option of the table; returns the index of the last argument
 * it consumed. */
int upd_option(int argc, char **argv, int i, upd_request *rq)
{
    const char *a = argv[i];
    for (const upd_passed_option &p : upd_passed) {
        if (strcmp(a, p.name) != 0)
            continue;
        if (p.flag != nullptr)
            *p.flag = 1;
        // A local update implies --nohalvex, but only the flag is set: the script is passed
        // --local alone.
        if (p.flag == &local)
            nohalvex = 1;
        if (strcmp(a, "--initial") == 0)
            rq->initial = true;
        // Stops the wrapper log for messages from here on; those already written stay.
        if (strcmp(a, "--getversion") == 0)
            use_log = 0;
        upd_pass(p.name);
        return i;
    }
    if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0 || strcmp(a, "--libhelp") == 0) {
        upd_reported(UPD_O("OUT_HELPMSG", strcmp(a, "--libhelp") == 0 ? update_libhelp : update_help));
        update_exit(UPD_EXIT_OK);
    }
    if (strcmp(a, "--file") == 0) {
        // Tested before the missing value, so a second --file at the end of the line is refused as
        // a second source.
        if (rq->kit != nullptr) {
            upd_reported(UPD_E("ERR_ONLYONESOURCE"));
            update_exit(UPD_EXIT_TWOSOURCES);
        }
        if (i + 1 >= argc) {
            upd_reported(UPD_E("ERR_NOFILEPARAM"));
            update_exit(UPD_EXIT_NOFILEPARAM);
        }
        // The next word is taken whatever it looks like, even when it begins with "--". The
        // caller's loop then skips it: with --file at 1 this returns 2 and parsing resumes at 3.
        rq->kit = argv[i + 1];
        return i + 1;
    }
    if (strcmp(a, "--revert") == 0) {
        if (upd_exists(UPD_ONLINE_OLD)) {
            upd_reported(UPD_E("ERR_NORVTALLOWED"));
            update_exit(UPD_EXIT_REFUSED);
        }
        rq->revert = true;
        return i;
    }
    if (strcmp(a, "--cli") == 0) {
        from_cli = 1;
        // Standard error joins standard output from here on.
        dup2(STDOUT_FILENO, STDERR_FILENO);
        return i;
    }
    if (strcmp(a, "--version") == 0) {
        upd_shown(UPD_O("OUT_QORVERSIONSTR", update_version));
        update_exit(UPD_EXIT_OK);
    }
    if (strcmp(a, "--verify") == 0) {
        upd_reported(UPD_E("ERR_NOVERIFYALLOWED"));
        update_exit(UPD_EXIT_REFUSED);
    }
    if (strcmp(a, "--rolling") == 0) {
        // A missing mask becomes "", which upd_parse_mask refuses, so argv[i + 1] surely exists
        // when it is passed on below. The script gets the mask as typed, not the parsed number.
        const char *mask = i + 1 < argc ? argv[i + 1] : "";
        expeditionmask = upd_parse_mask(mask);
        if (expeditionmask < 0) {
            upd_reported(UPD_E("ERR_BADNODEMASK", mask));
            update_exit(UPD_EXIT_REFUSED);
        }
        rq->rolling = true;
        upd_pass("--rolling");
        upd_pass(argv[i + 1]);
        return i + 1;
    }
    if (strcmp(a, "--check-rolling-type") == 0) {
        // Counts as rolling, so upd_checks refuses it together with --revert, though no mask is
        // set.
        rq->rolling = true;
        use_log = 0;
        upd_pass(a);
        return i;
    }
    if (strcmp(a, "--debug-script") == 0) {
        upd_pass("--set-x");
        return i;
    }
    if (upd_is_deprecated(a)) {
        // Accepted so that old command lines still run, but not passed to the script.
        upd_reported(UPD_O("OUT_DEPRECATED", a));
        return i;
    }
    upd_reported(UPD_E("ERR_BADPARAM", a, update_help));
    update_failed();
    update_exit(UPD_EXIT_BADPARAM);
}

// The order decides which exit code wins: a user other than root who also gives no kit gets
// UPD_EXIT_NOTROOT. Past this point exactly one of kit and revert is set.
void upd_checks(const upd_request &rq)
{
    if (getuid() != 0)
        upd_refuse("ERR_NOTROOT", UPD_EXIT_NOTROOT);
    if (upd_exists(UPD_NOUPDATE)) {
        upd_reported(UPD_E("ERR_NOUPDATE", UPD_NOUPDATE));
        update_failed();
        update_exit(UPD_EXIT_REFUSED);
    }
    if (rq.kit == nullptr && !rq.revert)
        upd_refuse("ERR_NOSOURCE", UPD_EXIT_REFUSED);
    if (rq.kit != nullptr && rq.revert)
        upd_refuse("ERR_SRCANDREVNOTALLOWED", UPD_EXIT_REFUSED);
    if (rq.revert && rq.rolling)
        upd_refuse("ERR_REVERTNOTALLOWED", UPD_EXIT_REFUSED);
}

void upd_make_workdir(void)
{
    std::string work = upd_path(UPD_WORKDIR);
    if (mkdir(work.c_str(), UPD_WORKDIR_MODE) == 0 || errno == EEXIST)
        return;
    // Saved at once, because the reporting calls may change errno.
    int e = errno;
    upd_reported(UPD_E("ERR_CREATEDIRFAIL", work.c_str(), strerror(e)));
    update_failed();
    update_exit(UPD_EXIT_SYSTEM);
}

void upd_contact_halvex(const upd_request &rq)
{
    if (nohalvex) {
        // With --local the question is left to update_main, which asks about that option instead,
        // so the user is not asked twice.
        if (!local && !rq.initial && !from_cli)
            confirm_option_if_tty("--nohalvex");
        mangler_isup = 0;
        return;
    }
    status_t r = qoropen_sys(1);
    if (r == 0) {
        mangler_isup = 1;
        em_init();
        get_ph();
    } else if (r == UPD_HALVEX_DOWN) {
        mangler_isup = 0;
    } else {
        upd_reported(UPD_E("ERR_HALVEXCONNFAIL", static_cast<unsigned>(r)));
        upd_reported(UPD_O("OUT_CHECKVERSION"));
        update_failed();
        update_exit(UPD_EXIT_SYSTEM);
    }
    getnodesonline();
}

} // namespace

extern "C" {

void update_exit(int code)
{
    // exit runs the atexit handlers, so once goodbye is registered the closing lines are written
    // on this path too.
    fflush(stdout);
    exit(code);
}

void build_args_passed(int argc, char **argv)
{
    // Joined with single spaces and no quoting, then cut to the size of args_passed.
    std::string s = argc > 0 ? argv[0] : "update";
    for (int i = 1; i < argc; i++)
        s += std::string(" ") + argv[i];
    snprintf(args_passed, sizeof args_passed, "%s", s.c_str());
}

void confirm_option_if_tty(const char *option)
{
    upd_shown(UPD_O("OUT_UNSAFEOPTION", option));
    // Without a terminal the warning is shown and the run continues unasked.
    if (!isatty(STDIN_FILENO))
        return;
    upd_shown(UPD_O("OUT_AREYOUSURE"));
    char answer[UPD_ANSWER_LEN];
    // Only an answer starting with y or Y after any spaces goes on: "  yes" passes, while "no", an
    // empty line or end of input exits.
    if (fgets(answer, sizeof answer, stdin) != nullptr) {
        const char *p = answer;
        while (*p == ' ')
            p++;
        if (*p == 'y' || *p == 'Y')
            return;
    }
    update_exit(UPD_EXIT_FAIL);
}

int update_main(int argc, char **argv)
{
    // A write to a closed pipe then fails with EPIPE instead of killing the updater. An ignored
    // signal stays ignored across exec, so child programs inherit this.
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
    build_args_passed(argc, argv);
    // Must come before any logging, since the log paths are built by upd_path; a failure here
    // therefore goes to the screen alone.
    if (upd_paths_init() != 0) {
        int e = errno;
        upd_bare_screen(UPD_E("ERR_OPENERROR", qordev_path(), strerror(e)));
        update_exit(UPD_EXIT_SYSTEM);
    }

    // The joined text is searched because no option has been parsed yet. A script's --lib call
    // neither rolls the upgrade log nor writes a header, and --cli skips only the rolling.
    if (strstr(args_passed, "--lib") == nullptr) {
        if (strstr(args_passed, "--cli") == nullptr) {
            update_roll_logfile();
            upd_upglog_only(UPD_D("*** pelvane logfile created by %s. ***", "update"));
        }
        log_init(1);
    }

    upd_request rq;
    for (int i = 1; i < argc; i++) {
        // The words after --lib become the request: "update --lib shutdown_node 3" passes 2 words
        // starting at "shutdown_node". The mask turns a result of -1 into 255.
        if (strcmp(argv[i], "--lib") == 0)
            update_exit(run_lib(argc - i - 1, argv + i + 1) & 0xff);
        i = upd_option(argc, argv, i, &rq);
    }

    upd_checks(rq);
    if (local && !rq.initial && !from_cli)
        confirm_option_if_tty("--local");
    if (is_preload && !from_cli)
        confirm_option_if_tty("--preload");
    // Registered only now, so help, refusals and --lib calls end without the closing lines.
    atexit(goodbye);
    check_only_one_update();
    upd_logged(UPD_D("Start: %s.", args_passed));
    upd_make_workdir();
    upd_contact_halvex(rq);
    do_dots = isatty(STDIN_FILENO) || from_cli;
    std::string wrapper = upd_path(UPD_WRAPPER_LOG);
    // A failed rollover is reported but does not stop the update.
    if (logmgr_check_logrollover(wrapper.c_str(), 0, UPD_WRAPPER_ROLL) < 0)
        upd_reported(UPD_O("OUT_ROLLFAILURE"));
    // The kit is null here for a revert.
    do_update(rq.kit);
}

} // extern "C"
