/*
 * The dump editing modes of a dump prefix: --hexdump and --modify.
 */
#ifndef TOC_DUMPEDIT_H
#define TOC_DUMPEDIT_H

#ifdef __cplusplus
extern "C" {
#endif

/* --hexdump and --modify of a dump prefix: 0 or 1 (a bad input file ends
 * the process with 1). */
int do_wextor_hexdump(const char *prefix, const char *_offset, const char *_length);
int do_wextor_modify(const char *prefix, const char *_offset, const char *filename);

#ifdef __cplusplus
}
#endif
#endif
