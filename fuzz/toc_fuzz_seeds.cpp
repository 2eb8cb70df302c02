// Writes the seeds of toc_fuzz: images holding every record type with
// tails of 0, 1 and 3 elements, a log record of both entry forms and a
// header block.  Usage: toc_fuzz_seeds DIR
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "qor_toc_sample.h"

namespace s = qor_toc_sample;

// Fills a directory with starting inputs for the fuzz target, one file per sample that
// qor_toc_sample builds in memory. main creates the directory path first, then writes the files
// one by one. A file that fails is reported on stderr while the rest are still written, and the
// exit status is then 1.
static int write_seed(const std::string &path, const s::bytes &b)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    // fclose belongs to the check because buffered bytes may reach the file only then, so a full
    // disk can first show up here.
    if (f == nullptr || std::fwrite(b.data(), 1, b.size(), f) != b.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "toc_fuzz_seeds: %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}

static int make_dirs(const std::string &dir)
{
    // Creates each prefix in turn: "a/b" makes "a", then "a/b". EEXIST passes so that a rerun
    // works.
    for (size_t i = 1; i <= dir.size(); i++)
        if (i == dir.size() || dir[i] == '/')
            if (mkdir(dir.substr(0, i).c_str(), 0755) != 0 && errno != EEXIST) {
                std::fprintf(stderr, "toc_fuzz_seeds: %s: %s\n", dir.c_str(), std::strerror(errno));
                return 1;
            }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: toc_fuzz_seeds DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    if (make_dirs(dir) != 0)
        return 1;
    int bad = 0;
    for (uint32_t n : {0u, 1u, 3u})
        bad |= write_seed(dir + "/image_tail" + std::to_string(n), s::image(s::all_types_area(n, n)));
    const std::vector<s::log_entry> entries = {{100, 0, s::record(PD_TYPE, 0)},
                                               {700, 20, s::record(LD_TYPE, 2), true}};
    bad |= write_seed(dir + "/log_record", s::log_record(8, entries));
    bad |= write_seed(dir + "/log_record_v125", s::old_log_record(8, entries));
    s::bytes block = s::image(s::all_types_area(0));
    block.resize(DBLK_UNTAGGED_SZ);
    bad |= write_seed(dir + "/header_block", block);
    return bad;
}
