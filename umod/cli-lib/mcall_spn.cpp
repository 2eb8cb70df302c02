/*
 * The bound on the records of a spare-part lookup's show reply: a count
 * counts only the whole records that the bytes received hold.
 */
#include "qor_mcall_spn.h"

extern "C" int mcall_spn_records(const mcall_t *reply, size_t fixed, size_t size, qor_u32 count)
{
    size_t got = reply->mc_size < reply->mc_bufsize ? reply->mc_size : reply->mc_bufsize;
    if (got < fixed || size == 0)
        return -1;
    size_t whole = (got - fixed) / size;
    if (count < whole)
        whole = count;
    return whole > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(whole);
}
