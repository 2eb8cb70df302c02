// Shared by the event library's end-to-end tests: an action run at every
// post through the event-post injection point (or at another point of the
// event path: a delivery, an acknowledgement).
#pragma once

#include "em_post.h"
#include "qor_inject.h"

namespace em_e2e {

// While it lives, every post (single or queued) first runs action with the
// event as its context, through the event-post injection point.
class post_action {
public:
    using action_fn = unsigned int (*)(void *context, qor_inj_t *inj, inj_action_t *action);
    explicit post_action(action_fn action, qor_u32 *point = &evtinj_post_point_id) : point_(point)
    {
        actions_[0] = {{0, "post_action", ""}, nullptr, action, nullptr};
        init_inj_context(points_, 3, actions_, 1);
        qor_inj_ifc_t r{};
        r.inj_point = 2;
        r.inj_recurring = 1;
        ok_ = register_inj(&r) == 0;
        *point_ = 2;
    }
    ~post_action()
    {
        *point_ = 0;
        cleanup_inj_context();
    }
    bool ok() const { return ok_; }

private:
    inj_point_t points_[3] = {{{0, "now", ""}, nullptr, nullptr},
                              {{1, "delay", ""}, nullptr, nullptr},
                              {{2, "evt_post", "an event is posted"}, nullptr, nullptr}};
    inj_action_t actions_[1] = {};
    bool ok_ = false;
    qor_u32 *point_;
};

} // namespace em_e2e
