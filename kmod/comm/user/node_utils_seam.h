/*
 * Test seam of the node utilities: where get_tz_name reads the node's
 * time-zone link.  Not part of the library's interface.
 */
#ifndef NODE_UTILS_SEAM_H
#define NODE_UTILS_SEAM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces "/etc/localtime"; NULL restores it.  The path is not copied. */
void qor_set_localtime_path(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* NODE_UTILS_SEAM_H */
