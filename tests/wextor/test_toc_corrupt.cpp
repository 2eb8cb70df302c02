// Every TOC reader on damaged bytes: valid images, log records and header
// blocks with bytes flipped, zeroed or cut and length fields set to 0,
// 0xFFFF and 0xFFFFFFFF, from a fixed seed.  Each input sits in a buffer of
// its exact size, so a read past it fails under scripts/test --asan.
#include <gtest/gtest.h>

#include <random>

#include "qor_toc_exercise.h"
#include "qor_toc_sample.h"

namespace {

namespace s = qor_toc_sample;

std::vector<s::bytes> valid_inputs()
{
    std::vector<s::bytes> in;
    for (uint32_t n : {0u, 1u, 3u})
        in.push_back(s::image(s::all_types_area(n, n)));
    const std::vector<s::log_entry> entries = {{100, 0, s::record(PD_TYPE, 0)},
                                               {700, 20, s::record(LD_TYPE, 2), true}};
    in.push_back(s::log_record(8, entries));
    in.push_back(s::old_log_record(8, entries));
    in.push_back(s::old_log_record(8, {{100, 0, s::bytes(4, 9), true}}));
    s::bytes block = s::image(s::all_types_area(0));
    block.resize(512);
    in.push_back(block);
    return in;
}

uint64_t run_exact(const s::bytes &b)
{
    auto buf = s::exact(b);
    return qor_toc_exercise::run(buf.get(), b.size());
}

void damage(s::bytes &b, std::mt19937 &rng)
{
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    static const uint32_t lengths[] = {0, 0xFFFF, 0xFFFFFFFF};
    // Length fields of the header: th_toc_len, th_uncompressed_len, th_log_cnt.
    static const size_t header_lengths[] = {4, 20, 48};
    switch (pick(6)) {
    case 0: // flip bytes
        for (size_t k = 1 + pick(8); k > 0; k--)
            b[pick(b.size())] ^= static_cast<uint8_t>(1 + pick(255));
        break;
    case 1: { // zero a run
        size_t at = pick(b.size());
        std::fill(b.begin() + at, b.begin() + std::min(b.size(), at + 1 + pick(64)), 0);
        break;
    }
    case 2: // cut
        b.resize(pick(b.size()));
        break;
    case 3: { // a u16 anywhere (tm_len, tc_pdid, ...)
        size_t at = pick(b.size() - 1);
        uint16_t v = static_cast<uint16_t>(lengths[pick(3)]);
        std::memcpy(b.data() + at, &v, 2);
        break;
    }
    case 4: { // a u32 anywhere (counts, entry lengths, ...)
        size_t at = pick(b.size() - 3);
        std::memcpy(b.data() + at, &lengths[pick(3)], 4);
        break;
    }
    default: std::memcpy(b.data() + header_lengths[pick(3)], &lengths[pick(3)], 4); break;
    }
}

TEST(TocCorrupt, ReadersStayInsideDamagedBytes)
{
    const std::vector<s::bytes> inputs = valid_inputs();
    for (const s::bytes &b : inputs)
        run_exact(b);
    std::mt19937 rng(20261219);
    uint64_t sum = 0;
    for (int i = 0; i < 20000; i++) {
        s::bytes b = inputs[static_cast<size_t>(i) % inputs.size()];
        for (int k = 1 + i % 3; k > 0 && b.size() >= 4; k--)
            damage(b, rng);
        sum += run_exact(b);
    }
    EXPECT_NE(sum, 0u);
}

} // namespace
