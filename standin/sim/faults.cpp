/*
 * Fault switches: added by the control service, each matched against the
 * calls it names and consumed by its count; and how a matched ioctl fault
 * is applied (a failure, an interrupted call, or a delay first).
 */
#include "core.h"

#include <cerrno>

#include "json.h"

namespace qorsim {

int sim::add_fault(fault f)
{
    f.id = next_fault_++;
    faults_.push_back(f);
    journal("fault", nullptr, "fault added", f.node, 0,
            json().obj().kv("id", f.id).kv("type", f.type).kv("what", f.what).end_obj().str());
    return f.id;
}

const fault *sim::take_fault(const std::string &type, const std::string &what, int target, int from_node)
{
    if (faults_.empty())
        return nullptr;
    for (size_t i = 0; i < faults_.size(); i++) {
        fault &f = faults_[i];
        if (f.type != type || (f.what != "*" && f.what != what))
            continue;
        if (f.node >= 0 && f.node != target)
            continue;
        if (f.from_node >= 0 && f.from_node != from_node)
            continue;
        if (f.count == 0)
            continue;
        if (f.count > 0)
            f.count--;
        journal("fault", nullptr, "fault fired", target, 0,
                json().obj().kv("id", f.id).kv("what", what).end_obj().str());
        return &f;
    }
    return nullptr;
}

/* A matched ioctl fault: the call fails as the fault says (an interrupted
 * call when it names only EINTR) or, with neither status nor errno, runs
 * as usual; with a delay, all of that after the delay, the call parked
 * meanwhile and failing with its node. */
void sim::apply_ioctl_fault(connection &c, const fault &f, std::unique_ptr<ioctl_call> call)
{
    auto apply = [this, fc = f](connection &cc, std::unique_ptr<ioctl_call> cl) {
        bool fails = fc.has_status || fc.err != 0;
        if (!fails) {
            run_ioctl(cc, std::move(cl));
            return;
        }
        if (fc.has_status || fc.err != EINTR) {
            std::string text =
                fc.text.empty() ? std::string("qorsim: injected failure of ") + cl->name : fc.text;
            cl->fail_errno(fc.has_status ? fc.status : 1, fc.err ? fc.err : EIO, text.c_str());
        } else {
            cl->rc = -1;
            cl->err = EINTR;
            cl->reply_len = 0;
        }
        finish(cc, *cl);
    };
    if (f.delay_ms <= 0) {
        apply(c, std::move(call));
        return;
    }
    int target = call->target;
    park(c, f.delay_ms, [this, apply](connection &cc) { apply(cc, unpark_ioctl(cc)); });
    c.park->ioctl = std::move(call);
    c.park->target = target;
    c.park->fail_on_down = true;
}

} // namespace qorsim
