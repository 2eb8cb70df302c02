// --parse-mtoc: a raw memory image of a TOC, read by the raw-image mode,
// indexed into the global state as best the bounded parse can, and kept
// for a debugger while the process sleeps.
#include <unistd.h>

#include "qor_print.h"
#include "toc_choose.h"
#include "wextor_parse_mtoc.h"

namespace {

void sleep_for_ever()
{
    for (;;)
        sleep(1);
}

} // namespace

extern "C" {

void (*wextor_parse_mtoc_after)(void) = sleep_for_ever;

int wextor_parse_mtoc_image(void)
{
    qor_print("Read TOC\n");
    wextor_analyze_toc(&sys_tocinfo, nullptr, nullptr, nullptr);
    qor_print("Done analyzing TOC\n");
    qor_print("Sleeping forever...\n");
    wextor_parse_mtoc_after();
    return 0;
}

} // extern "C"
