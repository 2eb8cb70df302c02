// Shared by the stand-in's benchmarks: an ioctl buffer aimed at the
// caller's own node, every byte of it sent.
#pragma once

#include <cstdint>
#include <vector>

#include "qorsim/layouts.h"

namespace qorbench {

inline std::vector<uint8_t> sim_iobuf(uint32_t cmd, size_t total)
{
    std::vector<uint8_t> b(total, 0);
    auto *h = reinterpret_cast<qorsim_iohdr_t *>(b.data());
    h->io_node = QORSIM_NODE_ANY;
    h->io_cmd = cmd;
    h->io_total = static_cast<uint32_t>(total);
    h->io_len = static_cast<uint32_t>(total);
    return b;
}

} // namespace qorbench
