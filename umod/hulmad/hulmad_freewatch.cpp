// The memory and disk space watcher: a memory event and a disk event on
// every pass, the page cache flushed when memory runs short, low-space
// states with hysteresis.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hulmad_emitters.h"
#include "qor_clus.h"
#include "hulmad_monitor.h"
#include "hulmad_slab.h"
#include "qor_node_root.h"
#include "qor_print.h"

namespace {

// The sizes in kB are compared with /proc/meminfo figures as they stand there. The sizes in MB use
// decimal megabytes, as take_space and get_kcore_use compute them.
constexpr qor_u64 min_free_mem = 204800;    // kB
constexpr qor_u64 max_slab_mem = 2201600;   // kB
constexpr qor_u64 slab_check_mem = 4199999; // kB
constexpr qor_u64 min_free_root = 200;      // MB
// The gap between entering and leaving a low state. Root space becomes low below 200 MB and counts
// as repaired above 225 MB, so a value moving between the two does not switch the state back and
// forth.
constexpr qor_u64 repair_slack = 25;        // MB
constexpr qor_u64 common_slack = 100;       // MB
constexpr size_t meminfo_max = 8191;
// Levels 0 to 15 of the kernel core tree are opened; deeper folders add nothing to the total
// beyond their own size.
constexpr int kcore_depth = 16;
constexpr size_t kcore_path_len = 4096;

// The order must match enum key, whose values index both this table and meminfo.v. The colon
// belongs to the key: it keeps "Active:" from matching "Active(anon):". The search takes the first
// match, so "Cached:" relies on its line standing before "SwapCached:", as Linux prints it.
const char *const meminfo_keys[] = {
    "MemTotal:",     "MemFree:",      "Buffers:",     "Cached:",       "SwapCached:", "Active:",
    "Inactive:",     "SwapTotal:",    "SwapFree:",    "Dirty:",        "Writeback:",  "AnonPages:",
    "Mapped:",       "Slab:",         "PageTables:",  "NFS_Unstable:", "Bounce:",     "CommitLimit:",
    "Committed_AS:", "VmallocTotal:", "VmallocUsed:", "VmallocChunk:"};
constexpr size_t key_ct = sizeof(meminfo_keys) / sizeof(meminfo_keys[0]);
enum key {
    MEMTOTAL,
    MEMFREE,
    BUFFERS,
    CACHED,
    SWAPCACHED,
    ACTIVE,
    INACTIVE,
    SWAPTOTAL,
    SWAPFREE,
    DIRTY,
    WRITEBACK,
    ANONPAGES,
    MAPPED,
    SLAB,
    PAGETABLES,
    NFS_UNSTABLE,
    BOUNCE,
    COMMITLIMIT,
    COMMITTED_AS,
    VMALLOCTOTAL,
    VMALLOCUSED,
    VMALLOCCHUNK
};

struct meminfo {
    qor_u64 v[key_ct];
};

// Fills every slot of m from a single read, and panics when the file cannot be opened or gives no
// bytes. Text past 8191 bytes is not looked at.
void read_meminfo(meminfo &m)
{
    int fd = open(qor_node_file("/proc/meminfo").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        qor_panic("Could not read /proc/meminfo");
    // The extra byte holds the NUL that the string search in meminfo_parse needs to stop.
    char buf[meminfo_max + 1];
    ssize_t n = read(fd, buf, meminfo_max);
    close(fd);
    if (n <= 0)
        qor_panic("Bad read of /proc/meminfo");
    buf[n] = '\0';
    for (size_t i = 0; i < key_ct; i++)
        meminfo_parse(buf, meminfo_keys[i], &m.v[i]);
}

using mem_emitter = int (*)(unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
                            unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
                            unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned);

// The event's field order puts the Vmalloc figures before NFS_Unstable.
void post_memory(mem_emitter emit, unsigned node, const meminfo &m)
{
    auto f = [&m](key k) { return static_cast<unsigned>(m.v[k]); };
    (void)emit(node, f(MEMTOTAL), f(MEMFREE), f(BUFFERS), f(CACHED), f(SWAPCACHED), f(ACTIVE), f(INACTIVE),
               f(SWAPTOTAL), f(SWAPFREE), f(DIRTY), f(WRITEBACK), f(ANONPAGES), f(MAPPED), f(SLAB),
               f(PAGETABLES), f(VMALLOCTOTAL), f(VMALLOCUSED), f(VMALLOCCHUNK), f(NFS_UNSTABLE), f(BOUNCE),
               f(COMMITLIMIT), f(COMMITTED_AS));
}

// Flushes the page cache; false when the control file could not be used.
bool flush_page_cache()
{
    std::string path = qor_node_file("/proc/sys/vm/drop_caches");
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        qor_print("%s: Could not open file %s\n", "freewatch_thread", "/proc/sys/vm/drop_caches");
        return false;
    }
    char c[16];
    // The bytes read are not used; the read tests that the control file answers before the costly
    // syncs start.
    if (read(fd, c, sizeof c) < 0) {
        qor_print("%s: Could not read file %s\n", "freewatch_thread", "/proc/sys/vm/drop_caches");
        close(fd);
        return false;
    }
    (void)qor_node_shell("sync");
    (void)qor_node_shell("sync");
    // Writing "1" drops clean page cache pages, and dirty pages stay, which is why the syncs come
    // first. The offset 0 is explicit because the read above moved the file position. A failed
    // write is logged and the function still returns true, so the caller goes on to its second
    // reading.
    if (pwrite(fd, "1", 1, 0) != 1)
        qor_print("%s: Could not write file %s\n", "freewatch_thread", "/proc/sys/vm/drop_caches");
    (void)qor_node_shell("sync");
    close(fd);
    qor_print("%s: Flush the page cache\n", "freewatch_thread");
    return true;
}

// The memory check; true when a memory alert was posted.
bool check_memory(freewatch_state_t *st, time_t now, qor_u64 &memtotal)
{
    // Remembers that this call has already flushed, so the second round decides on fresh figures
    // instead of flushing again. With MemFree at 150000 kB the first round flushes; if the second
    // still finds 150000 it alerts, and if it finds 300000 with a normal slab it does not.
    bool flushed = false;
    for (;;) {
        meminfo m = {};
        read_meminfo(m);
        memtotal = m.v[MEMTOTAL];
        bool alert = false;
        // Until alert_interval has passed since the last memory alert, neither the thresholds nor
        // a forced flush are looked at, and the pass just posts the notify event.
        if (now - st->last_mem_alert >= static_cast<time_t>(st->alert_interval)) {
            bool short_mem = m.v[MEMFREE] < min_free_mem;
            // A large slab counts on nodes with at most 4199999 kB of memory; on bigger nodes it
            // is ignored.
            bool slab_high = m.v[SLAB] >= max_slab_mem && m.v[MEMTOTAL] <= slab_check_mem;
            if (!slab_high && !short_mem && force_flushcache == 0) {
                alert = false;
            } else if ((!short_mem || flushed) && force_flushcache == 0) {
                // Reached when the slab is high while free memory suffices, which goes to an alert
                // without a flush, or when memory is still short after the flush.
                alert = true;
            } else if (!flush_page_cache()) {
                // The flush was wanted, through short memory or force_flushcache, but could not be
                // done. This alerts even if the request was forced and memory is plentiful.
                alert = true;
            } else {
                // Records the figures from before the flush; the next round posts a second event
                // with those from after it.
                post_memory(do_emit_memory_used_notify_event, st->node, m);
                // The request must be cleared before the loop repeats, since a nonzero value would
                // lead straight back to another flush.
                force_flushcache = 0;
                flushed = true;
                // The syncs can take long, so the time is read again. If the clock went back
                // meanwhile, the last alert is pulled back too, which keeps the difference from
                // going negative.
                now = hm_now();
                if (now < st->last_mem_alert)
                    st->last_mem_alert = now;
                continue;
            }
        }
        if (alert) {
            post_memory(do_emit_memory_used_event, st->node, m);
            // An alert restarts the interval; a notify event does not.
            st->last_mem_alert = now;
        } else {
            post_memory(do_emit_memory_used_notify_event, st->node, m);
        }
        return alert;
    }
}

struct space {
    bool ok;
    qor_u64 free_mb;
    qor_u64 fsid;
};

space take_space(const char *path)
{
    hm_fsstat_t s = {};
    if (hm_statfs(path, &s) != 0)
        return {false, 0, 0};
    // Dividing the block count before multiplying keeps the product small. With 4096-byte blocks
    // and 1000000 available, 1000 * 4096 / 1000 gives 4096 MB. Fewer than 1000 available blocks
    // come out as 0.
    return {true, s.bsize * (s.bavail / 1000) / 1000, s.fsid};
}

// Compares free space with the limits, updates the two low states in st and posts one disk event.
// If the root file system cannot be read, it returns with no event and no state changed.
void check_disk(freewatch_state_t *st, time_t now, qor_u64 memtotal)
{
    space root = take_space("/");
    if (!root.ok)
        return;
    space alt = take_space("/altroot");
    space comm = take_space("/common");
    // An unreadable file system takes over root's figures, including its fsid, and so counts as
    // not mounted below.
    if (!alt.ok)
        alt = root;
    if (!comm.ok)
        comm = root;
    bool alt_mounted = alt.fsid != root.fsid;
    bool comm_mounted = comm.fsid != root.fsid;
    // Half of the memory in MB, as room for a kernel core: 4000000 kB gives 4000000 * 1024 /
    // 2000000 = 2048 MB.
    qor_u64 reserve = memtotal * 1024 / 2000000;
    qor_u64 kcore = get_kcore_use();
    bool newly_low = false;
    if (comm_mounted) {
        // Space already taken by kernel cores counts towards the reserve, so existing cores do not
        // by themselves make the space look short.
        qor_u64 sum = comm.free_mb + kcore;
        // Either test makes the space low, but both must pass with the extra slack to repair it.
        // With a reserve of 2048 MB, a sum below 2148 is low, and repair needs a sum above 2173
        // and more than 125 MB free.
        if (!st->low_common && (sum < reserve + common_slack || comm.free_mb < common_slack)) {
            st->low_common = 1;
            newly_low = true;
            qor_print("Low common space detected: free=%uMB kcoreUse=%uMB minFreeKcore=%uMB\n",
                      static_cast<unsigned>(comm.free_mb), static_cast<unsigned>(kcore),
                      static_cast<unsigned>(reserve));
        } else if (st->low_common && sum > reserve + common_slack + repair_slack &&
                   comm.free_mb > common_slack + repair_slack) {
            st->low_common = 0;
            qor_print("Low common space repaired: free=%uMB kcoreUse=%uMB minFreeKcore=%uMB\n",
                      static_cast<unsigned>(comm.free_mb), static_cast<unsigned>(kcore),
                      static_cast<unsigned>(reserve));
        }
    }
    // Values from 200 to 225 MB leave the state as it was.
    if (!st->low_root && root.free_mb < min_free_root) {
        st->low_root = 1;
        newly_low = true;
        qor_print("Low root space detected: free=%uMB\n", static_cast<unsigned>(root.free_mb));
    } else if (st->low_root && root.free_mb > min_free_root + repair_slack) {
        st->low_root = 0;
        qor_print("Low root space repaired: free=%uMB\n", static_cast<unsigned>(root.free_mb));
    }
    unsigned n = st->node;
    auto r = static_cast<unsigned>(root.free_mb);
    auto a = static_cast<unsigned>(alt.free_mb);
    auto c = static_cast<unsigned>(comm.free_mb);
    // A newly entered low state is reported at once, whatever the interval says. A state that
    // merely persists does not come here again.
    if (newly_low) {
        (void)do_emit_disk_free_event(n, r, a, c);
        st->last_disk_alert = now;
    } else if (now - st->last_disk_alert >= static_cast<time_t>(st->alert_interval)) {
        if (!alt_mounted && !comm_mounted)
            (void)do_emit_disk_free_alt_comm_mnt_event(n, r);
        else if (!alt_mounted)
            (void)do_emit_disk_free_alt_mnt_event(n, r, c);
        else if (!comm_mounted)
            (void)do_emit_disk_free_comm_mnt_event(n, r, a);
        else
            (void)do_emit_disk_free_notify_event(n, r, a, c);
        // With both file systems mounted the time is left alone, so once the interval has run out,
        // a mount that disappears is reported on the next pass.
        if (!alt_mounted || !comm_mounted)
            st->last_disk_alert = now;
    } else if (!alt_mounted && !comm_mounted) {
        (void)do_emit_disk_free_alt_comm_mnt_notify_event(n, r);
    } else if (!alt_mounted) {
        (void)do_emit_disk_free_alt_mnt_notify_event(n, r, c);
    } else if (!comm_mounted) {
        (void)do_emit_disk_free_comm_mnt_notify_event(n, r, a);
    } else {
        (void)do_emit_disk_free_notify_event(n, r, a, c);
    }
}

int node_statfs(const char *path, hm_fsstat_t *out)
{
    struct statfs s;
    if (statfs(qor_node_file(path).c_str(), &s) != 0)
        return -1;
    out->bsize = static_cast<qor_u64>(s.f_bsize);
    out->bavail = static_cast<qor_u64>(s.f_bavail);
    qor_u64 id = 0;
    // f_fsid is an opaque structure, so its bytes are copied, no more than the smaller of the two
    // sizes. The result serves for equality tests alone.
    memcpy(&id, &s.f_fsid, sizeof id < sizeof s.f_fsid ? sizeof id : sizeof s.f_fsid);
    out->fsid = id;
    return 0;
}

bool all_digits(const char *name)
{
    if (*name == '\0')
        return false;
    for (; *name != '\0'; name++)
        if (!isdigit(static_cast<unsigned char>(*name)))
            return false;
    return true;
}

} // namespace

extern "C" {

// Nonzero makes check_memory flush even with enough free memory. It is cleared after that flush
// and again at the end of each pass.
volatile int force_flushcache = 0;
// take_space and freewatch_once reach the file system through this pointer, so replacing it
// changes the source of their figures.
int (*hm_statfs)(const char *path, hm_fsstat_t *out) = node_statfs;

void meminfo_parse(const char *text, const char *key, qor_u64 *value)
{
    *value = 0;
    // A key that is not in the text leaves the value at 0, which callers cannot tell from a real
    // zero.
    const char *at = strstr(text, key);
    if (at == nullptr)
        return;
    at += strlen(key);
    // Skips the blanks before the number but stops at the line's end, so a line without digits
    // does not borrow the number of the next one. "MemFree:   150000 kB" gives 150000.
    while (*at != '\0' && !isdigit(static_cast<unsigned char>(*at)) && *at != '\n')
        at++;
    *value = strtoull(at, nullptr, 10);
}

// Adds up the sizes beneath path. One buffer of kcore_path_len bytes serves the whole recursion:
// length is the part in use, an entry's name is appended there, and the path is cut back before
// the next entry.
qor_u64 get_kcore_use_recur(int level, size_t length, char *path)
{
    // The stat below follows symbolic links, so this limit also ends a loop of links.
    if (level >= kcore_depth)
        return 0;
    DIR *d = opendir(path);
    if (d == nullptr)
        return 0;
    qor_u64 total = 0;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        // At the top level just entries with purely numeric names count; below them every name
        // does.
        if (level == 0 && !all_digits(e->d_name))
            continue;
        int n = snprintf(path + length, kcore_path_len - length, "/%s", e->d_name);
        // The name did not fit and was cut, so the path would point elsewhere; the entry is
        // skipped.
        if (n < 0 || static_cast<size_t>(n) >= kcore_path_len - length) {
            path[length] = '\0';
            continue;
        }
        struct stat st;
        if (stat(path, &st) == 0) {
            // This is the apparent size, and a directory's own size is added before its contents.
            total += static_cast<qor_u64>(st.st_size);
            if (S_ISDIR(st.st_mode))
                total += get_kcore_use_recur(level + 1, length + static_cast<size_t>(n), path);
        }
        path[length] = '\0';
    }
    closedir(d);
    return total;
}

qor_u64 get_kcore_use(void)
{
    char path[kcore_path_len];
    if (qor_node_path("/var/core/kernel", path, sizeof path) != 0)
        return 0;
    // Converts bytes to the decimal MB of take_space, so that check_disk can add the two.
    return get_kcore_use_recur(0, strlen(path), path) / 1000000;
}

void freewatch_init(freewatch_state_t *st, unsigned node)
{
    *st = {};
    st->node = node;
    bool test = qor_node_path_exists("/var/opt/qor/touchfiles/freewatch_test") != 0;
    // The touch file selects short times for a test. Zeroed alert times come from the reset above,
    // so the first alert does not wait for an interval.
    st->initial_sleep = test ? 1 : 1800;
    st->iter_sleep = test ? 15 : 3600;
    st->alert_interval = test ? 60 : 86400;
}

void freewatch_once(unsigned node)
{
    hm_fsstat_t root = {};
    hm_fsstat_t tmp = {};
    // Both readings are needed for the comparison; if either fails, a message is printed and
    // neither event is posted.
    if (hm_statfs("/", &root) != 0 || hm_statfs("/tmp", &tmp) != 0) {
        qor_print("Unable to determine if there's a difference between / and /tmp\n");
    } else if (root.fsid != tmp.fsid) {
        qor_print("Detected extra filesystem mounted on /tmp\n");
        (void)do_emit_tmpfs_on_tmp_event(node);
    } else {
        (void)do_emit_no_tmpfs_on_tmp_event(node);
    }
}

void freewatch_pass(freewatch_state_t *st)
{
    time_t now = hm_now();
    // A clock set back would leave the last alert in the future and hold back alerts until it
    // caught up, so both times are pulled to now first.
    if (now < st->last_mem_alert)
        st->last_mem_alert = now;
    if (now < st->last_disk_alert)
        st->last_disk_alert = now;
    qor_u64 memtotal = 0;
    // Also delivers memtotal, from which check_disk derives its core reserve; the memory check
    // must therefore run first.
    bool alert = check_memory(st, now, memtotal);
    slab_watcher(alert ? 1 : 0, 0);
    check_disk(st, now, memtotal);
    // Drops a request that check_memory did not serve because its interval was still running.
    force_flushcache = 0;
}

int freewatch_thread(void *)
{
    freewatch_state_t st;
    freewatch_init(&st, static_cast<unsigned>(cluster_my_node_id()));
    freewatch_once(st.node);
    // A wait that returns 0 ends the thread, here before the first pass and below between passes.
    if (hm_wait(st.initial_sleep) == 0)
        return 0;
    do
        freewatch_pass(&st);
    while (hm_wait(st.iter_sleep) != 0);
    return 0;
}

} // extern "C"
