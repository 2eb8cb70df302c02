/*
 * A byte buffer that owns its storage and may start past the storage's
 * head: a frame's body handed over in the connection's own input buffer
 * (its header still in front), a call's ioctl buffer behind its request,
 * a reply queued for writing. Growing zero-fills the new bytes, as a
 * vector's resize does; release() gives the storage back for reuse.
 */
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace qorsim {

class iobuf {
public:
    iobuf() = default;
    iobuf(std::vector<uint8_t> v) : v_(std::move(v)), len_(v_.size()) {}
    /* The len bytes at head of storage. */
    iobuf(std::vector<uint8_t> storage, size_t head, size_t len)
        : v_(std::move(storage)), head_(head), len_(len)
    {
    }
    iobuf(const uint8_t *p, size_t n) : v_(p, p + n), len_(n) {}
    iobuf(iobuf &&o) noexcept { *this = std::move(o); }
    iobuf &operator=(iobuf &&o) noexcept
    {
        v_ = std::move(o.v_);
        head_ = std::exchange(o.head_, 0);
        len_ = std::exchange(o.len_, 0);
        return *this;
    }

    uint8_t *data() { return v_.data() + head_; }
    const uint8_t *data() const { return v_.data() + head_; }
    size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }

    void resize(size_t n, uint8_t fill = 0)
    {
        if (n > len_) {
            size_t have = v_.size() - head_;
            if (have > len_)
                memset(v_.data() + head_ + len_, fill, std::min(n, have) - len_);
            if (n > have)
                v_.resize(head_ + n, fill);
        }
        len_ = n;
    }
    /* Drops the first n bytes without moving the rest. */
    void drop_front(size_t n)
    {
        head_ += n;
        len_ -= n;
    }
    std::vector<uint8_t> release()
    {
        head_ = len_ = 0;
        return std::move(v_);
    }

private:
    std::vector<uint8_t> v_;
    size_t head_ = 0;
    size_t len_ = 0;
};

} // namespace qorsim
