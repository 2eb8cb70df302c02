/*
 * Opcode names, from the one list of opcodes (tables/mcall_ops.txt).
 */
#include "qor_mcall.h"

namespace {

struct op_row {
    qor_u32 op;
    const char *str;
    int log;
};

constexpr op_row op_rows[] = {
#define MCALL_OP_ROW(op, str, log) {op, str, log},
    MCALL_OPCODE_ROWS(MCALL_OP_ROW)
#undef MCALL_OP_ROW
};

static_assert(sizeof(op_rows) / sizeof(op_rows[0]) == MC_LAST, "one row per opcode");

consteval bool rows_in_order()
{
    for (qor_u32 i = 0; i < MC_LAST; i++)
        if (op_rows[i].op != i + 1)
            return false;
    return true;
}
static_assert(rows_in_order(), "row i holds opcode i + 1");

} // namespace

// An opcode below MC_MANGLER_FIRST, or MC_LAST and above, gets the text of row 0 instead of an
// index outside the table.
extern "C" const char *mcall_opcode_to_str(mcops_e_t opcode)
{
    qor_u32 op = opcode;
    if (op < MC_MANGLER_FIRST || op >= MC_LAST)
        return op_rows[0].str;
    // Opcode 5 is read from row 4; rows_in_order guarantees this shift by one at compile time.
    return op_rows[op - 1].str;
}
