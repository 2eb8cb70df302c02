// The marker walk over a 64 MiB image of mixed records (every type, tails
// of 0 to 15 elements), beside a memcpy of the same bytes measured in the
// same run.  The walk visits every marker, takes its record and its tail
// count; the aim is at most twice the copy's time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "qor_toc_sample.h"
#include "toc_walk.h"

namespace {

namespace s = qor_toc_sample;

constexpr size_t image_bytes = 64u << 20;

const s::bytes &mixed_image()
{
    static const s::bytes img = [] {
        s::bytes area;
        area.reserve(image_bytes);
        for (uint32_t round = 0; area.size() < image_bytes - (64u << 10); round++)
            for (unsigned t = 1; t < LAST_TYPE; t++)
                if (s::is_type(t))
                    s::put_marker(area, t, s::record(t, (round + t) % 16, round));
        return s::image(area);
    }();
    return img;
}

void BM_memcpy_image(benchmark::State &state)
{
    const s::bytes &img = mixed_image();
    std::vector<uint8_t> dst(img.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), img.data(), img.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.size()));
}

void BM_marker_walk(benchmark::State &state)
{
    const s::bytes &img = mixed_image();
    size_t markers = 0;
    for (auto _ : state) {
        toc_marker_walk_t w;
        toc_image_walk_init(&w, img.data(), img.size());
        toc_marker_ref_t m;
        uint64_t sum = 0;
        markers = 0;
        while (toc_marker_next(&w, &m) == TOC_WALK_OK) {
            toc_tail_t tail;
            if (toc_record(&m) != nullptr && toc_record_tail(&m, &tail) == 0)
                sum += tail.count;
            markers++;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.size()));
    state.counters["markers"] = static_cast<double>(markers);
}

BENCHMARK(BM_memcpy_image)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_marker_walk)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
