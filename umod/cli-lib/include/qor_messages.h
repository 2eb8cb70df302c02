/*
 * User messages of the option and argument checks, numbered, each in two
 * wordings: the graphical one names settings in words, the command-line one
 * names the options.  The wording is chosen per thread once
 * init_perthread_messages has run, else for the whole process.
 */
#ifndef QOR_MESSAGES_H
#define QOR_MESSAGES_H

#include "qor_memory.h"
#include "qor_msg_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct msg_str {
    msg_type_t type;
    const char *msg;     /* graphical wording */
    const char *cli_msg; /* command-line wording */
} msg_str_t;

extern const msg_str_t messages[MSG_LAST + 1];

/* Selection: 0 the command-line wording, any other value the graphical one. */
extern int gui_msg;                  /* the process-wide selection */
extern qor_thread_key_t msg_fmt_key; /* the per-thread selection */
extern int key_initted;              /* 1 once per-thread selection is on */

/* The selected wording; "Invalid message\n" outside 0 to MSG_LAST. */
const char *get_msg(int msgtype);
void init_perthread_messages(void);
void set_msg_fmt(int v);
int get_msg_fmt(void);

#ifdef __cplusplus
}
#endif

#endif /* QOR_MESSAGES_H */
