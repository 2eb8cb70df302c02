#!/usr/bin/env python3
"""TOC record catalogue generator.

Reads the record layouts of the family tables (disk.tbl, logical.tbl, ...)
and the type catalogue (types.tbl), checks that every layout is laid out
without unlisted gaps and ends at its stated size, that every type names a
record layout of that size with a tail that fits its rule, and that every key
field exists; then writes:

  include/toc_records_gen.h   packed structs under the layout names, their
                              version-free aliases, a static_assert on every
                              size and offset, the type numbers
  include/toc_rules_gen.h     per-type size, tail rule and key fields
                              (C++, used by the record walks and libqor)
  toc_catalogue_gen.cpp       the type table and the field descriptors
  test/toc_fields_gen.inc     per-field readers through the structs (tests)

Every problem is printed as "file:line: message" and fails the build.
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '../../../../cmake/gen'))
import qorgen  # noqa: E402

SCALARS = {  # type word: (C type, size, kind, signed)
    'u8': ('uint8_t', 1, 'TOC_FK_U8'), 'u16': ('uint16_t', 2, 'TOC_FK_U16'),
    'u32': ('uint32_t', 4, 'TOC_FK_U32'), 'u64': ('uint64_t', 8, 'TOC_FK_U64'),
    's16': ('int16_t', 2, 'TOC_FK_S16'), 's32': ('int32_t', 4, 'TOC_FK_S32'),
    's64': ('int64_t', 8, 'TOC_FK_S64'), 'char': ('char', 1, 'TOC_FK_CHAR'),
}
FORMS = {
    'dec': 'TOC_PF_DEC', 'signed': 'TOC_PF_SIGNED', 'hex': 'TOC_PF_HEX',
    'wwn': 'TOC_PF_WWN', 'octal': 'TOC_PF_OCTAL', 'ipv4': 'TOC_PF_IPV4',
    'uuid': 'TOC_PF_UUID', 'text': 'TOC_PF_TEXT', 'sbytes': 'TOC_PF_SBYTES',
    'secret': 'TOC_PF_SECRET', 'pad': 'TOC_PF_NONE',
}
TAIL_RULES = {'none': 'TOC_TAIL_NONE', 'len': 'TOC_TAIL_LEN', 'count': 'TOC_TAIL_COUNT',
              'bytes': 'TOC_TAIL_BYTES', 'text': 'TOC_TAIL_TEXT'}
TYPE_RE = re.compile(r'^(?P<base>\w+)(?::(?P<b0>\d+)-(?P<b1>\d+))?(?P<dims>(?:\[\d*\])*)$')


class Field:
    def __init__(self, src, off, name, base, dims, bits, tail, form):
        self.src, self.off, self.name, self.base = src, off, name, base
        self.dims, self.bits, self.tail, self.form = dims, bits, tail, form
        self.elem = None       # Layout of an element-typed field
        self.size = 0          # bytes of the field (a tail: one element)
        self.unit = 0          # bytes of one element


class Layout:
    def __init__(self, src, kind, name, size, packed):
        self.src, self.kind, self.name, self.size, self.packed = src, kind, name, size, packed
        self.fields = []

    @property
    def alias(self):
        return re.sub(r'_v\d+$', '', self.name) + '_t'

    def tail(self):
        return next((f for f in self.fields if f.tail), None)


def parse_layouts(paths, probs):
    layouts, order = {}, []
    for path in paths:
        cur = None
        for row in qorgen.read_rows(path):
            words = row.text.split()
            if words[0] in ('record', 'element'):
                if len(words) not in (3, 4) or (len(words) == 4 and words[3] != 'packed') \
                        or not words[2].isdigit():
                    probs.add(row, 'expected "%s NAME SIZE [packed]"' % words[0])
                    cur = None
                    continue
                if words[1] in layouts:
                    probs.add(row, 'layout %s defined twice (first at %s)' % (words[1], layouts[words[1]].src))
                cur = Layout(row, words[0], words[1], int(words[2]), len(words) == 4)
                layouts[cur.name] = cur
                order.append(cur)
                continue
            if cur is None:
                probs.add(row, 'field row outside a layout')
                continue
            tail = 'tail' in words[3:]
            rest = [w for w in words[3:] if w != 'tail']
            if len(words) < 3 or not words[0].isdigit() or len(rest) > 1:
                probs.add(row, 'expected "OFFSET NAME TYPE [tail] [FORM]"')
                continue
            m = TYPE_RE.match(words[2])
            if not m:
                probs.add(row, 'bad type %r' % words[2])
                continue
            dims = [d for d in re.findall(r'\[(\d*)\]', m.group('dims'))]
            if tail != (dims == ['']):
                probs.add(row, 'a tail is written T[] and marked "tail"')
                continue
            dims = [] if tail else [int(d) for d in dims]
            bits = (int(m.group('b0')), int(m.group('b1'))) if m.group('b0') else None
            form = rest[0] if rest else None
            if form is not None and form not in FORMS:
                probs.add(row, 'unknown print form %r' % form)
            name = words[1] if words[1] != '-' else 'qor_gap%s' % words[0]
            cur.fields.append(Field(row, int(words[0]), name, m.group('base'), dims, bits, tail,
                                    form or ('pad' if words[1] == '-' else None)))
    return layouts, order


def size_fields(layouts, probs):
    for lay in layouts.values():
        for f in lay.fields:
            if f.base in SCALARS:
                f.unit = SCALARS[f.base][1]
                if f.form is None:
                    f.form = 'text' if f.base == 'char' else ('signed' if f.base[0] == 's' else 'dec')
            elif f.base in layouts and layouts[f.base].kind == 'element':
                f.elem = layouts[f.base]
                f.unit = f.elem.size
                if f.form is not None:
                    probs.add(f.src, 'an element-typed field takes its forms from %s' % f.base)
                f.form = 'pad'
            else:
                probs.add(f.src, 'unknown type %s' % f.base)
                f.unit = 1
            if f.bits:
                b0, b1 = f.bits
                if f.base not in ('u8', 'u16', 'u32') or f.dims or b0 > b1 or b1 >= 8 * f.unit:
                    probs.add(f.src, 'bad bit field %s:%d-%d' % (f.base, b0, b1))
            n = 1
            for d in f.dims:
                n *= d
            f.size = f.unit * n


def check_layout(lay, probs):
    """Rows cover 0..size without gaps or overlaps; a tail starts at size."""
    pos = 0
    bit_unit = None   # (offset, base, next bit) of an open bit-field word
    for f in lay.fields:
        if f.tail:
            if f is not lay.fields[-1]:
                probs.add(f.src, 'the tail must be the last row')
            if f.off != lay.size:
                probs.add(f.src, 'tail at %d, but the fixed part is %d bytes' % (f.off, lay.size))
            continue
        if f.bits:
            if bit_unit and bit_unit[0] == f.off and bit_unit[1] == f.base:
                if f.bits[0] != bit_unit[2]:
                    probs.add(f.src, 'bit field starts at bit %d, expected %d' % (f.bits[0], bit_unit[2]))
                bit_unit = (f.off, f.base, f.bits[1] + 1)
                continue
            if f.bits[0] != 0:
                probs.add(f.src, 'a bit-field word starts at bit 0')
            bit_unit = (f.off, f.base, f.bits[1] + 1)
        else:
            bit_unit = None
        if f.off != pos:
            probs.add(f.src, '%s at %d: %s %d' % (f.name, f.off, 'gap from' if f.off > pos else 'overlaps up to', pos))
        pos = f.off + f.size
    if pos != lay.size:
        probs.add(lay.src, '%s: fields end at %d, the layout is %d bytes' % (lay.name, pos, lay.size))


class Type:
    def __init__(self, src, num, name, layout, size, tail, tail_field, keys):
        self.src, self.num, self.name, self.layout = src, num, name, layout
        self.size, self.tail, self.tail_field, self.keys = size, tail, tail_field, keys


def parse_types(path, layouts, probs):
    types = {}
    names = {}
    for row in qorgen.read_rows(path):
        w = row.text.split()
        if len(w) != 6 or not w[0].isdigit() or not w[3].isdigit():
            probs.add(row, 'expected "TYPE NAME LAYOUT SIZE TAIL KEYS"')
            continue
        num = int(w[0])
        if not 1 <= num <= 49:
            probs.add(row, 'type %d outside 1 to 49' % num)
        if num in types:
            probs.add(row, 'type %d listed twice' % num)
        if w[1] in names:
            probs.add(row, 'name %s listed twice' % w[1])
        names[w[1]] = num
        lay = layouts.get(w[2])
        if lay is None or lay.kind != 'record':
            probs.add(row, 'no record layout %s' % w[2])
            continue
        size = int(w[3])
        if size != lay.size:
            probs.add(row, '%s is %d bytes in its table, %d here' % (lay.name, lay.size, size))
        rule, _, tfield = w[4].partition(':')
        if rule not in TAIL_RULES or (rule in ('count', 'bytes')) != bool(tfield):
            probs.add(row, 'bad tail rule %s' % w[4])
            continue
        tail = lay.tail()
        if (rule == 'none') != (tail is None):
            probs.add(row, 'tail rule %s but %s %s a tail' % (rule, lay.name, 'has' if tail else 'has no'))
        if rule == 'text' and tail is not None and tail.base != 'char':
            probs.add(row, 'a text tail is char[]')
        if rule == 'bytes' and tail is not None and tail.unit != 1:
            probs.add(row, 'a bytes tail is u8[] or char[]')
        tf = None
        if tfield:
            tf = next((f for f in lay.fields if f.name == tfield and not f.tail), None)
            if tf is None or tf.base not in SCALARS or tf.dims or tf.bits or tf.base == 'char':
                probs.add(row, 'tail count field %s is no integer field of %s' % (tfield, lay.name))
                tf = None
        keys = []
        if w[5] != '-':
            for k in w[5].split(','):
                if k == '0':
                    keys.append(None)
                    continue
                kf = next((f for f in lay.fields if f.name == k and not f.tail), None)
                if kf is None or kf.bits or kf.elem or (kf.dims and kf.base not in ('u8', 'char')):
                    probs.add(row, 'key %s is no integer or byte field of %s' % (k, lay.name))
                    continue
                keys.append(kf)
            if len(w[5].split(',')) > 3:
                probs.add(row, 'at most three key words')
        types[num] = Type(row, num, w[1], lay, size, rule, tf, keys)
    return types


# ----------------------------------------------------------------------------
# Output

def c_decl(f):
    if f.elem:
        ctype = f.elem.name
    else:
        ctype = SCALARS[f.base][0]
        if f.base == 'u8' and f.form == 'text':
            ctype = 'uint8_t'
    dims = '[]' if f.tail else ''.join('[%d]' % d for d in f.dims)
    if f.bits:
        return '%s %s : %d;' % (ctype, f.name, f.bits[1] - f.bits[0] + 1)
    return '%s %s%s;' % (ctype, f.name, dims)


def emit_struct(lay, out):
    out.append('/* %s: %d bytes (%s). */' % (lay.name, lay.size, os.path.basename(lay.src.path)))
    out.append('typedef struct __attribute__((packed)) %s {' % lay.name)
    fields = lay.fields
    for i, f in enumerate(fields):
        out.append('    %s' % c_decl(f))
        if f.bits:
            nxt = fields[i + 1] if i + 1 < len(fields) else None
            last = not (nxt and nxt.bits and nxt.off == f.off)
            if last and f.bits[1] + 1 < 8 * f.unit:
                out.append('    %s : %d; /* rest of the word */' % (SCALARS[f.base][0], 8 * f.unit - f.bits[1] - 1))
    out.append('} %s;' % lay.name)
    out.append('typedef %s %s;' % (lay.name, lay.alias))
    out.append('TOC_STATIC_ASSERT(sizeof(%s) == %d, "%s size");' % (lay.name, lay.size, lay.name))
    for f in fields:
        if not f.bits:
            out.append('TOC_STATIC_ASSERT(offsetof(%s, %s) == %d, "%s.%s");' % (lay.name, f.name, f.off, lay.name, f.name))
    out.append('')


def gen_header(src_desc, order, types):
    out = [qorgen.banner(__file__, src_desc, '/*'),
           '#ifndef TOC_RECORDS_GEN_H', '#define TOC_RECORDS_GEN_H', '',
           '#include <stddef.h>', '#include <stdint.h>', '',
           '#ifdef __cplusplus', '#define TOC_STATIC_ASSERT(c, m) static_assert(c, m)',
           'extern "C" {', '#else', '#define TOC_STATIC_ASSERT(c, m) _Static_assert(c, m)', '#endif', '']
    out.append('/* Record type numbers. */')
    for num in sorted(types):
        out.append('#define %-20s %d' % (types[num].name, num))
    out.append('#define %-20s %d' % ('LAST_TYPE', 50))
    out.append('')
    for lay in [l for l in order if l.kind == 'element'] + [l for l in order if l.kind == 'record']:
        emit_struct(lay, out)
    out += ['#ifdef __cplusplus', '}', '#endif', '#endif', '']
    return '\n'.join(out)


def key_desc(k):
    if k is None:
        return '{0, 0}'
    return '{%d, %d}' % (k.off, min(k.size if k.dims else k.unit, 4))


def gen_rules(src_desc, types):
    out = [qorgen.banner(__file__, src_desc), '#ifndef TOC_RULES_GEN_H', '#define TOC_RULES_GEN_H', '',
           '#include <array>', '#include "toc_rules.h"', '',
           'inline constexpr std::array<toc_type_rule, LAST_TYPE> toc_type_rules = {{']
    for num in range(50):
        t = types.get(num)
        if t is None:
            out.append('    {}, /* %d */' % num)
            continue
        tail = t.layout.tail()
        tf = t.tail_field
        keys = ', '.join(key_desc(k) for k in t.keys) or ''
        out.append('    {true, %d, %s, %d, %d, %d, %s, %d, {{%s}}}, /* %d %s */' % (
            t.size, TAIL_RULES[t.tail], tail.unit if tail else 0,
            tf.off if tf else 0, tf.unit if tf else 0,
            'true' if tf and tf.base[0] == 's' else 'false', len(t.keys), keys, num, t.name))
    out += ['}};', '', '#endif', '']
    return '\n'.join(out)


def field_row(f):
    bits = f.bits or (0, -1)
    dims = (f.dims + [0, 0])[:2]
    return '    {"%s", %d, %d, %s, %s, %d, %d, {%d, %d}, %s},' % (
        f.name, f.off, f.unit, 'TOC_FK_STRUCT' if f.elem else SCALARS[f.base][2],
        FORMS[f.form], bits[0], bits[1] - bits[0] + 1, dims[0], dims[1],
        '&toc_layout_%s' % f.elem.name if f.elem else 'nullptr')


def gen_catalogue(src_desc, order, types):
    out = [qorgen.banner(__file__, src_desc),
           '// The type table and the field descriptors of every record layout.',
           '#include "toc_catalogue.h"', '']
    elems = [l for l in order if l.kind == 'element']
    for lay in elems + [l for l in order if l.kind == 'record']:
        out.append('static const toc_field_desc_t toc_fields_%s[] = {' % lay.name)
        for f in lay.fields:
            out.append(field_row(f))
        out.append('};')
        tail = lay.tail()
        nfixed = len(lay.fields) - (1 if tail else 0)
        out.append('extern "C" const toc_layout_desc_t toc_layout_%s;' % lay.name)
        out.append('const toc_layout_desc_t toc_layout_%s = {"%s", %d, %d, toc_fields_%s, %s};' % (
            lay.name, lay.name, lay.size, nfixed, lay.name,
            '&toc_fields_%s[%d]' % (lay.name, nfixed) if tail else 'nullptr'))
        out.append('')
    out.append('extern "C" const toc_type_desc_t toc_types[LAST_TYPE] = {')
    for num in range(50):
        t = types.get(num)
        if t is None:
            out.append('    {%d, nullptr, nullptr},' % num)
        else:
            out.append('    {%d, "%s", &toc_layout_%s},' % (num, t.name, t.layout.name))
    out += ['};', '']
    return '\n'.join(out)


def reader_paths(lay, prefix, off):
    """(C expression, byte offset, field) of every scalar reachable in lay."""
    for f in lay.fields:
        if f.tail or f.form == 'pad' and not f.elem:
            continue
        if f.elem:
            idxs = [0] if not f.dims else sorted({0, f.dims[0] - 1})
            for i in idxs:
                sub = '%s%s%s' % (prefix, f.name, '[%d]' % i if f.dims else '')
                yield from reader_paths(f.elem, sub + '.', off + f.off + i * f.unit)
        elif not f.dims:
            yield ('%s%s' % (prefix, f.name), off + f.off, f)


def gen_test_fields(src_desc, order, types):
    out = [qorgen.banner(__file__, src_desc),
           '// Rows {type, field path, offset, size, first bit, bit count, signed, reader}:',
           '// every scalar field of every type, read through its struct member.']
    for num in sorted(types):
        t = types[num]
        for expr, off, f in reader_paths(t.layout, '', 0):
            bits = f.bits or (0, 8 * f.unit - 1)
            out.append('{%d, "%s", %d, %d, %d, %d, %s, [](const void *p) -> uint64_t {'
                       ' %s r; memcpy(&r, p, sizeof r); return static_cast<uint64_t>(r.%s); }},' % (
                           num, expr, off, f.unit, bits[0], bits[1] - bits[0] + 1,
                           'true' if f.base[0] == 's' else 'false', t.layout.name, expr))
    out.append('')
    return '\n'.join(out)


def gen_printers(src_desc, types):
    """One describe printer per record type, each the table walk of its type."""
    head = [qorgen.banner(__file__, src_desc, '/*'),
            '/* The describe printers, one per record type: print_<TYPE NAME>(record, tm_len). */',
            '#ifndef TOC_PRINTERS_GEN_H', '#define TOC_PRINTERS_GEN_H', '', '#include <stdint.h>', '',
            '#ifdef __cplusplus', 'extern "C" {', '#endif']
    body = [qorgen.banner(__file__, src_desc),
            '// Each printer walks its type\'s descriptors (toc_describe_record).',
            '#include "toc_describe.h"', '#include "toc_printers_gen.h"', '']
    for num in sorted(types):
        name = types[num].name
        head.append('void print_%s(const void *record, uint32_t len);' % name)
        body.append('extern "C" void print_%s(const void *record, uint32_t len) '
                    '{ toc_describe_record(%d, record, len); }' % (name, num))
    head += ['', '/* The printer of a type; NULL for types without one. */',
             'typedef void (*toc_type_printer_t)(const void *record, uint32_t len);',
             'toc_type_printer_t toc_type_printer(unsigned type);',
             '', '#ifdef __cplusplus', '}', '#endif', '#endif', '']
    body += ['', 'extern "C" toc_type_printer_t toc_type_printer(unsigned type)', '{',
             '    switch (type) {']
    for num in sorted(types):
        body.append('    case %d: return print_%s;' % (num, types[num].name))
    body += ['    default: return nullptr;', '    }', '}', '']
    return '\n'.join(head), '\n'.join(body)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--data', required=True, help='folder of the .tbl files')
    ap.add_argument('--out', required=True)
    args = ap.parse_args()
    probs = qorgen.Problems()
    fam = sorted(os.path.join(args.data, f) for f in os.listdir(args.data)
                 if f.endswith('.tbl') and f != 'types.tbl')
    layouts, order = parse_layouts(fam, probs)
    size_fields(layouts, probs)
    for lay in order:
        check_layout(lay, probs)
    types = parse_types(os.path.join(args.data, 'types.tbl'), layouts, probs)
    for lay in order:
        if lay.kind == 'record' and not any(t.layout is lay for t in types.values()):
            probs.add(lay.src, 'record layout %s has no type' % lay.name)
    return qorgen.finish(probs, 'gen_records', lambda: outputs(args.out, order, types))


def outputs(out, order, types):
    """Each generated file: its path below out and its text."""
    src = 'the record tables'
    ph, pc = gen_printers(src, types)
    texts = {'include/toc_records_gen.h': gen_header(src, order, types),
             'include/toc_rules_gen.h': gen_rules(src, types),
             'toc_catalogue_gen.cpp': gen_catalogue(src, order, types),
             'test/toc_fields_gen.inc': gen_test_fields(src, order, types),
             'include/toc_printers_gen.h': ph,
             'toc_printers_gen.cpp': pc}
    return [(os.path.join(out, rel), text) for rel, text in texts.items()]


if __name__ == '__main__':
    sys.exit(main())
