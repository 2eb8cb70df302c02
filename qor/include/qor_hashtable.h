/*
 * Generic chained hash map from keys to opaque values.  The map stores its
 * own copies of the keys (made by new_key, disposed of by delete_key) and
 * never touches the values; it rehashes into a prime number of buckets when
 * its load passes maximum_load_ratio.  The plain operations do not lock; the
 * _mutex variants hold the map's own lock around them.
 */
#ifndef QOR_HASHTABLE_H
#define QOR_HASHTABLE_H

#include "qor_lock.h"
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hashnode {
    void *key; /* the map's copy */
    void *value;
    struct hashnode *next;
} hashnode_t;

typedef struct hashtable {
    hashnode_t **table; /* buckets chain heads */
    int buckets;
    int size; /* number of entries */
    float maximum_load_ratio;
    qor_u32 (*hash)(void *key);
    int (*cmp)(void *a, void *b); /* 0 when the keys are equal */
    void *(*new_key)(void *key);
    void (*delete_key)(void *key);
    void *invalid_value; /* returned for a missing key; NULL at creation */
    qor_mutex_t lock;
} hashtable_t;

typedef struct hashtable_itr {
    hashtable_t *t;
    int i;         /* current bucket */
    hashnode_t *n; /* entry the next hashtable_next returns; NULL at the end */
} hashtable_itr_t;

typedef qor_u32 (*hashtable_hash_t)(void *key);
typedef int (*hashtable_cmp_t)(void *a, void *b);
typedef void *(*hashtable_new_key_t)(void *key);
typedef void (*hashtable_delete_key_t)(void *key);

hashtable_t *new_hashtable(int buckets, float maximum_load_ratio, hashtable_hash_t hash, hashtable_cmp_t cmp,
                           hashtable_new_key_t new_key, hashtable_delete_key_t delete_key);
void delete_hashtable(hashtable_t *t);

void hashtable_clear(hashtable_t *t);
void *hashtable_put(hashtable_t *t, void *key, void *value);
void *hashtable_remove(hashtable_t *t, void *key);
void *hashtable_get(hashtable_t *t, void *key);
bool hashtable_contains_key(hashtable_t *t, void *key);
bool hashtable_is_empty(hashtable_t *t);
int hashtable_size(hashtable_t *t);
int hashtable_buckets(hashtable_t *t);
float hashtable_load(hashtable_t *t);

void hashtable_clear_mutex(hashtable_t *t);
void *hashtable_put_mutex(hashtable_t *t, void *key, void *value);
void *hashtable_remove_mutex(hashtable_t *t, void *key);
void *hashtable_get_mutex(hashtable_t *t, void *key);
bool hashtable_contains_key_mutex(hashtable_t *t, void *key);
bool hashtable_is_empty_mutex(hashtable_t *t);
int hashtable_size_mutex(hashtable_t *t);

void hashtable_lock(hashtable_t *t);
void hashtable_unlock(hashtable_t *t);
void set_invalid_value(hashtable_t *t, void *value);

/* The map must not change during an iteration. */
hashtable_itr_t hashtable_iterator(hashtable_t *t);
bool hashtable_has_next(hashtable_itr_t *itr);
void *hashtable_next(hashtable_itr_t *itr);

void hashtable_print_buckets(hashtable_t *t);
void hashtable_print_stats(hashtable_t *t);

int is_prime(int n);
int next_prime(int n);

/* Ready key sets */
hashtable_t *create_string_hashtable(int buckets, float maximum_load_ratio);
hashtable_t *create_int_hashtable(int buckets, float maximum_load_ratio);
hashtable_t *create_uuid_hashtable(int buckets, float maximum_load_ratio);
hashtable_t *create_wwn_hashtable(int buckets, float maximum_load_ratio);

/* Text keys (NUL-terminated) */
qor_u32 string_hash(void *key);
int string_cmp(void *a, void *b);
void *new_string_key(void *key);
void delete_string_key(void *key);

/* Integer keys carried in the key pointer itself; compared at full width. */
qor_u32 int_hash(void *key);
int int_cmp(void *a, void *b);
int qor_u64_cmp(void *a, void *b);
void *new_int_key(void *key);
void delete_int_key(void *key);

/* UUID keys (16 bytes, libuuid) */
qor_u32 uuid_hash(void *key);
int uuid_cmp(void *a, void *b);
void *new_uuid_key(void *key);
void delete_uuid_key(void *key);

/* World-wide names (16 bytes) */
qor_u32 wwn_hash(void *key);
int wwn_cmp(void *a, void *b);
void *new_wwn_key(void *key);
void delete_wwn_key(void *key);

#ifdef __cplusplus
}
#endif

#endif /* QOR_HASHTABLE_H */
