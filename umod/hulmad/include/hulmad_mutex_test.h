/*
 * Self-tests of the kernel-style locks, started by name through the
 * debug call.  The deadlock scenarios (1, 3, 5) end the process.
 */
#ifndef HULMAD_MUTEX_TEST_H
#define HULMAD_MUTEX_TEST_H

#include "qor_lock.h"

#define MUTEX_TEST_LOCKS   10
#define MUTEX_TEST_CASES   6
#define MUTEX_TEST_THREADS 6
#define MUTEX_TEST_SCRIPT  21

extern "C" {

extern qor_mutex_t mutex_test_mtxs[MUTEX_TEST_LOCKS];
extern qor_rw_t mutex_test_rw_mtxs[MUTEX_TEST_LOCKS];
extern int mutex_test_table[MUTEX_TEST_CASES][MUTEX_TEST_THREADS][MUTEX_TEST_SCRIPT];

/* 0 after the scenario's threads ended; -1 for a case outside 0 to 5. */
int mutex_test(int testcase);
int mutex_test_rw(int testcase);
int mutex_thrash(void);
int mutex_test_others(int arg);

int mutex_test_thread(void *script);
int mutex_test_thread_rw(void *script);
int read_thrash_thread(void *lock);
int write_thrash_thread(void *lock);

} // extern "C"

#endif /* HULMAD_MUTEX_TEST_H */
