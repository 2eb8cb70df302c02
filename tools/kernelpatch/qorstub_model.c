// SPDX-License-Identifier: GPL-2.0
/*
 * The stand-in storage module: the patch magic, the model's tables (volumes,
 * pages, flash pages, LRU heads, logical-disk ticks, spare-part data) and the
 * helpers that the hot-patch module binds by name. Work that the model does
 * not perform is counted in qorstub_work; a panic records its text and returns
 * so that the in-guest test sees it.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include "qorstub.h"

// Keeps a small storage model in fixed static arrays, so nothing is allocated at run time. Slots
// are taken by a linear search for a clear in-use flag, and lookups return pointers into the
// arrays. Outcomes that a test steers, such as ticks, platform and return codes, are plain
// variables that the helpers hand back. Loading first runs qorstub_reset, because the list heads
// must point at themselves before use, and then saves the entry bytes of the row targets. A later
// qorstub_reset drops the volumes, pages and faults and makes earlier pointers stale.
int __QOR_PATCH_MAGIC = 1;
module_param_named(magic, __QOR_PATCH_MAGIC, int, 0444);
MODULE_PARM_DESC(magic, "patch magic the storage module reports");

qorstub_rowbytes_t qorstub_orig_bytes[QOR_NROWS];
unsigned int qorstub_orig_calls[QOR_NROWS];
unsigned int qorstub_work[QW_NKINDS];
char qorstub_panic_text[QORSTUB_TEXT_LEN];
int qorstub_npanic;
char qorstub_print_text[QORSTUB_TEXT_LEN];
int qorstub_nprint;
u64 qorstub_sftick_now;
u64 qorstub_cputick;
int qorstub_platform;
int qorstub_board_series;
int qorstub_inv_rc;
char qorstub_inv_part[32];
u64 qorstub_excp_vid;
int qorstub_adm_read_fails;
int qorstub_adm_read_rc;
int qorstub_waiter_rc;
u64 ld_owner_ticks[QOR_NLD];

struct cmp_bank cmp_banks[QOR_NBANKS];
struct pm_bank pm_banks[QOR_NBANKS];
struct sys_vvt_ent sys_vvt[QOR_NVV];
struct lru_hdr rcpy_lru;
int fmp_verbose;
int qor_dif_enabled;
int qor_mynode;
u32 fcache_policy;
int fcache_fill_pct;
int fcache_fill_max;
atomic_t compr_n_finalized;
atomic_t n_adm_cmps;
atomic_t n_excp_cmps;

// The global locks are ready at load and qorstub_reset leaves them alone; the two locks inside a
// volume header are set up by qs_vv_init instead.
#define QS_LOCK_INIT(l) { .ql_mutex = __MUTEX_INITIALIZER(l.ql_mutex) }
struct qor_lock vv_hash_lock = QS_LOCK_INIT(vv_hash_lock);
struct qor_lock cmp_tag_lock = QS_LOCK_INIT(cmp_tag_lock);
struct qor_lock compr_hash_lock = QS_LOCK_INIT(compr_hash_lock);
struct qor_lock fmp_hash_lock = QS_LOCK_INIT(fmp_hash_lock);

static struct vv_hdr qs_vvs[QOR_NVV];
static struct cmp qs_cmps[QOR_NCMP];
static struct fmp qs_fmps[QOR_NFMP];
static struct rcpy_rev qs_revs[4];
static struct cmp *qs_compr_hash[8];
static u8 qs_compr_bmap_page[64];

// A point of 0 marks a free slot, so real fault points must be nonzero.
struct qs_fault {
	int point;
	int value;
};
static struct qs_fault qs_faults[8];

static struct dimm_info qs_dimms[2][4];
static int qs_ndimms[2];

/* Spare-part tables: invented keys and numbers. */
#define QS_SPN_TABLES(plat, p) \
const struct spn_entry plat##_node_spn_table[] = { \
	{ "QA-" p "100", p "-NODE-100" }, { "QA-" p "200", p "-NODE-200" }, { NULL, NULL } }; \
const struct spn_entry plat##_hba_spn_table[] = { \
	{ "HBA-FC16", p "-HBA-FC16" }, { "HBA-SAS12", p "-HBA-SAS12" }, { NULL, NULL } }; \
const struct spn_entry plat##_dimm_spn_table[] = { \
	{ "MEM-16G-A", p "-DIMM-16G" }, { "MEM-32G-B", p "-DIMM-32G" }, { NULL, NULL } };
// The letter is a string literal joined to its neighbours: "S" gives the key QA-S100 with the
// number S-NODE-100. The adapter and memory keys are the same on all platforms, so the first
// letter of a result tells which table was used. The NULL key ends each table.
QS_SPN_TABLES(solen, "S")
QS_SPN_TABLES(tamsin, "T")
QS_SPN_TABLES(jorvik, "J")
QS_SPN_TABLES(ferrin, "F")

static __printf(2, 0) void qs_vrecord(char *buf, const char *fmt, va_list ap)
{
	vsnprintf(buf, QORSTUB_TEXT_LEN, fmt, ap);
}

static __printf(1, 0) void qs_vprint(const char *fmt, va_list ap)
{
	qs_vrecord(qorstub_print_text, fmt, ap);
	qorstub_nprint++;
	// The text goes through "%s" because a recorded message may itself hold percent signs.
	printk("%s", qorstub_print_text);
}

void qor_print(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	qs_vprint(fmt, ap);
	va_end(ap);
}

void qor_print_no_evt(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	qs_vprint(fmt, ap);
	va_end(ap);
}

// Control returns to the caller, which must leave its own path afterwards. The buffer holds the
// latest text only, while qorstub_npanic counts the calls.
void qor_panic(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	qs_vrecord(qorstub_panic_text, fmt, ap);
	va_end(ap);
	qorstub_npanic++;
	printk("qorstub: panic: %s\n", qorstub_panic_text);
}

void qor_lock_enter(struct qor_lock *l)
{
	mutex_lock(&l->ql_mutex);
	l->ql_held = 1;
	l->ql_nacq++;
}

void qor_lock_exit(struct qor_lock *l)
{
	// Cleared while the mutex is still held; after the unlock it could overwrite the 1 that the
	// next holder has just set.
	l->ql_held = 0;
	mutex_unlock(&l->ql_mutex);
}

void qor_stub_work(int kind)
{
	if (kind >= 0 && kind < QW_NKINDS)
		qorstub_work[kind]++;
}

int qor_fi_check(int point)
{
	int i;

	for (i = 0; i < ARRAY_SIZE(qs_faults); i++)
		if (qs_faults[i].point == point)
			return qs_faults[i].value;
	return 0;
}

// One pass looks for the point and remembers the first free slot, so setting a known point changes
// its value and adds no second entry. With all eight slots taken, a new point is ignored.
void qorstub_fi_set(int point, int value)
{
	int i, free = -1;

	for (i = 0; i < ARRAY_SIZE(qs_faults); i++) {
		if (qs_faults[i].point == point) {
			qs_faults[i].value = value;
			return;
		}
		if (free < 0 && qs_faults[i].point == 0)
			free = i;
	}
	if (free >= 0) {
		qs_faults[free].point = point;
		qs_faults[free].value = value;
	}
}

void qor_sleep_ms(int ms)
{
	/* The model does not wait between page-in tries. */
}

u64 qor_sftick(void)
{
	return qorstub_sftick_now;
}

u64 qor_get_cputick(void)
{
	return qorstub_cputick;
}

static void qs_vv_init(struct vv_hdr *h, u64 vid)
{
	memset(h, 0, sizeof(*h));
	h->vv_vid = vid;
	h->vv_inuse = 1;
	h->vv_fam_ok = 1;
	// The header's index in qs_vvs doubles as its index in sys_vvt, as both have QOR_NVV entries:
	// the fourth header gets 3. So h must lie inside qs_vvs.
	h->vv_svt = (int)(h - qs_vvs);
	cmp_dl_init(&h->vv_fam_cmps);
	mutex_init(&h->vv_bmutex.ql_mutex);
	mutex_init(&h->vv_adm_mutex.ql_mutex);
}

struct vv_hdr *vid2vhdr(u64 vid)
{
	int i;

	// The in-use test matters because a freed header keeps its old id until the slot is taken
	// again.
	for (i = 0; i < QOR_NVV; i++)
		if (qs_vvs[i].vv_inuse && qs_vvs[i].vv_vid == vid)
			return &qs_vvs[i];
	return NULL;
}

// NULL means either that the id is already in use or that all 16 headers are taken; the caller
// cannot tell which.
struct vv_hdr *vv_alloc(u64 vid)
{
	int i;

	if (vid2vhdr(vid))
		return NULL;
	for (i = 0; i < QOR_NVV; i++) {
		if (!qs_vvs[i].vv_inuse) {
			qs_vv_init(&qs_vvs[i], vid);
			return &qs_vvs[i];
		}
	}
	return NULL;
}

void vv_free(struct vv_hdr *vhdr)
{
	if (vhdr)
		vhdr->vv_inuse = 0;
}

// An unknown id is fine, since vv_free accepts the NULL that the lookup then gives. The release is
// counted either way.
struct vv_hdr *vvol_create_fail(struct vv_hdr *usrvhdr, u64 vid)
{
	vv_free(vid2vhdr(vid));
	qor_stub_work(QW_ADM_FREE);
	return NULL;
}

int vvol_fam_is_predef(struct vv_hdr *vhdr)
{
	return vhdr && (vhdr->vv_flags & VV_PREDEF);
}

u64 ld_get_owner_tick(int ld)
{
	if (ld < 0 || ld >= QOR_NLD)
		return 0;
	return ld_owner_ticks[ld];
}

int vrfy_cmp_lock(struct cmp *cmp, int mode)
{
	return cmp->cmp_lockmode == mode;
}

int cmp_check_cmp_dl(struct cmp_dl *dl)
{
	// Both links are checked, so a link detached on one side only fails, though cmp_dl_empty would
	// look just at dl_next.
	return dl->dl_next == dl && dl->dl_prev == dl;
}

static void qs_cmp_init(struct cmp *c)
{
	memset(c, 0, sizeof(*c));
	c->cmp_inuse = 1;
	c->cmp_lid = NODSK;
	c->cmp_lid2 = NODSK;
	c->cmp_loff = -1;
	c->cmp_loff2 = -1;
	c->cmp_vtag.vtag_nxt = CMP_BAD_VTAGP;
	// Self-links let cmp_dl_del run on a page that is on no list; with zeroed links it would
	// follow NULL pointers.
	cmp_dl_init(&c->cmp_vv_dl);
	cmp_dl_init(&c->cmp_vv_dl_f);
}

struct cmp *cmp_get_free(int pmem)
{
	int i;

	for (i = 0; i < QOR_NCMP; i++) {
		if (!qs_cmps[i].cmp_inuse) {
			qs_cmp_init(&qs_cmps[i]);
			return &qs_cmps[i];
		}
	}
	return NULL;
}

struct cmp *cmp_hash_in(struct cmp *cmp)
{
	qor_stub_work(QW_HASHIN);
	return cmp;
}

void cmp_hash_out(struct cmp *cmp)
{
	qor_stub_work(QW_HASHOUT);
}

int cmp_invalidate_list(struct cmp_dl *list)
{
	int n = 0;

	// cmp_dl_del relinks the head, so taking the first entry each time ends with an empty list.
	// Three pages return 3 and add 3 to QW_INVAL_PAGE.
	while (!cmp_dl_empty(list)) {
		cmp_dl_del(list->dl_next);
		qor_stub_work(QW_INVAL_PAGE);
		n++;
	}
	return n;
}

void *compr_alloc_bmap_page(void)
{
	return qor_fi_check(1) ? NULL : qs_compr_bmap_page;
}

static unsigned int qs_compr_slot(const struct cmp *cmp)
{
	// Disk 2 at offset 5 gives 67, slot 3. The cast to unsigned comes before the remainder, so a
	// page with NODSK and offset -1 gives -63, which becomes 4294967233 and slot 1, never a
	// negative index.
	return (unsigned int)(cmp->cmp_lid * 31 + cmp->cmp_loff) % ARRAY_SIZE(qs_compr_hash);
}

struct cmp *compr_hash_find(struct cmp *cmp)
{
	struct cmp *h = qs_compr_hash[qs_compr_slot(cmp)];

	// Different pages can share a slot, as disk 2 at offsets 5 and 13 do, so disk and offset are
	// both compared.
	if (h && h->cmp_lid == cmp->cmp_lid && h->cmp_loff == cmp->cmp_loff)
		return h;
	return NULL;
}

void compr_hash_insert(struct cmp *cmp)
{
	// A slot holds one page: an insert pushes out the previous one without notice.
	qs_compr_hash[qs_compr_slot(cmp)] = cmp;
	qor_stub_work(QW_HASHIN);
}

void compr_hash_remove(struct cmp *cmp)
{
	unsigned int slot = qs_compr_slot(cmp);

	// Only this very page is cleared, so removing one that was pushed out keeps its successor.
	// Remove a page before its disk or offset changes, or the wrong slot is searched.
	if (qs_compr_hash[slot] == cmp)
		qs_compr_hash[slot] = NULL;
	qor_stub_work(QW_HASHOUT);
}

u64 cmp_excp_lookup(struct cmp *cmp)
{
	return qorstub_excp_vid;
}

int compr_queue_waiter(struct cmp *compr_page, struct ldio *io)
{
	return qorstub_waiter_rc;
}

struct rcpy_rev *rcpy_rev_alloc(void)
{
	int i;

	for (i = 0; i < ARRAY_SIZE(qs_revs); i++) {
		if (!qs_revs[i].rr_inuse) {
			memset(&qs_revs[i], 0, sizeof(qs_revs[i]));
			qs_revs[i].rr_inuse = 1;
			return &qs_revs[i];
		}
	}
	return NULL;
}

struct fmp *fmp_hash_find(int ld, u64 va)
{
	int i;

	for (i = 0; i < QOR_NFMP; i++)
		if (qs_fmps[i].fmp_inuse && qs_fmps[i].fmp_ld == ld && qs_fmps[i].fmp_va == va)
			return &qs_fmps[i];
	return NULL;
}

struct fmp *qorstub_fmp_add(int ld, u64 va)
{
	int i;

	for (i = 0; i < QOR_NFMP; i++) {
		if (!qs_fmps[i].fmp_inuse) {
			memset(&qs_fmps[i], 0, sizeof(qs_fmps[i]));
			qs_fmps[i].fmp_inuse = 1;
			qs_fmps[i].fmp_ld = ld;
			qs_fmps[i].fmp_va = va;
			qs_fmps[i].fmp_mid = i;
			return &qs_fmps[i];
		}
	}
	return NULL;
}

int fmp_lock(struct fmp *fmp, int stale, int mode)
{
	// The first two calls on a flash page return the results preset in fmp_lock_rc, and later
	// calls return 0.
	int rc = fmp->fmp_nlock < ARRAY_SIZE(fmp->fmp_lock_rc) ? fmp->fmp_lock_rc[fmp->fmp_nlock] : 0;

	fmp->fmp_nlock++;
	// A result of -5 still takes the lock, but the page may now hold another block: with
	// fmp_move_va at 0x2000, fmp_va is 0x2000 on return. The caller must compare fmp_va again and
	// unlock.
	if (rc == -5 && fmp->fmp_move_va)
		fmp->fmp_va = fmp->fmp_move_va;
	if (rc == 0 || rc == -5)
		fmp->fmp_locked = 1;
	return rc;
}

void fmp_unlock(struct fmp *fmp)
{
	fmp->fmp_locked = 0;
}

void fmp_lru_return(struct fmp *fmp)
{
	fmp->fmp_locked = 0;
	qor_stub_work(QW_LRU_SET);
}

int adm_read_bmap(struct adm_owner *powner)
{
	// With qorstub_adm_read_fails at 2, two calls return qorstub_adm_read_rc and the third returns
	// 0.
	if (qorstub_adm_read_fails > 0) {
		qorstub_adm_read_fails--;
		return qorstub_adm_read_rc;
	}
	return 0;
}

void adm_raise_md_corrupt(struct vv_hdr *vhdr)
{
	qor_print("qorstub: metadata corruption raised for vid 0x%llx\n", vhdr->vv_vid);
}

void adm_raise_pgin_fail(struct vv_hdr *vhdr)
{
	qor_print("qorstub: page-in failure raised for vid 0x%llx\n", vhdr->vv_vid);
}

void adm_free_pages(struct bmtoc *ptoc, int reason)
{
	ptoc->bmtoc_npages = 0;
	qor_stub_work(QW_ADM_FREE);
}

int is_solen(void)
{
	return qorstub_platform == QORSTUB_PLAT_SOLEN;
}

int is_tamsin(void)
{
	return qorstub_platform == QORSTUB_PLAT_TAMSIN;
}

int is_jorvik(void)
{
	return qorstub_platform == QORSTUB_PLAT_JORVIK;
}

int is_ferrin(void)
{
	return qorstub_platform == QORSTUB_PLAT_FERRIN;
}

int qor_get_board_series(void)
{
	return qorstub_board_series;
}

int evt_get_component_info(struct evt *evt, int idx, struct evt_comp_info *ci)
{
	// Each index below evt_ncomp yields the same component; from evt_ncomp on, ci is left
	// unwritten.
	if (idx >= evt->evt_ncomp)
		return -1;
	ci->ci_type = evt->evt_comp_type;
	ci->ci_id_given = evt->evt_comp_id_given;
	ci->ci_id = evt->evt_comp_id;
	return 0;
}

int qors_report_inv(u64 port_id, struct qors_inv *inv)
{
	if (qorstub_inv_rc)
		return qorstub_inv_rc;
	strscpy(inv->inv_part, qorstub_inv_part, sizeof(inv->inv_part));
	return 0;
}

static struct dimm_info *qs_dimm_find(int cpu, u8 id)
{
	int i;

	for (i = 0; i < qs_ndimms[cpu]; i++)
		if (qs_dimms[cpu][i].di_id == id)
			return &qs_dimms[cpu][i];
	return NULL;
}

struct dimm_info *qor_get_cm_dimm_info(u8 id)
{
	return qs_dimm_find(0, id);
}

struct dimm_info *qor_get_cpu_dimm_info(u8 id)
{
	return qs_dimm_find(1, id);
}

/* Adds a memory module: its part number blank-padded to 19 characters. */
void qorstub_dimm_set(int cpu, u8 id, const char *part)
{
	struct dimm_info *d;
	size_t n = strnlen(part, QOR_DIMM_PART_LEN);

	if (cpu < 0 || cpu > 1 || qs_ndimms[cpu] >= ARRAY_SIZE(qs_dimms[0]))
		return;
	d = &qs_dimms[cpu][qs_ndimms[cpu]++];
	// MEM-16G-A fills 9 bytes and leaves 10 blanks with no terminator. A reader must bound and
	// trim it before get_comp_spn_table, which compares whole keys.
	memset(d->di_part, ' ', sizeof(d->di_part));
	memcpy(d->di_part, part, n);
	d->di_id = id;
}

// Without a match result is left as it was, so the caller sets its default first. A longer number
// is cut to fit length.
void get_comp_spn_table(const struct spn_entry *table, const char *key, char *result, int length)
{
	for (; table->se_key; table++) {
		if (strcmp(table->se_key, key) == 0) {
			if (length > 0)
				strscpy(result, table->se_spn, length);
			return;
		}
	}
}

// Returns 0 once every global and volume lock is released. The flags are read without locking, so
// the count is exact only while no other thread uses the model.
int qorstub_locks_held(void)
{
	static struct qor_lock *const globals[] = {
		&vv_hash_lock, &cmp_tag_lock, &compr_hash_lock, &fmp_hash_lock,
	};
	int i, n = 0;

	for (i = 0; i < ARRAY_SIZE(globals); i++)
		n += globals[i]->ql_held;
	for (i = 0; i < QOR_NVV; i++)
		n += qs_vvs[i].vv_bmutex.ql_held + qs_vvs[i].vv_adm_mutex.ql_held;
	return n;
}

void qorstub_reset(void)
{
	int b, i;

	for (i = 0; i < QOR_NVV; i++) {
		// Free headers also get valid locks and an empty family list. No volume lock may be held
		// here, because mutex_init starts each one afresh.
		qs_vv_init(&qs_vvs[i], 0);
		qs_vvs[i].vv_inuse = 0;
	}
	memset(qs_cmps, 0, sizeof(qs_cmps));
	memset(qs_fmps, 0, sizeof(qs_fmps));
	memset(qs_revs, 0, sizeof(qs_revs));
	memset(qs_compr_hash, 0, sizeof(qs_compr_hash));
	memset(qs_faults, 0, sizeof(qs_faults));
	// Clearing the counts is enough: entries past a count are not searched, and qorstub_dimm_set
	// overwrites them whole.
	memset(qs_ndimms, 0, sizeof(qs_ndimms));
	memset(sys_vvt, 0, sizeof(sys_vvt));
	memset(ld_owner_ticks, 0, sizeof(ld_owner_ticks));
	memset(qorstub_work, 0, sizeof(qorstub_work));
	for (b = 0; b < QOR_NBANKS; b++) {
		for (i = 0; i < QOR_NLRU; i++) {
			cmp_dl_init(&cmp_banks[b].lru_dirty_hdrs[i].lh_list);
			cmp_dl_init(&cmp_banks[b].lru_clean_hdrs[i].lh_list);
			cmp_dl_init(&pm_banks[b].lru_pmem_dirty[i].lh_list);
			cmp_dl_init(&pm_banks[b].lru_pmem_clean[i].lh_list);
		}
	}
	cmp_dl_init(&rcpy_lru.lh_list);
	qorstub_npanic = 0;
	qorstub_nprint = 0;
	qorstub_panic_text[0] = 0;
	qorstub_print_text[0] = 0;
	qorstub_sftick_now = 0;
	qorstub_cputick = 0;
	qorstub_platform = QORSTUB_PLAT_NONE;
	qorstub_board_series = 0;
	qorstub_inv_rc = 0;
	qorstub_inv_part[0] = 0;
	qorstub_excp_vid = 0;
	qorstub_adm_read_fails = 0;
	qorstub_adm_read_rc = 0;
	qorstub_waiter_rc = 0;
	fmp_verbose = 0;
	qor_dif_enabled = 0;
	fcache_policy = 0;
	fcache_fill_pct = 0;
	fcache_fill_max = 100;
	atomic_set(&compr_n_finalized, 0);
	atomic_set(&n_adm_cmps, 0);
	atomic_set(&n_excp_cmps, 0);
}

void qorstub_tag(struct cmp *cmp, u64 nvid, u64 ovid, u64 va)
{
	cmp->cmp_vtag.vtag_nvid = nvid;
	cmp->cmp_vtag.vtag_ovid = ovid;
	cmp->cmp_vtag.vtag_va = va;
	cmp->cmp_flag |= CMP_TAG_SET;
}

int qorstub_on_clean_lru(const struct cmp *cmp)
{
	return qor_on_clean_lru(cmp, cmp_banks, pm_banks);
}

// Decided by the address in cmp_lru, not by walking a list. Dirty heads of the persistent-memory
// banks do not count.
int qorstub_on_dirty_lru(const struct cmp *cmp)
{
	return qor_on_write_lru(cmp, cmp_banks);
}

static int __init qorstub_init(void)
{
	int i;

	// Two 8-byte links, an 8-byte count and 48 bytes of padding make 72 on a 64-bit build; another
	// size stops the build.
	BUILD_BUG_ON(sizeof(struct lru_hdr) != 72);
	qorstub_reset();
	// Copied at load, while the entries are still unredirected; a later copy could hold a patched
	// entry.
	for (i = 0; i < QOR_NROWS; i++)
		memcpy(qorstub_orig_bytes[i], qorstub_rows[i], QORSTUB_NBYTES);
	printk("qorstub: storage stand-in loaded, magic %d\n", __QOR_PATCH_MAGIC);
	return 0;
}

// Nothing was allocated, so there is nothing to release, but a module without an exit function
// could not be unloaded.
static void __exit qorstub_exit(void)
{
}

module_init(qorstub_init);
module_exit(qorstub_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("stand-in storage module for the hot-patch module");
