#!/usr/bin/env python3
"""Checks plx_registers.tbl and writes the switch monitor's register table.

Each data line: OFFSET KIND PORTS NAME.  The offset is a dword-aligned
offset below 4096, the kind 0, 1 or 2, the ports one of all, stations or
port0; the name is the rest of the line.  Exactly 282 rows.
"""
import argparse
import sys

ROWS = 282
PORTS = {"all": 0x3FF, "stations": 0x111, "port0": 0x001}


def parse(path):
    rows = []
    with open(path, encoding="ascii") as f:
        for no, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            parts = line.split(None, 3)
            if len(parts) != 4:
                sys.exit(f"{path}:{no}: want OFFSET KIND PORTS NAME")
            off, kind, ports, name = parts
            try:
                off = int(off, 16)
                kind = int(kind)
            except ValueError:
                sys.exit(f"{path}:{no}: offset or kind is no number")
            if off % 4 or off >= 4096:
                sys.exit(f"{path}:{no}: offset {off:#x} not a dword below 4096")
            if kind not in (0, 1, 2):
                sys.exit(f"{path}:{no}: kind {kind} not 0, 1 or 2")
            if ports not in PORTS:
                sys.exit(f"{path}:{no}: ports {ports!r} not one of {', '.join(PORTS)}")
            if '"' in name or "\\" in name:
                sys.exit(f"{path}:{no}: name holds a quote or backslash")
            rows.append((name, off, kind, PORTS[ports]))
    if len(rows) != ROWS:
        sys.exit(f"{path}: {len(rows)} rows, not {ROWS}")
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    rows = parse(a.data)
    out = ["// Generated from plx/plx_registers.tbl by gen_plx_registers.py.",
           '#include "hulmad_plx.h"', "",
           "extern \"C\" {", "",
           "const plx_register_t plx_register[PLX_NREG] = {"]
    for name, off, kind, mask in rows:
        out.append(f'    {{"{name}", 0x{off:03X}, {kind}, 0x{mask:03X}}},')
    out += ["};", "", "const int nplxreg = PLX_NREG;", "", "} // extern \"C\"", ""]
    with open(a.out, "w", encoding="ascii") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
