/*
 * Hand-out of due tasks, the delayed-queue monitor, and pausing and
 * resuming: one task, every task ("all"), the online upgrade ("upgrade")
 * and the timed pause of system tasks.
 */
#include "hulmad_sched.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "hulmad_mcall.h"
#include "hulmad_sched_emitters.h"
#include "qor_mcall_server.h"

// Moves tasks between a run queue, whose head is the next to fall due, and a delayed queue for
// tasks already handed out. mcall_sched_run_task gives the head to the caller and parks a
// repeating task's entry; sched_monitor_pass later works out its next run and queues it again. A
// client's pause or resume sets sc_paused, writes the table and only then touches the queue, while
// an upgrade marks tasks with 2 in memory alone. The _locked helpers and sched_resume_system_tasks
// expect sched_mutex to be held, whereas sched_unpause_upgrade takes it itself.
time_t (*sched_now_fn)(void) = [] { return time(nullptr); };
void (*sched_sleep_fn)(unsigned seconds) = [](unsigned s) { sleep(s); };

namespace {

#define ertxt        sched_ertxt
#define service_user sched_service_user

// Zero-fills what the source leaves over, so no old bytes of the request buffer stay in the reply.
// A source that fills all len bytes leaves dst without a terminator.
void copy_text(char *dst, const char *src, size_t len)
{
    size_t n = strnlen(src, len);
    memcpy(dst, src, n);
    memset(dst + n, 0, len - n);
}

// Queues the task at its next scheduled time. When the schedule gives none, sc_next_run_time keeps
// its former value.
void activate(sched_task_t *task)
{
    add_priority_t r = add_task_priority_list(task, nullptr);
    if (r.status == TE_PASS)
        task->sc_next_run_time = r.runtime;
}

// Counts either kind of pause, a client's (1) or the upgrade's (2).
bool any_paused_system_task(void)
{
    for (const sched_task_t *t = sched_info; t != nullptr; t = t->sc_next)
        if (t->sc_system_task && t->sc_paused != 0)
            return true;
    return false;
}

} // namespace

// Builds the reply in the request's own buffer. If nothing is due it waits one second, looks once
// more and then reports no task, so a caller can poll in a loop without spinning.
status_t mcall_sched_run_task(mcall_t **hdrp)
{
    if (mcall_invlen(*hdrp, sizeof(sched_get_t)))
        return TE_INVALID;
    auto *rep = reinterpret_cast<sched_get_t *>(*hdrp);
    qor_mutex_enter(&sched_mutex);
    if (task_priority == nullptr || task_priority->st_run_time > sched_now_fn()) {
        // The mutex is released for the sleep so that other calls can change the queue, which is
        // why the head has to be tested again afterwards.
        qor_mutex_exit(&sched_mutex);
        sched_sleep_fn(1);
        qor_mutex_enter(&sched_mutex);
        if (task_priority == nullptr || task_priority->st_run_time > sched_now_fn()) {
            qor_mutex_exit(&sched_mutex);
            rep->sched_get_havetask = 0;
            return TE_PASS;
        }
    }
    // Everything the reply needs is copied out of the task first, because a run-once task is freed
    // further down.
    task_priority_t *e = task_priority;
    sched_task_t *t = e->st_task;
    rep->sched_get_havetask = 1;
    printf("Returning task %s to scheduler\n", t->sc_name);
    rep->sched_get_file = t->sc_file;
    copy_text(rep->sched_get_file_name, t->sc_filename, SCHED_FILENAME_LEN);
    copy_text(rep->sched_get_user, t->sc_user, SCHED_USER_LEN);
    rep->sched_get_system_task = t->sc_system_task;
    copy_text(rep->sched_get_name, t->sc_name, SCHED_NAME_LEN);
    rep->sched_get_no_alert = t->sc_no_alert;
    // The entry leaves the run queue before it is either freed or linked into the delayed queue.
    task_priority = e->st_next;
    // A run-once task is gone from the count, the list and the table as soon as it is handed out;
    // it does not wait for the run to finish.
    if (t->sc_run_once) {
        --num_sched_tasks;
        sched_unlink_task(t);
        sched_remove_pr(t);
        free(t);
        free(e);
    } else {
        add_delayed_queue(e);
    }
    qor_mutex_exit(&sched_mutex);
    return TE_PASS;
}

// Asks for the active tasks and looks for a scheduler or background one of this name. The answer
// starts out as 1, so a failed allocation, a failed call or a short reply counts as running and
// the monitor keeps the task waiting.
int active_task(const char *name)
{
    auto *hdr = static_cast<mcall_t *>(mcall_alloc(MCTSK_READACTIVE, MCTSK_READACTIVE_REQ));
    if (hdr == nullptr)
        return 1;
    int running = 1;
    if (qorcall(&hdr) == TE_PASS && hdr->mc_size >= MCTSK_READACTIVE_REQ) {
        const char *b = reinterpret_cast<const char *>(hdr);
        qor_u32 cnt;
        memcpy(&cnt, b + 1148, 4);
        // The count in the reply is held to the elements that really fit: with room for 2 and a
        // count of 5, only 2 are read.
        size_t room = (hdr->mc_size - MCTSK_READACTIVE_REQ) / TSK_DATA_LEN;
        if (cnt > room)
            cnt = (qor_u32)room;
        running = 0;
        for (qor_u32 i = 0; i < cnt && !running; ++i) {
            const char *el = b + MCTSK_READACTIVE_REQ + (size_t)i * TSK_DATA_LEN;
            // Copied rather than read through a cast, since the element is only a byte offset into
            // the reply and may not be aligned for an int.
            int type;
            memcpy(&type, el + 132, 4);
            running = (type == TASK_SCHED || type == TASK_SYS_SCHED || type == TASK_BACKGROUND) &&
                      strncmp(el + 4, name, SCHED_NAME_LEN) == 0;
        }
    }
    mcall_free(hdr);
    return running;
}

int (*sched_active_task_fn)(const char *name) = active_task;

// Ends the timed pause once its full duration has passed and no upgrade is under way. With a start
// of 1000 and a duration of 600 it does nothing at 1599 and resumes at 1600. A start of 0 means
// that no timed pause is running.
void sched_resume_system_tasks(void)
{
    time_t now = sched_now_fn();
    if (sched_systask_pause_start < 1 ||
        now - (time_t)sched_systask_pause_start < (time_t)sched_systask_pause_duration ||
        sched_upgrade_ongoing)
        return;
    for (sched_task_t *t = sched_info; t != nullptr; t = t->sc_next) {
        if (!t->sc_system_task || t->sc_paused == 0)
            continue;
        t->sc_paused = 0;
        // The table is written before the task is queued. On failure the task stays paused and the
        // start time is kept, so the next monitor pass tries again and skips those already
        // resumed.
        if (sched_write_to_pr(t) != 0) {
            t->sc_paused = 1;
            printf("Resume systasks: Could not resume system task %s in scheduler table\n", t->sc_name);
            return;
        }
        do_emit_modified_scheduled_task_event(t->sc_name);
        activate(t);
    }
    sched_systask_pause_start = 0;
    printf(
        "Resume systasks: Pause duration expired, system tasks were resumed, and the system task pause start "
        "time was cleared\n");
}

// Puts delayed tasks back into the run queue once they have stopped running. Entries that stay
// behind are looked at again on the next pass.
void sched_monitor_pass(void)
{
    qor_mutex_enter(&sched_mutex);
    time_t now = sched_now_fn();
    for (task_priority_t *e = task_delayed_queue; e != nullptr;) {
        // Saved now because the entry is taken off the delayed queue before the loop moves on.
        task_priority_t *next = e->st_next;
        sched_task_t *t = e->st_task;
        e->st_run_time = parse_schedule_wrapper(t);
        // An entry whose st_skip_schedule is 0 waits for at least one more pass, even if its task
        // is not seen running; this pass sets the mark that lets it through later.
        if (sched_active_task_fn(t->sc_name) || e->st_skip_schedule == 0) {
            printf("Skipping sched %s, skip_schedule %d\n", t->sc_name, e->st_skip_schedule);
            e->st_skip_schedule = 1;
            e = next;
            continue;
        }
        if (e->st_run_time > now) {
            t->sc_next_run_time = (qor_u32)e->st_run_time;
            printf("Adding %s to priority queue at time: %u\n", t->sc_name, (unsigned)e->st_run_time);
            activate(t);
        } else {
            // The computed time is not in the future, so the task goes to the front for the next
            // full minute: now = 125 gives 125 / 60 * 60 + 60 = 180.
            e->st_run_time = now / 60 * 60 + 60;
            t->sc_next_run_time = (qor_u32)e->st_run_time;
            printf("Adding %s to front of priority queue at time: %u\n", t->sc_name,
                   (unsigned)e->st_run_time);
            add_to_front_priority_list(e->st_run_time, t);
        }
        sched_remove_delayed_queue(t->sc_name);
        e = next;
    }
    sched_resume_system_tasks();
    qor_mutex_exit(&sched_mutex);
}

// Thread body that never returns.
int delayed_queue_monitor(void *)
{
    qoropen_sys(0);
    for (;;) {
        sched_monitor_pass();
        time_t now = sched_now_fn();
        struct tm tm;
        localtime_r(&now, &tm);
        // Wakes at second 30 of a minute, away from the minute change: at second 10 it sleeps 80
        // seconds, at second 45 it sleeps 45.
        sched_sleep_fn((unsigned)(90 - tm.tm_sec));
    }
}

// Drops the timed pause once the service user has left no system task paused; otherwise the
// monitor would later act on a pause that is already over. Its callers here hold sched_mutex.
void sched_all_user_suspended_systasks_resumed(const mcall_t *request)
{
    if (!service_user(request) || any_paused_system_task())
        return;
    printf("Resume systasks: Schedule resumption or removal cleared the system task pause start time\n");
    sched_systask_pause_start = 0;
}

namespace {

// The task a pause or resume names, or none with the reason set.
sched_task_t *named_task(mcall_t *hdr, const char *name, bool svc, bool resume)
{
    sched_task_t *t = find_task_by_name(name);
    if (t == nullptr) {
        ertxt(hdr, "Task %s could not be found\n", name);
        return nullptr;
    }
    if (t->sc_system_task && !svc) {
        if (resume)
            ertxt(hdr, "Could not modify system task %s\n", name);
        else
            ertxt(hdr, "Cannot modify system task %s\n", name);
        return nullptr;
    }
    return t;
}

// Only tasks that were active get the mark 2. Those a client had paused keep 1, so the end of the
// upgrade does not start them.
void pause_upgrade(void)
{
    for (sched_task_t *t = sched_info; t != nullptr; t = t->sc_next) {
        if (t->sc_paused == 0) {
            t->sc_paused = 2;
            do_emit_modified_scheduled_task_event(t->sc_name);
        }
        sched_dequeue_task(t);
        t->sc_next_run_time = 0;
    }
    sched_upgrade_ongoing = 1;
}

// Pauses one task for a client; false when the write failed (reverted).
bool pause_one(sched_task_t *t, bool all)
{
    t->sc_paused = 1;
    if (sched_write_to_pr(t) != 0) {
        t->sc_paused = 0;
        return false;
    }
    // Reached only after the table took the change, so a failed write leaves the queue as it was.
    sched_dequeue_task(t);
    t->sc_next_run_time = 0;
    if (t->sc_system_task) {
        // Each system task paused restarts the clock of the timed pause.
        sched_systask_pause_start = (qor_u32)sched_now_fn();
        if (all)
            printf("Resume systasks: -suspend_all paused system task %s and set the task pause start time\n",
                   t->sc_name);
        else
            printf("Resume systasks: -suspend paused system task %s and set the task pause start time\n",
                   t->sc_name);
    }
    do_emit_modified_scheduled_task_event(t->sc_name);
    return true;
}

// The name "upgrade" is handled before the check for a loaded table, since that pause needs no
// table and must set its flag even with an empty list.
status_t pause_locked(mcall_t *hdr, const char *name)
{
    if (strcmp(name, "upgrade") == 0) {
        pause_upgrade();
        return TE_PASS;
    }
    if (num_sched_tasks == SCHED_NOT_LOADED) {
        ertxt(hdr, "System cannot access scheduled task table\n");
        return TE_FAIL;
    }
    bool svc = service_user(hdr);
    if (strcmp(name, "all") == 0) {
        for (sched_task_t *t = sched_info; t != nullptr; t = t->sc_next) {
            if (t->sc_system_task && !svc)
                continue;
            // A task paused by the upgrade (2) is also turned into a client's pause (1) here, and
            // so stays paused when the upgrade ends. The first failed write ends the loop, and
            // tasks paused before it remain paused.
            if (t->sc_paused != 1) {
                if (!pause_one(t, true)) {
                    ertxt(hdr, "Could not modify task scheduler table\n");
                    return TE_FAIL;
                }
            } else if (t->sc_system_task) {
                sched_systask_pause_start = (qor_u32)sched_now_fn();
                printf(
                    "Resume systasks: -suspend_all re-paused system task %s and set task pause start time\n",
                    t->sc_name);
            }
        }
        return TE_PASS;
    }
    sched_task_t *t = named_task(hdr, name, svc, false);
    if (t == nullptr)
        return TE_FAIL;
    if (t->sc_paused == 1) {
        ertxt(hdr, "Schedule %s is already suspended\n", name);
        return TE_FAIL;
    }
    if (!pause_one(t, false)) {
        ertxt(hdr, "Could not modify task %s in scheduler table\n", name);
        return TE_FAIL;
    }
    return TE_PASS;
}

// Takes sched_mutex itself, so the caller must not hold it.
void sched_unpause_upgrade(void)
{
    qor_mutex_enter(&sched_mutex);
    for (sched_task_t *t = sched_info; t != nullptr; t = t->sc_next) {
        if (t->sc_paused == 2) {
            t->sc_paused = 0;
            activate(t);
            do_emit_modified_scheduled_task_event(t->sc_name);
        }
    }
    sched_upgrade_ongoing = 0;
    qor_mutex_exit(&sched_mutex);
}

bool resume_one(sched_task_t *t)
{
    t->sc_paused = 0;
    if (sched_write_to_pr(t) != 0) {
        t->sc_paused = 1;
        return false;
    }
    do_emit_modified_scheduled_task_event(t->sc_name);
    activate(t);
    return true;
}

status_t resume_locked(mcall_t *hdr, const char *name)
{
    if (num_sched_tasks == SCHED_NOT_LOADED) {
        ertxt(hdr, "System cannot access scheduled task table\n");
        return TE_FAIL;
    }
    bool svc = service_user(hdr);
    if (strcmp(name, "all") == 0) {
        // Active tasks are passed over without an error, unlike a resume by name. After a failure
        // the tasks already resumed stay so, and the pause start time is not cleared.
        for (sched_task_t *t = sched_info; t != nullptr; t = t->sc_next) {
            if ((t->sc_system_task && !svc) || t->sc_paused == 0)
                continue;
            if (!resume_one(t)) {
                ertxt(hdr, "Could not modify task %s in scheduler table\n", t->sc_name);
                return TE_FAIL;
            }
        }
        sched_all_user_suspended_systasks_resumed(hdr);
        return TE_PASS;
    }
    sched_task_t *t = named_task(hdr, name, svc, true);
    if (t == nullptr)
        return TE_FAIL;
    if (t->sc_paused == 0) {
        ertxt(hdr, "Schedule %s is not suspended\n", name);
        return TE_FAIL;
    }
    if (!resume_one(t)) {
        ertxt(hdr, "Could not modify task %s in scheduler table\n", name);
        return TE_FAIL;
    }
    if (t->sc_system_task)
        sched_all_user_suspended_systasks_resumed(hdr);
    return TE_PASS;
}

// Cuts the name to SCHED_NAME_LEN - 1 characters and terminates it, as the request field may be
// filled to its last byte.
void request_name(const mcall_t *hdr, char (&name)[SCHED_NAME_LEN])
{
    const auto *req = reinterpret_cast<const sched_create_t *>(hdr);
    size_t n = strnlen(req->sched_create_name, SCHED_NAME_LEN);
    if (n > SCHED_NAME_LEN - 1)
        n = SCHED_NAME_LEN - 1;
    memcpy(name, req->sched_create_name, n);
    name[n] = '\0';
}

} // namespace

status_t mcall_sched_pause(mcall_t **hdrp)
{
    if (mcall_invlen(*hdrp, sizeof(sched_create_t)))
        return TE_INVALID;
    char name[SCHED_NAME_LEN];
    request_name(*hdrp, name);
    qor_mutex_enter(&sched_mutex);
    status_t st = pause_locked(*hdrp, name);
    qor_mutex_exit(&sched_mutex);
    return st;
}

status_t mcall_sched_resume(mcall_t **hdrp)
{
    if (mcall_invlen(*hdrp, sizeof(sched_create_t)))
        return TE_INVALID;
    char name[SCHED_NAME_LEN];
    request_name(*hdrp, name);
    // Handled before the lock is taken because sched_unpause_upgrade locks for itself. Without an
    // upgrade under way it still answers TE_PASS.
    if (strcmp(name, "upgrade") == 0) {
        if (sched_upgrade_ongoing)
            sched_unpause_upgrade();
        return TE_PASS;
    }
    if (sched_upgrade_ongoing) {
        ertxt(*hdrp, "Cannot resume scheduled tasks, system is undergoing an online upgrade\n");
        return TE_FAIL;
    }
    qor_mutex_enter(&sched_mutex);
    status_t st = resume_locked(*hdrp, name);
    qor_mutex_exit(&sched_mutex);
    return st;
}
