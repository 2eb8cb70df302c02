/*
 * One interconnect request and its reply, as the stand-in's tools and
 * tests make them through the device seam: find the name, make sure of
 * this thread's endpoint, send, listen for the reply and read it whole
 * (a reply without data is consumed all the same).
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qorsim/layouts.h"

namespace qorsim {

struct ipc_exchange_result {
    /* The step that failed ("find", "endpoint", "request", "listen"), or ""
     * when the reply came; rc is that step's result (-1000: the device
     * call itself failed). */
    const char *failed = "";
    int rc = 0;
    qorsim_ipc_msg_t reply{};
    std::vector<uint8_t> data; /* the bytes read of the reply */
};

/* Sends req (its code, version, user reason and tag) with data, zero-padded
 * to whole 8-byte units (none when empty), to the endpoint bound to name,
 * on the device descriptor dev; waits at most timeout_ms for the reply. */
ipc_exchange_result ipc_exchange(int dev, const std::string &name, const qorsim_ipc_msg_t &req,
                                 const std::vector<uint8_t> &data, int64_t timeout_ms);

} // namespace qorsim
