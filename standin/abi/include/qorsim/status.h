/*
 * Status numbers and hook numbers that the simulator answers with or acts on.
 */
#ifndef QORSIM_STATUS_H
#define QORSIM_STATUS_H

#ifdef __cplusplus
namespace qorsim {

namespace st {
// Gives C++ code one set of names for the status values it answers with and the hook numbers it
// acts on; a C source that includes it gets no declarations. The two sets overlap, so the nested
// namespaces matter: 37 is NODE_DOWN as a status and ALIVE as a hook. Inline constexpr lets many
// sources include the values without duplicate definitions, and needs C++17 or later.
inline constexpr int PASS = 0;
inline constexpr int FAIL = 1;
inline constexpr int ACTIVE = 2;  /* io_status while a call is in flight */
inline constexpr int INVALID = 8; /* also: command not simulated */
inline constexpr int POWERFAIL = 22;
inline constexpr int NODE_DOWN = 37;    /* target node not online */
inline constexpr int PROCESS_DOWN = 38; /* the server's process went away */
inline constexpr int IPC_NODE_DOWN = 39;
inline constexpr int NO_REQ = 48;
inline constexpr int QUEUE_FULL = 52;
// The values jump from 52 to 128 and have further gaps after it, so they suit a switch but not an
// index into a dense table.
inline constexpr int IPC_FAIL = 128;
inline constexpr int NOPHANDLE = 129;
inline constexpr int DUP = 130;
inline constexpr int ASSIGNED = 131;
inline constexpr int BADARG = 132;
inline constexpr int BLOCKED = 133;
inline constexpr int PH_GONE = 137;
inline constexpr int PRIMARY = 138; /* notice: this endpoint became primary */
inline constexpr int COLLISION = 139;
inline constexpr int SEND_LM = 141;
inline constexpr int CANCEL = 143;
} // namespace st

namespace hook {
inline constexpr int ASIC_REGS = 11;
inline constexpr int MY_NODE = 30;
inline constexpr int MY_INCN = 31;
inline constexpr int MASTER = 32;
inline constexpr int PREV_MASTER = 33;
inline constexpr int START_TIME = 34;
inline constexpr int CSTATE = 35;
inline constexpr int HW_UP = 36;
inline constexpr int ALIVE = 37;
inline constexpr int INNER_ALIVE = 38;
inline constexpr int STATE = 39;
inline constexpr int INCN = 40;
inline constexpr int RECN = 41;
inline constexpr int MANUFACTURING = 42;
inline constexpr int PON = 43;
inline constexpr int RECN_MASK = 44;
inline constexpr int WAIT_UPGRADE = 45;
inline constexpr int IN_UPGRADE = 46;
inline constexpr int START_UPGRADE = 47;
inline constexpr int ABORT_UPGRADE = 48;
inline constexpr int WAIT_MASTER = 49;
inline constexpr int LOCKSTEP = 50;
inline constexpr int BIOS = 51;
inline constexpr int SERIES = 52;
// A second run of hook numbers starts here, again with gaps: 84 is not listed, nor is 99 to 109. A
// range test on the first and last value would accept numbers that have no name.
inline constexpr int IPC_GET = 81;
inline constexpr int IPC_FIND = 82;
inline constexpr int IPC_UNBIND = 83;
inline constexpr int IPC_DEBUG = 85;
inline constexpr int IPC_INFO = 86;
inline constexpr int IPC_BACKUP = 87;
inline constexpr int IPC_IS_PRIMARY = 88;
inline constexpr int IPC_IS_BACKUP = 89;
inline constexpr int IPC_CANCEL = 95;
inline constexpr int IPC_REGISTER = 96;
inline constexpr int IPC_WAIT = 97;
inline constexpr int IPC_LIMITS = 98;
inline constexpr int IPC_REQUEST = 110;
inline constexpr int IPC_LISTEN = 111;
inline constexpr int IPC_READ_REQ = 112;
inline constexpr int IPC_REPLY = 113;
inline constexpr int IPC_READ_REPLY = 114;
inline constexpr int IPC_SEND = 115;
inline constexpr int IPC_LISTEN_PH = 116;
} // namespace hook

// Bit 31 alone, leaving the lower 31 bits for another number: 5 combined with it is 0x80000005,
// and masking it off gives 5 again. It is unsigned because the value exceeds a 32-bit int.
inline constexpr unsigned ipc_reply_bit = 0x80000000u;
inline constexpr unsigned listen_blocked = 1u;

} // namespace qorsim
#endif

#endif
