/*
 * evtrender: takes events as a consumer and prints each one rendered by
 * the event library through its type's row: key text, keycode, the full
 * and the short text, the components (parseable) and the alert metadata
 * (generated types), then acknowledges it.
 *
 *   evtrender take <count> [seconds]   at most count events, waiting up to
 *                                      seconds (default 3) for each
 *
 * Exit status: 0 at least one event rendered, 1 none came, 2 usage.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "em_comp.h"
#include "em_consumer.h"
#include "em_post.h"
#include "em_render.h"

namespace {

int usage()
{
    fprintf(stderr, "usage: evtrender take <count> [seconds]\n");
    return 2;
}

void print_event(evt_t *e)
{
    static char text[MAX_EVT_DATA_STRLEN], comps[MAX_EVT_DATA_STRLEN];
    char shorter[MAX_EVT_SHORTDESC_STRLEN];
    evt_type_data_to_string(e, text);
    evt_type_data_to_short_string(e, shorter);
    evt_get_component_info_str(e, comps, 1);
    printf("node %d event %u: %s (keycode 0x%X)\n  text:       %s\n  short:      %s\n  components: %s\n",
           e->evt_id.nid, e->evt_id.id, evt_type_to_type_string(e->type), evt_to_keycode(e), text, shorter,
           comps);
    conv_data_to_str meta = type_info_table[sanitize_evt_type(e->type)].get_alertmeta_fn;
    if (meta != nullptr) {
        meta(e, text);
        printf("  metadata:   %s\n", text);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4 || strcmp(argv[1], "take") != 0)
        return usage();
    long count = strtol(argv[2], nullptr, 0);
    long seconds = argc == 4 ? strtol(argv[3], nullptr, 0) : 3;
    if (count <= 0 || count > 10000 || seconds <= 0 || seconds > 600)
        return usage();
    em_init();
    evt_consumer_handle_t h = nullptr;
    evt_get_handle(&h, CONSUMER_WEXTOR);
    long shown = 0;
    for (; shown < count; shown++) {
        evt_t *e = nullptr;
        if (evt_get_next(h, 1, static_cast<qor_u32>(seconds), &e) != EM_SUCCESS || e == nullptr)
            break;
        print_event(e);
        evt_id_t id = e->evt_id;
        evt_ack(h, &id);
        evt_free(e, e->total_len);
    }
    fflush(stdout);
    return shown > 0 ? 0 : 1;
}
