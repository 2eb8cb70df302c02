/*
 * The slab usage report: "/proc/slabinfo" of this node read whole into one
 * buffer and parsed in place, the caches ranked by the pages their slabs
 * occupy, and the totals with the ten largest posted as one event (an
 * alert after a memory alert, else a notice).  Reports are serialised by
 * slabWatchMutex; nothing but the print-once flags outlives a report.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>

#include "hulmad_slabwatch.h"
#include "hulmad_emitters.h"
#include "qor_lock.h"
#include "qor_memory.h"
#include "qor_node_root.h"
#include "qor_print.h"
#include "qor_clus.h"

// Makes a ranked memory report from the kernel's slab table. slab_watcher holds the mutex while
// slabWatchProcess allocates the buffers, reads the text, fills the table and sorts it; the result
// code then picks a full report or one with the status alone, and slabWatchTakeDown frees the
// buffers. The steps share the global slabWatch, so their order is fixed. Table entries hold
// pointers into the text buffer instead of parsed values, so the buffer must live until the report
// is built.
static_assert(sizeof(evt_slab_usage_entry_t) == 64, "evt_slab_usage_entry_t size");
static_assert(offsetof(evt_slab_usage_t, report_status) == 48, "report_status");
static_assert(offsetof(evt_slab_usage_t, slab_entries) == 68, "slab_entries");
// Ten 64-byte entries starting at offset 68 end at 708, within the 712 bytes; the reporting code
// therefore keeps its index below sw_report_max.
static_assert(sizeof(evt_slab_usage_t) == 712, "evt_slab_usage_t size");

extern "C" {

slabWatch_t slabWatch;
qor_mutex_t slabWatchMutex = QOR_MUTEX_INITIALIZER;

} // extern "C"

namespace {

constexpr size_t sw_buf_size = 131071;
constexpr unsigned sw_table_max = 512;
constexpr unsigned sw_report_max = 10;
constexpr int sw_text_size = 768;
// The widths 64 and 511 leave room for the NUL in name[65] and rest[512]. The starred tunables and
// %n are not counted, so a good line gives 9: the name, seven numbers and the rest. At least one
// character must follow num_slabs, or the count is 8.
constexpr const char slab_line_form[] =
    "%64s %u %u %u %u %u : tunables %*u %*u %*u : slabdata %u %u%511[^\n]\n%n";

/* Set until their message has been printed once in this process. */
bool print_buf_limit = true;
bool print_table_limit = true;
bool print_text_limit = true;

/* The nine items of one cache line. */
struct slab_line {
    char name[65];
    unsigned active_objs, num_objs, objsize, objperslab, pagesperslab, active_slabs, num_slabs;
};

/* The number of items read: 9 for a good line. */
int slab_line_scan(const char *s, slab_line *l)
{
    char rest[512];
    int used = 0;
    int rc = sscanf(s, slab_line_form, l->name, &l->active_objs, &l->num_objs, &l->objsize, &l->objperslab,
                    &l->pagesperslab, &l->active_slabs, &l->num_slabs, rest, &used);
    return rc;
}

void slab_line_print(unsigned idx, unsigned metric, const slab_line &l, int len)
{
    qor_print("slabWatch: entry %4u pc=%u ao=%u no=%u osz=%u opsl=%u ppsl=%u asl=%u nsl=%u ll=%d   %s\n", idx,
              metric, l.active_objs, l.num_objs, l.objsize, l.objperslab, l.pagesperslab, l.active_slabs,
              l.num_slabs, len, l.name);
}

/* Past the newline ending the line at p (replaced by a NUL), or at the
 * text's end; len is the line's length. */
char *slab_line_end(char *p, int *len)
{
    char *nl = strchr(p, '\n');
    if (nl == nullptr) {
        *len = static_cast<int>(strlen(p));
        return p + *len;
    }
    *len = static_cast<int>(nl - p);
    *nl = '\0';
    return nl + 1;
}

char *skip_space(char *p)
{
    // The cast is needed because isspace is undefined for a negative char other than EOF.
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p)))
        p++;
    return p;
}

// Moves *pp to the line after the version, and only on success. "slabinfo - version: 2.1" passes
// silently, 2.2 passes with a message, and a major number other than 2 ends the parse.
slabWatchRC_t slab_parse_version(char **pp)
{
    int major = 0, minor = 0, used = 0;
    int rc = sscanf(*pp, "slabinfo - version: %d.%d%n", &major, &minor, &used);
    // A count of 2 also means that %n was reached, so used is valid for the search below.
    if (rc != 2) {
        qor_print("slabWatch: bad version format arg count = %d\n", rc);
        return slabWatchRC_format;
    }
    if (major != 2) {
        qor_print("slabWatch: unsupported version %d.%d\n", major, minor);
        return slabWatchRC_version;
    }
    if (minor > 1)
        qor_print("slabWatch: uncertain version support for %d.%d\n", major, minor);
    char *nl = strchr(*pp + used, '\n');
    if (nl == nullptr) {
        qor_print("slabWatch: unexpected end of buffer in the version line\n");
        return slabWatchRC_version;
    }
    *pp = nl + 1;
    return slabWatchRC_normal;
}

slabWatchRC_t slab_parse_header(char **pp)
{
    char header[512];
    // The -1 tells a %n that was not reached from a real offset; in that case the parse goes on at
    // the text's end and finds no entries.
    int used = -1;
    int rc = sscanf(*pp, "#%511[^\n]\n%n", header, &used);
    if (rc != 1) {
        qor_print("slabWatch: bad header arg count = %d\n", rc);
        return slabWatchRC_format;
    }
    *pp = used >= 0 ? *pp + used : *pp + strlen(*pp);
    return slabWatchRC_normal;
}

} // namespace

extern "C" {

// Sorts downwards: metrics 400 and 50 give -1, which puts the 400 first.
int slabWatchCompare(const void *a, const void *b)
{
    const auto *x = static_cast<const slabWatchEntry_t *>(a);
    const auto *y = static_cast<const slabWatchEntry_t *>(b);
    if (x->swe_useMetric != y->swe_useMetric)
        return x->swe_useMetric > y->swe_useMetric ? -1 : 1;
    /* Equal metrics keep the file's order: lines lie in it in order. */
    return x->swe_entryStr < y->swe_entryStr ? -1 : (x->swe_entryStr > y->swe_entryStr ? 1 : 0);
}

slabWatchRC_t slabWatchSetup(int debug)
{
    // This also clears the buffer pointers, so slabWatchTakeDown must have freed those of the run
    // before. After a failed allocation the zeroed pointers let it free just what was obtained.
    memset(&slabWatch, 0, sizeof(slabWatch));
    slabWatch.sw_debugPrint = debug != 0;
    slabWatch.sw_buf = static_cast<char *>(qor_alloc(sw_buf_size, 0, 0));
    if (slabWatch.sw_buf == nullptr) {
        qor_print("slabWatch: buf alloc failed\n");
        return slabWatchRC_mem_low;
    }
    slabWatch.sw_table =
        static_cast<slabWatchEntry_t *>(qor_alloc(sw_table_max * sizeof(slabWatchEntry_t), 0, 1));
    if (slabWatch.sw_table == nullptr) {
        qor_print("slabWatch: table alloc failed\n");
        return slabWatchRC_mem_low;
    }
    return slabWatchRC_normal;
}

slabWatchRC_t slabWatchGetInfo(void)
{
    std::string path = qor_node_file(SLABINFO_PATH);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        qor_print("slabWatch: slabinfo open failed (rc=%d errno=%d)\n", fd, errno);
        return slabWatchRC_fail;
    }
    slabWatchRC_t status = slabWatchRC_normal;
    size_t total = 0;
    // A read may return less than was asked for, so the loop runs until end of file, an error or a
    // full buffer. A read interrupted by a signal is repeated without losing what was read so far.
    while (total < sw_buf_size) {
        ssize_t n = read(fd, slabWatch.sw_buf + total, sw_buf_size - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            qor_print("slabWatch: slabinfo read fail (size=%d errno=%d rtot=%u)\n", static_cast<int>(n),
                      errno, static_cast<unsigned>(total));
            status = slabWatchRC_fail;
            break;
        }
        if (n == 0)
            break;
        total += static_cast<size_t>(n);
    }
    // A full buffer cannot be told from a text that was cut off, so it counts as partial. The last
    // byte is given up to make room for the NUL, at index 131070 at the most.
    if (status == slabWatchRC_normal && total == sw_buf_size) {
        if (print_buf_limit) {
            print_buf_limit = false;
            qor_print("slabwatch: sw_buf size limit hit (totalRead=%u)\n", static_cast<unsigned>(total));
        }
        total = sw_buf_size - 1;
        status = slabWatchRC_partial;
    }
    int rc = close(fd);
    if (rc != 0) {
        qor_print("slabWatch: slabinfo close fail (rc=%d errno=%d)\n", rc, errno);
        status = slabWatchRC_fail;
    }
    // Written on the failure paths too, so the buffer is a proper string whatever the status is.
    slabWatch.sw_buf[total] = '\0';
    slabWatch.sw_infoSize = static_cast<qor_u32>(total);
    return status;
}

// Walks the text once, adding up totals and recording one table entry for each cache. It depends
// on the zeroed totals and index of slabWatchSetup and on the NUL set by slabWatchGetInfo.
slabWatchRC_t slabWatchParse(void)
{
    char *p = slabWatch.sw_buf;
    slabWatchRC_t rc = slab_parse_version(&p);
    if (rc == slabWatchRC_normal)
        rc = slab_parse_header(&p);
    if (rc != slabWatchRC_normal)
        return rc;
    slabWatchRC_t status = slabWatchRC_normal;
    for (p = skip_space(p); *p != '\0'; p = skip_space(p)) {
        // Tested only when more text follows, so exactly 512 caches are still a complete result
        // and the 513th makes it partial.
        if (slabWatch.sw_table_idx == sw_table_max) {
            if (print_table_limit) {
                print_table_limit = false;
                qor_print("slabWatch: sw_table_idx limit hit\n");
            }
            status = slabWatchRC_partial;
            break;
        }
        slab_line l{};
        int items = slab_line_scan(p, &l);
        if (items != 9) {
            qor_print("slabWatch: bad entry arg count = %d (entries = %u)\n", items, slabWatch.sw_table_idx);
            // A bad first line means the format is not understood; after good lines the entries
            // gathered so far are still worth reporting.
            status = slabWatch.sw_table_idx == 0 ? slabWatchRC_format : slabWatchRC_partial;
            break;
        }
        // The pages this cache holds: 4 pages per slab and 100 slabs give 400, used both for the
        // ranking and for the total.
        qor_u32 metric = l.pagesperslab * l.num_slabs;
        slabWatch.sw_slabPageCount += metric;
        slabWatch.sw_activeslabs += l.active_slabs;
        slabWatch.sw_num_slabs += l.num_slabs;
        slabWatchEntry_t *e = &slabWatch.sw_table[slabWatch.sw_table_idx];
        e->swe_useMetric = metric;
        e->swe_entryStr = p;
        int len = 0;
        // The line must be scanned before this call and is cut off by it. Its NUL makes
        // swe_entryStr a string of this line alone, which slabWatchReport scans again.
        p = slab_line_end(p, &len);
        if (slabWatch.sw_debugPrint)
            slab_line_print(slabWatch.sw_table_idx, metric, l, len);
        slabWatch.sw_table_idx++;
    }
    // Valid version and header lines with no cache after them count as a failure, not as an empty
    // report.
    if (status == slabWatchRC_normal && slabWatch.sw_table_idx == 0)
        status = slabWatchRC_fail;
    return status;
}

// Runs the steps up to the sorted table and merges their codes: partial from either reading or
// parsing makes the whole partial. It frees nothing on an early return; slab_watcher does that in
// each case.
slabWatchRC_t slabWatchProcess(int debug)
{
    slabWatchRC_t rc = slabWatchSetup(debug);
    if (rc != slabWatchRC_normal)
        return rc;
    slabWatchRC_t got = slabWatchGetInfo();
    // This test, like those below and in slab_watcher, relies on the code values being ordered:
    // normal and partial up to slabWatchRC_partial, failures above it.
    if (got > slabWatchRC_partial)
        return got;
    slabWatchRC_t parsed = slabWatchParse();
    if (parsed > slabWatchRC_partial)
        return parsed;
    // std::sort does not keep equal elements in order; the comparison by text address gives caches
    // of equal size a fixed order.
    std::sort(
        slabWatch.sw_table, slabWatch.sw_table + slabWatch.sw_table_idx,
        [](const slabWatchEntry_t &a, const slabWatchEntry_t &b) { return slabWatchCompare(&a, &b) < 0; });
    return got == slabWatchRC_partial || parsed == slabWatchRC_partial ? slabWatchRC_partial
                                                                       : slabWatchRC_normal;
}

// Builds the text of the largest caches and emits it with the totals. The text is cut so that it
// and the fixed part of the message stay below sw_text_size together.
int slabWatchReportEvent(evt_slab_usage_t *usage, int alert)
{
    evt_t probe{};
    probe.type = EVT_SLAB_USAGE;
    // The length of the event's description plus the digits of its four numbers. Totals of 1600,
    // 100, 90 and 10 add 4+3+2+2 = 11.
    int fixed = static_cast<int>(find_display_desc_length(&probe)) +
                snprintf(nullptr, 0, "%d%d%d%d", static_cast<int>(usage->slab_tot_mem_kb),
                         static_cast<int>(usage->slab_tot_ct), static_cast<int>(usage->slab_tot_active_ct),
                         static_cast<int>(usage->slab_entry_ct));
    char text[sw_text_size] = "";
    // With no room left for any cache the event is still emitted, with an empty text.
    if (fixed >= sw_text_size - 1) {
        qor_print("slabUsage: event message does not fit (count=%d)\n", fixed);
    } else {
        int written = 0;
        for (qor_u32 i = 0; i < usage->slab_entry_ct && i < sw_report_max; i++) {
            const evt_slab_usage_entry_t &s = usage->slab_entries[i];
            // With fixed at 100 the first entry gets a room of 668, which is 667 characters and
            // the NUL. The lower bound of 1 keeps the size passed to snprintf from turning
            // negative.
            int room = std::max(sw_text_size - written - fixed, 1);
            int n = snprintf(text + written, static_cast<size_t>(room),
                             " (%d) %s: mem=%uKB ct=%u activeCt=%u memPerSlab=%uKB objSize=%u objCt=%u "
                             "activeObjCt=%u",
                             static_cast<int>(i + 1), s.slab_name, s.slab_mem_kb, s.slab_ct, s.slab_active_ct,
                             s.slab_mem_kb_per, s.slab_obj_size, s.slab_obj_ct, s.slab_obj_active_ct);
            if (n < 0) {
                qor_print("slabUsage: snprintf failure 1 (slab=%d)\n", static_cast<int>(i));
                break;
            }
            // snprintf returns the length it wanted, not what it stored, so a cut entry adds only
            // room - 1. Without this, written could pass the end of text.
            written += std::min(n, room - 1);
            if (written >= sw_text_size - 1 - fixed) {
                if (print_text_limit) {
                    print_text_limit = false;
                    qor_print("slabUsage: exceeds event max length (count=%d slab=%d)\n", written,
                              static_cast<int>(i));
                }
                break;
            }
        }
    }
    node_t node = cluster_my_node_id();
    if (alert != 0)
        return do_emit_slab_usage_event(node, usage->report_status, usage->slab_tot_mem_kb,
                                        usage->slab_tot_ct, usage->slab_tot_active_ct, usage->slab_entry_ct,
                                        text);
    return do_emit_slab_usage_info_event(node, usage->report_status, usage->slab_tot_mem_kb,
                                         usage->slab_tot_ct, usage->slab_tot_active_ct, usage->slab_entry_ct,
                                         text);
}

// Needs the sorted table and the text buffer from slabWatchProcess, as it takes the first entries
// as the largest and reads their figures from the text again.
void slabWatchReport(slabWatchRC_t status, int alert)
{
    long page = sysconf(_SC_PAGESIZE);
    // Computed in 64 bits because the byte count may exceed 32: 2000000 pages of 4096 bytes are
    // 8192000000 bytes, or 8000000 KB.
    unsigned long long mem_kb = static_cast<unsigned long long>(page) * slabWatch.sw_slabPageCount / 1024;
    if (slabWatch.sw_debugPrint) {
        qor_print("slabWatch: slabTotals: memTot=%lluKB(%u) num=%u activeNum=%u\n", mem_kb,
                  slabWatch.sw_slabPageCount, slabWatch.sw_num_slabs, slabWatch.sw_activeslabs);
        qor_print("slabWatch: boilerplate: slabEntries=%u pageSize=%ld infoBufSize=%d\n",
                  slabWatch.sw_table_idx, page, static_cast<int>(slabWatch.sw_infoSize));
    }
    evt_slab_usage_t usage{};
    usage.report_status = status;
    usage.slab_tot_mem_kb = static_cast<qor_u32>(mem_kb);
    usage.slab_tot_ct = slabWatch.sw_num_slabs;
    usage.slab_tot_active_ct = slabWatch.sw_activeslabs;
    qor_u32 n = std::min<qor_u32>(slabWatch.sw_table_idx, sw_report_max);
    for (qor_u32 i = 0; i < n; i++) {
        const slabWatchEntry_t &e = slabWatch.sw_table[i];
        slab_line l{};
        int items = slab_line_scan(e.swe_entryStr, &l);
        if (items != 9) {
            qor_print("slabWatch: bad entry arg count = %d_\n", items);
            return;
        }
        if (slabWatch.sw_debugPrint)
            slab_line_print(i, e.swe_useMetric, l, static_cast<int>(strlen(e.swe_entryStr)));
        evt_slab_usage_entry_t &s = usage.slab_entries[i];
        // Names longer than 35 characters are cut; the scan itself accepts up to 64.
        snprintf(s.slab_name, sizeof(s.slab_name), "%.35s", l.name);
        // Eight pages of 4096 bytes give 32 KB per slab, and 100 such slabs give 3200 KB in the
        // next step.
        s.slab_mem_kb_per =
            static_cast<qor_u32>(static_cast<unsigned long long>(l.pagesperslab) * page / 1024);
        s.slab_mem_kb = s.slab_mem_kb_per * l.num_slabs;
        s.slab_ct = l.num_slabs;
        s.slab_active_ct = l.active_slabs;
        s.slab_obj_size = l.objsize;
        s.slab_obj_ct = l.num_objs;
        s.slab_obj_active_ct = l.active_objs;
    }
    usage.slab_entry_ct = n;
    (void)slabWatchReportEvent(&usage, alert);
}

// Posts the failure code with zero totals and no entries, so a failed run also produces an event.
void slabWatchReportError(slabWatchRC_t status, int alert)
{
    evt_slab_usage_t usage{};
    usage.report_status = status;
    (void)slabWatchReportEvent(&usage, alert);
}

// Accepts a half-finished setup. Clearing the pointers makes a second call harmless.
void slabWatchTakeDown(void)
{
    if (slabWatch.sw_buf != nullptr)
        qor_free(slabWatch.sw_buf, sw_buf_size);
    if (slabWatch.sw_table != nullptr)
        qor_free(slabWatch.sw_table, sw_table_max * sizeof(slabWatchEntry_t));
    slabWatch.sw_buf = nullptr;
    slabWatch.sw_table = nullptr;
}

void slab_watcher(int alert, int debug)
{
    qor::mutex_guard g(&slabWatchMutex);
    slabWatchRC_t status = slabWatchProcess(debug);
    if (status <= slabWatchRC_partial)
        slabWatchReport(status, alert);
    else
        slabWatchReportError(status, alert);
    // Comes after the report, which still reads the lines in the buffer; the guard lets go of the
    // mutex only after this.
    slabWatchTakeDown();
}

// Bit 0 of flags asks for an alert and bit 1 for debug prints: 2 gives a notice with debug prints,
// 3 an alert with them.
int slabWatchStartfunc(int flags)
{
    slab_watcher(flags & 1, (flags >> 1) & 1);
    return 0;
}

} // extern "C"
