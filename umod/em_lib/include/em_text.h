/*
 * Text events: a plain notification (type 3), one about a component and
 * its container (type 4 and every type with the same payload, such as the
 * coding-bug report 262) and one about a virtual volume (type 5); the
 * printf forms put "(<process> : <thread id>) " before the text.  Also the
 * renderers of these payloads.
 */
#ifndef EM_TEXT_H
#define EM_TEXT_H

#include <stdarg.h>

#include "em_post.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EVT_COMP_STR_TEXT_OFF  72
#define EVT_NOTIFY_VV_TEXT_OFF 120
#define EVT_QORTCL_TEXT_OFF    92
#define EVT_COMP_PRINTF_ROOM   695 /* prefix and text of evt_comp_printf */
#define EVT_VV_PRINTF_ROOM     647 /* prefix and text of evt_vv_printf */
#define EVT_QORTCL_DATA_LEN    676
#define proc_namelen           80

typedef qor_u32 dskid_t;

typedef struct evt_str {
    evt_t hdr;
    char data[1];
} evt_str_t;

typedef struct evt_comp_str {
    evt_t hdr;
    qor_u64 component_id;
    qor_u64 container_id;
    qor_i32 component_type;
    qor_i32 container_type;
    char data[1];
} evt_comp_str_t;

typedef struct evt_notify_vv_str {
    evt_t nv_hdr;
    dskid_t nv_vv_id;
    char nv_vv_name[32];
    qor_u32 nv_domain_id;
    char nv_domain_name[32];
    char nv_data[1];
} evt_notify_vv_str_t;

typedef struct evt_qortcl {
    evt_t hdr;
    qor_u64 compid;
    qor_i32 comp_type;
    char comp_name[32];
    char data[EVT_QORTCL_DATA_LEN];
} evt_qortcl_t;

EM_STATIC_ASSERT(offsetof(evt_str_t, data) == EVT_HDR_LEN, "evt_str_t data");
EM_STATIC_ASSERT(offsetof(evt_comp_str_t, container_id) == 56, "container_id");
EM_STATIC_ASSERT(offsetof(evt_comp_str_t, component_type) == 64, "component_type");
EM_STATIC_ASSERT(offsetof(evt_comp_str_t, container_type) == 68, "container_type");
EM_STATIC_ASSERT(offsetof(evt_comp_str_t, data) == EVT_COMP_STR_TEXT_OFF, "evt_comp_str_t data");
EM_STATIC_ASSERT(offsetof(evt_notify_vv_str_t, nv_vv_name) == 52, "nv_vv_name");
EM_STATIC_ASSERT(offsetof(evt_notify_vv_str_t, nv_domain_id) == 84, "nv_domain_id");
EM_STATIC_ASSERT(offsetof(evt_notify_vv_str_t, nv_domain_name) == 88, "nv_domain_name");
EM_STATIC_ASSERT(offsetof(evt_notify_vv_str_t, nv_data) == EVT_NOTIFY_VV_TEXT_OFF, "nv_data");
EM_STATIC_ASSERT(offsetof(evt_qortcl_t, comp_type) == 56, "comp_type");
EM_STATIC_ASSERT(offsetof(evt_qortcl_t, comp_name) == 60, "comp_name");
EM_STATIC_ASSERT(offsetof(evt_qortcl_t, data) == EVT_QORTCL_TEXT_OFF, "qortcl data");
EM_STATIC_ASSERT(sizeof(evt_qortcl_t) == MAX_EVENT_LEN, "evt_qortcl_t size");

int evt_post_str(int severity, int class_, int type, char *str);
int evt_post_comp_str(int severity, int class_, int type, int component_type, qor_u64 component_id,
                      int container_type, qor_u64 container_id, char *str);
int evt_comp_printf(int severity, int class_, int type, int ctype, qor_u64 cid, int cont_type,
                    qor_u64 cont_id, const char *format, ...) QOR_PRINTF(8, 9);
int evt_comp_printf_options(int severity, int class_, int type, int ctype, qor_u64 cid, int cont_type,
                            qor_u64 cont_id, int show_pidname, int print_stdout, const char *format, ...)
    QOR_PRINTF(10, 11);
int evt_vv_printf(int severity, int class_, dskid_t vv_id, char *vv_name, qor_u32 domain_id,
                  char *domain_name, const char *format, ...) QOR_PRINTF(7, 8);
void evt_get_pname(int id);

/* Renderers into buffers of MAX_EVT_DATA_STRLEN bytes; each reads no byte
 * beyond total_len and always terminates the buffer. */
void str_to_str(evt_t *evt, char *buf);
void comp_str_to_str(evt_t *evt, char *buf);
void evt_vv_printf_to_str(evt_t *evt, char *buf);
void qortcl_to_str(evt_t *evt, char *buf);

#ifdef __cplusplus
}
#endif

#endif /* EM_TEXT_H */
