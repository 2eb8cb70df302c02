/*
 * mcall call and mcall serve: one management call of any opcode, and a
 * server frame on "MCHDLR" that checks each request, records it in the
 * audit log and answers it as unsupported (until the node server exists).
 *
 *   mcall call OPCODE [--size N] [--u64 OFF=V]... [--str OFF=TEXT]... [--dump OFF:LEN[:u64]]...
 *       OPCODE is a number or a name; N the bytes in use (at least the
 *       header); each --u64 writes V at byte OFF of the payload, each
 *       --str TEXT and its NUL.  Prints the status, mc_size of the reply
 *       and its error text; each --dump LEN bytes of the reply from OFF
 *       (as hex and text, or as 64-bit words with ":u64").
 *   mcall serve
 *       serves "MCHDLR" on this node with 10 handlers; never returns.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "em_post.h"
#include "mcall_tool.h"
#include "qor_ipcmsg.h"
#include "qor_mcall_log.h"
#include "qor_mcall_server.h"
#include "qor_status.h"
#include "qor_textxlat.h"

namespace {

constexpr int serve_threads = 10;

bool parse_u64(const char *s, qor_u64 *v)
{
    char *end = NULL;
    errno = 0;
    unsigned long long x = strtoull(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0')
        return false;
    *v = x;
    return true;
}

bool parse_opcode(const char *s, qor_u32 *op)
{
    qor_u64 v;
    if (parse_u64(s, &v)) {
        if (v > 0xFFFFFFFFull)
            return false;
        *op = (qor_u32)v;
        return true;
    }
    for (qor_u32 o = MC_MANGLER_FIRST; o < MC_LAST; o++)
        if (strcmp(mcall_opcode_to_str((mcops_e_t)o), s) == 0) {
            *op = o;
            return true;
        }
    return false;
}

} // namespace

extern "C" void mcall_serve_request(ulvipc_msg_t *msg, qor_u32 order, void **buf, void *arg)
{
    (void)order;
    (void)arg;
    if (mcall_check_inputs(msg, (mcall_t *)*buf, MC_MCALLHDLR_FIRST, MC_MCALLHDLR_LAST))
        return;
    mcall_logentry(0, (mcall_t *)*buf, 0);
    status_t status = mcall_unsupported((mcall_t **)buf);
    mcall_t *hdr = (mcall_t *)*buf;
    hdr->mc_status = status;
    mcall_logentry(1, hdr, status);
    mcall_send_reply(msg, hdr, status, (size_t)msg->msg_size8 * 8);
}

int mcall_tool_serve()
{
    em_producer_init();
    qor_thdpool_t *pool = NULL;
    mcall_svr_ctx_t ctx = {};
    /* Only requests of a verified origin reach the handlers. */
    svr_sender_check_t check = {0, mcall_origin_sender_check, NULL};
    printf("mcall serve: serving \"MCHDLR\" (opcodes %u to %u)\n", (unsigned)MC_MCALLHDLR_FIRST + 1,
           (unsigned)MC_MCALLHDLR_LAST - 1);
    fflush(stdout);
    mcall_start_server_checked("MCHDLR", 1, serve_threads, mcall_serve_request, NULL, &pool, &ctx, &check);
}

namespace {

/* A part of the reply to print: bytes as hex and text, or 64-bit words. */
struct dump_range {
    qor_u64 off, len;
    bool words;
};

bool parse_dump(const char *arg, dump_range *d)
{
    std::string a(arg);
    d->words = a.size() > 4 && a.compare(a.size() - 4, 4, ":u64") == 0;
    if (d->words)
        a.resize(a.size() - 4);
    size_t colon = a.find(':');
    return colon != std::string::npos && parse_u64(a.substr(0, colon).c_str(), &d->off) &&
           parse_u64(a.substr(colon + 1).c_str(), &d->len) && d->len > 0;
}

/* Only the bytes the reply holds (mc_size) are printed. */
void print_dump(const mcall_t *hdr, const dump_range &d)
{
    const unsigned char *b = (const unsigned char *)hdr;
    qor_u64 end = d.off + d.len < hdr->mc_size ? d.off + d.len : hdr->mc_size;
    if (d.words) {
        for (qor_u64 o = d.off; o + 8 <= end; o += 8) {
            qor_u64 v;
            memcpy(&v, b + o, 8);
            printf("%6llu: %llu\n", (unsigned long long)o, (unsigned long long)v);
        }
        return;
    }
    for (qor_u64 o = d.off; o < end; o += 16) {
        printf("%6llu:", (unsigned long long)o);
        for (qor_u64 k = o; k < o + 16; k++)
            if (k < end)
                printf(" %02x", b[k]);
            else
                printf("   ");
        printf("  ");
        for (qor_u64 k = o; k < o + 16 && k < end; k++)
            putchar(b[k] >= 0x20 && b[k] < 0x7f ? b[k] : '.');
        putchar('\n');
    }
}

} // namespace

int mcall_tool_call(int argc, char **argv)
{
    qor_u32 op = 0;
    if (argc < 1 || !parse_opcode(argv[0], &op)) {
        fprintf(stderr, "mcall call: OPCODE is a number or an opcode name\n");
        return 2;
    }
    qor_u64 size = sizeof(mcall_t);
    struct setting {
        qor_u64 off, value;
    };
    setting sets[16];
    int nsets = 0;
    struct text_setting {
        qor_u64 off;
        const char *text;
    };
    text_setting texts[16];
    int ntexts = 0;
    dump_range dumps[16];
    int ndumps = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--size") == 0 && i + 1 < argc && parse_u64(argv[i + 1], &size) &&
            size >= sizeof(mcall_t) && size <= (1u << 24)) {
            i++;
            continue;
        }
        const char *eq = i + 1 < argc ? strchr(argv[i + 1], '=') : NULL;
        if (strcmp(argv[i], "--u64") == 0 && eq != NULL && nsets < 16) {
            std::string off(argv[i + 1], (size_t)(eq - argv[i + 1]));
            if (parse_u64(off.c_str(), &sets[nsets].off) && parse_u64(eq + 1, &sets[nsets].value)) {
                nsets++;
                i++;
                continue;
            }
        }
        if (strcmp(argv[i], "--dump") == 0 && i + 1 < argc && ndumps < 16 &&
            parse_dump(argv[i + 1], &dumps[ndumps])) {
            ndumps++;
            i++;
            continue;
        }
        if (strcmp(argv[i], "--str") == 0 && eq != NULL && ntexts < 16) {
            std::string off(argv[i + 1], (size_t)(eq - argv[i + 1]));
            if (parse_u64(off.c_str(), &texts[ntexts].off)) {
                texts[ntexts++].text = eq + 1;
                i++;
                continue;
            }
        }
        fprintf(
            stderr,
            "usage: mcall call OPCODE [--size N] [--u64 OFF=V]... [--str OFF=TEXT]... [--dump OFF:LEN[:u64]]...\n");
        return 2;
    }
    for (int i = 0; i < nsets; i++)
        if (sets[i].off < sizeof(mcall_t) || sets[i].off + 8 > size) {
            fprintf(stderr, "mcall call: --u64 offset %llu outside the payload\n",
                    (unsigned long long)sets[i].off);
            return 2;
        }
    for (int i = 0; i < ntexts; i++)
        if (texts[i].off < sizeof(mcall_t) || texts[i].off > size ||
            strlen(texts[i].text) >= size - texts[i].off) {
            fprintf(stderr, "mcall call: --str offset %llu outside the payload\n",
                    (unsigned long long)texts[i].off);
            return 2;
        }

    if (!mcall_tool_open_device("mcall call"))
        return 1;
    status_t status = qoropen_sys(0);
    if (status != TE_PASS) {
        printf("mcall call: cannot open a connection: %d (%s)\n", status, findtext(texlat_short, status));
        return 1;
    }
    mcall_t *hdr = (mcall_t *)mcall_alloc(op, (size_t)size);
    for (int i = 0; i < nsets; i++)
        memcpy((char *)hdr + sets[i].off, &sets[i].value, 8);
    for (int i = 0; i < ntexts; i++)
        memcpy((char *)hdr + texts[i].off, texts[i].text, strlen(texts[i].text) + 1);
    const char *server = mcall_to_svrname(op);
    printf("mcall call: %s (%u) to \"%s\"\n", mcall_opcode_to_str((mcops_e_t)op), op, server ? server : "-");
    status = qorcall(&hdr);
    printf("status:   %d (%s)\n", status, findtext(texlat_short, status));
    printf("mc_size:  %u\n", hdr->mc_size);
    if (status != TE_PASS)
        printf("error:    %.*s\n", (int)strnlen(hdr->mc_ertxt, sizeof(hdr->mc_ertxt)), hdr->mc_ertxt);
    for (int i = 0; i < ndumps; i++)
        print_dump(hdr, dumps[i]);
    mcall_free(hdr);
    return status == TE_PASS ? 0 : 1;
}
