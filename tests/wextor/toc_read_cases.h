// The reader table shared by the dump and the simulated-disk suites: one
// fabricated TOC per case (generations 1 to 6, a 64 KiB log), the damage
// that makes the case, and what a read must give.  A source writes the
// fabricated bytes to its medium and reads them back with read_toc; the
// host seams record the reboot command and keep touch files in a
// temporary root.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qor_test_tmp.h"
#include "qor_toc.h"
#include "toc_fab.h"
#include "toc_read.h"

namespace toc_cases {

using toc_fab::bytes;
constexpr uint32_t log_len = 65536;

inline toc_fab::spec base_spec()
{
    toc_fab::spec s;
    s.area = toc_fab::sample_area(8);
    for (unsigned g = 2; g <= 6; g++)
        s.changes.push_back(toc_fab::touch_marker(s.area, g - 2, static_cast<uint8_t>('a' + g)));
    s.base_gen = 3;
    s.log_first = 4;
    s.log_len = log_len;
    return s;
}

inline void with_old_base(toc_fab::spec &s)
{
    s.old_base_gen = 2;
    s.base_gen = 4;
    s.log_first = 3;
}

// The record of generation 4 is 1024 bytes long and starts 512 bytes
// before the log's end.
inline void wrapping(toc_fab::spec &s)
{
    s.log_start = log_len - 512;
    toc_fab::change big = toc_fab::touch_marker(s.area, 2, 'w');
    big.data.assign(700, 'w');
    s.changes[2] = big;
}

// Both header blocks edited and sealed again.
inline void edit_headers(toc_fab::fabricated &f, const std::function<void(toc_header_t &)> &edit)
{
    for (int b = 0; b < 2; b++) {
        uint8_t *block = f.pheaders.data() + b * 512;
        toc_header_t h;
        memcpy(&h, block, sizeof h);
        edit(h);
        memcpy(block, &h, sizeof h);
        toc_fab::seal_block(block);
    }
}

struct ti_deleter {
    void operator()(toc_info_t *ti) const { toc_info_free(ti); }
};
using ti_ptr = std::unique_ptr<toc_info_t, ti_deleter>;

// A temporary directory, removed with what it holds.
struct scratch_dir {
    std::string path;
    explicit scratch_dir(const char *name)
    {
        std::string t = qor_test_tmp_template(name);
        path = mkdtemp(t.data()) ? t : "";
    }
    ~scratch_dir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        if (!path.empty())
            (void)system(cmd.c_str());
    }
};

// The log record of a generation edited (header and entries), with its
// data CRC and header CRC made again.
inline void edit_record(toc_fab::fabricated &f, uint32_t gen,
                        const std::function<void(toc_header_t &, uint8_t *)> &edit)
{
    uint8_t *rec = f.log.data() + f.record_pos[gen];
    toc_header_t h;
    memcpy(&h, rec, sizeof h);
    edit(h, rec + TH_SIZE);
    h.th_data_crc32 = build_crc32(rec + TH_SIZE, h.th_toc_len);
    memcpy(rec, &h, sizeof h);
    toc_fab::seal_block(rec);
}

// A scratch state holding a TOC whose base is generation 1 in its memory log.
inline ti_ptr memory_log_state(const toc_fab::fabricated &f)
{
    ti_ptr ti(toc_info_alloc());
    ti->ti_log_size = log_len;
    memcpy(ti->ti_mem_log, f.log.data(), log_len);
    ti->ti_last_log_pos = f.newest_pos;
    return ti;
}

inline toc_fab::spec memory_log_spec()
{
    toc_fab::spec s = base_spec();
    s.base_gen = 1;
    s.log_first = 2;
    return s;
}

struct reader_case {
    const char *name;
    std::function<void(toc_fab::spec &)> shape;
    std::function<void(toc_fab::fabricated &)> damage;
    uint32_t stop_gen = 0;
    status_t status = 0;
    const char *reason = "";
    uint32_t gen = 6;                                        // generation of the image on success
    std::vector<std::pair<const char *, int>> messages = {}; // text, times printed
    bool touch_fake = false;
    bool disk_only = false;
    bool command_on_disk = false; // the reboot command runs when read from a disk
    bool no_log = false;          // the log is removed before the read
    bool block17 = false;         // the header of block 17 is the one picked
    bool files_only = false;      // from disks the process stops instead
};

// The log record of generation 5 names bases that the image is not of.
inline void foreign_base(toc_fab::fabricated &f)
{
    edit_record(f, 5, [](toc_header_t &h, uint8_t *) {
        h.th_base_tocgen = 99;
        h.th_old_base_tocgen = 98;
    });
}

inline std::vector<reader_case> reader_cases()
{
    std::vector<reader_case> v;
    v.push_back(
        {.name = "both headers empty",
         .shape = {},
         .damage =
             [](toc_fab::fabricated &f) { edit_headers(f, [](toc_header_t &h) { h.th_generation = 0; }); },
         .status = 150,
         .reason = "Unable to read TOC header"});
    v.push_back({.name = "equal generations",
                 .shape = [](toc_fab::spec &s) { s.second_gen = 6; },
                 .damage =
                     [](toc_fab::fabricated &f) {
                         toc_header_t h;
                         memcpy(&h, f.pheaders.data() + 512, sizeof h);
                         h.th_modified_time = 18;
                         memcpy(f.pheaders.data() + 512, &h, sizeof h);
                         toc_fab::seal_block(f.pheaders.data() + 512);
                     },
                 .block17 = true});
    v.push_back({.name = "corrupt old base",
                 .shape = with_old_base,
                 .damage = [](toc_fab::fabricated &f) { f.old_base[TH_SIZE + 20] ^= 0x5A; },
                 .messages = {{"Trying alternate base TOC on", 1}},
                 .disk_only = true});
    v.push_back({.name = "base of the header's generation",
                 .shape =
                     [](toc_fab::spec &s) {
                         s.base_gen = 6;
                         s.log_first = 7;
                     },
                 .damage = {},
                 .no_log = true});
    v.push_back({.name = "record wraps the log's end", .shape = wrapping, .damage = {}});
    v.push_back({.name = "entry id 0xFFF3",
                 .shape = {},
                 .damage =
                     [](toc_fab::fabricated &f) {
                         edit_record(f, 5, [](toc_header_t &, uint8_t *entries) {
                             uint32_t id = 0xFFF3;
                             memcpy(entries, &id, sizeof id);
                         });
                     },
                 .status = 1,
                 .reason = "Invalid log entry",
                 .messages = {{"Incorrect log entry length in log", 1}}});
    v.push_back({.name = "record of neither base",
                 .shape = {},
                 .damage = foreign_base,
                 .status = 1,
                 .reason = "Invalid log entry",
                 .files_only = true});
    v.push_back(
        {.name = "base length 1000",
         .shape = {},
         .damage =
             [](toc_fab::fabricated &f) { edit_headers(f, [](toc_header_t &h) { h.th_base_len = 1000; }); },
         .status = 1,
         .reason = "Corrupt TOC",
         .messages = {{"Base TOC length 1000 from ", 1}}});
    v.push_back(
        {.name = "base length 0",
         .shape = {},
         .damage =
             [](toc_fab::fabricated &f) { edit_headers(f, [](toc_header_t &h) { h.th_base_len = 0; }); },
         .status = 1,
         .reason = "Corrupt TOC",
         .command_on_disk = true});
    v.push_back({.name = "stop generation", .shape = {}, .damage = {}, .stop_gen = 5, .gen = 5});
    v.push_back(
        {.name = "fake corruption of the first base",
         .shape = with_old_base,
         .damage = {},
         .messages = {{"Injecting fake corruption of base TOC", 1}, {"Trying alternate base TOC on", 1}},
         .touch_fake = true});
    v.push_back({.name = "fake corruption without an old base",
                 .shape = {},
                 .damage = {},
                 .status = 1,
                 .reason = "Decompression error",
                 .messages = {{"Base TOC data is corrupt on", 1}},
                 .touch_fake = true});
    return v;
}

// The host seams pointed at a recorder and a temporary root.
struct host_recorder {
    static std::vector<std::string> &commands()
    {
        static std::vector<std::string> c;
        return c;
    }
    static int record(const char *command)
    {
        commands().push_back(command);
        return 0;
    }
    static void no_sleep() {}

    std::string root;
    wextor_host_t saved = wextor_host;
    qor_node_host_t saved_node = qor_node_host;

    host_recorder()
    {
        std::string t = qor_test_tmp_template("wxroot");
        root = mkdtemp(t.data()) ? t : "";
        commands().clear();
        wextor_host = {no_sleep};
        qor_node_host = {record, root.c_str()};
    }
    ~host_recorder()
    {
        wextor_host = saved;
        qor_node_host = saved_node;
        std::string cmd = "rm -rf '" + root + "'";
        if (!root.empty())
            (void)system(cmd.c_str());
    }
    void touch_fake(bool on) const
    {
        std::string dir = root + WEXTOR_TOUCH_DIR;
        std::string mk = "mkdir -p '" + dir + "'";
        (void)system(mk.c_str());
        std::string f = dir + "fake_corrupt_first_base_toc";
        if (on)
            fclose(fopen(f.c_str(), "w"));
        else
            unlink(f.c_str());
    }
};

inline int count_of(const std::string &out, const std::string &what)
{
    int n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1))
        n++;
    return n;
}

// The image equals the fabricated generation it reports.
inline ::testing::AssertionResult is_generation(const toc_fab::fabricated &f, const toc_header_t *image,
                                                uint32_t gen)
{
    if (image == nullptr)
        return ::testing::AssertionFailure() << "no image";
    if (image->th_generation != gen)
        return ::testing::AssertionFailure() << "generation " << image->th_generation << ", wanted " << gen;
    const bytes &a = f.areas[gen];
    if (image->th_uncompressed_len != a.size() ||
        memcmp(reinterpret_cast<const uint8_t *>(image) + TH_SIZE, a.data(), a.size()) != 0)
        return ::testing::AssertionFailure() << "marker area differs from generation " << gen;
    return ::testing::AssertionSuccess();
}

inline bool is_generation_of(const toc_fab::fabricated &f, const toc_header_t *image)
{
    uint32_t g = image->th_generation;
    return g >= 1 && g <= f.head && is_generation(f, image, g);
}

// A failed read gives one of the reader's reasons.
inline bool known_reason(const std::string &r)
{
    static const char *const reasons[] = {
        "Unable to read TOC header", "Corrupt TOC",         "Unable to read TOC", "Mismatch of header CRC",
        "Mismatch of data CRC",      "Decompression error", "Invalid log entry"};
    for (const char *k : reasons)
        if (r == k)
            return true;
    return r.rfind("Cannot understand version ", 0) == 0;
}

// Fields of the server state that a failed read leaves as they were.
inline std::vector<uint32_t> state_of(const toc_info_t *ti)
{
    return {ti->ti_toc_alloc_size,
            ti->ti_base_tocgen,
            ti->ti_current_log_start,
            ti->ti_next_log_offset,
            ti->ti_unwritten_log_start,
            ti->ti_unwritten_log_end,
            ti->ti_last_log_pos,
            ti->ti_unsafe_to_checkpoint,
            ti->ti_log_size,
            static_cast<uint32_t>(ti->ti_need_checkpoint)};
}

} // namespace toc_cases
