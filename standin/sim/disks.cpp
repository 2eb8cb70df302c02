/*
 * Disk commands of every node's kernel: the hardware inventory
 * (SCCMD_HWINV), block I/O through a handle (SCCMD_DOCDB), vector writes
 * (PDCMD_VIOCTL_WR), defined disks (PDCMD_GETDEFINED) and the barrier
 * (SCCMD_BARRIER), with the disk faults.
 *
 * A write or read that takes time is an operation in flight: its caller's
 * call is parked and the operation owns the call's buffer. Each vector
 * entry has a timer of its own and lands (reaches the image) when it fires,
 * so a node going down or starting to power-fail loses only the entries
 * still pending; the call then fails with 37 or 22. A caller that goes away
 * does not stop its operation. A barrier on a node answers once every
 * operation that arrived on that node before it has ended.
 *
 * With disk sync on, a call whose writes landed is answered only once its
 * disks were fdatasynced: one thread per disk, off the loop, which learns
 * of the end through an eventfd.
 */
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "json.h"
#include "qorsim/ioctl_names.h"
#include "toc_kernel.h"

namespace qorsim {

namespace {

constexpr int st_nopath = 5;
constexpr int st_devdown = 24;
// A held entry is tried again at this interval until the "disk-hold" fault no longer matches.
constexpr int hold_poll_ms = 5;
constexpr uint32_t vio_reply_len = QORSIM_VIO_DATA; /* entries and counts, not the data */

// One disk's share of an operation. plan() fills in land, status and the delays when the command
// arrives, and perform() may still turn status into a failure when the entry lands. A timer of 0
// means none is armed, so abort() has nothing to cancel.
struct io_entry {
    uint64_t wwn = 0;
    uint64_t first = 0;
    uint64_t count = 0;
    uint64_t land = 0; /* blocks that reach the image (a torn write lands fewer) */
    int status = 0;
    int delay_ms = 0;
    int report_ms = -1; /* the write time reported, when not the delay */
    bool pending = false;
    uint64_t timer = 0;
};

// The pair conn and token finds the parked call again. pending counts the entries whose own
// pending flag is set, and complete() may run only once it reaches 0.
struct io_op {
    uint64_t seq = 0;
    int node = 0;
    uint64_t conn = 0;
    uint64_t token = 0;
    bool vector = false;
    bool write = true;
    iobuf buf;
    std::vector<io_entry> entries;
    size_t pending = 0;
};

/* Calls whose disks are being synced, handed back to the loop. */
struct sync_done {
    // Guards ids, which the sync threads fill and the loop empties.
    std::mutex mtx;
    std::vector<uint64_t> ids;
    int efd = -1; /* closed by the last of the service and its sync threads */
    ~sync_done()
    {
        if (efd >= 0)
            close(efd);
    }
};

struct barrier_wait {
    uint64_t conn;
    uint64_t token;
    int node;
    uint64_t seq;
};

/* Where a handle or disk id leads: the disk, or the status that stops it. */
struct resolved {
    // Can be set together with a nonzero status (path down, disk gone), so callers must test
    // status, not this pointer, before doing I/O.
    sim_disk *d = nullptr;
    int status = 0;
    const char *why = "";
};

class disk_service {
public:
    explicit disk_service(toc_context &t);
    ~disk_service();

private:
    outcome hwinv(connection &c, ioctl_call &call);
    outcome getdefined(ioctl_call &call);
    outcome docdb(connection &c, ioctl_call &call);
    outcome vwrite(connection &c, ioctl_call &call);
    outcome barrier(connection &c, ioctl_call &call);

    resolved by_handle(uint64_t h, int node);
    resolved by_pdid(uint32_t pdid);
    bool path_down(const sim_disk &d, int node) const;
    void plan(io_entry &e, const sim_disk &d, bool write);
    void start(connection &c, ioctl_call &call, io_op op);
    void arm(uint64_t id, size_t i, int delay_ms);
    void land(uint64_t id, size_t i);
    bool perform(io_op &op, io_entry &e);
    void complete(uint64_t id);
    void answer(io_op op);
    void start_sync(uint64_t id, io_op op, std::vector<int> fds);
    void synced();
    void abort(int node, int status);
    void check_barriers();
    bool busy_before(int node, uint64_t seq) const;

    toc_context &t_;
    sim &s_;
    // Operations with entries still to land. An operation moves from here to syncing_ and is never
    // in both, and busy_before() has to look at both.
    std::map<uint64_t, io_op> ops_;
    uint64_t next_op_ = 1;
    // Shared by operations and barriers, so that comparing two numbers tells which arrived first.
    uint64_t next_seq_ = 1;
    std::vector<barrier_wait> barriers_;
    // Operations whose entries have all ended and which now wait for fdatasync. They still hold
    // back barriers, and abort() can still fail them.
    std::map<uint64_t, io_op> syncing_;
    // Shared with the detached sync threads, which may outlive this service and must still find
    // the mutex, the list and an open eventfd.
    std::shared_ptr<sync_done> sync_ = std::make_shared<sync_done>();
};

disk_service::disk_service(toc_context &t) : t_(t), s_(t.s)
{
    using namespace cmd;
    s_.on_ioctl(SCCMD_HWINV, [this](connection &c, ioctl_call &k) { return hwinv(c, k); });
    s_.on_ioctl(PDCMD_GETDEFINED, [this](connection &, ioctl_call &k) { return getdefined(k); });
    s_.on_ioctl(SCCMD_DOCDB, [this](connection &c, ioctl_call &k) { return docdb(c, k); });
    s_.on_ioctl(PDCMD_VIOCTL_WR, [this](connection &c, ioctl_call &k) { return vwrite(c, k); });
    s_.on_ioctl(SCCMD_BARRIER, [this](connection &c, ioctl_call &k) { return barrier(c, k); });
    s_.on_node_down([this](int n) { abort(n, st::NODE_DOWN); });
    t_.abort_io = [this](int n, int status) { abort(n, status); };
    // Non-blocking, so that the read in synced() can never stall the loop.
    sync_->efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (sync_->efd >= 0)
        s_.loop().add(sync_->efd, EPOLLIN, [this](uint32_t) { synced(); });
}

// Only stops the loop from calling into this object. The descriptor stays open for sync threads
// that are still running and is closed by sync_done.
disk_service::~disk_service()
{
    if (sync_->efd >= 0)
        s_.loop().del(sync_->efd);
}

// The fault is looked up by disk and node, not by path, so it takes down every path between the
// two at once.
bool disk_service::path_down(const sim_disk &d, int node) const
{
    return disk_fault(s_, "disk-path-down", d.wwn, node) != nullptr;
}

/* ---- inventory ---- */

outcome disk_service::hwinv(connection &, ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_hwinv_t)))
        return outcome::done;
    int n = call.target;
    struct seen {
        int slot, port;
        const sim_disk *d;
        uint32_t path;
    };
    // One element per path, not per disk: a disk with two paths to this node is listed twice, and
    // the path number in the handle tells the two apart.
    std::vector<seen> list;
    for (auto &dp : t_.store.all()) {
        if (disk_fault(s_, "disk-gone", dp->wwn))
            continue;
        for (uint32_t p = 0; p < dp->paths.size(); p++)
            if (dp->paths[p].node == n && !path_down(*dp, n))
                list.push_back({dp->paths[p].slot, dp->paths[p].port, dp.get(), p});
    }
    // Groups the disks by slot and port, which the adapter test in the next loop depends on.
    // Within a port they follow the disk index, and the stable sort keeps several paths of one
    // disk in path order.
    std::stable_sort(list.begin(), list.end(), [](const seen &a, const seen &b) {
        return a.slot != b.slot   ? a.slot < b.slot
               : a.port != b.port ? a.port < b.port
                                  : a.d->index < b.d->index;
    });
    std::vector<qorsim_obj_t> objs;
    for (size_t i = 0; i < list.size(); i++) {
        // A change of slot or port opens a new adapter object ahead of its disks. Disks at (1,0),
        // (1,0) and (2,0) give adapter, disk, disk, adapter, disk: five objects.
        if (i == 0 || list[i].slot != list[i - 1].slot || list[i].port != list[i - 1].port) {
            qorsim_obj_t ha{};
            ha.obj_type = QORSIM_OBJ_TYPE_HA;
            ha.obj_op = QORSIM_OBJ_OP_REPORT;
            ha.obj_porttype = QORSIM_PORT_TYPE_FC;
            ha.obj_port_wwn = QORSIM_PORT_WORD(n, list[i].slot, list[i].port);
            objs.push_back(ha);
        }
        const sim_disk &d = *list[i].d;
        qorsim_obj_t o{};
        o.obj_handle = disk_handle(n, d.index, list[i].path);
        o.obj_type = QORSIM_OBJ_TYPE_DISK;
        o.obj_op = QORSIM_OBJ_OP_REPORT;
        // A vanishing disk is still reported, with the flag set, whereas a disk under "disk-gone"
        // was left out of the list above.
        o.obj_flag = disk_fault(s_, "disk-vanish", d.wwn) ? QORSIM_OBJ_FLAG_VANISHING : 0;
        o.obj_porttype = QORSIM_PORT_TYPE_FC;
        o.obj_node_wwn = d.wwn;
        o.obj_pdid = d.pdid;
        o.obj_devtype = disk_type_code(d.type);
        o.obj_blocks = d.blocks;
        objs.push_back(o);
    }
    // The subtraction is unsigned and would wrap for a buffer shorter than the header, so the
    // need() check at the top has to stay ahead of it.
    size_t room = (call.io_total - sizeof(qorsim_hwinv_t)) / sizeof(qorsim_obj_t);
    // What does not fit is cut from the end and only journaled. With five objects and room for
    // three, the caller gets the first three and hi_count says 3.
    size_t fit = std::min(room, objs.size());
    if (fit < objs.size())
        s_.journal("disk", nullptr, "inventory overflow", n, 0,
                   json()
                       .obj()
                       .kv("objects", static_cast<uint64_t>(objs.size()))
                       .kv("room", static_cast<uint64_t>(room))
                       .end_obj()
                       .str());
    uint32_t len = static_cast<uint32_t>(sizeof(qorsim_hwinv_t) + fit * sizeof(qorsim_obj_t));
    call.buf.resize(len, 0);
    call.at<qorsim_hwinv_t>(0)->hi_count = static_cast<uint32_t>(fit);
    if (fit)
        memcpy(call.buf.data() + sizeof(qorsim_hwinv_t), objs.data(), fit * sizeof(qorsim_obj_t));
    call.ok(len);
    return outcome::done;
}

// Builds a bitmap of disk ids, 32 to a word: id 37 sets bit 5 of word 1. Faults are not consulted,
// so a disk that is gone or has no path still counts as defined.
outcome disk_service::getdefined(ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_getdefined_t)))
        return outcome::done;
    auto *g = call.at<qorsim_getdefined_t>(0);
    memset(g->pgd_defined, 0, sizeof(g->pgd_defined));
    for (auto &d : t_.store.all())
        if (d->defined && d->pdid < QORSIM_MAX_PDID)
            g->pgd_defined[d->pdid / 32] |= 1u << (d->pdid % 32);
    call.ok(sizeof(qorsim_getdefined_t));
    return outcome::done;
}

/* ---- resolving ---- */

resolved disk_service::by_handle(uint64_t h, int node)
{
    resolved r;
    r.status = st::INVALID;
    if ((h >> 56) != 0x51 || static_cast<int>((h >> 40) & 0xFFFF) != node) {
        r.why = "not a handle of this node";
        return r;
    }
    sim_disk *d = t_.store.by_index(static_cast<uint32_t>((h >> 8) & 0xFFFFFFFFu));
    uint32_t p = static_cast<uint32_t>(h & 0xFF);
    if (!d || p >= d->paths.size() || d->paths[p].node != node) {
        r.why = "unknown handle";
        return r;
    }
    r.d = d;
    r.status = 0;
    // Checked ahead of "disk-gone", so a disk with both faults answers 5 through a handle.
    // by_pdid() tests them the other way round and answers 24.
    if (path_down(*d, node)) {
        r.status = st_nopath;
        r.why = "path down";
    } else if (disk_fault(s_, "disk-gone", d->wwn)) {
        r.status = st_devdown;
        r.why = "disk gone";
    }
    return r;
}

// A disk id names no path, so any online node with a working path makes the disk reachable. The
// calling node's own paths get no preference.
resolved disk_service::by_pdid(uint32_t pdid)
{
    resolved r;
    sim_disk *d = t_.store.by_pdid(pdid);
    if (!d || !d->defined) {
        r.status = st::INVALID;
        r.why = "unknown disk id";
        return r;
    }
    r.d = d;
    if (disk_fault(s_, "disk-gone", d->wwn)) {
        r.status = st_devdown;
        r.why = "disk gone";
        return r;
    }
    bool reachable = false;
    for (const disk_path &p : d->paths)
        if (s_.ms().online(p.node) && !path_down(*d, p.node))
            reachable = true;
    if (!reachable) {
        r.status = st_nopath;
        r.why = "no path";
    }
    return r;
}

/* Faults decided when the command arrives: status, tear and delay. */
void disk_service::plan(io_entry &e, const sim_disk &d, bool write)
{
    e.land = e.count;
    e.delay_ms = static_cast<int>(d.latency_ms);
    if (const fault *f = disk_fault(s_, write ? "disk-write-status" : "disk-read-status", d.wwn, -1, true)) {
        e.status = f->status;
        e.land = 0;
    } else if (const fault *tf = write ? disk_fault(s_, "disk-tear", d.wwn, -1, true) : nullptr) {
        // The fault's result is the absolute block number where the write stops. For a write of 8
        // blocks from block 100, a result of 103 lands 3 blocks, 100 or less lands none, and 200
        // lands all 8.
        uint64_t at = static_cast<uint64_t>(tf->result);
        e.land = at > e.first ? std::min(at - e.first, e.count) : 0;
        // May be 0, in which case the torn write is reported to its caller as a success.
        e.status = tf->status;
    }
    // Replaces the disk's own latency rather than adding to it.
    if (const fault *sf = disk_fault(s_, "disk-slow", d.wwn))
        e.delay_ms = sf->delay_ms;
    if (const fault *rf = disk_fault(s_, "disk-report", d.wwn))
        e.report_ms = rf->delay_ms;
    // Set even when a fault has already decided on failure: such an entry still waits out its
    // delay and passes through perform(), which journals it.
    e.pending = true;
}

/* ---- operations in flight ---- */

void disk_service::start(connection &c, ioctl_call &call, io_op op)
{
    uint64_t id = next_op_++;
    op.seq = next_seq_++;
    op.node = call.target;
    op.conn = c.id;
    op.token = s_.park(c, -1, nullptr);
    c.park->target = call.target;
    op.buf = std::move(call.buf);
    // Collected first because op is moved into ops_ below, and armed last because arm() looks the
    // operation up there.
    std::vector<std::pair<size_t, int>> arms;
    for (size_t i = 0; i < op.entries.size(); i++)
        if (op.entries[i].pending) {
            op.pending++;
            arms.emplace_back(i, op.entries[i].delay_ms);
        }
    ops_.emplace(id, std::move(op));
    for (auto &[i, ms] : arms)
        arm(id, i, ms);
}

// The timer captures the id and index rather than a pointer, so land() can notice that the
// operation has ended in the meantime.
void disk_service::arm(uint64_t id, size_t i, int delay_ms)
{
    ops_.at(id).entries[i].timer = s_.loop().after(delay_ms, [this, id, i] { land(id, i); });
}

void disk_service::land(uint64_t id, size_t i)
{
    auto it = ops_.find(id);
    if (it == ops_.end())
        return;
    io_entry &e = it->second.entries[i];
    // The timer has fired, so abort() must not try to cancel it.
    e.timer = 0;
    if (disk_fault(s_, "disk-hold", e.wwn)) {
        arm(id, i, hold_poll_ms);
        return;
    }
    // From here the entry counts as done before anything can fail the node, so that an abort() set
    // off below journals the right number of pending entries.
    bool landed = perform(it->second, e);
    e.pending = false;
    it->second.pending--;
    if (landed)
        t_.landed_write(); /* may power-fail the node and end this operation */
    t_.crash_fire();       /* may as well */
    // Looked up again because abort() may have erased the operation, leaving the old iterator and
    // e dangling.
    it = ops_.find(id);
    if (it != ops_.end() && it->second.pending == 0)
        complete(id);
}

/* Does the entry's I/O; true when a write landed whole. */
bool disk_service::perform(io_op &op, io_entry &e)
{
    sim_disk *d = t_.store.find(e.wwn);
    if (!d)
        e.status = st_devdown;
    std::string err;
    // The offset is the same for every entry: a vector write puts one set of blocks on each of its
    // disks.
    uint32_t data_off = op.vector ? QORSIM_VIO_DATA : QORSIM_BLKIO_DATA;
    int64_t garble = -1;
    if (d && op.write && e.status == 0)
        t_.plan_write(*d, e.first, e.count, e.land, garble);
    // Tests land and not status, so a torn write that reports an error still leaves its first
    // blocks in the image.
    if (d && op.write && e.land > 0 &&
        !t_.store.write_blocks(*d, e.first, op.buf.data() + data_off, e.land, err))
        e.status = st::FAIL;
    // plan_write() may name a block to be overwritten with junk. The generator is seeded from that
    // block and the write's first block, so the same write leaves the same junk on every run.
    if (d && garble >= 0) {
        std::vector<uint8_t> junk(QORSIM_BLOCK_SIZE);
        std::mt19937 rng(static_cast<uint32_t>(garble) * 2654435761u + static_cast<uint32_t>(e.first));
        for (uint8_t &b : junk)
            b = static_cast<uint8_t>(rng());
        (void)t_.store.write_blocks(*d, static_cast<uint64_t>(garble), junk.data(), 1, err);
    }
    if (d && !op.write && e.status == 0 &&
        !t_.store.read_blocks(*d, e.first, op.buf.data() + data_off, e.count, err))
        e.status = st::FAIL;
    s_.journal("disk", nullptr, op.write ? "disk write" : "disk read", op.node, e.status,
               json()
                   .obj()
                   .kv("wwn", wwn_text(e.wwn))
                   .kv("first", e.first)
                   .kv("blocks", e.count)
                   .kv("landed", op.write ? e.land : 0)
                   .kv("ms", e.delay_ms)
                   .end_obj()
                   .str());
    // A torn write does not count as landed even with status 0. The test for count matters for
    // vector writes, which accept zero blocks; docdb() refuses them.
    return op.write && e.status == 0 && e.land == e.count && e.count > 0;
}

// Takes the operation out of ops_ before answering, because answer() checks the barriers and would
// otherwise find this very operation still in their way.
void disk_service::complete(uint64_t id)
{
    auto it = ops_.find(id);
    io_op op = std::move(it->second);
    ops_.erase(it);
    if (t_.sync_writes && op.write) {
        // A set, so that two entries on the same disk sync it once. Entries that landed in part
        // count too, whatever their status.
        std::set<int> fds;
        for (const io_entry &e : op.entries)
            if (e.land > 0)
                if (sim_disk *d = t_.store.find(e.wwn); d && d->fd >= 0)
                    fds.insert(d->fd);
        if (!fds.empty() && sync_->efd >= 0) {
            start_sync(id, std::move(op), std::vector<int>(fds.begin(), fds.end()));
            return;
        }
    }
    answer(std::move(op));
}

// Keeps the operation in syncing_ while a detached thread starts one thread per descriptor and
// waits for them all. The threads never touch the service itself, only the shared sync_done and
// the descriptors, which are borrowed and not duplicated.
void disk_service::start_sync(uint64_t id, io_op op, std::vector<int> fds)
{
    syncing_.emplace(id, std::move(op));
    std::thread([done = sync_, id, fds = std::move(fds)] {
        std::vector<std::thread> each;
        for (int fd : fds)
            each.emplace_back([fd] { (void)fdatasync(fd); });
        for (std::thread &t : each)
            t.join();
        // The id goes on the list before the eventfd is written, so a loop woken by that write
        // finds it there.
        std::lock_guard<std::mutex> g(done->mtx);
        done->ids.push_back(id);
        uint64_t one = 1;
        (void)!write(done->efd, &one, sizeof one);
    }).detach();
}

// One wakeup may stand for several finished syncs, hence the list. The eventfd is read before the
// list is taken: an id added in between is either picked up now or makes the eventfd readable
// again.
void disk_service::synced()
{
    uint64_t n;
    (void)!read(sync_->efd, &n, sizeof n);
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> g(sync_->mtx);
        // Swapped out so that the answers below run without the lock and do not hold up the sync
        // threads.
        ids.swap(sync_->ids);
    }
    for (uint64_t id : ids) {
        auto it = syncing_.find(id);
        if (it == syncing_.end())
            continue; /* its node went down meanwhile */
        io_op op = std::move(it->second);
        syncing_.erase(it);
        answer(std::move(op));
    }
}

// Expects an operation already removed from ops_ and syncing_. If the caller is gone the result is
// dropped, but the barriers are still checked, since one may have been waiting for this operation.
void disk_service::answer(io_op op)
{
    if (connection *c = s_.parked_conn(op.conn, op.token)) {
        std::unique_ptr<ioctl_call> call = s_.unpark_ioctl(*c);
        call->buf = std::move(op.buf);
        if (op.vector) {
            auto *v = call->at<qorsim_vioctl_t>(0);
            // Failures of a vector write show only in its entries; the call as a whole succeeds.
            // This overwrites the statuses vwrite() put there on arrival.
            for (size_t i = 0; i < op.entries.size(); i++)
                v->vio_pd_entries[i].pdvio_status = static_cast<uint32_t>(op.entries[i].status);
            call->ok(vio_reply_len);
        } else if (op.entries[0].status != 0) {
            call->fail(op.entries[0].status, "qorsim: block %s of disk %s failed",
                       op.write ? "write" : "read", wwn_text(op.entries[0].wwn).c_str());
        } else {
            // A read returns its blocks behind the record, a write only the record.
            call->ok(static_cast<uint32_t>(QORSIM_BLKIO_DATA +
                                           (op.write ? 0 : op.entries[0].count * QORSIM_BLOCK_SIZE)));
        }
        s_.finish(*c, *call);
    }
    check_barriers();
}

// Ends every operation of the node with the given status. Cancelled entries never reach the image,
// while those that had landed stay there.
void disk_service::abort(int node, int status)
{
    std::vector<uint64_t> ids;
    for (auto &[id, op] : ops_)
        if (op.node == node)
            ids.push_back(id);
    // Operations being synced go back to ops_ so that one loop can end both kinds. Ids are never
    // reused, so none can clash. When the sync thread reports later, synced() no longer finds the
    // id and skips it.
    for (auto it = syncing_.begin(); it != syncing_.end();) {
        if (it->second.node == node) {
            ops_.emplace(it->first, std::move(it->second));
            ids.push_back(it->first);
            it = syncing_.erase(it);
        } else {
            ++it;
        }
    }
    for (uint64_t id : ids) {
        // Each operation leaves the map before its caller is answered, so it no longer holds back
        // any barrier.
        io_op op = std::move(ops_.at(id));
        ops_.erase(id);
        for (io_entry &e : op.entries)
            if (e.timer)
                s_.loop().cancel(e.timer);
        s_.journal("disk", nullptr, "disk I/O lost", node, status,
                   json().obj().kv("pending", static_cast<uint64_t>(op.pending)).end_obj().str());
        connection *c = s_.parked_conn(op.conn, op.token);
        if (!c)
            continue;
        std::unique_ptr<ioctl_call> call = s_.unpark_ioctl(*c);
        call->buf = std::move(op.buf);
        call->fail(status,
                   status == st::POWERFAIL ? "qorsim: node %d is power-failing" : "qorsim: node %d went down",
                   node);
        s_.finish(*c, *call);
    }
    check_barriers();
}

// With writes numbered 4 and 6 on a node, a barrier numbered 5 waits for 4 only.
bool disk_service::busy_before(int node, uint64_t seq) const
{
    for (auto &[id, op] : ops_)
        if (op.node == node && op.seq < seq)
            return true;
    for (auto &[id, op] : syncing_)
        if (op.node == node && op.seq < seq)
            return true;
    return false;
}

void disk_service::check_barriers()
{
    std::vector<barrier_wait> keep;
    // The list is taken aside because finishing a call may add new barriers to barriers_. Those
    // are appended again after the loop instead of being lost or disturbing the iteration.
    std::vector<barrier_wait> now = std::move(barriers_);
    barriers_.clear();
    for (const barrier_wait &b : now) {
        connection *c = s_.parked_conn(b.conn, b.token);
        // The caller is gone or was already answered elsewhere, so its barrier is simply
        // forgotten.
        if (!c)
            continue;
        /* A node that went down fails its barriers through the core (37). */
        if (!s_.ms().online(b.node) || busy_before(b.node, b.seq)) {
            keep.push_back(b);
            continue;
        }
        std::unique_ptr<ioctl_call> call = s_.unpark_ioctl(*c);
        call->ok(QORSIM_IOHDR_SIZE);
        s_.finish(*c, *call);
    }
    for (barrier_wait &b : barriers_)
        keep.push_back(b);
    barriers_ = std::move(keep);
}

/* ---- the commands ---- */

outcome disk_service::docdb(connection &c, ioctl_call &call)
{
    if (!call.need(sizeof(qorsim_blkio_t)))
        return outcome::done;
    // A copy, because the buffer is resized and later moved, which would leave a pointer into it
    // dangling.
    qorsim_blkio_t r = *call.at<qorsim_blkio_t>(0);
    if (r.bio_block_size != QORSIM_BLOCK_SIZE || r.bio_op > QORSIM_BIO_WRITE || r.bio_count == 0) {
        call.fail(st::INVALID, "qorsim: bad block I/O record (op %u, %u blocks of %u bytes)", r.bio_op,
                  r.bio_count, r.bio_block_size);
        return outcome::done;
    }
    // Widened to 64 bits before multiplying, so that a huge block count cannot wrap round and pass
    // the size check.
    uint64_t bytes = QORSIM_BLKIO_DATA + static_cast<uint64_t>(r.bio_count) * QORSIM_BLOCK_SIZE;
    if (bytes > call.io_total) {
        call.fail(st::INVALID, "qorsim: %u blocks do not fit a buffer of %u bytes", r.bio_count,
                  call.io_total);
        return outcome::done;
    }
    call.buf.resize(static_cast<size_t>(bytes), 0);
    resolved res = by_handle(r.bio_handle, call.target);
    // Compares against the blocks left after the start, since first plus count could overflow. On
    // a disk of 1000 blocks, a start of 998 leaves 2, so a count of 3 is refused.
    if (res.d && res.status == 0 &&
        (r.bio_first_block > res.d->blocks || r.bio_count > res.d->blocks - r.bio_first_block)) {
        res.status = st::INVALID;
        res.why = "blocks beyond the disk";
    }
    if (res.status != 0) {
        call.fail(res.status, "qorsim: block I/O through handle 0x%llx: %s",
                  static_cast<unsigned long long>(r.bio_handle), res.why);
        return outcome::done;
    }
    bool write = r.bio_op == QORSIM_BIO_WRITE;
    io_op op;
    op.vector = false;
    op.write = write;
    io_entry e;
    e.wwn = res.d->wwn;
    e.first = r.bio_first_block;
    e.count = r.bio_count;
    plan(e, *res.d, write);
    // Only these three cases park the caller. The disk's own latency alone does not: it appears in
    // the journal, but the I/O is done at once.
    bool delayed =
        disk_fault(s_, "disk-slow", e.wwn) || disk_fault(s_, "disk-hold", e.wwn) || (write && t_.sync_writes);
    op.entries.push_back(e);
    if (delayed) {
        start(c, call, std::move(op));
        return outcome::parked;
    }
    /* At once: the operation borrows the call's buffer. */
    op.buf = std::move(call.buf);
    bool landed = perform(op, op.entries[0]);
    call.buf = std::move(op.buf);
    if (op.entries[0].status != 0)
        call.fail(op.entries[0].status, "qorsim: block %s of disk %s failed", write ? "write" : "read",
                  wwn_text(e.wwn).c_str());
    else
        call.ok(static_cast<uint32_t>(write ? QORSIM_BLKIO_DATA : bytes));
    // Comes after the reply is set and the buffer returned, because it may power-fail the node.
    if (landed)
        t_.landed_write();
    t_.crash_fire();
    return outcome::done;
}

// Each entry is resolved on its own, so one bad disk does not stop the writes to the others. Only
// a malformed request fails the call itself.
outcome disk_service::vwrite(connection &c, ioctl_call &call)
{
    if (!call.need(QORSIM_VIO_DATA))
        return outcome::done;
    auto *v = call.at<qorsim_vioctl_t>(0);
    uint32_t num = v->vio_pd_entry_num, blocks = v->vio_block_count;
    uint64_t first = v->vio_block_offset;
    uint64_t bytes = QORSIM_VIO_DATA + static_cast<uint64_t>(blocks) * QORSIM_BLOCK_SIZE;
    if (num > QORSIM_MAX_VIO_DISKS || bytes > call.io_total) {
        call.fail(st::INVALID, "qorsim: vector write of %u entries and %u blocks in %u bytes", num, blocks,
                  call.io_total);
        return outcome::done;
    }
    call.buf.resize(static_cast<size_t>(bytes), 0);
    // Fetched again because the resize may have moved the buffer.
    v = call.at<qorsim_vioctl_t>(0);
    io_op op;
    op.vector = true;
    op.write = true;
    uint64_t mhz = s_.tick_mhz();
    for (uint32_t i = 0; i < num; i++) {
        qorsim_pd_vioctl_t &pe = v->vio_pd_entries[i];
        // A nonzero handle takes precedence; the disk id is used only when the handle is 0.
        resolved res = pe.pdvio_handle ? by_handle(pe.pdvio_handle, call.target) : by_pdid(pe.pdvio_pdid);
        io_entry e;
        e.first = first;
        e.count = blocks;
        if (res.d && res.status == 0 && (first > res.d->blocks || blocks > res.d->blocks - first))
            res.status = st::INVALID;
        // An entry that cannot be resolved gets its status now and never becomes pending, so it
        // has no timer and uses up no fault.
        if (res.status == 0) {
            e.wwn = res.d->wwn;
            plan(e, *res.d, true);
        } else {
            e.status = res.status;
            if (res.d)
                e.wwn = res.d->wwn;
        }
        pe.pdvio_status = static_cast<uint32_t>(e.status);
        // The time shown to the caller can differ from the real delay when "disk-report" applies.
        int shown = e.report_ms >= 0 ? e.report_ms : e.delay_ms;
        // Milliseconds turned into clock ticks: 5 ms at 100 MHz is 5 * 1000 * 100 = 500000.
        pe.pdvio_time = e.pending ? static_cast<uint64_t>(shown) * 1000 * mhz : 0;
        op.entries.push_back(e);
    }
    // Also false for a request with no entries, which therefore succeeds at once.
    bool any = std::any_of(op.entries.begin(), op.entries.end(), [](const io_entry &e) { return e.pending; });
    if (!any) {
        call.ok(vio_reply_len);
        return outcome::done;
    }
    start(c, call, std::move(op));
    return outcome::parked;
}

// Draws its number before looking for older work, so operations that arrive later never delay it.
// If it has to wait, check_barriers() answers it.
outcome disk_service::barrier(connection &c, ioctl_call &call)
{
    uint64_t seq = next_seq_++;
    if (!busy_before(call.target, seq)) {
        call.ok(QORSIM_IOHDR_SIZE);
        return outcome::done;
    }
    uint64_t token = s_.park(c, -1, nullptr);
    c.park->target = call.target;
    c.park->fail_on_down = true;
    barriers_.push_back({c.id, token, call.target, seq});
    return outcome::parked;
}

} // namespace

// Returns the first matching fault in list order. A count of 0 means used up, and a negative count
// never runs out. The node matters only when both sides name one: -1 on either side matches any
// node. The pointer leads into the fault list, so use it before that list can change.
const fault *disk_fault(sim &s, const char *type, uint64_t wwn, int node, bool consume)
{
    if (s.faults().empty())
        return nullptr;
    std::string what = wwn_text(wwn);
    for (fault &f : s.faults()) {
        if (f.type != type || f.what != what || f.count == 0)
            continue;
        if (node >= 0 && f.node >= 0 && f.node != node)
            continue;
        // Without consume this is a mere look: the count stays as it is and nothing is journaled,
        // so a condition such as a held disk can be polled repeatedly.
        if (consume) {
            if (f.count > 0)
                f.count--;
            s.journal("fault", nullptr, "fault fired", node, 0,
                      json().obj().kv("id", f.id).kv("what", what).kv("type", f.type).end_obj().str());
        }
        return &f;
    }
    return nullptr;
}

// The simulator keeps the service alive, which the handlers need because they capture its address.
// The service holds only a reference to t, so t must outlive it.
void register_disks(toc_context &t)
{
    t.s.keep(std::make_shared<disk_service>(t));
}

} // namespace qorsim
