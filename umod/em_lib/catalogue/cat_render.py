"""Renderers of the generated event types.

For each definition: its format text <ev>_display_str and the three row
functions <ev>_to_str (the message), <ev>_return_args (the alert metadata:
the shown values joined by ", ") and <ev>_comp_info (components, containers
and the spare-part number), written over several sources so that they
compile in parallel.  The functions have hidden visibility: type_info_table
reaches them through cat_render_fns.h, nothing outside the library does.

Every qor_snprintf call carries its format as a literal (the sources are
compiled with -Werror -Wformat=2, so each argument is checked against its
conversion), and a static_assert ties the message literal to the format
text that the descriptor points at.

The sweep table (em_render_sweep.inc, for the tests) gives every type
synthetic values and the message, metadata and components expected of
them, computed here by the same rules; Python's % gives the C text once
the "ll" length is dropped.
"""
from qorgen import CONV_RE, cstr
from cat_parse import conversions
from cat_emit import GEN_NOTE

ROOM = 8192           # a renderer's buffer (MAX_EVT_DATA_STRLEN)
FIXED = 'FIXED: '     # the prefix of an autofix-capable message posted cleared
MAX_ARGS = 28         # EVT_MAX_ARGS: a definition this long has no spare-part entry
MASK = {'u8': 0xFF, 'u16': 0xFFFF, 'u32': 0xFFFFFFFF, 's32': 0xFFFFFFFF, 'u64': (1 << 64) - 1}
U64 = (1 << 64) - 1

# No-id value of a component kind; every other kind: minus its code.
NO_ID = {
    'COMP_HW_NODE': 253, 'COMP_SW_LD': 0xFFFFFFFF, 'COMP_SW_PD': 0xFFFFFFFE,
    'COMP_SW_CM': -1, 'COMP_SW_DOMAIN': -1, 'COMP_SW_VLUN': -5,
    'COMP_SW_PORT': -8, 'COMP_SW_SCSI': -8, 'COMP_SW_CH': -11, 'COMP_SW_HOST': -13,
    'COMP_HW_CM_DIMM': -7, 'COMP_HW_DIMMSLOT': -7, 'COMP_HW_PCISLOT': -7,
}

# Spare-part text of the sweep's hardware-tier events.
SWEEP_SPN = 'SPN123'
# Marks the text of a hand-written enumeration converter in a sweep text:
# \1<field index>\1, replaced by the test with the converter's text.
HW_ENUM_MARK = '\x01'


def no_id(kind):
    return NO_ID.get(kind.enum, -kind.code)


def no_id_expr(kind):
    v = no_id(kind)
    return 'static_cast<qor_u64>(%d)' % v if v < 0 else '0x%Xu' % v if v > 0xFFFF else '%du' % v


def shown(d):
    if d.shown == 'none':
        return []
    if d.shown is None:
        return list(range(1, len(d.fields) + 1))
    return d.shown


def meta_format(d):
    """The conversions of the format, joined by ", "."""
    return ', '.join(m.group(0) for m in conversions(d.fmt))


def all_comps(d):
    """(is_container, Comp) in the order they are added."""
    out = []
    for c in d.comps:
        out.append((False, c))
        out += [(True, k) for k in c.containers]
    return out


def has_spare(d):
    return 'spare' in d.flags and len(d.fields) < MAX_ARGS


def check_render(C, P):
    """Every format fits the room its message has."""
    for d in C.defs.values():
        room = ROOM - (len(FIXED) if 'FIXED' in d.flags else 0)
        if len(d.fmt.encode('utf-8')) + 1 > room:
            P.add(d.src, '%s: format of %d bytes does not fit %d' % (d.name, len(d.fmt.encode('utf-8')), room))


def gen_fns(C):
    """Names of the generated row functions."""
    return {d.name + s for d in C.defs.values() for s in ('_to_str', '_return_args', '_comp_info')}


# ----------------------------------------------------------------------------
# Renderer sources

def value_expr(f, i):
    e = 'a.eav_dta[%d]' % i
    if f.word in ('u8', 'u16', 'u32'):
        return 'em_gen_u(%s)' % e
    if f.word == 's32':
        return 'em_gen_d(%s)' % e
    if f.word == 'u64':
        return 'em_gen_llu(%s)' % e
    return '%s.str' % e   # string or enumeration text


def id_expr(d, c):
    if c.id_src is None:
        return no_id_expr(c.kind)
    if c.id_src == 0:
        return '0'
    f, e = d.fields[c.id_src - 1], 'a.eav_dta[%d]' % (c.id_src - 1)
    if f.word == 'u64':
        return 'em_gen_u64(%s)' % e
    return {'u8': 'em_gen_id8', 'u16': 'em_gen_id16'}.get(f.word, 'em_gen_id32') + '(%s)' % e


def name_expr(c):
    return 'a.eav_dta[%d].str' % (c.name_src - 1) if c.name_src else 'nullptr'


def args_of(d, positions):
    return ''.join(', ' + value_expr(d.fields[p - 1], p - 1) for p in positions)


def emit_to_str(d):
    fixed = 'FIXED' in d.flags
    out = ['EM_GEN_FN void %s_to_str(evt_t *evt, char *buf)' % d.name, '{']
    if fixed:
        out += ['    size_t room = MAX_EVT_DATA_STRLEN;',
                '    char *out = em_gen_fixed(evt, buf, &room);']
    dest = 'out' if fixed else 'buf'
    if not d.fields:
        out.append('    qor_copy(%s, %s_display_str, sizeof %s_display_str);' % (dest, d.name, d.name))
    else:
        out += ['    event_argv_t a;', '    unmarshall_event(evt, &a);',
                '    qor_snprintf(%s, %s, %s%s);' % (dest, 'room' if fixed else 'MAX_EVT_DATA_STRLEN',
                                                   cstr(d.fmt), args_of(d, shown(d)))]
    out.append('}')
    if not fixed and not d.fields:
        out[0] = 'EM_GEN_FN void %s_to_str(evt_t *, char *buf)' % d.name
    return out


def emit_return_args(d):
    mf = meta_format(d)
    if not mf:
        return ['EM_GEN_FN void %s_return_args(evt_t *, char *)' % d.name, '{', '}']
    return ['EM_GEN_FN void %s_return_args(evt_t *evt, char *buf)' % d.name, '{',
            '    event_argv_t a;', '    unmarshall_event(evt, &a);',
            '    qor_snprintf(buf, MAX_EVT_DATA_STRLEN, %s%s);' % (cstr(mf), args_of(d, shown(d))),
            '}']


def emit_comp_info(d):
    comps = all_comps(d)
    decode = has_spare(d) or any(c.id_src or c.name_src for _, c in comps)
    evt = 'evt' if decode else ''
    body = []
    if decode:
        body += ['    event_argv_t a;', '    unmarshall_event(evt, &a);']
    for is_cont, c in comps:
        fn = 'cond_add_container_info' if is_cont else 'cond_add_component_info'
        body.append('    %s(cinfo, %s, %s, %s, %s);' % (fn, name_expr(c), id_expr(d, c), c.kind.enum,
                                                         no_id_expr(c.kind)))
    if has_spare(d):
        body.append('    em_gen_spn(evt, cinfo, a.eav_dta[%d].str);' % len(d.fields))
    return ['EM_GEN_FN void %s_comp_info(evt_t *%s, evt_component_info_t *cinfo)' % (d.name, evt), '{'] + body + ['}']


def emit_def(d):
    out = ['// %d %s' % (d.num, d.name),
           'extern "C" constexpr char %s_display_str[] = %s;' % (d.name, cstr(d.fmt))]
    if d.fields:
        out.append('static_assert(em_gen_same(%s_display_str, %s), "%s_to_str formats its own text");'
                   % (d.name, cstr(d.fmt), d.name))
    out.append('')
    for part in (emit_comp_info(d), emit_to_str(d), emit_return_args(d)):
        out += part + ['']
    return out


def split(defs, units):
    n = len(defs)
    return [defs[i * n // units:(i + 1) * n // units] for i in range(units)]


def emit_unit(C, part, index):
    first, last = (part[0].num, part[-1].num) if part else (0, 0)
    out = ['// %s' % GEN_NOTE,
           '// Formats and renderers of the generated event types %d to %d.' % (first, last),
           '#include "em_render_gen.h"', '']
    if index == 0:
        out += ['extern "C" const char is_fixed[%d] = %s;' % (len(FIXED) + 1, cstr(FIXED)), '']
    for d in part:
        out += emit_def(d)
    return '\n'.join(out)


def emit_fns_h(C):
    out = ['/* %s */' % GEN_NOTE,
           '/* The generated row functions, for type_info_table only. */',
           '#ifndef CAT_RENDER_FNS_H', '#define CAT_RENDER_FNS_H', '',
           '#include "em_render_gen.h"', '']
    for n in sorted(C.defs):
        d = C.defs[n]
        out += ['EM_GEN_FN void %s_to_str(evt_t *evt, char *buf);' % d.name,
                'EM_GEN_FN void %s_return_args(evt_t *evt, char *buf);' % d.name,
                'EM_GEN_FN void %s_comp_info(evt_t *evt, evt_component_info_t *cinfo);' % d.name]
    out += ['', '#endif /* CAT_RENDER_FNS_H */', '']
    return '\n'.join(out)


def render_outputs(units):
    """(file, emitter) of the renderer sources and their declarations."""
    outs = [('cat_render_fns.h', emit_fns_h)]
    for i in range(units):
        outs.append(('cat_render_%d.cpp' % i,
                     lambda C, i=i: emit_unit(C, split([C.defs[n] for n in sorted(C.defs)], units)[i], i)))
    return outs


# ----------------------------------------------------------------------------
# Sweep table: synthetic values and what the renderers must make of them

STR_POOL = ['', '(NULL)'] + ['s%d' % j for j in range(1, 30)]
INT_POOLS = {
    'u8': [255] + list(range(1, 30)),
    'u16': [65535] + list(range(300, 330)),
    'u32': [0, 0xFFFFFFFF] + list(range(70000, 70030)),
    's32': [-1, -2147483648, 2147483647] + [-70001 - j for j in range(30)],
    'u64': [U64, 0] + [0x1122334455660000 + j for j in range(30)],
    'ptr': [0x7F0000001000 + 0x10 * j for j in range(30)],
}


def enum_values(e, d_num, i, k, miss):
    """A row value of e for field i (the k-th of its kind) or a value no row
    has."""
    vals = [v & 0xFFFFFFFF for v, _, _ in e.rows]
    if e.handwritten:
        return (4, 99)[miss] + k
    if miss or not vals:
        v = 1000 + k
        while v in vals:
            v += 1
        return v
    return vals[(d_num + i + i // 2) % len(vals)]


def enum_text(e, v):
    for rv, _, text in e.rows:
        if rv & 0xFFFFFFFF == v:
            return text
    return e.miss_fmt % v


def sweep_values(C, d, miss):
    """[(field, packed value or text, rendered value)] of a definition."""
    seen = {}
    out = []
    for i, f in enumerate(d.fields):
        key = f.enum_kind or f.word
        k = seen.get(key, 0)
        seen[key] = k + 1
        rot = d.num + k
        if f.enum_kind:
            e = next(x for x in C.enums.values() if x.kind == f.enum_kind)
            v = enum_values(e, d.num, i, k, miss)
            text = (HW_ENUM_MARK + str(i) + HW_ENUM_MARK) if e.handwritten else enum_text(e, v)
            out.append((f, v, text))
        elif f.word == 'str':
            s = STR_POOL[rot % len(STR_POOL)]
            out.append((f, s, s))
        else:
            pool = INT_POOLS[f.word]
            v = pool[rot % len(pool)]
            if f.word == 's32':
                out.append((f, v & U64, v))
            else:
                out.append((f, v, v & MASK.get(f.word, U64)))
    return out


def py_format(fmt):
    """fmt for Python's %: the length modifiers dropped."""
    return CONV_RE.sub(lambda m: m.group(0) if m.group('conv') == '%'
                       else m.group(0).replace(m.group('len') or '', '', 1), fmt)


def expected(d, vals):
    pos = shown(d)
    args = tuple(vals[p - 1][2] for p in pos)
    msg = py_format(d.fmt) % args if d.fields else d.fmt
    mf = meta_format(d)
    meta = py_format(mf) % args if mf else ''
    comps = []
    for is_cont, c in all_comps(d):
        noid = no_id(c.kind) & U64
        if c.id_src is None:
            ident = noid
        elif c.id_src == 0:
            ident = 0
        else:
            f, v, _ = vals[c.id_src - 1]
            ident = v & MASK[f.word]
        name = vals[c.name_src - 1][2] if c.name_src else ''
        if name in ('', '(NULL)'):
            name = ''
        comps.append((is_cont, c.kind.code, ident != noid, ident if ident != noid else 0, name))
    return msg, meta, comps


def packed_arg(f, v):
    if f.word == 'str':
        return '{CONVT_STRING, 0, %s}' % cstr(v)
    return '{%s, 0x%Xull, nullptr}' % (f.convt, v)


def emit_sweep(C):
    defs = [C.defs[n] for n in sorted(C.defs)]
    out = ['// %s' % GEN_NOTE,
           '// Synthetic values of every generated type and the message, metadata',
           '// and components its renderers must make of them: em_sweep_hits with',
           '// enumeration values their tables list, em_sweep_misses with values they',
           '// lack.  A text of a hand-written converter stands as \\1<field>\\1.', '',
           'struct em_sweep_comp {', '    int container;', '    int type;', '    int id_specified;',
           '    qor_u64 id;', '    const char *name;', '};', '',
           'struct em_sweep_case {', '    int type;', '    int fixed;   // autofix-capable',
           '    int spn;     // takes the spare part at tiers 1 and 3',
           '    qor_u32 nargs;', '    const em_arg_t *args;', '    const char *msg;', '    const char *meta;',
           '    int ncomps;', '    const em_sweep_comp *comps;', '};', '',
           '#define EM_SWEEP_ROWS %d' % len(defs),
           '#define EM_SWEEP_SPN %s' % cstr(SWEEP_SPN), '']
    tables = {}
    for pass_name, miss in (('hits', False), ('misses', True)):
        rows = []
        for d in defs:
            vals = sweep_values(C, d, miss)
            msg, meta, comps = expected(d, vals)
            tag = '%s_%d' % (pass_name, d.num)
            if vals:
                out.append('const em_arg_t sweep_args_%s[] = {%s};'
                           % (tag, ', '.join(packed_arg(f, v) for f, v, _ in vals)))
            out.append('const em_sweep_comp sweep_comps_%s[] = {%s};' % (tag, ', '.join(
                '{%d, %d, %d, 0x%Xull, %s}' % (int(ic), k, int(s), i, cstr(n)) for ic, k, s, i, n in comps)))
            rows.append('    {%d, %d, %d, %d, %s, %s, %s, %d, sweep_comps_%s},' % (
                d.num, int('FIXED' in d.flags), int(has_spare(d)), len(vals),
                'sweep_args_' + tag if vals else 'nullptr', cstr(msg), cstr(meta), len(comps), tag))
        tables[pass_name] = rows
    for pass_name in ('hits', 'misses'):
        out += ['', 'const em_sweep_case em_sweep_%s[EM_SWEEP_ROWS] = {' % pass_name]
        out += tables[pass_name] + ['};']
    out.append('')
    return '\n'.join(out)
