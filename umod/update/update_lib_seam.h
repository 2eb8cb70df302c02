/*
 * What tests set in the updater's script services: the update
 * history's one-second wait between repository retries.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The wait between repository retries; NULL restores the one-second sleep. */
void upd_set_pr_wait(void (*wait)(void));

#ifdef __cplusplus
}
#endif
