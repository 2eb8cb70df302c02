// The package checksum verifier: one installed package about every 55
// minutes, a full check after each boot and after a detected corruption.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hulmad_emitters.h"
#include "hulmad_fs.h"
#include "hulmad_monitor.h"
#include "qor_clus.h"
#include "qor_node_root.h"
#include "qor_print.h"

namespace {

// Runs debsums on the node and turns its output into file-integrity events. debsums_thread does a
// full check when its marker file is absent, then walks the dpkg -l listing and gives do_debsums
// one package at a time. With a package name, do_debsums just tells whether something unexpected
// turned up; with null it collects the lines and posts a good, bad or very bad event. A nonzero
// result for one package leads to full checks until one returns 0, then to a fresh listing. A 0
// from hm_wait ends the thread.
constexpr unsigned package_wait = 3323;
// In seconds: 7200 is two hours, used after a failed listing and between full checks that still
// find something.
constexpr unsigned retry_wait = 7200;
constexpr unsigned week_wait = 604800;

const char *const expected_wrong_checksum_list[] = {
    "/etc/nsswitch.conf",         "/var/opt/qor/alertfix.cfg", "/var/opt/qor/custfilter.cfg",
    "/var/opt/qor/logfilter.cfg", "/var/opt/qor/spfilter.cfg", "/var/opt/qor/showversion.cfg"};

bool expected_change(const char *line)
{
    // do_debsums does not cut its output at the newlines, so line runs on to the end of the
    // buffer. Comparing just the name's length leaves out whatever follows it.
    for (const char *name : expected_wrong_checksum_list)
        if (strncmp(line, name, strlen(name)) == 0)
            return true;
    return false;
}

bool run_failed(int status)
{
    // Exit code 2 is how debsums reports changed files, so it counts as a completed run like 0.
    // After a signal or another code the output cannot be judged.
    return WIFSIGNALED(status) || !WIFEXITED(status) ||
           (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 2);
}

int exit_code(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a tool of the node at the lowest priority; the output's length
// (without its NUL) and the wait status.
int run_tool(std::vector<std::string> args, std::vector<char> &out, int &status)
{
    std::vector<char *> argv;
    // The pointers lead into args, which is taken by value so that its strings are writable and
    // live until the tool has ended.
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return capture_output(argv.data(), out.data(), static_cast<int>(out.size()), &status, 1) - 1;
}

} // namespace

extern "C" {

void idecheck_run_failure_event(const char *what)
{
    (void)do_emit_ide_fileintegrity_badrun_event(static_cast<unsigned>(cluster_my_node_id()), 65535, 0, 1,
                                                 what);
}

int do_debsums(const char *package)
{
    unsigned node = static_cast<unsigned>(cluster_my_node_id());
    // With this file present no tool runs and no event is posted, not even the good one; callers
    // see the same 0 as for matching checksums.
    if (qor_node_path_exists("/var/opt/qor/touchfiles/allow_bad_checksums"))
        return 0;
    std::vector<std::string> args = {qor_node_file("/usr/bin/debsums"), "-c"};
    if (package != nullptr)
        args.emplace_back(package);
    // Zero-filled, so the line loop ends at once if nothing was written to it.
    std::vector<char> out(DEBSUMS_OUTPUT_MAX);
    int status = 0;
    (void)run_tool(args, out, status);
    if (run_failed(status)) {
        qor_print("Error running debsums (%d):\n%s\n", exit_code(status), out.data());
        std::string what = package != nullptr ? std::string("debsums -c ") + package : "debsums -c";
        idecheck_run_failure_event(what.c_str());
        // Callers cannot tell this 1 from a bad checksum: a failed run for one package also starts
        // the full checks, and a failed full check is repeated.
        return 1;
    }
    char list[FILELIST_LEN] = "";
    size_t used = 0;
    int count = 0;
    int partial = 0;
    for (char *line = out.data(); *line != '\0';) {
        char *end = strchr(line, '\n');
        size_t len = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
        char *next = end != nullptr ? end + 1 : line + len;
        if (len > 0 && !expected_change(line)) {
            // The first unexpected line settles it for one package. No event is posted here; the
            // full check that the thread starts next does that.
            if (package != nullptr) {
                qor_print("Saw corruption in package %s - forcing complete debsums.\n", package);
                return 1;
            }
            count++;
            // The 2 covers the separating blank and the NUL: with 50 bytes used, a line of 10
            // needs 62. A line that does not fit is still counted, and a shorter one after it may
            // still be added.
            if (used + len + 2 <= sizeof list) {
                if (used > 0)
                    list[used++] = ' ';
                memcpy(list + used, line, len);
                used += len;
                list[used] = '\0';
            } else {
                partial = 1;
            }
        }
        line = next;
    }
    if (package != nullptr)
        return 0;
    if (count > 0) {
        qor_print("Posting alert regarding %d bad checksums\n", count);
        if (partial)
            (void)do_emit_ide_fileintegrity_very_bad_event(node, static_cast<unsigned>(count), 1, 0, list);
        else
            (void)do_emit_ide_fileintegrity_bad_event(node, static_cast<unsigned>(count), 0, 0, list);
    } else {
        qor_print("Autofixing alert regarding bad checksums\n");
        (void)do_emit_ide_fileintegrity_good_event(node, 0, 0, 0, "");
    }
    return count;
}

int debsums_thread(void *)
{
    std::string marker = qor_node_file("/tmp/.debsums_has_run");
    if (access(marker.c_str(), F_OK) != 0) {
        // Made before the check, so a daemon restarted while the file exists does not repeat it.
        // If it cannot be made, the check runs all the same.
        int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
        (void)do_debsums(nullptr);
    }
    // Apart from the buffer in do_debsums, so the listing stays intact while its packages are
    // checked.
    std::vector<char> out(DPKG_OUTPUT_MAX);
    for (;;) {
        int status = 0;
        int len = run_tool({qor_node_file("/usr/bin/dpkg"), "-l"}, out, status);
        // A full buffer first: the cut-off tool ends on a broken pipe.
        if (len >= DPKG_OUTPUT_MAX - 1) {
            // Another try would fill the same buffer again, so the thread ends here instead of
            // waiting.
            idecheck_run_failure_event("debsumbs_thread bufsize is too small and must be increased");
            return 0;
        }
        if (WIFSIGNALED(status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            qor_print("Error running dpkg -l (%d):\n%s\n", exit_code(status), out.data());
            idecheck_run_failure_event("dpkg -l");
            if (hm_wait(retry_wait) == 0)
                return 0;
            continue;
        }
        bool relist = false;
        for (char *line = out.data(); *line != '\0' && !relist;) {
            char *end = strchr(line, '\n');
            // Ends the string at this line, so that the search for the blank cannot run into the
            // next one.
            if (end != nullptr)
                *end = '\0';
            char *next = end != nullptr ? end + 1 : line + strlen(line);
            // "ii  name  version ..."; a line without a blank after the name is skipped.
            if (strncmp(line, "ii", 2) == 0 && strlen(line) > 4) {
                char *blank = strchr(line + 4, ' ');
                if (blank != nullptr && blank > line + 4) {
                    // For "ii  bash  5.2" the name starts at offset 4 and the blank is at 8, which
                    // gives "bash".
                    std::string pkg(line + 4, blank);
                    if (do_debsums(pkg.c_str()) == 0) {
                        if (hm_wait(package_wait) == 0)
                            return 0;
                    } else {
                        // The remaining packages wait until a full check returns 0. After a
                        // further week the listing is old, so relist drops it and the outer loop
                        // fetches a new one.
                        while (do_debsums(nullptr) != 0)
                            if (hm_wait(retry_wait) == 0)
                                return 0;
                        if (hm_wait(week_wait) == 0)
                            return 0;
                        relist = true;
                    }
                }
            }
            line = next;
        }
    }
}

} // extern "C"
