/*
 * The spare-part files: plain text read line by line through a 255-byte
 * buffer.  "[" lines are model sections, selected (for good) by one that
 * contains the system model; "<" lines are component headings, opening
 * the block when one contains the wanted heading after a section was
 * selected; other lines are "key number" entries read only inside the
 * block.  The first heading after an open block ends the search.  Models
 * and headings match anywhere in their line, ignoring case; keys match
 * whole.  The rest of a line longer than the buffer is skipped, so it can
 * never act as a heading; an entry without a number counts as no match.
 */
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "em_seam.h"
#include "em_spn_impl.h"

namespace {

constexpr int line_buf = 255;

std::atomic<const char *> spn_dir{nullptr};

bool contains_nocase(const char *hay, const char *needle)
{
    size_t n = strlen(needle);
    for (const char *p = hay; *p != '\0'; p++)
        if (strncasecmp(p, needle, n) == 0)
            return true;
    return n == 0;
}

/* Reads one line into buf without its line feed; the part past the buffer
 * is dropped.  False at the end of the file. */
bool read_line(FILE *f, char *buf)
{
    if (fgets(buf, line_buf, f) == nullptr)
        return false;
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') {
        buf[n - 1] = '\0';
        return true;
    }
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') {
    }
    return true;
}

/* The next blank-separated word of *p: its start and length (0: none). */
size_t next_word(const char **p, const char **start)
{
    const char *s = *p + strspn(*p, " \t");
    size_t n = strcspn(s, " \t");
    *start = s;
    *p = s + n;
    return n;
}

} // namespace

extern "C" {

void em_set_spn_dir(const char *dir)
{
    spn_dir.store(dir);
}

void get_comp_spn_table(const char *fname, const char *comp, const char *key_in, const char *sys_mn,
                        char *comp_spn, int len)
{
    int fd = open(fname, O_RDONLY | O_CLOEXEC);
    FILE *f = fd < 0 ? nullptr : fdopen(fd, "r");
    if (f == nullptr) {
        if (fd >= 0)
            close(fd);
        qor_print("%s: Failed to open file %s.\n", __func__, fname);
        return;
    }
    char line[line_buf];
    bool section = false, block = false, found = false;
    size_t key_len = strlen(key_in);
    while (!found && read_line(f, line)) {
        if (line[0] == '\0' || line[0] == '#')
            continue;
        if (line[0] == '[' || line[0] == '<') {
            if (block)
                break;
            if (line[0] == '[')
                section = section || contains_nocase(line, sys_mn);
            else
                block = section && contains_nocase(line, comp);
            continue;
        }
        if (!block)
            continue;
        const char *p = line, *key, *spn;
        size_t kn = next_word(&p, &key);
        size_t sn = next_word(&p, &spn);
        if (kn != key_len || strncmp(key, key_in, kn) != 0 || sn == 0)
            continue;
        if (len > 0) {
            size_t n = sn < static_cast<size_t>(len - 1) ? sn : static_cast<size_t>(len - 1);
            memcpy(comp_spn, spn, n);
            comp_spn[n] = '\0';
        }
        found = true;
    }
    fclose(f);
    if (!found)
        qor_print("%s: Failed to find SPN: comp=%s, key=%s, sysmodel=%s\n", __func__, comp, key_in, sys_mn);
}

} // extern "C"

std::string spn_file(const char *file)
{
    const char *dir = spn_dir.load();
    return std::string(dir != nullptr ? dir : SPN_DIR) + "/" + file;
}

void spn_set(char *comp_spn, int len, const char *text)
{
    if (len > 0)
        spn_copy_field(comp_spn, static_cast<size_t>(len), text, static_cast<size_t>(len));
}

void spn_lookup(const char *file, const char *comp, const char *key, const char *sys_mn, char *comp_spn,
                int len)
{
    get_comp_spn_table(spn_file(file).c_str(), comp, key, sys_mn, comp_spn, len);
}

void spn_copy_field(char *out, size_t size, const char *text, size_t n)
{
    if (out == nullptr || size == 0)
        return;
    size_t k = strnlen(text, n);
    if (k > size - 1)
        k = size - 1;
    memcpy(out, text, k);
    out[k] = '\0';
}
