/*
 * Texts of SCSI values: additional sense codes (ASC x 256 + ASCQ), the
 * system's vendor-specific sense codes, operation codes, sense keys, status
 * bytes, abort sources and failure-prediction reasons.  All tables end with
 * a row of code -1 whose text serves every missing code (findtext).
 */
#ifndef QOR_SCSI_TEXT_H
#define QOR_SCSI_TEXT_H

#include "qor_textxlat.h"
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const textxlat_t ascqtabl[];
extern const textxlat_t kolvarascqtabl[];
extern const textxlat_t cdbtabl[];
extern const textxlat_t sensetabl[];
extern const textxlat_t scsistatus_tbl[];
extern const textxlat_t abortsrctabl[];
extern const textxlat_t smarttabl[];
extern const textxlat_t asctabl[];

extern const char *const unknown_ascq_text;        /* "Unknown ASC/ASCQ code" */
extern const char *const ascq_vendor_specific_txt; /* "Vendor-specific ASC/ASCQ code" */

/* Standard text of ASC x 256 + ASCQ; for a code without one,
 * ascq_vendor_specific_txt when the ASCQ is 0x80 or more, else
 * unknown_ascq_text. */
const char *ascqtext(qor_u32 code);
/* As ascqtext, but the system's own codes are tried before the defaults. */
const char *kolvarascqtext(qor_u32 code);

#ifdef __cplusplus
}
#endif

#endif /* QOR_SCSI_TEXT_H */
