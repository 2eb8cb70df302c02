/*
 * Ready key sets of the hash map: text, integers carried in the key
 * pointer, UUIDs and 16-byte world-wide names.  Copies that need memory
 * return NULL when none can be had; the map treats that as fatal.
 */
#include "qor_hashtable.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <uuid/uuid.h>

namespace {

constexpr size_t KEY16_LEN = 16;

/* h = h * 31 + c over the bytes, each taken as a signed char. */
qor_u32 hash_bytes(const char *p, size_t len)
{
    qor_u32 h = 0;

    for (size_t i = 0; i < len; i++)
        h = h * 31u + static_cast<qor_u32>(static_cast<qor_i32>(static_cast<signed char>(p[i])));
    return h;
}

void *copy_bytes(const void *key, size_t len)
{
    void *copy = malloc(len);

    if (copy != nullptr)
        memcpy(copy, key, len);
    return copy;
}

} // namespace

/* ---- text ---- */

extern "C" qor_u32 string_hash(void *key)
{
    const char *s = static_cast<const char *>(key);

    return hash_bytes(s, strlen(s));
}

extern "C" int string_cmp(void *a, void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

extern "C" void *new_string_key(void *key)
{
    return copy_bytes(key, strlen(static_cast<const char *>(key)) + 1);
}

extern "C" void delete_string_key(void *key)
{
    free(key);
}

/* ---- integers in the key word ---- */

extern "C" qor_u32 int_hash(void *key)
{
    return static_cast<qor_u32>(reinterpret_cast<uintptr_t>(key));
}

/* Full-width comparison: keys that agree only in their low 32 bits differ. */
extern "C" int int_cmp(void *a, void *b)
{
    intptr_t x = reinterpret_cast<intptr_t>(a);
    intptr_t y = reinterpret_cast<intptr_t>(b);

    return (x > y) - (x < y);
}

/* The same test as int_cmp (0 exactly when the key words are equal); the
 * order is that of unsigned 64-bit values. */
extern "C" int qor_u64_cmp(void *a, void *b)
{
    qor_u64 x = reinterpret_cast<uintptr_t>(a);
    qor_u64 y = reinterpret_cast<uintptr_t>(b);

    return (x > y) - (x < y);
}

extern "C" void *new_int_key(void *key)
{
    return key;
}

extern "C" void delete_int_key(void *key)
{
    (void)key;
}

/* ---- UUIDs ---- */

extern "C" qor_u32 uuid_hash(void *key)
{
    return hash_bytes(static_cast<const char *>(key), KEY16_LEN);
}

extern "C" int uuid_cmp(void *a, void *b)
{
    return uuid_compare(static_cast<const unsigned char *>(a), static_cast<const unsigned char *>(b));
}

extern "C" void *new_uuid_key(void *key)
{
    unsigned char *copy = static_cast<unsigned char *>(malloc(sizeof(uuid_t)));

    if (copy != nullptr)
        uuid_copy(copy, static_cast<const unsigned char *>(key));
    return copy;
}

extern "C" void delete_uuid_key(void *key)
{
    free(key);
}

/* ---- world-wide names ---- */

extern "C" qor_u32 wwn_hash(void *key)
{
    return hash_bytes(static_cast<const char *>(key), KEY16_LEN);
}

extern "C" int wwn_cmp(void *a, void *b)
{
    qor_u64 x[2];
    qor_u64 y[2];

    memcpy(x, a, sizeof(x));
    memcpy(y, b, sizeof(y));
    return x[0] == y[0] && x[1] == y[1] ? 0 : 1;
}

extern "C" void *new_wwn_key(void *key)
{
    return copy_bytes(key, KEY16_LEN);
}

extern "C" void delete_wwn_key(void *key)
{
    free(key);
}

/* ---- constructors ---- */

extern "C" hashtable_t *create_string_hashtable(int buckets, float maximum_load_ratio)
{
    return new_hashtable(buckets, maximum_load_ratio, string_hash, string_cmp, new_string_key,
                         delete_string_key);
}

extern "C" hashtable_t *create_int_hashtable(int buckets, float maximum_load_ratio)
{
    return new_hashtable(buckets, maximum_load_ratio, int_hash, int_cmp, new_int_key, delete_int_key);
}

extern "C" hashtable_t *create_uuid_hashtable(int buckets, float maximum_load_ratio)
{
    return new_hashtable(buckets, maximum_load_ratio, uuid_hash, uuid_cmp, new_uuid_key, delete_uuid_key);
}

extern "C" hashtable_t *create_wwn_hashtable(int buckets, float maximum_load_ratio)
{
    return new_hashtable(buckets, maximum_load_ratio, wwn_hash, wwn_cmp, new_wwn_key, delete_wwn_key);
}
