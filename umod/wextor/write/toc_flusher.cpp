// The flusher: one thread that carries what the memory log holds to the TOC
// disks, a round at a time, and the waits of the callers that must not go
// on before their change is on disk.
//
// A round covers exactly the unwritten range found when it begins; records
// added while it runs stay pending for the next.  Around the write the
// kernels are told that no disk is known to hold the round's generation
// (claim invalid), and afterwards which disks do.  Every round ends with a
// broadcast of toc_cv, which wakes the waiters of sync_flusher.
#include "qor_print.h"
#include "qor_thread.h"
#include "toc_checkpoint.h"
#include "toc_update.h"
#include "wextor_clock.h"
#include "wextor_state.h"

extern "C" {
/* Set in the flusher thread only: it must never wait for itself. */
__thread int bypass_sync_flusher;
}

namespace {

bool round_running;

uint32_t prewrite_generation(const toc_info_t *ti)
{
    const toc_header_t *h =
        ti->ti_unwritten_last_header != nullptr ? ti->ti_unwritten_last_header : ti->ti_toc;
    return h != nullptr ? h->th_generation : 0;
}

// The write of a round to the TOC disks; a checkpoint may take its place.
void write_round_to_disks(toc_info_t *ti) REQUIRES(toc_mtx)
{
    write_log_to_log_area(ti->ti_unwritten_log_start, ti->ti_unwritten_log_end, ti->ti_unwritten_last_header);
}

void flush_round(toc_info_t *ti) REQUIRES(toc_mtx)
{
    round_running = true;
    if (ti->ti_need_generation_bump) {
        qor_print("Bumping generation\n");
        (void)apply_updates(nullptr, 0, nullptr);
        ti->ti_need_generation_bump = 0;
    }
    qor_print("   Starting new flush to disk\n");
    double start = wextor_now_seconds();
    ti->ti_unwritten_log_end_prewrite = ti->ti_unwritten_log_end;
    ti->ti_generation_prewrite = prewrite_generation(ti);
    toc_flusher_failover_info(1, ti->ti_generation_prewrite);
    if (ti->ti_toc == nullptr || ti->ti_toc->th_total_tocs == 0)
        ti->ti_need_checkpoint = 0;
    else
        write_round_to_disks(ti);
    ti->ti_unwritten_log_start = ti->ti_unwritten_log_end_prewrite;
    ti->ti_current_pheader_num++;
    toc_flusher_failover_info(0, ti->ti_generation_prewrite);
    ti->ti_last_written_generation = ti->ti_generation_prewrite;
    generation_log_write(0, 1, ti->ti_generation_prewrite);
    round_running = false;
    qor_cv_broadcast(&toc_cv);
    qor_print("   Finished with flush to disk in %1.2f seconds\n", wextor_now_seconds() - start);
    if (ti->ti_state == TS_WAITING_FOR_WRITE) {
        ti->ti_state = TS_READY;
        qor_cv_broadcast(&toc_cv);
    }
}

} // namespace

extern "C" {

int wextor_nothing_to_write(void)
{
    const toc_info_t &ti = sys_tocinfo;
    return !ti.ti_need_checkpoint &&
           (ti.ti_unwritten_log_start == ti.ti_unwritten_log_end || ti.ti_toc == nullptr);
}

int wextor_flusher(void *)
{
    bypass_sync_flusher = 1;
    qor::mutex_guard g(&toc_mtx);
    for (;;) {
        while (wextor_nothing_to_write())
            qor_cv_wait(&toc_cv, &toc_mtx);
        flush_round(&sys_tocinfo);
    }
    return 0;
}

void start_toc_flusher_thread(void)
{
    qor_thread_create_detached(wextor_flusher, nullptr);
}

void toc_flusher_wait_round(void)
{
    while (round_running && !bypass_sync_flusher)
        wextor_toc_cv_wait();
}

void sync_flusher(int current_gen_only)
{
    if (bypass_sync_flusher) {
        qor_print("Bypassing sync_flusher()\n");
        return;
    }
    toc_info_t *ti = &sys_tocinfo;
    uint32_t target = 0xFFFFFFFFu;
    if (current_gen_only)
        target = ti->ti_toc != nullptr ? ti->ti_toc->th_generation : 0;
    bool waited = false;
    // A round releases toc_mtx while the kernels take its settings: its
    // range is written by then, but its generation is not yet recorded.
    while (
        (ti->ti_unwritten_log_start != ti->ti_unwritten_log_end || ti->ti_need_checkpoint || round_running) &&
        ti->ti_last_written_generation < target) {
        if (!waited)
            qor_print("Waiting for TOC to be flushed to disk\n");
        waited = true;
        wextor_toc_cv_wait();
    }
    if (waited)
        qor_print("Done waiting for TOC to be flushed to disk\n");
}

} // extern "C"
