/*
 * What tests set in the updater: the node root beneath which its fixed
 * paths lie (the device seam's otherwise).  Never from the environment.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Every node path and log beneath root; NULL returns to the device seam's. */
void upd_set_node_root(const char *root);
/* Closes the wrapper log and allows it again: the next use opens it anew. */
void upd_log_close(void);

#ifdef __cplusplus
}
#endif
