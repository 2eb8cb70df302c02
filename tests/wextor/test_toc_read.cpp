// The TOC reader over fabricated dump sets: the reader table, the damage
// loop over every block of a valid set, the memory log, the log-chain
// check, the size checks on outside input and the suppressed messages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "qor_test_death.h"
#include "toc_read_cases.h"

namespace {

using namespace toc_cases;

// Each test writes a dump set under prefix, damages it if needed and reads it back through read().
// The reader then takes its input from the three files and not from disks or the memory log.
class DumpReader : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.path.empty()); }
    // A returned image belongs to the caller, who must release it with free(). Output is captured
    // on each call because gtest allows one capture at a time, so a caller must not have its own
    // open.
    status_t read(toc_info_t *ti, toc_header_t **image, uint32_t stop, char *reason,
                  std::string *out = nullptr)
    {
        ::testing::internal::CaptureStdout();
        status_t st = read_toc(ti, TOC_NO_NODE, 0, 0, prefix.c_str(), image, stop, reason);
        std::string o = ::testing::internal::GetCapturedStdout();
        if (out)
            *out = o;
        return st;
    }
    scratch_dir dir{"wxdump"};
    // This initializer uses dir, so dir has to stay declared before it.
    std::string prefix = dir.path + "/toc";
    host_recorder host;
};

TEST_F(DumpReader, ReaderTable)
{
    // The order inside a row matters: the shape changes the specification before the build, the
    // damage changes the finished bytes, and the log is unlinked after the files were written. The
    // next row writes all the files again.
    for (const reader_case &c : reader_cases()) {
        if (c.disk_only)
            continue;
        SCOPED_TRACE(c.name);
        toc_fab::spec s = base_spec();
        if (c.shape)
            c.shape(s);
        toc_fab::fabricated f = toc_fab::build(s);
        if (c.damage)
            c.damage(f);
        ASSERT_TRUE(toc_fab::write_dump(f, prefix));
        if (c.no_log)
            unlink((prefix + "_logs").c_str());
        host.touch_fake(c.touch_fake);
        // The recorded commands are shared by all rows, so an earlier row's entry would be blamed
        // on this one.
        host_recorder::commands().clear();

        ti_ptr ti(toc_info_alloc());
        // The state is taken before the read, to be compared after a failure: a refused read must
        // leave the server as it was.
        std::vector<uint32_t> before = state_of(ti.get());
        toc_header_t *image = nullptr;
        char reason[TOC_REASON_LEN] = "";
        std::string out;
        status_t st = read(ti.get(), &image, c.stop_gen, reason, &out);
        // Ownership is taken before the checks, so an image is freed whichever way they turn out.
        // A null image is fine here, as unique_ptr does not call its deleter for null.
        std::unique_ptr<toc_header_t, decltype(&free)> own(image, free);
        EXPECT_EQ(st, c.status) << reason << "\n" << out;
        EXPECT_TRUE(host_recorder::commands().empty()) << "a read from dump files ran the reboot command";
        if (c.status == 0) {
            EXPECT_TRUE(is_generation(f, image, c.gen));
        } else {
            EXPECT_STREQ(reason, c.reason);
            EXPECT_EQ(image, nullptr);
            EXPECT_EQ(state_of(ti.get()), before) << "a failed read changed the server state";
        }
        // The counts are exact, so a message printed too often fails the row just as a missing one
        // does.
        for (const auto &m : c.messages)
            EXPECT_EQ(count_of(out, m.first), m.second) << m.first << "\n" << out;
        // The image alone does not tell which of two equal header blocks was chosen, so the header
        // is read once more and its modified time and number are looked at.
        if (c.block17) {
            toc_header_t h;
            uint32_t version = 0;
            ::testing::internal::CaptureStdout();
            EXPECT_EQ(check_read_toc_header(ti.get(), TOC_NO_NODE, 0, prefix.c_str(), &h, &version), 0);
            ::testing::internal::GetCapturedStdout();
            EXPECT_NE(h.th_modified_time, 18u) << "block 18 won a tie";
            EXPECT_EQ(ti->ti_current_pheader_num, 3u);
        }
    }
}

TEST_F(DumpReader, ReplayPositionsTheServerState)
{
    toc_fab::spec s = base_spec();
    wrapping(s);
    toc_fab::fabricated f = toc_fab::build(s);
    ASSERT_TRUE(toc_fab::write_dump(f, prefix));
    ti_ptr ti(toc_info_alloc());
    toc_header_t *image = nullptr;
    char reason[TOC_REASON_LEN] = "";
    ASSERT_EQ(read(ti.get(), &image, 0, reason), 0) << reason;
    std::unique_ptr<toc_header_t, decltype(&free)> own(image, free);
    EXPECT_EQ(ti->ti_log_size, log_len);
    EXPECT_EQ(ti->ti_base_tocgen, 3u);
    // The newest record, generation 6, fills one block, so the next write belongs 512 bytes behind
    // it. The start of the unwritten part equals that offset because nothing is waiting to be
    // written after a replay.
    EXPECT_EQ(ti->ti_last_log_pos, f.record_pos[6]);
    EXPECT_EQ(ti->ti_next_log_offset, f.record_pos[6] + 512);
    EXPECT_EQ(ti->ti_unwritten_log_start, ti->ti_next_log_offset);
    EXPECT_EQ(ti->ti_toc_alloc_size, 8388608u);
    EXPECT_EQ(memcmp(ti->ti_mem_log, f.log.data(), log_len), 0);
    // The chain check finds every generation from the newest header back
    // to the log's start, and no other.
    EXPECT_EQ(is_log_checksum_valid(ti.get(), f.log.data(), f.record_pos[6], 6), 1);
    EXPECT_EQ(is_log_checksum_valid(ti.get(), f.log.data(), f.record_pos[6], 4), 1);
    // Generation 7 is newer than the header at this position, and a chain that runs backwards
    // cannot reach it.
    EXPECT_EQ(is_log_checksum_valid(ti.get(), f.log.data(), f.record_pos[6], 7), 0);
    EXPECT_EQ(is_log_checksum_valid(ti.get(), f.log.data(), log_len, 6), 0) << "a position past the log";
}

// Sizes in headers are outside input: each is checked before it sizes a
// buffer or a read.
TEST_F(DumpReader, SizesFromHeadersAreChecked)
{
    // Each case changes one size or offset in a set that is otherwise valid. The reason tells
    // which stage refused it: the headers and the base give "Corrupt TOC", the log gives "Invalid
    // log entry".
    struct {
        const char *name;
        std::function<void(toc_fab::fabricated &)> damage;
        const char *reason;
    } cases[] = {
        {"image above the limit",
         [](toc_fab::fabricated &f) {
             edit_headers(f, [](toc_header_t &h) { h.th_mtoc_len = 0xFF7FF000u; });
         },
         "Corrupt TOC"},
        {"base longer than its file",
         [](toc_fab::fabricated &f) {
             // One block more than the file holds is enough to be refused.
             edit_headers(
                 f, [&](toc_header_t &h) { h.th_base_len = static_cast<uint32_t>(f.base.size()) + 512; });
         },
         "Corrupt TOC"},
        {"base stream past the bytes read",
         [](toc_fab::fabricated &f) {
             // The header is copied out, changed and copied back, since the buffer is plain bytes.
             // The block is sealed again afterwards so that the reader meets the bad length of 1
             // GiB and not a stale checksum.
             toc_header_t h;
             memcpy(&h, f.base.data(), sizeof h);
             h.th_toc_len = 1u << 30;
             memcpy(f.base.data(), &h, sizeof h);
             toc_fab::seal_block(f.base.data());
         },
         "Corrupt TOC"},
        {"log start past the log",
         [](toc_fab::fabricated &f) { edit_headers(f, [](toc_header_t &h) { h.th_log_start = log_len; }); },
         "Invalid log entry"},
        {"entry past the image",
         [](toc_fab::fabricated &f) {
             // In 32 bits this offset plus a length of 16 is 0, which would look like a place
             // inside the image. The range check must hold against such a wrap.
             edit_record(f, 5, [](toc_header_t &, uint8_t *entries) {
                 uint32_t offset = 0xFFFFFFF0u;
                 memcpy(entries + offsetof(toc_log_v2_t, tlg_offset), &offset, sizeof offset);
             });
         },
         "Invalid log entry"},
        {"log record longer than the log",
         [](toc_fab::fabricated &f) {
             // th_toc_len does not include the header, so a value of log_len already makes the
             // record longer than the whole log.
             uint8_t *rec = f.log.data() + f.record_pos[5];
             toc_header_t h;
             memcpy(&h, rec, sizeof h);
             h.th_toc_len = log_len;
             memcpy(rec, &h, sizeof h);
             toc_fab::seal_block(rec);
         },
         "Invalid log entry"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The set is built afresh for each case, so the damage of one case does not reach the
        // next.
        toc_fab::fabricated f = toc_fab::build(base_spec());
        c.damage(f);
        ASSERT_TRUE(toc_fab::write_dump(f, prefix));
        ti_ptr ti(toc_info_alloc());
        toc_header_t *image = nullptr;
        char reason[TOC_REASON_LEN] = "";
        EXPECT_EQ(read(ti.get(), &image, 0, reason), 1);
        EXPECT_STREQ(reason, c.reason);
        EXPECT_EQ(image, nullptr);
    }
}

// A "_logs" file above 8 MiB or of a length that is not a multiple of 512
// would overrun the log buffer: the read fails instead.
TEST_F(DumpReader, LogFilesThatDoNotFitAreRefused)
{
    toc_fab::fabricated f = toc_fab::build(base_spec());
    ASSERT_TRUE(toc_fab::write_dump(f, prefix));
    // Each size breaks one rule. 8388608 + 512 is a multiple of 512 but one block above the limit,
    // and log_len + 100 is within the limit but ends inside a block.
    for (off_t size : {static_cast<off_t>(8388608 + 512), static_cast<off_t>(log_len + 100)}) {
        ASSERT_EQ(truncate((prefix + "_logs").c_str(), size), 0);
        ti_ptr ti(toc_info_alloc());
        toc_header_t *image = nullptr;
        char reason[TOC_REASON_LEN] = "";
        EXPECT_EQ(read(ti.get(), &image, 0, reason), 1) << size;
        EXPECT_STREQ(reason, "Unable to read TOC");
    }
}

// For a valid set (two bases, a log that wraps) every block of every file
// is flipped, zeroed and cut: each read gives exactly the image of the
// generation it reports, or fails with one of the reader's reasons.
TEST_F(DumpReader, DamageOfEveryBlock)
{
    toc_fab::spec s = base_spec();
    with_old_base(s);
    wrapping(s);
    toc_fab::fabricated f = toc_fab::build(s);
    ASSERT_TRUE(toc_fab::write_dump(f, prefix));
    // The entries point into f, which must stay unchanged: it supplies the good bytes of each file
    // and the images that results are compared with.
    const std::pair<const char *, const bytes *> files[] = {
        {"_pheaders", &f.pheaders}, {"_base0", &f.base}, {"_logs", &f.log}};
    enum { flip, zero, cut };
    int reads = 0;
    for (const auto &file : files) {
        std::string path = prefix + file.first;
        const bytes &good = *file.second;
        // Three reads are made for each block. A cut at block b keeps the b blocks before it, so
        // the cut at block 0 leaves an empty file.
        for (size_t b = 0; b < good.size() / 512; b++) {
            for (int kind : {flip, zero, cut}) {
                bytes bad = good;
                if (kind == flip)
                    bad[b * 512 + 37] ^= 0x5A;
                else if (kind == zero)
                    memset(bad.data() + b * 512, 0, 512);
                else
                    bad.resize(b * 512);
                // The stream is a temporary that is closed at the end of this statement, so the
                // bytes are in the file before the read below opens it.
                std::ofstream(path, std::ios::binary | std::ios::trunc)
                    .write(reinterpret_cast<const char *>(bad.data()),
                           static_cast<std::streamsize>(bad.size()));
                ti_ptr ti(toc_info_alloc());
                toc_header_t *image = nullptr;
                char reason[TOC_REASON_LEN] = "";
                status_t st = read(ti.get(), &image, 0, reason);
                std::unique_ptr<toc_header_t, decltype(&free)> own(image, free);
                // Success is acceptable with an older generation too, as long as the image is
                // exactly the one for the generation it names. Among failures, status 150 is
                // accepted without looking at the reason.
                if (st == 0)
                    EXPECT_TRUE(is_generation_of(f, image))
                        << file.first << " block " << b << " kind " << kind;
                else
                    EXPECT_TRUE(st == 150 || known_reason(reason))
                        << file.first << " block " << b << " kind " << kind << ": " << reason;
                reads++;
            }
        }
        // The good bytes go back before the next file is damaged, so just one file is bad at a
        // time.
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(good.data()), static_cast<std::streamsize>(good.size()));
    }
    // With three reads per block, more than 300 means at least 101 blocks were tried. This catches
    // a set so small that the loops prove little.
    EXPECT_GT(reads, 300);
}

// The memory log: the newest header at ti_last_log_pos; with no disk (node
// 253) the base is that header with generation 0, so the whole TOC comes
// from the log; a position that is not below L is refused.
TEST(MemoryLogReader, BaselessTocFromTheLog)
{
    host_recorder host;
    toc_fab::spec s = memory_log_spec();
    toc_fab::fabricated f = toc_fab::build(s);
    // The state from memory_log_state() carries the log and the newest position. The null prefix
    // in the read below leaves no dump files to use.
    ti_ptr ti = memory_log_state(f);
    memory_log_present = 1;
    // Generation 1's area lives in no record: the log rebuilds the bytes
    // that the records wrote on top of a zeroed image.
    char reason[TOC_REASON_LEN] = "";
    toc_header_t *image = nullptr;
    ::testing::internal::CaptureStdout();
    status_t st = read_toc(ti.get(), TOC_NO_NODE, 0, 0, nullptr, &image, 0, reason);
    ::testing::internal::GetCapturedStdout();
    std::unique_ptr<toc_header_t, decltype(&free)> own(image, free);
    ASSERT_EQ(st, 0) << reason;
    EXPECT_EQ(image->th_generation, 6u);
    // changes[0] makes generation 2, hence the index g - 2. Just the bytes written by changes are
    // compared, because the rest of the image has no source in the log.
    for (uint32_t g = 2; g <= 6; g++) {
        const toc_fab::change &c = s.changes[g - 2];
        EXPECT_EQ(memcmp(reinterpret_cast<uint8_t *>(image) + c.offset, c.data.data(), c.data.size()), 0)
            << g;
    }
    EXPECT_EQ(memory_log_has_baseless_toc(ti.get()), 0) << "the records name base 1";

    // The log length is the first position outside the log, and the read must fail at the header,
    // before any record is looked at.
    ti->ti_last_log_pos = log_len;
    toc_header_t *none = nullptr;
    EXPECT_EQ(read_toc(ti.get(), TOC_NO_NODE, 0, 0, nullptr, &none, 0, reason), 1);
    EXPECT_STREQ(reason, "Unable to read TOC header");
    memory_log_present = 0;
}

// Outside dump files a record that fits neither base is corruption that
// must not be patched over: the process stops.
TEST(MemoryLogReader, RecordOfNeitherBaseStopsTheProcess)
{
    host_recorder host;
    toc_fab::fabricated f = toc_fab::build(memory_log_spec());
    foreign_base(f);
    ti_ptr ti = memory_log_state(f);
    char reason[TOC_REASON_LEN] = "";
    toc_header_t *image = nullptr;
    // The expected text names base generation 0, the number given to the base when no disk
    // supplies one. The panic must therefore come from matching the record to that base and not
    // from an earlier check.
    EXPECT_QOR_PANIC(
        {
            memory_log_present = 1;
            read_toc(ti.get(), TOC_NO_NODE, 0, 0, nullptr, &image, 0, reason);
        },
        "can not be applied against base generation 0");
}

// The last text is remembered per key. The second call repeats key 7 and is dropped, and key 8
// prints because it has its own memory. "disk 2" replaces the text of key 7, so "disk 1" prints
// again after it. With print_suppressed set, the last repeat appears with its prefix. That gives
// four lines for disk 1, one of them marked, and one for disk 2.
TEST(BriefPrint, RepeatsUnderOneKeyAreSuppressed)
{
    init_wextor_brief_print();
    ::testing::internal::CaptureStdout();
    wextor_brief_print(7, "disk %d failed\n", 1);
    wextor_brief_print(7, "disk %d failed\n", 1);
    wextor_brief_print(8, "disk %d failed\n", 1);
    wextor_brief_print(7, "disk %d failed\n", 2);
    wextor_brief_print(7, "disk %d failed\n", 1);
    print_suppressed = 1;
    wextor_brief_print(7, "disk %d failed\n", 1);
    print_suppressed = 0;
    std::string out = ::testing::internal::GetCapturedStdout();
    free_wextor_brief_print();
    EXPECT_EQ(count_of(out, "disk 1 failed"), 4) << out;
    EXPECT_EQ(count_of(out, "SUPPRESSED: disk 1 failed"), 1) << out;
    EXPECT_EQ(count_of(out, "disk 2 failed"), 1) << out;
}

} // namespace
