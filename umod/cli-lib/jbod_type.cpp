/*
 * Enclosure kinds: each kind's shape (jb_config), the kind from the
 * product id an enclosure reports, and the accessors of a kind's shape
 * and name, of an enclosure record's and of a cage state record's.  A
 * kind outside the table reads as JB_UNKNOWN.
 */
#include <string.h>

#include <string_view>

#include "qor_jbod.h"
#include "qor_mcall_spn.h"
#include "qor_state_text.h"

extern "C" const jb_config_t jb_config[JB_LAST] = {
    {0, 0, 0, 0, 0},  /* JB_UNKNOWN */
    {8, 4, 4, 2, 2},  /* JB_JBOD */
    {5, 4, 2, 2, 2},  /* JB_KBOD */
    {10, 4, 4, 2, 2}, /* JB_LBOD */
    {16, 1, 2, 2, 4}, /* JB_KX3 */
    {10, 4, 4, 2, 2}, /* JB_MBOD */
    {24, 1, 4, 2, 3}, /* JB_EBOD */
    {24, 1, 2, 2, 3}, /* JB_EBOD_SFF */
    {24, 1, 2, 2, 3}, /* JB_EBOD_ZERATH */
    {12, 1, 2, 2, 2}, /* JB_QUINDLE_LFF */
    {25, 1, 2, 2, 2}, /* JB_QUINDLE_SFF */
    {12, 1, 2, 2, 2}, /* JB_TOVASH_LFF */
    {25, 1, 2, 2, 2}, /* JB_TOVASH_SFF */
    {24, 1, 4, 2, 3}, /* JB_ZERATHMLK_LFF */
    {24, 1, 2, 2, 3}, /* JB_ZERATHMLK_SFF */
    {24, 1, 2, 2, 3}, /* JB_ZERATHMLK */
    {12, 1, 2, 2, 2}, /* JB_PELLAR_LFF */
    {25, 1, 2, 2, 2}, /* JB_PELLAR_SFF */
    {12, 1, 2, 2, 2}, /* JB_TOVASH_VELD_LFF */
    {25, 1, 2, 2, 2}, /* JB_TOVASH_VELD_SFF */
    {0, 0, 0, 0, 0},  /* JB_RBOD */
    {0, 0, 0, 0, 0},  /* JB_FAKE */
    {35, 1, 2, 2, 2}, /* JB_SKELLIN */
};

namespace {

struct prefix_kind {
    std::string_view prefix;
    int kind;
};

/* First match wins: the longer KXR10 and KXR99 before KXR1 and KXR9. */
constexpr prefix_kind prefixes[] = {
    {"JBOD", JB_JBOD},
    {"KBOD", JB_KBOD},
    {"LBOD", JB_LBOD},
    {"KX2", JB_LBOD},
    {"MBOD", JB_MBOD},
    {"KX4", JB_MBOD},
    {"KX3", JB_KX3},
    {"KXR10", JB_TOVASH_VELD_SFF},
    {"KXR99", JB_SKELLIN},
    {"KXR1", JB_EBOD},
    {"KXR2", JB_EBOD_SFF},
    {"KXM1", JB_EBOD_ZERATH},
    {"KXR3", JB_QUINDLE_LFF},
    {"KXR4", JB_QUINDLE_SFF},
    {"KXR5", JB_TOVASH_LFF},
    {"KXR6", JB_TOVASH_SFF},
    {"KXR9", JB_TOVASH_VELD_LFF},
    {"KXR7", JB_ZERATHMLK_LFF},
    {"KXR8", JB_ZERATHMLK_SFF},
    {"KXM2", JB_ZERATHMLK},
    {"KXM3", JB_PELLAR_LFF},
    {"KXM4", JB_PELLAR_SFF},
};

int kind_of(int type)
{
    int k = type & 0xFFFF;
    return k < JB_LAST ? k : JB_UNKNOWN;
}

} // namespace

extern "C" {

int jbod_prod_id_to_type(const char *prod_id)
{
    std::string_view id(prod_id);
    for (const prefix_kind &p : prefixes)
        if (id.starts_with(p.prefix))
            return p.kind;
    if (id.size() < 4)
        return JB_UNKNOWN;
    std::string_view subtype = id.substr(3);
    if (subtype == ext_findtext(jb_subtype_xlat, 1, 0) || subtype == ext_findtext(jb_subtype_xlat, 2, 0))
        return JB_KX3;
    return JB_UNKNOWN;
}

int jbtype_get_fcalnum(int type)
{
    int k = kind_of(type);
    return k == JB_UNKNOWN ? 2 : jb_config[k].fcals;
}

int jbtype_get_sfpnum(int type)
{
    int k = kind_of(type);
    return k == JB_UNKNOWN ? 4 : jb_config[k].fcal_sfp;
}

int jbtype_get_psnum(int type)
{
    int k = kind_of(type);
    return k == JB_UNKNOWN ? 4 : jb_config[k].psnum;
}

void jbtype_sleddisk(int type, int *sleds, int *disks)
{
    int k = kind_of(type);
    if (sleds != nullptr)
        *sleds = k == JB_UNKNOWN ? 35 : jb_config[k].sleds;
    if (disks != nullptr)
        *disks = k == JB_UNKNOWN ? 4 : jb_config[k].disks;
}

int jbod_get_fcalnum(const jbod_t *jbod)
{
    return jbtype_get_fcalnum(static_cast<int>(jbod->jb_type));
}

int jbod_get_sfpnum(const jbod_t *jbod)
{
    return jbtype_get_sfpnum(static_cast<int>(jbod->jb_type));
}

int jbod_get_psnum(const jbod_t *jbod)
{
    return jbtype_get_psnum(static_cast<int>(jbod->jb_type));
}

int jbod_cage_type(const jbod_t *jbod, int *sleds, int *disks)
{
    int type = static_cast<int>(jbod->jb_type);
    jbtype_sleddisk(type, sleds, disks);
    return type;
}

int jstate_cage_type(const jstate_t *jstate, int *sleds, int *disks)
{
    char id[JS_PROD_ID_LEN + 1]; // the field need not hold a terminator
    size_t n = strnlen(jstate->js_prod_id, sizeof jstate->js_prod_id);
    memcpy(id, jstate->js_prod_id, n);
    id[n] = '\0';
    int type = jbod_prod_id_to_type(id);
    jbtype_sleddisk(type, sleds, disks);
    return type;
}

void get_jbtype_str(int type, char *buf)
{
    strcpy(buf, findtext(jbod_type_xlat_internal, kind_of(type)));
}

} // extern "C"
