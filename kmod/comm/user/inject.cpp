/*
 * Fault injection: registration of a program's point and action tables,
 * arming, firing, removal and the listing.
 *
 * One mutex guards every armed list, reference count, hit count and reset
 * flag. Callbacks (ip_triggered, ia_action) run without it while the
 * injection's inj_ref_cnt is raised. Invariant: an injection leaves its
 * list only while no callback holds it, and is freed as it leaves; a held
 * injection that must go is marked inj_reset instead, and the last holder
 * or the next pass unlinks it. So a remover that waits until no matching
 * injection is left in the list also waits until its actions returned.
 *
 * The quick test at the sites reads inj_enabled, inj_point_num and the
 * list heads with atomic loads. The head array is never freed: cleanup
 * keeps it for the next registration, which reuses it when it is large
 * enough, so any array a site has seen is at least as long as any point
 * count that was ever published.
 */
#include <string.h>

#include "qor_inject.h"
#include "qor_comm_memory.h"
#include "qor_osdep.h"
#include "qor_status.h"

qor_u32 inj_enabled;
qor_u32 inj_print;
qor_u32 inj_point_num;
qor_inj_t **inj_table;

namespace {

constexpr unsigned INJ_REMOVE_RETRY_MS = 30;

qor_mutex_t inj_mtx = QOR_MUTEX_INITIALIZER;
inj_point_t *inj_points;
inj_action_t *inj_actions;
qor_u32 inj_action_num;

/* The largest head array so far; kept across cleanup. */
qor_inj_t **inj_heads;
qor_u32 inj_heads_cap;

/* The delayed action of point 1. */
struct wait_inj {
    qor_inj_t inj;
    inj_action_t *act;
};

bool enabled()
{
    return __atomic_load_n(&inj_enabled, __ATOMIC_ACQUIRE) != 0;
}

qor_inj_t *head_of(qor_u32 point)
{
    return __atomic_load_n(&inj_table[point], __ATOMIC_RELAXED);
}

void set_head(qor_u32 point, qor_inj_t *inj)
{
    __atomic_store_n(&inj_table[point], inj, __ATOMIC_RELAXED);
}

/* True while the point has a list, also during cleanup; under inj_mtx. */
bool point_listed(qor_u32 point)
{
    return __atomic_load_n(&inj_table, __ATOMIC_RELAXED) != nullptr &&
           point < __atomic_load_n(&inj_point_num, __ATOMIC_RELAXED);
}

/* True while the point is registered and injection is on; under inj_mtx. */
bool point_registered(qor_u32 point)
{
    return enabled() && point_listed(point);
}

inj_action_t *action_of(const qor_inj_t *inj)
{
    qor_u32 a = inj->inj_ifp.inj_action;
    return (inj_actions && a < inj_action_num) ? &inj_actions[a] : nullptr;
}

qor_inj_t *find_prev(qor_u32 point, const qor_inj_t *inj)
{
    qor_inj_t *prev = nullptr;
    for (qor_inj_t *p = head_of(point); p && p != inj; p = p->next)
        prev = p;
    return prev;
}

void unlink_inj(qor_u32 point, qor_inj_t *prev, qor_inj_t *inj)
{
    if (prev)
        prev->next = inj->next;
    else
        set_head(point, inj->next);
    inj->next = nullptr;
}

/* Atomic, so that a running action may watch for its removal. */
void mark_reset(qor_inj_t *inj)
{
    __atomic_store_n(&inj->inj_ifp.inj_reset, 1u, __ATOMIC_RELEASE);
}

void free_inj(qor_inj_t *inj)
{
    cleanup_inj(inj);
    qor_free(inj, sizeof(*inj));
}

/* Drops an injection that must go: unlinked and freed now, or marked for
 * its last holder. Returns the predecessor for the walk to continue. */
qor_inj_t *drop_inj(qor_u32 point, qor_inj_t *prev, qor_inj_t *inj)
{
    if (inj->inj_ifp.inj_ref_cnt != 0) {
        mark_reset(inj);
        return inj;
    }
    unlink_inj(point, prev, inj);
    free_inj(inj);
    return prev;
}

bool expired(const qor_inj_t *inj, int64_t now)
{
    return inj->inj_ifp.inj_expire != 0 && static_cast<int64_t>(inj->inj_ifp.inj_expire) < now;
}

bool filter_matches(const qor_inj_ifc_t *want, bool all_actions, const qor_inj_ifc_t *have)
{
    if (!all_actions && want->inj_action != have->inj_action)
        return false;
    if (want->inj_device_id && want->inj_device_id != have->inj_device_id)
        return false;
    if (want->inj_device_offset && want->inj_device_offset != have->inj_device_offset)
        return false;
    if (want->inj_device_count && want->inj_device_count != have->inj_device_count)
        return false;
    return true;
}

/*
 * Removes the matching injections of one point, waiting for the ones a
 * callback holds; under inj_mtx (held), which it releases while it waits.
 * Returns whether any matched.
 */
bool remove_matching(qor::mutex_guard &held, qor_u32 point, const qor_inj_ifc_t *want, bool all_actions)
    REQUIRES(inj_mtx) NO_THREAD_SAFETY_ANALYSIS // the caller's guard let go and taken back
{
    bool matched = false;
restart:
    if (!point_listed(point))
        return matched;
    qor_inj_t *prev = nullptr;
    for (qor_inj_t *inj = head_of(point); inj;) {
        qor_inj_t *next = inj->next;
        if (want == nullptr || filter_matches(want, all_actions, &inj->inj_ifp)) {
            matched = true;
            mark_reset(inj);
            if (inj->inj_ifp.inj_ref_cnt != 0) {
                held.unlock();
                qor_milli_sleep(INJ_REMOVE_RETRY_MS);
                held.lock();
                goto restart;
            }
            unlink_inj(point, prev, inj);
            free_inj(inj);
        } else {
            prev = inj;
        }
        inj = next;
    }
    return matched;
}

status_t validate_action(inj_action_t *act, qor_inj_t *inj)
{
    return act->ia_validate_func ? act->ia_validate_func(inj) : 0;
}

} // namespace

extern "C" {

/* Thread of a delayed action (point 1); detached, it frees its copy. */
int wait_inj_thread(void *arg)
{
    auto *w = static_cast<wait_inj *>(arg);
    qor_milli_sleep(w->inj.inj_ifp.inj_device_count);
    qor_print("%s triggering action %s\n", __func__, w->act->ifc_action.name);
    w->act->ia_action(nullptr, &w->inj, w->act);
    qor_free(w, sizeof(*w));
    return 0;
}

void init_inj_context(inj_point_t *point_table, qor_u32 num_of_points, inj_action_t *action_table,
                      qor_u32 num_of_actions)
{
    if (enabled())
        cleanup_inj_context();
    for (qor_u32 i = 0; i < num_of_actions; i++)
        if (action_table[i].ifc_action.id != i)
            qor_print("inject action table invalid i=%d id=%d %s", static_cast<int>(i),
                      static_cast<int>(action_table[i].ifc_action.id), action_table[i].ifc_action.name);
    for (qor_u32 i = 0; i < num_of_points; i++)
        if (point_table[i].ifc_point.id != i)
            qor_print("inject point table invalid i=%d id=%d %s", static_cast<int>(i),
                      static_cast<int>(point_table[i].ifc_point.id), point_table[i].ifc_point.name);

    qor::mutex_guard g(&inj_mtx);
    if (inj_heads == nullptr || num_of_points > inj_heads_cap) {
        /* The old array stays allocated: a site may still be reading it. */
        inj_heads = static_cast<qor_inj_t **>(
            get_memory(static_cast<int>((num_of_points ? num_of_points : 1) * sizeof(qor_inj_t *))));
        inj_heads_cap = num_of_points;
    } else {
        for (qor_u32 i = 0; i < inj_heads_cap; i++)
            __atomic_store_n(&inj_heads[i], nullptr, __ATOMIC_RELAXED);
    }
    inj_points = point_table;
    inj_actions = action_table;
    inj_action_num = num_of_actions;
    __atomic_store_n(&inj_table, inj_heads, __ATOMIC_RELEASE);
    __atomic_store_n(&inj_point_num, num_of_points, __ATOMIC_RELEASE);
    __atomic_store_n(&inj_enabled, 1u, __ATOMIC_RELEASE);
}

void cleanup_inj_context(void)
{
    if (!enabled())
        return;
    __atomic_store_n(&inj_enabled, 0u, __ATOMIC_RELEASE);
    remove_allinjs();
    qor::mutex_guard g(&inj_mtx);
    __atomic_store_n(&inj_point_num, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&inj_table, static_cast<qor_inj_t **>(nullptr), __ATOMIC_RELEASE);
}

inj_point_t *get_inj_points(void)
{
    return inj_points;
}

qor_u32 get_inj_point_num(void)
{
    return __atomic_load_n(&inj_point_num, __ATOMIC_ACQUIRE);
}

inj_action_t *get_inj_actions(void)
{
    return inj_actions;
}

qor_u32 get_inj_action_num(void)
{
    return inj_action_num;
}

status_t register_inj(qor_inj_ifc_t *inj_in)
{
    if (!enabled())
        return TE_PASS;
    if (inj_in->inj_action >= inj_action_num || inj_in->inj_point >= get_inj_point_num())
        return TE_FAIL;
    inj_in->inj_hit_count = 0;
    inj_in->inj_ref_cnt = 0;
    inj_action_t *act = &inj_actions[inj_in->inj_action];
    inj_point_t *pt = &inj_points[inj_in->inj_point];

    if (inj_in->inj_point == 0) {
        auto *inj = static_cast<qor_inj_t *>(qor_alloc(sizeof(qor_inj_t), 1, 1));
        if (inj == nullptr)
            return TE_FAIL;
        inj->inj_ifp = *inj_in;
        status_t rc = validate_action(act, inj);
        if (rc == 0)
            act->ia_action(nullptr, inj, act);
        qor_free(inj, sizeof(*inj));
        return rc ? 1 : 0;
    }

    if (inj_in->inj_point == 1) {
        auto *w = static_cast<wait_inj *>(qor_alloc(sizeof(wait_inj), 1, 1));
        if (w == nullptr)
            return TE_FAIL;
        w->inj.inj_ifp = *inj_in;
        w->act = act;
        if (validate_action(act, &w->inj) != 0) {
            qor_free(w, sizeof(*w));
            return TE_FAIL;
        }
        if (!qor_valid_thread_id(qor_thread_create_detached(wait_inj_thread, w))) {
            qor_print("QOR_INJ_WAIT failed to create thread\n");
            qor_free(w, sizeof(*w));
            return TE_FAIL;
        }
        return TE_PASS;
    }

    auto *inj = static_cast<qor_inj_t *>(qor_alloc(sizeof(qor_inj_t), 1, 1));
    if (inj == nullptr)
        return TE_FAIL;
    inj->inj_ifp = *inj_in;
    if (pt->ip_validate_func && pt->ip_validate_func(inj) != 0) {
        qor_print("validation routine for point %s said, 'No.'\n", pt->ifc_point.name);
        qor_free(inj, sizeof(*inj));
        return TE_FAIL;
    }
    if (validate_action(act, inj) != 0) {
        qor_print("validation routine for action %s said, 'No.'\n", act->ifc_action.name);
        qor_free(inj, sizeof(*inj));
        return TE_FAIL;
    }

    qor_u32 point = inj_in->inj_point;
    qor::mutex_guard g(&inj_mtx);
    if (!point_registered(point)) { /* cleaned up meanwhile: nothing armed */
        g.unlock();
        qor_free(inj, sizeof(*inj));
        return TE_PASS;
    }
    qor_inj_t *tail = head_of(point);
    if (tail == nullptr) {
        set_head(point, inj);
    } else {
        while (tail->next)
            tail = tail->next;
        tail->next = inj;
    }
    return TE_PASS;
}

void qor_real_inj(qor_u32 point, void *context)
{
    if (!enabled())
        return;
    qor::mutex_guard g(&inj_mtx);
    if (!point_registered(point))
        return;
    inj_point_t *pt = &inj_points[point];
    int64_t now = qor_get_time();
    qor_inj_t *prev = nullptr;
    for (qor_inj_t *inj = head_of(point); inj;) {
        if (inj->inj_ifp.inj_reset || expired(inj, now)) {
            qor_inj_t *next = inj->next;
            prev = drop_inj(point, prev, inj);
            inj = next;
            continue;
        }
        if (pt->ip_triggered) {
            inj->inj_ifp.inj_ref_cnt++;
            g.unlock();
            int triggered = pt->ip_triggered(context, inj);
            g.lock();
            inj->inj_ifp.inj_ref_cnt--;
            if (!injection_still_exists(inj, point))
                break;
            prev = find_prev(point, inj);
            if (!triggered) {
                prev = inj;
                inj = inj->next;
                continue;
            }
            if (inj->inj_ifp.inj_reset) {
                qor_inj_t *next = inj->next;
                prev = drop_inj(point, prev, inj);
                inj = next;
                continue;
            }
        }
        inj->inj_ifp.inj_hit_count++;
        qor_u32 freq = inj->inj_ifp.inj_frequency;
        if (freq != 0 && inj->inj_ifp.inj_hit_count % freq != 0) {
            prev = inj;
            inj = inj->next;
            continue;
        }

        inj_action_t *act = action_of(inj);
        inj->inj_ifp.inj_ref_cnt++;
        g.unlock();
        unsigned int declined = act->ia_action(context, inj, act);
        g.lock();
        if (inj_print && declined == 0)
            qor_print("Injection %s at %s for did %u: FIRED\n", act->ifc_action.name, pt->ifc_point.name,
                      inj->inj_ifp.inj_device_id);
        inj->inj_ifp.inj_ref_cnt--;
        if (!injection_still_exists(inj, point))
            break;
        prev = find_prev(point, inj);
        if (declined != 0) {
            prev = inj;
            inj = inj->next;
            continue;
        }
        if (!inj->inj_ifp.inj_recurring || inj->inj_ifp.inj_reset)
            drop_inj(point, prev, inj);
        break;
    }
}

unsigned int remove_inj(qor_inj_ifc_t *ip_inj)
{
    if (!enabled())
        return TE_PASS;
    qor_u32 points = get_inj_point_num();
    if (ip_inj->inj_point > points || ip_inj->inj_action > inj_action_num)
        return TE_FAIL;
    if (ip_inj->inj_point == points)
        return remove_allinjs();
    bool all_actions = ip_inj->inj_action == inj_action_num;
    qor::mutex_guard g(&inj_mtx);
    return remove_matching(g, ip_inj->inj_point, ip_inj, all_actions) ? 0 : 1;
}

status_t remove_allinjs(void)
{
    qor::mutex_guard g(&inj_mtx);
    for (qor_u32 p = 0; point_listed(p); p++)
        remove_matching(g, p, nullptr, true);
    return TE_PASS;
}

status_t get_inj(inj_get_t *inj_ih, qor_u32 bfsize)
{
    if (!enabled())
        return TE_FAIL;
    status_t rc = 0;
    qor_u32 count = 0;
    qor::mutex_guard g(&inj_mtx);
    for (qor_u32 p = 0; rc == 0 && point_listed(p); p++) {
        for (qor_inj_t *inj = head_of(p); inj; inj = inj->next) {
            if (static_cast<qor_u64>(count + 1) * INJ_GET_ENTRY_SIZE > bfsize) {
                rc = 1;
                break;
            }
            memcpy(inj_ih->inj_entries[count], &inj->inj_ifp, INJ_GET_ENTRY_SIZE);
            count++;
        }
    }
    g.unlock();
    inj_ih->inj_count = count;
    qor_u32 io_len = INJ_GET_HDR_SIZE + INJ_GET_ENTRY_SIZE * count;
    memcpy(&inj_ih->inj_hdr[16], &io_len, sizeof(io_len));
    return rc;
}

unsigned int copy_token(char *dest, char **src_p, unsigned int siz)
{
    const char *s = *src_p;
    unsigned int n = 0;
    while (s[n] != '\0' && s[n] != ',' && s[n] != ' ' && s[n] != '\t' && s[n] != '\n')
        n++;
    const char *p = s + n;
    if (*p == ' ' || *p == '\t' || *p == '\n')
        p++;
    while (qor_isspace(static_cast<unsigned char>(*p)))
        p++;
    if (*p == ',') {
        p++;
        while (qor_isspace(static_cast<unsigned char>(*p)))
            p++;
    }
    *src_p = const_cast<char *>(p);
    if (n >= siz) {
        if (siz > 0)
            dest[0] = '\0';
        return TE_PASS;
    }
    memcpy(dest, s, n);
    dest[n] = '\0';
    return n;
}

void translate_inj_action(qor_inj_t *inj, char *type_txt, qor_u32 type_sz, inj_action_t **act_pp)
{
    char *text = inj->inj_ifp.inj_text_buf;
    text[INJ_TEXT_LEN - 1] = '\0'; /* the text comes from a management call */
    char *p = text;
    char name[INJ_NAME_LEN];
    copy_token(type_txt, &p, type_sz);
    unsigned int len = copy_token(name, &p, sizeof(name));
    *act_pp = nullptr;
    for (qor_u32 i = 0; len != 0 && i < inj_action_num; i++) {
        if (strncmp(inj_actions[i].ifc_action.name, name, INJ_NAME_LEN) == 0) {
            *act_pp = &inj_actions[i];
            break;
        }
    }
    memmove(text, p, strlen(p) + 1);
}

void cleanup_inj(qor_inj_t *inj)
{
    inj_action_t *act = action_of(inj);
    if (act && act->ia_cleanup)
        act->ia_cleanup(inj);
}

int injection_still_exists(qor_inj_t *inj, qor_u32 inj_point)
{
    if (point_listed(inj_point))
        for (qor_inj_t *p = head_of(inj_point); p; p = p->next)
            if (p == inj)
                return 1;
    if (inj->inj_ifp.inj_ref_cnt == 0)
        free_inj(inj);
    return 0;
}

} // extern "C"

static_assert(sizeof(inj_descr_ifc_t) == 188);
static_assert(sizeof(qor_inj_ifc_t) == 520);
static_assert(offsetof(qor_inj_ifc_t, inj_frequency) == 4);
static_assert(offsetof(qor_inj_ifc_t, inj_action) == 16);
static_assert(offsetof(qor_inj_ifc_t, inj_point) == 52);
static_assert(offsetof(qor_inj_ifc_t, inj_hit_count) == 88);
static_assert(offsetof(qor_inj_ifc_t, inj_device_name) == 164);
static_assert(offsetof(qor_inj_ifc_t, inj_device_id) == 196);
static_assert(offsetof(qor_inj_ifc_t, inj_lpid) == 208);
static_assert(offsetof(qor_inj_ifc_t, inj_dpid) == 212);
static_assert(offsetof(qor_inj_ifc_t, inj_expire) == 224);
static_assert(offsetof(qor_inj_ifc_t, inj_text_buf) == 232);
static_assert(offsetof(qor_inj_ifc_t, inj_device_offset) == 488);
static_assert(offsetof(qor_inj_ifc_t, inj_device_count) == 496);
static_assert(offsetof(qor_inj_ifc_t, inj_misc2) == 512);
static_assert(offsetof(inj_get_t, inj_count) == 592);
static_assert(offsetof(inj_get_t, inj_entries) == INJ_GET_HDR_SIZE);
