/*
 * Lookups over code-to-text tables: code to text and text to code.  Every
 * lookup scans from the first row to the closing row (code -1), takes the
 * first match and falls back on the closing row.
 */
#include "qor_textxlat.h"

#include "qor_memory.h"

namespace {

// Turns codes into texts and texts into codes over caller-supplied tables in two row layouts,
// plain and extended. The text searches go through two shared scanners that reject null pointers,
// while the code searches use their table unchecked. The scans rely on the closing row alone to
// stop, so a table without one would be read past its end.
constexpr int64_t end_code = -1;
// Equals the closing code -1 cast to 32 bits, so a failed text search gives the same value as that
// cast.
constexpr unsigned int no_code = 0xFFFFFFFFu;

bool qor_xlat_same(const char *row_text, const char *text)
{
    return row_text != nullptr && qor_strcmp(row_text, text) == 0;
}

// True when the row's text starts with the searched text: "ab" finds a row "abc", but "abc" does
// not find a row "ab".
bool qor_xlat_begins(const char *row_text, const char *text)
{
    return row_text != nullptr && qor_strstr(row_text, text) == row_text;
}

// Pred picks whole or prefix comparison. The closing row's own text is never compared, so
// searching for the default text gives no_code unless an earlier row has it too.
template <typename Pred>
unsigned int qor_find_text_code(const textxlat_t *table, const char *text, Pred pred)
{
    if (table == nullptr || text == nullptr)
        return no_code;
    for (const textxlat_t *row = table; row->tx_code != end_code; ++row)
        if (pred(row->tx_text, text))
            return static_cast<unsigned int>(row->tx_code);
    return no_code;
}

unsigned int qor_find_ext_code(const ext_textxlat_t *table, const char *text, bool longdesc)
{
    if (table == nullptr || text == nullptr)
        return no_code;
    for (const ext_textxlat_t *row = table; row->ext_txcode != end_code; ++row)
        if (qor_xlat_same(longdesc ? row->ext_long_text : row->ext_sh_text, text))
            return static_cast<unsigned int>(row->ext_txcode);
    return no_code;
}

// The table must not be null. The result never is: an unknown code yields the closing row, which
// callers recognise by its code.
const textxlat_t *qor_xlat_row(const textxlat_t *table, int64_t code)
{
    const textxlat_t *row = table;
    while (row->tx_code != end_code && row->tx_code != code)
        ++row;
    return row;
}

} // namespace

extern "C" {

const char *findtext(const textxlat_t *table, int64_t code)
{
    return qor_xlat_row(table, code)->tx_text;
}

const char *findtext_exact(const textxlat_t *table, uint32_t code)
{
    // Widening from unsigned keeps 0xFFFFFFFF as 4294967295, so it cannot be mistaken for the
    // closing code -1.
    const textxlat_t *row = qor_xlat_row(table, static_cast<int64_t>(code));
    return row->tx_code == end_code ? nullptr : row->tx_text;
}

const char *ext_findtext(const ext_textxlat_t *table, int64_t code, int longdesc)
{
    const ext_textxlat_t *row = table;
    while (row->ext_txcode != end_code && row->ext_txcode != code)
        ++row;
    return longdesc ? row->ext_long_text : row->ext_sh_text;
}

unsigned int findcode(const textxlat_t *table, const char *text)
{
    return qor_find_text_code(table, text, qor_xlat_same);
}

unsigned int findcode_begtxt(const textxlat_t *table, const char *text)
{
    return qor_find_text_code(table, text, qor_xlat_begins);
}

unsigned int ext_findcode_shdesc(const ext_textxlat_t *table, const char *text)
{
    return qor_find_ext_code(table, text, false);
}

unsigned int ext_findcode_longdesc(const ext_textxlat_t *table, const char *text)
{
    return qor_find_ext_code(table, text, true);
}

} // extern "C"
