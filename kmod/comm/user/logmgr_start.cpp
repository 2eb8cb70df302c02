/*
 * Starting with a log file: the set-up of the calling process, the
 * preparation of a child program's log and environment with its start
 * banner, and a child's following of its parent's rollovers.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logmgr_impl.h"
#include "qor_logmgr.h"
#include "qor_print.h"

namespace {

constexpr size_t banner_len = 512;

/* The start-up limit: size less the slack, never below 0. */
qor_u32 startup_limit(qor_u32 size)
{
    // The subtraction is unsigned and would wrap to a huge limit without the test. At a limit of 0
    // any log that is not empty is rolled over.
    return size > LOGMGR_STARTUP_SLACK ? size - LOGMGR_STARTUP_SLACK : 0;
}

// Takes the generation count from the kernel (-1) and writes no rollover stamp (0). A failure is
// only printed, so start-up goes on.
void rollover_at_startup(const char *name)
{
    qor_print("LOGFILEMGR: Rolling over log file at startup for %s\n", name);
    if (!logmgr_rollover_logfile(name, -1, 0))
        qor_print("LOGFILEMGR: Failed rolling over log file %s\n", name);
}

// Appends the banner and then the build line; they are independent, so the second is still tried
// when the first does not fit or cannot be written.
void write_banner(const char *name, const char *pgmname, const char *nodename)
{
    int fd = logmgr::open_regular(name, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) {
        qor_print("LOGFILEMGR: Unable to open file %sError: %s\n", name, strerror(errno));
        return;
    }
    char text[banner_len];
    int n = snprintf(text, sizeof(text),
                     "\n\n\n\n\n"
                     "================================================================================\n"
                     "= LOGFILEMGR: %-54s\n"
                     "================================================================================\n"
                     "\n\n\n\n",
                     pgmname);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(text))
        qor_print("Unable to fit start message string for the program %s\nNot logging start message\n",
                  pgmname);
    else if (qor_write_all(fd, text, static_cast<size_t>(n)) != 0)
        qor_print(
            "Unable to write start message to log file %s error = %s\nNot logging start message for %s\n",
            name, strerror(errno), pgmname);

    n = snprintf(text, sizeof(text), "Node: %s, %s\n\n\n\n", nodename, logmgr_build_ident);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(text))
        qor_print("Unable to fit compile string for the program %s\nNot logging start message\n", pgmname);
    else if (qor_write_all(fd, text, static_cast<size_t>(n)) != 0)
        qor_print(
            "Unable to write compile string to log file %s error = %s\nNot logging compile string message "
            "for %s\n",
            name, strerror(errno), pgmname);
    close(fd);
}

} // namespace

extern "C" {

// Rolls over at once when size is 0; otherwise it publishes name and size in the environment,
// where the monitor thread looks for them, and rolls over only a log above the start-up limit. It
// has to run before logmgr_spawn_monitorthread, which starts nothing without the name. The result
// is 0 even when a rollover fails.
int logmgr_init_logfile(const char *name, qor_u32 size)
{
    if (size == 0) {
        rollover_at_startup(name);
        return 0;
    }
    if (setenv(LOGMGR_FNAME_ENV, name, 1) != 0) {
        qor_print("LOGFILEMGR: Unable to set log file name env : %d.Rolling over the log file at startup..\n",
                  errno);
        rollover_at_startup(name);
        return 0;
    }
    char text[16];
    snprintf(text, sizeof(text), "%u", size);
    if (setenv(LOGMGR_FSIZE_ENV, text, 1) != 0) {
        qor_print("LOGFILEMGR: Unable to set log file size env : %d\n", errno);
        // The monitor uses this same default when it finds no size in the environment.
        size = LOGMGR_DEFAULT_SIZE;
    }
    int rc = logmgr_check_logrollover(name, 0, startup_limit(size));
    if (rc < 0)
        qor_print("LOGFILEMGR: Error when rolling over log file : %d\n", rc);
    return 0;
}

// Prepares the log of a program that is yet to start, so it uses the plain rotation, which leaves
// the caller's own output descriptors alone. The result is the next free index of envarray: a tail
// index of 7 gives entries 7 and 8 and returns 9, or returns 7 when size is 0.
qor_u32 logmgr_initenv_rolloverlogfile(char **envarray, const char *name, const char *pgmname, qor_u32 size,
                                       qor_u32 env_tailindex, const char *nodename)
{
    qor_u32 appended = 0;
    struct stat st;
    bool present = stat(name, &st) == 0;
    if (size != 0) {
        char text[16];
        snprintf(text, sizeof(text), "%u", size);
        qor_envarray_append(envarray, LOGMGR_FNAME_ENV, name, env_tailindex);
        qor_envarray_append(envarray, LOGMGR_FSIZE_ENV, text, env_tailindex + 1);
        appended = 2;
        // st is filled in only when the stat succeeded, so present must be tested first.
        if (present && static_cast<qor_u64>(st.st_size) > startup_limit(size)) {
            qor_print("LOGFILEMGR: Rolling over log file at startup for %s\n", name);
            if (!logmgr_rollover_regfile(name, -1, 0644))
                qor_print("LOGFILEMGR: Error when rolling over log file\n");
        }
    } else if (present) {
        qor_print("LOGFILEMGR: Rolling over log file at startup for %s\n", name);
        if (!logmgr_rollover_regfile(name, -1, 0644))
            qor_print("LOGFILEMGR: Failed rolling over log file %s\n", name);
    }
    // Comes after the rotation so that the banner heads the new file; it also creates a log that
    // did not exist.
    write_banner(name, pgmname, nodename);
    return env_tailindex + appended;
}

void logmgr_check_parent_logrollover(const char *name)
{
    struct stat now, out;
    // The name is briefly absent between the parent's last two renames; the monitor's next round
    // tries again.
    if (stat(name, &now) != 0)
        return;
    // A rename keeps the inode, so after the parent's rollover standard output still refers to L.0
    // while the name leads to a new file. Equal device and inode mean there is nothing to follow.
    if (fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == now.st_dev && out.st_ino == now.st_ino)
        return;
    // Without O_CREAT a log that has just vanished is left for the parent to put in place, and the
    // child keeps its old output.
    int fd = logmgr::open_regular(name, O_WRONLY | O_APPEND, 0);
    if (fd < 0)
        return;
    // Lines still buffered belong to the old log and would land in the new one if flushed after
    // dup2.
    fflush(stdout);
    fflush(stderr);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

} // extern "C"
