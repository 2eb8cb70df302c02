/* The user-space glue interface: printing, panic, memory, threads, locks. */
#ifndef QOR_OSDEP_H
#define QOR_OSDEP_H

#include "qor_types.h"
#include "qor_lock.h"
#include "qor_print.h"
#include "qor_memory.h"
#include "qor_thread.h"
#include "qor_memhooks.h"

#endif /* QOR_OSDEP_H */
