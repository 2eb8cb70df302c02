#!/usr/bin/env python3
"""Build the audit log's opcode table mcall_xlat and its field formatters.

  gen_mcall_xlat.py <mcall_ops.txt> <mcall_log_fmt.txt> <mcall_xlat_table.cpp>

mcall_ops.txt gives every opcode's name and log flag; mcall_log_fmt.txt the
formatters that print payload fields (and which opcodes have a hand-written
one).  Row i of the table is opcode i + 1.  Range markers (names ending in
_FIRST or _LAST, MC_FIRST and MC_LAST) and reserved rows (names containing
FILLER) use log_invalid, except MCALL_NETC0_FIRST to MCALL_NETC7_FIRST;
numbers without an opcode are named MC_UNASSIGNED_<n> and use log_default.
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'cmake', 'gen'))
import qorgen  # noqa: E402

MC_LAST = 909
HDR_SIZE = 1148
INT_TYPES = {'i8': ('int8_t', 1), 'u8': ('qor_u8', 1), 'chr': ('qor_u8', 1), 'i16': ('int16_t', 2),
             'u16': ('qor_u16', 2), 'i32': ('qor_i32', 4), 'u32': ('qor_u32', 4), 'i64': ('int64_t', 8),
             'u64': ('qor_u64', 8)}
FIELD = re.compile(r'([A-Za-z_][A-Za-z0-9_]*):(i8|u8|chr|i16|u16|i32|u32|i64|u64|str(\d+))@(\d+)$')
NETC_FIRST = re.compile(r'MCALL_NETC[0-7]_FIRST$')


class Field:
    def __init__(self, name, typ, off, width):
        self.name, self.typ, self.off, self.width = name, typ, off, width


def parse_ops(path, problems):
    """[(code, name or None, log)] for 1..MC_LAST."""
    rows = []
    for src in qorgen.read_rows(path):
        cols = src.text.split()
        if len(cols) != 3 or not cols[0].isdigit() or cols[2] not in ('0', '1'):
            problems.add(src, 'expected "opcode name log"')
            continue
        code = int(cols[0])
        if code != len(rows) + 1:
            problems.add(src, 'opcode %d out of order' % code)
        rows.append((code, None if cols[1] == '-' else cols[1], int(cols[2])))
    if len(rows) != MC_LAST:
        problems.add(path, '%d opcodes, expected %d' % (len(rows), MC_LAST))
    return rows


def parse_fields(text, src, problems):
    if text == '-':
        return []
    out = []
    for word in text.split():
        if word == '$op':
            out.append(Field('$op', 'op', 0, 0))
            continue
        m = FIELD.match(word)
        if not m:
            problems.add(src, 'bad field %r' % word)
            continue
        name, typ, strw, off = m.group(1), m.group(2), m.group(3), int(m.group(4))
        width = int(strw) if strw else INT_TYPES[typ][1]
        if off < HDR_SIZE:
            problems.add(src, 'field %s lies in the header' % name)
        if strw and width == 0:
            problems.add(src, 'field %s has no width' % name)
        out.append(Field(name, 'str' if strw else typ, off, width))
    return out


def arg_for(conv, field, var):
    """The argument passed for one conversion, cast to what it prints."""
    c, ln = conv.group('conv'), conv.group('len') or ''
    if c == 's':
        return var if field.typ in ('str', 'op') else None
    if field.typ in ('str', 'op'):
        return None
    wide = INT_TYPES[field.typ][1] == 8
    if ln in ('ll', 'L') or ln == 'j':
        if not wide:
            return None
        return '(long long)%s' % var if c in 'di' else '(unsigned long long)%s' % var
    if ln or wide:
        return None
    if c in 'dic':
        return '(int)%s' % var
    if c in 'uxXo':
        return '(unsigned)%s' % var
    return None


def c_format(fmt):
    """The format with the L length of integer conversions written ll."""
    return re.sub(r'(%[-+ #0]*\d*)L([diouxX])', r'\1ll\2', fmt)


def parse_format(lit, fields, src, problems):
    if lit == '-':
        if fields:
            problems.add(src, 'fields without a format')
        return None
    try:
        fmt = qorgen.c_unquote(lit)
        convs = qorgen.conversions(fmt)
    except qorgen.Bad as e:
        problems.add(src, str(e))
        return None
    if len(convs) != len(fields):
        problems.add(src, '%d conversions for %d fields in %s' % (len(convs), len(fields), lit))
        return None
    for conv, f in zip(convs, fields):
        if arg_for(conv, f, 'f') is None:
            problems.add(src, 'conversion %s does not print field %s (%s)' % (conv.group(0), f.name, f.typ))
    return c_format(fmt)


def parse_fmt(path, names, problems):
    """{opcode: row dict}."""
    out = {}
    for src in qorgen.read_rows(path):
        cols = [c.strip() for c in src.text.split(' | ')]
        ops = []
        for part in cols[0].split(','):
            a, _, b = part.partition('-')
            if not a.isdigit() or (b and not b.isdigit()):
                problems.add(src, 'bad opcode list %r' % cols[0])
                break
            ops.extend(range(int(a), int(b or a) + 1))
        for op in ops:
            if not 1 <= op <= MC_LAST or names.get(op) is None:
                problems.add(src, 'opcode %d has no name' % op)
            elif is_marker(names[op]) or 'FILLER' in names[op]:
                problems.add(src, 'opcode %d (%s) is a marker or reserved' % (op, names[op]))
            elif op in out:
                problems.add(src, 'opcode %d has two formatters' % op)
        if not ops:
            continue
        fn = 'log_' + names.get(ops[0], 'x').lower()
        if cols[1:] == ['hand']:
            row = {'fn': fn, 'hand': True}
        elif len(cols) != 7:
            problems.add(src, 'expected 7 columns, found %d' % len(cols))
            continue
        else:
            req_f = parse_fields(cols[2], src, problems)
            rep_f = parse_fields(cols[4], src, problems)
            thr_f = parse_fields(cols[6], src, problems)
            row = {'fn': fn, 'hand': False, 'src': src,
                   'req': (parse_format(cols[1], req_f, src, problems), req_f),
                   'thr': (parse_format(cols[5], thr_f, src, problems), thr_f)}
            if cols[3] in ('logged', 'log-all'):
                row['reply'] = cols[3]
                if rep_f:
                    problems.add(src, 'reply fields without a reply format')
                row['rep'] = (None, [])
            else:
                row['reply'] = 'detail'
                row['rep'] = (parse_format(cols[3], rep_f, src, problems), rep_f)
            if any(f.typ == 'op' for f in req_f + rep_f):
                problems.add(src, '$op only names a thread')
        for op in ops:
            out.setdefault(op, row)
    return out


def is_marker(name):
    return name in ('MC_FIRST', 'MC_LAST') or name.endswith('_FIRST') or name.endswith('_LAST')


def emit_detail(out, fmt, fields, call, indent):
    """Reads the fields and, when all lie within mc_size, calls call(mcls, fmt, args)."""
    pad = ' ' * indent
    conds, args = [], []
    convs = qorgen.conversions(fmt)
    for i, (f, conv) in enumerate(zip(fields, convs)):
        var = 'f%d' % i
        if f.typ == 'op':
            out.append('%sconst char *%s = mcall_opcode_to_str(hdr->mc_opcode);\n' % (pad, var))
        elif f.typ == 'str':
            out.append('%schar %s[MCALL_LOG_TEXT_ROOM(%d)]; /* %s */\n' % (pad, var, f.width, f.name))
            conds.append('mcall_log_text(hdr, %d, %d, %s, sizeof(%s))' % (f.off, f.width, var, var))
        else:
            out.append('%s%s %s; /* %s */\n' % (pad, INT_TYPES[f.typ][0], var, f.name))
            conds.append('mcall_log_get(hdr, %d, &%s)' % (f.off, var))
        args.append(arg_for(conv, f, var))
    cond = (' &&\n' + pad + '    ').join(conds)
    line = '%s(mcls, %s%s)' % (call, qorgen.cstr(fmt), ''.join(', ' + a for a in args))
    if conds:
        out.append('%sif (%s)\n%s    %s;\n' % (pad, cond, pad, line))
    else:
        out.append('%s%s;\n' % (pad, line))


def emit_formatter(row):
    out = ['/* %s */\n' % row['src'].text.split(' | ')[0]]
    out.append('extern "C" bool %s(mcall_t *hdr, mcall_log_state_t *mcls)\n{\n' % row['fn'])
    req_fmt, req_f = row['req']
    rep_fmt, rep_f = row['rep']
    if req_fmt is not None or rep_fmt is not None:
        out.append('    if (!mcls->is_return) {\n')
        if req_fmt is not None:
            emit_detail(out, req_fmt, req_f, 'add_log_state_text', 8)
        out.append('    }')
        if rep_fmt is not None:
            out.append(' else {\n')
            emit_detail(out, rep_fmt, rep_f, 'add_log_state_text', 8)
            out.append('    }')
        out.append('\n')
    thr_fmt, thr_f = row['thr']
    if thr_fmt is not None:
        out.append('    {\n')
        emit_detail(out, thr_fmt, thr_f, 'MCALL_LOG_THREAD', 8)
        out.append('    }\n')
    if req_fmt is None and rep_fmt is None and thr_fmt is None:
        out.append('    (void)hdr;\n    (void)mcls;\n')
    if row['reply'] == 'log-all':
        out.append('    return !mcls->is_return || mcall_log_all != 0;\n}\n\n')
    else:
        out.append('    return true;\n}\n\n')
    return ''.join(out)


def render(generator, ops_path, fmt_path, ops, fmts):
    """The translation table's source: the generated formatters, then a row per operation."""
    text = [qorgen.banner(generator, fmt_path, '/*'),
            '/* and from %s. */\n' % os.path.basename(ops_path),
            '#include "mcall_audit_impl.h"\n\n']
    done = set()
    hand = []
    for op in sorted(fmts):
        row = fmts[op]
        if row['fn'] in done:
            continue
        done.add(row['fn'])
        if row['hand']:
            hand.append(row['fn'])
        else:
            text.append(emit_formatter(row))
    text.append('extern "C" {\n\nconst qor_u32 last_mcall_ix = %d;\n\n' % (MC_LAST - 1))
    text.append('const mcall_xlat_t mcall_xlat[MCALL_XLAT_ROWS] = {\n')
    for code, name, log in ops:
        if name is None:
            fn, text_name, flag = 'log_default', 'MC_UNASSIGNED_%d' % code, 0
        else:
            text_name = '' if name == 'MC_LAST' else name
            flag = log
            if code in fmts:
                fn = fmts[code]['fn']
            elif (is_marker(name) or 'FILLER' in name) and not NETC_FIRST.match(name):
                fn = 'log_invalid'
            else:
                fn = 'log_default'
        text.append('    {(mcops_e_t)%d, %d, %s, %s},\n' % (code, flag, fn, qorgen.cstr(text_name)))
    text.append('};\n\n} // extern "C"\n')
    return ''.join(text)


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    ops_path, fmt_path, out_path = argv[1:]
    problems = qorgen.Problems()
    ops = parse_ops(ops_path, problems)
    names = {code: name for code, name, _log in ops}
    fmts = parse_fmt(fmt_path, names, problems)
    return qorgen.finish(problems, 'gen_mcall_xlat.py',
                         lambda: [(out_path, render(argv[0], ops_path, fmt_path, ops, fmts))])


if __name__ == '__main__':
    sys.exit(main(sys.argv))
