"""Event catalogue checks: the parsed tables against each other and against
the figures that counts.tbl states.  Each check adds what it finds to the
Problems list with the row's file and line and returns the table by number.
"""
from cat_parse import (ID_WORDS, FN_SIG, TypeRow, Enum, Kind, Bad, conversions)

# ----------------------------------------------------------------------------
# Checks

def fill_holes(rows, placeholders, last, what, P, where):
    """Rows by number from 0 to last - 1 with the placeholders in the holes."""
    by_num = {}
    prev = -1
    for r in rows:
        if r.num <= prev:
            P.add(r.src, '%s %d out of order (after %d)' % (what, r.num, prev))
        prev = max(prev, r.num)
        if r.num in by_num:
            P.add(r.src, 'duplicate %s %d' % (what, r.num))
        by_num[r.num] = r
    for ph in placeholders:
        if ph.num in by_num:
            P.add(ph.src, 'placeholder %s %d has a row' % (what, ph.num))
        else:
            by_num[ph.num] = ph
    for n in range(last):
        if n not in by_num:
            P.add(where, '%s %d has no row and no placeholder' % (what, n))
    for n in sorted(by_num):
        if n < 0 or n >= last:
            P.add(by_num[n].src, '%s %d outside 0 to %d' % (what, n, last - 1))
    return by_num


def check_types(rows, ov, counts, P, where):
    last = counts.get('evt_last', 0)
    phs = [TypeRow(s, n, None, ts, d, False, {}, True) for s, n, ts, d in ov['types']]
    for r in rows:
        if r.num == last and r.enum != 'EVT_LAST':
            P.add(r.src, 'row %d should be EVT_LAST' % last)
    by_num = fill_holes(rows, phs, last + 1, 'type', P, where)
    if last in by_num and by_num[last].enum != 'EVT_LAST':
        P.add(by_num[last].src, 'the last row must be EVT_LAST')
    seen_enum, seen_str = {}, {}
    for n in sorted(by_num):
        r = by_num[n]
        if r.enum:
            if r.enum in seen_enum:
                P.add(r.src, 'enumerator %s also at type %d' % (r.enum, seen_enum[r.enum]))
            seen_enum[r.enum] = n
        if r.type_str in seen_str:
            P.add(r.src, 'type string %s also at type %d' % (r.type_str, seen_str[r.type_str]))
        seen_str[r.type_str] = n
    for lo, hi, want in counts.get('generated_rows', []):
        got = sum(1 for r in rows if r.generated and lo <= r.num <= hi)
        if got != want:
            P.add(where, 'types %d to %d: %d generated rows, stated %d' % (lo, hi, got, want))
    return by_num


def check_fmt(d, P):
    """Conversions of a definition's format against its shown fields."""
    try:
        convs = conversions(d.fmt)
    except Bad as e:
        P.add(d.src, '%s: %s' % (d.name, e))
        return
    nf = len(d.fields)
    if d.shown == 'none':
        if not d.fields:
            P.add(d.src, '%s: "none" shown but the definition has no fields' % d.name)
        shown = []
    elif d.shown is None:
        shown = list(range(1, nf + 1))
    else:
        shown = d.shown
    if len(convs) != len(shown):
        P.add(d.src, '%s: format has %d conversions for %d shown fields'
              % (d.name, len(convs), len(shown)))
        return
    for conv, pos in zip(convs, shown):
        if pos < 1 or pos > nf:
            P.add(d.src, '%s: shown field f%d does not exist' % (d.name, pos))
            continue
        f = d.fields[pos - 1]
        spec, length, ch = conv.group(0), conv.group('len') or '', conv.group('conv')
        if f.word in ('u8', 'u16', 'u32'):
            ok = ch == 'u' and length == ''
        elif f.word == 's32':
            ok = ch in 'di' and length == ''
        elif f.word == 'u64':
            ok = length == 'll' and ch in 'uXx'
        elif f.word == 'ptr':
            ok = False
        else:   # string or enumeration text
            ok = ch == 's' and length == ''
        if not ok:
            P.add(d.src, '%s: conversion %s does not fit field f%d (%s)' % (d.name, spec, pos, f.word))


def check_comp_ref(d, c, kinds_by_short, role, P):
    k = kinds_by_short.get(c.short)
    if k is None:
        P.add(d.src, '%s: %s kind %r is no component short text' % (d.name, role, c.short))
    c.kind = k
    nf = len(d.fields)
    if c.id_src:
        if c.id_src > nf:
            P.add(d.src, '%s: %s id field f%d does not exist' % (d.name, role, c.id_src))
        elif d.fields[c.id_src - 1].word not in ID_WORDS:
            P.add(d.src, '%s: %s id field f%d is %s, not an integer'
                  % (d.name, role, c.id_src, d.fields[c.id_src - 1].word))
    if c.name_src:
        if c.name_src > nf:
            P.add(d.src, '%s: %s name field f%d does not exist' % (d.name, role, c.name_src))
        else:
            f = d.fields[c.name_src - 1]
            if f.word != 'str' and not f.enum_kind:
                P.add(d.src, '%s: %s name field f%d is %s, not a text' % (d.name, role, c.name_src, f.word))


def check_defs(defs, types, kinds, counts, ov, P, where):
    kinds_by_short = {k.short: k for k in kinds.values() if k.short}
    by_num = {}
    names = {}
    prev = -1
    for d in defs:
        if d.num <= prev:
            P.add(d.src, 'definition %d out of order (after %d)' % (d.num, prev))
        prev = max(prev, d.num)
        if d.num in by_num:
            P.add(d.src, 'second definition of type %d' % d.num)
        by_num[d.num] = d
        if d.name in names:
            P.add(d.src, 'name %s also used by type %d' % (d.name, names[d.name]))
        names[d.name] = d.num
        t = types.get(d.num)
        if t is None or t.placeholder:
            P.add(d.src, 'definition %d (%s) has no type row' % (d.num, d.name))
        else:
            if not t.generated:
                P.add(d.src, 'definition %d (%s): its type row is not marked generated' % (d.num, d.name))
            if t.enum != 'EVT_' + d.name.upper():
                P.add(d.src, 'definition %d is %s but its type row is %s' % (d.num, d.name, t.enum))
        if len(d.fields) > counts.get('max_fields', 28):
            P.add(d.src, '%s: %d fields' % (d.name, len(d.fields)))
        fnames = {}
        for i, f in enumerate(d.fields, 1):
            name = f.name or (ov['unnamed_field'] % i if ov['unnamed_field'] else None)
            if name in fnames:
                P.add(d.src, '%s: fields f%d and f%d are both %s' % (d.name, fnames[name], i, name))
            fnames[name] = i
        check_fmt(d, P)
        if not 1 <= len(d.comps) <= counts.get('max_components', 3):
            P.add(d.src, '%s: %d components' % (d.name, len(d.comps)))
        for c in d.comps:
            check_comp_ref(d, c, kinds_by_short, 'component', P)
            if len(c.containers) > counts.get('max_containers', 2):
                P.add(d.src, '%s: %d containers' % (d.name, len(c.containers)))
            for k in c.containers:
                check_comp_ref(d, k, kinds_by_short, 'container', P)
        for fl in d.flags:
            if fl not in ('FIXED', 'spare'):
                P.add(d.src, '%s: unknown flag %r' % (d.name, fl))
        if len(set(d.flags)) != len(d.flags):
            P.add(d.src, '%s: repeated flag' % d.name)
    for n, t in sorted(types.items()):
        if t.generated and n not in by_num:
            P.add(t.src, 'type %d (%s) is marked generated but has no definition' % (n, t.enum))
    for lo, hi, want in counts.get('definitions', []):
        got = sum(1 for d in defs if lo <= d.num <= hi)
        if got != want:
            P.add(where, 'definitions %d to %d: %d, stated %d' % (lo, hi, got, want))
    zero = {d.num for d in defs if any(c.id_src == 0 for c in d.comps + sum((c.containers for c in d.comps), []))}
    want = counts.get('id_literal_zero', set())
    if zero != want:
        P.add(where, 'definitions with the literal id 0 are %s, stated %s'
              % (sorted(zero), sorted(want)))
    return by_num


def check_enums(enums, ov, counts, P, where):
    first, last = counts.get('convt_codes', (16, 94))
    phs = []
    for s, code, kind in ov['convts']:
        phs.append(Enum(s, kind, None, code, None, [], False, True))
    for e in enums:
        if e.convt != 'CONVT_' + e.kind.upper():
            P.add(e.src, '%s: conversion code name %s' % (e.kind, e.convt))
        if not e.handwritten:
            if e.type_name != e.kind + '_enum_t':
                P.add(e.src, '%s: type name %s' % (e.kind, e.type_name))
            vals = set()
            for v, en, _ in e.rows:
                if not en.startswith(e.kind.upper() + '_'):
                    P.add(e.src, '%s: enumerator %s' % (e.kind, en))
                if v in vals:
                    P.add(e.src, '%s: value %d listed twice' % (e.kind, v))
                vals.add(v)
    by_code = {}
    prev = first - 1
    for e in enums:
        if e.code <= prev:
            P.add(e.src, 'code %d out of order' % e.code)
        prev = max(prev, e.code)
        if e.code in by_code:
            P.add(e.src, 'code %d listed twice' % e.code)
        by_code[e.code] = e
    real = {e.kind for e in enums}
    for p in phs:
        if p.code in by_code:
            P.add(p.src, 'placeholder code %d has an enumeration' % p.code)
        if p.kind in real:
            P.add(p.src, 'placeholder name %s is an enumeration kind' % p.kind)
        by_code[p.code] = p
    for c in range(first, last + 1):
        if c not in by_code:
            P.add(where, 'conversion code %d has no enumeration and no placeholder' % c)
    for c, e in by_code.items():
        if not first <= c <= last:
            P.add(e.src, 'conversion code %d outside %d to %d' % (c, first, last))
    kinds = [e.kind for e in enums]
    if kinds != sorted(kinds):
        P.add(where, 'conversion codes do not follow the alphabetical order of the kinds')
    if len(enums) != counts.get('enumerations'):
        P.add(where, '%d enumerations, stated %s' % (len(enums), counts.get('enumerations')))
    return by_code


def check_components(kinds, ov, counts, P, where):
    last = counts.get('comp_last', 0)
    phs = [Kind(s, n, None, None, None, None, True) for s, n in ov['components']]
    by_code = fill_holes(kinds, phs, last, 'component kind', P, where)
    enums = {}
    exc = set()
    for k in kinds:
        if k.enum in enums:
            P.add(k.src, 'enumerator %s also at kind %d' % (k.enum, enums[k.enum]))
        enums[k.enum] = k.code
        if k.type_str != 'comp_' + k.enum[5:].lower():
            exc.add(k.code)
        if not k.type_str.startswith('comp_') or k.short != k.type_str[5:]:
            P.add(k.src, 'kind %d: short text %r is not its type string without "comp_"' % (k.code, k.short))
        if not k.long:
            P.add(k.src, 'kind %d has no long text' % k.code)
    if exc != counts.get('type_string_exception', set()):
        P.add(where, 'kinds whose type string differs from the enumerator: %s, stated %s'
              % (sorted(exc), sorted(counts.get('type_string_exception', set()))))
    shorts = {}
    for k in kinds:
        if k.short in shorts:
            P.add(k.src, 'short text %s also at kind %d' % (k.short, shorts[k.short]))
        shorts[k.short] = k.code
    return by_code


def comp_doc_length(xml, kinds):
    hdr, entry, tail = (xml[n][1] for n in ('comp_types_xml_hdr', 'comp_types_xml_entry',
                                            'comp_types_xml_tail'))
    n = len(hdr) + len(tail)
    for code in sorted(kinds):
        k = kinds[code]
        if k.type_str:
            n += len(entry) - 4 + len(k.type_str) + len(k.long or '')
    return n


def check_comp_xml(xml, kinds, ov, P, where):
    for name in ('comp_types_xml_hdr', 'comp_types_xml_entry', 'comp_types_xml_tail'):
        if name not in xml:
            P.add(where, 'template %s is missing' % name)
            return
    try:
        convs = conversions(xml['comp_types_xml_entry'][1])
        if [c.group(0) for c in convs] != ['%s', '%s']:
            P.add(xml['comp_types_xml_entry'][0], 'the entry template must have two %s')
        for name in ('comp_types_xml_hdr', 'comp_types_xml_tail'):
            if conversions(xml[name][1]):
                P.add(xml[name][0], '%s must have no conversion' % name)
    except Bad as e:
        P.add(xml['comp_types_xml_entry'][0], str(e))
    if xml['comp_types_xml_hdr'][2]:
        P.add(xml['comp_types_xml_hdr'][0], 'the header template is stored without its NUL')
    want = ov['comp_types_doc_length']
    got = comp_doc_length(xml, kinds)
    if want is not None and got != want:
        P.add(where, 'component type list is %d characters, override says %d' % (got, want))


def check_keycodes(keys, keytexts, types, defs, kinds, counts, P, where):
    by_enum = {t.enum: t for t in types.values() if t.enum}
    seen_type = {}
    prev_key = 0
    prev_line_kind = -1
    line_kinds = []
    for k in keys:
        kind = kinds.get(k.kind_code)
        if kind is None or kind.placeholder or kind.enum != k.kind_enum:
            P.add(k.src, '%s is not component kind %d' % (k.kind_enum, k.kind_code))
        if not line_kinds or line_kinds[-1] != k.kind_code:
            if k.kind_code <= prev_line_kind:
                P.add(k.src, 'kind %d out of order' % k.kind_code)
            prev_line_kind = k.kind_code
            line_kinds.append(k.kind_code)
        if not 1 <= k.seq <= 0xFFFF:
            P.add(k.src, 'sequence %d outside 1 to 65535' % k.seq)
        if k.keycode <= prev_key:
            P.add(k.src, 'keycode 0x%X (%s) not above 0x%X: rows must be sorted and unique'
                  % (k.keycode, k.etype, prev_key))
        prev_key = max(prev_key, k.keycode)
        t = by_enum.get(k.etype)
        if t is None:
            P.add(k.src, 'keycode 0x%X: %s is no event type' % (k.keycode, k.etype))
            continue
        if k.etype in seen_type:
            P.add(k.src, '%s has keycodes 0x%X and 0x%X' % (k.etype, seen_type[k.etype], k.keycode))
        seen_type[k.etype] = k.keycode
        if t.generated:
            if k.notexts:
                P.add(k.src, '%s is generated: its key text is its format' % k.etype)
            elif t.num in defs:
                k.texts = [defs[t.num].fmt]
    by_pos = {(k.kind_code, k.seq): k for k in keys}
    for s, kind, seq, etype, texts in keytexts:
        k = by_pos.get((kind, seq))
        if k is None or k.etype != etype:
            P.add(s, 'no keycode row %d, %d for %s' % (kind, seq, etype))
            continue
        t = by_enum.get(etype)
        if t is not None and t.generated:
            P.add(s, '%s is generated: its key text is its format' % etype)
        if k.notexts:
            P.add(s, '%s is marked without texts' % etype)
        if k.texts:
            P.add(s, 'second texts for %s' % etype)
        if not 1 <= len(texts) <= 6:
            P.add(s, '%s: %d texts' % (etype, len(texts)))
        k.texts = texts
    for k in keys:
        t = by_enum.get(k.etype)
        if t is not None and not t.generated and not k.notexts and not k.texts:
            P.add(k.src, '%s has neither texts nor the mark "(no texts)"' % k.etype)
    if len(keys) != counts.get('keycode_rows'):
        P.add(where, '%d keycode rows, stated %s' % (len(keys), counts.get('keycode_rows')))
    if len(line_kinds) != counts.get('keycode_kinds'):
        P.add(where, 'keycodes over %d kinds, stated %s' % (len(line_kinds), counts.get('keycode_kinds')))


def check_names(types, defs, enums, kinds, P):
    """Hand-written names: one signature each, no clash with generated names;
    enumerators: unique across all enumerations."""
    sig = {}
    for n, t in sorted(types.items()):
        for field, fn in t.fns.items():
            s = FN_SIG[field]
            if fn in sig and sig[fn] != s:
                P.add(t.src, '%s named as %s and as %s function' % (fn, sig[fn], s))
            sig.setdefault(fn, s)
    generated = {}
    for d in defs.values():
        for suffix in ('_to_str', '_comp_info', '_return_args', '_display_str', '_display_desc'):
            generated[d.name + suffix] = d
    for fn in sig:
        if fn in generated:
            P.add(generated[fn].src, '%s is both hand-written and generated' % fn)
    seen = {}
    for t in types.values():
        if t.enum:
            seen[t.enum] = 'event type %d' % t.num
    for k in kinds.values():
        if k.enum:
            if k.enum in seen:
                P.add(k.src, '%s is also %s' % (k.enum, seen[k.enum]))
            seen[k.enum] = 'component kind %d' % k.code
    for e in enums.values():
        if e.convt:
            if e.convt in seen:
                P.add(e.src, '%s is also %s' % (e.convt, seen[e.convt]))
            seen[e.convt] = 'conversion code %d' % e.code
        for v, en, _ in e.rows:
            if en in seen:
                P.add(e.src, '%s is also %s' % (en, seen[en]))
            seen[en] = '%s value %d' % (e.kind, v)
    return sig
