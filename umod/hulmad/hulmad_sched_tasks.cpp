/*
 * The scheduler's task list and its state, guarded by sched_mutex.
 */
#include "hulmad_sched.h"

qor_mutex_t   sched_mutex = QOR_MUTEX_INITIALIZER;
sched_task_t *sched_info;
qor_u32       num_sched_tasks = SCHED_NOT_LOADED;
qor_u32       sched_next_id;
qor_u32       sched_upgrade_ongoing;
qor_u32       max_sched_hw_dep;
