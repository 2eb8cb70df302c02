/* Helpers for the tests of the TOC server's kernel services: command
 * buffers for block I/O, vector writes and log sets, image reads. */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>

#include "helpers.h"
#include "qorsim/toc.h"

namespace qst {

inline std::string hex16(uint64_t v)
{
    char b[17];
    snprintf(b, sizeof(b), "%016" PRIx64, v);
    return b;
}

/* count blocks of the image from block first. */
inline std::vector<uint8_t> image_blocks(const std::string &path, uint64_t first, uint64_t count)
{
    std::vector<uint8_t> b(count * 512, 0);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        EXPECT_GE(pread(fd, b.data(), b.size(), static_cast<off_t>(first * 512)), 0);
        close(fd);
    }
    return b;
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; i++)
        p[i] = static_cast<uint8_t>(seed + i * 7 + i / 512);
    return p;
}

/* A vector write of data at block first to the entries (handle, pdid). */
inline std::vector<uint8_t> vwrite_buf(int node, uint64_t first, const std::vector<uint8_t> &data,
                                       const std::vector<std::pair<uint64_t, uint32_t>> &entries)
{
    auto b = iobuf(cmd::PDCMD_VIOCTL_WR, static_cast<uint32_t>(QORSIM_VIO_DATA + data.size()),
                   static_cast<uint8_t>(node));
    auto *v = reinterpret_cast<qorsim_vioctl_t *>(b.data());
    v->vio_pd_entry_num = static_cast<uint32_t>(entries.size());
    v->vio_block_count = static_cast<uint32_t>(data.size() / 512);
    v->vio_block_offset = first;
    for (size_t i = 0; i < entries.size(); i++) {
        v->vio_pd_entries[i].pdvio_handle = entries[i].first;
        v->vio_pd_entries[i].pdvio_pdid = entries[i].second;
        v->vio_pd_entries[i].pdvio_status = 1;
    }
    memcpy(b.data() + QORSIM_VIO_DATA, data.data(), data.size());
    return b;
}

inline qorsim_vioctl_t *vio(std::vector<uint8_t> &b)
{
    return reinterpret_cast<qorsim_vioctl_t *>(b.data());
}

/* Block I/O through a handle; the ioctl's result, the buffer in b. */
inline int blkio(std::vector<uint8_t> &b, int node, uint64_t handle, bool write, uint64_t first,
                 uint32_t count, const uint8_t *data = nullptr)
{
    b = iobuf(cmd::SCCMD_DOCDB, QORSIM_BLKIO_DATA + count * 512, static_cast<uint8_t>(node));
    auto *r = reinterpret_cast<qorsim_blkio_t *>(b.data());
    r->bio_handle = handle;
    r->bio_op = write ? QORSIM_BIO_WRITE : QORSIM_BIO_READ;
    r->bio_count = count;
    r->bio_first_block = first;
    r->bio_block_size = 512;
    if (data)
        memcpy(b.data() + QORSIM_BLKIO_DATA, data, count * 512);
    return issue(b);
}

/* SCCMD_TOCLOG_SETINFO of bytes at offset, to tli_node. */
inline int log_set(uint32_t tli_node, uint32_t offset, uint32_t generation, const std::vector<uint8_t> &bytes,
                   uint32_t online = 0)
{
    auto b = iobuf(cmd::SCCMD_TOCLOG_SETINFO, static_cast<uint32_t>(QORSIM_TLI_SIZE + bytes.size()));
    auto *t = reinterpret_cast<qorsim_toclog_info_t *>(b.data());
    t->tli_node = tli_node;
    t->tli_update_offset = offset;
    t->tli_last_log_offset = offset;
    t->tli_update_len = static_cast<uint32_t>(bytes.size());
    t->tli_generation = generation;
    t->tli_online_nodes = online;
    memcpy(b.data() + QORSIM_TLI_BUF, bytes.data(), bytes.size());
    return issue(b) == 0 ? 0 : static_cast<int>(hdr(b)->io_status);
}

/* A header-only command to a node: 0, or the failure's status. */
inline int bare(uint32_t cmd, int node, uint32_t total = QORSIM_IOHDR_SIZE)
{
    auto b = iobuf(cmd, total, static_cast<uint8_t>(node));
    return issue(b) == 0 ? 0 : static_cast<int>(hdr(b)->io_status);
}

inline uint32_t tick_mhz()
{
    auto b = iobuf(cmd::SCCMD_VERSION, sizeof(qorsim_iover_t));
    EXPECT_EQ(issue(b), 0);
    return static_cast<uint32_t>(reinterpret_cast<qorsim_iover_t *>(b.data())->iv_versn.vr_mhz);
}

} // namespace qst
