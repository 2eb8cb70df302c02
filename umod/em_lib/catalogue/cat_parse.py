"""Event catalogue tables: the argument-kind vocabulary, the records of
one table row each, and the parsers that turn the data files into them.

Every parser reads its file with qorgen.read_rows and reports a row it
cannot read to the Problems list with its file and line; the checks of
cat_check.py then judge the records against each other.
"""
import os
import re

import qorgen
from qorgen import Bad, read_rows

# ----------------------------------------------------------------------------
# Fixed vocabulary of the argument kinds.

BASE_CONVT = [
    ('CONVT_VOID', 0), ('CONVT_INT', 1), ('CONVT_FLOAT', 2), ('CONVT_DOUBLE', 3),
    ('CONVT_LONGDOUBLE', 4), ('CONVT_UINT8', 5), ('CONVT_SINT8', 6),
    ('CONVT_UINT16', 7), ('CONVT_SINT16', 8), ('CONVT_UINT32', 9),
    ('CONVT_SINT32', 10), ('CONVT_UINT64', 11), ('CONVT_SINT64', 12),
    ('CONVT_STRUCT', 13), ('CONVT_POINTER', 14), ('CONVT_STRING', 15),
]

# Field kind words of the definitions and their conversion codes.
FIELD_WORDS = {
    'u8': 'CONVT_UINT8', 'u16': 'CONVT_UINT16', 'u32': 'CONVT_UINT32',
    's32': 'CONVT_SINT32', 'u64': 'CONVT_UINT64', 'ptr': 'CONVT_POINTER',
    'str': 'CONVT_STRING',
}
ID_WORDS = ('u8', 'u16', 'u32', 's32', 'u64')

# Row roles of a type row and their defaults.
ROLES = {
    'text': 'evt_conv_fn', 'components': 'get_compinfo_fn',
    'short': 'short_conv_fn', 'XML': 'xml_conv_fn', 'compare': 'compare_evt_fn',
}
DEFAULT_FNS = {
    'evt_conv_fn': 'def_conv', 'short_conv_fn': 'def_short_conv',
    'xml_conv_fn': 'def_xml_conv', 'get_compinfo_fn': 'def_comp_info',
    'compare_evt_fn': 'def_evt_compare',
}
# Signature class of each row function.
FN_SIG = {
    'evt_conv_fn': 'conv', 'short_conv_fn': 'conv', 'xml_conv_fn': 'conv',
    'get_compinfo_fn': 'comp', 'compare_evt_fn': 'compare',
}

# Number of thread-local miss slots of the enumeration converters.
MISS_SLOTS = 64
# Room a miss buffer keeps beyond its format text (the number's digits).
MISS_EXTRA = 13


QSTR = r'"((?:[^"\\]|\\.)*)"'


def unescape(body):
    """Text of the body of a quoted cell (\n, \", \\ and the base's other escapes)."""
    return qorgen.c_unquote('"' + body + '"')


def quoted(cell):
    m = re.fullmatch(QSTR, cell)
    if not m:
        raise Bad('expected a quoted text, found %r' % cell)
    return unescape(m.group(1))


def cells(line):
    """Cells of a '| a | b |' row; bars inside quotes belong to the text."""
    s = line.strip()
    if not (s.startswith('|') and s.endswith('|')):
        raise Bad('not a table row')
    s = s[1:-1]
    out, cur, inq, i = [], [], False, 0
    while i < len(s):
        c = s[i]
        if inq and c == '\\':
            cur.append(s[i:i + 2])
            i += 2
            continue
        if c == '"':
            inq = not inq
        if c == '|' and not inq:
            out.append(''.join(cur).strip())
            cur = []
        else:
            cur.append(c)
        i += 1
    if inq:
        raise Bad('unterminated quoted text')
    out.append(''.join(cur).strip())
    return out


def split_outside_quotes(s, sep):
    parts, cur, inq, i = [], [], False, 0
    while i < len(s):
        if inq and s[i] == '\\':
            cur.append(s[i:i + 2])
            i += 2
            continue
        if s[i] == '"':
            inq = not inq
        if not inq and s.startswith(sep, i):
            parts.append(''.join(cur))
            cur = []
            i += len(sep)
            continue
        cur.append(s[i])
        i += 1
    parts.append(''.join(cur))
    return parts


def ident(cell, pattern=r'[A-Za-z_][A-Za-z0-9_]*'):
    m = re.fullmatch('`(%s)`' % pattern, cell)
    if not m:
        raise Bad('expected a `name`, found %r' % cell)
    return m.group(1)


def conversions(fmt):
    """Conversion specifications of a printf format, '%%' left out; a '*'
    width or precision (an extra argument) and a malformed '%%' are faults."""
    i = 0
    while True:
        i = fmt.find('%', i)
        if i < 0:
            break
        m = qorgen.CONV_RE.match(fmt, i)
        if m and m.group('conv') == '%' and m.group(0) != '%%':
            raise Bad('malformed %%%% in %r' % m.group(0))
        i = m.end() if m else i + 1
    out = qorgen.conversions(fmt)
    for m in out:
        if m.group('width') == '*' or m.group('prec') == '*':
            raise Bad('conversion %r takes an extra argument' % m.group(0))
    return out


# ----------------------------------------------------------------------------
# Records

class TypeRow:
    def __init__(self, src, num, enum, type_str, desc, generated, fns, placeholder=False):
        self.src, self.num, self.enum = src, num, enum
        self.type_str, self.desc = type_str, desc
        self.generated, self.fns, self.placeholder = generated, fns, placeholder


class Field:
    def __init__(self, word, name, convt, enum_kind):
        self.word, self.name, self.convt, self.enum_kind = word, name, convt, enum_kind


class Comp:
    def __init__(self, short, id_src, name_src):
        self.short = short
        self.id_src = id_src        # None, 0 or a field position (1-based)
        self.name_src = name_src    # None or a field position
        self.kind = None
        self.containers = []


class Def:
    def __init__(self, src, num, name, fields, fmt, shown, comps, flags):
        self.src, self.num, self.name = src, num, name
        self.fields, self.fmt, self.shown = fields, fmt, shown
        self.comps, self.flags = comps, flags


class Enum:
    def __init__(self, src, kind, convt, code, type_name, rows, handwritten, placeholder=False):
        self.src, self.kind, self.convt, self.code = src, kind, convt, code
        self.type_name, self.rows = type_name, rows
        self.handwritten, self.placeholder = handwritten, placeholder

    @property
    def converter(self):
        return self.kind + '_enum_to_str'

    @property
    def miss_fmt(self):
        return 'invalid %s value: %%u' % self.kind


class Kind:
    def __init__(self, src, code, enum, type_str, short, long_text, placeholder=False):
        self.src, self.code, self.enum = src, code, enum
        self.type_str, self.short, self.long = type_str, short, long_text
        self.placeholder = placeholder

    @property
    def num(self):
        return self.code


class Key:
    def __init__(self, src, kind_enum, kind_code, seq, etype, notexts):
        self.src, self.kind_enum, self.kind_code = src, kind_enum, kind_code
        self.seq, self.etype, self.notexts = seq, etype, notexts
        self.texts = []

    @property
    def keycode(self):
        return self.kind_code * 65536 + self.seq


# ----------------------------------------------------------------------------
# Parsers

def parse_counts(path, P):
    c = {'generated_rows': [], 'definitions': [], 'type_string_exception': set(),
         'id_literal_zero': set()}
    for s in read_rows(path):
        w = s.text.split()
        try:
            key, vals = w[0], [int(x, 0) for x in w[1:]]
        except (ValueError, IndexError):
            P.add(s, 'bad figure line')
            continue
        if key in ('generated_rows', 'definitions') and len(vals) == 3:
            c[key].append(tuple(vals))
        elif key == 'type_string_exception' and len(vals) == 1:
            c[key].add(vals[0])
        elif key == 'id_literal_zero' and vals:
            c[key].update(vals)
        elif key == 'convt_codes' and len(vals) == 2:
            c[key] = tuple(vals)
        elif key in ('evt_last', 'comp_last', 'enumerations', 'keycode_rows',
                     'keycode_kinds', 'max_fields', 'max_components',
                     'max_containers') and len(vals) == 1:
            c[key] = vals[0]
        else:
            P.add(s, 'unknown figure %r' % key)
    for key in ('evt_last', 'comp_last', 'convt_codes', 'enumerations', 'keycode_rows',
                'keycode_kinds', 'max_fields', 'max_components', 'max_containers'):
        if key not in c:
            P.add(os.path.basename(path), 'figure %s is missing' % key)
    return c


def parse_overrides(path, P):
    o = {'types': [], 'components': [], 'convts': [], 'unnamed_field': None,
         'comp_types_doc_length': None}
    for s in read_rows(path):
        t = s.text
        try:
            m = re.fullmatch(r'placeholder_type (\d+) %s %s' % (QSTR, QSTR), t)
            if m:
                o['types'].append((s, int(m.group(1)), unescape(m.group(2)), unescape(m.group(3))))
                continue
            m = re.fullmatch(r'placeholder_component (\d+)', t)
            if m:
                o['components'].append((s, int(m.group(1))))
                continue
            m = re.fullmatch(r'placeholder_convt (\d+) ([a-z][a-z0-9_]*)', t)
            if m:
                o['convts'].append((s, int(m.group(1)), m.group(2)))
                continue
            m = re.fullmatch(r'unnamed_field ([a-z_]+%d)', t)
            if m:
                o['unnamed_field'] = m.group(1)
                continue
            m = re.fullmatch(r'comp_types_doc_length (\d+)', t)
            if m:
                o['comp_types_doc_length'] = int(m.group(1))
                continue
            raise Bad('unknown override')
        except Bad as e:
            P.add(s, str(e))
    return o


def parse_fn_cell(cell):
    """(generated, {row field: function}) of a type row's functions cell."""
    parts = [p.strip() for p in cell.split(',')]
    generated = parts[0] == 'generated'
    if parts == ['defaults']:
        return False, {}
    if generated:
        parts = parts[1:]
    fns = {}
    for p in parts:
        m = re.fullmatch(r'(text|components|short|XML|compare) `([a-z_][a-z0-9_]*)`', p)
        if not m:
            raise Bad('bad function entry %r' % p)
        field = ROLES[m.group(1)]
        if field in fns:
            raise Bad('role %s named twice' % m.group(1))
        fns[field] = m.group(2)
    if generated and set(fns) - {'short_conv_fn', 'compare_evt_fn'}:
        raise Bad('a generated row may name only its short converter and duplicate test')
    if not generated and not fns:
        raise Bad('a hand-written row names no function (use "defaults")')
    return generated, fns


def parse_types(path, P):
    rows = []
    for s in read_rows(path):
        try:
            c = cells(s.text)
            if len(c) != 4:
                raise Bad('expected 4 cells, found %d' % len(c))
            num = int(c[0])
            enum = ident(c[1], r'EVT_[A-Z0-9_]+')
            desc = quoted(c[2])
            generated, fns = parse_fn_cell(c[3])
            rows.append(TypeRow(s, num, enum, enum.lower(), desc, generated, fns))
        except (Bad, ValueError) as e:
            P.add(s, str(e))
    return rows


def parse_fields(cell, enums):
    if cell == 'none':
        return []
    fields = []
    for i, f in enumerate(cell.split(', '), 1):
        m = re.fullmatch(r'([a-z][a-z0-9_]*)(?: ([A-Za-z_][A-Za-z0-9_]*))?', f)
        if not m:
            raise Bad('bad field f%d %r' % (i, f))
        word, name = m.group(1), m.group(2)
        if word in FIELD_WORDS:
            fields.append(Field(word, name, FIELD_WORDS[word], None))
        elif word in enums and not enums[word].placeholder:
            fields.append(Field(word, name, enums[word].convt, word))
        else:
            raise Bad('field f%d has unknown kind %r' % (i, word))
    return fields


def parse_comp(text):
    m = re.fullmatch(r'([a-z][a-z0-9_]*)(?: id=(?:f(\d+)|(0)))?(?: name=f(\d+))?', text)
    if not m:
        raise Bad('bad component %r' % text)
    id_src = int(m.group(2)) if m.group(2) else (0 if m.group(3) else None)
    name_src = int(m.group(4)) if m.group(4) else None
    return Comp(m.group(1), id_src, name_src)


def parse_comps(cell):
    if ' / ' in cell:
        head, conts = cell.split(' / ', 1)
        if ' + ' in head:
            raise Bad('containers belong to a single component')
        comp = parse_comp(head)
        comp.containers = [parse_comp(x) for x in conts.split(', ')]
        return [comp]
    if not cell:
        return []
    return [parse_comp(x) for x in cell.split(' + ')]


def parse_defs(path, enums, P):
    defs = []
    for s in read_rows(path):
        try:
            c = cells(s.text)
            if len(c) != 7:
                raise Bad('expected 7 cells, found %d' % len(c))
            num = int(c[0])
            name = ident(c[1], r'[a-z][a-z0-9_]*')
            fields = parse_fields(c[2], enums)
            fmt = quoted(c[3])
            if c[4] == 'none':
                shown = 'none'
            elif c[4] == '':
                shown = None
            else:
                shown = []
                for t in c[4].split(' '):
                    m = re.fullmatch(r'f(\d+)', t)
                    if not m:
                        raise Bad('bad shown field %r' % t)
                    shown.append(int(m.group(1)))
            comps = parse_comps(c[5])
            flags = c[6].split() if c[6] else []
            defs.append(Def(s, num, name, fields, fmt, shown, comps, flags))
        except (Bad, ValueError) as e:
            P.add(s, str(e))
    return defs


ENUM_RE = re.compile(r'- `([a-z][a-z0-9_]*)` \(`(CONVT_[A-Z0-9_]+)` = (\d+), `([a-z0-9_]+)`, '
                     r'(\d+) rows?\): (.*)\.')
ENUM_HW_RE = re.compile(r'- `([a-z][a-z0-9_]*)` \(`(CONVT_[A-Z0-9_]+)` = (\d+)\): the hand-written '
                        r'converter `([a-z0-9_]+)` of the event library\.')
ENUM_ROW_RE = re.compile(r'(\d+) `([A-Z][A-Z0-9_]*)` (?:%s|\(empty text\))' % QSTR)


def parse_enums(path, P):
    enums = []
    for s in read_rows(path):
        try:
            m = ENUM_HW_RE.fullmatch(s.text)
            if m:
                e = Enum(s, m.group(1), m.group(2), int(m.group(3)), None, [], True)
                if m.group(4) != e.converter:
                    raise Bad('hand-written converter %s should be %s' % (m.group(4), e.converter))
                enums.append(e)
                continue
            m = ENUM_RE.fullmatch(s.text)
            if not m:
                raise Bad('not an enumeration line')
            rows = []
            for r in split_outside_quotes(m.group(6), '; '):
                rm = ENUM_ROW_RE.fullmatch(r)
                if not rm:
                    raise Bad('bad enumeration row %r' % r)
                text = unescape(rm.group(3)) if rm.group(3) is not None else ''
                rows.append((int(rm.group(1)), rm.group(2), text))
            e = Enum(s, m.group(1), m.group(2), int(m.group(3)), m.group(4), rows, False)
            if int(m.group(5)) != len(rows):
                P.add(s, '%s states %s rows but lists %d' % (e.kind, m.group(5), len(rows)))
            enums.append(e)
        except Bad as e:
            P.add(s, str(e))
    return enums


def parse_components(path, P):
    kinds = []
    for s in read_rows(path):
        try:
            c = cells(s.text)
            if len(c) != 5:
                raise Bad('expected 5 cells, found %d' % len(c))
            kinds.append(Kind(s, int(c[0]), ident(c[1], r'COMP_[A-Z0-9_]+'),
                              quoted(c[2]), quoted(c[3]), quoted(c[4])))
        except (Bad, ValueError) as e:
            P.add(s, str(e))
    return kinds


def parse_comp_xml(path, P):
    out = {}
    for s in read_rows(path):
        try:
            c = cells(s.text)
            if len(c) != 2:
                raise Bad('expected 2 cells')
            name = ident(c[0], r'comp_types_xml_[a-z]+')
            m = re.fullmatch(QSTR + r' \((\d+) characters(; stored without a terminating NUL)?[^)]*\)', c[1])
            if not m:
                raise Bad('bad template cell')
            text = unescape(m.group(1))
            if len(text) != int(m.group(2)):
                P.add(s, '%s is %d characters, stated %s' % (name, len(text), m.group(2)))
            out[name] = (s, text, m.group(3) is None)
        except Bad as e:
            P.add(s, str(e))
    return out


KEY_LINE_RE = re.compile(r'- `(COMP_[A-Z0-9_]+)` \((\d+)\): (.*)\.')
KEY_ROW_RE = re.compile(r'(\d+) `(EVT_[A-Z0-9_]+)`( \(no texts\))?')


def parse_keycodes(path, P):
    keys = []
    for s in read_rows(path):
        try:
            m = KEY_LINE_RE.fullmatch(s.text)
            if not m:
                raise Bad('not a keycode line')
            for r in m.group(3).split('; '):
                rm = KEY_ROW_RE.fullmatch(r)
                if not rm:
                    raise Bad('bad keycode row %r' % r)
                keys.append(Key(s, m.group(1), int(m.group(2)), int(rm.group(1)), rm.group(2),
                                bool(rm.group(3))))
        except Bad as e:
            P.add(s, str(e))
    return keys


def parse_keytexts(path, P):
    out = []
    for s in read_rows(path):
        try:
            c = cells(s.text)
            if len(c) != 3:
                raise Bad('expected 3 cells')
            m = re.fullmatch(r'(\d+), (\d+)', c[0])
            if not m:
                raise Bad('bad kind, sequence cell')
            texts = [quoted(t) for t in split_outside_quotes(c[2], ' / ')]
            out.append((s, int(m.group(1)), int(m.group(2)), ident(c[1], r'EVT_[A-Z0-9_]+'), texts))
        except Bad as e:
            P.add(s, str(e))
    return out
