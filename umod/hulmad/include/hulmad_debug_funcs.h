/* The daemon's functions started by name through the debug call. */
#ifndef HULMAD_DEBUG_FUNCS_H
#define HULMAD_DEBUG_FUNCS_H

extern "C" void hulmad_debug_funcs_register(void);

#endif /* HULMAD_DEBUG_FUNCS_H */
