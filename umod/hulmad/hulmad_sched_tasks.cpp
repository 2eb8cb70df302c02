/*
 * The scheduler's task list, its limits and start-up, what may be
 * scheduled, and the calls that create, remove, change, list and test
 * tasks.  Everything here is guarded by sched_mutex.
 */
#include "hulmad_sched.h"

#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "hulmad_mcall.h"
#include "hulmad_sched_emitters.h"
#include "qor_clus.h"
#include "qor_mcall_server.h"
#include "qor_node_root.h"
#include "qor_node_utils.h"
#include "hulmad_start.h"

// Keeps the scheduled tasks in three places that have to agree: the list headed by sched_info, the
// scheduler table that outlives a restart, and the run queue. The calls check the request length,
// take sched_mutex and leave the work to a _locked helper, which puts the reason for a refusal
// into the header's error text. A change is undone in the places already touched when a later one
// refuses it. Until a real count replaces SCHED_NOT_LOADED, creating, removing, listing and burst
// testing are refused.
qor_mutex_t sched_mutex = QOR_MUTEX_INITIALIZER;
sched_task_t *sched_info;
// SCHED_NOT_LOADED is a marker and not a count, so test it with loaded() before using the number.
qor_u32 num_sched_tasks = SCHED_NOT_LOADED;
// One above the highest id seen so far.
qor_u32 sched_next_id;
qor_u32 sched_upgrade_ongoing;
// Stays 0 until sched_set_max_schedules finds a limit, and a limit of 0 makes every create fail.
qor_u32 max_sched_hw_dep;

// sysinfo gives the memory in blocks of mem_unit bytes, hence the product; a unit of 0 counts as
// 1. Being a pointer, the probe can be replaced.
int (*sched_memsize_fn)(qor_u64 *bytes) = [](qor_u64 *bytes) {
    struct sysinfo si;
    if (sysinfo(&si) != 0)
        return -1;
    *bytes = (qor_u64)si.totalram * (si.mem_unit > 1 ? si.mem_unit : 1);
    return 0;
};

namespace {

constexpr qor_u64 GiB = 1ull << 30;
struct memsize_vs_max_scheds_t {
    qor_u64 mem_threshold;
    qor_u32 max_scheds;
};
// Must stay sorted by rising threshold, because the first row that is large enough wins.
const memsize_vs_max_scheds_t memsize_vs_max_scheds[] = {
    {4 * GiB, 250},  {8 * GiB, 375},  {16 * GiB, 500},  {32 * GiB, 500},
    {64 * GiB, 500}, {96 * GiB, 500}, {192 * GiB, 500},
};

// A text field of a request or record, cut at its size.
template <size_t N>
void field_text(char (&dst)[N], const char *src, size_t src_len)
{
    // The search for the end stops at src_len, so the source needs no terminator. At most N - 1
    // characters are kept, which leaves room for the one added here.
    size_t n = strnlen(src, src_len);
    if (n > N - 1)
        n = N - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// The extra byte lets a caller id that fills its whole field keep its last character.
void caller_of(const mcall_t *hdr, char (&caller)[MC_CALLERID_LEN + 1])
{
    field_text(caller, hdr->mc_callerid, MC_CALLERID_LEN);
}

#define is_service_user sched_service_user
#define ertxt           sched_ertxt

bool loaded()
{
    return num_sched_tasks != SCHED_NOT_LOADED;
}

// The five fields of a schedule string; false when fewer.
bool split_schedule(const char *text, size_t len, sched_task_t *task)
{
    // For "0 3 * * 1" this gives minute 0, hour 3, any day, any month and weekday 1. The task is
    // written only after all five fields were read, so a short string leaves it untouched. Text
    // after the fifth field is ignored.
    char s[SCHED_SCHEDULE_LEN + 1];
    field_text(s, text, len);
    char f[5][SCHED_FIELD_LEN];
    // The width of 127 leaves one byte for the terminator, so SCHED_FIELD_LEN must not fall below
    // 128.
    if (sscanf(s, "%127s %127s %127s %127s %127s", f[0], f[1], f[2], f[3], f[4]) != 5)
        return false;
    memcpy(task->sc_minute_sched, f[0], SCHED_FIELD_LEN);
    memcpy(task->sc_hour_sched, f[1], SCHED_FIELD_LEN);
    memcpy(task->sc_dom_sched, f[2], SCHED_FIELD_LEN);
    memcpy(task->sc_month_sched, f[3], SCHED_FIELD_LEN);
    memcpy(task->sc_dow_sched, f[4], SCHED_FIELD_LEN);
    return true;
}

// The command line's first word, one leading double quote skipped.
void first_word(const char *command, char (&word)[SCHED_FILENAME_LEN])
{
    // For a command such as "nodestatus -v", with or without the leading quote, the word is
    // nodestatus. The command must be shorter than SCHED_FILENAME_LEN, since the word is copied
    // without a further check.
    const char *p = command;
    while (*p == ' ' || *p == '\t' || *p == '\n')
        ++p;
    if (*p == '"')
        ++p;
    size_t n = strcspn(p, " \t\n");
    memcpy(word, p, n);
    word[n] = '\0';
}

// Accepts letters, digits, dot, underscore and hyphen. The word becomes part of a command line in
// script_on_every_node, so a slash, a blank or a shell character must not get through.
bool plain_file_name(const char *word)
{
    if (*word == '\0')
        return false;
    for (const char *p = word; *p != '\0'; ++p) {
        unsigned char c = (unsigned char)*p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-'))
            return false;
    }
    return true;
}

// Builds the task and puts it at the head of the list. It is not yet queued, stored in the table
// or counted; create_locked does that and frees the task if a step fails.
sched_task_t *sched_add(const mcall_t *hdr, const sched_create_t *req, const char *name, const char *command)
{
    // Zeroed memory means the task starts out active (sc_paused 0) and with an empty schedule.
    auto *t = static_cast<sched_task_t *>(calloc(1, sizeof(sched_task_t)));
    t->sc_id = sched_get_id();
    char word[SCHED_FILENAME_LEN];
    first_word(command, word);
    // 1 marks a script and 0 a cli command; allowed_task has already made sure that the word is
    // exactly one of the two.
    t->sc_file = cli_command(word) ? 0 : 1;
    t->sc_run_once = req->sched_create_run_once;
    t->sc_no_alert = req->sched_create_no_alert;
    t->sc_system_task = is_service_user(hdr) || req->sched_create_system_sched ? 1 : 0;
    field_text(t->sc_user, hdr->mc_callerid, MC_CALLERID_LEN);
    field_text(t->sc_filename, command, SCHED_FILENAME_LEN);
    field_text(t->sc_name, name, SCHED_NAME_LEN);
    t->sc_next = sched_info;
    sched_info = t;
    return t;
}

// Leaves the run queue alone, so a queued task must be taken off it first or the queue would point
// to freed memory.
void free_task(sched_task_t *task)
{
    sched_unlink_task(task);
    free(task);
}

} // namespace

bool sched_service_user(const mcall_t *hdr)
{
    char caller[MC_CALLERID_LEN + 1];
    caller_of(hdr, caller);
    return strcmp(caller, SCHED_SERVICE_USER) == 0;
}

// Sets the text only, cut to the size of the field; the caller still has to return the failing
// status.
void sched_ertxt(mcall_t *hdr, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(hdr->mc_ertxt, sizeof hdr->mc_ertxt, fmt, ap);
    va_end(ap);
}

// Takes the limit from the first row whose threshold is not below the memory found: 6 GiB passes
// the 4 GiB row and gets 375 from the 8 GiB row, while exactly 4 GiB gets 250. Without a matching
// row the limit is 0.
void sched_set_max_schedules(void)
{
    qor_u64 mem = 0;
    if (sched_memsize_fn(&mem) != 0) {
        max_sched_hw_dep = 0;
        printf("Call to sysinfo() failed. Maximum allowed schedules was set to 0.\n");
        return;
    }
    for (const auto &row : memsize_vs_max_scheds) {
        if (row.mem_threshold >= mem) {
            max_sched_hw_dep = row.max_scheds;
            printf("Available control memory = %llu, Maximum allowed schedules = %d\n",
                   (unsigned long long)mem, (int)max_sched_hw_dep);
            return;
        }
    }
    max_sched_hw_dep = 0;
    printf("Did not find a valid control memory size. Maximum allowed schedules was set to 0.\n");
}

// The limits, the mutex and the upgrade flag are set before the thread starts, so the list builder
// finds them ready. The builder runs detached, and calls can therefore arrive before the list is
// complete.
void sched_init(void)
{
    sched_set_max_schedules();
    sched_set_max_sched_burst();
    qor_mutex_init(&sched_mutex);
    struct stat st;
    if (stat(qor_node_file("/online_old").c_str(), &st) == 0) {
        printf("Online upgrade in progress, scheduled tasks will be paused.\n");
        sched_upgrade_ongoing = 1;
    }
    crthread_detached(build_scheduler_list, nullptr, "build_scheduler_list");
}

// The task returned still belongs to the list, so the pointer holds only while sched_mutex is
// held.
sched_task_t *find_task_by_name(const char *name)
{
    for (sched_task_t *t = sched_info; t != nullptr; t = t->sc_next)
        if (strncmp(t->sc_name, name, SCHED_NAME_LEN) == 0)
            return t;
    return nullptr;
}

sched_task_t *find_task_by_id(qor_u32 id)
{
    for (sched_task_t *t = sched_info; t != nullptr; t = t->sc_next)
        if (t->sc_id == id)
            return t;
    return nullptr;
}

// Appends, so tasks keep the order in which they are added, whereas sched_add puts a new one in
// front. The count is left to the caller.
void add_scheduler_list(sched_task_t *task)
{
    task->sc_next = nullptr;
    if (sched_info == nullptr) {
        sched_info = task;
        return;
    }
    sched_task_t *last = sched_info;
    while (last->sc_next != nullptr)
        last = last->sc_next;
    last->sc_next = task;
}

// Neither frees the task nor touches the count or the queue. A task that is not on the list is
// ignored.
void sched_unlink_task(sched_task_t *task)
{
    if (sched_info == task) {
        sched_info = task->sc_next;
        return;
    }
    for (sched_task_t *t = sched_info; t != nullptr; t = t->sc_next) {
        if (t->sc_next == task) {
            t->sc_next = task->sc_next;
            return;
        }
    }
}

// Keeps new ids clear of those in use: with the next id at 5, an id of 7 moves it to 8 and an id
// of 3 changes nothing.
void sched_update_next_id(qor_u32 id)
{
    if (id >= sched_next_id)
        sched_next_id = id + 1;
}

qor_u32 sched_get_id(void)
{
    return sched_next_id++;
}

// Order for qsort over whole task records, by name.
int task_cmp(const void *a, const void *b)
{
    return strncmp(static_cast<const sched_task_t *>(a)->sc_name,
                   static_cast<const sched_task_t *>(b)->sc_name, SCHED_NAME_LEN);
}

int cli_command(const char *word)
{
    for (const char *w : cli_commands)
        if (strcmp(w, word) == 0)
            return 1;
    return 0;
}

// Returns 1 only if every live node has the word as a plain file in the scripts directory that its
// owner may execute.
int script_on_every_node(const char *word)
{
    if (!plain_file_name(word))
        return 0;
    // The fixed text takes 64 characters, so a name of up to 108 fits with the terminator; a
    // longer one is refused rather than cut, as a cut command would look for something else.
    char cmd[173];
    int n = snprintf(cmd, sizeof cmd, "find /opt/qor/scripts/%s -maxdepth 0 -type f -perm -u+x -printf %%f",
                     word);
    if (n < 0 || (size_t)n >= sizeof cmd)
        return 0;
    int alive = 0;
    cluster_t mask = cluster_num_nodes_alive(&alive);
    int found = 0;
    for (int node = 0; node < QOR_CLUS_MAX_NODES; ++node) {
        if (!(mask & (1u << node)))
            continue;
        char *out = nullptr;
        system_on_node(cmd, (node_t)node, &out);
        // find prints the bare file name when all its tests hold, so any other output, such as an
        // error message, does not count as a hit.
        if (out != nullptr && strcmp(out, word) == 0)
            ++found;
        free(out);
    }
    // With 3 live nodes and 2 hits the answer is 0. The test for found > 0 keeps a cluster with no
    // live node from passing as 0 == 0.
    return found > 0 && found == alive ? 1 : 0;
}

// Returns 0 when the command may be scheduled and 1 when not, with the reason in errtext, which
// must hold SCHED_ERRTEXT_LEN bytes. Exactly one of script and cli command has to apply, because
// sc_file can later name only one of them.
int allowed_task(const char *command, char *errtext)
{
    char word[SCHED_FILENAME_LEN];
    first_word(command, word);
    if (word[0] == '\0') {
        snprintf(errtext, SCHED_ERRTEXT_LEN, "A valid scheduled command was not given");
        return 1;
    }
    bool script = script_on_every_node(word) != 0;
    bool cli = cli_command(word) != 0;
    if (!script && !cli) {
        snprintf(errtext, SCHED_ERRTEXT_LEN, "Task %s is not allowed to be scheduled. ", command);
        return 1;
    }
    if (script && cli) {
        snprintf(
            errtext, SCHED_ERRTEXT_LEN,
            "Task %s is not allowed to be scheduled. A scheduled script cannot have the same name as a cli "
            "command.\n",
            command);
        return 1;
    }
    return 0;
}

namespace {

// The checks that change nothing come first. After that the task is listed, queued and stored in
// this order, and a failing step takes back the earlier ones.
status_t create_locked(mcall_t *hdr, const sched_create_t *req, const char *name)
{
    if (!loaded()) {
        ertxt(hdr, "System cannot access scheduled task table\n");
        return TE_FAIL;
    }
    if (sched_upgrade_ongoing) {
        ertxt(hdr, "Cannot create new scheduled task, system is undergoing an online upgrade\n");
        return TE_FAIL;
    }
    // Pause and resume read these two names as commands, so a task called that could not be
    // addressed by itself.
    if (strcmp(name, "upgrade") == 0 || strcmp(name, "all") == 0) {
        ertxt(hdr, "Scheduled task name \"%s\" is a reserved name\n", name);
        return TE_FAIL;
    }
    if (num_sched_tasks >= max_sched_hw_dep) {
        ertxt(hdr, "The maximum number of scheduled tasks, %d, has been reached\n", (int)max_sched_hw_dep);
        return TE_FAIL;
    }
    if (find_task_by_name(name) != nullptr) {
        ertxt(hdr, "Scheduled task name: %s is already in use\n", name);
        return TE_FAIL;
    }
    char command[SCHED_FILENAME_LEN];
    field_text(command, req->sched_create_filename, SCHED_FILENAME_LEN);
    char why[SCHED_ERRTEXT_LEN] = "";
    if (allowed_task(command, why) != 0) {
        // Passed as an argument and not as the format, since the text can contain the client's
        // command and with it a percent sign.
        ertxt(hdr, "%s", why);
        return TE_FAIL;
    }
    sched_task_t *task = sched_add(hdr, req, name, command);
    // Starts as a failure so that a string with fewer than five fields takes the same way out as a
    // schedule that is refused.
    add_priority_t r = {TE_FAIL, 0};
    if (split_schedule(req->sched_create_task_schedule, SCHED_SCHEDULE_LEN, task))
        r = add_task_priority_list(task, why);
    if (r.status != TE_PASS) {
        free_task(task);
        if (why[0] != '\0')
            ertxt(hdr, "Unable to parse schedule for scheduled task: %s\n%s\n", name, why);
        else
            ertxt(hdr, "Unable to parse schedule for scheduled task: %s\n", name);
        return TE_FAIL;
    }
    task->sc_next_run_time = r.runtime;
    if (sched_write_to_pr(task) != 0) {
        // The queue entry points to the task, so it has to go before the task is freed.
        remove_priority_list(task);
        free_task(task);
        ertxt(hdr, "Could not add task %s to scheduler table\n", name);
        return TE_FAIL;
    }
    printf("Added task %s\n", name);
    do_emit_new_scheduled_task_event(name);
    // Counted last, so no failure above has to correct the number. With a limit of 250 the 250th
    // task is accepted at a count of 249 and the next one is refused.
    ++num_sched_tasks;
    return TE_PASS;
}

} // namespace

status_t mcall_sched_create(mcall_t **hdrp)
{
    if (mcall_invlen(*hdrp, sizeof(sched_create_t)))
        return TE_INVALID;
    auto *req = reinterpret_cast<sched_create_t *>(*hdrp);
    char name[SCHED_NAME_LEN];
    field_text(name, req->sched_create_name, SCHED_NAME_LEN);
    qor_mutex_enter(&sched_mutex);
    status_t st = create_locked(*hdrp, req, name);
    qor_mutex_exit(&sched_mutex);
    return st;
}

// The table entry is removed first; if that fails, the list, the queue and the count are still
// unchanged.
status_t mcall_sched_remove(mcall_t **hdrp)
{
    if (mcall_invlen(*hdrp, sizeof(sched_create_t)))
        return TE_INVALID;
    mcall_t *hdr = *hdrp;
    auto *req = reinterpret_cast<sched_create_t *>(hdr);
    char name[SCHED_NAME_LEN];
    field_text(name, req->sched_create_name, SCHED_NAME_LEN);
    qor_mutex_enter(&sched_mutex);
    status_t st = TE_FAIL;
    sched_task_t *task = nullptr;
    if (sched_info == nullptr || !loaded()) {
        ertxt(hdr, "No tasks are scheduled\n");
    } else if ((task = find_task_by_name(name)) == nullptr) {
        ertxt(hdr, "Task %s could not be found\n", name);
    } else if (task->sc_system_task && !is_service_user(hdr) && req->sched_create_system_sched != 1) {
        ertxt(hdr, "Cannot modify system task %s\n", name);
    } else if (sched_remove_pr(task) != 0) {
        ertxt(hdr, "Failed to modify scheduler table\n");
    } else {
        // Unlinked before the check for paused system tasks, which walks the list and would
        // otherwise still find this one.
        sched_unlink_task(task);
        // A paused task was taken off the queue when it was paused.
        if (task->sc_paused == 0)
            sched_dequeue_task(task);
        else if (task->sc_system_task)
            sched_all_user_suspended_systasks_resumed(hdr);
        --num_sched_tasks;
        free(task);
        st = TE_PASS;
    }
    qor_mutex_exit(&sched_mutex);
    // The event goes out after the mutex is released and uses the local name, because the task is
    // already freed.
    if (st == TE_PASS)
        do_emit_removed_scheduled_task_event(name);
    return st;
}

namespace {

// Puts a restored active task back into the run queue.
void requeue(sched_task_t *task)
{
    if (task->sc_paused != 0)
        return;
    // Any entry made for the refused schedule goes first, so that the task is not queued twice.
    sched_dequeue_task(task);
    add_priority_t r = add_task_priority_list(task, nullptr);
    if (r.status == TE_PASS)
        task->sc_next_run_time = r.runtime;
}

// Edits the task in place, since queue entries point to it, and keeps a copy to put back if the
// schedule or the table write is refused.
status_t set_locked(mcall_t *hdr, const sched_set_t *req)
{
    char name[SCHED_NAME_LEN];
    field_text(name, req->sched_set_name, SCHED_NAME_LEN);
    sched_task_t *task = find_task_by_name(name);
    if (task == nullptr) {
        ertxt(hdr, "Task %s could not be found\n", name);
        return TE_FAIL;
    }
    if (task->sc_system_task && !is_service_user(hdr)) {
        ertxt(hdr, "Cannot modify system task %s\n", name);
        return TE_FAIL;
    }
    sched_task_t copy = *task;
    if (req->sched_set_new_name_flag) {
        char new_name[SCHED_NAME_LEN];
        field_text(new_name, req->sched_set_new_name, SCHED_NAME_LEN);
        if (find_task_by_name(new_name) == nullptr) {
            if (strcmp(new_name, "upgrade") == 0 || strcmp(new_name, "all") == 0) {
                ertxt(hdr, "Scheduled task name \"%s\" is a reserved name\n", new_name);
                return TE_FAIL;
            }
            memcpy(task->sc_name, new_name, SCHED_NAME_LEN);
        }
    }
    // A value of 2 means that the client leaves this setting as it is.
    if (req->sched_set_no_alert != 2)
        task->sc_no_alert = req->sched_set_no_alert;
    if (req->sched_set_new_sched) {
        // Here the queue has not been touched, so restoring the copy is enough to undo a new name
        // or alert setting.
        if (!split_schedule(req->sched_set_new_schedule, SCHED_SCHEDULE_LEN, task)) {
            *task = copy;
            ertxt(hdr, "A valid schedule was not given");
            return TE_FAIL;
        }
        char why[SCHED_ERRTEXT_LEN] = "";
        bool refused;
        // For an active task, queueing it is also the test of the new schedule. A paused one is
        // only parsed, as it must stay off the queue.
        if (task->sc_paused == 0) {
            sched_dequeue_task(task);
            add_priority_t r = add_task_priority_list(task, why);
            refused = r.status != TE_PASS;
            if (!refused)
                task->sc_next_run_time = r.runtime;
        } else {
            refused = parse_task_schedule(task, 0, why) == 0;
        }
        if (refused) {
            *task = copy;
            // The copy is back in place by now, so the task is queued by its old schedule again.
            requeue(task);
            ertxt(hdr, "Task %s has not been modified, an invalid schedule was given: %s\n", name, why);
            return TE_FAIL;
        }
    }
    // The old entry is removed through the copy, which still has the old name when the task is
    // being renamed.
    bool removed = sched_remove_pr(&copy) == 0;
    if (!removed || sched_write_to_pr(task) != 0) {
        // The old entry goes back so that a restart still finds the task.
        if (removed)
            sched_write_to_pr(&copy);
        // The queue was changed only for a new schedule; without one the old entry is still there
        // and needs no rebuilding.
        bool moved = req->sched_set_new_sched != 0;
        *task = copy;
        if (moved)
            requeue(task);
        ertxt(hdr, "Could not modify task %s in scheduler table\n", name);
        return TE_FAIL;
    }
    // The event carries the name from before the change, even after a rename.
    do_emit_modified_scheduled_task_event(copy.sc_name);
    return TE_PASS;
}

} // namespace

status_t mcall_sched_set(mcall_t **hdrp)
{
    if (mcall_invlen(*hdrp, sizeof(sched_set_t)))
        return TE_INVALID;
    qor_mutex_enter(&sched_mutex);
    status_t st = set_locked(*hdrp, reinterpret_cast<sched_set_t *>(*hdrp));
    qor_mutex_exit(&sched_mutex);
    return st;
}

namespace {

// Growing can replace the buffer, so the target address is taken from *hdrp afterwards, and
// callers must not keep pointers into the reply across this call. Element 2 of 100 bytes lands 200
// bytes behind the request part.
void add_element(mcall_t **hdrp, reply_data_t *rd, const void *elem)
{
    if (rd->count == rd->capacity)
        grow_reply(hdrp, rd);
    memcpy(reinterpret_cast<char *>(*hdrp) + rd->request_size + (size_t)rd->count * rd->element_size, elem,
           rd->element_size);
    rd->count++;
}

// Without a window start the reply lists each visible task once. With one it has an element for
// each run in the window, so a task with 3 runs appears 3 times, each with its own time.
status_t show_locked(mcall_t **hdrp)
{
    auto *req = reinterpret_cast<show_sched_task_t *>(*hdrp);
    if (!loaded()) {
        ertxt(*hdrp, "System cannot access scheduled task table\n");
        return TE_FAIL;
    }
    // The request fields are read before init_reply, which may replace the buffer that req points
    // into.
    time_t start = req->show_window_start, end = req->show_window_end;
    bool by_name = req->showtask_count > 1;
    sched_runtimes_t *runs = nullptr;
    int n = 0;
    if (start != 0) {
        runs = static_cast<sched_runtimes_t *>(malloc(sizeof(sched_runtimes_t) * SCHED_MAX_RUNTIMES));
        n = runtimes_within_window(nullptr, runs, start, end);
        if (n == SCHED_WINDOW_OVERFLOW) {
            free(runs);
            ertxt(*hdrp,
                  "Selected window has over %d scheduled runtimes, Please choose a smaller time window\n",
                  SCHED_MAX_RUNTIMES);
            return TE_INVALID;
        }
    }
    reply_data_t rd;
    init_reply(hdrp, &rd, sizeof(show_sched_task_t), sizeof(sched_task_t));
    if (start == 0) {
        for (const sched_task_t *t = sched_info; t != nullptr; t = t->sc_next)
            if (!t->sc_hidden)
                add_element(hdrp, &rd, t);
    } else {
        // Room for every run at once, and the tasks by id: a window may
        // hold 10000 runs of a few hundred tasks.
        if ((qor_u32)n > rd.capacity) {
            realloc_reply(hdrp, rd.request_size, (qor_u32)n, rd.element_size);
            rd.buffer = *hdrp;
            rd.capacity = (qor_u32)n;
        }
        // The list is not kept in id order, so a sorted index is built for the binary search
        // below.
        std::vector<std::pair<qor_u32, const sched_task_t *>> by_id;
        for (const sched_task_t *t = sched_info; t != nullptr; t = t->sc_next)
            by_id.emplace_back(t->sc_id, t);
        std::stable_sort(by_id.begin(), by_id.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (int i = 0; i < n; ++i) {
            auto it = std::lower_bound(by_id.begin(), by_id.end(), runs[i].sched_id,
                                       [](const auto &e, qor_u32 id) { return e.first < id; });
            if (it == by_id.end() || it->first != runs[i].sched_id || it->second->sc_hidden)
                continue;
            add_element(hdrp, &rd, it->second);
            auto *reply = reinterpret_cast<show_sched_task_t *>(*hdrp);
            // Changes the copy in the reply, not the task, whose own next run time must stay.
            reply->showtask_tasks[rd.count - 1].sc_next_run_time = (qor_u32)runs[i].runtime;
        }
        free(runs);
    }
    auto *reply = reinterpret_cast<show_sched_task_t *>(*hdrp);
    // Runs of the same task compare equal, and qsort promises no order among them.
    if (by_name)
        qsort(reply->showtask_tasks, rd.count, sizeof(sched_task_t), task_cmp);
    qor_u32 count;
    status_t st = data(TE_PASS, &count, *hdrp, &rd);
    reinterpret_cast<show_sched_task_t *>(*hdrp)->showtask_count = count;
    return st;
}

} // namespace

status_t mcall_sched_show(mcall_t **hdrp)
{
    if (mcall_invlen(*hdrp, sizeof(show_sched_task_t)))
        return TE_INVALID;
    qor_mutex_enter(&sched_mutex);
    status_t st = show_locked(hdrp);
    qor_mutex_exit(&sched_mutex);
    return st;
}

// Needs no lock, because it reads the fixed command names and its own request but no task.
status_t mcall_sched_getcommands(mcall_t **hdrp)
{
    if (mcall_invlen(*hdrp, sizeof(sched_commands_t)))
        return TE_INVALID;
    reply_data_t rd;
    init_reply(hdrp, &rd, sizeof(sched_commands_t), SCHED_NAME_LEN);
    for (const char *w : cli_commands) {
        // Zeroed and filled to one byte short of its size, so each element is terminated and
        // padded with zeros.
        char elem[SCHED_NAME_LEN] = {};
        strncpy(elem, w, SCHED_NAME_LEN - 1);
        add_element(hdrp, &rd, elem);
    }
    qor_u32 count;
    status_t st = data(TE_PASS, &count, *hdrp, &rd);
    reinterpret_cast<sched_commands_t *>(*hdrp)->show_cmd_count = count;
    return st;
}

namespace {

status_t detectburst_locked(mcall_t *hdr, sched_detectburst_t *req)
{
    if (!loaded()) {
        ertxt(hdr, "System cannot access scheduled task table\n");
        return TE_FAIL;
    }
    if (sched_upgrade_ongoing) {
        ertxt(hdr, "System is undergoing an online upgrade\n");
        return TE_FAIL;
    }
    // A scratch task that never joins the list or the queue; it serves to check the schedule
    // before detect_burst works on the request's own text.
    sched_task_t probe;
    memset(&probe, 0, sizeof probe);
    if (!split_schedule(req->sched_detectburst_task_schedule, SCHED_SCHEDULE_LEN, &probe)) {
        ertxt(hdr, "A valid schedule was not given\n");
        return TE_INVALID;
    }
    char why[SCHED_ERRTEXT_LEN] = "";
    if (parse_task_schedule(&probe, 0, why) == 0) {
        ertxt(hdr, "An invalid schedule was given: %s\n", why);
        return TE_INVALID;
    }
    // The results go back in the request buffer, so whatever the client sent in these fields is
    // overwritten before the search.
    req->sched_burst_detected = 0;
    req->sched_burst_time = 0;
    req->sched_max_sched_burst_hw_dep = max_sched_burst_hw_dep;
    req->sched_max_sched_burst_win = 1;
    if (detect_burst(req, 0, 0) != 0) {
        ertxt(hdr, "Error while detecting burst\n");
        return TE_FAIL;
    }
    return TE_PASS;
}

} // namespace

status_t mcall_sched_detectburst(mcall_t **hdrp)
{
    if (mcall_invlen(*hdrp, sizeof(sched_detectburst_t)))
        return TE_INVALID;
    qor_mutex_enter(&sched_mutex);
    status_t st = detectburst_locked(*hdrp, reinterpret_cast<sched_detectburst_t *>(*hdrp));
    qor_mutex_exit(&sched_mutex);
    return st;
}
