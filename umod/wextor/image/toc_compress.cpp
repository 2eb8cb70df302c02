// Compression of a TOC image into a base image: one deflate of the whole
// marker area behind the header's place, into a buffer sized from the
// last observed ratio and grown in steps until the stream fits, then the
// base header written in front of it.
#include <zlib.h>

#include <cstdlib>
#include <ctime>

#include "qor_print.h"
#include "qor_toc.h"
#include "toc_compress.h"
#include "toc_info.h"
#include "tocconv.h"
#include "wextor_state.h"

namespace {

// The buffer for an estimate: 16 MiB at first, else 4 MiB more when it is
// below the larger of the estimate and the minimum base size.
void size_buffer(void **thc, uint32_t *alloc, uint64_t estimate)
{
    uint64_t want =
        estimate > sys_tocinfo.ti_min_checkpoint_size ? estimate : sys_tocinfo.ti_min_checkpoint_size;
    if (*thc == nullptr) {
        *alloc = TOC_CTOC_FIRST_ALLOC;
    } else if (*alloc < want) {
        free(*thc);
        *alloc += TOC_CTOC_GROW;
    } else {
        return;
    }
    *thc = malloc(*alloc);
    if (*thc == nullptr)
        qor_panic("Unable to allocate %u bytes", *alloc);
}

} // namespace

extern "C" int compress_toc(toc_header_t *th, void **thc, uint32_t *thc_alloc_size, float *compression_ratio)
{
    if (*compression_ratio == 0)
        *compression_ratio = 0.2f;
    uint64_t estimate = static_cast<uint32_t>(
        static_cast<double>(th->th_uncompressed_len) * (*compression_ratio * 1.1) + 100);
    uint32_t h = tocconv_struct_sizes(TH_STRUCT_ID, th->th_version);
    int level = static_cast<int>(toc_compress_level);
    for (;;) {
        size_buffer(thc, thc_alloc_size, estimate);
        z_stream z{};
        if (deflateInit(&z, level) != Z_OK)
            qor_panic("Assertion failed: %s\n", "deflateInit");
        z.next_in = reinterpret_cast<Bytef *>(th) + h;
        z.avail_in = th->th_uncompressed_len;
        z.next_out = static_cast<Bytef *>(*thc) + h;
        z.avail_out = *thc_alloc_size - h;
        time_t t0 = time(nullptr);
        int status = deflate(&z, Z_FINISH);
        time_t took = time(nullptr) - t0;
        if (took > 1)
            qor_print("Time to compress TOC at level %d: %lu seconds\n", level,
                      static_cast<unsigned long>(took));
        QOR_ASSERT(status == Z_OK || status == Z_STREAM_END);
        if (status == Z_OK) {
            qor_print("Bumping up estimated compressed size.\n");
            estimate += TOC_CTOC_BUMP;
            deflateEnd(&z);
            continue;
        }
        uint32_t out = static_cast<uint32_t>(z.total_out);
        deflateEnd(&z);
        *compression_ratio =
            th->th_uncompressed_len ? static_cast<float>(out) / th->th_uncompressed_len : 0.2f;
        return post_compress_header_update(th, *thc, out);
    }
}
