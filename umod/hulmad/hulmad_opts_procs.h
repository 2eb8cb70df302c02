/* Option procedures that the generated option table calls. */
#ifndef HULMAD_OPTS_PROCS_H
#define HULMAD_OPTS_PROCS_H

#include <autoopts/options.h>

#ifdef __cplusplus
extern "C" {
#endif

/* keep-limit: its text as seconds (convert_duration) in optArg.argInt. */
void hulmad_keep_limit(tOptions *opts, tOptDesc *od);

#ifdef __cplusplus
}
#endif

#endif
