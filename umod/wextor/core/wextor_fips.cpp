// The key service's MC_FIPS_NODEUNLOCKED call, which the fresh start and
// the clearing of a joiner's power-fail save ask: the function code goes
// into the last word of the call and the nodes' mask comes back in it.
#include "wextor_fips.h"

#include <cstring>

namespace {

constexpr qor_u32 mc_fips_nodeunlocked = 715;
constexpr size_t fips_call_size = 1152;
constexpr size_t fips_word_off = 1148;

} // namespace

extern "C" {

mcall_t *wextor_fips_call_alloc(void)
{
    return static_cast<mcall_t *>(mcall_alloc(mc_fips_nodeunlocked, fips_call_size));
}

status_t wextor_fips_nodeunlocked(mcall_t **call, qor_u32 fc, qor_u32 *mask)
{
    memcpy(reinterpret_cast<char *>(*call) + fips_word_off, &fc, sizeof(fc));
    status_t st = qorcall(call);
    memcpy(mask, reinterpret_cast<char *>(*call) + fips_word_off, sizeof(*mask));
    return st;
}

} // extern "C"
