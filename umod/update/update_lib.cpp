// The dispatcher of `update --lib`: a kit's update script calls the
// updater back to have things done with the system's own libraries.  Each
// request is matched against one row of the table by its command word and
// its exact number of words (command included); its result becomes the
// program's exit status (the low 8 bits).
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "csu_msg.h"
#include "em_post.h"
#include "qor_ioctl.h"
#include "qor_ipcmsg.h"
#include "qor_mcall.h"
#include "qor_node_utils.h"
#include "update.h"
#include "update_emitters.h"
#include "update_lib.h"

namespace {

constexpr int UPD_MAX_NODE = 7;

/* A signed decimal number by its leading digits (none: 0), kept within
 * 32 bits. */
int upd_lib_number(const char *text)
{
    long long v = strtoll(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

int upd_lib_event(char **argv)
{
    do_emit_software_update_event(argv[1]);
    return 0;
}

int upd_lib_append(char **argv)
{
    for (int i = 1; i <= 3; i++) {
        if (!upd_history_text_fits(argv[i])) {
            upd_reported(UPD_E("ERR_LIBINVOPT"));
            return 1;
        }
    }
    return lib_append_pr_entry(argv[1], argv[2], argv[3], upd_lib_number(argv[4]),
                               static_cast<time_t>(upd_lib_number(argv[5])));
}

int upd_lib_shutdown_halvex(char **argv)
{
    return lib_shutdown_halvex(upd_lib_number(argv[1]), upd_lib_number(argv[2]));
}

int upd_lib_prep_update(char **)
{
    return 0;
}

int upd_lib_shutdown_node(char **argv)
{
    return lib_shutdown_node(upd_lib_number(argv[1]), 0);
}

int upd_lib_shutdown_node_switchroot(char **argv)
{
    return lib_shutdown_node(upd_lib_number(argv[1]), 1);
}

/* The bare number for the script to read, then the record in the upgrade log. */
void upd_version_report(int version, const char *key)
{
    upd_bare_screen(UPD_O("OUT_VERSIONNUM", version));
    if (key != nullptr)
        upd_upglog_only(UPD_O(key, version));
    else
        upd_upglog_only(UPD_D("Kernel version of old is %d", version));
}

int upd_lib_mcall_version(char **)
{
    upd_version_report(UPD_MCALL_VERSION, "OUT_MCVERSIONNUM");
    return 0;
}

int upd_lib_ioctl_version(char **)
{
    upd_version_report(UPD_IOCTL_VERSION, "OUT_IOCTVERSIONNUM");
    return 0;
}

int upd_lib_kernelint_version(char **)
{
    upd_version_report(UPD_KERNELINT_VERSION, nullptr);
    return 0;
}

int upd_lib_is_halvex_up(char **)
{
    return static_cast<int>(qoropen_sys(1));
}

int upd_lib_run_on_node(int argc, char **argv)
{
    int node = upd_lib_number(argv[1]);
    if (node < 0 || node > UPD_MAX_NODE)
        return -1;
    std::string command;
    for (int i = 2; i < argc; i++)
        command += (i > 2 ? " " : "") + std::string(argv[i]);
    char *output = nullptr;
    int r = system_on_node(command.c_str(), static_cast<node_t>(node), &output);
    if (output != nullptr) {
        fputs(output, stdout);
        fflush(stdout);
        free(output);
    }
    return r;
}

struct upd_lib_command {
    const char *name;
    int words;
    int (*run)(char **argv);
};

const upd_lib_command upd_lib_commands[] = {
    {"update_event", 2, upd_lib_event},
    {"append_pr_entry", 6, upd_lib_append},
    {"shutdown_halvex", 3, upd_lib_shutdown_halvex},
    {"mc_prep_update", 1, upd_lib_prep_update},
    {"shutdown_node", 2, upd_lib_shutdown_node},
    {"shutdown_node_switchroot", 2, upd_lib_shutdown_node_switchroot},
    {"mcall_version", 1, upd_lib_mcall_version},
    {"ioctl_version", 1, upd_lib_ioctl_version},
    {"kernelint_version", 1, upd_lib_kernelint_version},
    {"is_halvex_up", 1, upd_lib_is_halvex_up},
};

} // namespace

extern "C" int run_lib(int argc, char **argv)
{
    if (!sc_open_try()) {
        upd_reported(UPD_E("ERR_LIBLOOKUPFAIL"));
        return 1;
    }
    em_init();
    get_ph();
    if (argc >= 2 && strcmp(argv[0], "run_on_node") == 0)
        return upd_lib_run_on_node(argc, argv);
    for (const upd_lib_command &c : upd_lib_commands)
        if (argc == c.words && strcmp(argv[0], c.name) == 0)
            return c.run(argv);
    upd_reported(UPD_E("ERR_LIBINVOPT"));
    return 1;
}
