/*
 * Fault injection. A program registers a table of numbered injection
 * points (places in its code) and a table of numbered actions (what to do
 * there); injections, each pairing an action with a point and conditions,
 * are then armed and disarmed while it runs. Code passing a point asks
 * with qor_inj() whether anything armed there fires now.
 *
 * Point 0 of every program means "act at once when armed", point 1 "act
 * once after inj_device_count milliseconds, on a thread of its own".
 */
#ifndef QOR_INJECT_H
#define QOR_INJECT_H

#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define INJ_NAME_LEN  32
#define INJ_DESCR_LEN 150
#define INJ_TEXT_LEN  256

typedef struct inj_descr_ifc {
    qor_u32 id; /* must equal the row's index */
    char name[INJ_NAME_LEN];
    char description[INJ_DESCR_LEN];
} inj_descr_ifc_t;

/* One arming request, as a management call carries it. */
typedef struct qor_inj_ifc {
    char inj_module;
    char inj_type;
    qor_u32 inj_frequency; /* fire on every n-th hit; 0 and 1: every hit */
    qor_u32 inj_recurring; /* stay armed after firing */
    qor_u32 inj_id;
    qor_u32 inj_action; /* row of the action table */
    char inj_action_name[INJ_NAME_LEN];
    qor_u32 inj_point; /* row of the point table */
    char inj_point_name[INJ_NAME_LEN];
    qor_u32 inj_hit_count;
    char inj_name[INJ_NAME_LEN];
    int inj_value;
    qor_u32 inj_node_mask;
    char inj_device[INJ_NAME_LEN];
    char inj_device_name[INJ_NAME_LEN];
    qor_u32 inj_device_id;
    status_t inj_status;
    qor_u32 inj_op;
    qor_u16 inj_lpid; /* port position */
    qor_u8 inj_vpi;
    qor_u8 inj_stuff1;
    int inj_dpid;
    qor_u8 inj_scsistat;
    qor_u8 inj_sense;
    qor_u8 inj_asc;
    qor_u8 inj_ascq;
    qor_u8 inj_cdb;
    qor_u32 inj_expire; /* seconds since the epoch; 0 never */
    qor_u32 inj_reset;  /* set while it is being removed */
    char inj_text_buf[INJ_TEXT_LEN];
    qor_u64 inj_device_offset;
    qor_u32 inj_device_count; /* point 1: the delay in milliseconds */
    int inj_ref_cnt;          /* callbacks running on it */
    qor_u64 inj_misc1;
    qor_u64 inj_misc2;
} qor_inj_ifc_t;

/* One armed injection. */
typedef struct qor_inj {
    qor_inj_ifc_t inj_ifp;
    void *inj_context;    /* the action's own */
    struct qor_inj *next; /* next armed at the same point */
} qor_inj_t;

struct inj_action;

typedef struct inj_point {
    inj_descr_ifc_t ifc_point;
    status_t (*ip_validate_func)(qor_inj_t *inj);       /* non-zero refuses arming */
    int (*ip_triggered)(void *context, qor_inj_t *inj); /* non-zero: conditions met; NULL: always */
} inj_point_t;

typedef struct inj_action {
    inj_descr_ifc_t ifc_action;
    status_t (*ia_validate_func)(qor_inj_t *inj); /* non-zero refuses arming */
    /* 0: fired; non-zero: declined this time */
    unsigned int (*ia_action)(void *context, qor_inj_t *inj, struct inj_action *action);
    void (*ia_cleanup)(qor_inj_t *inj); /* may be NULL */
} inj_action_t;

/* The listing: the 592-byte ioctl header (io_len at byte 16), the count
 * and status, then one INJ_GET_ENTRY_SIZE entry per armed injection: the
 * first bytes of its request record. */
#define INJ_GET_HDR_SIZE   600
#define INJ_GET_ENTRY_SIZE 188

typedef struct inj_get {
    qor_u8 inj_hdr[592]; /* iohdr_t */
    qor_u32 inj_count;
    qor_u32 status;
    qor_u8 inj_entries[][INJ_GET_ENTRY_SIZE];
} inj_get_t;

/*
 * Registration state. Read without the lock only through qor_inj_armed(),
 * which loads each with an atomic read; the head array that inj_table
 * points to is never freed, so a site that read the pointer just before
 * cleanup_inj_context still reads valid memory.
 */
extern qor_u32 inj_enabled;
extern qor_u32 inj_print; /* non-zero: print every firing */
extern qor_u32 inj_point_num;
extern qor_inj_t **inj_table; /* per point the head of its armed list */

void init_inj_context(inj_point_t *point_table, qor_u32 num_of_points, inj_action_t *action_table,
                      qor_u32 num_of_actions);
void cleanup_inj_context(void);
inj_point_t *get_inj_points(void);
qor_u32 get_inj_point_num(void);
inj_action_t *get_inj_actions(void);
qor_u32 get_inj_action_num(void);

status_t register_inj(qor_inj_ifc_t *inj_in);
unsigned int remove_inj(qor_inj_ifc_t *ip_inj);
status_t remove_allinjs(void);
/* bfsize: bytes available for entries after the 600-byte header. */
status_t get_inj(inj_get_t *inj_ih, qor_u32 bfsize);
void qor_real_inj(qor_u32 inj_point, void *context);

void translate_inj_action(qor_inj_t *inj, char *type_txt, qor_u32 type_sz, inj_action_t **act_pp);
unsigned int copy_token(char *dest, char **src_p, unsigned int siz);
void cleanup_inj(qor_inj_t *inj);
/* Called by the framework with its lock held. */
int injection_still_exists(qor_inj_t *inj, qor_u32 inj_point);

/* The quick test of an injection site: enabled, point in range, armed. */
static inline int qor_inj_armed(qor_u32 point)
{
    if (__atomic_load_n(&inj_enabled, __ATOMIC_ACQUIRE) == 0)
        return 0;
    if (point >= __atomic_load_n(&inj_point_num, __ATOMIC_ACQUIRE))
        return 0;
    qor_inj_t **heads = __atomic_load_n(&inj_table, __ATOMIC_ACQUIRE);
    return heads != NULL && __atomic_load_n(&heads[point], __ATOMIC_RELAXED) != NULL;
}

/* An injection site. */
static inline void qor_inj(qor_u32 point, void *context)
{
    if (qor_inj_armed(point))
        qor_real_inj(point, context);
}

#ifdef __cplusplus
}
#endif

#endif /* QOR_INJECT_H */
