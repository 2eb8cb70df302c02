/*
 * emprobe: posts events from this node through the event library and
 * unpacks a generated event, for reviewers and the demo.
 *
 *   emprobe post text TEXT            a plain notification (type 3)
 *   emprobe post component TEXT       evt_comp_printf on the system component
 *   emprobe post volume ID NAME TEXT  a volume notification (type 5)
 *   emprobe post batch N              N notifications in one batched ioctl
 *   emprobe post modified N           N identical modifications of one volume,
 *                                     coalesced; waits (5 s at most) for the
 *                                     background flush
 *   emprobe post forkfail             the fork-failure event, errno EAGAIN
 *   emprobe post statechange WWN      a failed disk's state change (pairs
 *                                     (0, 64) and (0, 149)); prints the
 *                                     posted header and spare-part number
 *   emprobe post rmmlink NAME         a remote-copy link to NAME is up (type 162)
 *   emprobe unpack TYPE HEX           the arguments of a generated event whose
 *                                     payload (after the header) is HEX
 *   emprobe consume --consumer C [--ack] [--idle S]
 *                                     prints the cluster's events as consumer C
 *                                     (emprobe_consume.cpp)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <errno.h>

#include "em_components.h"
#include "em_fork.h"
#include "em_obj.h"
#include "em_post.h"
#include "em_rmm.h"
#include "em_statechange.h"
#include "em_text.h"
#include "emprobe_consume.h"
#include "qor_memory.h"

namespace {

int usage()
{
    fprintf(stderr, "usage: emprobe post text TEXT | post component TEXT | post volume ID NAME TEXT |\n"
                    "       post batch N | post modified N | post forkfail | post statechange WWN |\n"
                    "       post rmmlink NAME | unpack TYPE HEX |\n"
                    "       consume --consumer C [--ack] [--idle S]\n");
    return 2;
}

int result(const char *what, int err)
{
    printf("%s: %s (%d)\n", what, err == EM_SUCCESS ? "posted" : "refused", err);
    return err == EM_SUCCESS ? 0 : 1;
}

int post_batch(long n)
{
    evt_post_batched_info_t *q = evt_queue_alloc(64 * 1024);
    int err = EM_SUCCESS;
    for (long i = 1; i <= n && err == EM_SUCCESS; i++) {
        char text[64];
        int len = snprintf(text, sizeof text, "batched event %ld of %ld", i, n);
        auto *e = reinterpret_cast<evt_str_t *>(evt_alloc(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY,
                                                          static_cast<qor_u32>(EVT_HDR_LEN + len + 1)));
        memcpy(e->data, text, static_cast<size_t>(len) + 1);
        err = evt_queue(&e->hdr, &q);
        evt_free(&e->hdr, 0);
    }
    if (err == EM_SUCCESS)
        err = evt_queue_flush(&q);
    ioctl_free(&q);
    return result("batch", err);
}

int post_modified(long n)
{
    for (long i = 0; i < n; i++)
        evt_post_modified_named_obj(COMP_SW_VV, 42, "demo.vv");
    bool pending = true;
    for (int waited = 0; pending && waited < 5000; waited += 100) {
        qor_milli_sleep(100);
        qor_mutex_enter(&evt_obj_lock);
        pending = evt_obj_num_evt != 0;
        qor_mutex_exit(&evt_obj_lock);
    }
    evt_post_flush_obj_evts();
    printf("modified: %ld changes of volume 42, %s\n", n,
           pending ? "flushed at exit" : "posted by the flusher");
    return 0;
}

int post_fork_fail()
{
    errno = EAGAIN;
    int rc = evt_fork_fail(FFORK_RETURN);
    printf("forkfail: posted for %s, returned %d\n", this_program_name, rc);
    return rc == -1 ? 0 : 1;
}

bool unhex(const char *hex, std::vector<unsigned char> &out)
{
    size_t n = strlen(hex);
    if (n % 2 != 0)
        return false;
    for (size_t i = 0; i < n; i += 2) {
        char pair[3] = {hex[i], hex[i + 1], '\0'};
        char *end = nullptr;
        unsigned long v = strtoul(pair, &end, 16);
        if (*end != '\0')
            return false;
        out.push_back(static_cast<unsigned char>(v));
    }
    return true;
}

int unpack(const char *type_text, const char *hex)
{
    int type = atoi(type_text);
    std::vector<unsigned char> payload;
    if (!unhex(hex, payload) || payload.size() > MAX_EVENT_LEN - EVT_HDR_LEN)
        return usage();
    const event_display_desc_t *d = find_display_desc_check(static_cast<evt_type_t>(type));
    if (d == nullptr) {
        fprintf(stderr, "emprobe: type %d has no display descriptor\n", type);
        return 1;
    }
    evt_largest_evt_t e = {};
    evt_init(&e.hdr, EVT_SEV_INFO, EVT_NOTIFY_CLASS, type,
             static_cast<qor_u32>(EVT_HDR_LEN + payload.size()));
    memcpy(e.data, payload.data(), payload.size());
    event_argv_t argv;
    unmarshall_event(&e.hdr, &argv);
    printf("type %d: \"%s\", %u arguments\n", type, d->evd_format, argv.eav_ct);
    for (qor_u32 i = 0; i < argv.eav_ct && i < d->evd_arg_ct; i++) {
        qor_u32 k = d->evd_arg_type[i];
        if (k == CONVT_STRING || (k >= EM_CONVT_ENUM_FIRST && k <= EM_CONVT_ENUM_LAST))
            printf("  %u: \"%s\"\n", i, argv.eav_dta[i].str);
        else if (k == CONVT_UINT64 || k == CONVT_SINT64) {
            qor_u64 v;
            memcpy(&v, argv.eav_dta[i].ptr, sizeof v);
            printf("  %u: %llu\n", i, static_cast<unsigned long long>(v));
        } else
            printf("  %u: %llu\n", i, static_cast<unsigned long long>(argv.eav_dta[i].val));
    }
    return 0;
}

/* The post buffer keeps the last event this process posted. */
int post_failed_disk(qor_u64 wwn)
{
    int ctypes[] = {0, 0}, cstates[] = {64, 149};
    int err = evt_post_statechange_ctypes(ES_FAILED, COMP_HW_DISK, 1, wwn, "", COMP_UNDEFINED, 0,
                                          COMP_UNDEFINED, 0, 2, ctypes, cstates);
    int rc = result("statechange", err);
    if (err == EM_SUCCESS) {
        evt_obj_statechange_t sc;
        memcpy(&sc, &em_cmd->evt, sizeof sc);
        printf("type %d class %u severity %d tier %u autofix %u statecnt %d sc_spn %s\n", sc.sc_hdr.type,
               sc.sc_hdr.evt_class, sc.sc_hdr.severity, sc.sc_hdr.evt_tier, sc.sc_hdr.evt_autofix,
               sc.sc_statecnt, sc.sc_spn);
    }
    return rc;
}

int post_rmm_link_up(const char *target)
{
    evt_rmm_link_t l{};
    l.rmm_status = 3;
    snprintf(l.rmm_ipcname, sizeof l.rmm_ipcname, "rcip0");
    snprintf(l.rmm_halvex_name, sizeof l.rmm_halvex_name, "%s", target);
    l.rmm_link_ID = 1;
    return result("rmmlink", evt_post_params(&l.hdr, EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_RMM_LINK, sizeof l));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "consume") == 0)
        return emprobe_consume(argc, argv);
    if (argc == 4 && strcmp(argv[1], "unpack") == 0)
        return unpack(argv[2], argv[3]);
    if (argc < 3 || strcmp(argv[1], "post") != 0)
        return usage();
    em_producer_init();
    std::string what = argv[2];
    if (what == "text" && argc == 4)
        return result("text", evt_post_str(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY, argv[3]));
    if (what == "component" && argc == 4)
        return result("component", evt_comp_printf(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY_COMP,
                                                   COMP_SW_SYSTEM, 0, COMP_UNDEFINED, 0, "%s\n", argv[3]));
    if (what == "volume" && argc == 6)
        return result("volume", evt_vv_printf(EVT_SEV_INFO, EVT_NOTIFY_CLASS,
                                              static_cast<dskid_t>(strtoul(argv[3], nullptr, 0)), argv[4], 0,
                                              nullptr, "%s\n", argv[5]));
    if (what == "batch" && argc == 4) {
        long n = strtol(argv[3], nullptr, 0);
        return n > 0 && n <= 10000 ? post_batch(n) : usage();
    }
    if (what == "modified" && argc == 4) {
        long n = strtol(argv[3], nullptr, 0);
        return n > 0 && n <= 10000 ? post_modified(n) : usage();
    }
    if (what == "forkfail" && argc == 3)
        return post_fork_fail();
    if (what == "rmmlink" && argc == 4)
        return post_rmm_link_up(argv[3]);
    if (what == "statechange" && argc == 4)
        return post_failed_disk(strtoull(argv[3], nullptr, 0));
    return usage();
}
