/*
 * Suppressed repetition: a message is printed unless it repeats the last
 * one printed under the same key (print_suppressed shows the repeats).
 */
#ifndef WEXTOR_BRIEF_PRINT_H
#define WEXTOR_BRIEF_PRINT_H

#include <stdint.h>
#include "qor_print.h"

#ifdef __cplusplus
extern "C" {
#endif

extern int print_suppressed;

void init_wextor_brief_print(void);
void free_wextor_brief_print(void);
void wextor_brief_print(uint64_t key, const char *format, ...) QOR_PRINTF(2, 3);

#ifdef __cplusplus
}
#endif
#endif
