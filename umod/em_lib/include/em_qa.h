/*
 * The quorum-witness agent's event record and the adapter that posts it
 * through the library's quorum-witness emitters.
 */
#ifndef EM_QA_H
#define EM_QA_H

#include "em_evt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum qw_err {
    QW_REGISTER = 0,
    QW_FATAL = 1,
    QW_ERR_CONNECT = 2,
    QW_INFO_RMT_FAIL = 3,
    QW_INFO_RMT_FO_WDR = 4,
    QW_INFO_RMT_FO_ADV = 5,
    QW_ERR_CONFIG = 6,
    QW_ERR_STATUS = 7,
    QW_ERR_LAST = 8
} qw_err_t;

/* Filled by the agent and passed where an evt_t is expected. */
typedef struct qa_evt {
    evt_t hdr;
    qor_i32 opcode; /* qw_err_t */
    qor_u32 pad;
    qor_u64 timestamp;
    char ph_name[30];
    qor_u8 pad2[2];
    qor_u32 state;
    qor_u32 sys_id;
    qor_u32 node_id;
    char err_msg[100];
    char quorum_name[100];
    qor_u8 pad3[4];
} qa_evt_t;

EM_STATIC_ASSERT(sizeof(qa_evt_t) == 312, "qa_evt_t size");
EM_STATIC_ASSERT(offsetof(qa_evt_t, opcode) == 48, "opcode");
EM_STATIC_ASSERT(offsetof(qa_evt_t, timestamp) == 56, "timestamp");
EM_STATIC_ASSERT(offsetof(qa_evt_t, ph_name) == 64, "ph_name");
EM_STATIC_ASSERT(offsetof(qa_evt_t, state) == 96, "state");
EM_STATIC_ASSERT(offsetof(qa_evt_t, sys_id) == 100, "sys_id");
EM_STATIC_ASSERT(offsetof(qa_evt_t, node_id) == 104, "node_id");
EM_STATIC_ASSERT(offsetof(qa_evt_t, err_msg) == 108, "err_msg");
EM_STATIC_ASSERT(offsetof(qa_evt_t, quorum_name) == 208, "quorum_name");

/* Both take the shape of evt_post_params and ignore all but e, a qa_evt_t.
 * post_qa_events posts the witness event of the record's opcode and
 * returns the emitter's result (0, nothing posted, for an opcode outside
 * the table); evt_qa_autofix posts the cleared witness event. */
int post_qa_events(evt_t *e, int severity, int class_, int type, qor_u32 len);
int evt_qa_autofix(evt_t *e, int severity, int class_, int type, qor_u32 len);

#ifdef __cplusplus
}
#endif

#endif /* EM_QA_H */
