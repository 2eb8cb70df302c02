// Records a peer or the kernel fills in, rendered as the system renders
// them: a structured error (err_info_t), a command header's error text
// (ioctl_errtext). The first byte picks the record and the room; the rest
// is the record's bytes, zero-padded to its size.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "qor_errinfo.h"
#include "qor_ioctl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    char out[IOCTL_ERRTEXT_LEN];
    switch (data[0] % 2) {
    case 0: {
        err_info_t ei;
        memset(&ei, 0, sizeof(ei));
        memcpy(&ei, data + 1, size - 1 < sizeof(ei) ? size - 1 : sizeof(ei));
        errinfo_get_textstr(out, 1 + data[0] % sizeof(out), &ei);
        break;
    }
    default: {
        std::vector<uint8_t> rec(sizeof(iohdr_t), 0);
        memcpy(rec.data(), data + 1, size - 1 < rec.size() ? size - 1 : rec.size());
        ioctl_errtext(rec.data(), out, (data[0] & 0x80) ? "  " : nullptr);
        break;
    }
    }
    return 0;
}
