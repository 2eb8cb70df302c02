/*
 * The --parse-mtoc mode once a raw memory image is read.
 */
#ifndef WEXTOR_PARSE_MTOC_H
#define WEXTOR_PARSE_MTOC_H

#ifdef __cplusplus
extern "C" {
#endif

/* --parse-mtoc once the image is in sys_tocinfo: indexes it, then sleeps
 * for ever (wextor_parse_mtoc_after; tests return from it). */
int wextor_parse_mtoc_image(void);
extern void (*wextor_parse_mtoc_after)(void);

#ifdef __cplusplus
}
#endif
#endif
