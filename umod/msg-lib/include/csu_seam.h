/*
 * Where the message library writes its logs.  The updater keeps the fixed
 * paths; tests and the csumsg tool point them elsewhere.  Never taken from
 * the environment: the updater runs as root.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The upgrade log, the wrapper log and the last-resort file; a NULL path
 * restores its fixed default. */
void csu_set_log_paths(const char *upgrade, const char *wrapper, const char *fallback);

#ifdef __cplusplus
}
#endif
