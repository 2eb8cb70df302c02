#!/usr/bin/env python3
"""Build the updater's message catalogue csu_msgtbl from its data file.

  gen_csu_catalogue.py <csu_msgs.txt> <csu_msgtbl.cpp>
  gen_csu_catalogue.py --check <csu_msgs.txt>

Each row is: key, corrective action ("-" for none), text as a C string
literal.  The checks below hold the catalogue's shape; every fault is
reported with its file and line and stops the build:

  1. four blocks in this order: 32 corrective actions, 64 errors,
     42 outputs, 116 corrective actions in key order (254 rows);
  2. keys are distinct within a block; every key of the first block stands
     in the last one with the same action and text;
  3. every error names an existing corrective action, by the mapping in
     SAME_ENDING / OTHER_ACTION (all other errors take CA_SUPPORT); no
     other row names one;
  4. error and output texts use only s, d, x and X conversions, with flags,
     width and length (none on s), at most four; action texts are free.
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '../../../cmake/gen'))
import qorgen  # noqa: E402

BLOCKS = (('CA_', 32, 'corrective actions'),
          ('ERR_', 64, 'errors'),
          ('OUT_', 42, 'outputs'),
          ('CA_', 116, 'corrective actions in key order'))
KEY_LEN = 256
TEXT_LEN = 1024
MAX_CONVERSIONS = 4

# Errors whose action has the same ending (CA_ in place of ERR_).
SAME_ENDING = frozenset('ERR_' + s for s in (
    'INPROG', 'LIBINVOPT', 'NODENOTINTEGRATED', 'NODENOTPRESENT', 'NOFILEPARAM',
    'NOMASTER', 'NORVTALLOWED', 'NOSOURCE', 'NOUPDATE', 'ONLYONESOURCE',
    'PRESERVED', 'PRFAILURE', 'REVERTNOTALLOWED', 'SHUTDOWNFAIL',
    'SRCANDREVNOTALLOWED', 'HALVEXNOSHUTDOWN', 'HALVEXREBOOTFAIL',
    'TARCHECKFAIL', 'TOOMANYARGS', 'UNREADABLE', 'UPDATEFAILED'))
OTHER_ACTION = {
    'ERR_CANTREAD': 'CA_KITACCESSFAIL', 'ERR_STATFILEFAIL': 'CA_KITACCESSFAIL',
    'ERR_DPKGVERSION': 'CA_BADPACKAGE', 'ERR_VALIDATIONFAILED': 'CA_BADPACKAGE',
    'ERR_EXECDIEDSIG': 'CA_EXECFAIL', 'ERR_EXECFAILEDSTS': 'CA_EXECFAIL',
    'ERR_LIBLOOKUPFAIL': 'CA_INTERNALERR', 'ERR_OPENERROR': 'CA_INTERNALERR',
    'ERR_NOTALLNODES': 'CA_NODENOTPRESENT', 'ERR_HALVEXCONNFAIL': 'CA_HALVEXFAIL',
}
DEFAULT_ACTION = 'CA_SUPPORT'

ROW_RE = re.compile(r'\s*(?P<key>\S+)\s+(?P<action>\S+)\s+(?P<text>".*")\s*$')
KEY_RE = re.compile(r'(CA|ERR|OUT)_[A-Z0-9_]+$')


class Row:
    __slots__ = ('src', 'key', 'action', 'text')

    def __init__(self, src, key, action, text):
        self.src = src
        self.key = key
        self.action = action
        self.text = text


def expected_action(key):
    if key in SAME_ENDING:
        return 'CA_' + key[len('ERR_'):]
    return OTHER_ACTION.get(key, DEFAULT_ACTION)


def parse(path, problems):
    rows = []
    for src in qorgen.read_rows(path):
        m = ROW_RE.match(src.text)
        if not m:
            problems.add(src, 'expected: key, action or "-", quoted text')
            continue
        key, action = m.group('key'), m.group('action')
        try:
            text = qorgen.c_unquote(m.group('text'))
        except qorgen.Bad as e:
            problems.add(src, str(e))
            continue
        if not KEY_RE.match(key) or len(key) >= KEY_LEN:
            problems.add(src, 'bad key %r' % key)
            continue
        if action != '-' and (not KEY_RE.match(action) or len(action) >= KEY_LEN):
            problems.add(src, 'bad action key %r' % action)
            continue
        if len(text.encode('utf-8')) >= TEXT_LEN:
            problems.add(src, 'text longer than %d bytes' % (TEXT_LEN - 1))
            continue
        rows.append(Row(src, key, '' if action == '-' else action, text))
    return rows


def split_blocks(rows, problems, path):
    """The rows of each block, by key prefix and count; None on a fault."""
    blocks = []
    i = 0
    for prefix, count, what in BLOCKS:
        start = i
        while i < len(rows) and rows[i].key.startswith(prefix) and i - start < count:
            i += 1
        if i - start != count:
            where = rows[i].src if i < len(rows) else (rows[-1].src if rows else path)
            problems.add(where, 'block of %s has %d rows, expected %d' % (what, i - start, count))
            return None
        blocks.append(rows[start:i])
    if i != len(rows):
        problems.add(rows[i].src, 'row after the last block (%d rows expected)' %
                     sum(b[1] for b in BLOCKS))
        return None
    return blocks


def check_repeats(blocks, problems):
    for block in blocks:
        seen = {}
        for r in block:
            if r.key in seen:
                problems.add(r.src, '%s stands twice in one block (first at line %d)' %
                             (r.key, seen[r.key].src.lineno))
            else:
                seen[r.key] = r
    ordered = blocks[3]
    for prev, r in zip(ordered, ordered[1:]):
        if r.key <= prev.key:
            problems.add(r.src, '%s out of key order after %s' % (r.key, prev.key))
    last = {r.key: r for r in ordered}
    for r in blocks[0]:
        again = last.get(r.key)
        if again is None:
            problems.add(r.src, '%s is missing from the block in key order' % r.key)
        elif (again.action, again.text) != (r.action, r.text):
            problems.add(again.src, 'repeated key %s differs from its row at line %d' %
                         (r.key, r.src.lineno))


def check_actions(blocks, problems):
    actions = {r.key for b in (blocks[0], blocks[3]) for r in b}
    for block in blocks:
        for r in block:
            if not r.key.startswith('ERR_'):
                if r.action:
                    problems.add(r.src, '%s is not an error and names no action' % r.key)
                continue
            if not r.action or r.action not in actions:
                problems.add(r.src, 'error %s without an existing action (%r)' %
                             (r.key, r.action or '-'))
                continue
            want = expected_action(r.key)
            if r.action != want:
                problems.add(r.src, 'error %s takes %s, expected %s' % (r.key, r.action, want))
    errors = {r.key for r in blocks[1]}
    for key in sorted((SAME_ENDING | set(OTHER_ACTION)) - errors):
        problems.add(blocks[1][-1].src, 'mapped error %s is missing' % key)


def check_conversions(blocks, problems):
    for block in blocks[1:3]:
        for r in block:
            try:
                convs = qorgen.conversions(r.text)
            except qorgen.Bad as e:
                problems.add(r.src, str(e))
                continue
            for m in convs:
                c = m.group('conv')
                if (c not in 'sdxX' or m.group('prec') is not None or m.group('width') == '*'
                        or m.group('len') not in (None, 'hh', 'h', 'l', 'll')
                        or (c == 's' and m.group('len'))):
                    problems.add(r.src, 'conversion %r not allowed (only s, d, x, X with '
                                 'flags, width and length)' % m.group(0))
            if len(convs) > MAX_CONVERSIONS:
                problems.add(r.src, '%d conversions, at most %d' % (len(convs), MAX_CONVERSIONS))


def render(path, rows):
    out = [qorgen.banner(__file__, path),
           '// The catalogue rows in table order, then the end row.\n',
           '#include "csu_msg.h"\n\n',
           'extern "C" const csu_msgdef_t csu_msgtbl[CSU_MSGTBL_ROWS] = {\n']
    for r in rows:
        out.append('    {%s, %s, %s},\n' % (qorgen.cstr(r.key), qorgen.cstr(r.action), qorgen.cstr(r.text)))
    out.append('    {"", "", ""},\n};\n')
    out.append('static_assert(%d == CSU_MSGTBL_ROWS, "catalogue rows and the end row");\n' % (len(rows) + 1))
    return ''.join(out)


def main(argv):
    check = len(argv) == 3 and argv[1] == '--check'
    if not check and len(argv) != 3:
        print(__doc__.split('\n\n')[1], file=sys.stderr)
        return 2
    path = argv[2] if check else argv[1]
    problems = qorgen.Problems()
    rows = parse(path, problems)
    blocks = None if problems else split_blocks(rows, problems, path)
    if blocks:
        check_repeats(blocks, problems)
        check_actions(blocks, problems)
        check_conversions(blocks, problems)
    return qorgen.finish(problems, os.path.basename(path),
                         lambda: [] if check else [(argv[2], render(path, rows))])


if __name__ == '__main__':
    sys.exit(main(sys.argv))
