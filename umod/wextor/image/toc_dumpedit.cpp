// The dump editing modes: --hexdump prints a stretch of the TOC read from
// a dump as little-endian words, --modify writes words in that form back
// at an offset and saves the image as a new base with an empty log, the
// pair /common/tocs/new_pheaders and /common/tocs/new_base0 beneath the
// node root.
//
// Offsets and lengths past the image are refused, and nothing is written
// before the whole input was taken.  The pair holds the TOC's secrets: both
// files are written under temporary names (mode 0600, never through a
// link) and renamed only once both are complete; a failure names its file.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "toc_compress.h"
#include "toc_dumpedit.h"
#include "toc_read.h"
#include "tocconv.h"
#include "qor_write.h"
#include "wextor_paths.h"

namespace {

constexpr const char *tocs_dir = "/common/tocs/";
constexpr size_t line_max = 1024;

bool parse_number(const char *word, uint64_t *out)
{
    if (!isdigit(static_cast<unsigned char>(*word)))
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(word, &end, 0);
    if (*end != '\0' || errno == ERANGE)
        return false;
    *out = v;
    return true;
}

uint64_t image_len(const toc_header_t *th)
{
    return static_cast<uint64_t>(tocconv_struct_sizes(TH_STRUCT_ID, th->th_version)) +
           th->th_uncompressed_len;
}

// The TOC of the dump; the scratch state is freed at once.
toc_header_t *read_dump(const char *prefix)
{
    toc_info_t *ti = toc_info_alloc();
    if (ti == nullptr)
        return nullptr;
    char reason[TOC_REASON_LEN] = "";
    toc_header_t *image = nullptr;
    if (read_toc(ti, TOC_NO_NODE, 0, 0, prefix, &image, 0, reason) != 0) {
        printf("%s\n", reason);
        image = nullptr;
    }
    if (ti->ti_toc == image)
        ti->ti_toc = nullptr;
    toc_info_free(ti);
    return image;
}

[[noreturn]] void bad_input(FILE *in)
{
    printf("Bad input file\n");
    if (in != stdin)
        fclose(in);
    exit(1);
}

int hexval(int c)
{
    return isdigit(c) ? c - '0' : isxdigit(c) ? tolower(c) - 'a' + 10 : -1;
}

// Applies every word of the input from offset on; ends the process on a
// bad word or one past the image.
void apply_words(FILE *in, uint8_t *image, uint64_t len, uint64_t pos)
{
    char line[line_max];
    while (fgets(line, sizeof line, in) != nullptr) {
        const char *p = strchr(line, ':');
        p = p != nullptr ? p + 1 : line;
        while (*p != '\0' && *p != '\n') {
            if (*p == ' ' || *p == '\t') {
                p++;
                continue;
            }
            uint32_t word = 0;
            for (int i = 0; i < 8; i++) {
                int v = hexval(static_cast<unsigned char>(p[i]));
                if (v < 0)
                    bad_input(in);
                word = word << 4 | static_cast<uint32_t>(v);
            }
            if (pos + 4 > len)
                bad_input(in);
            for (int b = 0; b < 4; b++)
                image[pos + static_cast<uint64_t>(b)] = static_cast<uint8_t>(word >> (8 * b));
            pos += 4;
            p += 8;
        }
    }
}

// Writes the pieces to a fresh temporary beside path; "" on failure (printed).
std::string write_temp(const std::string &path, const uint8_t *a, size_t alen, const uint8_t *b, size_t blen,
                       size_t zeros)
{
    std::string tmp = path + ".tmp";
    (void)unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        printf("Could not create %s: %s\n", tmp.c_str(), strerror(errno));
        return "";
    }
    std::string pad(zeros, '\0');
    bool ok = qor_write_all(fd, a, alen) == 0 && qor_write_all(fd, b, blen) == 0 &&
              qor_write_all(fd, pad.data(), pad.size()) == 0 && fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        printf("Could not write %s: %s\n", tmp.c_str(), strerror(err));
        (void)unlink(tmp.c_str());
        return "";
    }
    return tmp;
}

int save_pair(const toc_header_t *image, const void *ctoc, uint32_t ctoc_alloc)
{
    std::string dir = qor_node_file(tocs_dir);
    std::string pheaders = dir + "new_pheaders", base = dir + "new_base0";
    const auto *block = reinterpret_cast<const uint8_t *>(image);
    const auto *c = static_cast<const toc_header_t *>(ctoc);
    uint64_t size =
        get_tocsize_ver(c->th_version, tocconv_struct_sizes(TH_STRUCT_ID, c->th_version), c->th_toc_len);
    size_t have = size < ctoc_alloc ? static_cast<size_t>(size) : ctoc_alloc;
    std::string t1 = write_temp(pheaders, block, DBLK_UNTAGGED_SZ, block, DBLK_UNTAGGED_SZ, 0);
    if (t1.empty())
        return 1;
    std::string t2 = write_temp(base, static_cast<const uint8_t *>(ctoc), have, nullptr, 0,
                                static_cast<size_t>(size - have));
    if (t2.empty()) {
        (void)unlink(t1.c_str());
        return 1;
    }
    if (rename(t2.c_str(), base.c_str()) != 0) {
        printf("Could not rename %s to %s: %s\n", t2.c_str(), base.c_str(), strerror(errno));
        (void)unlink(t1.c_str());
        (void)unlink(t2.c_str());
        return 1;
    }
    if (rename(t1.c_str(), pheaders.c_str()) != 0) {
        printf("Could not rename %s to %s: %s; %s is new, %s is not\n", t1.c_str(), pheaders.c_str(),
               strerror(errno), base.c_str(), pheaders.c_str());
        (void)unlink(t1.c_str());
        return 1;
    }
    return 0;
}

} // namespace

extern "C" {

int do_wextor_hexdump(const char *prefix, const char *_offset, const char *_length)
{
    uint64_t offset, length;
    if (!parse_number(_offset, &offset)) {
        printf("Bad offset %s\n", _offset);
        return 1;
    }
    if (!parse_number(_length, &length) || length % 4 != 0) {
        printf("Bad length %s\n", _length);
        return 1;
    }
    toc_header_t *image = read_dump(prefix);
    if (image == nullptr)
        return 1;
    uint64_t len = image_len(image);
    int rc = 0;
    if (offset > len) {
        printf("Bad offset %s\n", _offset);
        rc = 1;
    } else if (length > len - offset) {
        printf("Bad length %s\n", _length);
        rc = 1;
    } else {
        const auto *b = reinterpret_cast<const uint8_t *>(image) + offset;
        for (uint64_t i = 0; i < length; i += 16) {
            printf("%s0x%04x: ", i == 0 ? "" : "\n", static_cast<unsigned>(i));
            for (uint64_t j = 0; j < 16 && i + j < length; j += 4) {
                const uint8_t *w = b + i + j;
                printf("%s%02x%02x%02x%02x", j == 0 ? "" : " ", w[3], w[2], w[1], w[0]);
            }
        }
        printf("\n");
    }
    free(image);
    return rc;
}

int do_wextor_modify(const char *prefix, const char *_offset, const char *filename)
{
    uint64_t offset;
    if (!parse_number(_offset, &offset)) {
        printf("Bad offset %s\n", _offset);
        return 1;
    }
    toc_header_t *image = read_dump(prefix);
    if (image == nullptr)
        return 1;
    uint64_t len = image_len(image);
    if (offset > len) {
        printf("Bad offset %s\n", _offset);
        free(image);
        return 1;
    }
    bool from_stdin = strcmp(filename, "-") == 0;
    FILE *in = from_stdin ? stdin : fopen(filename, "re");
    if (in == nullptr) {
        printf("Could not open file %s: %s\n", filename, strerror(errno));
        exit(1);
    }
    apply_words(in, reinterpret_cast<uint8_t *>(image), len, offset);
    if (tocconv_struct_sizes(TH_STRUCT_ID, image->th_version) == 0 || image_len(image) > len)
        bad_input(in); // an edited header may not name more bytes than were read
    if (!from_stdin)
        fclose(in);
    image->th_base_tocgen = image->th_generation;
    image->th_log_start = 0;
    image->th_old_base_tocgen = 0;
    image->th_log_used = 0;
    void *ctoc = nullptr;
    uint32_t alloc = 0;
    float ratio = 0;
    int rc = compress_toc(image, &ctoc, &alloc, &ratio);
    if (rc != 0)
        printf("Bad input file\n");
    else
        rc = save_pair(image, ctoc, alloc);
    free(ctoc);
    free(image);
    return rc;
}

} // extern "C"
