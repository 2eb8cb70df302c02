// The TOC server's entry: the first start-up steps, then the command line,
// whose tool modes run and end here, then the daemon's start-up.
#include <sys/resource.h>

#include <cstdio>

#include "qor_thread.h"
#include "toc_read.h"
#include "wextor_cli.h"
#include "wextor_daemon.h"

int main(int argc, char **argv)
{
    qor_thread_change_name(0, "wextor main");
    (void)setpriority(PRIO_PROCESS, 0, -20); // refused without privilege: runs at normal priority
    setvbuf(stdout, nullptr, _IONBF, 0);
    init_wextor_brief_print();
    parseargs(argc, argv);
    wextor_daemon();
}
