/*
 * The quorum-witness adapter: one agent record becomes one generated
 * witness event, chosen by the record's opcode.
 *
 * The record comes from an outside agent, so its text fields are read only
 * up to their own size: a field that fills its array without a NUL is
 * passed cut there, never read past.
 */
#include <string.h>

#include "em_emitters.h"
#include "em_qa.h"

namespace {

template <size_t N>
struct field_text {
    char s[N + 1];
    explicit field_text(const char (&f)[N])
    {
        size_t n = strnlen(f, N);
        memcpy(s, f, n);
        s[n] = '\0';
    }
};

struct qa_texts {
    field_text<30> ph_name;
    field_text<100> err_msg;
    field_text<100> quorum_name;
    explicit qa_texts(const qa_evt_t *q)
        : ph_name(q->ph_name), err_msg(q->err_msg), quorum_name(q->quorum_name)
    {
    }
};

bool is(const qa_texts &t, const char *text)
{
    return strcmp(t.err_msg.s, text) == 0;
}

/* Error id of a type-984 event by opcode; 0 for the opcodes posted otherwise. */
int error_id(const qa_evt_t *q, const qa_texts &t)
{
    switch (q->opcode) {
    case QW_FATAL:
        if (is(t, "failed register PHANDLE"))
            return ERR_ID_FAILED_REG;
        return is(t, "failed to dispatch task thread") ? ERR_ID_FAIL_DISP : ERR_ID_NID_COUNT;
    case QW_INFO_RMT_FAIL: return ERR_ID_FAIL_UPDATE;
    case QW_INFO_RMT_FO_WDR: return ERR_ID_FAIL_REMOTE;
    case QW_INFO_RMT_FO_ADV: return ERR_ID_FAIL_ADV;
    case QW_ERR_CONFIG: return ERR_ID_INCONSIST;
    case QW_ERR_STATUS: return ERR_ID_ST_MISMATCH;
    default: return 0;
    }
}

} // namespace

extern "C" {

int post_qa_events(evt_t *e, int, int, int, qor_u32)
{
    const qa_evt_t *q = reinterpret_cast<const qa_evt_t *>(e);
    qa_texts t(q);
    unsigned op = static_cast<unsigned>(q->opcode);
    if (q->opcode == QW_REGISTER)
        return do_emit_qw_register_event(op, q->timestamp, t.ph_name.s, q->state, q->sys_id, q->node_id,
                                         t.err_msg.s, t.quorum_name.s);
    if (q->opcode == QW_ERR_CONNECT) {
        quorum_reason_enum_t reason =
            is(t, "Quorum server unreachable") ? QUORUM_REASON_SERV_UNREACH : QUORUM_REASON_DATA_UNAVAIL;
        return do_emit_qw_event(0, op, q->timestamp, "", q->state, q->sys_id, q->node_id, t.err_msg.s,
                                t.quorum_name.s, reason);
    }
    int id = error_id(q, t);
    if (id == 0)
        return 0;
    return do_emit_qw_error_event(op, q->timestamp, "", q->state, q->sys_id, q->node_id, t.err_msg.s,
                                  t.quorum_name.s, static_cast<err_id_enum_t>(id));
}

int evt_qa_autofix(evt_t *e, int, int, int, qor_u32)
{
    const qa_evt_t *q = reinterpret_cast<const qa_evt_t *>(e);
    qa_texts t(q);
    return do_emit_qw_event(1, static_cast<unsigned>(q->opcode), q->timestamp, t.ph_name.s, q->state,
                            q->sys_id, q->node_id, t.err_msg.s, t.quorum_name.s, QUORUM_REASON_CONN_RESTORE);
}

} // extern "C"
