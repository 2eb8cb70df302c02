// The updater's three places to speak: the upgrade log (libmsg writes it),
// the screen, and the wrapper log, a plain journal of the run opened at
// its first use with libmsg's checked open.  One function per route over
// csu_record_msg; texts handed to the wrapper log are written as data,
// never as a format.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "csu_msg.h"
#include "qor_logmgr.h"
#include "qor_write.h"
#include "update.h"
#include "update_seam.h"

namespace {

constexpr mode_t UPD_WRAPPER_MODE = 0644;
constexpr mode_t UPD_FALLBACK_MODE = 0600; /* in a world-writable folder */
constexpr mode_t UPD_UPGRADE_MODE = 0644;

bool upd_log_tried = false;

/* Opens the wrapper log, else the fallback; false when neither opens. */
bool upd_open_wrapper(void)
{
    std::string paths[2] = {upd_path(UPD_WRAPPER_LOG), upd_path(UPD_FALLBACK_LOG)};
    mode_t modes[2] = {UPD_WRAPPER_MODE, UPD_FALLBACK_MODE};
    int err = 0;
    for (int i = 0; i < 2; i++) {
        int fd = csu_open_log(paths[i].c_str(), modes[i]);
        if (fd < 0) {
            err = errno;
            continue;
        }
        logfile = fdopen(fd, "a");
        if (logfile != nullptr)
            return true;
        err = errno;
        close(fd);
    }
    use_log = 0;
    upd_shown(UPD_D("Unable to create log file (%s), proceeding without logging.", strerror(err)));
    return false;
}

/* Opens the wrapper log once; true when it is open. */
bool upd_wrapper_open(void)
{
    if (logfile != nullptr)
        return true;
    if (!use_log || upd_log_tried)
        return false;
    upd_log_tried = true;
    return upd_open_wrapper();
}

void upd_header(void)
{
    for (int i = 0; i < 5; i++)
        upd_wrapper_only(UPD_O("OUT_WHITESPACE1"));
    upd_wrapper_only(UPD_O("OUT_SEPARATOR1"));
    upd_logged(UPD_D("= CMD: %-62s pid: %4ld =", args_passed, static_cast<long>(getpid())));
    upd_wrapper_only(UPD_O("OUT_SEPARATOR1"));
    for (int i = 0; i < 2; i++)
        upd_wrapper_only(UPD_O("OUT_WHITESPACE1"));
    upd_wrapper_only(UPD_D("%s by: %s in %s", update_version, update_builder, update_build_kind));
}

} // namespace

extern "C" {

void log_init(int writeheader)
{
    if (logfile != nullptr || !use_log)
        return;
    if (!upd_wrapper_open())
        return;
    if (writeheader) {
        setvbuf(logfile, nullptr, _IONBF, 0);
        upd_header();
    }
}

void updtlog_message(const char *text)
{
    if (text == nullptr || !use_log || !upd_wrapper_open())
        return;
    fflush(logfile);
    (void)qor_write_all(fileno(logfile), text, strlen(text));
}

void ulog_message_logonly(const char *text)
{
    updtlog_message(text);
}

void ulog_message(const char *text)
{
    fputs(text, stdout);
    fflush(stdout);
    updtlog_message(text);
}

void upd_reported(char *line)
{
    csu_record_msg(line, 1, 1, 1, 1, msgbuff);
    updtlog_message(msgbuff);
}

void upd_logged(char *line)
{
    csu_record_msg(line, 1, 1, 0, 1, msgbuff);
    updtlog_message(msgbuff);
}

void upd_shown(char *line)
{
    csu_record_msg(line, 1, 0, 1, 1, msgbuff);
}

void upd_upglog_only(char *line)
{
    csu_record_msg(line, 1, 0, 0, 1, msgbuff);
}

void upd_wrapper_only(char *line)
{
    csu_record_msg(line, 0, 1, 0, 1, msgbuff);
    updtlog_message(msgbuff);
}

void upd_bare_screen(char *line)
{
    csu_record_msg(line, 0, 0, 1, 0, msgbuff);
}

void update_failed(void)
{
    upd_reported(UPD_E("ERR_UPDATEFAILED"));
}

void goodbye(void)
{
    upd_wrapper_only(UPD_O("OUT_SEPARATOR2"));
    upd_wrapper_only(UPD_O("OUT_ENDMESSAGE", static_cast<int>(getpid())));
    upd_wrapper_only(UPD_O("OUT_SEPARATOR2"));
}

void upd_log_close(void)
{
    if (logfile != nullptr)
        fclose(logfile);
    logfile = nullptr;
    upd_log_tried = false;
    use_log = 1;
}

int update_roll_logfile(void)
{
    std::string path = upd_path(UPD_UPGRADE_LOG);
    if (access(path.c_str(), F_OK) != 0)
        return 0;
    return logmgr_rollover_regfile(path.c_str(), UPG_LOGFILE_CNT, UPD_UPGRADE_MODE);
}

} // extern "C"
