/*
 * Small node services: the levelled message logger, node-mask and
 * duration text, memory and configuration-file helpers, the node's
 * time-zone name, waiting for mastership, and shared anonymous memory
 * that core dumps leave out.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "comm_ipc.h"
#include "node_utils_seam.h"
#include <string>

#include "qor_node_root.h"
#include "qor_node_utils.h"
#include "qor_osdep.h"

int log_message_level = 3;

namespace {

qor_mutex_t log_mod_mtx = QOR_MUTEX_INITIALIZER;
std::atomic<int> log_mod_init;

const char default_localtime[] = "/etc/localtime";
const char *localtime_path = default_localtime;

constexpr int tz_link_max = 255;
constexpr char zoneinfo[] = "zoneinfo/";
constexpr char coredump_filter[] = "/proc/self/coredump_filter";
constexpr char coredump_keep[] = "0x31"; /* private anonymous, ELF headers, private huge pages */

/* Appends one formatted part at *pos; false when it did not fit, in which
 * case the text ends at the buffer's last byte. */
bool append_part(char *buf, int maxlen, int *pos, const char *fmt, ...) QOR_PRINTF(4, 5);

bool append_part(char *buf, int maxlen, int *pos, const char *fmt, ...)
{
    int room = maxlen - *pos;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *pos, static_cast<size_t>(room), fmt, ap);
    va_end(ap);
    if (n < 0 || n >= room)
        return false;
    *pos += n;
    return true;
}

/* A line of the configuration file: "key <sep> value", blanks around
 * either trimmed; empty lines, comments and lines without sep are skipped. */
void handle_line(char *line, char sep, parse_fn_t parse_fn)
{
    char *s = trim(line);
    if (*s == '\0' || *s == '#')
        return;
    char *at = strchr(s, sep);
    if (at == nullptr)
        return;
    *at = '\0';
    parse_fn(trim(s), trim(at + 1));
}

} // namespace

extern "C" {

void qor_set_localtime_path(const char *path)
{
    localtime_path = path != nullptr ? path : default_localtime;
}

/* ---- logging and text ---- */

void log_message_init(void)
{
    log_mod_init = 1;
}

void log_message(int level, const char *format, ...)
{
    QOR_ASSERT(log_mod_init == 1);
    if (level > __atomic_load_n(&log_message_level, __ATOMIC_RELAXED))
        return;
    va_list ap;
    va_start(ap, format);
    qor_mutex_enter(&log_mod_mtx);
    qor_vprint(format, ap);
    qor_mutex_exit(&log_mod_mtx);
    va_end(ap);
}

char *node_mask_to_str(qor_u32 node_mask, char *buffer)
{
    if (node_mask == 0) {
        strcpy(buffer, "(none)");
        return buffer;
    }
    char *p = buffer;
    for (int n = 0; n < 32; n++) {
        if ((node_mask & (1u << n)) == 0)
            continue;
        p += sprintf(p, p == buffer ? "%d" : ", %d", n);
    }
    return buffer;
}

void secs_to_str(qor_u32 i, char *buf, int maxlen)
{
    if (buf == nullptr || maxlen <= 0)
        return;
    buf[0] = '\0';
    int pos = 0;
    bool unit = false;
    if (i > 86400) {
        if (!append_part(buf, maxlen, &pos, "%u days, ", i / 86400))
            return;
        i %= 86400;
        unit = true;
    }
    if (i > 3600) {
        if (!append_part(buf, maxlen, &pos, "%u hours, ", i / 3600))
            return;
        i %= 3600;
        unit = true;
    }
    if (i > 60) {
        if (!append_part(buf, maxlen, &pos, "%u minutes, ", i / 60))
            return;
        i %= 60;
        unit = true;
    }
    if (unit) {
        pos -= 2; /* the last ", " */
        append_part(buf, maxlen, &pos, " and %u seconds", i);
    } else {
        append_part(buf, maxlen, &pos, "%u seconds", i);
    }
}

/* ---- memory, files and node state ---- */

void *malloc_or_die(size_t len)
{
    void *m = malloc(len);
    QOR_ASSERT(m != NULL);
    return m;
}

void free_if_not_null(void *space)
{
    if (space != nullptr)
        free(space);
}

char *trim(char *buf)
{
    size_t n = strlen(buf);
    while (n > 0 && qor_isspace(static_cast<unsigned char>(buf[n - 1])))
        buf[--n] = '\0';
    while (qor_isspace(static_cast<unsigned char>(*buf)))
        buf++;
    return buf;
}

/* One line, or the first size - 1 bytes of a longer one, into buf (always
 * terminated); *complete when it ended with its newline or the file's end.
 * False at the end of the file or on a read error. */
static bool read_piece(FILE *f, char *buf, int size, bool *complete)
{
    int n = 0;
    int ch = EOF;
    while (n < size - 1 && (ch = getc(f)) != EOF) {
        buf[n++] = static_cast<char>(ch);
        if (ch == '\n')
            break;
    }
    buf[n] = '\0';
    if (n == 0 && ch == EOF)
        return false;
    *complete = buf[n - 1] == '\n' || feof(f);
    return true;
}

int parse_file(const char *fname, int max_linelen, char sep, parse_fn_t parse_fn)
{
    QOR_ASSERT(max_linelen > 1);
    FILE *f = fopen(fname, "re");
    if (f == nullptr)
        return 1;
    char *line = static_cast<char *>(malloc_or_die(static_cast<size_t>(max_linelen)));
    bool in_long_line = false; /* skipping the rest of an over-long line */
    bool complete = false;
    /* A NUL inside a line ends the text handled (a C string) but not the
     * line: the line ends at its newline. */
    while (read_piece(f, line, max_linelen, &complete)) {
        if (!in_long_line)
            handle_line(line, sep, parse_fn);
        in_long_line = !complete;
    }
    int failed = ferror(f);
    free(line);
    fclose(f);
    return failed ? 2 : 0;
}

void get_tz_name(char *tz, int maxsize)
{
    if (tz == nullptr || maxsize <= 0)
        return;
    char target[tz_link_max + 1];
    // The fixed link lies beneath the node root; a path a test set as it stands.
    std::string link =
        localtime_path == default_localtime ? qor_node_file(default_localtime) : localtime_path;
    ssize_t n = readlink(link.c_str(), target, tz_link_max);
    const char *name = nullptr;
    if (n > 0) {
        target[n] = '\0';
        const char *z = strstr(target, zoneinfo);
        if (z != nullptr)
            name = z + strlen(zoneinfo);
    }
    if (name == nullptr)
        name = "UTC";
    strncpy(tz, name, static_cast<size_t>(maxsize) - 1);
    tz[maxsize - 1] = '\0';
}

void wait_for_this_node_master(void)
{
    cluster_block_until_be_master();
}

int alloc_anon_memory(void **addr, size_t memsize)
{
    void *p = mmap(nullptr, memsize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return 1;
    *addr = p;
    return 0;
}

int hide_anon_memory_from_coredump(void)
{
    int fd = open(coredump_filter, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        qor_print("Failed to open coredump_filter\n");
        return 1;
    }
    int rc = 0;
    if (write(fd, coredump_keep, strlen(coredump_keep)) != static_cast<ssize_t>(strlen(coredump_keep))) {
        qor_print("Failed to write to coredump_filter\n");
        rc = 1;
    }
    if (close(fd) != 0 && rc == 0) {
        qor_print("Failed to close coredump_filter\n");
        rc = 1;
    }
    return rc;
}

} // extern "C"
