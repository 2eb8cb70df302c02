// The configuration: libopts processes the command line and the options
// file from the compiled-in state each time, and the logmessage values are
// rebuilt into re_list, one rule each; a rule with a fault is dropped with
// its message on standard error and its entry reused by the next value.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hulmad_conf.h"
#include "hulmad_opts.h"
#include "hulmad_opts_procs.h"
#include "qor_node_root.h"

extern "C" {

re_list_t *re_list = nullptr;
qor_mutex_t hulmad_config_mutex;
int hulmad_argc = 0;
char **hulmad_argv = nullptr;

char *strdup_or_die(const char *text)
{
    char *copy = strdup(text);
    if (copy == nullptr) {
        fprintf(stderr, "no memory for %ld byte strdup\n", static_cast<long>(strlen(text) + 1));
        exit(1);
    }
    return copy;
}

void *realloc_or_die(void *ptr, size_t size)
{
    void *p = realloc(ptr, size);
    if (p == nullptr) {
        fprintf(stderr, "no memory for %ld byte realloc\n", static_cast<long>(size));
        exit(1);
    }
    return p;
}

void hulmad_keep_limit(tOptions *opts, tOptDesc *od)
{
    if (opts <= OPTPROC_EMIT_LIMIT || (od->fOptState & OPTST_RESET) != 0)
        return;
    const char *text = od->optArg.argString;
    long secs = convert_duration(text);
    // The value replaces the text: a text libopts allocated (from the
    // options file) is freed here, so that no reset frees the number.
    if ((od->fOptState & OPTST_ALLOC_ARG) != 0) {
        free(const_cast<char *>(text));
        od->fOptState &= ~OPTST_ALLOC_ARG;
    }
    od->optArg.argInt = secs;
}

const char *hulmad_conf_dir(void)
{
    // Kept for the life of the process: libopts holds the pointer.
    static const std::string dir = qor_node_file("/var/opt/qor");
    return dir.c_str();
}

} // extern "C"

namespace {

/* The help texts of the options libopts adds, as this program gives them
 * (AutoGen's templates fix its own). */
void set_option_texts()
{
    static const struct {
        int index;
        const char *text;
    } texts[] = {
        {INDEX_OPT_VERSION, "Output version information and exit"},
        {INDEX_OPT_HELP, "Display extended usage information and exit"},
        {INDEX_OPT_SAVE_OPTS, "Save the option state to a config file"},
        {INDEX_OPT_LOAD_OPTS, "Load options from a config file"},
    };
    // The descriptors are const in their declaration, not in memory.
    for (const auto &t : texts)
        *const_cast<const char **>(&hulmadOptions.pOptDesc[t.index].pzText) = t.text;
}

const char *const conf_format = "%s in logmessage configuration:  %s\n";

void set_defaults(re_ent_t *e)
{
    memset(e, 0, sizeof(*e));
    e->re_comp_flag = RE_DEFAULT_COMP_FLAG;
    e->re_freq = RE_DEFAULT_FREQ;
    e->re_hdl = HDL_TYPE_NOTIFY;
    e->re_severity = EVT_SEV_MINOR;
    e->re_class = RE_DEFAULT_CLASS;
    e->re_comp = RE_DEFAULT_COMP;
}

/* The next free entry of re_list, the list grown by half when full. */
re_ent_t *next_entry()
{
    if (re_list == nullptr) {
        re_list = static_cast<re_list_t *>(
            realloc_or_die(nullptr, sizeof(re_list_t) + RL_FIRST_ROOM * sizeof(re_ent_t)));
        re_list->rl_used_ct = 0;
        re_list->rl_alloc_ct = RL_FIRST_ROOM;
    } else if (re_list->rl_used_ct == re_list->rl_alloc_ct) {
        int room = re_list->rl_alloc_ct + re_list->rl_alloc_ct / 2;
        re_list = static_cast<re_list_t *>(
            realloc_or_die(re_list, sizeof(re_list_t) + static_cast<size_t>(room) * sizeof(re_ent_t)));
        re_list->rl_alloc_ct = room;
    }
    re_ent_t *e = &re_list->rle[re_list->rl_used_ct];
    set_defaults(e);
    return e;
}

/* Applies one member; false abandons the rule. */
bool apply_member(re_ent_t *e, const char *name, const char *text)
{
    int v;
    switch (logm_enum(name)) {
    case LOGM_CLASS:
        if ((v = convert_class(text)) == -1)
            return false;
        e->re_class = static_cast<qor_u32>(v);
        return true;
    case LOGM_COMPILE_FLAG:
        if ((v = convert_regex_flags(text)) == -1) {
            fprintf(stderr, conf_format, "invalid re flag name", text);
            return false;
        }
        e->re_comp_flag = v;
        return true;
    case LOGM_COMPONENT:
        if ((v = component_enum(text)) == COMPONENT_INVALID) {
            fprintf(stderr, conf_format, "invalid component", text);
            return false;
        }
        e->re_comp = static_cast<qor_u32>(v);
        return true;
    case LOGM_DISPLAY:
        if (e->re_display != nullptr) {
            fprintf(stderr, conf_format, "duplicate display string", text);
            return false;
        }
        e->re_display = strdup_or_die(text);
        return true;
    case LOGM_FREQUENCY: {
        long secs = convert_duration(text);
        if (secs == -1)
            return false;
        e->re_freq = secs;
        return true;
    }
    case LOGM_NAME: snprintf(e->re_name, sizeof(e->re_name), "%s", text); return true;
    case LOGM_PATTERN:
        if (e->re_str != nullptr) {
            fprintf(stderr, conf_format, "duplicate regex", text);
            return false;
        }
        e->re_str = strdup_or_die(text);
        return true;
    case LOGM_SEVERITY:
        if ((v = convert_severity(text)) == -1)
            return false;
        e->re_severity = static_cast<evt_severity_t>(v);
        return true;
    case LOGM_TYPE:
        if ((v = hdl_type_enum(text)) == HDL_TYPE_INVALID) {
            fprintf(stderr, conf_format, "invalid handling type", text);
            return false;
        }
        e->re_hdl = static_cast<hdl_type_enum_t>(v);
        return true;
    default: fprintf(stderr, conf_format, "Unknown logmessage field", name); return false;
    }
}

/* The final checks and the compilation; false abandons the rule. */
bool complete_rule(re_ent_t *e)
{
    if (e->re_name[0] == '\0') {
        fprintf(stderr, "logmessage entry %d has no name\n", re_list->rl_used_ct + 1);
        return false;
    }
    if (e->re_str == nullptr) {
        fprintf(stderr, "logmessage %s has no regex string\n", e->re_name);
        return false;
    }
    int rc = regcomp(&e->re, e->re_str, e->re_comp_flag);
    if (rc != 0) {
        char why[RE_ERRTXT_LEN];
        regerror(rc, &e->re, why, sizeof(why));
        fprintf(stderr, "logmessage %s has invalid regex (%s):\n%s\n", e->re_name, why, e->re_str);
        return false;
    }
    return true;
}

void abandon(re_ent_t *e)
{
    free(e->re_str);
    free(e->re_display);
    e->re_str = e->re_display = nullptr;
}

/* One logmessage value (a list of named members) into a rule. */
void add_rule(const tOptionValue *value)
{
    re_ent_t *e = next_entry();
    bool ok = true;
    if (value->valType == OPARG_TYPE_HIERARCHY && value->v.nestVal != nullptr) {
        const tArgList *members = static_cast<const tArgList *>(value->v.nestVal);
        for (int i = 0; ok && i < members->useCt; i++) {
            const tOptionValue *m = reinterpret_cast<const tOptionValue *>(members->apzArgs[i]);
            const char *text = m->valType == OPARG_TYPE_STRING ? m->v.strVal : "";
            ok = apply_member(e, m->pzName, text);
        }
    }
    if (ok && complete_rule(e))
        re_list->rl_used_ct++;
    else
        abandon(e);
}

} // namespace

extern "C" {

void setup_conf(void)
{
    const tOptDesc *od = &DESC(LOGMESSAGE);
    const tArgList *values = static_cast<const tArgList *>(od->optCookie);
    if (values == nullptr || values->useCt == 0)
        fprintf(stderr, "no logmessage in the configuration: no system-log rule\n");
    for (int i = 0; values != nullptr && i < values->useCt; i++)
        add_rule(reinterpret_cast<const tOptionValue *>(values->apzArgs[i]));
    if (re_list == nullptr)
        (void)next_entry(); // the list exists from the first set-up on
    init_thresholds();
}

void clear_conf(void)
{
    optionRestore(&hulmadOptions);
    if (re_list == nullptr)
        return;
    for (int i = re_list->rl_used_ct - 1; i >= 0; i--) {
        re_ent_t *e = &re_list->rle[i];
        regfree(&e->re);
        free(e->re_str);
        free(e->re_display);
        free(e->re_msg);
        free(e->re_line);
        memset(e, 0x7F, sizeof(*e));
    }
    re_list->rl_used_ct = 0;
}

void configure_hulmad(int argc, char **argv)
{
    static bool first = true;
    if (first) {
        // The table's home list is const in its declaration, not in memory.
        static const char *homes[] = {hulmad_conf_dir(), nullptr};
        *const_cast<const char *const **>(&hulmadOptions.papzHomeList) = homes;
        set_option_texts();
        optionSaveState(&hulmadOptions);
        qor_mutex_init(&hulmad_config_mutex);
        first = false;
    }
    qor::mutex_guard g(&hulmad_config_mutex);
    clear_conf();
    optionProcess(&hulmadOptions, argc, argv);
    setup_conf();
}

} // extern "C"
