// libFuzzer target over the TOC readers: header-block check and
// translation, the marker walk with every record accessor and key
// function, and the log-entry walk, on any bytes.  Seeds (valid images, log
// records and header blocks) are in the build tree's fuzz/corpus/toc.
#include <cstddef>
#include <cstdint>

#include "qor_toc_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qor_toc_exercise::run(data, size);
    return 0;
}
