/*
 * Structured errors: adding parameters, setting a code with its checks,
 * and the set-and-render shorthands.  Refused codes, wrong parameter
 * counts and a parameter too many make the error ERR_UNKNOWN without
 * parameters, or stop the process in developer mode.
 */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "cli_internal.h"
#include "qor_errinfo.h"
#include "qor_print.h"

namespace {

/* At most 63 characters of str and a NUL into one slot. */
void copy_parm(err_parm_t *slot, const char *str)
{
    // The length is capped one short of the slot to leave room for the NUL; a null str gives an
    // empty text.
    size_t n = str ? strnlen(str, ERR_PARM_LEN - 1) : 0;
    if (n > 0)
        memcpy(slot->value, str, n);
    slot->value[n] = '\0';
}

} // namespace

extern "C" {

// Outside developer mode msg is dropped and the caller goes on with a changed error. The count
// comes from the table so that it agrees with the definition of ERR_UNKNOWN.
void handle_invalid_err(err_info_t *ei, const char *msg)
{
    if (cli_developer_mode())
        qor_panic("%s", msg);
    ei->code = ERR_UNKNOWN;
    ei->parms.count = err_defn_table[ERR_UNKNOWN].parm_count;
}

// Parameters fill the slots in call order and must be in place before errinfo_set, which compares
// their number with the code's definition.
void errinfo_add_parm(err_info_t *ei, const char *str)
{
    /* A negative count (a damaged header) is refused like a full one. */
    if (ei->parms.count < 0 || ei->parms.count > ERR_MAXPARMS - 1) {
        handle_invalid_err(ei, "Failed to add error parameter to errinfo; maximum number of parameter "
                               "already reached.\n");
        return;
    }
    copy_parm(&ei->parms.parm[ei->parms.count], str);
    ei->parms.count++;
}

void errinfo_add_parm_str(err_info_t *ei, const char *str)
{
    errinfo_add_parm(ei, str);
}

void errinfo_add_parm_u32(err_info_t *ei, qor_u32 v)
{
    char text[ERR_PARM_LEN];
    snprintf(text, sizeof(text), "%u", v);
    errinfo_add_parm(ei, text);
}

void errinfo_add_parm_int(err_info_t *ei, int v)
{
    char text[ERR_PARM_LEN];
    snprintf(text, sizeof(text), "%d", v);
    errinfo_add_parm(ei, text);
}

// Always 16 upper-case digits, padded with zeros: 0x5001 becomes 0000000000005001.
void errinfo_add_parm_wwn(err_info_t *ei, qor_u64 v)
{
    char text[ERR_PARM_LEN];
    snprintf(text, sizeof(text), "%016" PRIX64, v);
    errinfo_add_parm(ei, text);
}

void errinfo_add_parm_char(err_info_t *ei, signed char c)
{
    char text[ERR_PARM_LEN];
    snprintf(text, sizeof(text), "%c", c);
    errinfo_add_parm(ei, text);
}

void errinfo_add_parm_hexchar(err_info_t *ei, signed char c)
{
    char text[ERR_PARM_LEN];
    snprintf(text, sizeof(text), "0x%02x", c);
    errinfo_add_parm(ei, text);
}

// Spreads one long text over the slots, replacing parameters added earlier. A text of 100
// characters puts 63 in the first slot and 37 in the second; errinfo_get_textstr joins them again.
void errinfo_add_merged_parm(err_info_t *ei, const char *str)
{
    size_t left = str ? strnlen(str, ERR_MERGED_MAXLEN) : 0;
    // The loop runs on after the text ends, so unused slots become empty and no old text is joined
    // in.
    for (int i = 0; i < ERR_MAXPARMS; i++) {
        size_t n = left < ERR_PARM_LEN - 1 ? left : ERR_PARM_LEN - 1;
        if (n > 0)
            memcpy(ei->parms.parm[i].value, str, n);
        ei->parms.parm[i].value[n] = '\0';
        str += n;
        left -= n;
    }
    // This marker in place of a count tells the check and the renderer that the slots hold a
    // single parameter.
    ei->parms.count = ERR_MERGED_PARMS;
}

void errinfo_add_merged_parm_str(err_info_t *ei, const char *str)
{
    errinfo_add_merged_parm(ei, str);
}

// Needed before an err_info_t is reused: the adders append to the present count, so a leftover
// parameter would make the next check fail.
void errinfo_reset(err_info_t *ei)
{
    ei->code = ERR_UNKNOWN;
    ei->parms.count = 0;
}

// ERR_LAST itself is refused as a code, though the table has an entry for it.
int is_valid_err_code(int code)
{
    return code >= 0 && code < static_cast<int>(ERR_LAST);
}

int err_code_to_parm_count(int code)
{
    return is_valid_err_code(code) ? err_defn_table[code].parm_count : -1;
}

int set_err_code(err_info_t *ei, int code)
{
    if (is_valid_err_code(code))
        ei->code = static_cast<err_type_t>(code);
    else
        handle_invalid_err(ei, "Invalid error code\n");
    return static_cast<int>(ei->code);
}

// Returns 1 when the count fits the code. Otherwise the error has already been turned into
// ERR_UNKNOWN when 0 comes back.
int validate_errinfo(err_info_t *ei)
{
    int n = ei->parms.count == ERR_MERGED_PARMS ? 1 : ei->parms.count;
    if (n == err_code_to_parm_count(static_cast<int>(ei->code)))
        return 1;
    char msg[512];
    snprintf(msg, sizeof(msg), "Invalid number of error parameters for error code %d\n",
             static_cast<int>(ei->code));
    handle_invalid_err(ei, msg);
    return 0;
}

int errinfo_set(err_info_t *ei, int code)
{
    // Leaves early both for a refused code and for a caller that asks for ERR_UNKNOWN; neither has
    // its parameters counted.
    if (set_err_code(ei, code) == ERR_UNKNOWN)
        return ERR_UNKNOWN;
    validate_errinfo(ei);
    // Read again because the check may have replaced the code: one parameter for a code that
    // defines two returns ERR_UNKNOWN.
    return static_cast<int>(ei->code);
}

// Takes the merged form, so str may exceed one slot and earlier parameters are lost.
int errinfo_set_str(err_info_t *ei, int code, const char *str)
{
    errinfo_add_merged_parm_str(ei, str);
    return errinfo_set(ei, code);
}

int errinfo_set_u32(err_info_t *ei, int code, qor_u32 v)
{
    errinfo_add_parm_u32(ei, v);
    return errinfo_set(ei, code);
}

int errinfo_set_int(err_info_t *ei, int code, int v)
{
    errinfo_add_parm_int(ei, v);
    return errinfo_set(ei, code);
}

int errinfo_set_wwn(err_info_t *ei, int code, qor_u64 v)
{
    errinfo_add_parm_wwn(ei, v);
    return errinfo_set(ei, code);
}

int errinfo_set_char(err_info_t *ei, int code, signed char c)
{
    errinfo_add_parm_char(ei, c);
    return errinfo_set(ei, code);
}

int errinfo_set_hexchar(err_info_t *ei, int code, signed char c)
{
    errinfo_add_parm_hexchar(ei, c);
    return errinfo_set(ei, code);
}

// Rendering comes after the checks, so buf describes the error as finally stored, ERR_UNKNOWN
// included. The result is that code, not a text length.
int errinfo_set_txt(char *buf, size_t size, err_info_t *ei, int code)
{
    int set = errinfo_set(ei, code);
    errinfo_get_textstr(buf, size, ei);
    return set;
}

// Unlike errinfo_set_str, this adds str as one ordinary parameter: it is cut to a single slot and
// follows those already added.
int errinfo_set_str_txt(char *buf, size_t size, err_info_t *ei, int code, const char *str)
{
    errinfo_add_parm_str(ei, str);
    return errinfo_set_txt(buf, size, ei, code);
}

int errinfo_set_u32_txt(char *buf, size_t size, err_info_t *ei, int code, qor_u32 v)
{
    errinfo_add_parm_u32(ei, v);
    return errinfo_set_txt(buf, size, ei, code);
}

int errinfo_set_int_txt(char *buf, size_t size, err_info_t *ei, int code, int v)
{
    errinfo_add_parm_int(ei, v);
    return errinfo_set_txt(buf, size, ei, code);
}

int errinfo_set_wwn_txt(char *buf, size_t size, err_info_t *ei, int code, qor_u64 v)
{
    errinfo_add_parm_wwn(ei, v);
    return errinfo_set_txt(buf, size, ei, code);
}

int errinfo_set_char_txt(char *buf, size_t size, err_info_t *ei, int code, signed char c)
{
    errinfo_add_parm_char(ei, c);
    return errinfo_set_txt(buf, size, ei, code);
}

int errinfo_set_hexchar_txt(char *buf, size_t size, err_info_t *ei, int code, signed char c)
{
    errinfo_add_parm_hexchar(ei, c);
    return errinfo_set_txt(buf, size, ei, code);
}

// The table is indexed directly by code, so each entry must sit at its own number. ERR_LAST is
// included because errinfo_get_textstr falls back to that entry for codes out of range.
void errinfo_init(void)
{
    for (unsigned i = 0; i <= ERR_LAST; i++) {
        QOR_ASSERT(err_defn_table[i].errcode == i);
        QOR_ASSERT(err_defn_table[i].parm_count < ERR_MAXPARMS);
    }
}

} // extern "C"
