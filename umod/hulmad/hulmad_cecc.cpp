// DIMM correctable-ECC accounting: the machine-check and ASIC passes over
// the system log's chunks, the address buckets per DIMM with their limit
// events, the per-error ASIC report at most once per 300 s, and the
// ageing, clearing and dump of the tables.
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "em_orvan.h"
#include "hulmad_cecc.h"
#include "hulmad_cerrs.h"
#include "hulmad_emitters.h"
#include "hulmad_monitor.h"
#include "hulmad_syslog.h"
#include "orvan_regs.h"
#include "qor_clus.h"
#include "qor_comm_memory.h"
#include "qor_print.h"

namespace {

// The monotonic clock does not jump when the wall clock is set, so the gap between reports keeps
// its length.
time_t monotonic_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// Limits of one kind of memory, read by the shared counting step.
struct cecc_limits {
    // These refer to the global settings instead of copying them; count_error runs under the lock
    // that init_mcelog_buckets takes to change them.
    const int &threshold;
    const int &max_dim_errors;
};

// Adds one error at addr to head dimm; the bucket that reached a limit, or
// nullptr.  max_buckets_reached is the kind's own bucket-count test.
qor_mcelog_bucket *count_error(qor_mcelog_bucket_hdr *heads, int dimm, qor_u64 addr, int bkt_size,
                               const cecc_limits &lim, bool (*max_buckets_reached)(int))
{
    qor_mcelog_bucket_hdr &h = heads[dimm];
    h.total_error = static_cast<short>(h.total_error + 1);
    // A bucket of 4 GiB or more covers the whole low word.
    int shift = bkt_shifter(bkt_size);
    // The bucket id is the low address word shifted by the bucket size: 16 KB gives shift 14, so
    // 0x12345678 falls into bucket 0x48D1. A shift of 32 on a 32-bit value is undefined, hence the
    // test.
    qor_u32 id = shift < 32 ? static_cast<qor_u32>(addr) >> shift : 0;
    qor_mcelog_bucket *b = find_cecc_bucket(heads, id, dimm);
    if (b == nullptr) {
        b = allocate_and_link_cecc_bucket(heads, id, dimm);
        // Counts the buckets opened for this DIMM, not its errors; a further error in a known
        // bucket leaves it alone.
        h.num_bucket_errors++;
    }
    b->count++;
    b->phys_addr = addr;
    // Any one of the three limits is enough. The comparisons are unsigned, so a total that has
    // wrapped to a negative short counts as far above the limit. A threshold of 0, the value
    // before init_mcelog_buckets is called, is reached by the first error.
    bool over =
        b->count >= static_cast<qor_u32>(lim.threshold) ||
        static_cast<qor_u32>(static_cast<int>(h.total_error)) >= static_cast<qor_u32>(lim.max_dim_errors) ||
        max_buckets_reached(h.num_bucket_errors);
    return over ? b : nullptr;
}

bool cpu_buckets_reached(int n)
{
    return n >= cecc_max_bucket_errors;
}

// Unlike the CPU test this one compares unsigned: a limit of -1 is reached at once there and, in
// practice, not here.
bool asic_buckets_reached(int n)
{
    return static_cast<qor_u32>(n) >= static_cast<qor_u32>(asic_cecc_max_bucket_errors);
}

// Counts the record that mcelog_at has gathered in the mce_ globals. When a limit is reached, it
// emits the limit event and drops the bucket concerned.
void count_cpu_error() REQUIRES(cecc_bucket_mutex)
{
    qor_u32 dimm = dimm_id_get(mce_socket & 0xFF, mce_status, mce_misc);
    qor_mcelog_bucket *b = count_error(mcelog_buckets, static_cast<int>(dimm), mce_addr, cecc_bkt_size,
                                       {cecc_threshold, cecc_max_dim_errors}, cpu_buckets_reached);
    if (b == nullptr)
        return;
    char name[DIMM_NAME_LEN];
    get_dimm_string(dimm, name, sizeof name);
    (void)do_emit_cpumem_cecc_limit_event(0, cluster_my_node_id(), dimm, name, nullptr);
    if (threshold_debug_mode)
        qor_print("Emitted alert for dimm %s because cecc error count reached \n", name);
    // Only this bucket goes; the head's totals stay. While one of the per-DIMM limits remains
    // reached, the next error raises the event again.
    free_cecc_bucket(mcelog_buckets, b->bucket_id, static_cast<int>(dimm));
}

void count_asic_error() REQUIRES(cecc_bucket_mutex)
{
    int node = static_cast<int>(cluster_my_node_id());
    // The single-error report is offered for each error, before and apart from the limits; the
    // callee decides whether enough time has passed.
    post_cecc_asic_event(node, asic_addr, asic_socket, asic_core, asic_dimm);
    qor_mcelog_bucket *b = count_error(asic_buckets, asic_index, asic_addr, asic_cecc_bkt_size,
                                       {asic_cecc_threshold, asic_cecc_max_dim_errors}, asic_buckets_reached);
    if (b == nullptr)
        return;
    char name[DIMM_NAME_LEN];
    snprintf(name, sizeof name, "%d.%d.%d", asic_socket, asic_core, asic_dimm);
    // The union gives the byte buffer the alignment that evt_t needs.
    union {
        evt_t hdr;
        qor_u8 bytes[MAX_EVENT_LEN];
    } e;
    (void)do_emit_cm_cecc_limit_event(&e.hdr, sizeof e.bytes, 0, static_cast<unsigned>(node),
                                      static_cast<unsigned>(asic_dimm), name, nullptr);
    if (threshold_debug_mode)
        qor_print("Emitted alert for ASIC Dimm %d because cecc error count reached %d\n", asic_dimm,
                  b->count);
    // Must follow the debug print, which still reads b->count. Here the head's totals restart too,
    // so the DIMM has to reach a limit afresh.
    free_cecc_bucket(asic_buckets, b->bucket_id, asic_index);
    asic_buckets[asic_index].total_error = 0;
    asic_buckets[asic_index].num_bucket_errors = 0;
}

// Puts one machine-check record together from several log lines: the bank line opens it, address
// and status lines fill it, and the socket line closes and counts it. The pieces are kept in
// globals, so a record may be split over two chunks.
void mcelog_at(const char *p) REQUIRES(cecc_bucket_mutex)
{
    unsigned long a = 0, b = 0;
    int cpu, bank, socket;
    if (sscanf(p, "mcelog: CPU %d BANK %d", &cpu, &bank) == 2) {
        mce_cpu = cpu;
        mce_bank = bank;
        // Without this reset, a record that has no address line would be counted at the address of
        // the one before.
        mce_misc = mce_addr = 0;
        have_bank = 1;
        have_status = 0;
    }
    // The combined form is tried first, because the plain MISC pattern also matches such a line
    // and would lose the address.
    if (sscanf(p, "mcelog: MISC %lx ADDR %lx", &a, &b) == 2) {
        mce_misc = a;
        mce_addr = b;
    } else if (sscanf(p, "mcelog: ADDR %lx", &b) == 1) {
        mce_addr = b;
    } else if (sscanf(p, "mcelog: MISC %lx", &a) == 1) {
        mce_misc = a;
    }
    if (sscanf(p, "mcelog: STATUS %lx", &a) == 1) {
        mce_status = a;
        have_status = 1;
    }
    if (sscanf(p, "mcelog: MCGCAP %*s %*s %*s SOCKETID %d", &socket) == 1) {
        mce_socket = socket;
        // Both earlier parts must have been seen. Clearing the flags keeps a repeated socket line
        // from counting the same record twice.
        if (have_bank && have_status) {
            have_bank = have_status = 0;
            count_cpu_error();
        }
    }
}

bool asic_field_ok(int v)
{
    return v == 0 || v == 1;
}

// Pairs a DIMM with an address, which may come in either order and in different calls, and counts
// the error once both are known.
void asiclog_at(const char *p) REQUIRES(cecc_bucket_mutex)
{
    int s, c, d;
    if (sscanf(p, "asic_cecc: Data Cache Memory CECC detected on DIMM%d.%d.%d", &s, &c, &d) == 3) {
        // Only sockets, cores and DIMMs 0 and 1 have a head of the 8.
        if (!asic_field_ok(s) || !asic_field_ok(c) || !asic_field_ok(d)) {
            // Forgets a DIMM that was waiting, so that the next address is not charged to it.
            have_asic_info = 0;
            return;
        }
        asic_socket = s;
        asic_core = c;
        asic_dimm = d;
        have_asic_info = 1;
        // Socket, core and DIMM become bits 2, 1 and 0: DIMM1.0.1 gives 5, and the highest index
        // is 7.
        asic_index = d | (s << 2 | c << 1);
    }
    // The search runs from p to the end of the chunk, so the address may stand on a later line
    // than the tag.
    if (strstr(p, "DDR3") != nullptr || strstr(p, "DDR2") != nullptr) {
        const char *at = strstr(p, "addr ");
        unsigned hi, lo;
        if (at != nullptr && sscanf(at + 4, "%x:%x", &hi, &lo) == 2) {
            asic_high_addr = hi;
            asic_low_addr = lo;
            // "addr 1:80000000" gives 0x180000000. Scanning starts at the space after the word,
            // which %x skips.
            asic_addr = static_cast<qor_u64>(hi) << 32 | lo;
            have_asic_addr = 1;
        }
    }
    if (have_asic_info && have_asic_addr) {
        have_asic_info = have_asic_addr = 0;
        count_asic_error();
    }
}

// at(p) at each occurrence of tag, from the start, then on from the next
// line, under the tables' lock.
void each_occurrence(char *buf, const char *tag, void (*at)(const char *))
{
    // Held for the whole pass; the handlers count under it and must not take it again.
    qor::mutex_guard g(&cecc_bucket_mutex);
    for (char *p = strstr(buf, tag); p != nullptr;) {
        at(p);
        p = strchr(p, '\n');
        if (p != nullptr)
            p = strstr(p + 1, tag);
    }
}

void forget_buckets(qor_mcelog_bucket_hdr &h)
{
    // The head moves to the next bucket before the old one is freed, so it does not point at freed
    // memory.
    while (h.bucket_head != nullptr) {
        qor_mcelog_bucket *b = h.bucket_head;
        h.bucket_head = b->next;
        free(b);
    }
}

void clear_heads(qor_mcelog_bucket_hdr *heads, int n)
{
    for (int d = 0; d < n; d++) {
        forget_buckets(heads[d]);
        // Besides the list, this resets the hours and both error totals.
        heads[d] = {};
    }
}

// Sets the counts of all buckets to zero on each head that is due. The buckets stay linked, so a
// later error at the same place finds its bucket again.
void age(qor_mcelog_bucket_hdr *heads, int n, bool (*due)(short), const char *kind)
{
    for (int d = 0; d < n; d++) {
        if (!due(heads[d].hours))
            continue;
        for (qor_mcelog_bucket *b = heads[d].bucket_head; b != nullptr; b = b->next) {
            if (threshold_debug_mode && b->count != 0)
                qor_print("cecc error count for %s DIMM %d ,BUCKET_ID %d  was: %d when reset\n", kind, d,
                          static_cast<int>(b->bucket_id), static_cast<int>(b->count));
            b->count = 0;
        }
    }
}

bool cpu_due(short hours)
{
    // The comparison is unsigned, so a negative cecc_time is in effect not reached; the ASIC test
    // below compares signed values.
    return static_cast<qor_u32>(static_cast<int>(hours)) >= static_cast<qor_u32>(cecc_time);
}

bool asic_due(short hours)
{
    return hours >= asic_cecc_time;
}

void dump_line(FILE *fp, const char *format, ...) __attribute__((format(printf, 2, 3)));
void dump_line(FILE *fp, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vfprintf(fp, format, ap);
    va_end(ap);
    // Flushed line by line, so the lines written so far have left the stdio buffer if the process
    // dies during the dump.
    fflush(fp);
}

// Prints one line per bucket, so a DIMM without buckets does not appear. The last column is the
// total of the DIMM and repeats on each of its lines.
void dump_table(FILE *fp, const qor_mcelog_bucket_hdr *heads, int n, const char *title)
{
    const char *d28 = "----------------------------";
    const char *d8 = "--------";
    dump_line(fp, "%s%s%s-\n", d28, title, d28);
    dump_line(fp, "%sID# %s--phys addr------bucket-%scount---%stotal\n", d8, d8, d8, d8);
    for (int d = 0; d < n; d++)
        for (const qor_mcelog_bucket *b = heads[d].bucket_head; b != nullptr; b = b->next)
            dump_line(fp, "     ID:%d             %#llx     ID:%d          %d             %d\n", d,
                      static_cast<unsigned long long>(b->phys_addr), static_cast<int>(b->bucket_id),
                      static_cast<int>(b->count), static_cast<int>(heads[d].total_error));
}

} // namespace

extern "C" {

// Guards both tables and the half-read log records below.
qor_mutex_t cecc_bucket_mutex = QOR_MUTEX_INITIALIZER;
qor_mcelog_bucket_hdr mcelog_buckets[CPU_DIMM_HEADS];
qor_mcelog_bucket_hdr asic_buckets[ASIC_DIMM_HEADS];

int cecc_time = 24, cecc_threshold, cecc_bkt_size, cecc_max_dim_errors, cecc_max_bucket_errors = 3;
int asic_cecc_time = 24, asic_cecc_threshold, asic_cecc_bkt_size = 16, asic_cecc_max_dim_errors,
    asic_cecc_max_bucket_errors = 3;

int mce_cpu, mce_bank, mce_socket, have_bank, have_status;
qor_u64 mce_misc, mce_addr, mce_status;
int asic_socket, asic_core, asic_dimm, asic_index, have_asic_info, have_asic_addr;
qor_u32 asic_low_addr, asic_high_addr;
qor_u64 asic_addr;

// 1 means that the next ASIC error only starts the clock at t1; 0 means that the clock is running.
int firsttime = 1;
time_t t1;
time_t (*hm_monotonic)(void) = monotonic_seconds;

void parse_syslog_output_for_mcelog(char *buf)
{
    each_occurrence(buf, "mcelog", mcelog_at);
}

void parse_syslog_output_for_asiclog(char *buf)
{
    each_occurrence(buf, "asic_cecc: ", asiclog_at);
}

// Sets the limits of one kind of memory and empties its table; another type changes nothing.
// Emptying is needed because bucket ids depend on the bucket size, and ids made with the old size
// would no longer match.
void init_mcelog_buckets(int type, int hours, int count, int bktsize, int max_dim_errors, int max_buckets)
{
    qor::mutex_guard g(&cecc_bucket_mutex);
    if (type == CPU_DIMM) {
        cecc_time = hours;
        cecc_threshold = count;
        cecc_bkt_size = bktsize;
        cecc_max_dim_errors = max_dim_errors;
        cecc_max_bucket_errors = max_buckets;
        clear_heads(mcelog_buckets, CPU_DIMM_HEADS);
        if (threshold_debug_mode)
            qor_print(
                "Correctable CPU DIMM threshold set to %d errors in %d hours with%d KB bucket and max errors %d "
                "per dim \n",
                cecc_threshold, cecc_time, cecc_bkt_size, cecc_max_dim_errors);
    } else if (type == ASIC_DIMM) {
        asic_cecc_time = hours;
        asic_cecc_threshold = count;
        asic_cecc_max_dim_errors = max_dim_errors;
        asic_cecc_bkt_size = bktsize;
        // The bucket limit for ASIC memory is fixed at 3; max_buckets applies to CPU memory alone.
        asic_cecc_max_bucket_errors = 3;
        clear_heads(asic_buckets, ASIC_DIMM_HEADS);
        if (threshold_debug_mode)
            qor_print(
                "Correctable ASIC DIMM ECC threshold set to %d errors in %d hours with and max errors %d per dim "
                "\n",
                asic_cecc_threshold, asic_cecc_time, asic_cecc_max_dim_errors);
    }
}

// Only advances the hour counters. The ageing in cecc_hourly_update reads them but does not
// advance them, so it depends on this being called.
void bkt_add1hr_2dimm(void)
{
    qor::mutex_guard g(&cecc_bucket_mutex);
    for (qor_mcelog_bucket_hdr &h : mcelog_buckets)
        h.hours = static_cast<short>(h.hours + 1);
    for (qor_mcelog_bucket_hdr &h : asic_buckets)
        h.hours = static_cast<short>(h.hours + 1);
}

void cecc_hourly_update(void)
{
    qor::mutex_guard g(&cecc_bucket_mutex);
    age(mcelog_buckets, CPU_DIMM_HEADS, cpu_due, "CPU");
    age(asic_buckets, ASIC_DIMM_HEADS, asic_due, "ASIC");
}

// Frees the buckets but leaves hours and totals in the heads, unlike the clearing done when limits
// are set.
void free_all_cecc_buckets(void)
{
    qor::mutex_guard g(&cecc_bucket_mutex);
    for (qor_mcelog_bucket_hdr &h : mcelog_buckets)
        forget_buckets(h);
    for (qor_mcelog_bucket_hdr &h : asic_buckets)
        forget_buckets(h);
}

void dump_cecc_dimm_info(FILE *fp)
{
    qor::mutex_guard g(&cecc_bucket_mutex);
    time_t now = hm_now();
    // ctime ends its text with a newline, so the format has none.
    dump_line(fp, "#-#-#-#-#-- current time of log:%s", ctime(&now));
    dump_table(fp, mcelog_buckets, CPU_DIMM_HEADS, "CPU DIMM INFO---");
    dump_table(fp, asic_buckets, ASIC_DIMM_HEADS, "ASIC DIMM INFO--");
}

qor_mcelog_bucket *find_cecc_bucket(qor_mcelog_bucket_hdr *heads, qor_u32 bucket_id, int dimm)
{
    for (qor_mcelog_bucket *b = heads[dimm].bucket_head; b != nullptr; b = b->next)
        if (b->bucket_id == bucket_id)
            return b;
    return nullptr;
}

qor_mcelog_bucket *allocate_and_link_cecc_bucket(qor_mcelog_bucket_hdr *heads, qor_u32 bucket_id, int dimm)
{
    // Looking first keeps ids unique within a list, even if the caller has not searched.
    qor_mcelog_bucket *b = find_cecc_bucket(heads, bucket_id, dimm);
    if (b != nullptr)
        return b;
    b = static_cast<qor_mcelog_bucket *>(get_memory(sizeof *b));
    b->bucket_id = bucket_id;
    b->next = heads[dimm].bucket_head;
    heads[dimm].bucket_head = b;
    return b;
}

void free_cecc_bucket(qor_mcelog_bucket_hdr *heads, qor_u32 bucket_id, int dimm)
{
    // at points to the link that leads to the bucket, so the first bucket needs no special case.
    // An id that is not in the list changes nothing.
    for (qor_mcelog_bucket **at = &heads[dimm].bucket_head; *at != nullptr; at = &(*at)->next) {
        if ((*at)->bucket_id == bucket_id) {
            qor_mcelog_bucket *b = *at;
            *at = b->next;
            free(b);
            return;
        }
    }
}

int bkt_shifter(int size_kb)
{
    // Shift 12 stands for 4 KB, the smallest bucket, which sizes of 4 and below also get, zero
    // included. 16 KB is halved twice and gives 14; 20 KB goes 10, 5, 2 and gives 15, the shift of
    // 32 KB.
    int shift = 12;
    // Halving while above 4 ends for every size; a size between 4 times two
    // powers of two takes the shift of the larger.
    while (size_kb > 4) {
        size_kb /= 2;
        shift++;
    }
    return shift;
}

qor_u32 dimm_id_get(int socket, qor_u64 status, qor_u64)
{
    qor_u32 channel = static_cast<qor_u32>(status & 0xF);
    qor_u32 id = static_cast<qor_u32>(socket) << 8 | (channel - 1) << 4;
    // Socket 0 gives 0 for channel 1 and 16 for channel 2; channel 3 would give 32 and is cut to
    // 31. Channel 0 wraps to a huge value and also ends at 31, so the result does not exceed 31.
    return id > 31 ? 31 : id;
}

void get_dimm_string(qor_u32 dimm_id, char *buf, size_t bufsiz)
{
    int series = get_board_series();
    unsigned board = dimm_id >> 8 & 0xF, channel = dimm_id >> 4 & 0xF;
    // Must come before the 0x900 test, whose wider mask also matches series 0x910 to 0x91F.
    if ((series & 0xFFF0) == 0x910) {
        snprintf(buf, bufsiz, "CC_%x.0", channel);
    } else if ((series & 0xFF00) == 0xA00) {
        snprintf(buf, bufsiz, "CC_%x.%x.0", board, channel);
    } else if ((series & 0xFF00) == 0x900) {
        snprintf(buf, bufsiz, "0");
    } else {
        qor_print("Using default dimm numbering for unhandled board series 0x%x\n", series);
        snprintf(buf, bufsiz, "CC_%x.%x.0", board, channel);
    }
}

// The first error only starts the clock, and errors within the gap are dropped. With a gap of 300
// s, errors at 0, 100 and 301 s yield one report, at 301; an error at 302 restarts the clock, so
// the next report comes at 603 at the earliest.
void post_cecc_asic_event(int node, qor_u64 err_addr, int, int, int dimm)
{
    if (firsttime == 1) {
        firsttime = 0;
        t1 = hm_monotonic();
        return;
    }
    if (hm_monotonic() - t1 <= ASIC_REPORT_GAP)
        return;
    orvan_err_regs_t regs;
    memset(&regs, 0, sizeof regs);
    regs.u.zvk_err.zvk_link_err = -1;
    regs.u.zvk_err.zvk_dimm = static_cast<qor_u32>(dimm);
    regs.u.zvk_err.zvk_mem_err_status = 0;
    regs.u.zvk_err.zvk_xcb_status = 0;
    regs.u.zvk_err.zvk_mem_err_addr = err_addr;

    char text[MAX_EVENT_LEN] = "";
    // Only measures the closing words without writing them; their length is taken off the room
    // given to the register text.
    int used = snprintf(nullptr, 0, "%s posted by node %d", "", node);
    bool ok = false;
    if (used < static_cast<int>(sizeof text)) {
        int lim = static_cast<int>(sizeof text) - used;
        char *pos = text;
        ok = orvan_err_regs_to_str(&regs, &lim, &pos) != 0;
    }
    size_t len = strlen(text);
    // Drops the last character of the translated text; the length test avoids writing before the
    // array when it is empty.
    if (len > 0)
        text[len - 1] = '\0';
    // A failed translation is only logged; the event still goes out with whatever text there is.
    if (!ok)
        qor_print("%s: Orvan translation encountered an error\n", "post_cecc_asic_event");

    union {
        evt_t hdr;
        qor_u8 bytes[MAX_EVENT_LEN];
    } e;
    int rc = do_emit_ulv_mem_cerr_event(&e.hdr, sizeof e.bytes, static_cast<unsigned>(node), "", text);
    if (rc != 0)
        qor_print("WARNING: %s: failed to post EVT_ULV_MEM_CERR event with error %d\n",
                  "post_cecc_asic_event", rc);
    // Set even if posting failed, so a failed report is not tried again and the next error starts
    // a new gap.
    firsttime = 1;
}

} // extern "C"
