/*
 * Object configuration events: an object was added (type 64), removed
 * (65) or its configuration modified (66).  Additions and removals are
 * posted at once; modifications are coalesced (identical pending ones are
 * merged) and posted by a background thread once a burst is over, when
 * the pending list is full, or before any removal.  Also the two disk
 * events of the ACL handler class.
 *
 * All posts drop their result.  A name is copied and cut to 31 characters;
 * a null name gives an empty one.
 */
#ifndef EM_OBJ_H
#define EM_OBJ_H

#include "em_components.h"
#include "em_evt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EVT_OBJ_NAME_LEN       32
#define MAX_EVT_OBJ            100
#define EVT_OBJ_SAMPLE         500  /* ms: the flusher's step */
#define EVT_OBJ_SAMPLE_TIMEOUT 1000 /* ms of quiet that end a burst */
#define EVT_OBJ_TIMEOUT        3000 /* ms: longest wait; a slower flush is reported */

/* The whole event; zero-filled before its fields are set, so two events
 * of one change are byte-identical. */
typedef struct evt_obj {
    evt_t hdr;
    qor_u64 component_id;
    qor_u64 container_id1;
    qor_u64 container_id2;
    qor_i32 component_type;         /* component_type_t */
    qor_i32 component_id_specified; /* 0: known by name only */
    char component_name[EVT_OBJ_NAME_LEN];
    qor_i32 container_type1;
    qor_i32 container_type2;
    qor_u64 component_wwn;
    qor_u64 component_wwn_re;
} evt_obj_t;

EM_STATIC_ASSERT(sizeof(evt_obj_t) == 136, "evt_obj_t size");
EM_STATIC_ASSERT(offsetof(evt_obj_t, component_id) == 48, "component_id");
EM_STATIC_ASSERT(offsetof(evt_obj_t, container_id1) == 56, "container_id1");
EM_STATIC_ASSERT(offsetof(evt_obj_t, container_id2) == 64, "container_id2");
EM_STATIC_ASSERT(offsetof(evt_obj_t, component_type) == 72, "component_type");
EM_STATIC_ASSERT(offsetof(evt_obj_t, component_id_specified) == 76, "component_id_specified");
EM_STATIC_ASSERT(offsetof(evt_obj_t, component_name) == 80, "component_name");
EM_STATIC_ASSERT(offsetof(evt_obj_t, container_type1) == 112, "container_type1");
EM_STATIC_ASSERT(offsetof(evt_obj_t, container_type2) == 116, "container_type2");
EM_STATIC_ASSERT(offsetof(evt_obj_t, component_wwn) == 120, "component_wwn");
EM_STATIC_ASSERT(offsetof(evt_obj_t, component_wwn_re) == 128, "component_wwn_re");

typedef enum evt_online_upgrade_type {
    OU_STARTED = 1,
    OU_ABORTED = 2,
    OU_COMPLETED = 3
} evt_online_upgrade_type_t;

/* The 56-byte events of the ACL class: an upgrade status or a disk's WWN. */
typedef struct evt_acl {
    evt_t hdr;
    union {
        qor_u64 acl_wwn;
        qor_i32 acl_status; /* evt_online_upgrade_type_t */
    };
} evt_acl_t;

/* A disk state change. */
typedef struct evt_dskstc {
    evt_t hdr;
    qor_u64 dskstc_wwn;
    qor_u64 dskstc_wwn_re;
    qor_i32 dskstc_pdid; /* dskid_t; -2: none */
    qor_u32 dskstc_oldstate;
    qor_u32 dskstc_newstate;
    qor_i32 dskstc_reason;
} evt_dskstc_t;

EM_STATIC_ASSERT(sizeof(evt_acl_t) == 56, "evt_acl_t size");
EM_STATIC_ASSERT(offsetof(evt_acl_t, acl_wwn) == 48, "acl_wwn");
EM_STATIC_ASSERT(sizeof(evt_dskstc_t) == 80, "evt_dskstc_t size");
EM_STATIC_ASSERT(offsetof(evt_dskstc_t, dskstc_wwn_re) == 56, "dskstc_wwn_re");
EM_STATIC_ASSERT(offsetof(evt_dskstc_t, dskstc_pdid) == 64, "dskstc_pdid");
EM_STATIC_ASSERT(offsetof(evt_dskstc_t, dskstc_oldstate) == 68, "dskstc_oldstate");
EM_STATIC_ASSERT(offsetof(evt_dskstc_t, dskstc_newstate) == 72, "dskstc_newstate");
EM_STATIC_ASSERT(offsetof(evt_dskstc_t, dskstc_reason) == 76, "dskstc_reason");

/* Coalescing state, under evt_obj_lock: the pending list (allocated at the
 * first modification), its entries in use, the time (microseconds since
 * the epoch) of the last addition or merge. */
extern evt_obj_t *evt_obj_list;
extern qor_u8 evt_obj_num_evt;
extern qor_u64 evt_obj_last_evt_time;

/* Added (type 64, class EVT_CONFIG_ADD_CLASS). */
void evt_post_new_obj_int(component_type_t ctype, int cid_specified, qor_u64 cid, const char *name,
                          component_type_t cont_type, qor_u64 cont_id);
void evt_post_new_wwn_obj_int(component_type_t ctype, int cid_specified, qor_u64 cid, const char *name,
                              qor_u64 wwn, qor_u64 wwn_re, component_type_t cont_type, qor_u64 cont_id);
void evt_post_new_named_obj_container(component_type_t ctype, qor_u64 cid, const char *name,
                                      component_type_t cont_type, qor_u64 cont_id);
void evt_post_new_wwn_obj_container(component_type_t ctype, qor_u64 cid, const char *name, qor_u64 wwn,
                                    qor_u64 wwn_re, component_type_t cont_type, qor_u64 cont_id);
void evt_post_new_obj_container(component_type_t ctype, qor_u64 cid, component_type_t cont_type,
                                qor_u64 cont_id);
void evt_post_new_named_obj(component_type_t ctype, qor_u64 cid, const char *name);
void evt_post_new_wwn_obj(component_type_t ctype, qor_u64 cid, const char *name, qor_u64 wwn, qor_u64 wwn_re);
void evt_post_new_obj(component_type_t ctype, qor_u64 cid);
void evt_post_new_noid_obj(component_type_t ctype, const char *name);

/* Removed (type 65, class EVT_CONFIG_DEL_CLASS): the pending modifications
 * are posted first, under the same hold of evt_obj_lock as the removal, so
 * no modification queued meanwhile follows it. */
void evt_post_removed_obj_int(component_type_t ctype, int cid_specified, qor_u64 cid, const char *name,
                              component_type_t cont_type, qor_u64 cont_id);
void evt_post_removed_wwn_obj_int(component_type_t ctype, int cid_specified, qor_u64 cid, const char *name,
                                  qor_u64 wwn, qor_u64 wwn_re, component_type_t cont_type, qor_u64 cont_id);
void evt_post_removed_named_obj_container(component_type_t ctype, qor_u64 cid, const char *name,
                                          component_type_t cont_type, qor_u64 cont_id);
void evt_post_removed_wwn_obj_container(component_type_t ctype, qor_u64 cid, const char *name, qor_u64 wwn,
                                        qor_u64 wwn_re, component_type_t cont_type, qor_u64 cont_id);
void evt_post_removed_obj_container(component_type_t ctype, qor_u64 cid, component_type_t cont_type,
                                    qor_u64 cont_id);
void evt_post_removed_named_obj(component_type_t ctype, qor_u64 cid, const char *name);
void evt_post_removed_wwn_obj(component_type_t ctype, qor_u64 cid, const char *name, qor_u64 wwn,
                              qor_u64 wwn_re);
void evt_post_removed_obj(component_type_t ctype, qor_u64 cid);
void evt_post_removed_noid_obj(component_type_t ctype, const char *name);

/* Modified (type 66), coalesced; no world-wide name. */
void evt_post_modified_obj_int(component_type_t ctype, int cid_specified, qor_u64 cid, int class_,
                               const char *name, component_type_t cont_type1, qor_u64 cont_id1,
                               component_type_t cont_type2, qor_u64 cont_id2);
void evt_post_modified_class_named_obj_2containers(component_type_t ctype, qor_u64 cid, int class_,
                                                   const char *name, component_type_t cont_type1,
                                                   qor_u64 cont_id1, component_type_t cont_type2,
                                                   qor_u64 cont_id2);
void evt_post_modified_named_obj_container(component_type_t ctype, qor_u64 cid, const char *name,
                                           component_type_t cont_type, qor_u64 cont_id);
void evt_post_modified_obj_container(component_type_t ctype, qor_u64 cid, component_type_t cont_type,
                                     qor_u64 cont_id);
void evt_post_modified_named_obj(component_type_t ctype, qor_u64 cid, const char *name);
void evt_post_modified_obj(component_type_t ctype, qor_u64 cid);
void evt_post_modified_noid_obj(component_type_t ctype, const char *name);

/* Adds one modification to the pending list (merged when identical to a
 * pending one); starts the flusher at the first call. */
void evt_post_add_obj_evt_int(const evt_obj_t *o);
/* Posts every pending modification now. */
void evt_post_flush_obj_evts(void);

/* The disk events of the ACL handler class (EVT_ACL_CLASS, severity 5):
 * type 460 (upgrade completed), 568 to 570 (the disk's WWN) or 64 (the
 * disk added); any other type posts nothing. */
void evt_post_acl(qor_u64 pd_wwn, int type);
void evt_post_acl_dskstc(qor_u64 pd_wwn, unsigned old_state, unsigned new_state, int reason);

#ifdef __cplusplus
}
#endif

#endif /* EM_OBJ_H */
