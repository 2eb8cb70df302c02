/* Control lines as CONTROL frames on the thread's device connection. */
#include "qorsim/node_control.h"

#include "client_internal.h"
#include "qorsim/wire.h"

namespace qorsim {

std::string node_control(const std::string &line)
{
    client::conn *c = client::current_connection();
    if (c == nullptr || line.size() > QORSIM_MAX_SMALL_BODY)
        return {};
    iovec iov[1] = {{const_cast<char *>(line.data()), line.size()}};
    std::vector<uint8_t> body;
    if (client::exchange(c, QORSIM_KIND_CONTROL, iov, 1, line.size(), body, QORSIM_MAX_SMALL_BODY) != 0)
        return {};
    return std::string(body.begin(), body.end());
}

} // namespace qorsim
