// A raw fetch of the next stored event through EMCMD_NEXTEVT on this
// process's node, for tests that read back what the event library posted.
#pragma once

#include <string.h>
#include <unistd.h>

#include <vector>

#include "em_evt.h"
#include "qor_ioctl.h"
#include "qorsim/em.h"

// The next event for consumer identity `consumer`; empty when none is left.
inline std::vector<char> qor_test_next_event(int consumer)
{
    auto *m = static_cast<qorsim_nextevt_t *>(ioctl_alloc(EMCMD_NEXTEVT, sizeof(qorsim_nextevt_t)));
    m->c_id = consumer;
    m->c_pid = getpid();
    m->blocking = 0;
    std::vector<char> out;
    if (ioctl_check(m) >= 0 && m->err == 0) {
        const char *e = reinterpret_cast<const char *>(m) + QORSIM_NEXTEVT_EVT_OFF;
        qor_u32 len;
        memcpy(&len, e + offsetof(evt_t, total_len), sizeof len);
        out.assign(e, e + len);
    }
    ioctl_free(&m);
    return out;
}
