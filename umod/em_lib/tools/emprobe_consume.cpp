/*
 * emprobe consume: takes the cluster's events through a consumer handle and
 * prints one line per event (node, id, type and the text of its type's
 * row); with --ack it acknowledges each one.  It runs until it is stopped,
 * or with --idle S until no event came for S seconds.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "em_consumer.h"
#include "em_render.h"
#include "em_text.h"
#include "emprobe_consume.h"

namespace {

volatile sig_atomic_t stopping = 0;

void on_signal(int)
{
    stopping = 1;
}

bool parse(int argc, char **argv, long *consumer, bool *ack, long *idle)
{
    for (int i = 2; i < argc; i++) {
        char *end = nullptr;
        if (strcmp(argv[i], "--ack") == 0) {
            *ack = true;
        } else if (strcmp(argv[i], "--consumer") == 0 && i + 1 < argc) {
            *consumer = strtol(argv[++i], &end, 10);
            if (*end != '\0' || *consumer < 0 || *consumer >= CONSUMER_LAST)
                return false;
        } else if (strcmp(argv[i], "--idle") == 0 && i + 1 < argc) {
            *idle = strtol(argv[++i], &end, 10);
            if (*end != '\0' || *idle <= 0 || *idle > 3600)
                return false;
        } else {
            return false;
        }
    }
    return *consumer >= 0;
}

} // namespace

int emprobe_consume(int argc, char **argv)
{
    long consumer = -1, idle = 0;
    bool ack = false;
    if (!parse(argc, argv, &consumer, &ack, &idle)) {
        fprintf(stderr, "usage: emprobe consume --consumer C [--ack] [--idle S]\n");
        return 2;
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    em_producer_init();
    evt_consumer_handle_t h = nullptr;
    evt_get_handle(&h, static_cast<evt_consumers_enum>(consumer));
    long quiet = 0;
    while (!stopping && (idle == 0 || quiet < idle)) {
        evt_t *e = nullptr;
        if (evt_get_next(h, 1, 1, &e) != EM_SUCCESS) {
            quiet++;
            continue;
        }
        quiet = 0;
        char text[MAX_EVT_DATA_STRLEN], acked[32] = "";
        if (ack)
            snprintf(acked, sizeof acked, " (ack: %d)", evt_ack(h, &e->evt_id));
        evt_type_data_to_string(e, text);
        printf("event node %d id %u type %d: %s%s\n", e->evt_id.nid, e->evt_id.id, e->type, text, acked);
        fflush(stdout);
        evt_free(e, 0);
    }
    return 0;
}
