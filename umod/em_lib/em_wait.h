/*
 * The waits of the event library (evt_wait.cpp).
 */
#ifndef EM_WAIT_H
#define EM_WAIT_H

#include <stddef.h>

#include "qor_types.h"

/* The clock (microseconds since the epoch) and sleep in force. */
qor_u64 em_now_usec(void);
void em_sleep_ms(qor_u32 ms);

/* qor_alloc that retries until memory is there. */
void *em_alloc_wait(size_t size, int zero);

#endif /* EM_WAIT_H */
