#!/usr/bin/env python3
"""Build the constant code-to-text tables from their plain-text data files.

  gen_tables.py status <status_codes.txt> <out.cpp>
  gen_tables.py trace  <trace_events.txt> <out.cpp>
  gen_tables.py xlat   <tables.xlat> <out.cpp> <header.h>...
  gen_tables.py ioctl  <ioctl_cmds.txt> <out.cpp> <out.h>

Each mode checks its input (syntax, C string literals, duplicate codes where
codes must be unique) and stops with every fault found, each naming its
file and line, so that a bad edit of the data fails the build.  Texts are
emitted as the literals the data file spells.
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '../../../../cmake/gen'))
import qorgen  # noqa: E402

C_STRING = r'"(?:[^"\\\n]|\\.)*"'
TEXT = re.compile(r'(%s|NULL)' % C_STRING)
CODE = re.compile(r'-?(?:0[xX][0-9A-Fa-f]+|\d+)$')
IDENT = re.compile(r'[A-Za-z_][A-Za-z0-9_]*$')


def parse_texts(rest):
    """The text literals (or NULL) the rest of a row holds, each checked."""
    texts = []
    pos = 0
    while pos < len(rest):
        if rest[pos] in ' \t':
            pos += 1
            continue
        m = TEXT.match(rest, pos)
        if not m:
            raise qorgen.Bad('expected a C string literal or NULL at %r' % rest[pos:pos + 30])
        if m.group(1) != 'NULL':
            qorgen.c_unquote(m.group(1))
        texts.append(m.group(1))
        pos = m.end()
    return texts


def parse_code(token):
    if not CODE.match(token):
        raise qorgen.Bad('bad code %r' % token)
    return int(token, 0)


def banner(src, comment='//'):
    return qorgen.banner(__file__, src, comment)


def gen_status(path, problems):
    rows = []
    for src in qorgen.read_rows(path):
        try:
            m = re.match(r'(\S+)\s+([A-Z][A-Z0-9_]*)\s+(.*)$', src.text)
            if not m:
                raise qorgen.Bad('expected <code> <name> <description>')
            code = parse_code(m.group(1))
            desc = m.group(3).strip()
            if desc != '-':
                texts = parse_texts(desc)
                if len(texts) != 1 or texts[0] == 'NULL':
                    raise qorgen.Bad('expected one description or -')
                desc = texts[0]
            rows.append((code, m.group(2), desc))
        except qorgen.Bad as e:
            problems.add(src, e)
    out = [banner(path), '#include "qor_status.h"\n\n']
    for code, name, _ in rows:
        out.append('static_assert(%s == %d, "%s");\n' % (name, code, name))
    out.append('\nextern "C" const textxlat_t texlat[] = {\n')
    for code, name, desc in rows:
        if desc != '-':
            out.append('    {%d, "%-20s-- " %s},\n' % (code, name, desc))
    out.append('    {-1, "Unknown error code"},\n};\n\n')
    out.append('extern "C" const textxlat_t texlat_short[] = {\n')
    for code, name, _ in rows:
        out.append('    {%d, "%s"},\n' % (code, name))
    out.append('    {-1, "Unknown error code"},\n};\n')
    return ''.join(out)


def gen_trace(path, problems):
    rows = []
    seen = {}
    for src in qorgen.read_rows(path):
        try:
            parts = src.text.split()
            if len(parts) != 2 or not IDENT.match(parts[1]):
                raise qorgen.Bad('expected <code> <name>')
            code = parse_code(parts[0])
            if code <= 0:
                raise qorgen.Bad('code %d is reserved for the closing row' % code)
            if code in seen:
                raise qorgen.Bad('code %d already on line %d' % (code, seen[code]))
            seen[code] = src.lineno
            rows.append((code, parts[1]))
        except qorgen.Bad as e:
            problems.add(src, e)
    out = [banner(path), '#include "qor_trace_events.h"\n\n',
           'extern "C" const evtmap_t qor_event_tbl[] = {\n']
    for code, name in rows:
        out.append('    {%d, "%s"},\n' % (code, name))
    out.append('    {0, "unknown"},\n};\n\n')
    out.append('static_assert(sizeof(qor_event_tbl) / sizeof(qor_event_tbl[0]) == QOR_NUM_TRACE_EVENTS + 1,\n'
               '              "trace-event count");\n')
    return ''.join(out)


def parse_xlat(path, problems):
    """[(name, kind, [(code, texts)], default texts)] in file order."""
    tables = []
    cur = None
    names = set()
    last = None
    for src in qorgen.read_rows(path):
        last = src
        head, _, rest = src.text.strip().partition(' ')
        try:
            if head == 'table':
                if cur is not None:
                    problems.add(src, 'table %s has no default row' % cur[0])
                    cur = None
                m = re.match(r'([A-Za-z_][A-Za-z0-9_]*)\s+(textxlat|ext_textxlat)$', rest.strip())
                if not m:
                    raise qorgen.Bad('expected table <name> textxlat|ext_textxlat')
                if m.group(1) in names:
                    raise qorgen.Bad('table %s defined twice' % m.group(1))
                names.add(m.group(1))
                cur = (m.group(1), m.group(2), [])
                continue
            if cur is None:
                raise qorgen.Bad('row outside a table')
            ntexts = 2 if cur[1] == 'ext_textxlat' else 1
            texts = parse_texts(rest)
            if len(texts) != ntexts:
                raise qorgen.Bad('%s rows take %d text(s)' % (cur[1], ntexts))
            if head == 'default':
                tables.append((cur[0], cur[1], cur[2], texts))
                cur = None
                continue
            code = parse_code(head)
            if code == -1:
                raise qorgen.Bad('code -1 is the closing row; write it as default')
            cur[2].append((code, texts))
        except qorgen.Bad as e:
            problems.add(src, e)
    if cur is not None:
        problems.add(last if last else path, 'table %s has no default row' % cur[0])
    return tables


def c_text(text):
    return 'nullptr' if text == 'NULL' else text


def gen_xlat(path, headers, problems):
    out = [banner(path)]
    for h in headers:
        out.append('#include "%s"\n' % h)
    for name, kind, rows, default in parse_xlat(path, problems):
        out.append('\nextern "C" const %s_t %s[] = {\n' % (kind, name))
        for code, texts in rows:
            out.append('    {%d, %s},\n' % (code, ', '.join(map(c_text, texts))))
        out.append('    {-1, %s},\n};\n' % ', '.join(map(c_text, default)))
    return ''.join(out)


IOCTL_FIRST = 0xC0561234
IOCTL_COUNT = 593


def parse_ioctl(path, problems):
    """Command names in code order; line n is code IOCTL_FIRST + n."""
    names = []
    seen = {}
    for src in qorgen.read_rows(path):
        name = src.text.strip()
        if not re.match(r'[A-Z][A-Z0-9_]*$', name):
            problems.add(src, 'expected one command name')
            continue
        if name in seen:
            problems.add(src, '%s already on line %d' % (name, seen[name]))
            continue
        seen[name] = src.lineno
        names.append(name)
    if not problems and len(names) != IOCTL_COUNT:
        problems.add(path, '%d command names, expected %d' % (len(names), IOCTL_COUNT))
    return names


def gen_ioctl(path, header, problems):
    names = parse_ioctl(path, problems)
    guard = 'QOR_IOCTL_CMDS_H'
    h = [banner(path, '/*'),
         '/* Command codes of the control device: code = SYSTEM_IOCTL_OFFSET + 1 + n. */\n',
         '#ifndef %s\n#define %s\n\n' % (guard, guard),
         '#define SYSTEM_IOCTL_OFFSET 0xC0561233u\n',
         '#define QOR_IOCTL_FIRST     0x%Xu\n' % IOCTL_FIRST,
         '#define QOR_IOCTL_LAST      0x%Xu\n' % (IOCTL_FIRST + len(names) - 1),
         '#define QOR_IOCTL_COUNT     %d\n\n' % len(names),
         'enum ioctl_enum {\n']
    for n, name in enumerate(names):
        h.append('    %s = 0x%Xu,\n' % (name, IOCTL_FIRST + n))
    h.append('};\n\n#endif /* %s */\n' % guard)
    c = [banner(path), '#include "%s"\n' % os.path.basename(header),
         '#include "qor_ioctl.h"\n\n',
         'extern "C" const textxlat_t ioxlat[] = {\n']
    for name in names:
        c.append('    {%s, "%s"},\n' % (name, name))
    c.append('    {-1, "no ioctl translation"},\n};\n\n')
    c.append('static_assert(sizeof(ioxlat) / sizeof(ioxlat[0]) == QOR_IOCTL_COUNT + 1, "ioxlat rows");\n')
    return ''.join(c), ''.join(h)


def main(argv):
    if len(argv) < 4 or argv[1] not in ('status', 'trace', 'xlat', 'ioctl') or \
            (argv[1] == 'ioctl' and len(argv) != 5):
        sys.stderr.write(__doc__)
        return 2
    mode, src, dst = argv[1:4]
    problems = qorgen.Problems()
    outputs = {}
    try:
        if mode == 'status':
            outputs[dst] = gen_status(src, problems)
        elif mode == 'trace':
            outputs[dst] = gen_trace(src, problems)
        elif mode == 'ioctl':
            outputs[dst], outputs[argv[4]] = gen_ioctl(src, argv[4], problems)
        else:
            outputs[dst] = gen_xlat(src, argv[4:], problems)
    except OSError as e:
        problems.add(src, e)
    return qorgen.finish(problems, 'gen_tables.py', outputs.items)


if __name__ == '__main__':
    sys.exit(main(sys.argv))
