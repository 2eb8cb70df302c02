/*
 * Drive-enclosure ("cage") firmware log entries (type 23, jdev_t) and the
 * enclosure configuration error (type 81, jconf_t): the records, the text
 * of an entry (headline, the id's sentence, raw values) and the decoder
 * table by event id (em_post.h).  Offsets are from the start of the event;
 * little-endian.
 */
#ifndef EM_JBOD_H
#define EM_JBOD_H

#include "em_evt.h"
#include "em_post.h"

#ifdef __cplusplus
extern "C" {
#endif

#define JDEV_LPIDS      4
#define JDEV_ETXT_LEN   12
#define JDEV_PARAS      12
#define JDEV_UPTIME_MAX 65535 /* a cage time up to this counts from boot */

struct jdev {
    evt_t hdr;
    qor_u64 jdev_time;
    qor_u32 jdev_jbodid;
    qor_u32 jdev_jb_type; /* jb_type_e */
    qor_u16 jdev_err_code;
    qor_u16 jdev_err_flag;
    qor_u16 jdev_lpid[JDEV_LPIDS]; /* 0xFFFC: none */
    qor_u8 jdev_isA;
    qor_u8 jdev_padding[7];
    char jdev_etxt[JDEV_ETXT_LEN]; /* not necessarily terminated */
    qor_u8 jdev_para[JDEV_PARAS];
    qor_u8 pad[4];
};

typedef struct jconf {
    evt_t hdr;
    qor_u32 jc_ercode;
    qor_u32 jc_jbodid;
    qor_u64 jc_jbodwwn;
    qor_u8 jc_isA;
    qor_u8 pad0;
    qor_u16 jc_clid;
    qor_u16 jc_plid;
    qor_u8 pad1[2];
    qor_u32 jc_A_position;
    qor_u32 jc_B_position;
    char jc_A_partner[32];
    char jc_B_partner[32];
    qor_u32 jc_max_chain_len;
} jconf_t;

EM_STATIC_ASSERT(sizeof(jdev_t) == 112, "jdev_t size");
EM_STATIC_ASSERT(offsetof(jdev_t, jdev_jbodid) == 56, "jdev_jbodid");
EM_STATIC_ASSERT(offsetof(jdev_t, jdev_err_code) == 64, "jdev_err_code");
EM_STATIC_ASSERT(offsetof(jdev_t, jdev_lpid) == 68, "jdev_lpid");
EM_STATIC_ASSERT(offsetof(jdev_t, jdev_isA) == 76, "jdev_isA");
EM_STATIC_ASSERT(offsetof(jdev_t, jdev_etxt) == 84, "jdev_etxt");
EM_STATIC_ASSERT(offsetof(jdev_t, jdev_para) == 96, "jdev_para");
EM_STATIC_ASSERT(sizeof(jconf_t) == 152, "jconf_t size");
EM_STATIC_ASSERT(offsetof(jconf_t, jc_clid) == 66, "jc_clid");
EM_STATIC_ASSERT(offsetof(jconf_t, jc_A_position) == 72, "jc_A_position");
EM_STATIC_ASSERT(offsetof(jconf_t, jc_A_partner) == 80, "jc_A_partner");
EM_STATIC_ASSERT(offsetof(jconf_t, jc_max_chain_len) == 144, "jc_max_chain_len");

/* Each returns the length written into buf (at most maxlen bytes), or -1
 * when nothing was written or the text did not fit. */
int jbodevt_to_str(jdev_t *jev, char *buf, int maxlen);
int jbodevt_print_parameters(jdev_t *jev, char *buf, int maxlen);
int jbodevt_undef_to_str(jdev_t *jev, char *buf, int maxlen);

/* Stops the process unless row i of table has eid i for all n rows. */
void jbod_check_table(const jbod_eid_fn_t *table, int n);

#ifdef __cplusplus
}
#endif

#endif /* EM_JBOD_H */
