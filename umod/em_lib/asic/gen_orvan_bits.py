#!/usr/bin/env python3
"""Build the bit-name tables and decode lists of the ASIC error registers.

  gen_orvan_bits.py <orvan_bits.tbl> <orvan_bits.cpp>

Each table gets 32 names, bit 0 first, each with its trailing blanks;
ranges are expanded and every table is checked for exactly 32 names.  A
decode list names tables (or "-" for an unused kind).  Problems are
reported with their file and line and fail the build.
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'cmake', 'gen'))
import qorgen  # noqa: E402

BITS = 32
IDENT = re.compile(r'[A-Za-z_][A-Za-z0-9_]*$')
TOKEN = re.compile(r'"[^"]*"|\(2\)|[^\s,]+')
NUMBERED = re.compile(r'(.*?)(\d+)$')


def expand(first, last):
    """The names of the range first..last, which share their stem."""
    a, b = NUMBERED.match(first), NUMBERED.match(last)
    if not a or not b or a.group(1) != b.group(1):
        raise qorgen.Bad('bad range %s to %s' % (first, last))
    lo, hi = int(a.group(2)), int(b.group(2))
    if lo >= hi:
        raise qorgen.Bad('empty range %s to %s' % (first, last))
    return ['%s%d' % (a.group(1), n) for n in range(lo, hi + 1)]


def parse_names(text):
    """The names of a table's text, each with its trailing blanks."""
    words = TOKEN.findall(text)
    out = []  # [name, blanks]
    i = 0
    while i < len(words):
        w = words[i]
        if w == '(2)':
            raise qorgen.Bad('"(2)" follows no name')
        if w.startswith('"'):
            names = [qorgen.c_unquote(w)]
            i += 1
        elif i + 2 < len(words) and words[i + 1] == 'to':
            names = expand(w, words[i + 2])
            i += 3
        else:
            names = [w]
            i += 1
        blanks = 1
        if i < len(words) and words[i] == '(2)':
            blanks = 2
            i += 1
        out += [[n, blanks] for n in names]
    return out


def parse(path, P):
    tables, lists, order = {}, {}, []
    for s in qorgen.read_rows(path):
        kind, _, rest = s.text.strip().partition(' ')
        try:
            if kind == 'table':
                name, names = parse_table(rest, tables)
                check_name(name, tables, lists)
                if len(names) != BITS:
                    raise qorgen.Bad('%s has %d names, expected %d' % (name, len(names), BITS))
                tables[name] = names
                order.append(name)
            elif kind == 'list':
                name, _, body = rest.partition(':')
                name = name.strip()
                check_name(name, tables, lists)
                entries = body.split()
                for e in entries:
                    if e != '-' and e not in tables:
                        raise qorgen.Bad('%s names no table' % e)
                if not entries:
                    raise qorgen.Bad('%s is empty' % name)
                lists[name] = entries
            else:
                raise qorgen.Bad('expected "table" or "list", found %r' % kind)
        except qorgen.Bad as e:
            P.add(s, str(e))
    return tables, lists, order


def check_name(name, tables, lists):
    if not IDENT.match(name):
        raise qorgen.Bad('bad name %r' % name)
    if name in tables or name in lists:
        raise qorgen.Bad('%s given twice' % name)


def parse_table(rest, tables):
    if ':' in rest.split('=')[0]:
        name, _, body = rest.partition(':')
        return name.strip(), [n + ' ' * b for n, b in parse_names(body)]
    name, _, body = rest.partition('=')
    other, _, changes = body.strip().partition(' with ')
    other = other.strip()
    if other not in tables:
        raise qorgen.Bad('%s names no earlier table' % other)
    names = list(tables[other])
    for change in filter(None, (c.strip() for c in changes.split(','))):
        bit, _, new = change.partition(' ')
        if not bit.isdigit() or int(bit) >= BITS or not new.strip():
            raise qorgen.Bad('bad change %r' % change)
        names[int(bit)] = new.strip() + ' '
    return name.strip(), names


def emit(src, tables, lists, order):
    out = [qorgen.banner(__file__, src).rstrip('\n'),
           '// Bit names of the ASIC error registers and the decode lists.',
           '#include "em_orvan.h"', '', 'extern "C" {', '']
    for name in order:
        out.append('const char *const %s[ORVAN_REG_BITS] = {' % name)
        out += ['    %s,' % qorgen.cstr(n) for n in tables[name]]
        out += ['};', '']
    for name, entries in lists.items():
        out.append('const orvan_decode_t %s[%d] = {%s};' % (
            name, len(entries), ', '.join('nullptr' if e == '-' else e for e in entries)))
    out += ['', '} // extern "C"', '']
    return '\n'.join(out)


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    P = qorgen.Problems()
    tables, lists, order = parse(argv[1], P)
    return qorgen.finish(P, argv[1], lambda: [(argv[2], emit(argv[1], tables, lists, order))])


if __name__ == '__main__':
    sys.exit(main(sys.argv))
