/*
 * Additional-sense-code texts: the standard's texts, then the system's own
 * vendor-specific codes, then a default chosen by the qualifier's range.
 * The tables themselves are generated from tables/scsi_text.xlat.
 */
#include "qor_scsi_text.h"

namespace {

constexpr qor_u32 ascq_vendor_first = 0x80;

const char *qor_ascq_default(qor_u32 code)
{
    return (code & 0xFF) >= ascq_vendor_first ? ascq_vendor_specific_txt : unknown_ascq_text;
}

} // namespace

extern "C" {

const char *const unknown_ascq_text = "Unknown ASC/ASCQ code";
const char *const ascq_vendor_specific_txt = "Vendor-specific ASC/ASCQ code";

const char *ascqtext(qor_u32 code)
{
    const char *text = findtext_exact(ascqtabl, code);
    return text != nullptr ? text : qor_ascq_default(code);
}

const char *kolvarascqtext(qor_u32 code)
{
    const char *text = findtext_exact(ascqtabl, code);
    if (text == nullptr)
        text = findtext_exact(kolvarascqtabl, code);
    return text != nullptr ? text : qor_ascq_default(code);
}

} // extern "C"
