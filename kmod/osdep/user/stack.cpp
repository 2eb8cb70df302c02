/*
 * Text of the caller's stack: symbol names (or addresses) of up to 20
 * return addresses, joined by a separator; and the kernel-symbol
 * placeholders that the management-call library replaces.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include "osdep_internal.h"

namespace {

constexpr int max_frames = 20;

} // namespace

extern "C" {

// Leaves a terminated string whenever max_size is positive. The separator follows every entry, the
// last included: f and g with ":" give "f:g:". A negative start counts as 0, and a start of 20 or
// more gives an empty string.
void qor_getstack(char *buffer, int max_size, const char *sep, int start_stacknum)
{
    if (buffer == nullptr || max_size <= 0)
        return;
    buffer[0] = '\0';
    void *pcs[max_frames];
    qor_pcstk(max_frames, pcs);

    size_t cap = static_cast<size_t>(max_size);
    size_t len = 0;
    for (int i = start_stacknum < 0 ? 0 : start_stacknum; i < max_frames; i++) {
        // A null entry marks the end of a stack shorter than max_frames.
        if (pcs[i] == nullptr)
            break;
        Dl_info info;
        if (dladdr(pcs[i], &info) == 0) {
            qor_print("qor_getstack: invalid address %p\n", pcs[i]);
            break;
        }
        int n;
        if (info.dli_sname != nullptr)
            n = snprintf(buffer + len, cap - len, "%s%s", info.dli_sname, sep);
        else
            n = snprintf(buffer + len, cap - len, "%p%s", pcs[i], sep);
        if (n < 0)
            break;
        // snprintf returns the length it wanted, not what it wrote. With cap 10, len 6 and n 5,
        // only 3 characters and the NUL fit, so len becomes 9.
        if (static_cast<size_t>(n) >= cap - len) { /* cut to max_size - 1 characters */
            len = cap - 1;
            break;
        }
        len += static_cast<size_t>(n);
    }
    buffer[len] = '\0';
}

void qor_printstack_str(const char *prefix)
{
    char stack[1023];
    qor_getstack(stack, sizeof(stack), ":", 1);
    qor_print("%s%s\n", prefix, stack);
}

void qor_printstack(void)
{
    qor_printstack_str("");
}

// Placeholder result: returns 0 and leaves *value untouched, so callers must not read it
// afterwards.
int qor_get_ksymbol(const char *name, int len, qor_u64 *value)
{
    (void)name;
    (void)len;
    (void)value;
    qor_print("link with cli-lib for ksymbol.\n");
    return 0;
}

void qor_print_symbol(qor_u64 value)
{
    (void)value;
    qor_print("link with cli-lib for ksymbol.\n");
}

} // extern "C"

#include "lock_internal.h"

// Formats addresses recorded earlier instead of walking the current stack. Unlike qor_getstack, an
// address dladdr cannot resolve is printed in hex and the loop goes on.
void lock_stack_text(void *const *where, char *buf, size_t size, const char *sep)
{
    if (size == 0)
        return;
    size_t len = 0;
    buf[0] = '\0';
    for (int i = 0; i < QOR_MTX_WHERE && where[i] != nullptr; i++) {
        Dl_info info;
        int n;
        if (dladdr(where[i], &info) != 0 && info.dli_sname != nullptr)
            n = snprintf(buf + len, size - len, "%s%s", info.dli_sname, sep);
        else
            n = snprintf(buf + len, size - len, "%p%s", where[i], sep);
        // On a formatting error, the final NUL at len cuts the text back to the last complete
        // entry.
        if (n < 0)
            break;
        if (static_cast<size_t>(n) >= size - len) {
            len = size - 1;
            break;
        }
        len += static_cast<size_t>(n);
    }
    buf[len] = '\0';
}
