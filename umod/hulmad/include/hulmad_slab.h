/* The slab usage report, called by the memory watcher after each check. */
#ifndef HULMAD_SLAB_H
#define HULMAD_SLAB_H

extern "C" void slab_watcher(int alert, int debug);

#endif
