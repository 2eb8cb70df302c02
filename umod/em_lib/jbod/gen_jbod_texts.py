#!/usr/bin/env python3
"""Generates the value tables of the enclosure-log decoders.

Reads jbod_texts.tbl (its header says the forms) and writes jbod_texts.h
and jbod_texts.cpp.  Plain, grid and flagged tables become constant
arrays; a format table becomes a row function whose every row is one
literal printf call, so the compiler checks each format against its
arguments.  A table that breaks a rule fails the build with file:line.
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '../../../cmake/gen'))
import qorgen  # noqa: E402

NAME_RE = re.compile(r'[a-z][a-z0-9_]*$')
INT_CONVS = set('diouxXc')


class Table:
    def __init__(self, src, name, rows, form, arg):
        self.src, self.name, self.want, self.form, self.arg = src, name, rows, form, arg
        self.rows = []  # (src, value)


def literals(src, text):
    """The quoted texts of a row, in order."""
    try:
        parts = re.findall(r'"(?:[^"\\]|\\.)*"|\S+', text)
        return [qorgen.c_unquote(p) if p.startswith('"') else p for p in parts]
    except qorgen.Bad as e:
        raise qorgen.Bad(str(e))


def parse_params(text):
    out = []
    for p in text.split(','):
        p = p.strip()
        m = re.match(r'(int|const char \*)\s*([a-z_]+)$', p)
        if not m:
            raise qorgen.Bad('bad parameter %r (int NAME or const char *NAME)' % p)
        out.append((m.group(1), m.group(2)))
    return out


def read(path, P):
    tables = []
    cur = None
    for src in qorgen.read_rows(path):
        line = src.text.strip()
        if line.startswith('=='):
            words = line[2:].split(None, 3)
            try:
                if len(words) < 2 or not NAME_RE.match(words[0]) or not words[1].isdigit():
                    raise qorgen.Bad('expected "== name rows [form]"')
                form, arg = 'plain', None
                if len(words) >= 3:
                    form = words[2]
                    rest = words[3] if len(words) > 3 else ''
                    if form == 'grid':
                        if not rest.isdigit():
                            raise qorgen.Bad('grid needs its column count')
                        arg = int(rest)
                    elif form == 'format':
                        arg = parse_params(rest)
                    elif form != 'flagged' or rest:
                        raise qorgen.Bad('unknown form %r' % form)
                if any(t.name == words[0] for t in tables):
                    raise qorgen.Bad('table %s given twice' % words[0])
                cur = Table(src, words[0], int(words[1]), form, arg)
                tables.append(cur)
            except qorgen.Bad as e:
                P.add(src, str(e))
                cur = None
            continue
        if cur is None:
            P.add(src, 'row outside a table')
            continue
        try:
            cells = literals(src, line)
            if cur.form == 'grid':
                if len(cells) != cur.arg:
                    raise qorgen.Bad('%d texts, the grid has %d columns' % (len(cells), cur.arg))
                cur.rows.append((src, cells))
            elif cur.form == 'flagged':
                if len(cells) != 2 or cells[0] not in ('0', '1'):
                    raise qorgen.Bad('expected a flag 0 or 1 and a text')
                cur.rows.append((src, (int(cells[0]), cells[1])))
            else:
                if len(cells) != 1:
                    raise qorgen.Bad('expected one text')
                if cur.form == 'format':
                    convs = qorgen.conversions(cells[0])
                    if len(convs) > len(cur.arg):
                        raise qorgen.Bad('%d conversions, the table has %d parameters' %
                                         (len(convs), len(cur.arg)))
                    for m, (ptype, pname) in zip(convs, cur.arg):
                        if (m.group('conv') in INT_CONVS) != (ptype == 'int') or m.group('len'):
                            raise qorgen.Bad('conversion %s does not take %s %s' % (m.group(0), ptype, pname))
                cur.rows.append((src, cells[0]))
        except qorgen.Bad as e:
            P.add(src, str(e))
    for t in tables:
        if len(t.rows) != t.want:
            P.add(t.src, 'table %s has %d rows, stated %d' % (t.name, len(t.rows), t.want))
    return tables


def emit(tables, gen, source):
    h = [qorgen.banner(gen, source, '/*'),
         '/* Value tables of the enclosure-log decoders; the ROWS counts bound the',
         ' * clamped lookups. */',
         '#ifndef JBOD_TEXTS_H', '#define JBOD_TEXTS_H', '', '#include <stddef.h>', '',
         'typedef struct jbod_flag_text {', '    int flag;', '    const char *text;', '} jbod_flag_text_t;', '']
    c = [qorgen.banner(gen, source), '#include <stdio.h>', '', '#include "jbod_texts.h"', '']
    for t in tables:
        n = len(t.rows)
        h.append('#define JBOD_%s_ROWS %d' % (t.name.upper(), n))
        if t.form == 'plain':
            h.append('extern const char *const jbod_txt_%s[%d];' % (t.name, n))
            c.append('const char *const jbod_txt_%s[%d] = {' % (t.name, n))
            c += ['    %s,' % qorgen.cstr(v) for _, v in t.rows]
            c += ['};', '']
        elif t.form == 'grid':
            h.append('extern const char *const jbod_txt_%s[%d][%d];' % (t.name, n, t.arg))
            c.append('const char *const jbod_txt_%s[%d][%d] = {' % (t.name, n, t.arg))
            c += ['    {%s},' % ', '.join(qorgen.cstr(x) for x in v) for _, v in t.rows]
            c += ['};', '']
        elif t.form == 'flagged':
            h.append('extern const jbod_flag_text_t jbod_txt_%s[%d];' % (t.name, n))
            c.append('const jbod_flag_text_t jbod_txt_%s[%d] = {' % (t.name, n))
            c += ['    {%d, %s},' % (f, qorgen.cstr(v)) for _, (f, v) in t.rows]
            c += ['};', '']
        else:
            params = ', '.join('%s%s%s' % (pt, '' if pt.endswith('*') else ' ', pn) for pt, pn in t.arg)
            proto = 'int jbod_txt_%s(char *buf, size_t size, unsigned row, %s)' % (t.name, params)
            h.append('/* Row row (the last row past the end) formatted into buf. */')
            h.append(proto + ';')
            c += [proto, '{', '    switch (row < %d ? row : %d) {' % (n, n - 1)]
            for i, (_, v) in enumerate(t.rows):
                used = [pn for _, pn in t.arg[:len(qorgen.conversions(v))]]
                unused = [pn for _, pn in t.arg[len(used):]]
                c.append('    case %d:' % i)
                for pn in unused:
                    c.append('        (void)%s;' % pn)
                if used:
                    c.append('        return snprintf(buf, size, %s);' % ', '.join([qorgen.cstr(v)] + used))
                else:
                    c.append('        return snprintf(buf, size, "%%s", %s);' % qorgen.cstr(v))
            c += ['    default:', '        return -1;', '    }', '}', '']
        h.append('')
    h += ['#endif /* JBOD_TEXTS_H */', '']
    return '\n'.join(h), '\n'.join(c)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument('--data', required=True)
    ap.add_argument('--out', required=True)
    a = ap.parse_args()
    P = qorgen.Problems()
    tables = read(a.data, P)
    names = (os.path.join(a.out, 'jbod_texts.h'), os.path.join(a.out, 'jbod_texts.cpp'))
    return qorgen.finish(P, 'jbod_texts', lambda: zip(names, emit(tables, __file__, a.data)))


if __name__ == '__main__':
    sys.exit(main())
