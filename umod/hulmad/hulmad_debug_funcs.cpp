/*
 * The daemon's functions that the debug call starts by name: the slab
 * report and the lock self-tests.
 */
#include "hulmad_debug_funcs.h"

#include <cstdint>

#include "hulmad_mutex_test.h"
#include "hulmad_slabwatch.h"
#include "qor_mcall_debug.h"

namespace {

// Lets the debug call reach functions that take and return int. The adapters share one signature:
// they narrow the first 64-bit argument word to int where the function takes one, and widen its
// result again. hulmad_debug_funcs_register must run before the names can be called.
int arg_int(const qor_u64 *a)
{
    return static_cast<int>(static_cast<int64_t>(a[0]));
}

qor_u64 result(int rc)
{
    // Sign-extended: -1 becomes 64 set bits, which read as a signed value is -1 again.
    return static_cast<qor_u64>(static_cast<int64_t>(rc));
}

qor_u64 call_slab_watch_start(const qor_u64 *a)
{
    return result(slabWatchStartfunc(arg_int(a)));
}
qor_u64 call_mutex_test(const qor_u64 *a)
{
    return result(mutex_test(arg_int(a)));
}
qor_u64 call_mutex_test_rw(const qor_u64 *a)
{
    return result(mutex_test_rw(arg_int(a)));
}
qor_u64 call_mutex_thrash(const qor_u64 *)
{
    return result(mutex_thrash());
}
qor_u64 call_mutex_test_others(const qor_u64 *a)
{
    return result(mutex_test_others(arg_int(a)));
}

struct debug_func {
    const char *name;
    mcall_debug_adapter_fp *adapter;
};

constexpr debug_func debug_funcs[] = {
    {"slabWatchStartfunc", call_slab_watch_start}, {"mutex_test", call_mutex_test},
    {"mutex_test_rw", call_mutex_test_rw},         {"mutex_thrash", call_mutex_thrash},
    {"mutex_test_others", call_mutex_test_others},
};

} // namespace

extern "C" void hulmad_debug_funcs_register(void)
{
    // The outcome is ignored, so a name that is refused does not keep the later ones out.
    for (const debug_func &f : debug_funcs)
        (void)mcall_debug_register_func(f.name, f.adapter);
}
