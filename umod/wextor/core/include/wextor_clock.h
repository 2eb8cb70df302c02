/*
 * The wall clock in seconds, for the durations the server prints.
 */
#ifndef WEXTOR_CLOCK_H
#define WEXTOR_CLOCK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds since the epoch, to the microsecond. */
double wextor_now_seconds(void);

#ifdef __cplusplus
}
#endif

#endif
