// The TOC's forms of kernel states, the disks' block size and two bit-mask
// helpers.
#include "qor_toc.h"

extern "C" int get_toc_state(int chunklet_state)
{
    switch (chunklet_state) {
    case cs_passthru: return cs_normal;
    case cs_logging:
    case cs_playback: return cs_failed;
    case cs_pinned_playback: return cs_pinned;
    default: return chunklet_state;
    }
}

extern "C" int map_toc_ldstate(int rset_state)
{
    return rset_state == rs_playback ? rs_pinned : rset_state;
}

extern "C" uint32_t dif_capability_init(void)
{
    return DBLK_UNTAGGED_SZ;
}

extern "C" int qor_hibit(uint64_t mask)
{
    return mask == 0 ? 0 : 64 - __builtin_clzll(mask);
}

extern "C" int qor_one_bits(uint64_t mask)
{
    return __builtin_popcountll(mask);
}
