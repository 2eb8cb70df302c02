// Block reads of the TOC reader: from a disk through a node's handle in
// pieces of 254 blocks (one block at a time, zero-filling failures, while
// "toc_sparse_read" is on), and from dump files (regular files only).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qor_ioctl.h"
#include "qor_toc.h"
#include "toc_read.h"
#include "wextor_state.h"

extern "C" {

int read_from_disk_handle(node_t node, uint64_t handle, void *buffer, uint32_t count, uint64_t first_block)
{
    uint8_t *out = static_cast<uint8_t *>(buffer);
    uint32_t piece = sparse_read ? 1 : TOC_READ_PIECE_BLOCKS;
    for (uint32_t done = 0; done < count;) {
        uint32_t n = count - done < piece ? count - done : piece;
        uint8_t *at = out + static_cast<size_t>(done) * DBLK_UNTAGGED_SZ;
        void *failed = node_handle_read(node, handle, 0, at, DBLK_UNTAGGED_SZ, n, first_block + done);
        if (failed != nullptr) {
            ioctl_free(&failed);
            if (!sparse_read)
                return 1;
            memset(at, 0, static_cast<size_t>(n) * DBLK_UNTAGGED_SZ);
        }
        done += n;
    }
    return 0;
}

int read_from_file(const char *path, void *buffer, uint32_t count, uint64_t first_block)
{
    // Dump paths come from callers: only a regular file is read, and the
    // open never waits (a FIFO would stall the caller under the TOC lock).
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        qor_print("Unable to open %s: %s\n", path, strerror(errno));
        return 1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        qor_print("Unable to read from %s: not a regular file\n", path);
        close(fd);
        return 1;
    }
    size_t want = static_cast<size_t>(count) * DBLK_UNTAGGED_SZ;
    size_t got = 0;
    off_t at = static_cast<off_t>(first_block * DBLK_UNTAGGED_SZ);
    while (got < want) {
        ssize_t n = pread(fd, static_cast<uint8_t *>(buffer) + got, want - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            qor_print("Unable to read from %s: %s\n", path, strerror(errno));
            close(fd);
            return 1;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got < want) {
        qor_print("Short read from %s (only %d of %d bytes)\n", path, static_cast<int>(got),
                  static_cast<int>(want));
        return 1;
    }
    return 0;
}

} // extern "C"
