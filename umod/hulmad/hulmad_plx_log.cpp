// The switch monitor's logs and event: the golden copy, the differences
// and the soft-error counters, each written per switch function under a
// heading; a log whose end lies at 4194305 bytes or more when it is
// opened is started afresh.  Differences post major service alerts, the
// counters debug events, both as EVT_NODE_PCIE_LINK of 312 bytes.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "em_post.h"
#include "evt_types.h"
#include "hulmad_monitor.h"
#include "hulmad_plx.h"
#include "qor_clus.h"
#include "qor_node_root.h"
#include "qor_print.h"

// The event is posted as a binary record of fixed layout; a changed field that moves nid or state,
// or alters the size, stops the build here.
static_assert(sizeof(plx_evt_t) == PLX_EVT_LEN, "plx_evt_t size");
static_assert(offsetof(plx_evt_t, nid) == 48, "nid");
static_assert(offsetof(plx_evt_t, state) == 56, "state");

namespace {

/* The messages of one writer, each followed by the log's path. */
struct plx_writer {
    const char *path;
    const char *open_fail;
    const char *seek_fail;
    const char *rotating;
    const char *reopen_fail;
};

constexpr plx_writer port_writer = {PLX_GOLDEN_LOG, "plx_log_port: Error opening ",
                                    "plx_log_port: Error seeking to end of ", "plx_log_port: rotating ",
                                    "plx_log_port: Error opening "};
// This writer and softerr_writer share PLX_LOG, so differences and counters appear in one file,
// and a fresh start by either drops the entries of both.
constexpr plx_writer xor_writer = {PLX_LOG, "plx_log_port_xor: Error opening ",
                                   "plx_log_port_xor: Error seeking to end of ",
                                   "plx_log_port_xor: rotating ", "plx_log_port_xor: Error opening "};
constexpr plx_writer softerr_writer = {PLX_LOG, "Error opening ", "plx_log_softerr: Error seeking to end of ",
                                       "plx_log_softerr: rotating ", "plx_log_softerr: Error opening "};

/* The log at its end, started afresh past the limit; NULL after the
 * writer's message. */
FILE *plx_open_log(const plx_writer &w)
{
    // A missing log is created and an existing one opened without emptying it.
    FILE *fp = plx_open_file(w.path, !qor_node_path_exists(w.path));
    if (fp == nullptr) {
        qor_print("%s%s\n", w.open_fail, w.path);
        return nullptr;
    }
    // The stream starts at the beginning of the file. Without the seek the new text would
    // overwrite old entries, and plx_log_overflow would see position 0.
    if (fseek(fp, 0, SEEK_END) != 0) {
        qor_print("%s%s\n", w.seek_fail, w.path);
        fclose(fp);
        return nullptr;
    }
    // The size is tested at opening only, so the block written next may carry the log past the
    // limit.
    if (plx_log_overflow(fp)) {
        qor_print("%s%s\n", w.rotating, w.path);
        fclose(fp);
        // Opening with create empties the file in place; the old entries are not kept under
        // another name. The position is then 0, so no second seek is needed.
        fp = plx_open_file(w.path, 1);
        if (fp == nullptr) {
            qor_print("%s%s\n", w.reopen_fail, w.path);
            return nullptr;
        }
    }
    return fp;
}

/* ctime of the clock seam's now, with its newline. */
void plx_now_text(char *buf, size_t len)
{
    time_t now = hm_now();
    char tb[32];
    // ctime_r needs 26 bytes. The newline it leaves, together with the one in the heading's
    // format, puts an empty line below each heading; a failed conversion still gives the newline.
    snprintf(buf, len, "%s", ctime_r(&now, tb) != nullptr ? tb : "\n");
}

void plx_post(int flag)
{
    // The text is taken from plx_evtbuf, so the caller fills that buffer before each call.
    plx_evt_t e;
    (void)evt_node_pcie_link_event(&e, flag, static_cast<qor_u32>(cluster_my_node_id()), plx_evtbuf);
}

/* Calls fn for every switch function with a valid switch number and a
 * port of at most 9, in list order. */
template <typename Fn>
void plx_each_port(struct pci_access *pacc, Fn fn)
{
    if (pacc == nullptr)
        return;
    for (struct pci_dev *d = pacc->devices; d != nullptr; d = d->next) {
        if (!plx_switch(d))
            continue;
        int snum = plx_switch_number(d), pnum = plx_port_number(d);
        // The same limits as in plx_snapshot, so the slots logged are those it reads. The result
        // of fn is dropped: a log that fails for one port does not stop the others.
        if (plx_switch_valid(snum) && pnum <= PLX_MAX_PORTS - 1)
            (void)fn(snum, pnum, d->bus, d->dev, d->func);
    }
}

} // namespace

extern "C" {

// One buffer for all event texts: each row is formatted and posted before the next one overwrites
// it, which relies on a single thread doing the logging.
char plx_evtbuf[PLX_EVTBUF_LEN];

int plx_log_overflow(FILE *fp)
{
    long at = ftell(fp);
    // The position equals the size only when the caller has moved to the end. A failed ftell gives
    // -1, which counts as below the limit.
    if (at < PLX_LOG_LIMIT)
        return 0;
    qor_print("plx_log_overflow (%u bytes)\n", static_cast<unsigned>(at));
    return 1;
}

int plx_log_port(const plx_switch_t *sw, const char *banner, int snum, int pnum, int bus, int dev, int func)
{
    FILE *fp = plx_open_log(port_writer);
    if (fp == nullptr)
        return 1;
    char when[32];
    plx_now_text(when, sizeof(when));
    fprintf(fp, "*********************\n%s at %s\n", banner, when);
    // Rows of both kinds are printed, as the kind is not tested. A line has the form "pci
    // 4.3.0.0104: 00000001 name", with the numbers in hexadecimal.
    for (int row = 0; row < nplxreg; row++)
        if (plx_read_ok(pnum, row))
            fprintf(fp, "pci %x.%x.%x.%04x: %08x %s\n", bus, dev, func, plx_register[row].plx_offset,
                    sw[snum].plx_port[pnum].plx_regs[row], plx_register[row].plx_name);
    fclose(fp);
    return 0;
}

int plx_log_port_xor(const plx_switch_t *golden, const plx_switch_t *cur, const plx_switch_t *xorsw,
                     const char *banner, int snum, int pnum, int bus, int dev, int func)
{
    FILE *fp = plx_open_log(xor_writer);
    if (fp == nullptr)
        return 1;
    char when[32];
    plx_now_text(when, sizeof(when));
    // The heading is written even when no register differs, so each comparison leaves a mark per
    // port.
    fprintf(fp, "*********************\n%s Sw %d Port %d at %s\n", banner, snum, pnum, when);
    for (int row = 0; row < nplxreg; row++) {
        qor_u32 x = xorsw[snum].plx_port[pnum].plx_regs[row];
        // Soft-error rows drop out here as well: plx_xor does not write them, so they keep the
        // zero from the clearing before it.
        if (!plx_read_ok(pnum, row) || x == 0)
            continue;
        const plx_register_t &r = plx_register[row];
        qor_u32 g = golden[snum].plx_port[pnum].plx_regs[row], c = cur[snum].plx_port[pnum].plx_regs[row];
        // Laid out like a diff: "<" is the golden value and ">" the current one, with the XOR
        // below.
        fprintf(fp, "< pci %x.%x.%x.%04x: %08x %s\n---\n> pci %x.%x.%x.%04x: %08x %s\n---\nXOR %08x\n", bus,
                dev, func, r.plx_offset, g, r.plx_name, bus, dev, func, r.plx_offset, c, r.plx_name, x);
        fprintf(fp, "---\n");
        snprintf(plx_evtbuf, sizeof(plx_evtbuf), "pci %x.%x.%x.%04x: gold %08x %s curr %08x XOR %08x", bus,
                 dev, func, r.plx_offset, g, r.plx_name, c, x);
        // One major alert for each differing register, not one for the port.
        plx_post(0);
    }
    fclose(fp);
    return 0;
}

int plx_log_softerr(const plx_switch_t *golden, int snum, int pnum, int bus, int dev, int func)
{
    FILE *fp = plx_open_log(softerr_writer);
    if (fp == nullptr)
        return 1;
    char when[32];
    plx_now_text(when, sizeof(when));
    fprintf(fp, "*********************\nSoft Error Counters at %s\n", when);
    for (int row = 0; row < nplxreg; row++) {
        if (!plx_copy_ok(row) || !plx_read_ok(pnum, row))
            continue;
        const plx_register_t &r = plx_register[row];
        // Log line and event share this text, so a cut at the buffer's length would show in both.
        // The values are from the golden copy, which plx_softerr_copy has just raised.
        snprintf(plx_evtbuf, sizeof(plx_evtbuf), "pci %x.%x.%x.%04x: %08x %s", bus, dev, func, r.plx_offset,
                 golden[snum].plx_port[pnum].plx_regs[row], r.plx_name);
        fprintf(fp, "%s\n", plx_evtbuf);
        plx_post(1);
    }
    fclose(fp);
    return 0;
}

void plx_store_snapshot(const plx_switch_t *sw, struct pci_access *pacc, const char *banner)
{
    // Capturing by reference works because plx_each_port has finished with the lambda when it
    // returns.
    plx_each_port(pacc,
                  [&](int s, int p, int b, int d, int f) { return plx_log_port(sw, banner, s, p, b, d, f); });
}

void plx_store_reg_diffs(const plx_switch_t *golden, const plx_switch_t *cur, const plx_switch_t *xorsw,
                         struct pci_access *pacc, const char *banner)
{
    // xorsw must come from plx_xor on these same two snapshots, as the log prints all three values
    // side by side.
    plx_each_port(pacc, [&](int s, int p, int b, int d, int f) {
        return plx_log_port_xor(golden, cur, xorsw, banner, s, p, b, d, f);
    });
}

void plx_store_softerrs(const plx_switch_t *golden, struct pci_access *pacc)
{
    plx_each_port(pacc,
                  [&](int s, int p, int b, int d, int f) { return plx_log_softerr(golden, s, p, b, d, f); });
}

int evt_node_pcie_link_event(plx_evt_t *e, int flag, qor_u32 nid, const char *state)
{
    // Clearing the whole record also supplies the terminating zero of state, since at most
    // PLX_STATE_LEN - 1 bytes are copied into it.
    memset(e, 0, sizeof(*e));
    if (flag == 0) {
        evt_init(&e->hdr, EVT_SEV_MAJOR, EVT_SVCALERT_CLASS, EVT_NODE_PCIE_LINK, PLX_EVT_LEN);
    } else {
        evt_init(&e->hdr, EVT_SEV_DEBUG, EVT_DEBUG_CLASS, EVT_NODE_PCIE_LINK, PLX_EVT_LEN);
        e->hdr.evt_autofix = 1;
    }
    e->nid = nid;
    size_t len = strlen(state);
    // A longer text is reported in full and then cut, so the event is still posted with its
    // beginning.
    if (len > PLX_STATE_LEN - 1) {
        qor_print("pcie_link_event: state %s\n length = %d\n", state, static_cast<int>(len));
        len = PLX_STATE_LEN - 1;
    }
    memcpy(e->state, state, len);
    return evt_post(&e->hdr);
}

} // extern "C"
