// The TOC server's injection actions: panics of the server, of nodes and of
// the cluster (the node's own last), the sleep and the file waits, a shell
// command, the TOC version round trip, the index checks and patterns, and
// the faked regulator reading.  An action returns 0 when it fired and 1
// when it did not, so that the injection stays armed.
//
// The consistency check (11), the marker actions (16, 17) and the failed
// checkpoint (18) have files of their own.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "qor_ioctl.h"
#include "qor_lock.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_thread.h"
#include "qor_toc.h"
#include "toc_events.h"
#include "toc_index.h"
#include "toc_inject.h"
#include "wextor_paths.h"
#include "toc_records_gen.h"
#include "tocconv.h"
#include "wextor_state.h"

namespace {

constexpr uint32_t no_device = 0xFFFFFFFEu;
constexpr uint32_t kernel_panic_action = 3; // the kernel's KIA_PANIC
constexpr uint32_t pattern_ids = 4373;

// The kernel's injection request: the ioctl header, then the record of
// an arming request (point at 644, action at 608).
struct inj_mod {
    iohdr_t im_hdr;
    qor_inj_ifc_t im_inj;
};
static_assert(sizeof(inj_mod) == 1112, "inj_mod_t size");
static_assert(offsetof(inj_mod, im_inj.inj_action) == 608, "inj_action at 608");
static_assert(offsetof(inj_mod, im_inj.inj_point) == 644, "inj_point at 644");

void sleep_seconds(unsigned s)
{
    sleep(s);
}
[[noreturn]] void server_panic(const char *text)
{
    qor_panic("%s", text);
}

// A site passes the address of its value (none: 0).
uint32_t context_value(void *context)
{
    return context != nullptr ? *static_cast<const uint32_t *>(context) : 0;
}

// Actions 0 to 5 fire only without a device id or at a matching context.
bool device_matches(void *context, const qor_inj_t *inj)
{
    return inj->inj_ifp.inj_device_id == no_device || inj->inj_ifp.inj_device_id == context_value(context);
}

int my_node()
{
    return sys_tocinfo.ti_my_node;
}

unsigned int panic_one(void *context, qor_inj_t *inj, int node)
{
    if (!device_matches(context, inj))
        return 1;
    qor_print("Panicing node %d\n", node);
    wextor_inj_panic_node(node);
    return 0;
}

// ---- the cluster panic: every other node on its own thread, then this one ----

qor_mutex_t do_panic_cluster_mutex;
qor_cv_t do_panic_cluster_cv;
int do_panic_cluster_count;

int panic_cluster_worker(void *arg)
{
    wextor_inj_panic_node(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    qor::mutex_guard g(&do_panic_cluster_mutex);
    do_panic_cluster_count--;
    qor_cv_broadcast(&do_panic_cluster_cv);
    return 0;
}

} // namespace

extern "C" void wextor_inj_panic_cluster(void)
{
    qor_mutex_init(&do_panic_cluster_mutex);
    qor_cv_init(&do_panic_cluster_cv);
    do_panic_cluster_count = 0;
    {
        qor::mutex_guard g(&do_panic_cluster_mutex);
        for (int n = 0; n < WEXTOR_NODES; n++) {
            if (n == my_node())
                continue;
            do_panic_cluster_count++;
            qor_thread_create_detached(panic_cluster_worker,
                                       reinterpret_cast<void *>(static_cast<intptr_t>(n)));
        }
        while (do_panic_cluster_count > 0)
            qor_cv_wait(&do_panic_cluster_cv, &do_panic_cluster_mutex);
    }
    wextor_inj_panic_node(my_node());
    wextor_inj_host.panic("Node should have paniced by now");
}

namespace {

unsigned int wait_file(const qor_inj_t *inj)
{
    const char *name = inj->inj_ifp.inj_name[0] != '\0' ? inj->inj_ifp.inj_name : WEXTOR_INJ_WAIT_FILE;
    std::string path = qor_node_file(name); // on this node
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return 0;
    qor_print("Waiting for %s to go away...\n", name);
    while (stat(path.c_str(), &st) == 0)
        wextor_inj_host.sleep_seconds(1);
    qor_print("%s is gone, continuing.\n", name);
    return 0;
}

// Walks the records of a converted copy; a bad type stops the server.
void check_copy_types(const uint8_t *toc)
{
    const auto *th = reinterpret_cast<const toc_header_t *>(toc);
    for (uint32_t off = TH_SIZE; off < th->th_uncompressed_len;) {
        const auto *tm = reinterpret_cast<const toc_marker_t *>(toc + off);
        QOR_ASSERT(tm->tm_type > 0 && tm->tm_type < LAST_TYPE);
        off += TM_SIZE + tm->tm_len;
    }
}

} // namespace

extern "C" {

wextor_inj_host_t wextor_inj_host = {sleep_seconds, server_panic};

void wextor_inj_panic_node(int node)
{
    void *buf = ioctl_alloc(IJCMD_ADD, sizeof(inj_mod));
    auto *m = static_cast<inj_mod *>(buf);
    m->im_hdr.io_node = static_cast<node_t>(node);
    m->im_inj.inj_point = 0;
    m->im_inj.inj_action = kernel_panic_action;
    (void)ioctl_check(buf);
    ioctl_free(&buf);
}

unsigned int do_panic(void *context, qor_inj_t *inj, inj_action_t *)
{
    if (!device_matches(context, inj))
        return 1;
    wextor_inj_host.panic("Error injection forced panic");
    return 0;
}

unsigned int do_panic_node(void *context, qor_inj_t *inj, inj_action_t *)
{
    if (panic_one(context, inj, my_node()) != 0)
        return 1;
    wextor_inj_host.panic("Node should have paniced by now");
    return 0;
}

unsigned int do_panic_node0(void *context, qor_inj_t *inj, inj_action_t *)
{
    return panic_one(context, inj, 0);
}
unsigned int do_panic_node1(void *context, qor_inj_t *inj, inj_action_t *)
{
    return panic_one(context, inj, 1);
}
unsigned int do_panic_node2(void *context, qor_inj_t *inj, inj_action_t *)
{
    return panic_one(context, inj, 2);
}
unsigned int do_panic_node3(void *context, qor_inj_t *inj, inj_action_t *)
{
    return panic_one(context, inj, 3);
}

unsigned int do_panic_cluster(void *, qor_inj_t *, inj_action_t *)
{
    wextor_inj_panic_cluster();
    return 0;
}

unsigned int do_sleep(void *, qor_inj_t *inj, inj_action_t *)
{
    int v = inj->inj_ifp.inj_value;
    wextor_inj_host.sleep_seconds(v == 0 ? 60u : static_cast<unsigned>(v));
    return 0;
}

unsigned int do_wait_file(void *, qor_inj_t *inj, inj_action_t *)
{
    return wait_file(inj);
}

// The TOC lock goes only when this thread holds it: a point reached
// without it would otherwise release another thread's lock.
unsigned int do_wait_file_droplock(void *, qor_inj_t *inj, inj_action_t *)
    NO_THREAD_SAFETY_ANALYSIS // held or not is known at run time
{
    bool held = qor_mutex_owned(&toc_mtx) != 0;
    if (held)
        qor_mutex_exit(&toc_mtx);
    unsigned int r = wait_file(inj);
    if (held)
        qor_mutex_enter(&toc_mtx);
    return r;
}

unsigned int do_wextor_run_cmd(void *, qor_inj_t *inj, inj_action_t *)
{
    qor_print("Running \"%s\"\n", inj->inj_ifp.inj_text_buf);
    (void)qor_node_shell(inj->inj_ifp.inj_text_buf);
    return 0;
}

// The version round trip of a copy of the TOC.
unsigned int do_wextor_test_convert(void *, qor_inj_t *inj, inj_action_t *)
{
    int version = inj->inj_ifp.inj_value;
    if (version == 0) {
        qor_print("-value must be supplied with the desired TOC version\n");
        return 1;
    }
    return wextor_inj_with_toc([version] {
        toc_info_t *ti = &sys_tocinfo;
        qor_print("do_wextor_test_convert: To %d\n", version);
        size_t size = ti->ti_toc_alloc_size;
        void *copy = malloc(size);
        if (copy == nullptr)
            qor_panic("Unable to allocate %zu bytes", size);
        memcpy(copy, ti->ti_toc, size);
        if (tocconv_conversions(&copy, size, static_cast<uint32_t>(version), 0) != 1)
            qor_panic("Assertion failed: %s\n", "status == TRUE");
        qor_print("do_wextor_test_convert: Back to %d\n", TH_VER_LATEST);
        if (tocconv_conversions(&copy, size, TH_VER_LATEST, 0) != 1)
            qor_panic("Assertion failed: %s\n", "status == TRUE");
        qor_print("do_wextor_test_convert: Verifying sanity of TOC\n");
        check_copy_types(static_cast<const uint8_t *>(copy));
        free(copy);
        qor_print("do_wextor_test_convert: Passed\n");
        return 0u;
    });
}

unsigned int do_verify_wextor_ld_info(void *, qor_inj_t *, inj_action_t *)
{
    return wextor_inj_with_toc([] {
        verify_wextor_ld_info();
        return 0u;
    });
}

unsigned int do_dump_wextor_ld_patterns(void *, qor_inj_t *, inj_action_t *)
{
    return wextor_inj_with_toc([] {
        toc_info_t *ti = &sys_tocinfo;
        for (uint32_t i = 0; i < pattern_ids; i++) {
            uint32_t id[3] = {i, 0, 0};
            uint32_t loc = get_toc_location(ti, LD_PATTERNTYPE, id);
            if (loc == 0)
                break;
            const auto *p = reinterpret_cast<const toc_ldpattern_entry_t *>(toc_marker_at(ti, loc)->tm_data);
            qor_print("LD PATTERN: id[%u], pattern[%.*s], rcnt[%u]\n", p->tldp_id,
                      static_cast<int>(strnlen(p->tldp_pattern, sizeof(p->tldp_pattern))), p->tldp_pattern,
                      p->tldp_rcnt);
        }
        qor_print("do_dump_wextor_ld_patterns FINISHED\n");
        return 0u;
    });
}

// synctocevt: the queued server-made updates and then the action list for
// the online nodes.
unsigned int do_inj_synctocevt(void *, qor_inj_t *, inj_action_t *)
{
    return wextor_inj_with_toc([]() REQUIRES(toc_mtx) { return static_cast<unsigned int>(do_resync()); });
}

unsigned int do_inj_gkfs(void *context, qor_inj_t *inj, inj_action_t *)
{
    if (context == nullptr)
        return 1;
    *static_cast<uint32_t *>(context) = static_cast<uint32_t>(inj->inj_ifp.inj_value);
    return 0;
}

} // extern "C"
