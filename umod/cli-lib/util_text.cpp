/*
 * Text helpers: truth values, case-blind comparison, digit test, the name
 * check of user-given object names, and the splitting of argument vectors
 * into words.
 */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qor_messages.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_util.h"

extern "C" {
char error_string[UTIL_ERROR_STRING_LEN] = "";
const char *error_function = nullptr;
}

namespace {

constexpr int expand_grow = 10;
constexpr char word_separators[] = " \t\n\r";

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
/* The first error of the process, in the wording get_msg selects; the
 * catalogue's messages 4 and 6 take the name (and 6 the limit). */
void set_error(int msg, const char *name, int maxlen)
{
    // The first failure sticks: later ones leave both globals alone until error_function is null
    // again.
    if (error_function != nullptr)
        return;
    snprintf(error_string, sizeof(error_string), get_msg(msg), name, maxlen);
    error_function = "validchar_len";
}
#pragma GCC diagnostic pop

// Returns the message of the first check that fails, or 0 for a good name, so the order of the
// checks decides which message a doubly bad name gets.
int first_failure(const char *name, int maxlen, int namevalidation)
{
    if (name == nullptr)
        return MSG_NAMEREQUIRED;
    // The NUL must lie within maxlen bytes, so a limit of 32 admits at most 31 characters. The
    // scan below relies on this to stop inside the limit.
    if (memchr(name, '\0', (size_t)maxlen) == nullptr)
        return MSG_VV_NAMETOOLONG;
    if (name[0] == '\0')
        return MSG_NAMEREQUIRED;
    if (name[0] == '-')
        return MSG_NAME_CANTSTARTWITHDASH;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != '\0'; p++)
        if (*p < 32 || *p > 126 || (namevalidation && *p == ' '))
            return MSG_NAME_INVALID_CHAR;
    return 0;
}

} // namespace

extern "C" {

const char *boolean_tostr(bool val)
{
    return val ? "true" : "false";
}

int strcmp_ignorecase(const char *s1, const char *s2)
{
    for (;; s1++, s2++) {
        // The casts keep bytes above 127 from reaching tolower as negative values, for which it is
        // undefined.
        int a = tolower((unsigned char)*s1), b = tolower((unsigned char)*s2);
        if (a != b)
            return a < b ? -1 : 1;
        if (a == '\0')
            return 0;
    }
}

// An empty string passes, while a sign, a blank or a decimal point fails.
bool qor_isnumber(const char *string)
{
    for (; *string != '\0'; string++)
        if (!isdigit((unsigned char)*string))
            return false;
    return true;
}

// Returns 0 or TE_INVALID; the reason for a failure is recorded only when use_errset is set.
status_t validchar_len(const char *name, int maxlen, int use_errset, int namevalidation)
{
    int msg = first_failure(name, maxlen, namevalidation);
    if (msg == 0)
        return 0;
    if (use_errset) {
        /* A name without its NUL within maxlen bytes is shown cut there. */
        char shown[UTIL_ERROR_STRING_LEN];
        snprintf(shown, sizeof(shown), "%.*s", name ? maxlen : 0, name ? name : "");
        set_error(msg, shown, maxlen);
    }
    return TE_INVALID;
}

status_t name_validchar(const char *name)
{
    return validchar_len(name, 32, 1, 1);
}

status_t name_usrvalidchar(const char *name)
{
    return validchar_len(name, 32, 1, 1);
}

// Splits in place: strtok_r writes NULs into the old argument strings and the new vector points
// into them, so they must outlive it. For example, {"a b", " c"} becomes {"a", "b", "c"} with a
// count of 3. Blank arguments vanish, and without any word *argv becomes null.
void util_expand_args(int *argc, char ***argv)
{
    char **words = nullptr;
    int count = 0, room = 0;
    for (int i = 0; i < *argc; i++) {
        char *save = nullptr;
        for (char *w = strtok_r((*argv)[i], word_separators, &save); w != nullptr;
             w = strtok_r(nullptr, word_separators, &save)) {
            // Room grows by ten entries whenever it is full, the first time from null, which
            // realloc treats as a fresh allocation.
            if (count == room) {
                room += expand_grow;
                words = static_cast<char **>(realloc(words, (size_t)room * sizeof(char *)));
                if (words == nullptr)
                    qor_panic("Unable to allocate %u bytes", (unsigned)(room * sizeof(char *)));
            }
            words[count++] = w;
        }
    }
    *argc = count;
    *argv = words;
}

} // extern "C"
