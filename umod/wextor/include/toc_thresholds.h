/*
 * The share of TOC disks a step must reach: above_threshold(good, total,
 * pct) is good > total x pct / 100 in signed 32-bit integers (division
 * toward zero); the power-fail quorum uses ti_pfail_pct, or, while that
 * is -1, asks for at least half (2 x good >= total).
 */
#ifndef TOC_THRESHOLDS_H
#define TOC_THRESHOLDS_H

#ifdef __cplusplus
extern "C" {
#endif

int above_threshold(int good, int total, int pct);
int above_pfail_threshold(int good, int total);

#ifdef __cplusplus
}
#endif
#endif
