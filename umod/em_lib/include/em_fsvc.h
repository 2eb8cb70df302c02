/*
 * Web-service connections, the file-services state changes and free
 * over-provisioning space; the lookups that tell a consumer how to
 * translate an alert; the component-type document.  Offsets are from the start of the event.
 */
#ifndef EM_FSVC_H
#define EM_FSVC_H

#include "em_evt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum evt_wsapi_type { WSAPI_SOCKET_EVENT = 0 } evt_wsapi_type_t;
typedef enum evt_wsapi_conn_type { WSAPI_CONNECT = 0, WSAPI_DISCONNECT = 1 } evt_wsapi_conn_type_t;

typedef struct evt_wsapi_socket_activity {
    qor_i32 type; /* evt_wsapi_conn_type_t */
    char caddress[46];
    char orig_caddress[46];
    qor_u16 cport;
    qor_u16 orig_cport;
    qor_u16 sport;
} evt_wsapi_socket_activity_t;

/* 156 bytes: laid out on 4-byte alignment. */
typedef struct __attribute__((packed, aligned(4))) evt_wsapi {
    evt_t hdr;
    qor_i32 type; /* evt_wsapi_type_t */
    evt_wsapi_socket_activity_t socket_activity;
} evt_wsapi_t;

#define EVT_FSVC_DESC_OFF 124
typedef struct evt_fsvc_sc {
    evt_t hdr;
    qor_u64 component_id;
    qor_u64 container_id1;
    qor_u64 container_id2;
    qor_i32 component_type;
    qor_i32 component_id_specified;
    char component_name[32];
    qor_i32 container_type1;
    qor_i32 container_type2;
    qor_i32 sc_compstate;                            /* evt_compstate_e */
    char sc_desc[MAX_EVENT_LEN - EVT_FSVC_DESC_OFF]; /* NUL-terminated, to the event's end */
} evt_fsvc_sc_t;

typedef struct evt_overprov_free {
    evt_t hdr;
    qor_u64 ovr_evt_freespace;
    qor_u32 ovr_evt_tpid; /* the CPG */
    qor_u8 ovr_evt_uuid[16];
} evt_overprov_free_t;

EM_STATIC_ASSERT(sizeof(evt_wsapi_t) == 156, "evt_wsapi_t size");
EM_STATIC_ASSERT(offsetof(evt_wsapi_t, socket_activity) == 52, "socket_activity");
EM_STATIC_ASSERT(offsetof(evt_wsapi_t, socket_activity.orig_caddress) == 102, "orig_caddress");
EM_STATIC_ASSERT(offsetof(evt_wsapi_t, socket_activity.cport) == 148, "cport");
EM_STATIC_ASSERT(offsetof(evt_wsapi_t, socket_activity.sport) == 152, "sport");
EM_STATIC_ASSERT(offsetof(evt_fsvc_sc_t, component_type) == 72, "fsvc component_type");
EM_STATIC_ASSERT(offsetof(evt_fsvc_sc_t, component_name) == 80, "fsvc component_name");
EM_STATIC_ASSERT(offsetof(evt_fsvc_sc_t, sc_compstate) == 120, "fsvc sc_compstate");
EM_STATIC_ASSERT(offsetof(evt_fsvc_sc_t, sc_desc) == EVT_FSVC_DESC_OFF, "fsvc sc_desc");
EM_STATIC_ASSERT(sizeof(evt_fsvc_sc_t) == MAX_EVENT_LEN, "evt_fsvc_sc_t size");
EM_STATIC_ASSERT(offsetof(evt_overprov_free_t, ovr_evt_uuid) == 60, "ovr_evt_uuid");

/* The alert metadata of e (its row's function) into buf; empty when the
 * row has none. */
void evt_get_metadata(evt_t *e, char *buf);
/* 3 for a non-alert; else 1 for a component state change, 2 for a
 * file-services alert, 0 for any other. */
int evt_get_alert_xlat_type(evt_t *e);
int fsvc_check(evt_t *e);
int fsvc_check_comp_type(int comp_type);

#define MIN_COMP_TYPES_XML_BUF_SIZE 22543
/* The ComponentTypeList document; its length.  A smaller buffer stops the
 * process. */
int evt_get_comp_types_xml(char *buf, int buflen);

#ifdef __cplusplus
}
#endif

#endif /* EM_FSVC_H */
