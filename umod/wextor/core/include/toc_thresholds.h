/*
 * The share of TOC disks a step must reach, and the judgement of one log
 * write: above_threshold(good, total, pct) is good > total x pct / 100 in
 * signed 32-bit integers (division toward zero); the power-fail quorum uses
 * ti_pfail_pct, or, while that is -1, asks for at least half
 * (2 x good >= total).  calc_success posts the write's outcome event and
 * answers 0 when the power-fail quorum was reached.
 */
#ifndef TOC_THRESHOLDS_H
#define TOC_THRESHOLDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int above_threshold(int good, int total, int pct);
int above_startup_threshold(int good, int total);
int above_warning_threshold(int good, int total);
int above_error_threshold(int good, int total);
int above_checkpoint_threshold(int good, int total);
int above_pfail_threshold(int good, int total);
int calc_success(uint32_t good_disks, uint32_t total_num);
/* The good-disk count of the previous report (tests set it back to 0). */
extern uint32_t last_good_disks;

#ifdef __cplusplus
}
#endif
#endif
