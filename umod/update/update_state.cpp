// The updater's process-wide state, its build identity and its two
// summaries.
#include "update.h"

#ifndef UPD_BUILD_VERSION
// Used only when the build has not defined the macro; an override must expand to a string literal,
// because it initialises a char array below.
#define UPD_BUILD_VERSION "3.3.1.228"
#endif
#ifndef UPD_BUILD_BUILDER
#define UPD_BUILD_BUILDER "release"
#endif
#ifndef UPD_BUILD_KIND
#define UPD_BUILD_KIND "release format"
#endif

extern "C" {

char args_passed[UPD_ARGS_LEN];
// run_update_script points slot 0 at the script's path, then joins the entries with spaces,
// unquoted, into one shell command. Later slots must therefore hold text the shell takes
// literally.
char *update_script_argv[UPD_SCRIPT_ARGV];
// Starts at 1 because slot 0 is reserved for the path: with no options added, the command is just
// the path and " 2>&1".
int update_script_argc = 1;
int nohalvex;
int local;
int from_cli;
int is_preload;
int use_log = 1;
int mangler_isup;
int do_dots;
int expeditionmask = -1;
FILE *logfile;
// Overwritten by run_update_script for each line of script output. That copy has no bound of its
// own, so UPD_MSG_LEN must not be smaller than UPD_LINE_LEN.
char msgstring[UPD_MSG_LEN];
char msgbuff[UPD_MSG_LEN];

// In C++ a const at this scope has internal linkage even inside extern "C" braces, so other files
// can link to these constants only if an extern declaration precedes them.
const char update_version[] = UPD_BUILD_VERSION;
const char update_builder[] = UPD_BUILD_BUILDER;
const char update_build_kind[] = UPD_BUILD_KIND;

const char update_help[] =
    "Usage: update [options]\n"
    "  --help            Show this summary.\n"
    "  --file file       Install the software kit in file.\n"
    "  --revert          Revert to the previous software.\n"
    "  --local           Update this node only.\n"
    "  --nohalvex        Do not contact the system manager. Warning: used after the\n"
    "                    system manager has started, it puts all logical disks and\n"
    "                    virtual volumes into the need-check state.\n"
    "  --noreboot        Do not reboot (development use).\n"
    "  --retain-root     Update the current root partition, partitions are not swapped.\n"
    "  --getversion      Show the version of a package instead of installing it.\n"
    "  --version         Show the version of this program.\n"
    "  --cli             Started by the command-line interface.\n"
    "  --initial         Required on the first install, implies --retain-root.\n"
    "  --preload         Install on the alternate root partition without switching\n"
    "                    to it, implies --noreboot.\n"
    "  --nobootdskcheck  Allow the upgrade although boot volumes are degraded.\n";

// Kept apart from update_help, which does not mention --lib.
const char update_libhelp[] =
    "Usage: update --lib command [arguments]\n"
    "  update_event <version>        Post the software-update event.\n"
    "  append_pr_entry <pkgname> <version> <releaseversion> <do_pivot> <time>\n"
    "                                Add an entry to the update history.\n"
    "  shutdown_halvex <old_tocver> <tocver>\n"
    "                                Shut the system down through the system manager\n"
    "                                (the old version is used only for output).\n"
    "  shutdown_node <nodenum>       Shut one node down.\n"
    "  mcall_version                 Show the management-call version.\n"
    "  ioctl_version                 Show the ioctl version.\n"
    "  is_halvex_up                  Exit with 0 when the system manager answers,\n"
    "                                with the failure code otherwise.\n"
    "  kernelint_version             Show the kernel interface version.\n";

} // extern "C"
