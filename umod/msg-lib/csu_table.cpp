/*
 * Catalogue lookup: the rows of csu_msgtbl in a string-keyed hash map,
 * built on the first lookup and kept until the process ends.  A key that
 * stands twice keeps its later row.
 */
#include "csu_msg.h"

extern "C" {

hashtable_t *csu_tbl;

void csu_init(void)
{
    if (csu_tbl != nullptr)
        return;
    hashtable_t *t = create_string_hashtable(1023, 0.75f);
    for (const csu_msgdef_t *row = csu_msgtbl; row->csu_key[0] != '\0'; row++)
        hashtable_put(t, const_cast<char *>(row->csu_key), const_cast<csu_msgdef_t *>(row));
    csu_tbl = t;
}

static const csu_msgdef_t *csu_row(const char *key)
{
    if (key == nullptr)
        return nullptr;
    csu_init();
    return static_cast<const csu_msgdef_t *>(hashtable_get(csu_tbl, const_cast<char *>(key)));
}

const char *csu_getfmt(const char *key)
{
    const csu_msgdef_t *row = csu_row(key);
    return row != nullptr ? row->csu_fmt : nullptr;
}

const char *csu_getca(const char *key)
{
    const csu_msgdef_t *row = csu_row(key);
    return row != nullptr ? row->csu_cac : nullptr;
}

} // extern "C"
