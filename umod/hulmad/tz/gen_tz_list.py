#!/usr/bin/env python3
"""Makes the time-zone list of call 465 from tz_list.txt.

Checks: every name lies under one of the 16 regions, the regions come in
their fixed order with no region split, names are at most 32 characters
and unique, and there are 538 of them; the list is the region name and its
names for each region, one empty slot between groups and two at the end
(571 slots).  Every problem is reported, naming the file and line, and
fails the build."""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '../../../cmake/gen'))
import qorgen  # noqa: E402

REGIONS = ["Africa", "America", "Antarctica", "Arctic", "Asia", "Atlantic", "Australia", "Brazil",
           "Canada", "Chile", "Etc", "Europe", "Indian", "Mexico", "Pacific", "US"]
NAMES = 538
SLOTS = 571
NAME_MAX = 32


def read_names(path, problems):
    names = []
    seen = set()
    for row in qorgen.read_rows(path):
        where = str(row)
        name = row.text.strip()
        if len(name) > NAME_MAX:
            problems.add(where, f"{name!r} is longer than {NAME_MAX} characters")
        elif '"' in name or "\\" in name:
            problems.add(where, f"{name!r} holds a quote or backslash")
        elif name.split("/", 1)[0] not in REGIONS or "/" not in name:
            problems.add(where, f"{name!r} is under no region of the list")
        elif name in seen:
            problems.add(where, f"{name!r} is listed twice")
        else:
            seen.add(name)
            names.append((where, name))
    if len(names) != NAMES and not problems:
        problems.add(path, f"{len(names)} names, not {NAMES}")
    return names


def slots_of(path, names, problems):
    groups = {}
    order = []
    for where, name in names:
        region = name.split("/", 1)[0]
        if order and order[-1] != region and region in groups:
            problems.add(where, f"region {region} is split")
        if not order or order[-1] != region:
            order.append(region)
            groups.setdefault(region, [])
        groups[region].append(name)
    if order != REGIONS and not problems:
        problems.add(path, "regions missing or out of order: " + ", ".join(order))
    slots = []
    for i, region in enumerate(REGIONS):
        if i:
            slots.append("")
        slots.append(region)
        slots.extend(groups.get(region, []))
    slots += ["", ""]
    if len(slots) != SLOTS and not problems:
        problems.add(path, f"{len(slots)} slots, not {SLOTS}")
    return slots


def emit(data, slots):
    out = [qorgen.banner("gen_tz_list.py", data), '#include "hulmad_mcall.h"\n\n',
           'extern "C" {\n\nconst char *const tz_list[TZ_LIST_COUNT] = {\n']
    out.extend(f'    "{s}",\n' for s in slots)
    out.append('};\n\nconst int tz_list_count = TZ_LIST_COUNT;\n\n}  // extern "C"\n')
    return "".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    problems = qorgen.Problems()
    slots = slots_of(a.data, read_names(a.data, problems), problems)
    return qorgen.finish(problems, "gen_tz_list.py", lambda: [(a.out, emit(a.data, slots))])


if __name__ == "__main__":
    sys.exit(main())
