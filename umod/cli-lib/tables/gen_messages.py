#!/usr/bin/env python3
"""Build the user message catalogue of libcli from its data file.

  gen_messages.py <messages.txt> <qor_msg_types.h> <messages_table.cpp>
  gen_messages.py --check <messages.txt>

Rows: number, name, graphical wording, command-line wording ("=" for the
same), in number order from 0 to MSG_LAST.  The checks, each reported with
its file and line:

  1. numbers run from 0 without gaps; names are MSG_ identifiers, distinct;
     the last row is MSG_LAST;
  2. both wordings take the same conversions, none of them %n or '*';
  3. the setting-name rows (SETTING_NAMES) have no conversion and no
     newline; the template rows (TEMPLATES) take a setting name as their
     first conversion, a %s.
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '../../../cmake/gen'))
import qorgen  # noqa: E402

MSG_LAST = 103
SETTING_NAMES = frozenset(list(range(75, 89)) + [90] + list(range(94, 103)))
TEMPLATES = frozenset([71, 72, 73, 74, 92, 93])

LITERAL = r'"(?:[^"\\]|\\.)*"'
ROW_RE = re.compile(r'\s*(?P<num>\d+)\s+(?P<name>\S+)\s+(?P<gui>%s)\s+(?P<cli>%s|=)\s*$' % (LITERAL, LITERAL))
NAME_RE = re.compile(r'MSG_[A-Z0-9_]+$')


def conversion_list(text):
    convs = qorgen.conversions(text)
    for m in convs:
        if m.group('conv') == 'n' or '*' in m.group(0):
            raise qorgen.Bad('conversion %r not allowed' % m.group(0))
    return [m.group(0) for m in convs]


def check_row(src, num, gui, cli, problems):
    try:
        gconv = conversion_list(gui)
        cconv = conversion_list(cli)
    except qorgen.Bad as e:
        problems.add(src, str(e))
        return
    if gconv != cconv:
        problems.add(src, 'wordings take different conversions: %s and %s' %
                     (' '.join(gconv) or 'none', ' '.join(cconv) or 'none'))
    if num in SETTING_NAMES:
        for text in (gui, cli):
            if gconv or '\n' in text:
                problems.add(src, 'message %d is a setting name: no conversion, no newline' % num)
                break
    if num in TEMPLATES and (not gconv or gconv[0] != '%s'):
        problems.add(src, 'message %d takes a setting name as its first conversion, a %%s' % num)


def parse(path, problems):
    rows = []
    names = {}
    for src in qorgen.read_rows(path):
        m = ROW_RE.match(src.text)
        if not m:
            problems.add(src, 'expected: number, name, quoted text, quoted text or "="')
            continue
        num, name = int(m.group('num')), m.group('name')
        try:
            gui = qorgen.c_unquote(m.group('gui'))
            cli = gui if m.group('cli') == '=' else qorgen.c_unquote(m.group('cli'))
        except qorgen.Bad as e:
            problems.add(src, str(e))
            continue
        if num != len(rows):
            problems.add(src, 'message %d out of order, expected %d' % (num, len(rows)))
        if not NAME_RE.match(name):
            problems.add(src, 'bad name %r' % name)
        elif name in names:
            problems.add(src, '%s already named at line %d' % (name, names[name].lineno))
        names.setdefault(name, src)
        check_row(src, num, gui, cli, problems)
        rows.append((src, num, name, gui, cli))
    if rows and (len(rows) != MSG_LAST + 1 or rows[-1][2] != 'MSG_LAST'):
        problems.add(rows[-1][0], '%d messages ending in %s, expected %d ending in MSG_LAST' %
                     (len(rows), rows[-1][2], MSG_LAST + 1))
    return rows


def render_header(path, rows):
    out = [qorgen.banner(__file__, path, '/*'),
           '#ifndef QOR_MSG_TYPES_H\n#define QOR_MSG_TYPES_H\n\n',
           '/* User message numbers; MSG_LAST is the text for one out of range. */\n',
           'typedef enum {\n']
    for _, num, name, _, _ in rows:
        out.append('    %s = %d,\n' % (name, num))
    out.append('} msg_type_t;\n\n#endif /* QOR_MSG_TYPES_H */\n')
    return ''.join(out)


def render_table(path, rows):
    out = [qorgen.banner(__file__, path),
           '// The user messages, row i for message i: graphical, then command-line wording.\n',
           '#include "qor_messages.h"\n\n',
           'extern "C" const msg_str_t messages[MSG_LAST + 1] = {\n']
    for _, _, name, gui, cli in rows:
        out.append('    {%s, %s,\n     %s},\n' % (name, qorgen.cstr(gui), qorgen.cstr(cli)))
    out.append('};\n')
    return ''.join(out)


def main(argv):
    check = len(argv) == 3 and argv[1] == '--check'
    if not check and len(argv) != 4:
        print(__doc__.split('\n\n')[1], file=sys.stderr)
        return 2
    path = argv[2] if check else argv[1]
    problems = qorgen.Problems()
    rows = parse(path, problems)
    if not rows and not problems:
        problems.add(path, 'no messages')
    return qorgen.finish(problems, os.path.basename(path), lambda: [] if check else [
        (argv[2], render_header(path, rows)), (argv[3], render_table(path, rows))])


if __name__ == '__main__':
    sys.exit(main(sys.argv))
