#!/usr/bin/env python3
"""Generates the node server's name tables from names.tbl.

Each section becomes a table sorted by byte order with its parallel value
list; a section with an enumeration also becomes a C enum.  The generator
fails the build, naming the file and line, on a duplicate name or value, a
name that is not lower-case letters, digits and '_', or a longest name
other than the section states.

usage: gen_names.py --data names.tbl --out DIR
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '../../../cmake/gen'))
import qorgen  # noqa: E402

NAME = re.compile(r'^[a-z][a-z0-9_]*$')


class Section:
    def __init__(self, src, key, invalid, longest, enum):
        self.src, self.key, self.invalid, self.longest, self.enum = src, key, invalid, longest, enum
        self.rows = []


def parse(path, problems):
    sections = []
    for src in qorgen.read_rows(path):
        text = src.text.strip()
        if text.startswith('['):
            m = re.match(r'^\[(\w+) invalid=(-?\d+) longest=(\d+)(?: enum=(\w+):(\w+):(\w+))?\]$', text)
            if not m:
                problems.add(src, 'bad section line')
                continue
            enum = (m.group(4), m.group(5), m.group(6)) if m.group(4) else None
            sections.append(Section(src, m.group(1), int(m.group(2)), int(m.group(3)), enum))
            continue
        w = text.split()
        if not sections or len(w) != 2 or not NAME.match(w[0]) or not re.match(r'^-?\d+$', w[1]):
            problems.add(src, 'expected "name value" inside a section')
            continue
        sections[-1].rows.append((src, w[0], int(w[1])))
    for s in sections:
        names, values = set(), set()
        for src, n, v in s.rows:
            if n in names:
                problems.add(src, 'duplicate name %s' % n)
            if v in values:
                problems.add(src, 'duplicate value %d' % v)
            if v == s.invalid or v == -1 and s.invalid != -1:
                problems.add(src, 'value %d collides with the invalid value' % v)
            names.add(n)
            values.add(v)
        longest = max((len(n) for _, n, _ in s.rows), default=0)
        if longest != s.longest:
            problems.add(s.src, 'longest name of %s is %d characters, not %d' % (s.key, longest, s.longest))
    return sections


def emit(sections, data):
    h = [qorgen.banner('gen_names.py', data), '#ifndef HULMAD_NAMES_GEN_H\n#define HULMAD_NAMES_GEN_H\n\n',
         '#ifdef __cplusplus\nextern "C" {\n#endif\n\n']
    c = [qorgen.banner('gen_names.py', data), '#include "hulmad_names.h"\n\n']
    for s in sections:
        rows = sorted(s.rows, key=lambda r: r[1].encode())
        up = s.key.upper()
        h.append('#define %s_NAME_CT %d\n#define %s_MAX_NAME_LEN %d\n#define %s_NOT_FOUND (%d)\n'
                 % (up, len(rows), up, s.longest, up, s.invalid))
        if s.enum:
            tname, prefix, inval = s.enum
            h.append('typedef enum %s {\n    %s%s = %d,\n' % (tname[:-2], prefix, inval, s.invalid))
            for _, n, v in sorted(s.rows, key=lambda r: r[2]):
                h.append('    %s%s = %d,\n' % (prefix, n.upper(), v))
            h.append('} %s;\n' % tname)
        h.append('extern const char *const %s_names[%d];\nextern const int %s_values[%d];\n\n'
                 % (s.key, len(rows), s.key, len(rows)))
        c.append('const char *const %s_names[%d] = {\n' % (s.key, len(rows)))
        c.extend('    %s,\n' % qorgen.cstr(n) for _, n, _ in rows)
        c.append('};\nconst int %s_values[%d] = {\n' % (s.key, len(rows)))
        c.extend('    %d,\n' % v for _, _, v in rows)
        c.append('};\n\n')
    h.append('#ifdef __cplusplus\n}\n#endif\n\n#endif\n')
    return ''.join(h), ''.join(c)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--data', required=True)
    ap.add_argument('--out', required=True)
    a = ap.parse_args()
    problems = qorgen.Problems()
    sections = parse(a.data, problems)

    def outputs():
        h, c = emit(sections, a.data)
        return [(os.path.join(a.out, 'include', 'hulmad_names_gen.h'), h),
                (os.path.join(a.out, 'hulmad_names_gen.cpp'), c)]
    return qorgen.finish(problems, 'gen_names.py', outputs)


if __name__ == '__main__':
    sys.exit(main())
