// Raw TOC dumps: the rotation of the five kept dumps and the files of one
// dump (each distinct TOC disk's header blocks, log and bases, the memory
// log, every online node's saved log area).
//
// Everything is beneath this node's root.  The rotation removes the
// oldest dump in-process, never following a link (a link is removed, not
// its target); the new directory is 0700 and every file in it is created
// with O_EXCL|O_NOFOLLOW, mode 0600, through the directory's descriptor.
// A length read from a disk sizes a read only within its base place.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qor_fs_client.h"
#include "qor_hashtable.h"
#include "qor_ioctl.h"
#include "qor_mkdef.h"
#include "qor_platform.h"
#include "qor_print.h"
#include "qor_textconv.h"
#include "qor_toc.h"
#include "qor_write.h"
#include "toc_choose.h"
#include "toc_read.h"
#include "wextor_paths.h"
#include "wextor_rawdump.h"
#include "wextor_state.h"

namespace {

constexpr mode_t dir_mode = 0700;
constexpr mode_t file_mode = 0600;
constexpr uint32_t gen_off0 = 16, gen_off1 = DBLK_UNTAGGED_SZ + 16;
constexpr uint32_t disk_len_off = offsetof(toc_header_t, th_disk_len);
static_assert(sizeof(uintptr_t) == 8, "CRC keys are carried in 64-bit pointers");

// Removes name beneath dirfd and, for a directory, all it holds; a link
// is removed itself.
void remove_tree_at(int at, const char *name)
{
    struct stat st;
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        (void)unlinkat(at, name, 0);
        return;
    }
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    for (const std::string &n : names)
        remove_tree_at(dirfd(d), n.c_str());
    closedir(d);
    (void)unlinkat(at, name, AT_REMOVEDIR);
}

std::string generation_path(const std::string &dir, int g)
{
    return dir + "." + std::to_string(g);
}

// The parents of a node-local directory that a fresh node root lacks.
void make_parents(const std::string &dir)
{
    for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1))
        (void)mkdir(dir.substr(0, at).c_str(), dir_mode);
}

// A new file beneath the dump directory; -1 when it cannot be created.
int create_file(int dirfd, const std::string &name)
{
    return openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode);
}

void write_file(int dirfd, const std::string &name, const void *data, size_t len)
{
    int fd = create_file(dirfd, name);
    if (fd < 0)
        return;
    (void)qor_write_all(fd, data, len);
    close(fd);
}

uint32_t word_at(const uint8_t *p, uint32_t off)
{
    uint32_t v;
    memcpy(&v, p + off, sizeof v);
    return v;
}

// One base place: its first block names the bytes the base takes.
void dump_base(int dirfd, const std::string &prefix, int place, node_t node, uint64_t handle,
               uint64_t first_block, uint64_t place_blocks)
{
    int fd = create_file(dirfd, prefix + "_base" + std::to_string(place));
    if (fd < 0)
        return;
    uint8_t block[DBLK_UNTAGGED_SZ];
    if (read_from_disk_handle(node, handle, block, 1, first_block) == 0) {
        uint32_t len = word_at(block, disk_len_off);
        uint64_t blocks = (static_cast<uint64_t>(len) + DBLK_UNTAGGED_SZ - 1) / DBLK_UNTAGGED_SZ;
        if (len != 0 && blocks <= place_blocks) {
            std::vector<uint8_t> buf(blocks * DBLK_UNTAGGED_SZ);
            if (read_from_disk_handle(node, handle, buf.data(), static_cast<uint32_t>(blocks), first_block) ==
                0)
                (void)qor_write_all(fd, buf.data(), len);
        }
    }
    close(fd);
}

uint32_t this_log_len()
{
    uint32_t len = sys_tocinfo.ti_log_size;
    if (len == 0 || len > TI_MEM_LOG_BYTES)
        len = toc_log_len(static_cast<int>(get_sys_series()));
    return len;
}

// The position of the saved TOC log area in a node's power-fail storage.
bool pfail_area_position(node_t node, uint64_t *pos)
{
    constexpr uint32_t total = sizeof(iohdr_t) + offsetof(getset_memval_t, gsmv_val) + sizeof(uint64_t);
    void *buf = ioctl_alloc(SCCMD_GETMEMVAL, total);
    auto *h = static_cast<iohdr_t *>(buf);
    auto *mv = reinterpret_cast<getset_memval_t *>(static_cast<char *>(buf) + sizeof(iohdr_t));
    h->io_node = node;
    snprintf(mv->gsmv_symbol, sizeof(mv->gsmv_symbol), "%s", RAW_PFAIL_SYMBOL);
    mv->gsmv_size = sizeof(uint64_t);
    mv->gsmv_count = 1;
    bool ok = ioctl_call(buf) >= 0 && h->io_status == 0;
    if (ok)
        memcpy(pos, mv->gsmv_val, sizeof(*pos));
    ioctl_free(&buf);
    return ok;
}

// The node's saved log area through its file service, in as many reads
// as the service needs.
void dump_pfail_node(int dirfd, node_t node)
{
    uint64_t pos = 0;
    if (!pfail_area_position(node, &pos) || pos > static_cast<uint64_t>(INT32_MAX) - RAW_PFAIL_BYTES)
        return;
    std::vector<uint8_t> data;
    while (data.size() < RAW_PFAIL_BYTES) {
        int want = static_cast<int>(RAW_PFAIL_BYTES - data.size());
        fs_read_file_msg_reply_t *r =
            fs_read_file(node, RAW_PFAIL_STORAGE, static_cast<int>(pos + data.size()), want);
        bool ok = r->err == 0 && r->len > 0 && r->len <= want;
        if (ok)
            data.insert(data.end(), r->data, r->data + r->len);
        free(r);
        if (!ok)
            break;
    }
    if (!data.empty())
        write_file(dirfd, "pfail_node" + std::to_string(node), data.data(), data.size());
}

} // namespace

extern "C" {

void raw_toc_rotate(const char *dir)
{
    std::string d = dir;
    std::string oldest = generation_path(d, RAW_TOC_KEEP - 1);
    size_t slash = oldest.rfind('/');
    std::string parent = oldest.substr(0, slash), leaf = oldest.substr(slash + 1);
    int pfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pfd >= 0) {
        remove_tree_at(pfd, leaf.c_str());
        close(pfd);
    }
    for (int g = RAW_TOC_KEEP - 2; g >= 0; g--)
        (void)rename(generation_path(d, g).c_str(), generation_path(d, g + 1).c_str());
    (void)rename(d.c_str(), generation_path(d, 0).c_str());
    make_parents(d);
    (void)mkdir(d.c_str(), dir_mode);
}

int raw_toc_dump_disk(int dirfd, hashtable_t *crcs, node_t node, uint64_t handle, uint64_t k_blocks,
                      uint32_t log_len)
{
    uint8_t heads[2 * DBLK_UNTAGGED_SZ];
    if (read_from_disk_handle(node, handle, heads, 2, TOC_PHEADER_BLOCK0) != 0)
        return 0;
    uint32_t crc = build_crc32(heads, sizeof heads);
    // The key carries the CRC above a set bit 32, so that a CRC of 0 is no null key.
    void *key = reinterpret_cast<void *>(static_cast<uintptr_t>(crc) | (uintptr_t{1} << 32));
    if (hashtable_contains_key(crcs, key))
        return 0;
    hashtable_put(crcs, key, key);
    uint32_t gen0 = word_at(heads, gen_off0), gen1 = word_at(heads, gen_off1);
    if (gen0 == 0 && gen1 == 0)
        return 0;
    char prefix[64];
    snprintf(prefix, sizeof prefix, "%08x_%d_%d", crc, static_cast<int>(gen0), static_cast<int>(gen1));
    std::string p = prefix;
    int fd = create_file(dirfd, p + "_pheaders");
    if (fd < 0)
        return 0;
    (void)qor_write_all(fd, heads, sizeof heads);
    close(fd);
    fd = create_file(dirfd, p + "_logs");
    if (fd >= 0) {
        std::vector<uint8_t> log(log_len);
        if (read_from_disk_handle(node, handle, log.data(), log_len / DBLK_UNTAGGED_SZ, TOC_LOG_BLOCK) == 0)
            (void)qor_write_all(fd, log.data(), log.size());
        close(fd);
    }
    uint64_t place = toc_base_place_blocks(k_blocks);
    dump_base(dirfd, p, 0, node, handle, TOC_BASE_A_BLOCK, place);
    dump_base(dirfd, p, 1, node, handle, toc_base_b_block(k_blocks), place);
    return 1;
}

int dump_raw_toc_info(void)
{
    qor_print("Dumping all TOC information in " RAW_TOC_DIR "\n");
    std::string dir = qor_node_file(RAW_TOC_DIR);
    raw_toc_rotate(dir.c_str());
    int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirfd < 0)
        return 0;
    uint64_t k_blocks = is_dif_node() ? TOC_CHUNK_BLOCKS_DIF : TOC_CHUNK_BLOCKS_DEF;
    uint32_t log_len = this_log_len();
    hashtable_t *crcs = create_int_hashtable(RAW_TOC_CRC_BUCKETS, 0.75f);
    trdl_t *disks = build_list_of_pds();
    for (const trdl_t *d = disks; d != nullptr; d = d->trdl_next)
        (void)raw_toc_dump_disk(dirfd, crcs, d->trdl_node, d->trdl_handle, k_blocks, log_len);
    free_list_of_pds(disks);
    delete_hashtable(crcs);
    write_file(dirfd, "memory_log", sys_tocinfo.ti_mem_log, log_len);
    uint32_t online = wextor_online_nodes();
    for (int n = 0; n < WEXTOR_NODES; n++)
        if (online & (1u << n))
            dump_pfail_node(dirfd, static_cast<node_t>(n));
    close(dirfd);
    return 0;
}

} // extern "C"
