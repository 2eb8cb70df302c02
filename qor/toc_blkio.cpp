// Block I/O on a TOC disk through the handle that one node has for it: one
// SCCMD_DOCDB command (the stand-in's qorsim_blkio_t record) per call.  On
// success nothing comes back; on failure the command buffer with the
// kernel's status and error text, which the caller frees (ioctl_free).
#include "qor_toc.h"

#include <cstdio>
#include <cstring>

#include "qor_ioctl.h"
#include "qorsim/toc.h"

namespace {

void *node_handle_io(uint8_t node, uint64_t handle, uint32_t op, void *buffer, uint32_t block_size,
                     uint32_t count, uint64_t first_block)
{
    uint64_t bytes = static_cast<uint64_t>(count) * block_size;
    if (block_size == 0 || count == 0 || QORSIM_BLKIO_DATA + bytes > MAX_IOCTL_SIZE) {
        auto *bad = static_cast<iohdr_t *>(ioctl_alloc(SCCMD_DOCDB, QORSIM_BLKIO_DATA));
        bad->io_status = 8; // TE_INVALID: the request cannot be sent
        snprintf(bad->io_ertxt, sizeof bad->io_ertxt, "%u blocks of %u bytes do not fit one command", count,
                 block_size);
        return bad;
    }
    void *io = ioctl_allocn(SCCMD_DOCDB, static_cast<qor_u32>(QORSIM_BLKIO_DATA + bytes));
    auto *r = static_cast<qorsim_blkio_t *>(io);
    std::memset(reinterpret_cast<uint8_t *>(r) + sizeof(iohdr_t), 0, sizeof *r - sizeof(iohdr_t));
    static_cast<iohdr_t *>(io)->io_node = node;
    r->bio_handle = handle;
    r->bio_op = op;
    r->bio_count = count;
    r->bio_first_block = first_block;
    r->bio_block_size = block_size;
    uint8_t *data = static_cast<uint8_t *>(io) + QORSIM_BLKIO_DATA;
    if (op == QORSIM_BIO_WRITE)
        std::memcpy(data, buffer, static_cast<size_t>(bytes));
    if (ioctl_call(io) < 0 || static_cast<iohdr_t *>(io)->io_status != 0)
        return io;
    if (op == QORSIM_BIO_READ)
        std::memcpy(buffer, data, static_cast<size_t>(bytes));
    ioctl_free(&io);
    return nullptr;
}

} // namespace

extern "C" void *node_handle_read(uint8_t node, uint64_t handle, int flags, void *buffer, uint32_t block_size,
                                  uint32_t count, uint64_t first_block)
{
    (void)flags;
    return node_handle_io(node, handle, QORSIM_BIO_READ, buffer, block_size, count, first_block);
}

extern "C" void *node_handle_write(uint8_t node, uint64_t handle, int flags, const void *buffer,
                                   uint32_t block_size, uint32_t count, uint64_t first_block)
{
    (void)flags;
    return node_handle_io(node, handle, QORSIM_BIO_WRITE, const_cast<void *>(buffer), block_size, count,
                          first_block);
}
