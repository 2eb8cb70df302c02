/*
 * The memory get/set engine of the debug memory calls: plain values,
 * arrays and strings at an address, and dumps of singly and doubly linked
 * lists. The serving program resolves the address and admits the caller;
 * every range touched here first passes the check it installed.
 */
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "qor_mkdef.h"
#include "qor_status.h"
#include "qor_osdep.h"
#include "ulv_list.h"

namespace {

// Moves bytes between a request's gsmv_val buffer and memory at a given address, each range being
// put to an installed callback before it is touched. common_getsetval_inner picks the handler by
// gsmv_style: plain values and strings go both ways, the list styles can only be read, and the
// address style reports the address alone. This pointer is the one state the requests share.
// common_getsetval_set_check has to store a callback before the first request, since a null
// pointer makes each request fail with TE_INVALID.
std::atomic<gsmv_range_check_fp> gsmv_check{nullptr};

status_t check_range(const void *addr, qor_u64 len, bool is_write, char *ertxt)
{
    // The acquire load pairs with the release store of the installer, so whatever that thread
    // wrote before installing the callback is visible here. Loading once into a local keeps the
    // null test and the call on the same pointer.
    gsmv_range_check_fp check = gsmv_check.load(std::memory_order_acquire);
    if (check == nullptr) {
        erbuff_printf(ertxt, "Memory access has no address check");
        return TE_INVALID;
    }
    // The callback answers 0 for an admitted range; every other value becomes TE_INVALID.
    return check(addr, len, is_write ? 1 : 0, ertxt) == 0 ? TE_PASS : TE_INVALID;
}

const char *at(const void *base, qor_u64 off)
{
    return static_cast<const char *>(base) + off;
}

/* Copies count elements of one width, each with one access of that width. */
template <size_t W>
void copy_elements(char *dst, const char *src, qor_u32 count)
{
    // W is a compile-time constant, so each memcpy has a fixed size that can become one load and
    // one store. A single memcpy over the whole array would leave the access width open.
    for (qor_u32 i = 0; i < count; i++)
        memcpy(dst + static_cast<size_t>(i) * W, src + static_cast<size_t>(i) * W, W);
}

bool copy_values(char *dst, const char *src, qor_u32 size, qor_u32 count)
{
    // Turns the run-time size into one of the fixed widths. getsetval_simple has refused other
    // sizes before it calls, so it ignores the result.
    switch (size) {
    case 1: copy_elements<1>(dst, src, count); return true;
    case 2: copy_elements<2>(dst, src, count); return true;
    case 4: copy_elements<4>(dst, src, count); return true;
    case 8: copy_elements<8>(dst, src, count); return true;
    default: return false;
    }
}

/* A string get: copied like qor_strncpy of GSMV_MAX_BYTES, checked page by
 * page as far as the string reaches. */
status_t get_string(const char *addr, getset_memval_t *mv, char *ertxt)
{
    const qor_u64 page = static_cast<qor_u64>(sysconf(_SC_PAGESIZE));
    qor_u64 off = 0;
    while (off < GSMV_MAX_BYTES) {
        qor_u64 here = static_cast<qor_u64>(reinterpret_cast<uintptr_t>(addr + off));
        // A chunk ends at the page end or at the buffer limit, whichever comes first. With
        // 4096-byte pages and an address 4080 bytes into its page, the first chunk is at most 16
        // bytes; a string that ends within them never causes the next page to be checked or read.
        qor_u64 chunk = std::min<qor_u64>(page - here % page, GSMV_MAX_BYTES - off);
        if (check_range(addr + off, chunk, false, ertxt) != TE_PASS)
            return TE_INVALID;
        qor_u64 n = strnlen(addr + off, chunk);
        memcpy(mv->gsmv_val + off, addr + off, n);
        off += n;
        // A NUL was found inside this chunk, so nothing beyond it is needed.
        if (n < chunk)
            break;
    }
    memset(mv->gsmv_val + off, 0, GSMV_MAX_BYTES - off);
    // Matters when no NUL came within GSMV_MAX_BYTES: the last byte copied gives way to the
    // terminator.
    mv->gsmv_val[GSMV_MAX_BYTES - 1] = '\0';
    return TE_PASS;
}

status_t set_string(char *addr, getset_memval_t *mv, char *ertxt)
{
    qor_u64 len = strnlen(mv->gsmv_val, GSMV_MAX_BYTES);
    // The terminator is written too when the buffer holds one, so "abc" needs 4 writable bytes.
    // The count never exceeds the buffer.
    qor_u64 n = len < GSMV_MAX_BYTES ? len + 1 : len;
    if (check_range(addr, n, true, ertxt) != TE_PASS)
        return TE_INVALID;
    memcpy(addr, mv->gsmv_val, n);
    return TE_PASS;
}

status_t getsetval_simple(void *addr, bool is_get, getset_memval_t *mv, char *ertxt)
{
    qor_u32 size = mv->gsmv_size;
    qor_u32 count = mv->gsmv_count;
    // A size of 0 marks a string, whose length comes from its NUL and not from the count.
    if (size == 0 && count != 1) {
        erbuff_printf(ertxt, "Strings must have a count of 1");
        return TE_INVALID;
    }
    // Widened before multiplying: 0x20000000 values of 8 bytes are 2^32 bytes, which would wrap to
    // 0 in 32 bits and slip under the limit.
    qor_u64 bytes = static_cast<qor_u64>(count) * size;
    if (bytes > GSMV_MAX_BYTES) {
        erbuff_printf(ertxt, "Too many values at once (max %u bytes)", GSMV_MAX_BYTES);
        return TE_INVALID;
    }
    // Nothing to move is a success, decided before the size and the address are looked at.
    if (count == 0)
        return TE_PASS;
    if (size == 0)
        return is_get ? get_string(static_cast<const char *>(addr), mv, ertxt)
                      : set_string(static_cast<char *>(addr), mv, ertxt);
    if (size != 1 && size != 2 && size != 4 && size != 8) {
        erbuff_printf(ertxt, "Invalid size %d", static_cast<int>(size));
        return TE_INVALID;
    }
    if (check_range(addr, bytes, !is_get, ertxt) != TE_PASS)
        return TE_INVALID;
    if (is_get)
        copy_values(mv->gsmv_val, static_cast<const char *>(addr), size, count);
    else
        copy_values(static_cast<char *>(addr), mv->gsmv_val, size, count);
    return TE_PASS;
}

/* A list element must copy something, or a cyclic list never ends. */
bool list_size_ok(const getset_memval_t *mv, char *ertxt)
{
    if (mv->gsmv_size != 0)
        return true;
    erbuff_printf(ertxt, "Invalid size %d", 0);
    return false;
}

status_t getval_list(void *addr, getset_memval_t *mv, char *ertxt)
{
    if (!list_size_ok(mv, ertxt))
        return TE_INVALID;
    const qor_u64 size = mv->gsmv_size, link = mv->gsmv_offset;
    // The link may lie beyond the bytes copied, so the check must cover both. With 8-byte
    // pointers, size 8 and link offset 16 give max(8, 24) = 24 bytes.
    const qor_u64 span = std::max<qor_u64>(size, link + sizeof(void *));
    qor_u64 total = 0;
    status_t rc = TE_PASS;
    for (const char *elem = static_cast<const char *>(addr); elem != nullptr;) {
        // A full buffer ends the walk without an error, which also stops a cyclic list.
        if (total + size > GSMV_MAX_BYTES)
            break;
        if (check_range(elem, span, false, ertxt) != TE_PASS) {
            rc = TE_INVALID;
            break;
        }
        memcpy(mv->gsmv_val + total, elem, size);
        total += size;
        memcpy(&elem, at(elem, link), sizeof(elem));
    }
    // The count handed back is in bytes, not elements: three elements of 16 bytes give 48. It is
    // set after a failed check too, and then covers the elements copied before it.
    mv->gsmv_count = static_cast<qor_u32>(total);
    return rc;
}

status_t getval_ulvdlist(void *addr, getset_memval_t *mv, char *ertxt)
{
    if (!list_size_ok(mv, ertxt))
        return TE_INVALID;
    const qor_u64 size = mv->gsmv_size, link = mv->gsmv_offset;
    const qor_u64 span = std::max<qor_u64>(size, link + sizeof(ulv_dlist_t));
    qor_u64 total = 0;
    status_t rc = TE_PASS;
    auto *head = static_cast<const ulv_dlist_t *>(addr);
    // The head is only an anchor and is not copied, but its next pointer is read, so it needs a
    // check of its own.
    if (check_range(head, sizeof(*head), false, ertxt) != TE_PASS) {
        mv->gsmv_count = 0;
        return TE_INVALID;
    }
    for (const ulv_dlist_t *l = head->next; l != head;) {
        if (total + size > GSMV_MAX_BYTES)
            break;
        // Links point at the link field inside an element, so the offset is taken off to find the
        // start: a link at 0x1010 with offset 16 belongs to the element at 0x1000.
        const char *elem = reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(l) - link);
        if (check_range(elem, span, false, ertxt) != TE_PASS) {
            rc = TE_INVALID;
            break;
        }
        memcpy(mv->gsmv_val + total, elem, size);
        total += size;
        // Safe to follow only after the check above, whose span includes this link.
        l = l->next;
    }
    mv->gsmv_count = static_cast<qor_u32>(total);
    return rc;
}

} // namespace

extern "C" {

void common_getsetval_set_check(gsmv_range_check_fp check)
{
    gsmv_check.store(check, std::memory_order_release);
}

status_t common_getsetval_inner(void *addr, int is_get, getset_memval_t *mv, char *ertxt)
{
    // Tested up front so that requests which touch no memory, such as GSMV_ADDR or a count of 0,
    // are refused as well.
    if (gsmv_check.load(std::memory_order_acquire) == nullptr) {
        erbuff_printf(ertxt, "Memory access has no address check");
        return TE_INVALID;
    }
    switch (mv->gsmv_style) {
    case GSMV_SIMPLE: return getsetval_simple(addr, is_get != 0, mv, ertxt);
    case GSMV_LIST:
        if (!is_get) {
            erbuff_printf(ertxt, "Cannot do GSMV_LIST with set");
            return TE_INVALID;
        }
        return getval_list(addr, mv, ertxt);
    case GSMV_ULVDLIST:
        if (!is_get) {
            erbuff_printf(ertxt, "Cannot do GSMV_ULVDLIST with set");
            return TE_INVALID;
        }
        return getval_ulvdlist(addr, mv, ertxt);
    case GSMV_ADDR:
        if (!is_get) {
            erbuff_printf(ertxt, "Cannot do GSMV_ADDR with set");
            return TE_INVALID;
        }
        mv->gsmv_actual_address = static_cast<qor_u64>(reinterpret_cast<uintptr_t>(addr));
        return TE_PASS;
    default: erbuff_printf(ertxt, "Bad gsmv_style %d", static_cast<int>(mv->gsmv_style)); return TE_INVALID;
    }
}

} // extern "C"

// The offsets are pinned, so a changed field order or padding stops the build instead of silently
// shifting the request's layout.
static_assert(offsetof(getset_memval_t, gsmv_actual_address) == 64);
static_assert(offsetof(getset_memval_t, gsmv_style) == 72);
static_assert(offsetof(getset_memval_t, gsmv_count) == 84);
static_assert(offsetof(getset_memval_t, gsmv_val) == 88);
static_assert(sizeof(getset_memval_t) == 88 + GSMV_MAX_BYTES);
