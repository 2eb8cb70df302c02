#!/usr/bin/env python3
"""Event emitter generator.

Reads a program's emitter table (one row per event type it posts: the plain
form's severity and class, the cleared form's when it has one, the tier and
the buffer kind: heap, stack, caller, or "fixed N", a stack emitter whose
event is N bytes long) and the catalogue's definitions, and writes one typed
emitter per row, do_emit_<name>_event, whose parameters are the fields of
the type's definition in order:

  include/<name>.h   the emitters' prototypes
  <name>.cpp         the emitters, each a wrapper of the packing core of
                     em_emit.h

The catalogue is read and checked as gen_catalogue.py reads it.  A row is
refused when its type is unknown or not generated, when it has a cleared
form but the definition is not autofix-capable (FIXED), or when a stack
emitter would pack a string.  Every problem found is printed as
"file:line: message"; the exit status is 1 when there is any.
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'cmake', 'gen'))

import qorgen  # noqa: E402
from qorgen import Bad  # noqa: E402
from cat_parse import cells, ident  # noqa: E402
import gen_catalogue  # noqa: E402

# Tiers by name; the generated source asserts each value it uses.
TIERS = {
    'EVT_TIER_GENERAL': 0, 'EVT_TIER_HW_REPLACEMENT': 1, 'EVT_TIER_SECURITY': 2,
    'EVT_TIER_HW_CHECK': 3, 'EVT_TIER_SW_CHECK': 4, 'EVT_TIER_CAPACITY': 5,
    'EVT_TIER_THERMAL': 6, 'EVT_TIER_COREFILES': 8, 'EVT_TIER_SVC_INTERNAL': 9,
}
HW_TIERS = (1, 3)
SPN_SLOT = 16
BUFFERS = ('heap', 'stack', 'caller')

# Parameter types of the plain field kinds; an enumeration takes its type.
PARAM_TYPES = {
    'u8': 'unsigned', 'u16': 'unsigned', 'u32': 'unsigned', 's32': 'int',
    'u64': 'qor_u64', 'ptr': 'qor_u64', 'str': 'const char *',
}
# Names a parameter may not take: C keywords and the emitter's own.
RESERVED = {'auto', 'break', 'case', 'char', 'class', 'const', 'continue', 'default', 'delete',
            'do', 'double', 'else', 'enum', 'extern', 'float', 'for', 'goto', 'if', 'int', 'long',
            'new', 'register', 'return', 'short', 'signed', 'sizeof', 'static', 'struct', 'switch',
            'template', 'this', 'typedef', 'union', 'unsigned', 'void', 'volatile', 'while',
            'evt', 'sz', 'args', '_autofix_alert'}


class Emitter:
    def __init__(self, src, enum, severity, classes, cleared, tier_name, buffer):
        self.src, self.enum = src, enum
        self.severity, self.classes = severity, classes
        self.cleared = cleared          # None or (severity, classes)
        self.tier_name, self.buffer = tier_name, buffer
        self.fixed = None               # the event's length of a fixed emitter
        m = re.fullmatch(r'fixed ([0-9]+)', buffer)
        if m:
            self.buffer, self.fixed = 'stack', int(m.group(1))
        self.tier = TIERS.get(tier_name, 0) if tier_name else 0
        self.d = None                   # the definition
        self.params = []                # (C type, name, field)


def parse_form(cell):
    m = re.fullmatch(r'`(EVT_SEV_[A-Z]+)`, (.+)', cell)
    if not m:
        raise Bad('expected "`severity`, `class` [+ `class`]", found %r' % cell)
    classes = [ident(c.strip(), r'EVT_[A-Z0-9_]+_CLASS') for c in m.group(2).split('+')]
    return m.group(1), classes


def parse_table(path, P):
    rows = []
    for s in qorgen.read_rows(path):
        try:
            c = cells(s.text)
            if len(c) != 5:
                raise Bad('expected 5 cells, found %d' % len(c))
            enum = ident(c[0], r'EVT_[A-Z0-9_]+')
            sev, classes = parse_form(c[1])
            cleared = None if c[2] == 'none' else parse_form(c[2])
            tier = None if c[3] == 'none' else ident(c[3], r'EVT_TIER_[A-Z_]+')
            if tier is not None and tier not in TIERS:
                raise Bad('unknown tier %s' % tier)
            if c[4] not in BUFFERS and not re.fullmatch(r'fixed [0-9]+', c[4]):
                raise Bad('buffer is one of %s or "fixed N", found %r' % (', '.join(BUFFERS), c[4]))
            rows.append(Emitter(s, enum, sev, classes, cleared, tier, c[4]))
        except Bad as e:
            P.add(s, str(e))
    return rows


def param_type(f, enums_by_kind):
    if f.word in PARAM_TYPES:
        return PARAM_TYPES[f.word]
    e = enums_by_kind[f.enum_kind]
    if not e.type_name:
        raise Bad('enumeration %s has no type of its own' % f.enum_kind)
    return e.type_name


def check(rows, C, unnamed, P):
    by_enum = {t.enum: t for t in C.types.values()}
    enums_by_kind = {e.kind: e for e in C.enums.values()}
    seen = {}
    for r in rows:
        if r.enum in seen:
            P.add(r.src, '%s already has an emitter at line %d' % (r.enum, seen[r.enum].lineno))
            continue
        seen[r.enum] = r.src
        t = by_enum.get(r.enum)
        if t is None:
            P.add(r.src, '%s is no event type of the catalogue' % r.enum)
            continue
        if not t.generated or t.num not in C.defs:
            P.add(r.src, '%s (%d) is not a generated type' % (r.enum, t.num))
            continue
        r.d = C.defs[t.num]
        if r.cleared and 'FIXED' not in r.d.flags:
            P.add(r.src, '%s has a cleared form but its definition is not autofix-capable' % r.enum)
        if r.buffer == 'stack' and any(f.word == 'str' for f in r.d.fields):
            P.add(r.src, '%s packs a string: a stack emitter needs a fixed length' % r.enum)
        for i, f in enumerate(r.d.fields, 1):
            name = f.name or unnamed % i
            if name in RESERVED:
                name += '_'
            try:
                r.params.append((param_type(f, enums_by_kind), name, f))
            except Bad as e:
                P.add(r.src, '%s: field f%d: %s' % (r.enum, i, e))
        if r.fixed is not None and (r.fixed < packed_len(r) or r.fixed > 768):
            P.add(r.src, '%s: fixed length %d outside %d to 768' % (r.enum, r.fixed, packed_len(r)))


# ----------------------------------------------------------------------------
# Output

def fn_name(r):
    return 'do_emit_%s_event' % r.d.name


def signature(r):
    ps = []
    if r.buffer == 'caller':
        ps += ['evt_t *evt', 'qor_u32 sz']
    if r.cleared:
        ps.append('int _autofix_alert')
    for ctype, name, _ in r.params:
        ps.append(ctype + name if ctype.endswith('*') else '%s %s' % (ctype, name))
    return 'int %s(%s)' % (fn_name(r), ', '.join(ps) or 'void')


def class_expr(classes):
    return ' + '.join(classes)


def packed_len(r):
    return 48 + 8 * len(r.params) + (SPN_SLOT if r.tier in HW_TIERS else 0)


def stack_len(r):
    return r.fixed if r.fixed is not None else packed_len(r)


def emit_header(rows, name, table):
    guard = re.sub(r'[^A-Z0-9]', '_', name.upper()) + '_H'
    lines = [qorgen.banner(__file__, table, '/*').rstrip('\n'), '#ifndef %s' % guard, '#define %s' % guard, '',
             '#include "em_emit.h"', '', '#ifdef __cplusplus', 'extern "C" {', '#endif', '']
    for r in rows:
        lines.append('/* type %d (%s), %s buffer */' % (r.d.num, r.enum, r.buffer))
        lines.append(signature(r) + ';')
    lines += ['', '#ifdef __cplusplus', '}', '#endif', '', '#endif /* %s */' % guard, '']
    return '\n'.join(lines)


def emit_source(rows, name, table):
    lines = [qorgen.banner(__file__, table).rstrip('\n'), '#include "%s.h"' % name, '']
    for t in sorted({r.tier_name for r in rows if r.tier_name}):
        lines.append('static_assert(%s == %d, "tier %s");' % (t, TIERS[t], t))
    lines += ['', 'namespace {', '']
    for r in rows:
        cl = r.cleared or (r.severity, r.classes)  # unused without a cleared form
        lines.append('constexpr em_emitter_t emitter_%s = {%s, %s, %s, %s, %s, %d};' % (
            r.d.name, r.enum, r.severity, class_expr(r.classes), cl[0], class_expr(cl[1]), r.tier))
    lines += ['', '} // namespace', '', 'extern "C" {', '']
    for r in rows:
        lines.append(signature(r))
        lines.append('{')
        n = len(r.params)
        if n:
            lines.append('    const em_arg_t args[%d] = {' % n)
            for ctype, pname, f in r.params:
                if f.word == 'str':
                    lines.append('        {CONVT_STRING, 0, %s},' % pname)
                elif f.word == 's32':
                    lines.append('        {%s, static_cast<qor_u64>(static_cast<int64_t>(%s)), nullptr},'
                                 % (f.convt, pname))
                else:
                    lines.append('        {%s, static_cast<qor_u64>(%s), nullptr},' % (f.convt, pname))
            lines.append('    };')
        argv = 'args, %d' % n if n else 'nullptr, 0'
        autofix = '_autofix_alert' if r.cleared else '0'
        if r.buffer == 'heap':
            lines.append('    return em_emit_heap(&emitter_%s, %s, %s);' % (r.d.name, autofix, argv))
        elif r.buffer == 'stack':
            lines.append('    union {')
            lines.append('        evt_t hdr;')
            lines.append('        qor_u8 bytes[%d];' % stack_len(r))
            lines.append('    } buf;')
            lines.append('    return em_emit_stack(&emitter_%s, %s, %s, &buf.hdr, sizeof buf.bytes);'
                         % (r.d.name, autofix, argv))
        else:
            lines.append('    return em_emit_caller(&emitter_%s, %s, %s, evt, sz);' % (r.d.name, autofix, argv))
        lines += ['}', '']
    lines += ['} // extern "C"', '']
    return '\n'.join(lines)


def main(argv):
    ap = argparse.ArgumentParser(description='Write the typed event emitters of an emitter table.')
    ap.add_argument('--data', required=True, help='folder of the catalogue tables')
    ap.add_argument('--overrides', required=True, help="the catalogue's project decisions file")
    ap.add_argument('--table', required=True, help='the emitter table')
    ap.add_argument('--name', required=True, help='stem of the outputs (include/NAME.h, NAME.cpp)')
    ap.add_argument('--out', help='output folder (required unless --check)')
    ap.add_argument('--check', action='store_true', help='check only, write nothing')
    a = ap.parse_args(argv)
    if not a.check and not a.out:
        ap.error('--out is required unless --check')
    if not re.fullmatch(r'[a-z][a-z0-9_]*', a.name):
        ap.error('--name must be a lower-case C identifier')
    C, P = gen_catalogue.load(a.data, a.overrides)
    if P:
        return P.report('catalogue')
    rows = parse_table(a.table, P)
    check(rows, C, C.unnamed_field, P)
    table = os.path.basename(a.table)
    return qorgen.finish(P, 'emitters', lambda: [] if a.check else [
        (os.path.join(a.out, 'include', a.name + '.h'), emit_header(rows, a.name, table)),
        (os.path.join(a.out, a.name + '.cpp'), emit_source(rows, a.name, table))])


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
