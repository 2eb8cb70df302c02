/*
 * Text forms of port positions, world-wide names and bit masks of named
 * flags.
 */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "qor_textconv.h"

namespace {

constexpr char unknown_text[] = "unknown";

// An id packs the port in bits 0 to 2, the slot in bits 3 to 6 and the node in bits 7 to 9. 427 is
// 3 * 128 + 5 * 8 + 3 and prints as 3:5:3.
unsigned lpid_node(lpid_t id)
{
    return (id >> 7) & 0x7;
}

unsigned lpid_slot(lpid_t id)
{
    return (id >> 3) & 0xF;
}

unsigned lpid_port(lpid_t id)
{
    return id & 0x7;
}

// Shared by all loop_text calls: each overwrites the text of the one before, so copy it if it must
// last.
char loop_text_buf[16];

} // namespace

extern "C" {

// There is no size argument, so txt must have room for the 16 bytes of loop_text_buf.
char *loop_txbf(lpid_t id, char *txt)
{
    return loop_vport_txbf(id, 0, txt, sizeof(loop_text_buf));
}

char *loop_vport_txbf(lpid_t id, qor_u16 vpi, char *txt, size_t bsize)
{
    if (bsize == 0)
        return txt;
    if (id >= LPID_LIMIT)
        snprintf(txt, bsize, "%s", unknown_text);
    else if (vpi != 0)
        snprintf(txt, bsize, "%u:%u:%u:%u", lpid_node(id), lpid_slot(id), lpid_port(id),
                 static_cast<unsigned>(vpi));
    else
        snprintf(txt, bsize, "%u:%u:%u", lpid_node(id), lpid_slot(id), lpid_port(id));
    return txt;
}

char *loop_text(lpid_t id)
{
    return loop_txbf(id, loop_text_buf);
}

// txt needs 17 bytes, or 33 when wwn_re is nonzero and printed in front.
char *wwn_txbf(char *txt, qor_u64 wwn, qor_u64 wwn_re)
{
    if (wwn_re != 0)
        sprintf(txt, "%016" PRIX64 "%016" PRIX64, wwn_re, wwn);
    else
        sprintf(txt, "%016" PRIX64, wwn);
    return txt;
}

// Returns 0 when each set bit found a name, 1 when bits are left over, -1 when buff is too small.
// A row with code -1 ends the table.
int bitmask_to_text(const textxlat_t *table, qor_u64 mask, char *buff, size_t bsize, char separator)
{
    size_t len = 0;
    if (bsize > 0)
        buff[0] = '\0';
    for (const textxlat_t *row = table; mask != 0 && row->tx_code != -1; row++) {
        qor_u64 code = static_cast<qor_u64>(row->tx_code);
        if ((code & mask) == 0)
            continue;
        const char *text = row->tx_text != nullptr ? row->tx_text : "";
        size_t tlen = strlen(text);
        /* Room for the text, a separator and the terminating NUL. */
        if (len + tlen + 2 > bsize)
            return -1;
        if (len > 0)
            buff[len++] = separator;
        memcpy(buff + len, text, tlen + 1);
        len += tlen;
        // Clearing the bits keeps a later row with the same code from being printed again.
        mask &= ~code;
    }
    return mask == 0 ? 0 : 1;
}

} // extern "C"
