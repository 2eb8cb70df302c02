// The marker actions of the injection table: a test record (FAKE_TYPE) of
// a device id and a chosen length created, with zero or random data, or
// removed (one by its device id, or every one the TOC holds), each as a
// server-made update for all nodes.  The update's failures are those of
// the request list: out of space or a power failure power-fails the
// cluster, anything else panics.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "qor_lock.h"
#include "qor_print.h"
#include "qor_toc.h"
#include "toc_index.h"
#include "toc_inject.h"
#include "toc_internal.h"
#include "toc_records_gen.h"
#include "toc_update.h"
#include "toc_walk.h"
#include "wextor_state.h"

namespace {

constexpr uint32_t no_device = 0xFFFFFFFEu;
constexpr uint32_t max_data = 65527; // the largest tm_len is 8 + this
constexpr uint32_t all_nodes = 255;

void fill_random(uint8_t *data, uint32_t len)
{
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    for (uint32_t at = 0; at < len;) {
        ssize_t n = read(fd, data + at, len - at);
        if (n <= 0)
            break;
        at += static_cast<uint32_t>(n);
    }
    close(fd);
}

void queue_create(uint32_t id, uint32_t len, bool random)
{
    auto *p = static_cast<uint8_t *>(extend_ts_req_list(TS_NODE_SERVER, 40 + len));
    mcts_updatetoc_marker_t e{};
    e.type = FAKE_TYPE;
    e.id[0] = id;
    e.marker_length = 16 + len;
    toc_marker_t tm{TM_STRUCT_ID, FAKE_TYPE, 1, static_cast<uint16_t>(8 + len)};
    uint32_t head[2] = {id, len};
    memcpy(p, &e, sizeof e);
    memcpy(p + sizeof e, &tm, TM_SIZE);
    memcpy(p + sizeof e + TM_SIZE, head, sizeof head);
    if (random)
        fill_random(p + 40, len);
}

void queue_remove(uint32_t id)
{
    mcts_updatetoc_marker_t e{};
    e.type = FAKE_TYPE;
    e.id[0] = id;
    memcpy(extend_ts_req_list(TS_NODE_SERVER, sizeof e), &e, sizeof e);
}

// The ids of every test record of the image.
std::vector<uint32_t> fake_ids(const toc_info_t *ti)
{
    std::vector<uint32_t> ids;
    toc_marker_walk_t w;
    toc_marker_ref_t m;
    if (toc_image_walk_init(&w, ti->ti_toc, ti->ti_toc_alloc_size) != TOC_WALK_OK)
        return ids;
    while (toc_marker_next(&w, &m) == TOC_WALK_OK)
        if (const auto *f = static_cast<const toc_fake_entry_t *>(toc_record_as(&m, FAKE_TYPE)))
            ids.push_back(f->tf_id);
    return ids;
}

} // namespace

extern "C" {

unsigned int do_inj_create_marker(void *, qor_inj_t *inj, inj_action_t *)
{
    uint32_t id = inj->inj_ifp.inj_device_id;
    if (id == no_device)
        return 1;
    uint32_t len = static_cast<uint32_t>(inj->inj_ifp.inj_value);
    len = len > max_data ? max_data : len;
    bool random = strcmp(inj->inj_ifp.inj_text_buf, "random") == 0;
    return wextor_inj_with_toc([&]() REQUIRES(toc_mtx) {
        queue_create(id, len, random);
        (void)process_ts_req_list(all_nodes, 0);
        return 0u;
    });
}

unsigned int do_inj_remove_marker(void *, qor_inj_t *inj, inj_action_t *)
{
    uint32_t id = inj->inj_ifp.inj_device_id;
    return wextor_inj_with_toc([&]() REQUIRES(toc_mtx) {
        std::vector<uint32_t> ids = id != no_device ? std::vector<uint32_t>{id} : fake_ids(&sys_tocinfo);
        for (uint32_t i : ids)
            queue_remove(i);
        if (!ids.empty())
            (void)process_ts_req_list(all_nodes, 0);
        return 0u;
    });
}

} // extern "C"
