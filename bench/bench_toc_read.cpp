// read_toc of a dump set (the base read and decompressed, a full 8 MiB log
// replayed on top) beside a bare uncompress of the same base stream into a
// fresh buffer, measured in the same run, for 64 MiB and 512 MiB images.
// The aim: the whole read within 1.3 times the bare uncompress.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "toc_fab.h"
#include "toc_read.h"

namespace {

struct dump_set {
    std::string dir, prefix;
    toc_fab::bytes stream; // the base: header and zlib stream
    uint32_t area_len = 0;
};

// An image of about `mib` MiB of records and a log of 1 KiB records that
// fills 8 MiB less one record.
std::map<unsigned, dump_set> &all_sets()
{
    static std::map<unsigned, dump_set> sets;
    return sets;
}

const dump_set &dumps(unsigned mib)
{
    std::map<unsigned, dump_set> &sets = all_sets();
    auto it = sets.find(mib);
    if (it != sets.end())
        return it->second;
    toc_fab::spec s;
    toc_fab::bytes one = toc_fab::sample_area(45);
    while (s.area.size() < (static_cast<size_t>(mib) << 20))
        s.area.insert(s.area.end(), one.begin(), one.end());
    const uint32_t records = TOC_LOG_LEN_LARGE / 1024 - 1;
    for (uint32_t g = 0; g < records; g++) {
        uint32_t off =
            TH_SIZE + static_cast<uint32_t>((static_cast<uint64_t>(g) * 7919 * 1024) % (s.area.size() - 900));
        s.changes.push_back({off, toc_fab::bytes(900, static_cast<uint8_t>(g))});
    }
    s.base_gen = 1;
    s.log_first = 2;
    s.log_len = TOC_LOG_LEN_LARGE;
    s.keep_areas = false;
    toc_fab::fabricated f = toc_fab::build(s);
    dump_set d;
    char tmpl[] = "/tmp/qor-bench-toc.XXXXXX";
    d.dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    d.prefix = d.dir + "/toc";
    toc_fab::write_dump(f, d.prefix);
    d.stream = f.base;
    d.area_len = f.area_len[1];
    return sets.emplace(mib, std::move(d)).first->second;
}

void BM_uncompress_base(benchmark::State &state)
{
    const dump_set &d = dumps(static_cast<unsigned>(state.range(0)));
    toc_header_t h;
    memcpy(&h, d.stream.data(), sizeof h);
    for (auto _ : state) {
        size_t cap = (static_cast<size_t>(d.area_len) + TOC_IMAGE_SLACK + TOC_IMAGE_STEP - 1) /
                     TOC_IMAGE_STEP * TOC_IMAGE_STEP;
        auto *out = static_cast<uint8_t *>(calloc(1, cap));
        uLongf n = cap - TH_SIZE;
        int rc = uncompress(out + TH_SIZE, &n, d.stream.data() + TH_SIZE, h.th_toc_len);
        benchmark::DoNotOptimize(rc);
        free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * d.area_len);
}

void BM_read_toc_dump(benchmark::State &state)
{
    const dump_set &d = dumps(static_cast<unsigned>(state.range(0)));
    toc_info_t *ti = toc_info_alloc();
    for (auto _ : state) {
        toc_header_t *image = nullptr;
        char reason[TOC_REASON_LEN];
        if (read_toc(ti, TOC_NO_NODE, 0, 0, d.prefix.c_str(), &image, 0, reason) != 0)
            state.SkipWithError(reason);
        free(image);
    }
    toc_info_free(ti);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * d.area_len);
}

BENCHMARK(BM_uncompress_base)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_read_toc_dump)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (auto &s : all_sets()) {
        std::string cmd = "rm -rf '" + s.second.dir + "'";
        (void)system(cmd.c_str());
    }
    benchmark::Shutdown();
    return 0;
}
