// The event-log reads of the node server: pages of records in their binary
// form (478) or as an XML event list (479), and the time of the oldest
// logged event (485), over the file store through the platform's reader.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "em_xml.h"
#include "hulmad_evtlog.h"
#include "hulmad_mcall.h"
#include "qor_mcall_server.h"
#include "qor_node_utils.h"
#include "qor_pr.h"
#include "qor_pr_client.h"
#include "qor_status.h"

namespace {

// Reads the log files from the oldest to the current one and fills one reply page per request.
// prepare_page checks the request and sets up the reply; mcall_log_read_cmn takes file and
// position from the token and runs the reader, which fetches bytes through readpr_fn and passes
// records to a handler until that returns 1. The token going back says where the next page starts.
// It also carries the repository's state and node, so a move between two pages ends in
// PR_STATECHANGE instead of a mix of two stores.
constexpr int pr_state_ide = 2; // the serving node matters in this state only

// Event times hold the seconds above the low 32 bits, so 5 becomes 0x500000000 and compares
// directly with evt_time. To the reader, 0 means no limit.
evt_time_t packed(time_t seconds)
{
    return seconds == 0 ? 0 : static_cast<evt_time_t>(seconds) << 32;
}

// The file of a file number: 0 to 9 the generation ".<9 - n>", 10 the
// current file.
void set_fname(info_fname_t *f, const char *base, int filenum)
{
    // Higher numbers are newer: 0 is ".9", 7 is ".2", 9 is ".0", and then comes the current file.
    if (filenum == EVTLOG_FILENUM_CURRENT)
        snprintf(f->fname, sizeof(f->fname), "%s", base);
    else
        snprintf(f->fname, sizeof(f->fname), "%s.%d", base, 9 - filenum);
}

// The log flush of the event-logging service; its result is not used.
void flush_log()
{
    (void)qoropen_sys(0);
    auto *m = static_cast<mcall_t *>(mcall_alloc(MCEM_FLUSH_LOG, sizeof(mcall_t)));
    (void)qorcall(&m);
    // The call got the address of m, so this frees the message that the call left there.
    mcall_free(m);
}

// Reads the file named in the read state (info starts with it).
int read_file(void *info, evt_time_t start, evt_time_t end, qor_u32 pos, evt_handler_fn h, char *text,
              qor_u32 *next, int *complete)
{
    int damaged = 0;
    return evt_process_eventlog(info, start, end, pos, readpr_fn, h, text, 1, next, complete, &damaged);
}

// A failed read: the reader's text, and 19 when the repository moved.
status_t read_failed(const info_fname_t *f, const char *text, char *errbuf)
{
    snprintf(errbuf, MC_ERTXT_LEN, "%s", text);
    return f->err == PR_STATECHANGE ? static_cast<status_t>(PR_STATECHANGE) : TE_FAIL;
}

bool known_base(const char *name)
{
    for (const char *b : evtlog_bases)
        if (strcmp(name, b) == 0)
            return true;
    return false;
}

// Steps shared by 478 and 479 before the page read: the request's length
// and rights, then the reply in place of the request with the request's
// limits, flags, token and base name. Returns TE_PASS to go on.
status_t prepare_page(mcall_t **hdr)
{
    mcall_t *h = *hdr;
    if (h->mc_size < sizeof(mcem_log_read_t) && mcall_invlen(h, sizeof(mcem_log_read_t)) != 0)
        return TE_INVALID;
    // A copy, because the reply takes the place of the request and the fields are still needed
    // after that.
    mcem_log_read_cmn_t req = reinterpret_cast<mcem_log_read_t *>(h)->log_evt_hdr;
    if (req.show_debug && !hulmad_have_domain_all(h, 1, 1))
        return TE_NOT_PRIV;
    realloc_reply_n(hdr, EVTLOG_REPLY_SIZE, sizeof(mcall_t));
    auto *r = reinterpret_cast<mcem_log_read_t *>(*hdr);
    // Clears all behind the call header, so no bytes of the request remain in unused parts of the
    // reply.
    memset(reinterpret_cast<char *>(r) + sizeof(mcall_t), 0, EVTLOG_REPLY_SIZE - sizeof(mcall_t));
    r->hdr.mc_size = EVTLOG_REPLY_SIZE;
    mcem_log_read_cmn_t &c = r->log_evt_hdr;
    c.done = 0;
    c.tok = req.tok;
    c.start_time = req.start_time;
    c.end_time = req.end_time;
    c.show_debug = req.show_debug;
    c.show_sp_only = req.show_sp_only;
    // The name may fill its field without a NUL. At most size - 1 bytes are taken, and the cleared
    // reply supplies the terminator.
    size_t n = strnlen(req.mclr_fname, sizeof(c.mclr_fname) - 1);
    if (n > 0)
        memcpy(c.mclr_fname, req.mclr_fname, n);
    else
        snprintf(c.mclr_fname, sizeof(c.mclr_fname), "%s", req.show_debug ? "events" : "events_nd");
    // Only the logs are read: a base name reaches no other file of the store.
    if (!known_base(c.mclr_fname)) {
        snprintf(r->hdr.mc_ertxt, sizeof(r->hdr.mc_ertxt), "Invalid event log name %s", c.mclr_fname);
        return TE_FAIL;
    }
    return TE_PASS;
}

void start_info(info_evt_t *info, char *buf, int room)
{
    memset(info, 0, sizeof(*info));
    info->iev_buf = buf;
    info->iev_buflen = room;
}

} // namespace

extern "C" {

// Block reader for evt_process_eventlog: the byte count, 0 at the end of the file, or a negative
// error that is also kept in f->err for read_failed. The first successful read with no state set
// records state and node; later reads must match them.
int readpr_fn(void *info, qor_u32 pos, void *buf, qor_u32 len)
{
    auto *f = static_cast<info_fname_t *>(info);
    f->err = 0;
    qor_u32 count = len;
    int state = 0;
    node_t nid = 0;
    pr_error_t e = pr_read_file(f->fname, buf, &count, pos, &state, &nid);
    // A file that does not exist reads as an empty one, since not every generation need be there.
    // With a state already recorded, the name may be missing because the repository moved, so the
    // present state is compared before 0 is returned.
    if (e == PR_INVAL_NAME) {
        if (f->pr_state == 0)
            return 0;
        node_t now_nid = 0;
        int now = pr_get_state_node(&now_nid);
        if (now == f->pr_state && (now != pr_state_ide || now_nid == f->nid))
            return 0;
        f->err = PR_STATECHANGE;
        return -PR_STATECHANGE;
    }
    if (e != PR_SUCCESS) {
        f->err = e;
        return -static_cast<int>(e);
    }
    // State 0 stands for "not yet known". A token from an earlier page brings its state along, and
    // then even the first read is compared.
    if (f->pr_state == 0) {
        f->pr_state = state;
        f->nid = nid;
    } else if (state != f->pr_state || (state == pr_state_ide && nid != f->nid)) {
        f->err = PR_STATECHANGE;
        return -PR_STATECHANGE;
    }
    return static_cast<int>(count);
}

// Returns 0 to go on, also for an event it leaves out, and 1 when the page is full. The reader
// then reports this record's position, so the next page starts with it.
int handle_evt_bin(void *arg, evt_log_t *record)
{
    auto *info = static_cast<info_evt_t *>(arg);
    evt_t *e = &record->event;
    if (!info->iev_show_debug && evt_is_internal_event(e))
        return 0;
    qor_u32 len = e->total_len;
    if (len > static_cast<qor_u32>(info->iev_buflen)) {
        // An event that does not fit behind others waits for the next page; only on an empty page
        // is it replaced by its header.
        if (info->iev_cnt > 0 || info->iev_buflen < EVT_HDR_LEN)
            return 1;
        // Alone on its page and still too long: its header as a ping, so
        // that the reading moves on.
        evt_t h = *e;
        h.severity = EVT_SEV_INFO;
        h.evt_class = EVT_NOTIFY_CLASS;
        h.type = EVT_PING;
        // Must match the bytes written, because total_len tells where the next event in the page
        // begins.
        h.total_len = EVT_HDR_LEN;
        memcpy(info->iev_buf, &h, EVT_HDR_LEN);
        len = EVT_HDR_LEN;
    } else {
        memcpy(info->iev_buf, e, len);
    }
    info->iev_buf += len;
    info->iev_buflen -= static_cast<int>(len);
    info->iev_cnt++;
    return 0;
}

int handle_evt_xml(void *arg, evt_log_t *record)
{
    auto *info = static_cast<info_evt_t *>(arg);
    evt_t *e = &record->event;
    if (info->iev_show_sp_only && !mcall_event_is_sp(e->type))
        return 0;
    if (!info->iev_show_debug && evt_is_internal_event(e))
        return 0;
    // n does not count the NUL, so the next event, or the closing tail, overwrites it.
    int n = ef_print_evt(1, e, record->alertid, info->iev_buf, info->iev_buflen);
    if (n < 0) {
        info->iev_buf[0] = '\0';
        return 1;
    }
    info->iev_buf += n;
    info->iev_buflen -= n;
    info->iev_cnt++;
    return 0;
}

// Stops at the first record, whose time is all that is wanted. ies_log_stats tells an empty file
// from a record found.
int handle_evt_stats(void *arg, evt_log_t *record)
{
    auto *info = static_cast<info_evt_stats_t *>(arg);
    info->ies_first_entry_time = record->event.evt_time;
    info->ies_log_stats = 1;
    return 1;
}

evt_time_t evt_firsttime_token(info_fname_t *fname_tok, char *errbuf)
{
    info_evt_stats_t s;
    memset(&s, 0, sizeof(s));
    s.ies_fname = *fname_tok;
    qor_u32 next = 0;
    int complete = 0;
    // A failed read and a file without records both give 0, and the search passes over either.
    if (read_file(&s, 0, 0, 0, handle_evt_stats, errbuf, &next, &complete) != 0)
        return 0;
    // Hands the recorded state back, so the files tried next are checked against the same
    // repository.
    fname_tok->pr_state = s.ies_fname.pr_state;
    fname_tok->nid = s.ies_fname.nid;
    return s.ies_log_stats ? s.ies_first_entry_time : 0;
}

// Goes from the newest file back to the first one that begins before the start time less the
// slack. If the slack were 60 and start 1000, the limit would be 940: with first events at 1200
// (current), 950 (".0") and 400 (".1"), the result is 8, the number of ".1".
int evt_get_filenum_token_for_starttime(time_t start, const char *base, info_fname_t *fname_tok)
{
    const evt_time_t before = packed(start - EVTLOG_START_SLACK);
    char text[EVT_READER_ERRLEN];
    for (int g = -1; g <= 9; g++) { // the current file, then ".0" to ".9"
        int filenum = g < 0 ? EVTLOG_FILENUM_CURRENT : 9 - g;
        set_fname(fname_tok, base, filenum);
        evt_time_t first = evt_firsttime_token(fname_tok, text);
        if (first != 0 && first < before)
            return filenum;
    }
    // No file begins early enough, so the reading starts with the oldest.
    return 0;
}

status_t mcall_log_read_cmn(mcem_log_read_cmn_t *cmn, info_evt_t *info, evt_handler_fn handler, char *errbuf)
{
    const evt_time_t start = packed(cmn->start_time), end = packed(cmn->end_time);
    info->iev_cnt = 0;
    info->iev_show_debug = cmn->show_debug;
    info->iev_show_sp_only = cmn->show_sp_only;
    info->iev_fname.pr_state = cmn->tok.pr_state;
    info->iev_fname.nid = cmn->tok.nid;
    cmn->tz_secs = timezone; // loaded once before the service started
    get_tz_name(cmn->tz_name, sizeof(cmn->tz_name));

    int filenum = cmn->tok.filenum;
    // Below 0 as well: no file has such a number.
    if (filenum < 0 || filenum > EVTLOG_FILENUM_CURRENT) {
        snprintf(errbuf, MC_ERTXT_LEN, "Invalid filenum parameter %d", filenum);
        return TE_FAIL;
    }
    qor_u32 pos = cmn->tok.pos;
    // An all-zero position marks the first request; later pages follow the token without a new
    // search. The flush comes first, so that the search and the read see what it brings to the
    // files.
    if (cmn->start_time != 0 && filenum == 0 && pos == 0) {
        flush_log();
        filenum = evt_get_filenum_token_for_starttime(cmn->start_time, cmn->mclr_fname, &info->iev_fname);
    }

    char text[EVT_READER_ERRLEN] = "";
    qor_u32 next = 0;
    int complete = 0;
    for (;;) {
        set_fname(&info->iev_fname, cmn->mclr_fname, filenum);
        if (read_file(info, start, end, pos, handler, text, &next, &complete) != 0)
            return read_failed(&info->iev_fname, text, errbuf);
        cmn->num_events = info->iev_cnt;
        // A read that stopped inside the file resumes there.
        if (complete || info->iev_cnt > 0 || next != 0)
            break;
        if (filenum == EVTLOG_FILENUM_CURRENT) {
            complete = 1;
            break;
        }
        // This file had nothing for the page, so the next one is tried within the same request
        // instead of returning an empty page.
        filenum++;
        pos = 0; // positions are per file
    }

    cmn->done = complete;
    cmn->tok.filenum = filenum;
    cmn->tok.pos = next;
    cmn->tok.pr_state = info->iev_fname.pr_state;
    cmn->tok.nid = info->iev_fname.nid;
    // The reader leaves next at 0 when it reaches the end of a file. After file 3 the token then
    // names file 4, position 0; after the current file nothing is left and done is set.
    if (next == 0) {
        if (filenum == EVTLOG_FILENUM_CURRENT)
            cmn->done = 1;
        else
            cmn->tok.filenum = filenum + 1;
    }
    if (cmn->done && info->iev_cnt == 0 && text[0] != '\0') {
        snprintf(errbuf, MC_ERTXT_LEN, "%s", text);
        return TE_FAIL;
    }
    errbuf[0] = '\0';
    return TE_PASS;
}

status_t mcall_log_read(mcall_t **hdr)
{
    if (status_t st = prepare_page(hdr); st != TE_PASS)
        return st;
    auto *r = reinterpret_cast<mcem_log_read_t *>(*hdr);
    info_evt_t info;
    start_info(&info, r->log_data, EVTLOG_PAGE_ROOM);
    status_t st = mcall_log_read_cmn(&r->log_evt_hdr, &info, handle_evt_bin, r->hdr.mc_ertxt);
    // Counted in units of 4 bytes, rounded up: 10 bytes used give (10 + 3) / 4 = 3.
    if (st == TE_PASS)
        r->log_count = (EVTLOG_PAGE_ROOM - info.iev_buflen + 3) / 4;
    return st;
}

status_t mcall_log_read_xml(mcall_t **hdr)
{
    if (status_t st = prepare_page(hdr); st != TE_PASS)
        return st;
    auto *r = reinterpret_cast<mcem_log_read_xml_t *>(*hdr);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral" // the event list's opening, with its version
    int head = snprintf(r->data, EVTLOG_PAGE_ROOM, evtlist_xml_hdr, EVTLOG_XML_VERSION);
#pragma GCC diagnostic pop
    const int tail = static_cast<int>(strlen(evtlist_xml_tail));
    info_evt_t info;
    // Keeps back room for the tail and its NUL, so the list can be closed however full the page
    // is: a head of 100 and a tail of 20 bytes take 121 off the page.
    start_info(&info, r->data + head, EVTLOG_PAGE_ROOM - head - tail - 1);
    status_t st = mcall_log_read_cmn(&r->log_evt_hdr, &info, handle_evt_xml, r->hdr.mc_ertxt);
    if (st != TE_PASS) {
        // Drops the opening and any events already written, which would be an unclosed list.
        r->data[0] = '\0';
        return st;
    }
    memcpy(info.iev_buf, evtlist_xml_tail, tail + 1);
    // The length without the NUL, though the copy above includes it.
    r->count = static_cast<int>(info.iev_buf - r->data) + tail;
    return TE_PASS;
}

status_t mcall_log_stats(mcall_t **hdr)
{
    if ((*hdr)->mc_bufsize < sizeof(mcem_log_stats_t))
        realloc_reply_n(hdr, sizeof(mcem_log_stats_t), std::min((*hdr)->mc_size, (*hdr)->mc_bufsize));
    auto *s = reinterpret_cast<mcem_log_stats_t *>(*hdr);
    // A shorter request is extended with zeros, so first_entry is 0 unless a record is found.
    if (s->hdr.mc_size < sizeof(mcem_log_stats_t)) {
        memset(reinterpret_cast<char *>(s) + s->hdr.mc_size, 0, sizeof(mcem_log_stats_t) - s->hdr.mc_size);
        s->hdr.mc_size = sizeof(mcem_log_stats_t);
    }
    info_evt_stats_t info;
    memset(&info, 0, sizeof(info));
    char text[EVT_READER_ERRLEN] = "";
    // Oldest file first, so the first record met is the oldest. info lives across the files, which
    // keeps the recorded state and catches a move between two of them.
    for (int filenum = 0; filenum <= EVTLOG_FILENUM_CURRENT; filenum++) {
        set_fname(&info.ies_fname, "events", filenum);
        qor_u32 next = 0;
        int complete = 0;
        if (read_file(&info, 0, 0, 0, handle_evt_stats, text, &next, &complete) != 0) {
            snprintf(s->hdr.mc_ertxt, sizeof(s->hdr.mc_ertxt), "%s", text);
            return TE_FAIL;
        }
        if (info.ies_log_stats) {
            // Drops the part below a second.
            s->first_entry = static_cast<time_t>(info.ies_first_entry_time >> 32);
            s->hdr.mc_ertxt[0] = '\0';
            return TE_PASS;
        }
    }
    snprintf(s->hdr.mc_ertxt, sizeof(s->hdr.mc_ertxt), "No event log entries");
    return TE_FAIL;
}

} // extern "C"
