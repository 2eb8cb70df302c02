// The power-regulator register of a node, read on the master through the
// node management device: injection point 32 may supply it first; the
// reply text is terminated inside its buffer before it is parsed.
#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "qordev.h"
#include "qor_inject.h"
#include "qor_print.h"
#include "toc_inject_points.h"
#include "wextor_pfail.h"

namespace {

constexpr const char *fpga_command = "db fpga 20f 1";

} // namespace

extern "C" {

uint32_t kaldur_fpga_reply_value(int rc, uint64_t arg1, char *reply, size_t len)
{
    if (rc < 0 || arg1 != 0 || len <= KALDUR_REPLY_AT)
        return WEXTOR_NO_POR_READING;
    reply[len] = '\0';
    const char *text = reply + KALDUR_REPLY_AT;
    unsigned value = 0;
    int used = 0;
    if (sscanf(text, "fpga 0020f: %x%n", &value, &used) != 1 || used == 0) {
        qor_print("get_kaldur_fpga_state: Bad string %s\n", text);
        return WEXTOR_NO_POR_READING;
    }
    return value;
}

uint32_t get_kaldur_fpga_state(node_t node)
{
    uint32_t state = WEXTOR_NO_POR_READING;
    qor_inj(TIP_GET_KALDUR_FPGA_STATE, &state);
    if (state != WEXTOR_NO_POR_READING)
        return state;
    int fd = qordev_open(KALDUR_DEVICE, O_RDWR);
    if (fd < 0)
        return WEXTOR_NO_POR_READING;
    char reply[KALDUR_REPLY_LEN + 1] = {};
    ioctl_rst_t r{};
    r.ver = 1;
    r.dst_node = node;
    r.arg1 = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(fpga_command));
    r.arg2 = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(reply));
    r.arg3 = KALDUR_REPLY_LEN;
    int rc = qordev_ioctl(fd, KALDUR_CMD_REQUEST, &r);
    qordev_close(fd);
    return kaldur_fpga_reply_value(rc, r.arg1, reply, KALDUR_REPLY_LEN);
}

} // extern "C"
