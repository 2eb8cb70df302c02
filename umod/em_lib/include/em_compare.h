/*
 * Duplicate-alert tests: non-zero when two events of one type report the
 * same condition.  No test reads a byte beyond either event's total_len.
 */
#ifndef EM_COMPARE_H
#define EM_COMPARE_H

#include "em_catalogue.h"
#include "em_evt.h"

#ifdef __cplusplus
extern "C" {
#endif

int compare_id_name_name(qor_u64 id1, qor_u64 id2, const char *s1, const char *s2, const char *n1,
                         const char *n2);
int overprov_evt_comp(evt_t *first, evt_t *second);
/* Equal types, length, components and payload bytes. */
int memcmp_evt_compare(evt_t *first, evt_t *second);

#ifdef __cplusplus
}
#endif

#endif /* EM_COMPARE_H */
