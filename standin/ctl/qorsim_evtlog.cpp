/*
 * qorsim-evtlog: appends records to a simulated event log file (format in
 * qorsim/evtlog.h), as the event-logging service would.
 *
 *   qorsim-evtlog FILE --count N [--start EPOCH] [--step SECONDS] [--first-id ID]
 *                 [--type T] [--class C] [--severity S] [--node N] [--len BYTES]
 *                 [--debug-every K]
 *
 * Record i (from 0) has id first-id + i and the time start + i * step;
 * with --debug-every K every K-th record is of the debug class.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qorsim/evtlog.h"

namespace {

int usage()
{
    fprintf(stderr, "usage: qorsim-evtlog FILE --count N [--start EPOCH] [--step SECONDS] [--first-id ID]\n"
                    "                     [--type T] [--class C] [--severity S] [--node N] [--len BYTES]\n"
                    "                     [--debug-every K]\n");
    return 2;
}

// Takes a whole decimal number up to max; on failure *out keeps its default. The minus sign is
// refused by hand because strtoull would accept "-1" and turn it into the largest value.
bool number(const char *s, unsigned long long max, unsigned long long *out)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || s[0] == '-' || v > max)
        return false;
    *out = v;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argv[1][0] == '-')
        return usage();
    const char *path = argv[1];
    // The defaults of the options. count starts at 0, so without --count the file is created if
    // needed and gets no records.
    unsigned long long count = 0, start = 1700000000, step = 1, first_id = 1, type = 2, cls = 128, sev = 5,
                       node = 0, len = 64, debug_every = 0;
    // Each option with the variable it fills and the largest value it takes. number has no lower
    // bound but 0, so the minimums of --len and --type are checked after the loop.
    struct {
        const char *name;
        unsigned long long *v;
        unsigned long long max;
    } opts[] = {{"--count", &count, 100000000},
                {"--start", &start, 0xFFFFFFFFull},
                {"--step", &step, 0xFFFFFFFFull},
                {"--first-id", &first_id, 0xFFFFFFFFull},
                {"--type", &type, QORSIM_EVT_TYPE_LIMIT - 1},
                {"--class", &cls, 0xFFFF},
                {"--severity", &sev, 6},
                {"--node", &node, QORSIM_MAX_NODES - 1},
                {"--len", &len, QORSIM_EVTLOG_EVENT_MAX},
                {"--debug-every", &debug_every, 0xFFFFFFFFull}};
    for (int i = 2; i < argc; i++) {
        bool ok = false;
        for (auto &o : opts) {
            // An option in last place has no value; it leaves ok false and ends in the usage text,
            // as an unknown name does.
            if (strcmp(argv[i], o.name) == 0 && i + 1 < argc) {
                ok = number(argv[++i], o.max, o.v);
                break;
            }
        }
        if (!ok)
            return usage();
    }
    if (len < QORSIM_EVT_HDR || type == 0) {
        fprintf(stderr, "qorsim-evtlog: --len is at least %u, --type at least 1\n", QORSIM_EVT_HDR);
        return 2;
    }
    FILE *f = fopen(path, "ab");
    if (f == nullptr) {
        fprintf(stderr, "qorsim-evtlog: %s: %s\n", path, strerror(errno));
        return 1;
    }
    // All records have the same length, so one buffer serves the whole loop.
    std::vector<unsigned char> rec(QORSIM_EVTLOG_PREFIX + len);
    for (unsigned long long i = 0; i < count; i++) {
        qorsim_evt_t e{};
        // The id has 32 bits: after 4294967295 it goes on with 0.
        e.evt_id.id = static_cast<uint32_t>(first_id + i);
        e.evt_id.nid = static_cast<uint8_t>(node);
        // The seconds go into the upper 32 bits and the lower half stays 0. With start 1700000000,
        // step 10 and i = 3 this is 1700000030 << 32.
        e.evt_time = (start + i * step) << 32;
        e.severity = static_cast<int32_t>(sev);
        // Counted from 1, so K = 3 marks records 2, 5, 8 and so on. K = 0 turns this off and must
        // be tested before the division.
        bool debug = debug_every != 0 && (i + 1) % debug_every == 0;
        e.evt_class = static_cast<uint16_t>(debug ? QORSIM_EVT_DEBUG_CLASS : cls);
        e.type = static_cast<int32_t>(type);
        e.total_len = static_cast<uint32_t>(len);
        size_t n = qorsim_evtlog_encode(0, &e, nullptr, rec.data(), rec.size());
        if (fwrite(rec.data(), 1, n, f) != n) {
            fprintf(stderr, "qorsim-evtlog: %s: %s\n", path, strerror(errno));
            fclose(f);
            return 1;
        }
    }
    // stdio buffers the records, so a full disk may show up only when fclose flushes them.
    if (fclose(f) != 0) {
        fprintf(stderr, "qorsim-evtlog: %s: %s\n", path, strerror(errno));
        return 1;
    }
    return 0;
}
