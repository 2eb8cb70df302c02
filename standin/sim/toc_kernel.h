/*
 * The TOC server's kernel services, shared between their files: the
 * simulated disks and their store, every node's volatile kernel memory (TOC
 * log copy, settings record, ioctl source, expected generation, power-fail
 * state), the disk I/O in flight, and the links between the disk, log and
 * power-fail services.
 *
 *   disk_store.cpp    disks.conf and the images (crash-safe)
 *   disks.cpp         inventory, block I/O, vector writes, defined disks, barrier
 *   disk_control.cpp  disk add|rm|define|list|write|read, fault disk|path|powercut
 *   toclog.cpp        log copies, settings, sources, expected generation
 *   pfail_store.cpp   the power-fail storage files (crash-safe saves)
 *   powerfail.cpp     saves, the power-fail window, power cuts, power cycles
 *   kinject.cpp       kernel injections (the node panic)
 */
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core.h"
#include "qorsim/toc.h"

namespace qorsim {

/* ---- disks ---- */

struct disk_path {
    int node = 0;
    int slot = 0;
    int port = 0;
};

struct sim_disk {
    uint64_t wwn = 0;
    uint32_t index = 0; /* stable; part of every handle */
    uint32_t pdid = QORSIM_NODSK;
    bool defined = false;
    std::string type = "fc";
    uint64_t blocks = 2097152;
    uint32_t latency_ms = 1;
    std::vector<disk_path> paths;
    int fd = -1;
    uint64_t writes = 0; /* writes performed since the simulator started */
};

/* Handle of path p of disk index i through node n. */
inline uint64_t disk_handle(int n, uint32_t i, uint32_t p)
{
    return 0x5100000000000000ull | static_cast<uint64_t>(n) << 40 | static_cast<uint64_t>(i) << 8 | p;
}

std::string wwn_text(uint64_t wwn);
bool parse_wwn(const std::string &s, uint64_t &wwn);
bool valid_disk_type(const std::string &t);
uint32_t disk_type_code(const std::string &t);

class disk_store {
public:
    disk_store() = default;
    ~disk_store();
    disk_store(const disk_store &) = delete;
    disk_store &operator=(const disk_store &) = delete;

    /* Reads disks.conf and opens every image; false (named) when the file
     * is malformed or an image is missing or short. */
    bool open(const std::string &state_dir, std::string &err);
    std::string image_path(uint64_t wwn) const;

    sim_disk *find(uint64_t wwn);
    sim_disk *by_index(uint32_t index);
    sim_disk *by_pdid(uint32_t pdid);
    const std::vector<std::unique_ptr<sim_disk>> &all() const { return disks_; }

    /* Creates the image (seeded from a dump prefix when given), then the entry. */
    bool add(sim_disk d, const std::string &dump_prefix, std::string &err);
    bool remove(uint64_t wwn, std::string &err);
    /* Persists the entries after a change of pdid or defined. */
    bool save(std::string &err);

    bool write_blocks(sim_disk &d, uint64_t first, const uint8_t *p, uint64_t count, std::string &err);
    bool read_blocks(sim_disk &d, uint64_t first, uint8_t *p, uint64_t count, std::string &err);

private:
    bool parse_line(const std::string &line, sim_disk &d);
    bool seed_from_dump(sim_disk &d, const std::string &prefix, std::string &err);

    std::string dir_;
    std::vector<std::unique_ptr<sim_disk>> disks_;
};

/* ---- power-fail storage ---- */

struct pfail_saved {
    uint32_t generation = 0;
    uint32_t last_log_offset = 0;
    uint32_t online = 0;
    uint32_t log_len = 0;
    uint32_t reason = 0;
};

/* STATE/nodes/<N>/pfail_storage of every present node; missing files are made. */
bool pfail_open(const std::string &state_dir, uint16_t present, std::string &err);
std::string pfail_path(const std::string &state_dir, int node);
bool pfail_save(const std::string &state_dir, int node, const pfail_saved &h, const uint8_t *log,
                std::string &err);
bool pfail_read(const std::string &state_dir, int node, pfail_saved &h, std::vector<uint8_t> *log,
                std::string &err);
bool pfail_clear(const std::string &state_dir, int node, std::string &err);

/* ---- volatile kernel memory of one node ---- */

struct node_kernel {
    std::vector<uint8_t> log; /* 8 MiB once set; empty reads as zeros */
    uint32_t generation = 0;
    uint32_t last_log_offset = 0;
    uint32_t online_nodes = 0;
    bool ts_set = false;
    qorsim_wextor_info_t ts{};
    bool src_set = false;
    uint32_t src_pid = 0, src_type = 0;
    int src_node = -1;
    bool tocgen_set = false;
    uint32_t tocgen = 0;
    /* The power-fail service's: cleared by it at node down. */
    bool pfailing = false;
    uint64_t poweroff_timer = 0;
    uint32_t nps_state = 0; /* power supply; survives a node down */

    /* A node down: the log copy, settings, source and generation go. */
    void lose_memory();
};

struct toc_context {
    explicit toc_context(sim &sim_ref) : s(sim_ref) {}

    sim &s;
    disk_store store;
    std::array<node_kernel, QORSIM_MAX_NODES> nodes;
    int pfail_down_delay_ms = 3000;
    int panic_reboot_delay_ms = 3000;

    /* L, the log length, by the system series. */
    uint32_t log_len() const { return s.opts().series <= 21 ? QORSIM_TOCLOG_SMALL : QORSIM_TOCLOG_LARGE; }
    const std::string &state_dir() const { return s.opts().state_dir; }

    /* Set by the disk service: drops the node's I/O in flight; each call
     * fails with the status. */
    std::function<void(int node, int status)> abort_io;
    /* Set by the power-fail service: the named online nodes save and power off. */
    std::function<void(uint16_t mask, uint32_t reason, const char *why)> power_fail;
    /* Counts one landed disk write against an armed power cut. */
    void landed_write();

    /* Set by the crash service: counts the write about to reach disk d and
     * says how much of it lands (blocks from the first) and which block,
     * if any, is garbled; an armed crash fires at crash_fire. */
    std::function<void(sim_disk &d, uint64_t first, uint64_t count, uint64_t &land, int64_t &garble)>
        plan_write;
    std::function<void()> crash_fire;
    /* disk sync on: landed writes are fdatasynced before their call answers. */
    bool sync_writes = false;
};

void register_disks(toc_context &t);
void register_disk_control(toc_context &t);
void register_disk_crash(toc_context &t);
void register_toclog(toc_context &t);
void register_powerfail(toc_context &t);
void register_kinject(toc_context &t);
void register_ld_model(sim &s); /* the logical-disk tables (ld_model.h) */

/* Answers a TOC log read-back: the words, then as much of the log (zeros
 * when null) as the buffer holds. */
void answer_log(ioctl_call &call, uint32_t generation, uint32_t last, uint32_t online, const uint8_t *log,
                uint32_t len);

/* Disk faults live in the core's list: type "disk-…", what = the WWN text. */
const fault *disk_fault(sim &s, const char *type, uint64_t wwn, int node = -1, bool consume = false);

/* pwrite/pread of all n bytes (EINTR retried); a read past the end gives zeros. */
bool full_pwrite(int fd, const void *p, size_t n, uint64_t off);
bool full_pread(int fd, void *p, size_t n, uint64_t off);

/* Control helpers: an absolute path for a file named on a control line. */
bool ctl_file_ok(const std::string &path, std::string &err);
bool read_whole_file(const std::string &path, size_t max, std::vector<uint8_t> &out, std::string &err);
bool write_whole_file(const std::string &path, const uint8_t *p, size_t n, std::string &err);

} // namespace qorsim
