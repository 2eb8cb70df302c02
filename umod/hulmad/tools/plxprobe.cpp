// plxprobe [--compare K] [--second-ms M]: the node server's start of the
// PCIe switch monitor on this node (its board family and marker file),
// then the monitor itself in the foreground on a fast clock: each second
// of its waits lasts M milliseconds (default 10), its register waits none,
// and it stops after K comparisons (default 1).  Exits 1 when the node
// would start no monitor.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "em_post.h"
#include "hulmad_monitor.h"
#include "hulmad_plx.h"
#include "qor_ioctl.h"
#include "qor_print.h"

namespace {

long compare_left = 1;
long second_ms = 10;
time_t skipped = 0;
bool ran = false;

time_t fast_now()
{
    return time(nullptr) + skipped;
}

int fast_wait(unsigned seconds)
{
    if (compare_left-- < 0)
        return 0;
    long ms = static_cast<long>(seconds) * second_ms;
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    (void)nanosleep(&ts, nullptr);
    skipped += static_cast<time_t>(seconds) - ms / 1000;
    return 1;
}

void no_wait_ms(unsigned) {}

void run_inline(qor_thread_fn_t proc, void *arg, const char *name)
{
    printf("plxprobe: %s\n", name);
    fflush(stdout);
    ran = true;
    (void)proc(arg);
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--compare") == 0)
            compare_left = strtol(argv[i + 1], nullptr, 10);
        else if (strcmp(argv[i], "--second-ms") == 0)
            second_ms = strtol(argv[i + 1], nullptr, 10);
        else
            argc = 0;
    }
    if (argc % 2 == 0 || compare_left < 0 || second_ms < 0 || second_ms > 1000) {
        fprintf(stderr, "usage: plxprobe [--compare K] [--second-ms M]\n");
        return 2;
    }
    qor_print_use_timestamp = 0;
    sc_open();
    em_producer_init();
    hm_clock = {fast_now, fast_wait};
    hm_wait_ms = no_wait_ms;
    plx_thread_start = run_inline;
    plx_init();
    if (!ran) {
        printf("plxprobe: no switch monitor on this node\n");
        return 1;
    }
    return 0;
}
