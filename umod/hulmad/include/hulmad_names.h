/*
 * The node server's option-value names: eight tables generated from
 * names/names.tbl (sorted by byte order), the abbreviation-tolerant lookup
 * over them and the value parsers of the log-message rules.
 */
#ifndef HULMAD_NAMES_H
#define HULMAD_NAMES_H

#include "qor_types.h"
#include "hulmad_names_gen.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The value of the name at the start of name (white space skipped; case,
 * '-' and '_' folded; a unique abbreviation accepted), or -1.  When next is
 * given and the name is found, it is set past the name and the blanks and
 * tabs behind it. */
int string_to_value(const char *name, const char **next, int name_ct, int max_name_len,
                    const char *const *names, const int *name_idx_to_val);

int severity_value(const char *name, const char **next); /* -1: invalid */
int evcl_value(const char *name, const char **next);     /* -1: invalid */
int re_flag_value(const char *name, const char **next);  /* -1: invalid */
int time_dur_value(const char *name, const char **next); /* 0: invalid */

component_enum_t component_enum(const char *name);
logm_enum_t logm_enum(const char *name);
hdl_type_enum_t hdl_type_enum(const char *name);
smart_attr_enum_t smart_attr_enum(const char *name);

/* Value to name; "** INVALID **" for a value outside the table. */
const char *component_name(component_enum_t value);
const char *logm_name(logm_enum_t value);
const char *hdl_type_name(hdl_type_enum_t value);
const char *smart_attr_name(smart_attr_enum_t value);

/* Lists of names ORed together, -1 for an invalid name. */
int convert_regex_flags(const char *text);
int convert_class(const char *text);
/* Seconds, or -1. */
long convert_duration(const char *text);
/* A severity, or -1. */
int convert_severity(const char *text);

#ifdef __cplusplus
}
#endif

#endif
