/*
 * Private helpers of kit extraction: the members check of a kit and the
 * tar runs by argument vector.
 */
#pragma once

#include <string>
#include <vector>

struct upd_kit_fault {
    std::string member; /* the member refused ("" when the archive is unreadable) */
    std::string why;
};

/* Reads every member of kit, and of its member inner (nullptr: none).
 * 0 when extracting it writes only beneath the work directory; 1 refused,
 * -1 unreadable, with the fault. */
int upd_kit_check(const char *kit, const char *inner, upd_kit_fault *fault);

/* Runs the commands as one pipeline (each one's output into the next
 * one's input, the first reading /dev/null), without a shell.  The last
 * command's output, and every command's standard error when join_err is
 * set, come back line by line to on_line (lines of up to 4095 bytes).
 * Returns the last command's wait status, or -1 when it could not start. */
int upd_pipeline(const std::vector<std::vector<std::string>> &cmds, bool join_err,
                 void (*on_line)(const char *line, void *ctx), void *ctx);
