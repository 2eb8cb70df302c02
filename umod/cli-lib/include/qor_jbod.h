/*
 * Drive enclosures: the kind of an enclosure (jb_type_e, as the storage
 * kernel module numbers it), the kind from a product id, each kind's
 * fixed shape (jb_config), names and the texts of enclosure states, and
 * how many enclosures one chain may hold on this system, with the touch
 * files that override the limit.
 *
 * A kind indexes jb_config by its low 16 bits; a kind of JB_LAST or above
 * is treated as JB_UNKNOWN.  Every text table ends with a row of code -1
 * whose text serves every code the table lacks.
 *
 * The kind of an enclosure record (jbod_t, qor_mcall_spn.h) is its
 * jb_type; that of the kernel's cage state record (jstate_t, below) comes
 * from the product id the cage reports.
 */
#ifndef QOR_JBOD_H
#define QOR_JBOD_H

#include <stddef.h>
#include "qor_textxlat.h"

#ifdef __cplusplus
extern "C" {
#define QOR_JBOD_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QOR_JBOD_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define JBOD_MAX_DAISY_SAS_FILE "/var/opt/qor/touchfiles/max_daisy_sas"
#define JBOD_MAX_DAISY_FC_FILE  "/var/opt/qor/touchfiles/max_daisy_fc"

typedef enum jb_type {
    JB_UNKNOWN = 0,
    JB_JBOD = 1,
    JB_KBOD = 2,
    JB_LBOD = 3,
    JB_KX3 = 4,
    JB_MBOD = 5,
    JB_EBOD = 6,
    JB_EBOD_SFF = 7,
    JB_EBOD_ZERATH = 8,
    JB_QUINDLE_LFF = 9,
    JB_QUINDLE_SFF = 10,
    JB_TOVASH_LFF = 11,
    JB_TOVASH_SFF = 12,
    JB_ZERATHMLK_LFF = 13,
    JB_ZERATHMLK_SFF = 14,
    JB_ZERATHMLK = 15,
    JB_PELLAR_LFF = 16,
    JB_PELLAR_SFF = 17,
    JB_TOVASH_VELD_LFF = 18,
    JB_TOVASH_VELD_SFF = 19,
    JB_RBOD = 20,
    JB_FAKE = 21,
    JB_SKELLIN = 22,
    JB_LAST = 23
} jb_type_e;

typedef struct jb_config {
    int sleds;    /* drive sleds */
    int disks;    /* disks per sled */
    int psnum;    /* power supplies */
    int fcals;    /* loops */
    int fcal_sfp; /* SFPs per loop card */
} jb_config_t;

extern const jb_config_t jb_config[JB_LAST];

#define JS_PROD_ID_LEN 17

/* The storage kernel module's cage state record, as far as this system
 * reads it: the product id the cage reports, JS_PROD_ID_LEN characters
 * with no terminator when it fills the field.  Mirrored in the stand-in's
 * qorsim/spn.h. */
typedef struct jstate {
    char js_prod_id[JS_PROD_ID_LEN];
} jstate_t;

QOR_JBOD_STATIC_ASSERT(sizeof(jstate_t) == 17, "jstate_t size");
QOR_JBOD_STATIC_ASSERT(offsetof(jstate_t, js_prod_id) == 0, "js_prod_id");

struct jbod;

extern const textxlat_t jbod_type_xlat[];          /* model names */
extern const textxlat_t jbod_type_xlat_internal[]; /* internal names */
extern const textxlat_t jbod_formfactor_xlat[];
extern const textxlat_t jb_evtstate_table[]; /* event state bits */
extern const textxlat_t jb_state_table[];
extern const textxlat_t ps_table[];
extern const textxlat_t dsb_table[];
extern const textxlat_t dsb_sidetable[];
extern const textxlat_t yes_or_no_table[];
extern const textxlat_t led_state_table[];
extern const textxlat_t hd_led_table[];
extern const textxlat_t sys_led_table[];
extern const textxlat_t lbod_lm87_table[];
extern const textxlat_t jbod_ps_sensor_table[];

int jbod_prod_id_to_type(const char *prod_id);
/* A kind's loops, SFPs per loop card and power supplies; kind 0: 2, 4, 4. */
int jbtype_get_fcalnum(int type);
int jbtype_get_sfpnum(int type);
int jbtype_get_psnum(int type);
/* A kind's sleds and disks per sled (each output optional); kind 0: 35, 4. */
void jbtype_sleddisk(int type, int *sleds, int *disks);
/* The same three counts for an enclosure record, by its jb_type. */
int jbod_get_fcalnum(const struct jbod *jbod);
int jbod_get_sfpnum(const struct jbod *jbod);
int jbod_get_psnum(const struct jbod *jbod);
/* The kind of an enclosure record (its jb_type) or of a cage state record
 * (its product id), with the kind's sleds and disks (each optional). */
int jbod_cage_type(const struct jbod *jbod, int *sleds, int *disks);
int jstate_cage_type(const jstate_t *jstate, int *sleds, int *disks);
/* The kind's internal name into buf (at least 8 bytes). */
void get_jbtype_str(int type, char *buf);

/* Enclosures one chain may hold: SAS chains (sas not 0) or FC loops. */
int jbod_max_daisy_chain(int sas);
/* 1 and *value when the override file path gives a number, else 0. */
int jbod_force_max_daisy(unsigned int *value, const char *path);

#ifdef __cplusplus
}
#endif

#endif /* QOR_JBOD_H */
