/*
 * Marshalling of the hook ioctl: one row per hook number says which
 * arguments point into the caller's memory, how much is sent to the
 * simulator (in) and where the reply's blocks are written (out). The client
 * walks the row; the simulator reads and writes the same slots. A hook
 * without a row travels with its values only.
 */
#ifndef QORSIM_HOOKS_H
#define QORSIM_HOOKS_H

#include <cstddef>
#include <cstdint>

#include "qorsim/status.h"

namespace qorsim {

enum class hk : uint8_t {
    mem_in,       /* size bytes from the pointer in arg */
    mem_out,      /* up to size bytes to the pointer in arg */
    name_in,      /* 8-byte name at arg; no block when arg is NULL */
    genname_out,  /* 8 bytes to arg (hook 81 with an empty name) */
    lens_in,      /* u64 msg_len8 of each element of the list at arg, count in cnt_arg */
    data_in,      /* the data of every element of that list, in order */
    caps_in,      /* like lens_in: the capacities of a read */
    scatter_out,  /* the reply data spread over the list's elements */
    indirect_out, /* size bytes to the pointer stored at arg + offset */
};

struct hook_op {
    hk kind;
    uint8_t slot;
    uint8_t arg;     /* 1..4 */
    uint8_t cnt_arg; /* 1..4 for list kinds */
    uint32_t size;
    uint32_t offset;
};

struct hook_row {
    int hook;
    uint8_t nops;
    hook_op ops[6];
};

/* Slots shared by client and simulator. */
namespace slot {
inline constexpr uint16_t one = 1, two = 2, three = 3, four = 4;
} // namespace slot

inline constexpr uint32_t max_list_elems = 1u << 16;

inline constexpr hook_row hook_rows[] = {
    {hook::ASIC_REGS, 1, {{hk::mem_out, 1, 1, 0, 1024, 0}}},
    {hook::MY_NODE, 0, {}},
    {hook::MY_INCN, 0, {}},
    {hook::MASTER, 0, {}},
    {hook::PREV_MASTER, 0, {}},
    {hook::START_TIME, 1, {{hk::mem_out, 1, 1, 0, 8, 0}}},
    {hook::CSTATE, 1, {{hk::mem_out, 1, 1, 0, 112, 0}}},
    {hook::HW_UP, 0, {}},
    {hook::ALIVE, 1, {{hk::mem_out, 1, 1, 0, 4, 0}}},
    {hook::INNER_ALIVE, 1, {{hk::mem_out, 1, 1, 0, 4, 0}}},
    {hook::STATE, 0, {}},
    {hook::INCN, 2, {{hk::mem_in, 1, 1, 0, 8, 0}, {hk::mem_out, 1, 1, 0, 8, 0}}},
    {hook::RECN, 0, {}},
    {hook::MANUFACTURING, 0, {}},
    {hook::PON, 0, {}},
    {hook::RECN_MASK, 0, {}},
    {hook::WAIT_UPGRADE, 0, {}},
    {hook::IN_UPGRADE, 0, {}},
    {hook::START_UPGRADE, 0, {}},
    {hook::ABORT_UPGRADE, 0, {}},
    {hook::WAIT_MASTER, 0, {}},
    {hook::LOCKSTEP, 2, {{hk::mem_out, 1, 1, 0, 4, 0}, {hk::mem_out, 2, 2, 0, 4, 0}}},
    {hook::BIOS,
     3,
     {{hk::mem_out, 1, 1, 0, 4, 0}, {hk::mem_out, 2, 2, 0, 4, 0}, {hk::mem_out, 3, 3, 0, 4, 0}}},
    {hook::SERIES, 1, {{hk::mem_out, 1, 1, 0, 4, 0}}},
    {hook::IPC_GET,
     3,
     {{hk::name_in, 1, 1, 0, 8, 0}, {hk::genname_out, 1, 1, 0, 8, 0}, {hk::mem_out, 2, 2, 0, 8, 0}}},
    {hook::IPC_FIND, 2, {{hk::name_in, 1, 1, 0, 8, 0}, {hk::mem_out, 2, 2, 0, 8, 0}}},
    {hook::IPC_UNBIND, 0, {}},
    {hook::IPC_DEBUG, 0, {}},
    {hook::IPC_INFO,
     5,
     {{hk::mem_in, 1, 1, 0, 16, 0},
      {hk::indirect_out, 1, 1, 0, 4, 16},
      {hk::mem_out, 2, 2, 0, 4, 0},
      {hk::mem_out, 3, 3, 0, 4, 0},
      {hk::mem_out, 4, 4, 0, 4, 0}}},
    {hook::IPC_BACKUP, 2, {{hk::name_in, 1, 1, 0, 8, 0}, {hk::mem_out, 2, 2, 0, 8, 0}}},
    {hook::IPC_IS_PRIMARY, 0, {}},
    {hook::IPC_IS_BACKUP, 0, {}},
    {hook::IPC_CANCEL, 0, {}},
    {hook::IPC_REGISTER, 2, {{hk::name_in, 1, 1, 0, 8, 0}, {hk::mem_out, 2, 2, 0, 8, 0}}},
    {hook::IPC_WAIT, 2, {{hk::name_in, 1, 1, 0, 8, 0}, {hk::mem_out, 2, 2, 0, 8, 0}}},
    {hook::IPC_LIMITS, 0, {}},
    {hook::IPC_REQUEST,
     4,
     {{hk::mem_in, 1, 2, 0, 64, 0},
      {hk::lens_in, 2, 3, 4, 0, 0},
      {hk::data_in, 3, 3, 4, 0, 0},
      {hk::mem_out, 1, 2, 0, 64, 0}}},
    {hook::IPC_LISTEN, 1, {{hk::mem_out, 1, 1, 0, 64, 0}}},
    {hook::IPC_READ_REQ, 2, {{hk::caps_in, 2, 2, 3, 0, 0}, {hk::scatter_out, 3, 2, 3, 0, 0}}},
    {hook::IPC_REPLY, 2, {{hk::lens_in, 2, 3, 4, 0, 0}, {hk::data_in, 3, 3, 4, 0, 0}}},
    {hook::IPC_READ_REPLY, 2, {{hk::caps_in, 2, 2, 3, 0, 0}, {hk::scatter_out, 3, 2, 3, 0, 0}}},
    {hook::IPC_SEND,
     4,
     {{hk::mem_in, 1, 2, 0, 64, 0},
      {hk::lens_in, 2, 3, 4, 0, 0},
      {hk::data_in, 3, 3, 4, 0, 0},
      {hk::mem_out, 1, 2, 0, 64, 0}}},
    {hook::IPC_LISTEN_PH, 1, {{hk::mem_out, 1, 1, 0, 64, 0}}},
};

constexpr const hook_row *find_hook_row(int hook_no)
{
    for (const hook_row &r : hook_rows)
        if (r.hook == hook_no)
            return &r;
    return nullptr;
}

} // namespace qorsim

#endif
