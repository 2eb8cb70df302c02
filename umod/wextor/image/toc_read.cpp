// Reading a whole TOC: the pick of the newer header block, the image
// buffer, the base and the log replay (toc_read_base.cpp, toc_read_logs.cpp),
// the conversion to version 191 and the header-write counter.
//
// Sizes taken from headers are outside input: every one is checked in 64
// bits before it sizes a buffer or a read (the image at most 0xFF7FFFFE
// bytes, the marker area inside the image), and a read from dump files
// never stops the process: what a disk read treats as corruption that
// must not be patched over (a failed conversion) is a failed read there.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "qor_toc.h"
#include "toc_read_impl.h"

using namespace wextor_read;

namespace wextor_read {

// Gives -1 for a missing path and for anything that is not a regular file, so a caller must test
// the sign before it uses the result as an unsigned length.
int64_t file_size(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return st.st_size;
}

} // namespace wextor_read

namespace {

constexpr uint32_t pheader_next_is_block18 = 3;

// The header of the newest record of the memory log, translated.
status_t memory_log_header(toc_info_t *ti, toc_header_t *out, uint32_t *version)
{
    // The position must be block-aligned and a whole block must fit behind it within the used log.
    // With two blocks logged, a position of one block passes and a position of two blocks fails.
    // The sum is taken in 64 bits so that a position near the 32-bit limit cannot wrap past the
    // test.
    uint32_t pos = ti->ti_last_log_pos;
    uint32_t len = ti->ti_log_size;
    if (len == 0 || len > TI_MEM_LOG_BYTES || pos % DBLK_UNTAGGED_SZ != 0 ||
        static_cast<uint64_t>(pos) + DBLK_UNTAGGED_SZ > len)
        return 1;
    const uint8_t *block = ti->ti_mem_log + pos;
    // Read from the raw block, because the translated header need not show the version the record
    // was written in, and read_toc chooses its conversion by that number.
    uint32_t v;
    memcpy(&v, block + offsetof(toc_header_t, th_version), sizeof v);
    if (translate_toc_header(out, block) != 0)
        return 1;
    *version = v;
    return 0;
}

// The image must have room for whichever base gets read, so the larger marker length counts while
// an old base is named. With 4000 for the current base and 6000 for the old one the result is
// 6000; headers older than TH_VER_CRC use only the current length.
uint64_t marker_length(const toc_header_t &h, uint32_t version)
{
    if (version > TH_VER_CRC - 1 && h.th_old_mtoc_len != 0)
        return h.th_mtoc_len > h.th_old_mtoc_len ? h.th_mtoc_len : h.th_old_mtoc_len;
    return h.th_mtoc_len;
}

// The image in version 191; a failure is 1 from dump files and a panic otherwise.
status_t convert_image(toc_info_t *ti, toc_header_t **image, uint32_t version, bool files, char *reason)
{
    // Converted through a local pointer, so *image changes only on success. The size passed in is
    // that of the old buffer; it is recomputed below from the converted header, and later bounds
    // checks rely on it.
    void *buf = *image;
    if (!tocconv_conversions(&buf, ti->ti_toc_alloc_size, TH_VER_LATEST, TOCCONV_IMAGE)) {
        if (!files)
            qor_panic("\"Fail to convert toc\\n\"");
        set_reason(reason, "Cannot understand version %u", version);
        return 1;
    }
    *image = static_cast<toc_header_t *>(buf);
    // The result no longer matches what was read, so the state asks for a checkpoint and a
    // generation bump.
    ti->ti_need_checkpoint = 1;
    uint64_t size = get_tocsize_ver(TH_VER_LATEST, TH_SIZE, (*image)->th_uncompressed_len);
    ti->ti_toc_alloc_size = static_cast<uint32_t>(round_up(size, TOC_IMAGE_STEP));
    ti->ti_need_generation_bump = true;
    return 0;
}

} // namespace

extern "C" {

int memory_log_present = 0;

// Reads two header blocks, from the dump or from the disk, and keeps the usable one with the
// higher generation: 41 and 42 give the second. A read error is passed on unchanged; *version is
// set only on success.
status_t pick_newest_toc_header(node_t node, uint64_t handle, const char *prefix, toc_header_t *header,
                                uint32_t *version)
{
    uint8_t blocks[2 * DBLK_UNTAGGED_SZ];
    int rc = has_prefix(prefix) ? read_from_file(dump_path(prefix, "_pheaders").c_str(), blocks, 2, 0)
                                : read_from_disk_handle(node, handle, blocks, 2, TOC_PHEADER_BLOCK0);
    if (rc != 0) {
        wextor_brief_print(handle << 32, "Read failed in check_read_toc_header\n");
        return rc;
    }
    bool empty_seen = false, found = false;
    toc_header_t best{};
    uint32_t best_version = 0;
    for (int i = 0; i < 2; i++) {
        const uint8_t *block = blocks + i * DBLK_UNTAGGED_SZ;
        toc_header_t h;
        toc_header_kind_t kind = toc_header_block_kind(block, &h);
        if (kind == TOC_HDR_EMPTY)
            empty_seen = true;
        // A header of a newer version still takes part, so that read_toc can reject it by its
        // version number instead of reporting an unreadable header.
        if (kind != TOC_HDR_VALID && kind != TOC_HDR_NEWER)
            continue;
        if (!found || h.th_generation > best.th_generation) { // equal: block 17 stays
            best = h;
            memcpy(&best_version, block + offsetof(toc_header_t, th_version), sizeof best_version);
            found = true;
        }
    }
    if (!found) {
        memset(header, 0, sizeof *header);
        // 150 means that no usable header was found but at least one block was empty, even if the
        // other was damaged; 1 means that neither was empty. The header is zeroed in both cases.
        return empty_seen ? 150 : 1;
    }
    *header = best;
    *version = best_version;
    return 0;
}

status_t check_read_toc_header(toc_info_t *ti, node_t node, uint64_t handle, const char *prefix,
                               toc_header_t *header, uint32_t *version)
{
    status_t st = pick_newest_toc_header(node, handle, prefix, header, version);
    if (st == 0)
        ti->ti_current_pheader_num = pheader_next_is_block18;
    return st;
}

// Runs in a fixed order: pick the header, size the buffer, read the base, replay the logs, check
// the marker area, convert. *image is set only on success, and the caller then frees it with
// free().
status_t read_toc(toc_info_t *ti, node_t node, uint64_t handle, uint64_t wwn, const char *prefix,
                  toc_header_t **image, uint32_t stop_gen, char *reason)
{
    const bool files = has_prefix(prefix);
    const bool from_memory = memory_log_present && !files;
    toc_header_t h;
    uint32_t version = 0;
    status_t st = from_memory ? memory_log_header(ti, &h, &version)
                              : check_read_toc_header(ti, node, handle, prefix, &h, &version);
    if (st != 0) {
        set_reason(reason, "Unable to read TOC header");
        return st;
    }
    if (version > TH_VER_LATEST) {
        set_reason(reason, "Cannot understand version %u", version);
        return 1;
    }

    // Sized before the base is read, from the lengths the header names. The limit test must come
    // before the narrowing to 32 bits in ti_toc_alloc_size.
    uint64_t size = round_up(marker_length(h, version) + TOC_IMAGE_SLACK, TOC_IMAGE_STEP);
    if (size > TOC_IMAGE_MAX) {
        qor_print("TOC of %llu bytes from %016llX is too large\n", static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(wwn));
        set_reason(reason, "Corrupt TOC");
        return 1;
    }
    auto *buf = static_cast<toc_header_t *>(calloc(1, static_cast<size_t>(size)));
    if (buf == nullptr) {
        set_reason(reason, "Unable to read TOC");
        return 1;
    }
    const uint32_t saved_alloc = ti->ti_toc_alloc_size;
    const float saved_ratio = ti->ti_compression_ratio;
    // The base and log readers take their bounds from this field, so it must describe buf before
    // they run.
    ti->ti_toc_alloc_size = static_cast<uint32_t>(size);
    // Every failure from here on must leave through this: it frees the buffer and puts back the
    // two fields overwritten for this attempt. It captures by reference, so it frees whatever buf
    // points to at that moment.
    auto fail = [&]() {
        free(buf);
        ti->ti_toc_alloc_size = saved_alloc;
        ti->ti_compression_ratio = saved_ratio;
        return static_cast<status_t>(1);
    };

    uint32_t mtoc_len = 0;
    if (read_base_toc(ti, node, handle, wwn, prefix, &h, &buf, reason, 0, &mtoc_len) != 0 ||
        read_logs(ti, node, handle, wwn, prefix, version, &h, buf, stop_gen, reason, &mtoc_len) != 0)
        return fail();
    // The version comes from the image itself, as the base can carry another version than the
    // header block. A header size of 0 marks a version that is not known.
    uint32_t hsize = header_size(buf->th_version);
    if (hsize == 0 || static_cast<uint64_t>(hsize) + mtoc_len > ti->ti_toc_alloc_size) {
        qor_print("Marker area of %u bytes from %016llX does not fit its image\n", mtoc_len,
                  static_cast<unsigned long long>(wwn));
        set_reason(reason, "Corrupt TOC");
        return fail();
    }
    buf->th_uncompressed_len = mtoc_len;
    if (version != TH_VER_LATEST && convert_image(ti, &buf, version, files, reason) != 0)
        return fail();
    // A header taken from the memory log skipped check_read_toc_header, so the header-write
    // counter has not been set yet.
    if (from_memory && node != TOC_NO_NODE) // no disk: nothing to ask
        determine_next_pheader(ti, node, handle);
    if (version > TH_VER_CRC - 1 && h.th_old_base_tocgen != 0)
        ti->ti_reuse_base_toc_location = 1;
    *image = buf;
    return 0;
}

// Only the outcome of the read counts: if it fails, the counter keeps its value and the read of
// the TOC still succeeds.
void determine_next_pheader(toc_info_t *ti, node_t node, uint64_t handle)
{
    uint8_t blocks[2 * DBLK_UNTAGGED_SZ];
    if (read_from_disk_handle(node, handle, blocks, 2, TOC_PHEADER_BLOCK0) != 0) {
        wextor_brief_print(2, "Unable to determine correct initial pheader, will use default.\n");
        return;
    }
    ti->ti_current_pheader_num = pheader_next_is_block18;
}

// Looks at the newest record as it lies in the log, untranslated. A missing log, a position
// outside it or a foreign structure id all answer 0, the same as a TOC that has a base.
int memory_log_has_baseless_toc(toc_info_t *ti)
{
    if (!memory_log_present)
        return 0;
    uint32_t pos = ti->ti_last_log_pos;
    if (ti->ti_log_size > TI_MEM_LOG_BYTES || static_cast<uint64_t>(pos) + TH_SIZE > ti->ti_log_size)
        return 0;
    toc_header_t h;
    memcpy(&h, ti->ti_mem_log + pos, sizeof h);
    return h.th_struct_id == TH_STRUCT_ID && h.th_base_tocgen == 0;
}

} // extern "C"
