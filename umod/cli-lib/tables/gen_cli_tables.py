#!/usr/bin/env python3
"""Build the management-call tables of libcli from their data files.

  gen_cli_tables.py ops  <mcall_ops.txt> <qor_mcall_ops.h>
  gen_cli_tables.py errs <err_defn.txt> <qor_err_codes.h> <err_defn_table.cpp>

ops: the opcode enumeration mcops_e and MCALL_OPCODE_ROWS(X), one
X(opcode, "name text", log flag) per opcode from MC_FIRST to MC_LAST, from
which every per-opcode table is built.
errs: the enumeration err_type_e and err_defn_table.

Each mode checks its input and stops with every fault found, each naming
its file and line, so that a bad edit of the data fails the build.
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '../../../cmake/gen'))
import qorgen  # noqa: E402
from qorgen import Bad  # noqa: E402

IDENT = re.compile(r'[A-Z][A-Z0-9_]*$')
C_STRING = re.compile(r'"(?:[^"\\\n]|\\.)*"$')

MC_FIRST = 1
MC_LAST = 909
ERR_LAST = 169
ERR_MAXPARMS = 5


def data_lines(path):
    """(Src, text without surrounding blanks) of every row of a data file."""
    return [(src, src.text.strip()) for src in qorgen.read_rows(path)]


def banner(path):
    return qorgen.banner(__file__, path, '/*')


# ---- opcodes ----

def parse_op(src, text, rows, names):
    fields = text.split()
    if len(fields) != 3:
        raise Bad('expected "opcode name log"')
    code, name, log = fields
    if not code.isdigit() or int(code) != len(rows) + MC_FIRST:
        raise Bad('opcode %s out of order (expected %d)' % (code, len(rows) + MC_FIRST))
    if log not in ('0', '1'):
        raise Bad('log flag must be 0 or 1')
    if name != '-':
        if not IDENT.match(name):
            raise Bad('bad name %r' % name)
        if name in names:
            raise Bad('duplicate name %s' % name)
        names.add(name)
    return (int(code), None if name == '-' else name, int(log), src)


def parse_ops(path, problems):
    rows = []
    names = set()
    for src, text in data_lines(path):
        try:
            rows.append(parse_op(src, text, rows, names))
        except Bad as e:
            problems.add(src, e)
            return rows   # later opcodes would all be out of order
    if len(rows) != MC_LAST - MC_FIRST + 1:
        problems.add(path, '%d opcodes, expected %d' % (len(rows), MC_LAST - MC_FIRST + 1))
    elif rows[0][1] != 'MC_FIRST' or rows[-1][1] != 'MC_LAST':
        problems.add(path, 'the list must run from MC_FIRST to MC_LAST')
    else:
        check_ranges(rows, path, problems)
    return rows


def is_marker(name):
    return name is not None and (name.endswith('_FIRST') or name.endswith('_LAST'))


def check_ranges(rows, path, problems):
    """Server ranges: every *_FIRST marker is closed by a *_LAST marker
    before the next range opens; markers are never recorded."""
    open_range = None
    for code, name, log, src in rows[1:-1]:
        if not is_marker(name):
            continue
        if log:
            problems.add(src, 'range marker %s must have log flag 0' % name)
        if name.endswith('_FIRST'):
            if open_range:
                problems.add(src, '%s opens before %s is closed' % (name, open_range))
            open_range = name
        else:
            if not open_range or open_range[:-len('_FIRST')] != name[:-len('_LAST')]:
                problems.add(src, '%s does not close %s' % (name, open_range))
            open_range = None
    if open_range:
        problems.add(path, 'range %s is never closed' % open_range)


def name_text(code, name):
    if name == 'MC_LAST':
        return ''
    return name if name else 'MC_UNASSIGNED_%d' % code


def gen_ops(src, out_h, problems):
    rows = parse_ops(src, problems)
    h = [banner(src),
         '#ifndef QOR_MCALL_OPS_H\n#define QOR_MCALL_OPS_H\n\n',
         '/* Management-call opcodes.  32 bits on every side of a call. */\n',
         '#ifdef __cplusplus\ntypedef enum mcops_e : unsigned int {\n#else\ntypedef enum mcops_e {\n#endif\n']
    for code, name, _log, _where in rows:
        if name:
            h.append('    %s = %d,\n' % (name, code))
    h.append('} mcops_e_t;\n\n')
    h.append('/* Every opcode from MC_FIRST to MC_LAST in order:\n'
             ' * X(opcode, name text, 1 when its calls are recorded). */\n')
    h.append('#define MCALL_OPCODE_ROWS(X) \\\n')
    h.extend('    X(%d, "%s", %d) \\\n' % (code, name_text(code, name), log) for code, name, log, _w in rows)
    h.append('    /* end */\n\n#endif /* QOR_MCALL_OPS_H */\n')
    return {out_h: ''.join(h)}


# ---- structured errors ----

def parse_err(text, rows):
    fields = text.split(None, 3)
    if len(fields) != 4:
        raise Bad('expected "code name parms format"')
    code, name, parms, fmt = fields
    if not code.isdigit() or int(code) != len(rows):
        raise Bad('code %s out of order (expected %d)' % (code, len(rows)))
    if not IDENT.match(name) or not name.startswith('ERR_'):
        raise Bad('bad name %r' % name)
    if not parms.isdigit() or int(parms) >= ERR_MAXPARMS:
        raise Bad('parameter count must be 0 to %d' % (ERR_MAXPARMS - 1))
    if not C_STRING.match(fmt):
        raise Bad('format must be one C string literal')
    conversions = len(qorgen.conversions(qorgen.c_unquote(fmt)))
    if conversions != int(parms):
        raise Bad('%d conversions for %s parameters' % (conversions, parms))
    return (int(code), name, int(parms), fmt)


def parse_errs(path, problems):
    rows = []
    for src, text in data_lines(path):
        try:
            rows.append(parse_err(text, rows))
        except Bad as e:
            problems.add(src, e)
            return rows   # later codes would all be out of order
    if len(rows) != ERR_LAST + 1 or rows[-1][1] != 'ERR_LAST':
        problems.add(path, 'the table must run from code 0 to ERR_LAST (%d)' % ERR_LAST)
    return rows


def gen_errs(src, out_h, out_cpp, problems):
    rows = parse_errs(src, problems)
    h = [banner(src),
         '#ifndef QOR_ERR_CODES_H\n#define QOR_ERR_CODES_H\n\n',
         '/* Structured error codes; ERR_LAST is not a valid code. */\n',
         '#ifdef __cplusplus\ntypedef enum err_type_e : unsigned int {\n#else\ntypedef enum err_type_e {\n#endif\n']
    h.extend('    %s = %d,\n' % (name, code) for code, name, _p, _f in rows)
    h.append('} err_type_t;\n\n#endif /* QOR_ERR_CODES_H */\n')
    c = [banner(src), '#include "qor_errinfo.h"\n\n',
         'extern "C" const err_defn_t err_defn_table[ERR_LAST + 1] = {\n']
    c.extend('    {%s, %d, %s},\n' % (name, parms, fmt) for _c, name, parms, fmt in rows)
    c.append('};\n')
    return {out_h: ''.join(h), out_cpp: ''.join(c)}


def main(argv):
    problems = qorgen.Problems()
    outputs = {}
    try:
        if len(argv) == 4 and argv[1] == 'ops':
            outputs = gen_ops(argv[2], argv[3], problems)
        elif len(argv) == 5 and argv[1] == 'errs':
            outputs = gen_errs(argv[2], argv[3], argv[4], problems)
        else:
            sys.stderr.write(__doc__)
            return 2
    except OSError as e:
        problems.add(argv[2], e)
    return qorgen.finish(problems, 'gen_cli_tables.py', outputs.items)


if __name__ == '__main__':
    sys.exit(main(sys.argv))
