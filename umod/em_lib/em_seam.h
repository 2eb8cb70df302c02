/*
 * Test seams of the event library: the link that names the program, the
 * clock the object-event flusher reads and sleeps by, and the folder of
 * the spare-part files.  Not part of the
 * library's interface.
 */
#ifndef EM_SEAM_H
#define EM_SEAM_H

#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces "/proc/<pid>/exe" as the link set_this_program_name reads and
 * forgets the name already set; NULL restores it. */
void em_set_program_link(const char *path);

/* Replaces the clock of the object-event coalescing (microseconds since
 * the epoch) and its sleep (milliseconds); NULL restores each.  The sleep
 * also paces the retries of FFORK_WAIT. */
void em_set_clock(qor_u64 (*now_usec)(void), void (*sleep_ms)(qor_u32 ms));

/* Replaces the folder of the spare-part files; NULL restores it. */
void em_set_spn_dir(const char *dir);

#ifdef __cplusplus
}
#endif

#endif /* EM_SEAM_H */
