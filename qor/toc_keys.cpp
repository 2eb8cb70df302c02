// Key words and full length of a marker.  The key fields of every type are
// the catalogue's key column (toc_rules_gen.h); a word is read only when
// the record's tm_len holds it, so a short record keys as 0.
#include "qor_toc.h"

#include <cstring>

#include "toc_rules_gen.h"

namespace {

uint32_t marker_word(int type, const toc_marker_t *tm, unsigned word)
{
    if (type <= 0 || type >= LAST_TYPE)
        return 0;
    const toc_type_rule &r = toc_type_rules[static_cast<size_t>(type)];
    if (!r.assigned || word >= r.nkeys)
        return 0;
    const toc_key_field &k = r.keys[word];
    if (k.size == 0 || static_cast<uint32_t>(k.off) + k.size > tm->tm_len)
        return 0;
    uint32_t v = 0;
    std::memcpy(&v, tm->tm_data + k.off, k.size); // little-endian host
    return v;
}

} // namespace

extern "C" uint32_t get_marker_id1(int type, const toc_marker_t *tm)
{
    return marker_word(type, tm, 0);
}
extern "C" uint32_t get_marker_id2(int type, const toc_marker_t *tm)
{
    return marker_word(type, tm, 1);
}
extern "C" uint32_t get_marker_id3(int type, const toc_marker_t *tm)
{
    return marker_word(type, tm, 2);
}

extern "C" uint32_t get_marker_length(const toc_marker_t *tm)
{
    return static_cast<uint32_t>(tm->tm_len) + TM_SIZE;
}
