// Shared pieces of the crash-point suites: the writes each disk received
// (from the simulator's journal), the crash command of a point and the
// points of one write (land, drop, tear at its first, middle, last block),
// the FAKE records of an image.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "qorsim/sim_cluster.h"
#include "qor_toc.h"

namespace crash_test {

// The FAKE records of an image of len bytes (header first), in order, the
// free space between them left out.
inline std::vector<uint8_t> fake_records(const uint8_t *image, uint64_t len)
{
    std::vector<uint8_t> out;
    for (uint64_t pos = TH_SIZE; pos + TM_SIZE <= len;) {
        toc_marker_t m;
        memcpy(&m, image + pos, sizeof m);
        if (m.tm_struct_id != TM_STRUCT_ID)
            break;
        uint64_t n = TM_SIZE + static_cast<uint64_t>(m.tm_len);
        if (m.tm_type == FAKE_TYPE && pos + n <= len)
            out.insert(out.end(), image + pos, image + pos + n);
        pos += n;
    }
    return out;
}

inline std::string hex16(uint64_t v)
{
    char b[17];
    snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
    return b;
}

struct write_range {
    uint64_t first, blocks;
};

struct outcome {
    int lost = 0, differing = 0, nothing = 0;
    std::string why;
};

// The outcomes of a suite's crash points, and the reasons of the bad ones.
struct tally {
    int tried = 0, lost = 0, differing = 0, nothing = 0;
    std::string reasons;
    void add(const outcome &o, const std::string &point)
    {
        tried++;
        lost += o.lost;
        differing += o.differing;
        nothing += o.nothing;
        if (o.lost + o.differing + o.nothing) {
            reasons += "  " + point + ": " + o.why;
            if (o.why.empty() || o.why.back() != '\n')
                reasons += "\n";
        }
    }
    // The summary line (label names the suite's run) and the reasons.
    void print(const std::string &label) const
    {
        printf("%s: crash points tried %d, acknowledged generations lost %d, records differing %d, "
               "restarts that chose nothing %d\n%s",
               label.c_str(), tried, lost, differing, nothing, reasons.c_str());
    }
};

// Disk index (WWN - wwn0): its writes in order.
inline std::map<int, std::vector<write_range>> journal_writes(const qorsim::SimCluster &c, uint64_t wwn0)
{
    std::map<int, std::vector<write_range>> w;
    std::string j = c.ctl("journal --name \"disk write\" --limit 100000");
    std::regex one("\"wwn\":\"([0-9a-f]+)\",\"first\":([0-9]+),\"blocks\":([0-9]+)");
    for (auto it = std::sregex_iterator(j.begin(), j.end(), one); it != std::sregex_iterator(); ++it) {
        int disk = static_cast<int>(std::stoull((*it)[1], nullptr, 16) - wwn0);
        w[disk].push_back({std::stoull((*it)[2]), std::stoull((*it)[3])});
    }
    return w;
}

inline std::string crash_command(uint64_t wwn, int write, const std::string &mode, int64_t block,
                                 const std::string &then)
{
    std::string cmd = "fault crash --disk " + hex16(wwn) + " --write " + std::to_string(write) + " --mode " +
                      mode + " --then " + then + " --seed 11";
    if (block >= 0)
        cmd += " --block " + std::to_string(block);
    return cmd;
}

// (mode, torn block or -1) of the points of one write.
inline std::vector<std::pair<std::string, int64_t>> write_points(const write_range &w)
{
    std::vector<std::pair<std::string, int64_t>> pts = {{"land", -1}, {"drop", -1}};
    for (uint64_t b : {w.first, w.first + w.blocks / 2, w.first + w.blocks - 1})
        pts.emplace_back("tear", static_cast<int64_t>(b));
    return pts;
}

} // namespace crash_test
