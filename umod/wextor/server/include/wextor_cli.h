/*
 * The program's entry pieces: the command line of the tool modes, the
 * process set-up of wextor_init and the raw memory-image modes.
 */
#ifndef WEXTOR_CLI_H
#define WEXTOR_CLI_H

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
/* --parse-mtoc once the image is in sys_tocinfo: indexes it, then sleeps
 * for ever (wextor_parse_mtoc_after; tests return from it). */
int wextor_parse_mtoc_image(void);
extern void (*wextor_parse_mtoc_after)(void);
/* --hexdump and --modify of a dump prefix: 0 or 1 (a bad input file ends
 * the process with 1). */
int do_wextor_hexdump(const char *prefix, const char *_offset, const char *_length);
int do_wextor_modify(const char *prefix, const char *_offset, const char *filename);
/* Called between the size check and the read of a raw image (tests: NULL). */
extern void (*wextor_mtoc_after_fstat)(const char *filename);

#ifdef __cplusplus
}
#endif
#endif
