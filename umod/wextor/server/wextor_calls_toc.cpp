// The TOC read calls: the header summary (522), the whole image (523) and
// an image read from dump files (549), with the two tests they share: the
// system manager's wait for a first read and the readiness of the TOC.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qor_inject.h"
#include "qor_mcall_server.h"
#include "qor_print.h"
#include "qor_status.h"
#include "toc_index.h"
#include "toc_inject_points.h"
#include "toc_read.h"
#include "wextor_calls.h"
#include "wextor_state.h"

namespace {

// Answers the read calls from the loaded TOC in sys_tocinfo, or from an image read into a scratch
// state. A handler first passes the readiness test, then sizes its reply, grows the request buffer
// into it and copies the data in. Growing may move the buffer, so pointers into the request are
// not used afterwards and request values needed later are saved first. The system manager is made
// to wait for the first read attempt before the test in the two calls that serve the loaded TOC.
size_t round64(size_t n)
{
    return (n + 63) / 64 * 64;
}

// A fresh reply buffer of size bytes: the request's header, the rest zero.
void *grow_reply(mcall_t **hdr, size_t size)
{
    realloc_reply_n(hdr, round64(size), sizeof(mcall_t));
    // Clears up to the exact size only; the bytes added by rounding are outside mc_size.
    memset(reinterpret_cast<char *>(*hdr) + sizeof(mcall_t), 0, size - sizeof(mcall_t));
    (*hdr)->mc_size = static_cast<qor_u32>(size);
    return *hdr;
}

// Bytes of the loaded image behind its header, within its buffer.
size_t image_marker_bytes(const toc_info_t &ti)
{
    // The smaller of the stated length and the space behind the header: a length of 1500 with room
    // for 1000 gives 1000, which keeps the later copy inside the image buffer.
    size_t len = ti.ti_toc->th_uncompressed_len;
    // The comparison comes before the subtraction because an unsigned difference would wrap to a
    // huge number for a small buffer.
    size_t room = ti.ti_toc_alloc_size > TH_SIZE ? ti.ti_toc_alloc_size - TH_SIZE : 0;
    return len < room ? len : room;
}

void copy_name32(char *dst, const char *src)
{
    // The field is 32 bytes and a name of that length fills it without a terminator; a shorter one
    // is padded with zeros.
    memset(dst, 0, 32);
    memcpy(dst, src, strnlen(src, 32));
}

} // namespace

extern "C" {

void wextor_sysmgr_wait(mcall_t *hdr)
{
    // Other callers are not held up here; they go straight to the readiness test and get its
    // error.
    if (strncmp(hdr->mc_callerid, WEXTOR_SYSMGR_CALLER, MC_CALLERID_LEN) != 0)
        return;
    // The flag is tested again after each wake, since the condition may be signalled for other
    // changes. It says that a read was tried, not that it succeeded.
    while (!sys_tocinfo.ti_get_toc_tried) {
        qor_print("Waiting for TOC to be read.\n");
        wextor_toc_cv_wait();
    }
}

status_t wextor_call_fails(mcall_t *hdr, status_t status, const char *text)
{
    // The text passes through "%s" so that a percent sign in it is not taken as a format.
    snprintf(hdr->mc_ertxt, sizeof(hdr->mc_ertxt), "%s", text);
    return status;
}

status_t wextor_toc_served(mcall_t *hdr)
{
    const toc_info_t &ti = sys_tocinfo;
    // TS_WAITING_FOR_WRITE is good enough for reading. The initial events must also have been
    // handled, so a loaded TOC alone does not open the read calls.
    if ((ti.ti_state == TS_READY || ti.ti_state == TS_WAITING_FOR_WRITE) && ti.ti_initial_events_handled &&
        ti.ti_toc != nullptr)
        return TE_PASS;
    snprintf(hdr->mc_ertxt, sizeof(hdr->mc_ertxt), "No valid TOC has been read");
    // A power failure gets its own status; every other unready state gives TE_NOTREADY.
    return ti.ti_state == TS_PFAILING ? TE_POWERFAIL : TE_NOTREADY;
}

status_t mcall_getheader(mcall_t **hdr)
{
    qor_print("Got request for TOC header.\n");
    wextor_sysmgr_wait(*hdr);
    status_t st = wextor_toc_served(*hdr);
    if (st != TE_PASS) {
        qor_print("Telling halvex that the header is not yet ready\n");
        return st;
    }
    const toc_info_t &ti = sys_tocinfo;
    auto *r = static_cast<mcts_getheader_t *>(grow_reply(hdr, sizeof(mcts_getheader_t)));
    r->tsgh_sysid = ti.ti_sysid;
    r->tsgh_quadport = ti.ti_quadport;
    copy_name32(r->tsgh_sysname, ti.ti_sysname);
    const toc_header_t *h = ti.ti_toc;
    mcall_toc_desc_t &d = r->tsgh_toc_header;
    d.th_generation = h->th_generation;
    d.th_uncompressed_len = h->th_uncompressed_len;
    d.th_toc_empty_len = h->th_toc_empty_len;
    d.th_disk_len = h->th_disk_len;
    d.th_version = h->th_version;
    d.th_modified_time = h->th_modified_time;
    // The entry counts come from the marker index, not from the header: type 1 for th_pd_entries,
    // 2 for th_ld_entries, 3 for th_vv_entries and 6 for th_jbod_entries.
    d.th_pd_entries = static_cast<qor_u32>(get_marker_count(1));
    d.th_ld_entries = static_cast<qor_u32>(get_marker_count(2));
    d.th_vv_entries = static_cast<qor_u32>(get_marker_count(3));
    d.th_jbod_entries = static_cast<qor_u32>(get_marker_count(6));
    return TE_PASS;
}

status_t mcall_getmarkers(mcall_t **hdr)
{
    qor_print("Got request for TOC markers.\n");
    qor_inj(TIP_GETMARKERS, nullptr);
    // Tested before the wait, so a shutdown already under way is reported at once.
    if (sys_tocinfo.ti_shutting_down) {
        return wextor_call_fails(*hdr, TE_FAIL, "wextor is shutting down.");
    }
    wextor_sysmgr_wait(*hdr);
    status_t st = wextor_toc_served(*hdr);
    if (st != TE_PASS) {
        qor_print("Telling halvex that markers are not yet ready\n");
        return st;
    }
    const toc_info_t &ti = sys_tocinfo;
    // Measured before the reply is grown, because the same number sizes the buffer and bounds the
    // copy.
    size_t markers = image_marker_bytes(ti);
    auto *r = static_cast<mcts_getmarkers_t *>(grow_reply(hdr, sizeof(mcts_getmarkers_t) + markers));
    r->tsgm_sysid = ti.ti_sysid;
    r->tsgm_quadport = ti.ti_quadport != 0;
    r->tgsm_already_delayed_nm1 = ti.ti_tell_halvex_delayed_nm1 != 0;
    copy_name32(r->tsgm_sysname, ti.ti_sysname);
    // Header and markers lie back to back in the image, so one copy fills the header field and
    // runs on into the extra bytes requested behind the structure.
    memcpy(&r->tsgm_toc_header, ti.ti_toc, TH_SIZE + markers);
    return TE_PASS;
}

status_t mcall_getmarkersfromfile(mcall_t **hdr)
{
    qor_print("Got request for TOC markers from file.\n");
    status_t st = wextor_toc_served(*hdr);
    if (st != TE_PASS) {
        qor_print("Telling halvex that markers are not yet ready\n");
        return st;
    }
    // The request holds the generation and the prefix; the image is reply.
    constexpr qor_u32 request_len = offsetof(mcts_getmarkersfromfile_t, tsgmff_toc_header);
    auto *q = reinterpret_cast<mcts_getmarkersfromfile_t *>(*hdr);
    if ((*hdr)->mc_size != request_len && mcall_invlen(*hdr, sizeof(mcts_getmarkersfromfile_t)))
        return TE_INVALID;
    // The buffer length is tested first, so the search for the terminator stays within bytes that
    // the request holds.
    if ((*hdr)->mc_bufsize < request_len || memchr(q->tsgmff_tocfile, '\0', TSGMFF_FILE_LEN) == nullptr) {
        return wextor_call_fails(*hdr, TE_INVALID, "TOC file prefix is not terminated.");
    }
    // The read works on its own state, so the file's contents do not replace the TOC being served.
    toc_info_t *scratch = toc_info_alloc();
    if (scratch == nullptr) {
        snprintf((*hdr)->mc_ertxt, sizeof((*hdr)->mc_ertxt), "Out of memory");
        return TE_FAIL;
    }
    toc_header_t *image = nullptr;
    char reason[TOC_REASON_LEN] = "";
    qor_u32 gen = q->tsgmff_tocgen;
    // A zero result without an image counts as failure too. The reason text starts out empty, so
    // the reply never shows stale bytes.
    if (read_toc(scratch, TOC_NO_NODE, 0, 0, q->tsgmff_tocfile, &image, gen, reason) != 0 ||
        image == nullptr) {
        qor_print("Failed to read TOC from file\n");
        snprintf((*hdr)->mc_ertxt, sizeof((*hdr)->mc_ertxt), "%s", reason);
        free(image);
        toc_info_free(scratch);
        return TE_FAIL;
    }
    // The prefix is saved on the stack because q points into the buffer that grow_reply may
    // replace; gen was copied out for the same reason.
    char prefix[TSGMFF_FILE_LEN];
    memcpy(prefix, q->tsgmff_tocfile, sizeof(prefix));
    size_t markers = image->th_uncompressed_len;
    auto *r = static_cast<mcts_getmarkersfromfile_t *>(
        grow_reply(hdr, sizeof(mcts_getmarkersfromfile_t) + markers));
    r->tsgmff_tocgen = gen;
    memcpy(r->tsgmff_tocfile, prefix, sizeof(prefix));
    memcpy(&r->tsgmff_toc_header, image, TH_SIZE + markers);
    free(image);
    toc_info_free(scratch);
    return TE_PASS;
}

} // extern "C"
