/*
 * Coalescing of modified-object events.  Pending modifications wait in a
 * list of MAX_EVT_OBJ entries under evt_obj_lock; an identical one is
 * merged (only the last-add time moves).  The detached flusher thread
 * posts the list once a burst has been quiet for EVT_OBJ_SAMPLE_TIMEOUT,
 * and at the latest about EVT_OBJ_TIMEOUT after it woke; a full list is
 * posted by the addition that does not fit.
 *
 * Flusher states (evt_post_obj_timeout_th; evt_obj_lock held except while
 * it sleeps):
 *
 *   state     condition                             next      action
 *   idle      nothing pending                       idle      wait on evt_obj_cv, elapsed = 0
 *   idle      something pending                     sampling  release the lock
 *   sampling  -                                     check     sleep EVT_OBJ_SAMPLE, elapsed += it
 *   check     nothing pending (a removal flushed)   idle      -
 *   check     elapsed < EVT_OBJ_TIMEOUT and the     sampling  release the lock
 *             last add < EVT_OBJ_SAMPLE_TIMEOUT ago
 *   check     otherwise                             idle      evt_post_flush_obj_evt_int
 *
 * Posting happens under evt_obj_lock and takes em_cmd_lock inside.
 */
#include <string.h>

#include "em_obj_impl.h"
#include "em_post.h"
#include "em_wait.h"
#include "qor_memory.h"
#include "qor_thread.h"

extern "C" {

evt_obj_t *evt_obj_list = nullptr;
qor_u8 evt_obj_num_evt = 0;
qor_u64 evt_obj_last_evt_time = 0;

int evt_post_obj_timeout_th(void *);
}

namespace {

constexpr qor_u64 usec_per_ms = 1000;

bool burst_quiet(qor_u32 elapsed_ms)
{
    return elapsed_ms >= EVT_OBJ_TIMEOUT ||
           em_now_usec() - evt_obj_last_evt_time >= EVT_OBJ_SAMPLE_TIMEOUT * usec_per_ms;
}

bool pending_has(const evt_obj_t *o)
{
    for (int i = evt_obj_num_evt - 1; i >= 0; i--)
        if (memcmp(&evt_obj_list[i], o, sizeof *o) == 0)
            return true;
    return false;
}

} // namespace

void evt_post_flush_obj_evt_int(void)
{
    qor_u64 start = em_now_usec();
    int n = evt_obj_num_evt;
    for (int i = 0; i < n; i++)
        (void)evt_post(&evt_obj_list[i].hdr);
    evt_obj_num_evt = 0;
    qor_u64 took = em_now_usec() - start;
    if (took > EVT_OBJ_TIMEOUT * usec_per_ms)
        qor_print("Took %1.3f seconds to flush %d modified object events\n", static_cast<double>(took) / 1e6,
                  n);
}

extern "C" {

int evt_post_obj_timeout_th(void *)
{
    qor_u32 elapsed = 0;
    qor::mutex_guard g(&evt_obj_lock);
    for (;;) {
        while (evt_obj_num_evt == 0) {
            qor_cv_wait(&evt_obj_cv, &evt_obj_lock);
            elapsed = 0;
        }
        g.unlock();
        em_sleep_ms(EVT_OBJ_SAMPLE);
        elapsed += EVT_OBJ_SAMPLE;
        g.lock();
        if (evt_obj_num_evt != 0 && burst_quiet(elapsed))
            evt_post_flush_obj_evt_int();
    }
    return 0;
}

void evt_post_add_obj_evt_int(const evt_obj_t *o)
{
    qor::mutex_guard g(&evt_obj_lock);
    if (evt_obj_list == nullptr) {
        evt_obj_list = static_cast<evt_obj_t *>(em_alloc_wait(MAX_EVT_OBJ * sizeof(evt_obj_t), 1));
        qor_thread_create_detached(evt_post_obj_timeout_th, nullptr);
    }
    if (!pending_has(o)) {
        if (evt_obj_num_evt == MAX_EVT_OBJ)
            evt_post_flush_obj_evt_int();
        evt_obj_list[evt_obj_num_evt++] = *o;
    }
    evt_obj_last_evt_time = em_now_usec();
    qor_cv_signal(&evt_obj_cv);
}

void evt_post_flush_obj_evts(void)
{
    qor::mutex_guard g(&evt_obj_lock);
    if (evt_obj_num_evt != 0)
        evt_post_flush_obj_evt_int();
}

} // extern "C"
