/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The storage module's records and helpers as the hot-patch module uses them,
 * shared by the stand-in storage module (qorstub), the patch (Quarnel) and its
 * in-guest test (qortest). The layouts are this tree's own model: only the
 * fields that the replacements read or write are present.
 *
 * QOR_PATCH_ROWS is the one list of the 25 redirected functions, in table
 * order: row, C identifier (dots written as "__"), symbol name, result type
 * and arguments.
 */
#ifndef QOR_KMOD_IFACE_H
#define QOR_KMOD_IFACE_H

#include <linux/types.h>
#include <linux/mutex.h>
#include <linux/atomic.h>
#include <linux/string.h>

/* Page flags (cmp_flag). */
#define CMP_TAG_SET		0x0001
#define CMP_UNDER_IO		0x0100
#define CMP_NO_VALID_DIF	0x0400
#define CMP_ADM			0x0040
#define CMP_EXCP		0x0080
#define CMP_READING		0x0800

#define CMP_TYPE_DATA		0
#define CMP_TYPE_COMPR		6	/* compressed-cache page */

/* Page lock modes (cmp_lockmode), checked by vrfy_cmp_lock(). */
#define CMP_UNLOCKED		0
#define CMP_PRIVATE		1
#define CMP_EXCL		2
#define CMP_RENAME		3

#define DPG_OFFSET		0x1fULL
#define NODSK			(-2)
#define VT_INV			0
#define WHOLE_PAGE		0xFFFFFFFFU
#define WHOLE_PAGE_MASK(m)	((m) == WHOLE_PAGE)
#define COMPR_CACHEPG_UNDER_IO(p) (((p)->cmp_flag & CMP_UNDER_IO) != 0)

/* Volume ids: the high 16 bits name the family. */
#define VV_FAMILY_MASK		0xFFFF000000000000ULL
#define VV_BASE_LOW48		0x3FFFFFFFEULL
#define VV_BASE_LOW32		0xFFFFFFFEU
#define VV_1ST_WSS_BID		4

/* Operation words of cmp_invalid_vid: kind in bits 0-3, reason in bits 4-11. */
#define VVOL_OP_KIND(op)	((op) & 0xF)
#define VVOL_OP_REASON(op)	((op) & 0xFF0)
#define VVOL_VCREATE		0x10
#define VVOL_VDELETE		0x20
#define VVOL_VDELETE_GC		0xC0

/* Volume header flags (vv_flags). */
#define VV_NO_META		0x0001
#define VV_PREDEF		0x0002
#define VV_NOFLUSH		0x0004
#define VV_MASTER		0x0008
#define VV_IS_NO_META(h)	(((h)->vv_flags & VV_NO_META) != 0)
#define VV_MASTER_LOCAL(h)	(((h)->vv_flags & VV_MASTER) != 0)
#define VVDEF_PFREC		0x0001
#define VVDEF_TPVV		0x0002
#define IS_TPVV_TYPE(t)		((t) == 1 || (t) == 2)

/* Flash-cache policy and admission kinds (cmp_copy_to_fcache_check). */
#define FC_META			0x01
#define FC_USER			0x02
#define FC_SNAP			0x04
#define FC_LGREAD		0x08
#define FC_LGWRITE		0x10
#define FC_RA			0x20
#define FC_SEQWR		0x40

#define FMP_TICKSEL		0x01	/* which tick of the system volume table */

/* Admin-space bitmaps. */
#define ADM_BMAP_MAGIC		0xFF5555FFU
#define ADM_BMAP_SEQ_OFF	44
#define ADM_BMAP_COPY_OFF	4096
#define ADM_DIF_BLOCK		520	/* a data block with its integrity field */
#define BMAP_NEW_ALLOC		2
#define ADM_EIO_CORRUPT		(-86)
#define ADM_PGIN_TRIES		10
#define ADM_NSABMP		5	/* snapshot bitmaps, free reasons 49-53 */
#define ADM_FREE_REASON0	49

/* Cache model sizes. */
#define QOR_NBANKS		2
#define QOR_NLRU		4
#define QOR_NVV			16
#define QOR_NLD			16
#define QOR_NCMP		64
#define QOR_NFMP		16

/* Counted work that the model does not perform (qor_stub_work kinds). */
enum qor_work {
	QW_DIF, QW_CKSUM, QW_HASHIN, QW_HASHOUT, QW_REPLICATE, QW_QUEUE,
	QW_LD_IO, QW_DECOMPRESS, QW_COPY, QW_GC, QW_RECYCLE, QW_REMAP,
	QW_ADM_WRITE, QW_ADM_FREE, QW_INVAL_ALL, QW_INVAL_PAGE, QW_LRU_SET,
	QW_NKINDS
};

struct qor_lock {
	struct mutex	ql_mutex;
	int		ql_held;
	unsigned int	ql_nacq;
};

/* A doubly-linked list link; a detached link points at itself. */
struct cmp_dl {
	struct cmp_dl	*dl_next;
	struct cmp_dl	*dl_prev;
};

/* One LRU list head: 72 bytes each. */
struct lru_hdr {
	struct cmp_dl	lh_list;
	u64		lh_count;
	u8		lh_pad[48];
};

struct cmp_bank {
	struct lru_hdr	lru_dirty_hdrs[QOR_NLRU];
	struct lru_hdr	lru_clean_hdrs[QOR_NLRU];
};

struct pm_bank {
	struct lru_hdr	lru_pmem_dirty[QOR_NLRU];
	struct lru_hdr	lru_pmem_clean[QOR_NLRU];
};

struct qor_vtag {
	u64		vtag_nvid;
	u64		vtag_ovid;
	u64		vtag_va;
	struct qor_vtag	*vtag_nxt;
};
#define CMP_BAD_VTAGP	((struct qor_vtag *)1)

struct vtte {
	int		vt_type;
	u64		vt_off;
};

struct compr_cow_info {
	struct vtte	cci_vtte[2];
};
#define COMPR_CCI_VTTE(c, v)	(&(c)->cmp_compr_cow_info->cci_vtte[(v) & 1])

/* A cache-memory page. */
struct cmp {
	u16		cmp_flag;
	u8		cmp_type;
	u8		cmp_lockmode;
	u32		cmp_dmsk;
	u32		cmp_vmsk;
	int		cmp_bid;
	struct qor_vtag	cmp_vtag;
	struct lru_hdr	*cmp_lru;
	int		cmp_lid;
	s64		cmp_loff;
	u64		cmp_ldtick;
	int		cmp_lid2;
	s64		cmp_loff2;
	u64		cmp_ldtick2;
	u64		cmp_start_tick;		/* the stamp */
	char		cmp_state[4];
	int		cmp_dcow_op;
	void		*cmp_dcow;
	void		*cmp_cow;
	void		*cmp_dcow_dhdr;
	struct cmp	*cmp_buddy;
	int		cmp_flush_flag;
	void		*cmp_flush_cv;
	void		*cmp_rcpy_rev;
	void		*cmp_dd_info;
	int		cmp_dd_busy;
	struct compr_cow_info *cmp_compr_cow_info;
	void		*cmp_compr_info;
	struct cmp	*cmp_rcmp;
	struct cmp	*cmp_shadow;
	struct cmp_dl	cmp_vv_dl;		/* on its volume family's list */
	struct cmp_dl	cmp_vv_dl_f;
	int		cmp_inuse;
};
#define DCOW_NONE	0

struct bmtoc {
	int		bmtoc_bid;
	s64		bmtoc_off;
	u64		bmtoc_tick;
	int		bmtoc_npages;
};

struct adm_l1sum {
	int		ml_flushing;
	int		ml_seqid;
	int		ml_write_rc;		/* model: result of the next write */
};
#define MBMAP_IS_FLUSHING(m)	((m)->ml_flushing != 0)

struct adm_owner {
	int		admo_state;
	int		admo_seqid;
};

struct adm_bmap {
	const u8	*ab_data;
	int		ab_users;
};

struct vv_hdr {
	u64		vv_vid;
	u64		vv_start_tick;
	int		vv_inuse;
	u32		vv_flags;
	int		vv_fam_ok;		/* family state allows bitmap use */
	int		vv_dewr;
	int		vv_bid;
	int		vv_svt;			/* its entry of sys_vvt */
	struct cmp_dl	vv_fam_cmps;		/* the family's pages */
	struct qor_lock	vv_bmutex;
	struct qor_lock	vv_adm_mutex;
	struct adm_l1sum *vv_l1summap;
	const u8	*vv_cur_bmap;
	struct bmtoc	vv_sabmp[ADM_NSABMP];
	void		*vv_summap;
};

struct sys_vvt_ent {
	u64		svt_tick[2];
};

struct fmp {
	int		fmp_inuse;
	int		fmp_ld;
	u64		fmp_va;
	u64		fmp_owner_tick;
	u64		fmp_tick;
	u64		fmp_vid;
	u8		fmp_flag;
	int		fmp_mid;
	u64		fmp_off;
	int		fmp_lock_rc[2];		/* model: results of the next locks */
	u64		fmp_move_va;		/* model: its block after a busy lock */
	int		fmp_nlock;
	int		fmp_locked;
};

struct rcpy_rev {
	struct cmp	*rr_cmp;
	int		rr_inuse;
};

struct ldio {
	int		lio_id;
};

/* Arguments of fulldef_new_vol. */
struct fulldef_args {
	u64		vid;
	s64		szusr;
	u32		def_flag;
	int		tptype;
	struct vv_hdr	*r1vhdr;
	struct vv_hdr	*sdvhdr[2];
	int		nsd;
	void		*ul1ptp;
	void		*uhatstat;
};

/* Spare-part data. */
#define EVT_TIER_HW_REPLACEMENT	1
#define EVT_TIER_HW_CHECK	3
#define COMP_SW_PORT		3
#define COMP_HW_NODE		26
#define COMP_HW_CM_DIMM		69
#define COMP_HW_DIMMSLOT	70
#define QOR_PORT_NONE		0xFFFC
#define QOR_PORT_SLOT(id)	(((id) >> 3) & 0xF)
#define QOR_MODEL_LEN		32
#define QOR_DIMM_PART_LEN	19

struct evt {
	u8		evt_tier;
	int		evt_ncomp;
	int		evt_comp_type;
	int		evt_comp_id_given;
	u64		evt_comp_id;
};

struct evt_comp_info {
	int		ci_type;
	int		ci_id_given;
	u64		ci_id;
};

struct spn_entry {
	const char	*se_key;
	const char	*se_spn;
};

struct qors_inv {
	char		inv_part[32];
};

struct dimm_info {
	char		di_part[QOR_DIMM_PART_LEN];	/* blank-padded, unterminated */
	u8		di_id;
};

/* List helpers of the model. */
static inline void cmp_dl_init(struct cmp_dl *l)
{
	l->dl_next = l;
	l->dl_prev = l;
}

static inline int cmp_dl_empty(const struct cmp_dl *l)
{
	return l->dl_next == l;
}

static inline void cmp_dl_del(struct cmp_dl *e)
{
	e->dl_prev->dl_next = e->dl_next;
	e->dl_next->dl_prev = e->dl_prev;
	cmp_dl_init(e);
}

static inline void cmp_dl_add(struct cmp_dl *head, struct cmp_dl *e)
{
	e->dl_next = head->dl_next;
	e->dl_prev = head;
	head->dl_next->dl_prev = e;
	head->dl_next = e;
}

#define cmp_of_vv_dl(l)	container_of(l, struct cmp, cmp_vv_dl)

/* Whether a page's list head is one of the QOR_NLRU heads from first on. */
static inline int qor_lru_in(const struct lru_hdr *h, const struct lru_hdr *first)
{
	return h >= first && h < first + QOR_NLRU;
}

/* On a clean list: a clean head of a cache bank or of a persistent-memory bank. */
static inline int qor_on_clean_lru(const struct cmp *cmp, const struct cmp_bank *cb, const struct pm_bank *pb)
{
	int b;

	for (b = 0; b < QOR_NBANKS; b++)
		if (qor_lru_in(cmp->cmp_lru, cb[b].lru_clean_hdrs) || qor_lru_in(cmp->cmp_lru, pb[b].lru_pmem_clean))
			return 1;
	return 0;
}

/* On a write list: a dirty head of a cache bank. */
static inline int qor_on_write_lru(const struct cmp *cmp, const struct cmp_bank *cb)
{
	int b;

	for (b = 0; b < QOR_NBANKS; b++)
		if (qor_lru_in(cmp->cmp_lru, cb[b].lru_dirty_hdrs))
			return 1;
	return 0;
}

/* A destroyed page: anonymous, no disks, offsets -1, state "INVL", owner ticks cleared. */
static inline void qor_cmp_reset(struct cmp *cmp)
{
	memset(&cmp->cmp_vtag, 0, sizeof(cmp->cmp_vtag));
	cmp->cmp_vtag.vtag_nxt = CMP_BAD_VTAGP;
	cmp->cmp_flag = 0;
	cmp->cmp_lid = NODSK;
	cmp->cmp_lid2 = NODSK;
	cmp->cmp_loff = -1;
	cmp->cmp_loff2 = -1;
	memcpy(cmp->cmp_state, "INVL", sizeof(cmp->cmp_state));
	cmp->cmp_ldtick = 0;
	cmp->cmp_ldtick2 = 0;
}

/*
 * The redirected functions in table order. Row 7's name can be hidden so that
 * a stand-in lacking it can be built.
 */
#ifdef QORSTUB_HIDE7
#define QOR_ROW7_SYM	"compr_cachepg_hashin_hidden"
#else
#define QOR_ROW7_SYM	"compr_cachepg_hashin"
#endif

#define QOR_PATCH_ROWS(X) \
	X(0, compr_finalize_compressed_page__isra__6, "compr_finalize_compressed_page.isra.6", \
	  int, (struct cmp *first_cmp, struct cmp *cpg, int cci_version)) \
	X(1, compr_read_hashed_page, "compr_read_hashed_page", \
	  int, (struct cmp *cmp, struct cmp *tcmp)) \
	X(2, compr_redup_dirty_compr_page, "compr_redup_dirty_compr_page", \
	  int, (struct cmp *cmp, struct cmp *compr_pg)) \
	X(3, compr_finalize_refit_compr_page, "compr_finalize_refit_compr_page", \
	  int, (struct cmp *ocmp, struct cmp *cmp, struct cmp *compr_pg)) \
	X(4, compr_flush_updated, "compr_flush_updated", \
	  int, (struct cmp *src, struct cmp *ncmp, int gc)) \
	X(5, compr_cm2pm_copy, "compr_cm2pm_copy", \
	  int, (struct cmp **src, struct cmp **dst, int n)) \
	X(6, compr_new_compr_pg, "compr_new_compr_pg", \
	  struct cmp *, (struct cmp *cmp)) \
	X(7, compr_cachepg_hashin, QOR_ROW7_SYM, \
	  struct cmp *, (struct cmp *cmp, int replace)) \
	X(8, add_compr_cmp_to_ldio_work, "add_compr_cmp_to_ldio_work", \
	  int, (struct cmp *cmp, struct ldio *io)) \
	X(9, get_comp_spn, "get_comp_spn", \
	  void, (struct evt *evt, char *result, int length)) \
	X(10, adm_check_bmap_ret, "adm_check_bmap_ret", \
	  int, (struct vv_hdr *vhdr, struct adm_bmap *bm)) \
	X(11, adm_do_undo_l1sum__isra__21, "adm_do_undo_l1sum.isra.21", \
	  int, (struct vv_hdr *vadm, struct adm_l1sum *ml1sum, struct bmtoc *l1toc, int new_seqid)) \
	X(12, adm_pgin_NEW_ALLOC_bmap, "adm_pgin_NEW_ALLOC_bmap", \
	  int, (struct vv_hdr *vhdr, struct adm_owner *powner, int seqid)) \
	X(13, cmp_copy_to_fcache_check, "cmp_copy_to_fcache_check", \
	  int, (struct cmp *cmp, u32 kind)) \
	X(14, vrfy_cmp_ticks, "vrfy_cmp_ticks", \
	  int, (struct cmp *cmp)) \
	X(15, cmp_do_destroy, "cmp_do_destroy", \
	  void, (struct cmp *cmp)) \
	X(16, cmp_ro_cow_tag, "cmp_ro_cow_tag", \
	  int, (struct cmp *cmp, struct cmp *ncmp, u64 cvid)) \
	X(17, cmp_set_tag, "cmp_set_tag", \
	  void, (struct cmp *cmp, struct vv_hdr *nhdr, struct vv_hdr *ohdr, u64 va, u16 flags)) \
	X(18, cmp_invalid_vid, "cmp_invalid_vid", \
	  void, (u64 vid, u32 op)) \
	X(19, cmp_new_rev_cmp, "cmp_new_rev_cmp", \
	  struct cmp *, (struct cmp *cmp, struct rcpy_rev *rev, int wait)) \
	X(20, cmp_rcpy_new_rec_rev, "cmp_rcpy_new_rec_rev", \
	  struct rcpy_rev *, (struct cmp *cmp, int wait)) \
	X(21, cmp_is_flushable, "cmp_is_flushable", \
	  int, (struct cmp *cmp)) \
	X(22, fmp_exist, "fmp_exist", \
	  struct fmp *, (struct cmp *cmp, int ld, u64 va, int lockmode)) \
	X(23, fulldef_new_vol, "fulldef_new_vol", \
	  struct vv_hdr *, (struct vv_hdr *usrvhdr, struct fulldef_args *a)) \
	X(24, vvol_reset_sabmp_sd, "vvol_reset_sabmp_sd", \
	  void, (struct vv_hdr *vhdr, int bid))

#define QOR_NROWS 25

/*
 * The storage module's helpers and variables that the replacements use, bound
 * by name at load: QOR_FN(result, name, arguments), QOR_VAR(type, name) for a
 * variable, QOR_ARR(type, name, count) for a table.
 */
#define QOR_STORAGE_SYMS(QOR_FN, QOR_VAR, QOR_ARR) \
	QOR_FN(void, qor_print, (const char *fmt, ...)) \
	QOR_FN(void, qor_print_no_evt, (const char *fmt, ...)) \
	QOR_FN(void, qor_panic, (const char *fmt, ...)) \
	QOR_FN(void, qor_lock_enter, (struct qor_lock *l)) \
	QOR_FN(void, qor_lock_exit, (struct qor_lock *l)) \
	QOR_FN(void, qor_stub_work, (int kind)) \
	QOR_FN(int, qor_fi_check, (int point)) \
	QOR_FN(void, qor_sleep_ms, (int ms)) \
	QOR_FN(u64, qor_sftick, (void)) \
	QOR_FN(u64, qor_get_cputick, (void)) \
	QOR_FN(struct vv_hdr *, vid2vhdr, (u64 vid)) \
	QOR_FN(struct vv_hdr *, vv_alloc, (u64 vid)) \
	QOR_FN(struct vv_hdr *, vvol_create_fail, (struct vv_hdr *usrvhdr, u64 vid)) \
	QOR_FN(int, vvol_fam_is_predef, (struct vv_hdr *vhdr)) \
	QOR_FN(u64, ld_get_owner_tick, (int ld)) \
	QOR_FN(int, vrfy_cmp_lock, (struct cmp *cmp, int mode)) \
	QOR_FN(int, cmp_check_cmp_dl, (struct cmp_dl *dl)) \
	QOR_FN(struct cmp *, cmp_get_free, (int pmem)) \
	QOR_FN(struct cmp *, cmp_hash_in, (struct cmp *cmp)) \
	QOR_FN(void, cmp_hash_out, (struct cmp *cmp)) \
	QOR_FN(int, cmp_invalidate_list, (struct cmp_dl *list)) \
	QOR_FN(void *, compr_alloc_bmap_page, (void)) \
	QOR_FN(struct cmp *, compr_hash_find, (struct cmp *cmp)) \
	QOR_FN(void, compr_hash_insert, (struct cmp *cmp)) \
	QOR_FN(void, compr_hash_remove, (struct cmp *cmp)) \
	QOR_FN(u64, cmp_excp_lookup, (struct cmp *cmp)) \
	QOR_FN(int, compr_queue_waiter, (struct cmp *compr_page, struct ldio *io)) \
	QOR_FN(struct rcpy_rev *, rcpy_rev_alloc, (void)) \
	QOR_FN(struct fmp *, fmp_hash_find, (int ld, u64 va)) \
	QOR_FN(int, fmp_lock, (struct fmp *fmp, int stale, int mode)) \
	QOR_FN(void, fmp_unlock, (struct fmp *fmp)) \
	QOR_FN(void, fmp_lru_return, (struct fmp *fmp)) \
	QOR_FN(int, adm_read_bmap, (struct adm_owner *powner)) \
	QOR_FN(void, adm_raise_md_corrupt, (struct vv_hdr *vhdr)) \
	QOR_FN(void, adm_raise_pgin_fail, (struct vv_hdr *vhdr)) \
	QOR_FN(void, adm_free_pages, (struct bmtoc *ptoc, int reason)) \
	QOR_FN(int, is_solen, (void)) \
	QOR_FN(int, is_tamsin, (void)) \
	QOR_FN(int, is_jorvik, (void)) \
	QOR_FN(int, is_ferrin, (void)) \
	QOR_FN(int, qor_get_board_series, (void)) \
	QOR_FN(int, evt_get_component_info, (struct evt *evt, int idx, struct evt_comp_info *ci)) \
	QOR_FN(int, qors_report_inv, (u64 port_id, struct qors_inv *inv)) \
	QOR_FN(struct dimm_info *, qor_get_cm_dimm_info, (u8 id)) \
	QOR_FN(struct dimm_info *, qor_get_cpu_dimm_info, (u8 id)) \
	QOR_FN(void, get_comp_spn_table, (const struct spn_entry *table, const char *key, char *result, int length)) \
	QOR_ARR(struct cmp_bank, cmp_banks, QOR_NBANKS) \
	QOR_ARR(struct pm_bank, pm_banks, QOR_NBANKS) \
	QOR_ARR(struct sys_vvt_ent, sys_vvt, QOR_NVV) \
	QOR_VAR(struct qor_lock, vv_hash_lock) \
	QOR_VAR(struct qor_lock, cmp_tag_lock) \
	QOR_VAR(struct qor_lock, compr_hash_lock) \
	QOR_VAR(struct qor_lock, fmp_hash_lock) \
	QOR_VAR(struct lru_hdr, rcpy_lru) \
	QOR_VAR(int, fmp_verbose) \
	QOR_VAR(int, qor_dif_enabled) \
	QOR_VAR(int, qor_mynode) \
	QOR_VAR(u32, fcache_policy) \
	QOR_VAR(int, fcache_fill_pct) \
	QOR_VAR(int, fcache_fill_max) \
	QOR_VAR(atomic_t, compr_n_finalized) \
	QOR_VAR(atomic_t, n_adm_cmps) \
	QOR_VAR(atomic_t, n_excp_cmps) \
	QOR_ARR(const struct spn_entry, solen_node_spn_table, ) \
	QOR_ARR(const struct spn_entry, tamsin_node_spn_table, ) \
	QOR_ARR(const struct spn_entry, jorvik_node_spn_table, ) \
	QOR_ARR(const struct spn_entry, ferrin_node_spn_table, ) \
	QOR_ARR(const struct spn_entry, solen_hba_spn_table, ) \
	QOR_ARR(const struct spn_entry, tamsin_hba_spn_table, ) \
	QOR_ARR(const struct spn_entry, jorvik_hba_spn_table, ) \
	QOR_ARR(const struct spn_entry, ferrin_hba_spn_table, ) \
	QOR_ARR(const struct spn_entry, solen_dimm_spn_table, ) \
	QOR_ARR(const struct spn_entry, tamsin_dimm_spn_table, ) \
	QOR_ARR(const struct spn_entry, jorvik_dimm_spn_table, ) \
	QOR_ARR(const struct spn_entry, ferrin_dimm_spn_table, )

/*
 * The stand-in's own controls, used by the in-guest test only: the entry
 * bytes and call counts of the targets as loaded, the counted work, the last
 * panic and print, ticks, platform, fault points and the model's tables.
 */
#define QORSTUB_NBYTES		16
#define QORSTUB_TEXT_LEN	256
typedef u8 qorstub_rowbytes_t[QORSTUB_NBYTES];

#define QORSTUB_TEST_SYMS(QOR_FN, QOR_VAR, QOR_ARR) \
	QOR_ARR(qorstub_rowbytes_t, qorstub_orig_bytes, QOR_NROWS) \
	QOR_ARR(void *const, qorstub_rows, QOR_NROWS) \
	QOR_ARR(unsigned int, qorstub_orig_calls, QOR_NROWS) \
	QOR_ARR(unsigned int, qorstub_work, QW_NKINDS) \
	QOR_ARR(char, qorstub_panic_text, QORSTUB_TEXT_LEN) \
	QOR_VAR(int, qorstub_npanic) \
	QOR_ARR(char, qorstub_print_text, QORSTUB_TEXT_LEN) \
	QOR_VAR(int, qorstub_nprint) \
	QOR_VAR(u64, qorstub_sftick_now) \
	QOR_VAR(u64, qorstub_cputick) \
	QOR_VAR(int, qorstub_platform) \
	QOR_VAR(int, qorstub_board_series) \
	QOR_VAR(int, qorstub_inv_rc) \
	QOR_ARR(char, qorstub_inv_part, 32) \
	QOR_VAR(u64, qorstub_excp_vid) \
	QOR_VAR(int, qorstub_adm_read_fails) \
	QOR_VAR(int, qorstub_adm_read_rc) \
	QOR_VAR(int, qorstub_waiter_rc) \
	QOR_ARR(u64, ld_owner_ticks, QOR_NLD) \
	QOR_FN(void, qorstub_reset, (void)) \
	QOR_FN(int, qorstub_locks_held, (void)) \
	QOR_FN(void, qorstub_fi_set, (int point, int value)) \
	QOR_FN(void, vv_free, (struct vv_hdr *vhdr)) \
	QOR_FN(struct fmp *, qorstub_fmp_add, (int ld, u64 va)) \
	QOR_FN(void, qorstub_dimm_set, (int cpu, u8 id, const char *part))

/* Platforms of qorstub_platform. */
#define QORSTUB_PLAT_NONE	0
#define QORSTUB_PLAT_SOLEN	1
#define QORSTUB_PLAT_TAMSIN	2
#define QORSTUB_PLAT_JORVIK	3
#define QORSTUB_PLAT_FERRIN	4

#endif
