#!/usr/bin/env python3
"""Event catalogue generator.

Reads the catalogue tables of data/ (event type rows, generated event
definitions, enumerations, component kinds, alert keys and their texts, the
component-type list templates and the figures stated about them) and the
project decisions of overrides.tbl, checks them against each other, and writes
the catalogue's headers and vocabulary sources:

  include/evt_types.h          evt_type_t
  include/em_convert.h         convert_type_enum_t, the enumeration types,
                               their converters and enum_to_str_table
  include/em_components.h      component_type_t, components,
                               component_type_xlat, the type-list templates
  include/em_keycodes.h        keycode_types_t, keycodes
  include/em_catalogue_fns.h   row function types and the hand-written
                               functions that type rows name
  include/em_catalogue.h       all of the above
  include/em_display.h         the descriptor count and display_desc_list
  cat_enums.cpp, cat_components.cpp, cat_keycodes.cpp
  cat_display.cpp              display formats, display descriptors and
                               display_desc_list
  evtcat_names.inc             enumerator names for the evtcat tool
  include/em_type_rows.h,      type_info_table and the functions built.lst
  cat_types.cpp                lists (cat_types.py)
  cat_render_<i>.cpp,          the format texts and row functions of the
  cat_render_fns.h             generated types, over --render-units sources
                               (cat_render.py)
  em_render_sweep.inc          the renderers' expected results, for the tests
  em_row_names.inc             the function names each type row's data gives,
                               for the binding test and evtcat

With --check it only checks.  Every problem found is printed as
"file:line: message"; the exit status is 1 when there is any.

The work is split by step: cat_parse.py reads the tables into records,
cat_check.py judges them against each other and cat_emit.py writes the text
of every output; the shared base cmake/gen/qorgen.py gives the row reader,
the problem list, C quoting and write-if-changed.
"""


import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'cmake', 'gen'))

import qorgen  # noqa: E402
from cat_parse import (MISS_EXTRA, parse_counts, parse_overrides, parse_enums,  # noqa: E402
                       parse_components, parse_comp_xml, parse_types, parse_defs,
                       parse_keycodes, parse_keytexts)
from cat_check import (check_enums, check_components, check_comp_xml, check_types,  # noqa: E402
                       check_defs, check_keycodes, check_names)
import cat_emit  # noqa: E402
import cat_types  # noqa: E402
import cat_render  # noqa: E402

TABLES = ('types.tbl', 'defs.tbl', 'enums.tbl', 'components.tbl', 'comp_xml.tbl',
          'keycodes.tbl', 'keytexts.tbl', 'counts.tbl')


class Catalogue:
    """The checked catalogue: every table by number, as the emitters read it."""


def load(data, overrides):
    P = qorgen.Problems()
    C = Catalogue()
    f = lambda n: os.path.join(data, n)
    for n in TABLES:
        if not os.path.exists(f(n)):
            P.add(n, 'missing table')
    if not os.path.exists(overrides):
        P.add(os.path.basename(overrides), 'missing overrides')
    if P:
        return C, P
    C.counts = parse_counts(f('counts.tbl'), P)
    ov = parse_overrides(overrides, P)
    if P:
        return C, P
    C.unnamed_field = ov['unnamed_field'] or 'arg%d'
    enum_list = parse_enums(f('enums.tbl'), P)
    C.enums = check_enums(enum_list, ov, C.counts, P, 'enums.tbl')
    kind_list = parse_components(f('components.tbl'), P)
    C.kinds = check_components(kind_list, ov, C.counts, P, 'components.tbl')
    C.xml = parse_comp_xml(f('comp_xml.tbl'), P)
    check_comp_xml(C.xml, C.kinds, ov, P, 'comp_xml.tbl')
    type_list = parse_types(f('types.tbl'), P)
    C.types = check_types(type_list, ov, C.counts, P, 'types.tbl')
    enums_by_kind = {e.kind: e for e in enum_list}
    def_list = parse_defs(f('defs.tbl'), enums_by_kind, P)
    C.defs = check_defs(def_list, C.types, C.kinds, C.counts, ov, P, 'defs.tbl')
    C.keys = parse_keycodes(f('keycodes.tbl'), P)
    keytexts = parse_keytexts(f('keytexts.tbl'), P)
    check_keycodes(C.keys, keytexts, C.types, C.defs, C.kinds, C.counts, P, 'keycodes.tbl')
    C.fn_sig = check_names(C.types, C.defs, C.enums, C.kinds, P)
    cat_render.check_render(C, P)
    C.gen_fns = cat_render.gen_fns(C)
    cat_types.load_built(C, os.path.join(os.path.dirname(overrides), 'built.lst'), P)
    C.miss_max = max([len(e.miss_fmt) + MISS_EXTRA for e in C.enums.values()] or [0])
    if C.miss_max > 64:
        P.add('enums.tbl', 'a miss text needs %d bytes, more than a slot holds' % C.miss_max)
    return C, P


# Output file (relative to --out) and the emitter that writes it.
OUTPUTS = (
    ('include/evt_types.h', cat_emit.emit_evt_types),
    ('include/em_convert.h', cat_emit.emit_convert_h),
    ('include/em_components.h', cat_emit.emit_components_h),
    ('include/em_keycodes.h', cat_emit.emit_keycodes_h),
    ('include/em_catalogue_fns.h', cat_emit.emit_fns_h),
    ('include/em_catalogue.h', lambda C: cat_emit.emit_umbrella()),
    ('include/em_display.h', cat_emit.emit_display_h),
    ('cat_enums.cpp', cat_emit.emit_enums_cpp),
    ('cat_components.cpp', cat_emit.emit_components_cpp),
    ('cat_keycodes.cpp', cat_emit.emit_keycodes_cpp),
    ('cat_display.cpp', cat_emit.emit_display_cpp),
    ('evtcat_names.inc', cat_emit.emit_names),
    ('include/em_type_rows.h', cat_types.emit_types_h),
    ('cat_types.cpp', cat_types.emit_types_cpp),
    ('em_row_names.inc', cat_types.emit_row_names),
    ('em_render_sweep.inc', cat_render.emit_sweep),
)


def main(argv):
    ap = argparse.ArgumentParser(description='Check the event catalogue tables and write its sources.')
    ap.add_argument('--data', required=True, help='folder of the catalogue tables')
    ap.add_argument('--overrides', required=True, help='project decisions file')
    ap.add_argument('--out', help='output folder (required unless --check)')
    ap.add_argument('--check', action='store_true', help='check only, write nothing')
    ap.add_argument('--render-units', type=int, default=8, help='sources the renderers are split over')
    a = ap.parse_args(argv)
    if not a.check and not a.out:
        ap.error('--out is required unless --check')
    C, P = load(a.data, a.overrides)
    if P:
        return P.report('catalogue')
    gen = sum(1 for t in C.types.values() if t.generated)
    held = sum(1 for t in C.types.values() if t.placeholder)
    print('catalogue: %d types (%d generated, %d hand-written, %d placeholders), %d definitions, '
          '%d enumeration slots (%d enumerations), %d component rows (%d kinds and the closing row), '
          '%d keycode rows (%d alert keys and the closing row), %d built functions'
          % (len(C.types), gen, len(C.types) - gen - held, held, len(C.defs), len(C.enums),
             sum(1 for e in C.enums.values() if not e.placeholder), C.counts['comp_last'] + 1,
             C.counts['comp_last'], len(C.keys) + 1, len(C.keys), len(C.built_sig)))
    outputs = OUTPUTS + tuple(cat_render.render_outputs(a.render_units))
    return qorgen.finish(P, 'catalogue', lambda: () if a.check else (
        (os.path.join(a.out, rel), emit(C)) for rel, emit in outputs))


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
