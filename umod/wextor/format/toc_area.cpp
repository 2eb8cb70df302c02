// Positions in the reserved area of a TOC disk: the base places for a
// chunklet size K and the log length by system series and image version.
#include "toc_format.h"

extern "C" uint64_t toc_base_place_blocks(uint64_t k_blocks)
{
    uint64_t first = TOC_AREA_TAIL_BLOCKS + TOC_BASE_A_BLOCK;
    return k_blocks > first ? (k_blocks - first) / 2 : 0;
}

extern "C" uint64_t toc_base_b_block(uint64_t k_blocks)
{
    return TOC_BASE_A_BLOCK + toc_base_place_blocks(k_blocks);
}

extern "C" uint32_t toc_log_len(int sys_series)
{
    return sys_series <= TOC_LOG_SMALL_SERIES ? TOC_LOG_LEN_SMALL : TOC_LOG_LEN_LARGE;
}

extern "C" uint64_t toc_log_read_len(uint32_t version, uint32_t log_used, int sys_series)
{
    if (version < TH_VER_CRC)
        return log_used;
    if (version <= 130)
        return TOC_LOG_LEN_LARGE;
    return toc_log_len(sys_series);
}
