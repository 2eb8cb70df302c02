// The disk label check: the label magic, the CRC of bytes 0 to 55 and the
// WWN of the disk that was read.
#include "qor_toc.h"

extern "C" int check_label_sanity(uint64_t wwn, const label_header_t *label)
{
    if (label->lh_magic != QOR_LABEL_MAGIC)
        return 1;
    if (build_crc32_label(label, LH_CRC_BYTES) != label->lh_crc32)
        return 2;
    if (label->lh_wwn != wwn)
        return 3;
    return 0;
}
