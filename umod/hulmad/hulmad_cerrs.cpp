// PCIe correctable-error thresholds: the error-threshold file
// "cerrs.conf" (PCIe thresholds and the DIMM ECC limits), the per-function
// counts, and the poll that ages the DIMM tables hourly and evaluates the
// functions' daily history against the thresholds.
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "em_post.h"
#include "hulmad_cecc.h"
#include "hulmad_cerrs.h"
#include "hulmad_syslog.h"
#include "qor_clus.h"
#include "qor_node_root.h"
#include "qor_print.h"

namespace {

// Makes init_thresholds do its work once; cerr_forget_setup clears it so that the next call builds
// the tables again.
bool setup_done = false;

// One key of a mcelog or asic_cecc line with its replacements.
struct cecc_key {
    const char *name; // without its "="
    // Used when the key is absent or its value is no number; an explicit 0 takes zero[] instead.
    // For CPU_DIMM, a line without max_errors gets 500, one with "max_errors=0" gets 3000.
    int missing[2];   // by type: CPU_DIMM, ASIC_DIMM
    int zero[2];
};

// The order matters: cerr_config_cecc_record picks the values by position.
constexpr cecc_key cecc_keys[] = {
    {"count", {500, 10}, {500, 10}},        {"hours", {24, 24}, {24, 24}},   {"size_kb", {16, 16}, {16, 16}},
    {"max_errors", {500, 10}, {3000, 100}}, {"max_buckets", {3, 3}, {3, 3}},
};

int cecc_value(const cecc_key &k, int type, const char *line, int line_number)
{
    std::string key = std::string(k.name) + "=";
    const char *at = strstr(line, key.c_str());
    int v;
    if (at == nullptr) {
        v = k.missing[type];
        qor_print("cerrs.conf line:%d, parm '%s' is missing and default value set to %d.\n", line_number,
                  k.name, v);
    } else if (sscanf(at + key.size(), "%d", &v) != 1) {
        v = k.missing[type];
        qor_print("cerrs.conf line:%d, parm '%s' invalid value, default value set to %d.\n", line_number,
                  k.name, v);
    } else if (v == 0) {
        v = k.zero[type];
        qor_print("cerrs.conf line:%d, parm '%s' value 0 is invalid, default value set to %d.\n", line_number,
                  k.name, v);
    }
    return v;
}

// "key=%d"; false when the key is missing or its value no number.
bool pcie_value(const char *line, const char *key, int *v)
{
    const char *at = strstr(line, key);
    return at != nullptr && sscanf(at + strlen(key), "%d", v) == 1;
}

// "key=%02x:%02x.%x" as an id: fields read (0 to 3), *id set at 3.
int pcie_function(const char *line, const char *key, qor_u32 *id)
{
    const char *at = strstr(line, key);
    if (at == nullptr)
        return -1;
    unsigned bus = 0, dev = 0, fn = 0;
    int n = sscanf(at + strlen(key), "%02x:%02x.%x", &bus, &dev, &fn);
    // Bus goes to bits 8-15, device to 3-7, function to 0-2: "3b:02.1" gives 0x3b00 + (0x10 | 1) =
    // 0x3b11. emit_pcie_cerr_event unpacks the same layout.
    if (n == 3)
        *id = (bus << 8) + ((dev << 3 & 0xFF) | (fn & 7));
    // sscanf returns a negative value when the text ends before the first field; that becomes 0,
    // leaving -1 to mean an absent key.
    return n < 0 ? 0 : n;
}

// A space counts as printable, so a line of spaces is reported as invalid, while a bare newline is
// skipped silently.
bool has_printable(const char *line)
{
    for (const char *p = line; *p != '\0'; p++)
        if (isprint(static_cast<unsigned char>(*p)))
            return true;
    return false;
}

bool starts(const char *line, const char *prefix)
{
    return strncmp(line, prefix, strlen(prefix)) == 0;
}

// Reads the file's lines; which kinds were taken.
struct taken {
    // Stays false until a pcie line has added a threshold; init_thresholds then falls back to the
    // default pair.
    bool pcie = false;
};

void read_conf(FILE *f, taken &t) REQUIRES(threshold_mutex)
{
    char line[CERR_CONF_LINE];
    for (int n = 1; fgets(line, sizeof line, f) != nullptr; n++) {
        for (char *p = line; *p != '\0'; p++)
            *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
        if (line[0] == '#' || !has_printable(line))
            continue;
        // fgets stores at most CERR_CONF_LINE - 1 characters, so a full buffer may hold a line
        // that was cut.
        if (strlen(line) >= CERR_CONF_LINE - 1) {
            qor_print("cerrs.conf:[%d] line ignored (too long)\n", n);
        } else if (starts(line, "debug")) {
            threshold_debug_mode = 1;
            qor_print("CERR threshold debug mode enabled\n");
        } else if (starts(line, "mcelog")) {
            cerr_config_cecc_record(CPU_DIMM, line, n);
        } else if (starts(line, "asic_cecc")) {
            cerr_config_cecc_record(ASIC_DIMM, line, n);
        } else if (starts(line, "pcie")) {
            // The call returns nothing; a changed num_thresholds is the sign that the line was
            // accepted.
            int before = num_thresholds;
            cerr_config_pcie_record(line, n);
            t.pcie = t.pcie || num_thresholds != before;
        } else {
            qor_print("cerrs.conf:[%d] line ignored (invalid)\n", n);
        }
    }
}

void shift_history(pcie_cerr_t &c)
{
    // Runs from the oldest entry down so that each is copied before it is overwritten. history[0]
    // then holds the period just ended, and total grows only here, not as messages arrive.
    for (int i = CERR_HISTORY - 1; i > 0; i--)
        c.history[i] = c.history[i - 1];
    c.history[0] = c.count;
    c.total += c.count;
}

// Closes one period for a function: the history is shifted first, so the period just ended counts
// among the days examined. Thresholds are tried in table order and the first one met ends the
// search, giving at most one event per call.
void evaluate(pcie_cerr_t &c) REQUIRES(threshold_mutex)
{
    shift_history(c);
    for (const cerr_threshold_t &t : thresholds) {
        // Bits set in the mask are ignored. Mask 0x0007 matches all functions of one device, and
        // 0xFFFF makes both sides equal for every id.
        if ((c.id | t.mask) != (t.id | t.mask))
            continue;
        if (t.count == -1)
            break;
        const qor_u32 need = static_cast<qor_u32>(t.count);
        // The period just ended must itself reach the limit; older days alone raise no event. With
        // the default {100, 8, 14}, it and at least 7 of the 13 periods before it need 100 errors
        // each.
        if (c.count < need)
            continue;
        int days = 0;
        for (int i = 0; i < t.days && i < CERR_HISTORY; i++)
            if (c.history[i] >= need)
                days++;
        if (days >= t.times) {
            (void)emit_pcie_cerr_event(&c, &t);
            // The history is kept, so the next period can raise the event again. The debug line
            // below shows count 0 after an event.
            c.count = 0;
            break;
        }
    }
    if (threshold_debug_mode)
        qor_print("ID: %04x Count: %d total %d\n", c.id, static_cast<int>(c.count),
                  static_cast<int>(c.total));
    c.count = 0;
}

void dump_on_request()
{
    struct stat st;
    // The file's presence is the request; its content is not read.
    if (stat(qor_node_file(CECC_DUMP_TOUCH).c_str(), &st) != 0)
        return;
    FILE *f = fopen(qor_node_file(CECC_DUMP_LOG).c_str(), "ae");
    if (f == nullptr)
        return;
    dump_cecc_dimm_info(f);
    fclose(f);
}

} // namespace

extern "C" {

// Seconds between polls: cerrs_thread waits this long and check_thresholds adds the same amount to
// its counters, so both must use this one value.
int cerr_poll_sleep = 180;
qor_mutex_t threshold_mutex = QOR_MUTEX_INITIALIZER;
pcie_cerr_t pcie_cerrs[CERR_SLOTS];
qor_u32 cerr_seq_num;
cerr_threshold_t thresholds[MAX_THRESHOLDS];
int num_thresholds;
const cerr_threshold_t default_thresholds[2] = {{100, 8, 14, 0, 0xFFFF}, {5000, 3, 7, 0, 0xFFFF}};
int threshold_debug_mode;
int mcelog_buckets_initialized, asiclog_buckets_initialized;
int cecc_seconds, seconds;

void init_thresholds(void)
{
    if (setup_done)
        return; // the tables are kept for the life of the process
    setup_done = true;
    FILE *f = fopen(qor_node_file(CERRS_CONF).c_str(), "re");
    qor_mutex_init(&threshold_mutex);
    qor::mutex_guard g(&threshold_mutex);
    // Free slots take the current sequence number, and each message stores a higher one, so
    // find_oldest_cerr hands out free slots before it evicts a function in use.
    for (pcie_cerr_t &c : pcie_cerrs)
        c = {CERR_FREE_ID, 0, 0, cerr_seq_num, {}};
    // A repeated set-up must go through cerr_forget_setup, which zeroes this count.
    QOR_ASSERT(num_thresholds == 0);
    for (cerr_threshold_t &t : thresholds)
        t = {-1, 0, 0, 0xFFFF, 0};
    taken t;
    if (f != nullptr) {
        read_conf(f, t);
        fclose(f);
    }
    if (!t.pcie) {
        thresholds[0] = default_thresholds[0];
        thresholds[1] = default_thresholds[1];
        num_thresholds = 2;
        qor_print("Threshold conf file non-existent, or contains errors. Using default threshods instead.\n");
    }
    // Applies only without an mcelog line. These limits differ from the per-key defaults: no line
    // gives count 100 and max_errors 2000, a bare "mcelog" line gives 500 for both.
    if (!mcelog_buckets_initialized)
        init_mcelog_buckets(CPU_DIMM, 24, 100, 16, 2000, 3);
    if (!asiclog_buckets_initialized)
        init_mcelog_buckets(ASIC_DIMM, 24, 100, 16, 2000, 3);
    if (threshold_debug_mode)
        for (int i = 0; i < num_thresholds; i++)
            qor_print("Threshold %d: id %04x, mask %04x count %d,  times %d,  days %d\n", i + 1,
                      thresholds[i].id, thresholds[i].mask, thresholds[i].count, thresholds[i].times,
                      thresholds[i].days);
}

void cerr_forget_setup(void)
{
    setup_done = false;
    {
        qor::mutex_guard g(&threshold_mutex);
        num_thresholds = 0;
    }
    threshold_debug_mode = 0;
    mcelog_buckets_initialized = asiclog_buckets_initialized = 0;
    cecc_seconds = seconds = 0;
}

void cerr_config_cecc_record(int type, const char *line, int line_number)
{
    int v[5];
    for (size_t i = 0; i < 5; i++)
        v[i] = cecc_value(cecc_keys[i], type, line, line_number);
    // Hours come before count here, unlike in cecc_keys: "mcelog count=50 hours=12" passes 12, 50,
    // 16, 500, 3.
    init_mcelog_buckets(type, v[1], v[0], v[2], v[3], v[4]);
    (type == CPU_DIMM ? mcelog_buckets_initialized : asiclog_buckets_initialized) = 1;
}

void cerr_config_pcie_record(const char *line, int)
{
    cerr_threshold_t t = {0, 0, 0, 0, 0xFFFF};
    // All three keys are required; without one of them the line is dropped with no message.
    if (!pcie_value(line, "count=", &t.count) || !pcie_value(line, "times=", &t.times) ||
        !pcie_value(line, "days=", &t.days))
        return;
    // days is limited first because times is then limited by it. The floor of 1 comes last, so
    // times=0 days=0 ends as times 1, which an empty span of days cannot meet.
    if (t.days > CERR_HISTORY)
        t.days = CERR_HISTORY;
    if (t.times > t.days)
        t.times = t.days;
    if (t.times < 1)
        t.times = 1;
    int id_fields = pcie_function(line, "id=", &t.id);
    // A partly readable id or mask drops the line instead of applying the threshold to the wrong
    // functions.
    if (id_fields == 1 || id_fields == 2)
        return;
    if (id_fields == 3) {
        // With a full id the match is exact unless a mask is given.
        t.mask = 0;
        int mask_fields = pcie_function(line, "mask=", &t.mask);
        if (mask_fields == 1 || mask_fields == 2)
            return;
    } else {
        // Without a readable id the mask keeps its initial 0xFFFF, so the threshold covers every
        // function.
        t.id = 0;
    }
    if (num_thresholds >= MAX_THRESHOLDS) {
        qor_print("More than %d cerr thresholds specified in cerrs.conf file. Excess thresholds ignored\n",
                  MAX_THRESHOLDS);
        return;
    }
    thresholds[num_thresholds++] = t;
}

// The result points into the shared table; new_aer_message holds threshold_mutex while it searches
// and uses the slot.
pcie_cerr_t *find_matching_cerr(qor_u32 id)
{
    for (pcie_cerr_t &c : pcie_cerrs)
        if (c.id == id)
            return &c;
    return nullptr;
}

pcie_cerr_t *find_oldest_cerr(void)
{
    pcie_cerr_t *oldest = &pcie_cerrs[0];
    for (pcie_cerr_t &c : pcie_cerrs)
        if (c.seq < oldest->seq)
            oldest = &c;
    return oldest;
}

void new_aer_message(re_ent_t *rule)
{
    char *group;
    getparam(rule, &group, 1);
    qor_u32 id = static_cast<qor_u32>(strtoul(group, nullptr, 16));
    free(group);
    {
        qor::mutex_guard g(&threshold_mutex);
        pcie_cerr_t *c = find_matching_cerr(id);
        if (c == nullptr) {
            // Reusing a slot discards the former function's counts; clearing them keeps the new id
            // from inheriting its history.
            c = find_oldest_cerr();
            c->id = id;
            c->total = c->count = 0;
            memset(c->history, 0, sizeof c->history);
        }
        // Marks the slot as the most recently used, so functions that still report errors are
        // evicted last.
        c->seq = ++cerr_seq_num;
        c->count++;
        if (threshold_debug_mode)
            qor_print("ID: %04x count %d total %d\n", id, static_cast<int>(c->count),
                      static_cast<int>(c->total));
    }
    rule->re_evt_ct = 0;
}

// At 180 s per poll the hourly work runs every 20th call and the evaluation every 480th. In debug
// mode each call evaluates, so one history entry stands for one poll instead of a day, and the
// hourly ageing and the dump are left out.
void check_thresholds(void)
{
    cecc_seconds += cerr_poll_sleep;
    if (cecc_seconds >= 3600 && !threshold_debug_mode) {
        bkt_add1hr_2dimm();
        cecc_seconds = 0;
        cecc_hourly_update();
        dump_on_request();
    }
    if (threshold_debug_mode)
        cecc_hourly_update();
    if (!threshold_debug_mode) {
        seconds += cerr_poll_sleep;
        if (seconds < 86400)
            return;
        seconds = 0;
        free_all_cecc_buckets();
    }
    qor::mutex_guard g(&threshold_mutex);
    for (pcie_cerr_t &c : pcie_cerrs)
        if (c.id != CERR_FREE_ID)
            evaluate(c);
}

// evaluate calls this with threshold_mutex held and ignores the result, so a failed post is not
// repeated. The total already includes the period just ended.
int emit_pcie_cerr_event(const pcie_cerr_t *cerr, const cerr_threshold_t *t)
{
    unsigned bus = cerr->id >> 8 & 0xFF, dev = (cerr->id & 0xFF) >> 3, fn = cerr->id & 7;
    int total = static_cast<int>(cerr->total);
    if (threshold_debug_mode)
        qor_print("Emit: %02x:%02x.%x exceeded %d cerrs %d times in %d days. %d total\n", bus, dev, fn,
                  t->count, t->times, t->days, total);
    node_pcie_cerr_event_t e;
    memset(&e, 0, sizeof e);
    e.nid = cluster_my_node_id();
    snprintf(e.txt, sizeof e.txt, "PCI %02x:%02x.%x exceeded %d cerrs %d times in %d days. %d total errors",
             bus, dev, fn, t->count, t->times, t->days, total);
    // Only the used part of the text and its terminating null are posted, not the whole buffer.
    qor_u32 len = static_cast<qor_u32>(offsetof(node_pcie_cerr_event_t, txt) + strlen(e.txt) + 1);
    return evt_post_params(&e.hdr, EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NODE_PCIE_CERR, len);
}

} // extern "C"
