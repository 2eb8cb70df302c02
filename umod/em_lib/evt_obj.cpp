/*
 * Object configuration events: the added, removed and modified families
 * (each a shape of one builder), and the disk events of the ACL class.
 * Additions post at once, removals after the pending modifications, and
 * modifications go to the coalescing of evt_obj_flush.cpp.
 */
#include <string.h>

#include "em_obj_impl.h"
#include "em_post.h"
#include "qor_memory.h"

namespace {

// Fills event records on the stack from a caller's description of an object and hands them on for
// posting. The extern "C" entry points are thin: each lists its arguments as an obj_shape and
// calls post_new, post_removed or post_modified, which pick the event type and let build fill the
// record. Removals hold evt_obj_lock, which guards the count of pending modifications, while they
// flush and post. The two ACL functions at the end fill their own records, except for a new disk,
// which also goes through build. Every entry point returns void, so callers do not learn whether a
// post succeeded.
constexpr qor_i32 no_disk_id = -2;

// The entry points fill this by position, so the field order is part of their contract. Swapping
// neighbours of the same type, such as wwn and wwn_re, would still compile and would silently mix
// up the values.
struct obj_shape {
    component_type_t ctype;
    // Zero says that cid holds no identifier. It is needed because a cid of 0 alone does not tell
    // "no id" from an object numbered 0.
    int cid_specified;
    qor_u64 cid;
    // Borrowed from the caller and read only while build runs. It may be null.
    const char *name;
    component_type_t cont_type1;
    qor_u64 cont_id1;
    component_type_t cont_type2;
    qor_u64 cont_id2;
    qor_u64 wwn;
    qor_u64 wwn_re;
};

void build(evt_obj_t *o, int type, int class_, const obj_shape &s)
{
    // Must come before evt_init, or it would wipe the header. It also leaves every field that is
    // not set below at zero.
    memset(o, 0, sizeof *o);
    evt_init(&o->hdr, EVT_SEV_INFO, class_, type, sizeof *o);
    o->component_id = s.cid;
    o->container_id1 = s.cont_id1;
    o->container_id2 = s.cont_id2;
    o->component_type = s.ctype;
    o->component_id_specified = s.cid_specified;
    // A null name skips the copy and leaves the zeroed, empty component_name.
    if (s.name != nullptr)
        qor_strncpy(o->component_name, s.name, sizeof o->component_name);
    o->container_type1 = s.cont_type1;
    o->container_type2 = s.cont_type2;
    o->component_wwn = s.wwn;
    o->component_wwn_re = s.wwn_re;
}

// Takes no lock and does not look at the pending modifications, so a new object's event can be
// posted while older changes still wait.
void post_new(const obj_shape &s)
{
    evt_obj_t o;
    build(&o, EVT_NEW_OBJ, EVT_CONFIG_ADD_CLASS, s);
    (void)evt_post(&o.hdr);
}

// Flushing first keeps a queued change to an object from being posted after the event that says
// the object is gone.
void post_removed(const obj_shape &s)
{
    evt_obj_t o;
    build(&o, EVT_REMOVED_OBJ, EVT_CONFIG_DEL_CLASS, s);
    // Held until the function returns, so the count check, the flush and the post form one step
    // for everyone who takes this lock. The flush therefore runs with the lock already held. The
    // record is built beforehand to keep the locked part short.
    qor::mutex_guard g(&evt_obj_lock);
    if (evt_obj_num_evt != 0)
        evt_post_flush_obj_evt_int();
    (void)evt_post(&o.hdr);
}

// Does not post by itself and takes no lock here. The record lives in this stack frame, so its
// address is good only until evt_post_add_obj_evt_int returns.
void post_modified(int class_, const obj_shape &s)
{
    evt_obj_t o;
    build(&o, EVT_CHANGED_OBJ_CONF, class_, s);
    evt_post_add_obj_evt_int(&o);
}

// Fills an unused container slot, always together with a container id of 0.
constexpr component_type_t none = COMP_UNDEFINED;

} // namespace

extern "C" {

// The "_int" forms let the caller say whether cid is valid. The other forms fix that flag at 1, or
// at 0 for objects without an id.
void evt_post_new_obj_int(component_type_t ctype, int cid_specified, qor_u64 cid, const char *name,
                          component_type_t cont_type, qor_u64 cont_id)
{
    post_new({ctype, cid_specified, cid, name, cont_type, cont_id, none, 0, 0, 0});
}

void evt_post_new_wwn_obj_int(component_type_t ctype, int cid_specified, qor_u64 cid, const char *name,
                              qor_u64 wwn, qor_u64 wwn_re, component_type_t cont_type, qor_u64 cont_id)
{
    post_new({ctype, cid_specified, cid, name, cont_type, cont_id, none, 0, wwn, wwn_re});
}

void evt_post_new_named_obj_container(component_type_t ctype, qor_u64 cid, const char *name,
                                      component_type_t cont_type, qor_u64 cont_id)
{
    post_new({ctype, 1, cid, name, cont_type, cont_id, none, 0, 0, 0});
}

void evt_post_new_wwn_obj_container(component_type_t ctype, qor_u64 cid, const char *name, qor_u64 wwn,
                                    qor_u64 wwn_re, component_type_t cont_type, qor_u64 cont_id)
{
    post_new({ctype, 1, cid, name, cont_type, cont_id, none, 0, wwn, wwn_re});
}

void evt_post_new_obj_container(component_type_t ctype, qor_u64 cid, component_type_t cont_type,
                                qor_u64 cont_id)
{
    post_new({ctype, 1, cid, "", cont_type, cont_id, none, 0, 0, 0});
}

void evt_post_new_named_obj(component_type_t ctype, qor_u64 cid, const char *name)
{
    post_new({ctype, 1, cid, name, none, 0, none, 0, 0, 0});
}

void evt_post_new_wwn_obj(component_type_t ctype, qor_u64 cid, const char *name, qor_u64 wwn, qor_u64 wwn_re)
{
    post_new({ctype, 1, cid, name, none, 0, none, 0, wwn, wwn_re});
}

void evt_post_new_obj(component_type_t ctype, qor_u64 cid)
{
    post_new({ctype, 1, cid, "", none, 0, none, 0, 0, 0});
}

// Identifies the object by name alone: the flag is 0, so the 0 passed as cid is just a filler.
void evt_post_new_noid_obj(component_type_t ctype, const char *name)
{
    post_new({ctype, 0, 0, name, none, 0, none, 0, 0, 0});
}

void evt_post_removed_obj_int(component_type_t ctype, int cid_specified, qor_u64 cid, const char *name,
                              component_type_t cont_type, qor_u64 cont_id)
{
    post_removed({ctype, cid_specified, cid, name, cont_type, cont_id, none, 0, 0, 0});
}

void evt_post_removed_wwn_obj_int(component_type_t ctype, int cid_specified, qor_u64 cid, const char *name,
                                  qor_u64 wwn, qor_u64 wwn_re, component_type_t cont_type, qor_u64 cont_id)
{
    post_removed({ctype, cid_specified, cid, name, cont_type, cont_id, none, 0, wwn, wwn_re});
}

void evt_post_removed_named_obj_container(component_type_t ctype, qor_u64 cid, const char *name,
                                          component_type_t cont_type, qor_u64 cont_id)
{
    post_removed({ctype, 1, cid, name, cont_type, cont_id, none, 0, 0, 0});
}

void evt_post_removed_wwn_obj_container(component_type_t ctype, qor_u64 cid, const char *name, qor_u64 wwn,
                                        qor_u64 wwn_re, component_type_t cont_type, qor_u64 cont_id)
{
    post_removed({ctype, 1, cid, name, cont_type, cont_id, none, 0, wwn, wwn_re});
}

void evt_post_removed_obj_container(component_type_t ctype, qor_u64 cid, component_type_t cont_type,
                                    qor_u64 cont_id)
{
    post_removed({ctype, 1, cid, "", cont_type, cont_id, none, 0, 0, 0});
}

void evt_post_removed_named_obj(component_type_t ctype, qor_u64 cid, const char *name)
{
    post_removed({ctype, 1, cid, name, none, 0, none, 0, 0, 0});
}

void evt_post_removed_wwn_obj(component_type_t ctype, qor_u64 cid, const char *name, qor_u64 wwn,
                              qor_u64 wwn_re)
{
    post_removed({ctype, 1, cid, name, none, 0, none, 0, wwn, wwn_re});
}

void evt_post_removed_obj(component_type_t ctype, qor_u64 cid)
{
    post_removed({ctype, 1, cid, "", none, 0, none, 0, 0, 0});
}

// As with the other forms without an id, the name is the only thing that tells which object was
// removed.
void evt_post_removed_noid_obj(component_type_t ctype, const char *name)
{
    post_removed({ctype, 0, 0, name, none, 0, none, 0, 0, 0});
}

// The modified family has no WWN forms: both WWN fields stay 0 in every one. This form and the
// two-container one below take the event class from the caller; the rest use EVT_CONFIG_MOD_CLASS.
void evt_post_modified_obj_int(component_type_t ctype, int cid_specified, qor_u64 cid, int class_,
                               const char *name, component_type_t cont_type1, qor_u64 cont_id1,
                               component_type_t cont_type2, qor_u64 cont_id2)
{
    post_modified(class_,
                  {ctype, cid_specified, cid, name, cont_type1, cont_id1, cont_type2, cont_id2, 0, 0});
}

void evt_post_modified_class_named_obj_2containers(component_type_t ctype, qor_u64 cid, int class_,
                                                   const char *name, component_type_t cont_type1,
                                                   qor_u64 cont_id1, component_type_t cont_type2,
                                                   qor_u64 cont_id2)
{
    post_modified(class_, {ctype, 1, cid, name, cont_type1, cont_id1, cont_type2, cont_id2, 0, 0});
}

void evt_post_modified_named_obj_container(component_type_t ctype, qor_u64 cid, const char *name,
                                           component_type_t cont_type, qor_u64 cont_id)
{
    post_modified(EVT_CONFIG_MOD_CLASS, {ctype, 1, cid, name, cont_type, cont_id, none, 0, 0, 0});
}

void evt_post_modified_obj_container(component_type_t ctype, qor_u64 cid, component_type_t cont_type,
                                     qor_u64 cont_id)
{
    post_modified(EVT_CONFIG_MOD_CLASS, {ctype, 1, cid, "", cont_type, cont_id, none, 0, 0, 0});
}

void evt_post_modified_named_obj(component_type_t ctype, qor_u64 cid, const char *name)
{
    post_modified(EVT_CONFIG_MOD_CLASS, {ctype, 1, cid, name, none, 0, none, 0, 0, 0});
}

void evt_post_modified_obj(component_type_t ctype, qor_u64 cid)
{
    post_modified(EVT_CONFIG_MOD_CLASS, {ctype, 1, cid, "", none, 0, none, 0, 0, 0});
}

void evt_post_modified_noid_obj(component_type_t ctype, const char *name)
{
    post_modified(EVT_CONFIG_MOD_CLASS, {ctype, 0, 0, name, none, 0, none, 0, 0, 0});
}

// The type decides the record's layout as well as its contents. A type not listed in the switch
// posts nothing and gives no sign of it.
void evt_post_acl(qor_u64 pd_wwn, int type)
{
    evt_acl_t e = {};
    switch (type) {
    case EVT_ONLINE_UPGRADE:
        evt_init_autofix(&e.hdr, EVT_SEV_INFO, EVT_ACL_CLASS, type, sizeof e);
        // This event carries a status and not a disk, so pd_wwn is ignored here.
        e.acl_status = OU_COMPLETED;
        (void)evt_post(&e.hdr);
        break;
    case EVT_DRIVE_FW_UPDATE:
    case EVT_CAGE_FW_UPDATE:
    case EVT_DISK_PRESENT:
        evt_init(&e.hdr, EVT_SEV_INFO, EVT_ACL_CLASS, type, sizeof e);
        e.acl_wwn = pd_wwn;
        (void)evt_post(&e.hdr);
        break;
    case EVT_NEW_OBJ: {
        // A new disk needs the larger object layout, so the evt_acl_t above stays unused in this
        // case.
        evt_obj_t o;
        // Calls build directly because post_new would set EVT_CONFIG_ADD_CLASS. The disk's WWN
        // goes in as the component id, and the two WWN fields stay 0.
        build(&o, EVT_NEW_OBJ, EVT_ACL_CLASS, {COMP_HW_DISK, 1, pd_wwn, "", none, 0, none, 0, 0, 0});
        (void)evt_post(&o.hdr);
        break;
    }
    default: break;
    }
}

void evt_post_acl_dskstc(qor_u64 pd_wwn, unsigned old_state, unsigned new_state, int reason)
{
    evt_dskstc_t e = {};
    evt_init(&e.hdr, EVT_SEV_INFO, EVT_ACL_CLASS, EVT_DISK_STATE_CHANGE, sizeof e);
    e.dskstc_wwn = pd_wwn;
    e.dskstc_wwn_re = 0;
    // The caller supplies only a WWN, so the disk id is set to -2 to mark it as absent; leaving it
    // at 0 could be taken for disk 0.
    e.dskstc_pdid = no_disk_id;
    e.dskstc_oldstate = old_state;
    e.dskstc_newstate = new_state;
    e.dskstc_reason = reason;
    (void)evt_post(&e.hdr);
}

} // extern "C"
