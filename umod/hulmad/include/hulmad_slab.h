#pragma once

extern "C" void slab_watcher(int alert, int debug);
