// toc_fab: writes a fabricated TOC as dump files, a disk image or a memory
// log.  toc_fab dump|disk|memlog PATH [--records N] [--generations G]
// [--base B] [--old-base O] [--log-len L] [--log-start S] [--total T]
// [--pd-wwns W,W,...] [--onlines M]; with --pd-wwns the area is one the
// server indexes (the cluster record, a TOC disk record per WWN).
// toc_fab label PREFIX --wwn W [--sysid S] [--name N] writes PREFIX_label.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "toc_fab.h"

namespace {

// Reads the command line into a spec, builds the TOC and writes it in the form asked for, or
// writes a lone disk label. The label command branches off before the TOC options are read, as it
// has its own. For the others, main settles the area first, then the changes that touch it, then
// the base and log range, because each step needs the one before. Bad options end in the usage
// text and status 2, failed writes in status 1.
int usage()
{
    fprintf(stderr, "usage: toc_fab dump|disk|memlog PATH [--records N] [--generations G] [--base B]\n"
                    "               [--old-base O] [--log-len L] [--log-start S] [--total T]\n"
                    "               [--pd-wwns W,W,...] [--onlines M]\n"
                    "       toc_fab label PREFIX --wwn W [--sysid S] [--name N]\n");
    return 2;
}

// Reads hexadecimal numbers split by commas and stops at the first other character after a number.
// "10,20" gives 0x10 and 0x20, a trailing comma adds nothing, and an empty text gives an empty
// list, which main treats as no list.
std::vector<uint64_t> wwn_list(const char *text)
{
    std::vector<uint64_t> out;
    for (const char *p = text; *p != '\0';) {
        char *end;
        out.push_back(strtoull(p, &end, 16));
        p = *end == ',' ? end + 1 : end + strlen(end);
    }
    return out;
}

int write_label_file(int argc, char **argv)
{
    uint64_t wwn = 0;
    uint32_t sysid = 34567;
    std::string name = "qorsim";
    // Options come in pairs after the prefix; a last option without a value is not looked at.
    for (int i = 3; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--wwn"))
            wwn = strtoull(argv[i + 1], nullptr, 16);
        else if (!strcmp(argv[i], "--sysid"))
            sysid = static_cast<uint32_t>(strtoul(argv[i + 1], nullptr, 0));
        else if (!strcmp(argv[i], "--name"))
            name = argv[i + 1];
        else
            return usage();
    }
    // A WWN of 0 stands for one not given, so no label is written for it.
    if (wwn == 0 || !toc_fab::write_label(toc_fab::label_block(wwn, sysid, name.c_str()), argv[2])) {
        fprintf(stderr, "toc_fab: cannot write %s_label\n", argv[2]);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    std::string what = argv[1], path = argv[2];
    if (what == "label")
        return write_label_file(argc, argv);
    unsigned records = 12, generations = 6;
    std::vector<uint64_t> pd_wwns;
    uint32_t onlines = 0;
    toc_fab::spec s;
    // Replaces the spec's default of 1 with a mark for "not given", resolved once the number of
    // generations is known.
    s.base_gen = 0;
    for (int i = 3; i + 1 < argc; i += 2) {
        // Base 0 accepts decimal, octal and 0x forms. For --pd-wwns this value goes unused, as
        // wwn_list reads the text itself.
        unsigned long v = strtoul(argv[i + 1], nullptr, 0);
        if (!strcmp(argv[i], "--records"))
            records = static_cast<unsigned>(v);
        else if (!strcmp(argv[i], "--generations"))
            generations = static_cast<unsigned>(v);
        else if (!strcmp(argv[i], "--base"))
            s.base_gen = static_cast<uint32_t>(v);
        else if (!strcmp(argv[i], "--old-base"))
            s.old_base_gen = static_cast<uint32_t>(v);
        else if (!strcmp(argv[i], "--log-len"))
            s.log_len = static_cast<uint32_t>(v);
        else if (!strcmp(argv[i], "--log-start"))
            s.log_start = static_cast<uint32_t>(v);
        else if (!strcmp(argv[i], "--total"))
            s.total_tocs = static_cast<uint32_t>(v);
        else if (!strcmp(argv[i], "--pd-wwns"))
            pd_wwns = wwn_list(argv[i + 1]);
        else if (!strcmp(argv[i], "--onlines"))
            onlines = static_cast<uint32_t>(v);
        else
            return usage();
    }
    // The record count divides below, so it cannot be 0. A log length of 0 fails too, since no
    // start lies below it.
    if (records == 0 || generations == 0 || s.log_len % 512 || s.log_start % 512 || s.log_start >= s.log_len)
        return usage();
    s.area = pd_wwns.empty() ? toc_fab::sample_area(records) : toc_fab::disk_area(pd_wwns, onlines);
    unsigned spare = static_cast<unsigned>(pd_wwns.size()) + 1; // the empty record of a disk area
    // A sample area has its markers changed in turn: with 12 records, generation 2 changes marker
    // 0 and generation 14 comes back to it. A disk area has only its empty record changed, which
    // keeps the cluster and disk records intact. The small letters differ from the sample's
    // capitals and from one generation to the next.
    for (unsigned g = 2; g <= generations; g++)
        s.changes.push_back(toc_fab::touch_marker(s.area, pd_wwns.empty() ? (g - 2) % records : spare,
                                                  static_cast<uint8_t>('a' + g % 26)));
    // Two generations behind the head: with 6 generations the base is 4 and the log holds 5 and 6.
    if (s.base_gen == 0)
        s.base_gen = generations > 2 ? generations - 2 : 1;
    if (s.base_gen > generations || s.old_base_gen >= s.base_gen)
        return usage();
    // The log starts right after the older base there is: with old base 2, base 4 and 6
    // generations it holds 3 to 6.
    s.log_first = (s.old_base_gen ? s.old_base_gen : s.base_gen) + 1;
    toc_fab::fabricated f = toc_fab::build(s);
    bool ok = what == "dump"     ? toc_fab::write_dump(f, path)
              : what == "disk"   ? toc_fab::write_disk_image(f, path, s.k_blocks)
              : what == "memlog" ? toc_fab::write_memory_log(f, path)
                                 : (usage(), false);
    if (!ok) {
        fprintf(stderr, "toc_fab: cannot write %s\n", path.c_str());
        return 1;
    }
    printf("generation %u, base %u, newest record at %u\n", f.head, s.base_gen, f.newest_pos);
    return 0;
}
