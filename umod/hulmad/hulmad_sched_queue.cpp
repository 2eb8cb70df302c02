/*
 * The run queue (active tasks by run time) and the delayed queue (tasks
 * handed out that may still run); the caller holds sched_mutex.
 */
#include "hulmad_sched.h"

#include <cstdlib>
#include <cstring>

// Kept with the earliest run at the head. Entries only point to their tasks and do not own them,
// so a task has to be dequeued before it is freed.
task_priority_t *task_priority;
task_priority_t *task_delayed_queue;

namespace {

bool same_name(const sched_task_t *a, const char *name)
{
    // The compare stops at SCHED_NAME_LEN, so a name that fills its field needs no NUL.
    return strncmp(a->sc_name, name, SCHED_NAME_LEN) == 0;
}

task_priority_t *new_entry(time_t when, sched_task_t *task)
{
    auto *e = static_cast<task_priority_t *>(calloc(1, sizeof(task_priority_t)));
    e->st_run_time = when;
    e->st_task = task;
    return e;
}

} // namespace

add_priority_t add_task_priority_list(sched_task_t *task, char *errtext)
{
    add_priority_t r = {TE_FAIL, 0};
    if (task == nullptr)
        return r;
    time_t when = parse_task_schedule(task, 0, errtext);
    if (when == 0)
        return r;
    task_priority_t *e = new_entry(when, task);
    task_priority_t **link = &task_priority;
    // Entries with the same time are passed, so tasks due together stay in the order they were
    // added.
    while (*link != nullptr && (*link)->st_run_time <= when)
        link = &(*link)->st_next;
    e->st_next = *link;
    *link = e;
    r.status = TE_PASS;
    r.runtime = (qor_u32)when;
    return r;
}

// Does not compare times. The queue stays sorted only if when is no later than the run time of the
// present head.
void add_to_front_priority_list(time_t when, sched_task_t *task)
{
    task_priority_t *e = new_entry(when, task);
    e->st_next = task_priority;
    task_priority = e;
}

void remove_priority_list(sched_task_t *task)
{
    for (task_priority_t **link = &task_priority; *link != nullptr; link = &(*link)->st_next) {
        if (same_name((*link)->st_task, task->sc_name)) {
            task_priority_t *e = *link;
            *link = e->st_next;
            free(e);
            // Reset only when an entry was found; the task itself stays in memory.
            task->sc_next_run_time = 0;
            return;
        }
    }
}

// Takes over the entry and overwrites its link, so it must already be out of the run queue.
void add_delayed_queue(task_priority_t *entry)
{
    entry->st_skip_schedule = 0;
    entry->st_next = task_delayed_queue;
    task_delayed_queue = entry;
}

void sched_remove_delayed_queue(const char *name)
{
    for (task_priority_t **link = &task_delayed_queue; *link != nullptr; link = &(*link)->st_next) {
        if (same_name((*link)->st_task, name)) {
            task_priority_t *e = *link;
            *link = e->st_next;
            free(e);
            return;
        }
    }
}

// Takes out at most one entry from each queue, matched by name.
void sched_dequeue_task(sched_task_t *task)
{
    remove_priority_list(task);
    sched_remove_delayed_queue(task->sc_name);
}
