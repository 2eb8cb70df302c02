// The describe tool modes' text of a TOC image: the dump read, the header
// block, the marker walk (bounded by the bytes that were read) and the
// choice of the record printer.
#include "toc_describe.h"

#include <uuid/uuid.h>

#include <cstdio>
#include <cstring>

#include "qor_print.h"
#include "qor_toc.h"
#include "toc_catalogue.h"
#include "toc_info.h"
#include "toc_printers_gen.h"
#include "toc_read.h"

namespace {

// The generation of the image that a read of the dump with stop
// generation stop gives, 0 when the read fails.
uint32_t generation_read(const char *fname, uint32_t stop)
{
    // Each probe reads into its own toc_info_t, so the state one read leaves behind does not reach
    // the next.
    toc_info_t *ti = toc_info_alloc();
    if (ti == nullptr)
        return 0;
    char reason[TOC_REASON_LEN] = "";
    toc_header_t *image = nullptr;
    uint32_t gen = 0;
    // A failed read leaves gen at 0, and the reason text is dropped, because the caller is just
    // probing for generations.
    if (read_toc(ti, TOC_NO_NODE, 0, 0, fname, &image, stop, reason) == 0) {
        gen = image->th_generation;
        ti->ti_toc = image;
    }
    toc_info_free(ti);
    return gen;
}

// The oldest and newest generation a dump shows: the newest record, and
// the oldest record or the base just below it.
void describe_generations(const char *fname, uint32_t *oldest, uint32_t *newest)
{
    *newest = generation_read(fname, 0);
    *oldest = generation_read(fname, 1);
    // The read with stop generation 1 may give the oldest record while the base one below it can
    // still be read alone. If it gave 7, a read stopped at 6 is tried, and 6 is reported when that
    // read returns exactly 6. The test for more than 1 keeps the probe from asking for generation
    // 0, which means the newest.
    if (*oldest > 1 && generation_read(fname, *oldest - 1) == *oldest - 1)
        *oldest -= 1;
}

} // namespace

extern "C" {

int print_toc_file(const char *fname, uint32_t generation)
{
    toc_info_t *ti = toc_info_alloc();
    if (ti == nullptr) {
        printf("Unable to read TOC\n");
        return 1;
    }
    char reason[TOC_REASON_LEN] = "";
    toc_header_t *image = nullptr;
    if (read_toc(ti, TOC_NO_NODE, 0, 0, fname, &image, generation, reason) != 0) {
        printf("%s\n", reason);
        toc_info_free(ti);
        return 1;
    }
    ti->ti_toc = image;
    int rc = 0;
    // A read can succeed and still give another generation than the one asked for, so the result
    // is compared. Generation 0 asks for the newest and accepts whatever was read.
    if (generation != 0 && image->th_generation != generation) {
        uint32_t oldest = 0, newest = 0;
        // This reads the dump again up to three times, which is spent just on this error path.
        describe_generations(fname, &oldest, &newest);
        printf("Generation %u is not in the dump %s: it holds generations %u to %u\n", generation, fname,
               oldest, newest);
        rc = 1;
    } else {
        // The walk is bounded by the size of the image buffer, not by a length taken from the
        // header being printed.
        print_toc_avail(image, ti->ti_toc_alloc_size);
    }
    toc_info_free(ti);
    return rc;
}

void print_toc_header(const toc_header_t *thptr)
{
    QOR_ASSERT(thptr);
    const toc_header_t *h = thptr;
    // A UUID in text form is 36 characters and a terminator.
    char uuid[37];
    uuid_unparse(h->th_uuid, uuid);
    printf("TOC Header:\n");
    printf("  th_struct_id = 0x%x\n", h->th_struct_id);
    printf("  th_toc_len = %u\n", h->th_toc_len);
    printf("  th_toc_empty_len = %u\n", h->th_toc_empty_len);
    printf("  th_version = %u\n", h->th_version);
    printf("  th_generation = %u\n", h->th_generation);
    printf("  th_uncompressed_len = %u\n", h->th_uncompressed_len);
    printf("  th_total_tocs = %u\n", h->th_total_tocs);
    printf("  th_base_toc_offset = %u\n", h->th_base_toc_offset);
    printf("  th_disk_len = %u\n", h->th_disk_len);
    printf("  th_mtoc_len = %u\n", h->th_mtoc_len);
    printf("  th_base_len = %u\n", h->th_base_len);
    printf("  th_log_used = %u\n", h->th_log_used);
    printf("  th_log_cnt = %u\n", h->th_log_cnt);
    printf("  th_modified_time = %u\n", h->th_modified_time);
    printf("  th_uuid = %s\n", uuid);
    printf("  th_base_tocgen = %u\n", h->th_base_tocgen);
    printf("  th_log_start = %u\n", h->th_log_start);
    printf("  th_old_base_tocgen = %u\n", h->th_old_base_tocgen);
    printf("  th_old_mtoc_len = %u\n", h->th_old_mtoc_len);
    printf("  th_old_base_toc_offset = %u\n", h->th_old_base_toc_offset);
    printf("  th_data_crc32 = %u\n", h->th_data_crc32);
    printf("  th_crc32 = %u\n", h->th_crc32);
}

void print_toc_mrk_data(const toc_marker_t *mrk_buff)
{
    QOR_ASSERT(mrk_buff);
    const toc_marker_t *marker = mrk_buff;
    toc_type_printer_t p = toc_type_printer(marker->tm_type);
    if (p == nullptr) {
        printf("Unrecognized marker type %d\n", marker->tm_type);
        return;
    }
    // tm_len is passed on unchecked, so the caller must know that the whole record is in memory;
    // print_toc_avail tests this before each marker.
    p(marker->tm_data, marker->tm_len);
}

void print_marker(const toc_header_t *thptr, const toc_marker_t *tmptr)
{
    QOR_ASSERT(thptr);
    QOR_ASSERT(tmptr);
    const toc_header_t *header = thptr;
    const toc_marker_t *marker = tmptr;
    // The position counts from the start of the header, so the first marker of an image shows at
    // TH_SIZE. Both pointers must belong to the same image.
    unsigned long at = static_cast<unsigned long>(reinterpret_cast<const uint8_t *>(marker) -
                                                  reinterpret_cast<const uint8_t *>(header));
    printf("MARKER Header at 0x%lx:\n  tm_struct_id = 0x%x\n  tm_type = %d\n  tm_ver = %u\n  tm_len = %u\n",
           at, marker->tm_struct_id, marker->tm_type, marker->tm_ver, marker->tm_len);
    print_toc_mrk_data(marker);
}

void print_toc_avail(const toc_header_t *thptr, uint64_t avail)
{
    QOR_ASSERT(thptr);
    const toc_header_t *header = thptr;
    // The size is tested first so that the header check does not read past a short buffer. A
    // header that fails prints nothing at all.
    if (avail < TH_SIZE || check_toc_header(header) != 0)
        return;
    print_toc_header(header);
    const auto *base = reinterpret_cast<const uint8_t *>(header);
    uint64_t count = 0, off = TH_SIZE;
    // count measures the marker area against th_mtoc_len, while off is the same distance with the
    // header added, measured against avail. Both must advance together.
    while (count < header->th_mtoc_len) {
        // off never passes avail, so these differences cannot wrap. The marker's own header must
        // fit before tm_len is read from it, and then the record must fit before it is printed; a
        // cut-off marker ends the output quietly.
        if (avail - off < TM_SIZE)
            break;
        const auto *tm = reinterpret_cast<const toc_marker_t *>(base + off);
        if (avail - off - TM_SIZE < tm->tm_len)
            break;
        print_marker(header, tm);
        // The step depends on the length alone, so a marker of unknown type is reported by
        // print_toc_mrk_data and then passed over.
        count += TM_SIZE + tm->tm_len;
        off += TM_SIZE + tm->tm_len;
    }
}

void print_toc(const toc_header_t *thptr)
{
    QOR_ASSERT(thptr);
    // The available size is taken from th_mtoc_len in the header itself, so the caller must really
    // hold that many bytes behind it. The cast makes the sum 64-bit, so a large length does not
    // wrap.
    print_toc_avail(thptr, static_cast<uint64_t>(TH_SIZE) + thptr->th_mtoc_len);
}

} // extern "C"
