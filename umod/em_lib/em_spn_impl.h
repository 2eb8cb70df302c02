/*
 * Shared by the spare-part sources: the paths of the files, the system
 * model, the result writers and the per-kind lookups of the dispatch.
 */
#ifndef EM_SPN_IMPL_H
#define EM_SPN_IMPL_H

#include <string>

#include "em_spn.h"

/* "<folder>/<file>" of one spare-part file. */
std::string spn_file(const char *file);
/* The first word of the series' short text, at most 31 characters. */
void spn_sys_model(char *sys_mn);
/* text into comp_spn: at most len - 1 characters, terminated. */
void spn_set(char *comp_spn, int len, const char *text);
/* get_comp_spn_table on one of the files of the folder. */
void spn_lookup(const char *file, const char *comp, const char *key, const char *sys_mn, char *comp_spn, int len);

#endif /* EM_SPN_IMPL_H */
