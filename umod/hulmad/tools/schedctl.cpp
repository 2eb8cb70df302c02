/*
 * schedctl: the task scheduler's calls from any node, every reply field
 * printed.
 *
 *   schedctl [--as USER] create NAME "SCHEDULE" COMMAND... [--once] [--no-alert] [--system]
 *   schedctl [--as USER] remove|pause|resume NAME [--system]
 *   schedctl [--as USER] set NAME [--name NEW] [--sched "SCHEDULE"] [--no-alert 0|1]
 *   schedctl list [START END] [--by-name]      (seconds since the epoch)
 *   schedctl commands | burst "SCHEDULE" [REPLACED] [--once] | run
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hulmad_sched.h"
#include "qor_ioctl.h"
#include "qor_mcall.h"
#include "qor_node_utils.h"

namespace {

// flags is a flat list in which an option's value directly follows its name: "set t --name x"
// leaves "--name", "x" there and "set", "t" in words.
struct args {
    std::string caller = "admin";
    std::vector<std::string> words;
    std::vector<std::string> flags;
    // Returns the entry behind the name. The loop stops one short of the end so that this entry
    // exists. An option given with an empty value looks the same as one not given.
    std::string opt(const char *name) const
    {
        for (size_t i = 0; i + 1 < flags.size(); ++i)
            if (flags[i] == name)
                return flags[i + 1];
        return "";
    }
    bool has(const char *name) const
    {
        for (const auto &f : flags)
            if (f == name)
                return true;
        return false;
    }
};

int usage()
{
    fprintf(
        stderr,
        "usage: schedctl [--as USER] create NAME SCHEDULE COMMAND... [--once] [--no-alert] [--system]\n"
        "       schedctl [--as USER] remove|pause|resume NAME [--system]\n"
        "       schedctl [--as USER] set NAME [--name NEW] [--sched SCHEDULE] [--no-alert 0|1]\n"
        "       schedctl list [START END] [--by-name] | commands | burst SCHEDULE [REPLACED] [--once] | run\n");
    return 2;
}

// Cuts the text to room - 1 characters and terminates it, so no field is overrun. The text goes
// through "%s" so that a percent sign in a name or command is not read as a format.
void put(char *dst, size_t room, const std::string &s)
{
    snprintf(dst, room, "%s", s.c_str());
}

// Sends one call; prints status and text; the reply stays in *hdr.
status_t send(mcall_t **hdr)
{
    status_t st = qorcall(hdr);
    printf("status: %d\n", st);
    if (st != TE_PASS)
        printf("error: %.*s\n", (int)strnlen((*hdr)->mc_ertxt, sizeof((*hdr)->mc_ertxt)), (*hdr)->mc_ertxt);
    return st;
}

// Makes each request of this tool, so that the user from --as, or "admin", is set in all of them.
// The caller sends the result through its address and frees what the pointer holds afterwards.
mcall_t *alloc(qor_u32 op, size_t size, const args &a)
{
    auto *hdr = static_cast<mcall_t *>(mcall_alloc(op, size));
    put(hdr->mc_callerid, sizeof hdr->mc_callerid, a.caller);
    return hdr;
}

// The precisions bound each text to that many bytes, so a field filled to its end without a NUL is
// not read beyond it. The five schedule parts are printed in the order minute, hour, day of month,
// month, day of week.
void print_task(const sched_task_t &t)
{
    printf(
        "task %u name=%.128s file=%u paused=%u run_once=%u system=%u hidden=%u no_alert=%u next=%u user=%.128s "
        "schedule=\"%.128s %.128s %.128s %.128s %.128s\" command=%.1024s\n",
        t.sc_id, t.sc_name, t.sc_file, t.sc_paused, t.sc_run_once, t.sc_system_task, t.sc_hidden,
        t.sc_no_alert, t.sc_next_run_time, t.sc_user, t.sc_minute_sched, t.sc_hour_sched, t.sc_dom_sched,
        t.sc_month_sched, t.sc_dow_sched, t.sc_filename);
}

// Shared by remove, pause and resume, which differ in the operation code alone. They use the
// layout of a create request, with just the name and the system mark filled in.
int by_name(qor_u32 op, const args &a)
{
    if (a.words.size() != 2)
        return usage();
    mcall_t *hdr = alloc(op, sizeof(sched_create_t), a);
    auto *r = reinterpret_cast<sched_create_t *>(hdr);
    put(r->sched_create_name, sizeof r->sched_create_name, a.words[1]);
    r->sched_create_system_sched = a.has("--system");
    status_t st = send(&hdr);
    mcall_free(hdr);
    return st == TE_PASS ? 0 : 1;
}

// Needs at least the command word, NAME, SCHEDULE and one word of COMMAND. SCHEDULE is a single
// word here, so the shell must be given it in quotes.
int create(const args &a)
{
    if (a.words.size() < 4)
        return usage();
    std::string cmd;
    // Joins the words from index 3 on with single spaces: "volume" and "show" become "volume
    // show". The space is put before each word but the first, so none is left at the end.
    for (size_t i = 3; i < a.words.size(); ++i)
        cmd += (i > 3 ? " " : "") + a.words[i];
    mcall_t *hdr = alloc(MCSCHED_CREATE, sizeof(sched_create_t), a);
    auto *r = reinterpret_cast<sched_create_t *>(hdr);
    put(r->sched_create_name, sizeof r->sched_create_name, a.words[1]);
    put(r->sched_create_task_schedule, sizeof r->sched_create_task_schedule, a.words[2]);
    put(r->sched_create_filename, sizeof r->sched_create_filename, cmd);
    r->sched_create_run_once = a.has("--once");
    r->sched_create_no_alert = a.has("--no-alert");
    r->sched_create_system_sched = a.has("--system");
    status_t st = send(&hdr);
    mcall_free(hdr);
    return st == TE_PASS ? 0 : 1;
}

int set(const args &a)
{
    if (a.words.size() != 2)
        return usage();
    mcall_t *hdr = alloc(MCSCHED_SET, sizeof(sched_set_t), a);
    auto *r = reinterpret_cast<sched_set_t *>(hdr);
    put(r->sched_set_name, sizeof r->sched_set_name, a.words[1]);
    std::string name = a.opt("--name"), sched = a.opt("--sched"), alert = a.opt("--no-alert");
    // The flag tells whether a new name was given; the name field itself is filled either way,
    // with an empty string if not. The schedule below works alike.
    r->sched_set_new_name_flag = !name.empty();
    put(r->sched_set_new_name, sizeof r->sched_set_new_name, name);
    r->sched_set_new_sched = !sched.empty();
    put(r->sched_set_new_schedule, sizeof r->sched_set_new_schedule, sched);
    // 2 is sent when --no-alert is not given, which keeps that case apart from an explicit 0 or 1.
    r->sched_set_no_alert = alert.empty() ? 2 : (qor_u8)atoi(alert.c_str());
    status_t st = send(&hdr);
    mcall_free(hdr);
    return st == TE_PASS ? 0 : 1;
}

int list(const args &a)
{
    // Either no window or both ends of it: START without END makes two words and is refused.
    if (a.words.size() != 1 && a.words.size() != 3)
        return usage();
    mcall_t *hdr = alloc(MCSCHED_GET, sizeof(show_sched_task_t), a);
    auto *r = reinterpret_cast<show_sched_task_t *>(hdr);
    if (a.words.size() == 3) {
        r->show_window_start = (time_t)strtoll(a.words[1].c_str(), nullptr, 0);
        r->show_window_end = (time_t)strtoll(a.words[2].c_str(), nullptr, 0);
    }
    // This field has two uses: in the request it selects the listing, 2 for --by-name and 0
    // otherwise, and in the reply it is the number of tasks.
    r->showtask_count = a.has("--by-name") ? 2 : 0;
    status_t st = send(&hdr);
    if (st == TE_PASS) {
        // Taken from hdr again, because send may have changed the pointer and r still refers to
        // the request.
        const auto *s = reinterpret_cast<const show_sched_task_t *>(hdr);
        printf("count: %u\n", s->showtask_count);
        for (qor_u32 i = 0; i < s->showtask_count; ++i) {
            // The copy gives print_task a properly aligned struct wherever the element lies in the
            // reply.
            sched_task_t t;
            memcpy(&t, &s->showtask_tasks[i], sizeof t);
            print_task(t);
        }
    }
    mcall_free(hdr);
    return st == TE_PASS ? 0 : 1;
}

int commands(const args &a)
{
    mcall_t *hdr = alloc(MCSCHED_SHOWCOMMANDS, sizeof(sched_commands_t), a);
    status_t st = send(&hdr);
    if (st == TE_PASS) {
        const auto *c = reinterpret_cast<const sched_commands_t *>(hdr);
        printf("count: %u\n", c->show_cmd_count);
        for (qor_u32 i = 0; i < c->show_cmd_count; ++i)
            printf("%.128s\n", c->show_cmd_name[i]);
    }
    mcall_free(hdr);
    return st == TE_PASS ? 0 : 1;
}

int burst(const args &a)
{
    if (a.words.size() < 2 || a.words.size() > 3)
        return usage();
    mcall_t *hdr = alloc(MCSCHED_DETECTBURST, sizeof(sched_detectburst_t), a);
    auto *r = reinterpret_cast<sched_detectburst_t *>(hdr);
    put(r->sched_detectburst_task_schedule, sizeof r->sched_detectburst_task_schedule, a.words[1]);
    // REPLACED is optional; without it the name field is left as the allocation made it.
    if (a.words.size() == 3)
        put(r->sched_detectburst_set_name, sizeof r->sched_detectburst_set_name, a.words[2]);
    r->sched_detectburst_run_once = a.has("--once");
    status_t st = send(&hdr);
    if (st == TE_PASS) {
        const auto *d = reinterpret_cast<const sched_detectburst_t *>(hdr);
        printf("burst_detected: %u\nburst_time: %lld\nmax_sched_burst_hw_dep: %u\nmax_sched_burst_win: %u\n",
               d->sched_burst_detected, (long long)d->sched_burst_time, d->sched_max_sched_burst_hw_dep,
               d->sched_max_sched_burst_win);
    }
    mcall_free(hdr);
    return st == TE_PASS ? 0 : 1;
}

// Prints the reply's fields whatever havetask says, so look at that value before relying on the
// others.
int run(const args &a)
{
    mcall_t *hdr = alloc(MCSCHED_RUN, sizeof(sched_get_t), a);
    status_t st = send(&hdr);
    if (st == TE_PASS) {
        const auto *g = reinterpret_cast<const sched_get_t *>(hdr);
        printf(
            "havetask: %u\nfile: %u\ncommand: %.1024s\nuser: %.128s\nname: %.128s\nsystem: %u\nno_alert: %u\n",
            g->sched_get_havetask, g->sched_get_file, g->sched_get_file_name, g->sched_get_user,
            g->sched_get_name, g->sched_get_system_task, g->sched_get_no_alert);
    }
    mcall_free(hdr);
    return st == TE_PASS ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    args a;
    for (int i = 1; i < argc; ++i) {
        std::string w = argv[i];
        // --as is taken out wherever it stands, so it reaches neither words nor flags, and the
        // command is still words[0].
        if (w == "--as" && i + 1 < argc)
            a.caller = argv[++i];
        else if ((w == "--name" || w == "--sched" || w == "--no-alert") && i + 1 < argc &&
                 !(w == "--no-alert" && a.words.size() > 0 && a.words[0] == "create")) {
            // These options bring a value, except that --no-alert stands alone for create: "set t
            // --no-alert 1" stores two entries, "create ... --no-alert" one. The test looks at
            // words[0], so the command word must come before --no-alert.
            a.flags.push_back(w);
            a.flags.push_back(argv[++i]);
        } else if (w.rfind("--", 0) == 0)
            a.flags.push_back(w);
        else
            a.words.push_back(w);
    }
    if (a.words.empty())
        return usage();
    // The connection must be open before a command runs. Word counts are checked later, inside the
    // commands, but before they allocate a request.
    sc_open();
    log_message_init();
    if (qoropen_sys(0) != TE_PASS) {
        printf("schedctl: cannot open a connection\n");
        return 1;
    }
    const std::string &c = a.words[0];
    if (c == "create")
        return create(a);
    if (c == "remove")
        return by_name(MCSCHED_REMOVE, a);
    if (c == "pause")
        return by_name(MCSCHED_PAUSE, a);
    if (c == "resume")
        return by_name(MCSCHED_RESUME, a);
    if (c == "set")
        return set(a);
    if (c == "list")
        return list(a);
    if (c == "commands")
        return commands(a);
    if (c == "burst")
        return burst(a);
    if (c == "run")
        return run(a);
    return usage();
}
