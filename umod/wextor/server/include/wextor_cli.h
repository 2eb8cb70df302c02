/*
 * The program's entry pieces: the command line of the tool modes, the
 * process set-up of wextor_init and the raw memory-image modes; the dump
 * editor and --parse-mtoc are declared by their folders.
 */
#ifndef WEXTOR_CLI_H
#define WEXTOR_CLI_H

#include "toc_dumpedit.h"
#include "wextor_parse_mtoc.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const char wextor_hlp[];

/* Returns only in daemon mode; every tool mode ends the process. */
void parseargs(int argc, char **argv);
/* Process set-up: full for the daemon, 0 for the tool modes. */
void wextor_init(int full);
/* --describe-mtoc (do_describe 1) and --parse-mtoc (0) of a raw image file. */
int do_parse_describe_mtoc(const char *filename, int do_describe);
/* Called between the size check and the read of a raw image (tests: NULL). */
extern void (*wextor_mtoc_after_fstat)(const char *filename);

#ifdef __cplusplus
}
#endif
#endif
