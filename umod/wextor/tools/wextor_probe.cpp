/*
 * wextor_probe: sends the TOC server's served calls from any node (the one
 * QOR_DEVICE names) and prints each reply by field.  Built in the tree for
 * tests and the demo, not delivered.
 *
 *   wextor_probe ping                 521: the handled ping events
 *   wextor_probe status               527: the TOCs found on the disks
 *   wextor_probe wait                 534: returns once the server is ready
 *   wextor_probe get NAME             537: a tunable's value
 *   wextor_probe set NAME VALUE       536
 *   wextor_probe reset                538
 *   wextor_probe header               522: the TOC header summary
 *   wextor_probe wipe SYSID NAME      525: a new, empty TOC
 *   wextor_probe inject POINT ACTION [VALUE]
 *                                     532: arms an injection by row
 *                                     numbers, no device id given
 *   wextor_probe call OPCODE          any opcode, header only
 *
 * Exit status 0 when the call succeeded, 1 when it failed, 2 on usage.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qor_mcall.h"
#include "qor_status.h"
#include "wextor_calls.h"
#include "wextor_mcall.h"

namespace {

// Goes into inj_device_id of each injection this tool arms, since the command line takes no device
// id.
constexpr qor_u32 no_device = 0xFFFFFFFEu;

int usage()
{
    fprintf(
        stderr,
        "usage: wextor_probe ping|status|wait|reset|header | get NAME | set NAME VALUE | wipe SYSID NAME | "
        "inject POINT ACTION [VALUE] | call OPCODE\n");
    return 2;
}

// Accepts the whole string or nothing: an empty string, trailing characters or a value above 32
// bits return false and leave *v as it was. Base 0 lets the prefix choose the radix, so 0x10 gives
// 16, 010 gives 8 and 10 gives 10.
bool parse_u32(const char *s, qor_u32 *v)
{
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would make a good number fail.
    errno = 0;
    unsigned long long x = strtoull(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0' || x > 0xFFFFFFFFull)
        return false;
    *v = static_cast<qor_u32>(x);
    return true;
}

// The signed twin of parse_u32, so that an injection value may be negative. long can be wider than
// int, hence the explicit range test before the cast.
bool parse_int(const char *s, int *v)
{
    char *end = nullptr;
    errno = 0;
    long x = strtol(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0' || x < INT32_MIN || x > INT32_MAX)
        return false;
    *v = static_cast<int>(x);
    return true;
}

void print_status(const mcts_status_t *s)
{
    printf("tss_disks_examined: %u\n", s->tss_disks_examined);
    printf("tss_invalid_labels: %u\n", s->tss_invalid_labels);
    printf("tss_invalid_toc_headers: %u\n", s->tss_invalid_toc_headers);
    // An entry with count 0 ends the list, so entries behind such a gap are not printed even if
    // they are filled.
    for (int i = 0; i < TOC_DESC_MAX && s->tss_tocs[i].count != 0; i++) {
        const toc_desc_t &d = s->tss_tocs[i];
        // The precision limits sysname to its field, so a name that fills it without a terminator
        // is not read past its end.
        printf(
            "toc[%d]: sysid %u sysname \"%.*s\" gen %u count %u total_pdcount %u valid %d modified_time %lld\n",
            i, d.sysid, static_cast<int>(sizeof(d.sysname)), d.sysname, d.gen, d.count, d.total_pdcount,
            d.valid, static_cast<long long>(d.modified_time));
        if (d.reason[0] != '\0')
            printf("toc[%d]: reason \"%.*s\"\n", i, static_cast<int>(sizeof(d.reason)), d.reason);
    }
}

// Chooses the layout by the opcode that was sent and casts only when mc_size covers the whole
// type. A shorter reply prints no fields, and neither does an opcode without a branch here.
void print_reply(qor_u32 op, const mcall_t *h)
{
    if (op == MCTS_GETEVTPING && h->mc_size >= sizeof(mc_getevtping_t))
        printf("mep_pingnum: %u\n", reinterpret_cast<const mc_getevtping_t *>(h)->mep_pingnum);
    if (op == MCTS_STATUS && h->mc_size >= sizeof(mcts_status_t))
        print_status(reinterpret_cast<const mcts_status_t *>(h));
    if (op == MCTS_GETHEADER && h->mc_size >= sizeof(mcts_getheader_t)) {
        const auto *g = reinterpret_cast<const mcts_getheader_t *>(h);
        const mcall_toc_desc_t &d = g->tsgh_toc_header;
        printf("tsgh_sysid: %u tsgh_sysname: \"%.*s\" tsgh_quadport: %u\n", g->tsgh_sysid,
               static_cast<int>(sizeof(g->tsgh_sysname)), g->tsgh_sysname, g->tsgh_quadport);
        printf(
            "th_generation: %u th_version: %u th_uncompressed_len: %u th_pd_entries: %u th_ld_entries: %u\n",
            d.th_generation, d.th_version, d.th_uncompressed_len, d.th_pd_entries, d.th_ld_entries);
    }
    if (op == MCTS_ADDINJ && h->mc_size >= sizeof(mcts_modinj_t))
        printf("tsai_status: %u\n", reinterpret_cast<const mcts_modinj_t *>(h)->tsai_status);
    if (op == MCTS_TVAR_GET && h->mc_size >= sizeof(mkvar_t))
        printf("mkv_data: %u\n", reinterpret_cast<const mkvar_t *>(h)->mkv_data);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    std::string what = argv[1];
    qor_u32 op = 0, value = 0, point = 0, action = 0;
    int inj_value = 0;
    // The request is a bare header unless a branch below needs room for arguments. status and
    // header stay with it, although their replies are read as larger types.
    size_t size = sizeof(mcall_t);
    const char *name = nullptr;
    if (what == "ping" && argc == 2) {
        op = MCTS_GETEVTPING;
        size = sizeof(mc_getevtping_t);
    } else if (what == "status" && argc == 2) {
        op = MCTS_STATUS;
    } else if (what == "wait" && argc == 2) {
        op = MCTS_WAITFORREADY;
    } else if (what == "reset" && argc == 2) {
        op = MCTS_TVAR_RESET;
    } else if (what == "get" && argc == 3) {
        op = MCTS_TVAR_GET;
        // A name that is not null also marks the call as a tunable one: it switches on the length
        // check, the mkvar_t size and the filling of the request below.
        name = argv[2];
    } else if (what == "set" && argc == 4 && parse_u32(argv[3], &value)) {
        op = MCTS_TVAR_SET;
        name = argv[2];
    } else if (what == "header" && argc == 2) {
        op = MCTS_GETHEADER;
    } else if (what == "wipe" && argc == 4 && parse_u32(argv[2], &value)) {
        op = MCTS_WIPE;
        size = sizeof(mcts_wipe_t);
    } else if (what == "inject" && (argc == 4 || argc == 5) && parse_u32(argv[2], &point) &&
               parse_u32(argv[3], &action) && (argc == 4 || parse_int(argv[4], &inj_value))) {
        op = MCTS_ADDINJ;
        size = sizeof(mcts_modinj_t);
    } else if (what == "call" && argc == 3 && parse_u32(argv[2], &op)) {
    } else {
        // The numbers are parsed inside the conditions above, so a bad number ends here just like
        // an unknown word or a wrong argument count.
        return usage();
    }
    // MKV_NAME_LEN counts the terminator, so a name of exactly that length is refused; the copy of
    // strlen + 1 bytes below relies on this.
    if (name != nullptr && strlen(name) >= MKV_NAME_LEN) {
        fprintf(stderr, "wextor_probe: a name has at most %d characters\n", MKV_NAME_LEN - 1);
        return 2;
    }
    if (name != nullptr)
        size = sizeof(mkvar_t);

    // Opened only after the arguments have passed, so a usage error returns 2 without needing a
    // connection.
    status_t st = qoropen_sys(0);
    if (st != TE_PASS) {
        printf("wextor_probe: cannot open a connection: %d\n", st);
        return 1;
    }
    auto *h = static_cast<mcall_t *>(mcall_alloc(op, size));
    if (name != nullptr) {
        auto *m = reinterpret_cast<mkvar_t *>(h);
        // For get this is still the initial 0; only set has parsed a value.
        m->mkv_data = value;
        memcpy(m->mkv_name, name, strlen(name) + 1);
    }
    if (op == MCTS_WIPE) {
        auto *w = reinterpret_cast<mcts_wipe_t *>(h);
        w->tsw_sysid = value;
        // A longer name is cut to the field, and one that fills it is stored without a terminator.
        memcpy(w->tsw_sysname, argv[3], strnlen(argv[3], sizeof(w->tsw_sysname)));
    }
    if (op == MCTS_ADDINJ) {
        qor_inj_ifc_t &i = reinterpret_cast<mcts_modinj_t *>(h)->tsai_inj.inj_ifp;
        i.inj_point = point;
        i.inj_action = action;
        i.inj_value = inj_value;
        i.inj_device_id = no_device;
    }
    // The call gets the address of h, so the reply is read through h afterwards and not through
    // the pointers set up for the request.
    st = qorcall(&h);
    printf("opcode: %u (%s)\n", op, mcall_opcode_to_str(static_cast<mcops_e_t>(op)));
    printf("status: %d\n", st);
    printf("mc_size: %u\n", h->mc_size);
    // The error text is printed whatever the status, while the reply's own fields follow only on
    // success.
    if (h->mc_ertxt[0] != '\0')
        printf("mc_ertxt: %.*s\n", static_cast<int>(strnlen(h->mc_ertxt, sizeof(h->mc_ertxt))), h->mc_ertxt);
    if (st == TE_PASS)
        print_reply(op, h);
    mcall_free(h);
    return st == TE_PASS ? 0 : 1;
}
