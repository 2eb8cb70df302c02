// A reconfiguration requested by a peer never ends the daemon: libopts
// ends the process on help, more-help, version and save-opts and on an
// argument error, so such options are refused by name, and the rest is
// processed first in a forked child; only a clean processing there is
// applied here.  A refusal is logged and keeps the configuration.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "hulmad_conf.h"
#include "hulmad_opts.h"
#include "hulmad_start.h"
#include "qor_node_utils.h"

namespace {

constexpr int dry_run_ok = 42;

/* The long option that an argument names (a unique prefix accepted, as
 * libopts accepts it), or NULL. */
const char *named_option(std::string_view arg)
{
    if (arg.size() < 3 || arg.substr(0, 2) != "--")
        return nullptr;
    std::string_view name =
        arg.substr(2, arg.find('=') == std::string_view::npos ? std::string_view::npos : arg.find('=') - 2);
    const char *found = nullptr;
    for (int i = 0; i < hulmadOptions.optCt; i++) {
        std::string_view opt = hulmadOptions.pOptDesc[i].pz_Name;
        if (opt == name)
            return hulmadOptions.pOptDesc[i].pz_Name;
        if (opt.substr(0, name.size()) == name)
            found = found == nullptr ? hulmadOptions.pOptDesc[i].pz_Name : "";
    }
    return found != nullptr && *found != '\0' ? found : nullptr;
}

/* An option among the arguments that would end the process, or NULL. */
const char *ending_option(int argc, char **argv)
{
    static const char *const ending[] = {"help", "more-help", "version", "save-opts"};
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++) {
        const char *opt = named_option(argv[i]);
        for (const char *e : ending)
            if (opt != nullptr && strcmp(opt, e) == 0)
                return e;
    }
    return nullptr;
}

/* Processes the options in a child; true when that ended cleanly. */
bool processes_cleanly(int argc, char **argv)
{
    pid_t pid = fork_or_evt(FFORK_RETURN);
    if (pid == 0) {
        optionRestore(&hulmadOptions);
        optionProcess(&hulmadOptions, argc, argv);
        _exit(dry_run_ok);
    }
    int status = 0;
    if (pid < 0)
        return false;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == dry_run_ok;
}

} // namespace

extern "C" int reconfigure_hulmad(int argc, char **argv)
{
    if (const char *opt = ending_option(argc, argv)) {
        log_message(1, "Reconfiguration refused: --%s would end the daemon; configuration kept\n", opt);
        return -1;
    }
    if (!processes_cleanly(argc, argv)) {
        log_message(1, "Reconfiguration refused: the options do not process; configuration kept\n");
        return -1;
    }
    configure_hulmad(argc, argv);
    return 0;
}
