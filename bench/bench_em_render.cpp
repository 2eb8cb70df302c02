// Rendering: evt_type_data_to_string and evt_get_component_info_str of a
// type-4 event (a component text event with a container) beside one
// snprintf of the same two texts; evt_get_evt_types_xml beside the same
// document written with the keycodes found beforehand.
//
// Aims: the rendering at most 3 times the snprintf; the document at most
// 2 times the one with keycodes at hand.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <vector>

#include "em_comp.h"
#include "em_render.h"
#include "em_text.h"
#include "em_xml.h"

namespace {

// Two pairs of benchmarks set the library's text and XML output beside hand-written equivalents.
// Both halves of the type-4 pair start from the event that comp_event builds, with this text laid
// behind a component header inside a largest-event buffer. The XML pair fills a heap buffer, and
// its baseline assembles the list entry by entry from type_info_table. Results go through
// DoNotOptimize so that the compiler cannot drop the writes.
const char text[] = "demo: the volume has been resynchronised after the path came back";

evt_largest_evt_t comp_event()
{
    evt_largest_evt_t e{};
    // The length runs from the start of the event to the end of the text; sizeof counts the
    // terminating NUL, so the string ends inside the event.
    evt_init(&e.hdr, EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY_COMP,
             static_cast<qor_u32>(EVT_COMP_STR_TEXT_OFF + sizeof text));
    auto *c = reinterpret_cast<evt_comp_str_t *>(&e);
    c->component_type = COMP_HW_DISK;
    c->component_id = 0x5000C500A1B2C3D4ULL;
    c->container_type = COMP_HW_CAGE;
    c->container_id = 2;
    memcpy(c->data, text, sizeof text);
    return e;
}

void BM_render_type4(benchmark::State &state)
{
    auto e = comp_event();
    // Neither renderer call passes a buffer size, so the arrays must have room for the longest
    // text the library may produce.
    static char out[MAX_EVT_DATA_STRLEN], comps[MAX_EVT_DATA_STRLEN];
    for (auto _ : state) {
        evt_type_data_to_string(&e.hdr, out);
        evt_get_component_info_str(&e.hdr, comps, 1);
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(comps);
    }
}

void BM_snprintf_type4(benchmark::State &state)
{
    auto e = comp_event();
    auto *c = reinterpret_cast<evt_comp_str_t *>(&e);
    static char out[MAX_EVT_DATA_STRLEN], comps[MAX_EVT_DATA_STRLEN];
    for (auto _ : state) {
        snprintf(out, sizeof out, "%s", c->data);
        // The container comes first with a decimal id, then the component with a 16-digit
        // hexadecimal one: "hw_cage:2,hw_disk:5000C500A1B2C3D4".
        snprintf(comps, sizeof comps, "%s:%llu,%s:%016llX", "hw_cage",
                 static_cast<unsigned long long>(c->container_id), "hw_disk",
                 static_cast<unsigned long long>(c->component_id));
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(comps);
    }
}

void BM_types_xml(benchmark::State &state)
{
    std::vector<char> buf(1 << 20);
    for (auto _ : state)
        benchmark::DoNotOptimize(evt_get_evt_types_xml(buf.data(), static_cast<int>(buf.size())));
}

// The same entries with the keycodes looked up once before the loop.
void BM_types_xml_known_keycodes(benchmark::State &state)
{
    std::vector<char> buf(1 << 20);
    // EVT_LAST_TYPE is itself a valid index, hence the extra slot and the inclusive loops.
    std::vector<qor_u32> keys(EVT_LAST_TYPE + 1);
    for (int t = 0; t <= EVT_LAST_TYPE; t++)
        keys[t] = evt_type_to_keycode(static_cast<evt_type_t>(t));
    for (auto _ : state) {
        char *p = buf.data();
        size_t room = buf.size();
        int n = evt_xml_leader(p, room, "EventTypeList");
        for (int t = 0; t <= EVT_LAST_TYPE && n >= 0; t++) {
            // n is the length of the piece written last. The leader or the previous closing tag is
            // stepped over here, which leaves the final closing tag to the step after the loop.
            p += n, room -= static_cast<size_t>(n);
            char key[16];
            // Formatting the number stays in the timed part; only the lookup is outside. Ten
            // digits of a 32-bit value and the NUL fit in 16 bytes.
            snprintf(key, sizeof key, "%u", keys[t]);
            n = evt_xml_open_tag(p, room, 0, "EventType");
            p += n, room -= static_cast<size_t>(n);
            n = evt_xml_element(p, room, "EventID", type_info_table[t].type_str, 2);
            p += n, room -= static_cast<size_t>(n);
            n = evt_xml_element(p, room, "EventDesc", type_info_table[t].description, 2);
            p += n, room -= static_cast<size_t>(n);
            n = evt_xml_element(p, room, "EventKeycode", key, 2);
            p += n, room -= static_cast<size_t>(n);
            n = evt_xml_close_tag(p, room, 0, "EventType");
        }
        p += n, room -= static_cast<size_t>(n);
        benchmark::DoNotOptimize(evt_xml_tail(p, room, "EventTypeList"));
    }
}

} // namespace

BENCHMARK(BM_snprintf_type4);
BENCHMARK(BM_render_type4);
BENCHMARK(BM_types_xml_known_keycodes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_types_xml)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
