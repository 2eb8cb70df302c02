/*
 * What a handler knows of a request: its data and the bytes received
 * (whole 8-byte units), and the checks of the peer's names and lengths
 * against them.  Shared by the handler files.
 */
#ifndef HULMAD_FS_REQUEST_H
#define HULMAD_FS_REQUEST_H

#include <cstddef>
#include <cstring>

#include "hulmad_fs.h"

namespace hulmad {

struct fs_request {
    ulvipc_msg_t *msg;
    const char *data;
    size_t size; /* bytes received */

    fs_request(ulvipc_msg_t *m, void *d)
        : msg(m), data(static_cast<const char *>(d)),
          size(d != nullptr && m->msg_size8 > 0 ? static_cast<size_t>(m->msg_size8) * 8 : 0)
    {
    }
    /* The request holds a record of n bytes. */
    bool holds(size_t n) const { return size >= n; }
    /* A name field of len bytes at off, NUL-terminated within the field
     * and within the bytes received. */
    const char *name(size_t off, size_t len) const
    {
        if (off >= size)
            return nullptr;
        size_t room = size - off < len ? size - off : len;
        return memchr(data + off, '\0', room) != nullptr ? data + off : nullptr;
    }
    /* A name that runs to the end of the message. */
    const char *tail_name(size_t off) const { return name(off, size > off ? size - off : 0); }
    template <typename T>
    const T *as() const
    {
        return reinterpret_cast<const T *>(data);
    }
    void reply(const void *payload, size_t len) const
    {
        (void)send_reply(msg->msg_id, payload, static_cast<int>(len));
    }
};

/* A reply that carries only err (codes 3, 4 and the refusals of others). */
void reply_err(const fs_request &r, int err, size_t reply_len);

} // namespace hulmad

#endif
