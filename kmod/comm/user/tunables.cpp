/*
 * Tunable variables: get, set and reset of the 32-bit settings a daemon
 * exposes by name in its mkdef_t table, with range limits and the texts
 * of every refusal.
 */
#include <string.h>

#include "qor_mkdef.h"
#include "qor_status.h"
#include "qor_osdep.h"

// Nonzero once live values have been recorded as defaults. The set calls record them before their
// first write, and qor_mkvar_reset does nothing while this is 0.
qor_u32 mkvar_defaults_initialized;

namespace {

constexpr int ERBUF_LEN = 512;

/* A row's name as a terminated string. */
struct row_name {
    // One byte longer than mkd_name, because a name that fills the whole field has no terminator
    // of its own.
    char text[MKD_NAME_LEN + 1];
    explicit row_name(const mkdef_t *row)
    {
        memcpy(text, row->mkd_name, MKD_NAME_LEN);
        text[MKD_NAME_LEN] = '\0';
    }
};

// A row with an empty name ends the table; each walk here relies on it and has no other bound.
bool is_end(const mkdef_t *row)
{
    return row->mkd_name[0] == '\0';
}

mkdef_t *find_row(mkdef_t *def, const char *name)
{
    // Without this check a longer name would match a row that agrees with its first MKD_NAME_LEN
    // characters, since strncmp looks no further.
    if (qor_strnlen(name, MKD_NAME_LEN + 1) > MKD_NAME_LEN)
        return nullptr;
    for (mkdef_t *row = def; !is_end(row); row++)
        if (strncmp(row->mkd_name, name, MKD_NAME_LEN) == 0)
            return row;
    return nullptr;
}

bool in_range(const mkdef_t *row, qor_u32 value)
{
    // Both limits 0 means no limits. With limits 0 and 10 only one of them is 0, so 10 passes and
    // 11 is refused.
    if (row->mkd_lolim == 0 && row->mkd_hilim == 0)
        return true;
    return value >= row->mkd_lolim && value <= row->mkd_hilim;
}

status_t refuse_range(const mkdef_t *row, const char *name, qor_u32 value, char *erbuf)
{
    erbuff_printf(erbuf, "Value for %s must be from %u to %u: %u", name, row->mkd_lolim, row->mkd_hilim,
                  value);
    return TE_INVALID;
}

status_t refuse_read_only(const mkdef_t *row, char *erbuf)
{
    erbuff_printf(erbuf, "Variable %s is read only", row_name(row).text);
    return TE_INVALID;
}

/* Stores a checked value through the set function or the address. */
status_t store(mkdef_t *row, qor_u32 value, char *erbuf)
{
    // The set function comes first: a row that has one is not written here, even if it also has an
    // address.
    if (row->mkd_setfunc)
        return row->mkd_setfunc(row, value, erbuf);
    if (row->mkd_addr == nullptr)
        return refuse_read_only(row, erbuf);
    *row->mkd_addr = value;
    return TE_PASS;
}

void ensure_defaults(mkdef_t *def)
{
    if (!mkvar_defaults_initialized)
        qor_mkvar_initialize_defaults(def);
}

} // namespace

extern "C" {

// Takes the value found at a row's address as its default, so it has to run before the first
// change. Rows with a get function are excluded from reset instead; rows with neither keep the
// mkd_default in the table.
void qor_mkvar_initialize_defaults(mkdef_t *table)
{
    for (mkdef_t *row = table; !is_end(row); row++) {
        if (row->mkd_disable_reset)
            continue;
        if (row->mkd_getfunc)
            row->mkd_disable_reset = 1;
        else if (row->mkd_addr)
            row->mkd_default = *row->mkd_addr;
    }
    mkvar_defaults_initialized = 1;
}

status_t qor_mkvar_set(mkdef_t *def, const char *name, qor_u32 data, char *erbuf)
{
    ensure_defaults(def);
    mkdef_t *row = find_row(def, name);
    if (row == nullptr) {
        erbuff_printf(erbuf, "Variable %s not found", name);
        return TE_NOTFOUND;
    }
    if (!in_range(row, data))
        return refuse_range(row, name, data, erbuf);
    return store(row, data, erbuf);
}

// var supplies only the name; limits and storage come from the row in def. The id and default are
// copied into var before the read-only check, so a read-only refusal still fills them in.
status_t qor_mkvar_infoback_set(mkdef_t *def, mkdef_t *var, qor_u32 data, char *erbuf)
{
    ensure_defaults(def);
    row_name name(var);
    mkdef_t *row = find_row(def, name.text);
    if (row == nullptr) {
        erbuff_printf(erbuf, "Variable %s not found", name.text);
        return TE_NOTFOUND;
    }
    if (!in_range(row, data))
        return refuse_range(row, name.text, data, erbuf);
    var->mkd_id = row->mkd_id;
    var->mkd_default = row->mkd_default;
    if (row->mkd_setfunc == nullptr && row->mkd_addr == nullptr)
        return refuse_read_only(row, erbuf);
    return store(row, data, erbuf);
}

status_t qor_mkvar_get(mkdef_t *def, const char *name, qor_u32 *data, char *erbuf)
{
    mkdef_t *row = find_row(def, name);
    if (row == nullptr) {
        erbuff_printf(erbuf, "Variable %s not found", name);
        return TE_INVALID;
    }
    if (row->mkd_getfunc)
        return row->mkd_getfunc(row, data, erbuf);
    if (row->mkd_addr == nullptr) {
        erbuff_printf(erbuf, "The variable %s cannot be read", name);
        return TE_FAIL;
    }
    *data = *row->mkd_addr;
    return TE_PASS;
}

void qor_mkvar_reset(mkdef_t *table)
{
    if (!mkvar_defaults_initialized)
        return;
    // Scratch space for the set functions; their messages and results are dropped, so one refusal
    // does not stop the remaining rows.
    char erbuf[ERBUF_LEN];
    for (mkdef_t *row = table; !is_end(row); row++) {
        if (row->mkd_disable_reset)
            continue;
        if (row->mkd_setfunc) {
            /* without an address the current value is unknown: set it anyway */
            if (row->mkd_addr == nullptr || *row->mkd_addr != row->mkd_default)
                (void)row->mkd_setfunc(row, row->mkd_default, erbuf);
        } else if (row->mkd_addr) {
            *row->mkd_addr = row->mkd_default;
        }
    }
}

// Has the signature of a set function, so a row can name it as mkd_setfunc and have store refuse
// each value although the row has an address to read.
status_t qor_mkvar_rdonly(mkdef_t *def, qor_u32 data, char *erbuf)
{
    (void)data;
    return refuse_read_only(def, erbuf);
}

} // extern "C"
