/*
 * The event record: the 48-byte header evt_t that every event begins with,
 * its enumerations and vocabulary tables, the stored records that embed it,
 * the argument vector of a generated event's packed payload and the
 * per-type display descriptor that the vector is read by.
 *
 * Payload of a generated event: one slot per descriptor argument, in order.
 * Integers, pointers and enumeration codes take 8 bytes; a string takes its
 * length + 8 rounded down to a multiple of 8 (NUL and padding included; a
 * null string is packed as "(NULL)"); events of tier 1 or 3 carry one more
 * string, the spare-part number.  An event longer than MAX_EVENT_LEN is cut
 * there and its last byte set to 0.
 */
#ifndef EM_EVT_H
#define EM_EVT_H

#include <stdbool.h>
#include <stddef.h>
#include <string.h>

#include "em_convert.h"
#include "evt_types.h"
#include "qor_print.h"
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#define EM_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define EM_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define MAX_EVENT_LEN            768
#define EVT_HDR_LEN              48
#define EVT_ORDER_MAX            5
#define EVT_MAX_ARGS             28
#define MAX_EVT_DATA_STRLEN      8192
#define MAX_EVT_SHORTDESC_STRLEN 64
#define EVT_RECORD_MAGIC         0x12344321
#define EVT_FIRST_TYPE           1
#define EVT_LAST_TYPE            1048

typedef qor_u64 qor_time_t;
typedef qor_u64 evt_time_t; /* a packed usec_time_t: seconds << 32 | microseconds */

typedef enum evt_severity {
    EVT_SEV_FATAL = 0,
    EVT_SEV_CRITICAL = 1,
    EVT_SEV_MAJOR = 2,
    EVT_SEV_MINOR = 3,
    EVT_SEV_DEGRADED = 4,
    EVT_SEV_INFO = 5,
    EVT_SEV_DEBUG = 6
} evt_severity_t;

/* Bits 0 to 14 are independent classes; with bit 15 set the low 11 bits
 * number one extended class. */
typedef enum evt_class {
    EVT_HALVEX_CLASS = 1,
    EVT_MANGLER_CLASS = 1,
    EVT_ALERT_CLASS = 2,
    EVT_CONFIG_ADD_CLASS = 4,
    EVT_CONFIG_DEL_CLASS = 8,
    EVT_CONFIG_MOD_CLASS = 16,
    EVT_STATUS_MOD_CLASS = 32,
    EVT_OPERATIONAL_CLASS = 64,
    EVT_NOTIFY_CLASS = 128,
    EVT_DEBUG_CLASS = 256,
    EVT_WEXTOR_CLASS = 512,
    EVT_SVCALERT_CLASS = 1024,
    EVT_INTERNAL_CLASS = 2048,
    EVT_SENNAL_CLASS = 4096,
    EVT_SCSI_CLASS = 8192,
    EVT_YOLANT_CLASS = 16384,
    EVT_EXT_CLASS = 32768,
    EVT_PINDOR_CLASS = 32769,
    EVT_TORLIK_CLASS = 32770,
    EVT_ACL_CLASS = 32771,
    EVT_SARVON_CLASS = 32772,
    EVT_WEMBRA_CLASS = 32773,
    EVT_EXT_LAST_CLASS = 32774,
    EVT_ALL_CLASSES = 65535
} evt_class_t;

#define EVT_EXT_CLASS_MASK 2047

typedef enum evt_tier {
    EVT_TIER_GENERAL = 0,
    EVT_TIER_HW_REPLACEMENT = 1,
    EVT_TIER_SECURITY = 2,
    EVT_TIER_HW_CHECK = 3,
    EVT_TIER_SW_CHECK = 4,
    EVT_TIER_CAPACITY = 5,
    EVT_TIER_THERMAL = 6,
    EVT_TIER_COREFILES = 8,
    EVT_TIER_SVC_INTERNAL = 9,
    EVT_TIER_LAST = 10
} evt_tier_t;

typedef enum evt_alert_state {
    ALERT_UNDEFINED = 0,
    ALERT_NEW = 1,
    ALERT_ACKED = 2,
    ALERT_FIXED = 3,
    ALERT_REMOVED = 4,
    ALERT_AUTOFIXED = 5,
    ALERT_LAST = 6
} evt_alert_state_t;

/* Identity of an event, given by the kernel's event manager. */
typedef struct evt_id {
    qor_u32 id;
    node_t nid;
    qor_u8 pad[3];
    qor_time_t eincn;
} evt_id_t;

/* The event header; the payload follows.  Little-endian, binding. */
typedef struct evt {
    evt_id_t evt_id;
    evt_time_t evt_time;
    qor_u32 ordering;
    qor_i32 severity;  /* evt_severity_t */
    qor_u16 evt_class; /* evt_class_t */
    qor_u16 evt_autofix;
    qor_i32 type; /* evt_type_t */
    qor_u32 total_len;
    qor_u8 evt_tier; /* evt_tier_t */
    qor_u8 reserved1;
    qor_u8 reserved2;
    qor_u8 reserved3;
} evt_t;

EM_STATIC_ASSERT(sizeof(evt_id_t) == 16, "evt_id_t size");
EM_STATIC_ASSERT(offsetof(evt_id_t, nid) == 4, "nid");
EM_STATIC_ASSERT(offsetof(evt_id_t, eincn) == 8, "eincn");
EM_STATIC_ASSERT(sizeof(evt_t) == EVT_HDR_LEN, "evt_t size");
EM_STATIC_ASSERT(offsetof(evt_t, evt_time) == 16, "evt_time");
EM_STATIC_ASSERT(offsetof(evt_t, ordering) == 24, "ordering");
EM_STATIC_ASSERT(offsetof(evt_t, severity) == 28, "severity");
EM_STATIC_ASSERT(offsetof(evt_t, evt_class) == 32, "evt_class");
EM_STATIC_ASSERT(offsetof(evt_t, evt_autofix) == 34, "evt_autofix");
EM_STATIC_ASSERT(offsetof(evt_t, type) == 36, "type");
EM_STATIC_ASSERT(offsetof(evt_t, total_len) == 40, "total_len");
EM_STATIC_ASSERT(offsetof(evt_t, evt_tier) == 44, "evt_tier");
EM_STATIC_ASSERT(offsetof(evt_t, reserved1) == 45, "reserved1");

/* A header with room for the largest payload. */
typedef struct evt_largest_evt {
    evt_t hdr;
    qor_u8 data[MAX_EVENT_LEN - EVT_HDR_LEN];
} evt_largest_evt_t;

/* One record of an event log: only the event's header is held. */
typedef struct evt_log {
    qor_i32 magic;
    qor_i32 version;
    qor_u32 alertid;
    qor_u32 pad;
    evt_t event;
} evt_log_t;

/* One stored alert. */
typedef struct em_alert {
    qor_i32 al_magic;
    qor_i32 al_version;
    qor_i32 al_state;
    qor_u32 al_id;
    qor_u32 al_count;
    qor_u32 al_pad;
    evt_time_t al_last_time;
    evt_time_t al_last_state_time;
    evt_largest_evt_t al_lastevent;
    evt_largest_evt_t al_fixevent;
} em_alert_t;

EM_STATIC_ASSERT(sizeof(evt_largest_evt_t) == MAX_EVENT_LEN, "evt_largest_evt_t size");
EM_STATIC_ASSERT(sizeof(evt_log_t) == 64, "evt_log_t size");
EM_STATIC_ASSERT(offsetof(evt_log_t, event) == 16, "evt_log_t event");
EM_STATIC_ASSERT(sizeof(em_alert_t) == 1576, "em_alert_t size");
EM_STATIC_ASSERT(offsetof(em_alert_t, al_count) == 16, "al_count");
EM_STATIC_ASSERT(offsetof(em_alert_t, al_last_time) == 24, "al_last_time");
EM_STATIC_ASSERT(offsetof(em_alert_t, al_last_state_time) == 32, "al_last_state_time");
EM_STATIC_ASSERT(offsetof(em_alert_t, al_lastevent) == 40, "al_lastevent");
EM_STATIC_ASSERT(offsetof(em_alert_t, al_fixevent) == 808, "al_fixevent");

/* Vocabulary rows; the row index is what the lookups use. */
typedef struct class_types {
    int class_;
    const char *class_str;
    const char *description;
} class_types_t;

typedef struct tier_types {
    int tier;
    const char *tier_str;
    const char *description;
} tier_types_t;

typedef struct alert_states {
    int state;
    const char *state_str;
    const char *description;
} alert_states_t;

#define EM_CLASS_ROWS 21
#define EM_TIER_ROWS  11
#define EM_ALERT_ROWS 7

extern const class_types_t classes[EM_CLASS_ROWS];
extern const tier_types_t tiers[EM_TIER_ROWS];
extern const alert_states_t alerts[EM_ALERT_ROWS];
extern const int evt_types_version; /* 731 */

/* The unpacked arguments of a generated event. */
typedef union event_arg {
    qor_u64 val;
    const void *ptr;
    const char *str;
} event_arg_t;

typedef struct event_argv {
    qor_u32 eav_ct;
    event_arg_t eav_dta[EVT_MAX_ARGS];
} event_argv_t;

EM_STATIC_ASSERT(sizeof(event_arg_t) == 8, "event_arg_t size");

/* Descriptor of a generated event type. */
typedef struct event_display_desc {
    const char *evd_format;
    const char *evd_shortf;
    evt_type_t evd_num;
    qor_u32 evd_comp_id;
    qor_u32 evd_arg_ct;
    convert_type_enum_t evd_arg_type[EVT_MAX_ARGS];
} event_display_desc_t;

typedef struct convert_enum_limits {
    int enum_s;
    int enum_e;
} convert_enum_limits_t;

/* Fills the header fields a poster owns; evt_id, evt_time and ordering are
 * left for the kernel and the poster. */
static inline void evt_init(evt_t *e, int severity, int class_, int type, qor_u32 len)
{
    QOR_ASSERT((len <= MAX_EVENT_LEN) && (len >= sizeof (*e)));
    e->severity = severity;
    e->evt_class = (qor_u16)(class_ & 0xFFFF);
    e->type = type;
    e->total_len = len;
    e->evt_autofix = 0;
    e->evt_tier = 0;
    e->reserved1 = e->reserved2 = e->reserved3 = 0;
}

static inline qor_u32 ASYNC_ID_TYPE(qor_u64 id)
{
    return (qor_u32)(id & 0x1F);
}

static inline qor_u32 ASYNC_ID_ID(qor_u64 id)
{
    return (qor_u32)((id >> 5) & 0xFFFFFFFFu);
}

bool evt_class_compare(evt_class_t class_value, evt_class_t class_mask);

/* Descriptors: find_display_desc stops the process ("fdp") for a type
 * without one. */
const event_display_desc_t *find_display_desc_check(evt_type_t type);
const event_display_desc_t *find_display_desc(evt_type_t type);
size_t find_display_desc_length(evt_t *e);

/* Unpacks a generated event's payload into argv by its type's descriptor.
 * The cursor never passes total_len: an argument the payload lacks (or a
 * string without its NUL) comes back as 0, a static empty text, or the
 * address of a static zero for the 64-bit kinds. */
void evt_unmarshall(evt_t *e, event_argv_t *argv, bool enum_to_str);
void unmarshall_event(evt_t *e, event_argv_t *argv);
const char *event_enum_to_str(qor_u32 kind, qor_u32 value);
convert_enum_limits_t find_convert_enum_limits(void);

/* Record tests: non-zero for a sound record. */
int sane_event_fields(qor_u32 severity, qor_u32 evt_class, qor_u32 type);
int sane_event(evt_t *e);
int sane_event_log(evt_log_t *l);
int sane_alert(em_alert_t *a, qor_u32 alert_id, qor_u32 size);

/* Clamps to the invalid rows of the lookups. */
int sanitize_evt_type(int type);
int sanitize_comp_type(int c);
int sanitize_alert_state(int s);
int sanitize_evt_tier(int t);
void sanitize_evt_string(char *text, int len);

/* Packing of a generated event (our own builder of the slots above). */
typedef struct em_arg {
    convert_type_enum_t kind;
    qor_u64 val;     /* integer, pointer and enumeration kinds */
    const char *str; /* CONVT_STRING; NULL packs "(NULL)" */
} em_arg_t;

/* Bytes a string argument takes in the payload. */
qor_u32 em_pack_str_size(const char *s);
/* Payload bytes of the arguments' slots. */
qor_u32 em_pack_size(const em_arg_t *args, qor_u32 nargs);
/* Packs the arguments (then spn as a string, when not NULL) from offset 48
 * of an event of len bytes, writing nothing at or past len; returns the
 * offset the packing reached, beyond len when it was cut. */
size_t em_pack_args(evt_t *e, qor_u32 len, const em_arg_t *args, qor_u32 nargs, const char *spn);
/* Allocates (evt_alloc) and packs an event of the given tier; spn is the
 * spare-part text packed behind the arguments for tiers 1 and 3. */
evt_t *em_pack_event(int severity, int class_, int type, int tier, const em_arg_t *args, qor_u32 nargs,
                     const char *spn);

#ifdef __cplusplus
}
#endif

#endif /* EM_EVT_H */
