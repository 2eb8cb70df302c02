// Batched printing of the kernels' requests: consecutive chunklets of one
// disk (or sets of one logical disk) with equal states, status and owner
// print as one run line.  Feeding the empty request (disk or logical disk
// NODSK) prints the pending run and starts nothing.
#include "qor_print.h"
#include "qor_state_text.h"
#include "qor_textxlat.h"
#include "toc_events.h"
#include "toc_info.h"

namespace {

// The first request of the pending run; last_chstcr_pdpos holds the run's last chunklet. NODSK as
// the disk means that no run is pending.
evt_chstcr_t last_chstcr = [] {
    evt_chstcr_t e{};
    e.chstcr_pdid = NODSK;
    return e;
}();
uint32_t last_chstcr_pdpos;
// Copied while last_chstcr still has its starting value. Variables in one file are initialized in
// order of declaration, so this one must stay below it.
const evt_chstcr_t chstcr_empty = last_chstcr;

evt_ldrstcr_t last_ldrstcr = [] {
    evt_ldrstcr_t e{};
    e.ldrstcr_ldid = NODSK;
    return e;
}();
uint32_t last_ldstrcr_setnum;
const evt_ldrstcr_t ldrstcr_empty = last_ldrstcr;

// Positions are compared with the end of the run, everything else with its first request. After
// chunklets 10 to 12 only 13 continues; 12 again or 14 starts a new line. The logical disk is not
// compared, so a run may cross several.
bool continues(const evt_chstcr_t &r)
{
    const evt_chstcr_t &l = last_chstcr;
    return l.chstcr_pdid != NODSK && r.chstcr_pdid == l.chstcr_pdid &&
           r.chstcr_pdpos == last_chstcr_pdpos + 1 && r.chstcr_oldst == l.chstcr_oldst &&
           r.chstcr_newst == l.chstcr_newst && r.chstcr_status == l.chstcr_status &&
           r.chstcr_owner == l.chstcr_owner;
}

// Here the logical disk has to match and the set number must be the next one.
bool continues(const evt_ldrstcr_t &r)
{
    const evt_ldrstcr_t &l = last_ldrstcr;
    return l.ldrstcr_ldid != NODSK && r.ldrstcr_ldid == l.ldrstcr_ldid &&
           r.ldrstcr_setnum == last_ldstrcr_setnum + 1 && r.ldrstcr_owner == l.ldrstcr_owner &&
           r.ldrstcr_oldst == l.ldrstcr_oldst && r.ldrstcr_newst == l.ldrstcr_newst &&
           r.ldrstcr_status == l.ldrstcr_status;
}

// Prints without clearing the pending run, so the caller must overwrite it or the line would
// appear twice.
void print_chstcr_run()
{
    const evt_chstcr_t &l = last_chstcr;
    if (l.chstcr_pdid == NODSK)
        return;
    const char *o = wextor_chstate_text(l.chstcr_oldst), *n = wextor_chstate_text(l.chstcr_newst);
    // A run of one names its logical disk and position; a longer one leaves them out, as they can
    // differ within the run.
    if (last_chstcr_pdpos == l.chstcr_pdpos)
        qor_print("evt_chstcr: ld %u ldch %u pd %u ch %u    oldst %s newst %s status 0x%02x (owner %d)\n",
                  l.chstcr_ldid, l.chstcr_ldpos, l.chstcr_pdid, l.chstcr_pdpos, o, n,
                  static_cast<unsigned>(l.chstcr_status), l.chstcr_owner);
    else
        qor_print(
            "evt_chstcr:                    pd %u ch %u - %u oldst %s newst %s status 0x%02x (owner %d)\n",
            l.chstcr_pdid, l.chstcr_pdpos, last_chstcr_pdpos, o, n, static_cast<unsigned>(l.chstcr_status),
            l.chstcr_owner);
}

void print_ldrstcr_run()
{
    const evt_ldrstcr_t &l = last_ldrstcr;
    if (l.ldrstcr_ldid == NODSK)
        return;
    const char *o = wextor_rsstate_text(l.ldrstcr_oldst), *n = wextor_rsstate_text(l.ldrstcr_newst);
    // Sets 4 to 6 print as "4-6", a lone set 4 as "4".
    if (last_ldstrcr_setnum == l.ldrstcr_setnum)
        qor_print("wextor_evt_ldrstcr: ld %d set %u owner %d oldst %s newst %s status 0x%x\n",
                  static_cast<int>(l.ldrstcr_ldid), l.ldrstcr_setnum, l.ldrstcr_owner, o, n,
                  static_cast<unsigned>(l.ldrstcr_status));
    else
        qor_print("wextor_evt_ldrstcr: ld %d set %u-%u owner %d oldst %s newst %s status 0x%x\n",
                  static_cast<int>(l.ldrstcr_ldid), l.ldrstcr_setnum, last_ldstrcr_setnum, l.ldrstcr_owner, o,
                  n, static_cast<unsigned>(l.ldrstcr_status));
}

// A state missing from the table becomes "unknown", so the result can always go to a %s.
const char *or_unknown(const char *s)
{
    return s != nullptr ? s : "unknown";
}

} // namespace

extern "C" {

const char *wextor_chstate_text(uint32_t state)
{
    return or_unknown(findtext(chio_state_xlat, state));
}

const char *wextor_rsstate_text(uint32_t state)
{
    return or_unknown(findtext(rset_state_xlat, state));
}

// Chunklets 10, 11 and 12 with equal fields print nothing yet; a following 20 prints "10 - 12" and
// becomes the new pending run.
void print_chstcr(const evt_chstcr_t *req)
{
    if (continues(*req)) {
        last_chstcr_pdpos = req->chstcr_pdpos;
        return;
    }
    print_chstcr_run();
    // Copied whole because the event is freed at the end of its batch, while the line may be
    // printed later.
    last_chstcr = *req;
    last_chstcr_pdpos = req->chstcr_pdpos;
}

// Set runs are kept apart from chunklet runs, so mixed requests do not break each other's runs,
// but lines can come out in another order than the requests.
void print_ldrstcr(const evt_ldrstcr_t *req)
{
    if (continues(*req)) {
        last_ldstrcr_setnum = req->ldrstcr_setnum;
        return;
    }
    print_ldrstcr_run();
    last_ldrstcr = *req;
    last_ldstrcr_setnum = req->ldrstcr_setnum;
}

// The empty request continues no run, so the pending line is printed and the state is empty again;
// a second flush prints nothing. Handlers call this before some of their own messages so that the
// request's line comes first.
void flush_evt_prints(void)
{
    print_chstcr(&chstcr_empty);
    print_ldrstcr(&ldrstcr_empty);
}

} // extern "C"
