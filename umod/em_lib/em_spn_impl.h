/*
 * Shared by the spare-part sources: the paths of the files, the system
 * model, the result writers and the per-kind lookups of the dispatch.
 */
#ifndef EM_SPN_IMPL_H
#define EM_SPN_IMPL_H

#include <string>

#include "em_spn.h"

/* "<folder>/<file>" of one spare-part file. */
std::string spn_file(const char *file);
/* The first word of the series' short text, at most 31 characters. */
void spn_sys_model(char *sys_mn);
/* text into comp_spn: at most len - 1 characters, terminated. */
void spn_set(char *comp_spn, int len, const char *text);
/* get_comp_spn_table on one of the files of the folder. */
void spn_lookup(const char *file, const char *comp, const char *key, const char *sys_mn, char *comp_spn,
                int len);

/* The system manager's lookups, by name. */
enum spn_hook_e {
    SPN_FIND_JBOD,
    SPN_FIND_DISK,
    SPN_FIND_DISK_BY_WWN,
    SPN_FIND_LOOP,
    SPN_NETC_GET_ETH_SFP,
    SPN_MCALL_DIMMINFO,
    SPN_MCALL_IDEINFO,
    SPN_HOOK_COUNT
};
/* The hook's definition in the main program, else nullptr. */
void *spn_hook(spn_hook_e which);

template <typename F>
F spn_hook_as(spn_hook_e which)
{
    return reinterpret_cast<F>(spn_hook(which));
}

/* text (at most n bytes, perhaps unterminated) into out of size bytes. */
void spn_copy_field(char *out, size_t size, const char *text, size_t n);

/* A management call's buffer, freed with the object. */
class spn_call {
public:
    spn_call(qor_u32 opcode, size_t size) : hdr_(static_cast<mcall_t *>(mcall_alloc(opcode, size))) {}
    ~spn_call() { mcall_free(hdr_); }
    spn_call(const spn_call &) = delete;
    spn_call &operator=(const spn_call &) = delete;
    template <typename T>
    T *as()
    {
        return reinterpret_cast<T *>(hdr_);
    }
    mcall_t **slot() { return &hdr_; }
    /* qormcall, or the hook given in its place. */
    status_t send(mcall_hook_fn hook = nullptr) { return hook != nullptr ? hook(&hdr_) : qormcall(&hdr_); }
    /* Whole records of `size` bytes after the fixed part, at most count;
     * -1 for a reply shorter than its fixed part. */
    int records(size_t fixed, size_t size, qor_u32 count) const
    {
        return mcall_spn_records(hdr_, fixed, size, count);
    }
    /* The reply holds at least its fixed part. */
    bool whole(size_t fixed) const { return records(fixed, 1, 0) == 0; }
    const char *bytes() const { return reinterpret_cast<const char *>(hdr_); }
    /* Gives the buffer up to the caller. */
    mcall_t *release()
    {
        mcall_t *h = hdr_;
        hdr_ = nullptr;
        return h;
    }

private:
    mcall_t *hdr_;
};

/* The first component, and its container i (nullptr when it has none). */
inline const component_t &spn_comp(const evt_component_info_t *c)
{
    return c->components[0].component;
}
inline const component_t *spn_cont(const evt_component_info_t *c, int i)
{
    return c->count > 0 && c->components[0].count > i ? &c->components[0].containers[i] : nullptr;
}

/* An enclosure's record: the system manager's own (hook), or the first
 * record of a show reply, held until the object goes. */
class spn_jbod {
public:
    explicit spn_jbod(qor_u32 id);
    ~spn_jbod() { mcall_free(reply_); }
    spn_jbod(const spn_jbod &) = delete;
    spn_jbod &operator=(const spn_jbod &) = delete;
    const jbod_t *get() const { return jb_; }

private:
    const jbod_t *jb_ = nullptr;
    showjbod_t *reply_ = nullptr;
};

/* The per-kind lookups of get_comp_spn_switch. */
void get_port_spn(evt_component_info_t *c, const char *sys_mn, char *comp_spn, int len);
void get_disk_spn(evt_t *e, evt_component_info_t *c, const char *sys_mn, char *comp_spn, int len);
void get_ide_spn(evt_component_info_t *c, const char *sys_mn, char *comp_spn, int len);
void get_cage_spn(evt_t *e, evt_component_info_t *c, const char *sys_mn, char *comp_spn, int len);
void get_sfp_spn(evt_component_info_t *c, const char *sys_mn, char *comp_spn, int len);
void get_cage_ps_spn(evt_component_info_t *c, const char *sys_mn, char *comp_spn, int len);
void get_cage_ifc_spn(evt_component_info_t *c, const char *sys_mn, char *comp_spn, int len);
void get_dimm_spn(evt_component_info_t *c, const char *sys_mn, char *comp_spn, int len);

#endif /* EM_SPN_IMPL_H */
