/*
 * Client of the process manager, the storage OS's daemon on every node
 * (endpoint "%d.PMC") that runs shell commands: one synchronous request
 * and reply per call.  Every failure is -1; only an invalid flag stops
 * the process.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "comm_ipc.h"
#include "qor_comm_memory.h"
#include "qor_ipcmsg.h"
#include "qor_node_utils.h"
#include "qor_osdep.h"

namespace {

// Runs or controls a shell command on a node by sending one request to that node's endpoint and
// waiting for the answer. The public calls fill a pm_call, pm_send checks it and sends it, and the
// caller then fetches the kind of reply its flag calls for. A reply is awaited only after pm_send
// returned true, because otherwise no request is under way. Output text comes from malloc and
// belongs to the caller, while message buffers go back through qor_free.
constexpr char too_long[] = "Command length too long";

struct pm_call {
    const char *command;
    node_t node;
    qor_u32 code;
    qor_u32 flag; /* 0: the query */
    int pid;
    int high_priority;
    char **output;
};

// Flag 0 is not accepted here, since query_on_node sets its code itself.
qor_u32 code_of_flag(qor_u32 flag)
{
    switch (flag) {
    case 1: return PM_MSG_RUN_ONCE;
    case 2: return PM_MSG_RUN_POLL;
    case 3: return PM_MSG_KILL;
    case 4: return 9;
    case 5: return 10;
    case 6: return 12;
    default: qor_panic("Invalid flag value: %u\n", flag);
    }
}

char *copy_text(const char *s, size_t n)
{
    char *c = static_cast<char *>(malloc_or_die(n + 1));
    memcpy(c, s, n);
    c[n] = '\0';
    return c;
}

/* The checks, the endpoints and the request; false when nothing
 * was sent. */
bool pm_send(const pm_call &c)
{
    if (c.node >= QOR_CLUS_MAX_NODES)
        return false;
    // The longest command accepted has PM_CMD_LEN - 1 characters. This is the one refusal that
    // leaves text in *output, so a caller must free it even after -1.
    if (strnlen(c.command, PM_CMD_LEN) >= PM_CMD_LEN) {
        if (c.output != nullptr)
            *c.output = copy_text(too_long, strlen(too_long));
        return false;
    }
    if (get_ph() == QOR_IPC_NO_PHANDLE)
        return false;
    char name[ULVIPC_NAME_LEN];
    get_binding_name_for_pm_client(c.node, name);
    ulvipc_phandle_t ph;
    if (ulvipc_find_phandle(name, &ph) != 0)
        return false;

    // No null test is needed, as get_memory stops the process when it cannot allocate.
    pm_msg_clnt_request_t *req = static_cast<pm_msg_clnt_request_t *>(get_memory(sizeof(*req)));
    snprintf(req->command, sizeof(req->command), "%s", c.command);
    // Each optional field is filled only for the flag that uses it: output for 1, priority for 2,
    // pid for 3.
    if (c.flag == 1 && c.output != nullptr)
        req->want_output = 1;
    if (c.flag == 3)
        req->pid = c.pid;
    if (c.flag == 2)
        req->high_priority = c.high_priority;
    qor_u32 rc = send_message(ph, req, sizeof(*req), c.code, 1);
    qor_free(req, sizeof(*req));
    return rc == 0;
}

/* Flag 1: the exit status, and a copy of the output when asked. */
int pm_run_once_reply(char **output)
{
    void *buf;
    int len;
    if (alloc_and_get_reply(&buf, &len) != 0)
        return -1;
    // The length is tested before the fixed fields are read, as a shorter reply would not contain
    // them all.
    if (static_cast<size_t>(len) < sizeof(pm_msg_clnt_run_once_response_t)) {
        qor_free(buf, static_cast<size_t>(len));
        return -1;
    }
    pm_msg_clnt_run_once_response_t *r = static_cast<pm_msg_clnt_run_once_response_t *>(buf);
    int status = r->exit_status;
    if (output != nullptr) {
        // The text has only what follows the fixed part, and strnlen stops there if no NUL
        // arrives: 10 extra bytes give at most 10 characters.
        size_t room = static_cast<size_t>(len) - sizeof(*r);
        *output = copy_text(r->output, strnlen(r->output, room));
    }
    qor_free(buf, static_cast<size_t>(len));
    return status;
}

} // namespace

extern "C" {

void get_binding_name_for_pm_client(int id, char *buf)
{
    snprintf(buf, ULVIPC_NAME_LEN, "%d.PMC", id);
}

int system_on_node_options(const char *command, node_t node, qor_u32 flag, int pid, int high_priority,
                           char **output)
{
    // code_of_flag runs first, so an invalid flag stops the process before *output is changed or
    // anything is sent.
    pm_call c = {command, node, code_of_flag(flag), flag, pid, high_priority, output};
    if (output != nullptr)
        *output = nullptr;
    if (!pm_send(c))
        return -1;
    if (flag == 1)
        return pm_run_once_reply(output);
    return get_reply(nullptr, 0) == 0 ? 0 : -1;
}

int system_on_node(const char *command, node_t node, char **output)
{
    return system_on_node_options(command, node, 1, -1, 0, output);
}

// The reply to flag 2 carries no text, so *output ends up null unless the command was too long.
int system_on_node_runpoll(const char *command, node_t node, char **output)
{
    return system_on_node_options(command, node, 2, -1, 0, output);
}

int query_on_node(const char *command, node_t node, int *run_state, int *exit_status)
{
    pm_call c = {command, node, PM_MSG_QUERY, 0, -1, 0, nullptr};
    if (!pm_send(c))
        return -1;
    pm_msg_clnt_query_response_t r;
    // The size is passed in units of 8 bytes. Both results are stored only after this succeeds, so
    // on -1 they keep their old values.
    if (get_reply(&r, sizeof(r) / 8) != 0)
        return -1;
    *run_state = r.run_state;
    *exit_status = r.exit_status;
    return 0;
}

} // extern "C"
