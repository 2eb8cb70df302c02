/*
 * Integer helpers and the size-to-chunklet arithmetic of logical disks.
 * A shape that holds no data (a set no larger than its fault tolerance,
 * or a chunklet rounded down to no blocks by its stripe) answers -1 for
 * both results, as an unknown size does, instead of dividing by zero.
 */
#include "qor_raid.h"
#include "qor_util.h"

namespace {

constexpr int blocks_per_mb = 2048;   /* 512-byte blocks */
constexpr int raid_type_striped = 23; /* chunklets rounded down by the layout's stripe */

} // namespace

extern "C" {

int ismultipleof(int x, int y)
{
    return x % y == 0;
}

int prevmultipleof(int x, int y)
{
    return (x / y) * y;
}

int nextmultipleof(int x, int y)
{
    return ismultipleof(x, y) ? x : (x / y + 1) * y;
}

qor_u32 get_gcd(qor_u32 x, qor_u32 y)
{
    qor_u32 big = x > y ? x : y, small = x > y ? y : x;
    while (small != 0) {
        qor_u32 r = big % small;
        big = small;
        small = r;
    }
    return big;
}

void sz_toch(int szmb, int type, int setsize, int fault_tol, qor_u16 layout_code, qor_u32 step_size,
             int *out_nbch, int *out_nbset, int disk_chunksize_in_mb)
{
    *out_nbch = -1;
    *out_nbset = -1;
    if (szmb == -1 || setsize <= fault_tol)
        return;
    qor_u64 chunk_blocks = (qor_u64)disk_chunksize_in_mb * blocks_per_mb;
    if (type == raid_type_striped)
        chunk_blocks = wrn_chunklet_blocks(layout_code, step_size, (qor_u32)chunk_blocks);
    qor_u64 set_blocks = chunk_blocks * (qor_u64)(setsize - fault_tol);
    if (set_blocks == 0)
        return;
    qor_u64 size_blocks = (qor_u64)szmb * blocks_per_mb;
    qor_u64 nbset = (size_blocks + set_blocks - 1) / set_blocks;
    *out_nbset = (int)nbset;
    *out_nbch = (int)(nbset * (qor_u64)setsize);
}

} // extern "C"
