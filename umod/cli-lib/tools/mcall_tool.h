/*
 * The subcommands of the mcall tool that live beside its main.
 */
#ifndef MCALL_TOOL_H
#define MCALL_TOOL_H

#include "qor_ipcmsg.h"

/* Opens the control device; when it cannot, says which device (QOR_DEVICE
 * or the fixed path) and why on stderr, prefixed by what, and returns
 * false. */
bool mcall_tool_open_device(const char *what);
/* mcall serve: never returns. */
[[noreturn]] int mcall_tool_serve();
/* mcall call OPCODE ...: argv starts at OPCODE. */
int mcall_tool_call(int argc, char **argv);
/* The handler of mcall serve; named so that its pool threads are. */
extern "C" void mcall_serve_request(ulvipc_msg_t *msg, qor_u32 order, void **buf, void *arg);

#endif /* MCALL_TOOL_H */
