/*
 * The registry of debug memory and call access: the variables and
 * functions a request may name, the default entries, and whether the
 * program has turned the calls on and for which nodes.
 *
 * Entries are appended under a lock and published by their count, never
 * changed or removed afterwards (but by the test seam), so that lookups
 * on the handler threads take no lock.
 */
#include <stdio.h>
#include <string.h>

#include <array>
#include <atomic>

#include "mcall_debug_impl.h"
#include "mcall_debug_seam.h"
#include "qor_clus.h"
#include "qor_ipcmsg.h"
#include "qor_lock.h"
#include "qor_mcall_log.h"
#include "qor_status.h"

namespace {

// Serves lookups from two fixed arrays that fill from slot 0 upward, so an entry pointer handed
// out stays valid as more entries are added. Registration checks its input, writes the next free
// slot under reg_lock and then raises the count; a lookup reads the count once and scans that many
// slots in registration order. Lookups and registrations alike go through ensure_defaults first,
// so the default entries come before a caller's own. Enabling is separate from registering: it
// installs the memory engine's check and publishes the node mask, and does not touch the tables.
constexpr size_t max_vars = 1024;
constexpr size_t max_funcs = 64;

qor_mutex_t reg_lock = QOR_MUTEX_INITIALIZER;
std::array<dbg_var, max_vars> vars;
std::array<dbg_func, max_funcs> funcs;
// Stored with release and loaded with acquire by lookups: a reader that sees n also sees slots 0
// to n - 1 completely written.
std::atomic<size_t> nvars{0}, nfuncs{0};
std::atomic<bool> defaults_added{false};

std::atomic<bool> enabled{false};
std::atomic<cluster_t> enabled_nodes{0};

qor_u64 startfunc_testfunc_adapter(const qor_u64 a[CF_NARGS])
{
    // The result passes through a signed 32-bit type, so -1 reaches the caller sign-extended as
    // 2^64 - 1, not as 4294967295. The arguments are cut to the parameter widths; only the low 16
    // bits of a[2] count.
    return (qor_u64)(qor_i32)startfunc_testfunc((qor_u32)a[0], a[1], (int16_t)a[2], (qor_u32)a[3]);
}

bool name_ok(const char *name, size_t room)
{
    // Requiring the NUL within room bytes is what lets the strcpy calls below copy into the fixed
    // name fields without a length.
    return name != nullptr && name[0] != '\0' && strnlen(name, room) < room;
}

template <class Entry, size_t N>
bool name_taken(const std::array<Entry, N> &table, size_t n, std::string_view name)
{
    for (size_t i = 0; i < n; i++)
        if (name == table[i].name)
            return true;
    return false;
}

bool shape_ok(const mcall_debug_var_t *v)
{
    if (v->mdv_elem_size == 0)
        return v->mdv_link_offset == 0;
    // The link pointer must lie wholly inside one element: with 8-byte pointers, a 16-byte element
    // allows link offsets 0 to 8. The sum is taken in 64 bits so that a huge offset cannot wrap
    // and pass.
    return v->mdv_elem_size <= GSMV_MAX_BYTES &&
           (qor_u64)v->mdv_link_offset + sizeof(void *) <= v->mdv_elem_size;
}

/* Called with reg_lock held. */
status_t add_var_locked(const mcall_debug_var_t *v)
{
    // The last comparison refuses an object whose final byte would wrap past the top of the
    // address space; size 0 is refused before the subtraction of 1.
    if (!name_ok(v->mdv_name, GSMV_SYMBOL_LEN) || v->mdv_addr == nullptr || v->mdv_size == 0 ||
        !shape_ok(v) || (uintptr_t)v->mdv_addr + v->mdv_size - 1 < (uintptr_t)v->mdv_addr)
        return TE_INVALID;
    size_t n = nvars.load(std::memory_order_relaxed);
    // Checked before the capacity, so a duplicate name gets TE_INVALID even when the table is
    // full.
    if (name_taken(vars, n, v->mdv_name))
        return TE_INVALID;
    if (n == max_vars)
        return TE_NOSPACE;
    dbg_var &e = vars[n];
    memset(&e, 0, sizeof(e));
    strcpy(e.name, v->mdv_name);
    e.addr = static_cast<char *>(v->mdv_addr);
    e.size = v->mdv_size;
    e.writable = v->mdv_writable != 0;
    e.elem_size = v->mdv_elem_size;
    e.link_offset = v->mdv_link_offset;
    // Must stay after the field writes; raising the count earlier would show lookups a half-filled
    // slot.
    nvars.store(n + 1, std::memory_order_release);
    return TE_PASS;
}

status_t add_func_locked(const char *name, mcall_debug_adapter_fp *adapter)
{
    if (!name_ok(name, CF_FUNCNAME_LEN) || adapter == nullptr)
        return TE_INVALID;
    size_t n = nfuncs.load(std::memory_order_relaxed);
    if (name_taken(funcs, n, name))
        return TE_INVALID;
    if (n == max_funcs)
        return TE_NOSPACE;
    dbg_func &e = funcs[n];
    memset(&e, 0, sizeof(e));
    strcpy(e.name, name);
    e.adapter = adapter;
    nfuncs.store(n + 1, std::memory_order_release);
    return TE_PASS;
}

/* Test hooks that other parts of the system expect to be set this way. */
void add_defaults_locked()
{
    const mcall_debug_var_t defaults[] = {
        {"mcall_log_all", &mcall_log_all, sizeof(mcall_log_all), 1, 0, 0},
        {"inject_fail_opcode", &inject_fail_opcode, sizeof(inject_fail_opcode), 1, 0, 0},
        {"inject_fail_opcode_count", &inject_fail_opcode_count, sizeof(inject_fail_opcode_count), 1, 0, 0},
    };
    for (const mcall_debug_var_t &d : defaults)
        add_var_locked(&d);
    add_func_locked("startfunc_testfunc", startfunc_testfunc_adapter);
    // Set last, so that a thread skipping the lock in ensure_defaults finds the default entries
    // already counted.
    defaults_added.store(true, std::memory_order_release);
}

void ensure_defaults()
{
    if (defaults_added.load(std::memory_order_acquire))
        return;
    // Takes reg_lock itself, so it must be called before the caller locks it. The flag is tested
    // again inside, as another thread may have added the defaults during the wait.
    qor::mutex_guard g(&reg_lock);
    if (!defaults_added.load(std::memory_order_relaxed))
        add_defaults_locked();
}

} // namespace

const dbg_var *dbg_find_var(std::string_view name)
{
    ensure_defaults();
    size_t n = nvars.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; i++)
        if (name == vars[i].name)
            return &vars[i];
    return nullptr;
}

// The range must fit in a single entry; one that runs across two neighbouring variables is not
// found. Where entries overlap, the earliest registered match is returned.
const dbg_var *dbg_var_holding(const void *addr, qor_u64 len, bool is_write)
{
    ensure_defaults();
    size_t n = nvars.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; i++)
        if (dbg_in_object(vars[i], addr, len, is_write))
            return &vars[i];
    return nullptr;
}

const dbg_func *dbg_find_func(std::string_view name)
{
    ensure_defaults();
    size_t n = nfuncs.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; i++)
        if (name == funcs[i].name)
            return &funcs[i];
    return nullptr;
}

bool dbg_enabled(cluster_t *nodes)
{
    // When the calls are off, *nodes is left untouched. The acquire here pairs with the release in
    // mcall_debug_enable, so the mask read next is at least as new as the flag.
    if (!enabled.load(std::memory_order_acquire))
        return false;
    *nodes = enabled_nodes.load(std::memory_order_relaxed);
    return true;
}

extern "C" {

status_t mcall_debug_register_var(const mcall_debug_var_t *var)
{
    ensure_defaults();
    qor::mutex_guard g(&reg_lock);
    return var != nullptr ? add_var_locked(var) : TE_INVALID;
}

// Walks the rows up to the first empty name. A refused row does not stop the walk: later rows are
// still registered, and the first failure is returned.
status_t mcall_debug_register_mkdef(mkdef_t *table)
{
    status_t first = TE_PASS;
    for (mkdef_t *row = table; row != nullptr && row->mkd_name[0] != '\0'; row++) {
        if (row->mkd_addr == nullptr)
            continue;
        char name[MKD_NAME_LEN + 1];
        // The precision bounds the read to MKD_NAME_LEN bytes, so a name that fills its field
        // without a NUL is still copied correctly.
        snprintf(name, sizeof(name), "%.*s", (int)MKD_NAME_LEN, row->mkd_name);
        mcall_debug_var_t v = {
            name, row->mkd_addr, sizeof(*row->mkd_addr), row->mkd_setfunc != qor_mkvar_rdonly, 0, 0};
        status_t rc = mcall_debug_register_var(&v);
        if (rc != TE_PASS && first == TE_PASS)
            first = rc;
    }
    return first;
}

status_t mcall_debug_register_func(const char *name, mcall_debug_adapter_fp *adapter)
{
    ensure_defaults();
    qor::mutex_guard g(&reg_lock);
    return add_func_locked(name, adapter);
}

void mcall_debug_enable(cluster_t nodes)
{
    // An empty mask means this node alone: node id 3 gives 1 << 3 = 8.
    if (nodes == 0)
        nodes = (cluster_t)(1u << cluster_my_node_id());
    // The check is installed and the mask stored before the flag is raised, so a thread that sees
    // the calls enabled finds both in place.
    common_getsetval_set_check(mcall_debug_engine_check);
    enabled_nodes.store(nodes, std::memory_order_relaxed);
    enabled.store(true, std::memory_order_release);
}

void mcall_debug_seam_reset(void)
{
    qor::mutex_guard g(&reg_lock);
    enabled.store(false, std::memory_order_release);
    enabled_nodes.store(0, std::memory_order_relaxed);
    nvars.store(0, std::memory_order_release);
    nfuncs.store(0, std::memory_order_release);
    // Called directly because reg_lock is already held here, and ensure_defaults would skip the
    // work once defaults_added is set.
    add_defaults_locked();
}

} // extern "C"
