#!/usr/bin/env python3
"""CRC-32 test vectors from Python's zlib.crc32, an implementation that is
independent of the code under test.  Each row is {seed, size, crc} over the
bytes of xorshift32 from the seed (the low byte of each step); the test
makes the same bytes and compares.  Usage: gen_crc_vectors.py OUT"""
import os
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '../../cmake/gen'))
import qorgen  # noqa: E402

SIZES = [0, 1, 2, 3, 4, 7, 8, 15, 16, 95, 96, 255, 256, 511, 512, 513, 4095, 4096,
         65535, 65536, 65537, 1048575, 1048576]


def xorshift_bytes(seed, n):
    x = seed
    out = bytearray(n)
    for i in range(n):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out[i] = x & 0xFF
    return bytes(out)


def main():
    rows = []
    for i, n in enumerate(SIZES):
        seed = (0x9E3779B9 * (i + 1)) & 0xFFFFFFFF or 1
        rows.append('{0x%08xu, %du, 0x%08xu},' % (seed, n, zlib.crc32(xorshift_bytes(seed, n))))
    text = qorgen.banner(__file__, 'zlib.crc32') + '\n'.join(rows) + '\n'
    qorgen.write_if_changed(sys.argv[1], text)
    return 0


if __name__ == '__main__':
    sys.exit(main())
