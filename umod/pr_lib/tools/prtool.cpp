/*
 * prtool: the repository from the command line.
 *
 *   prtool set TABLE KEY VALUE   store an entry (the table is created)
 *   prtool get TABLE KEY         print an entry's value
 *   prtool keys TABLE            print every key of a table
 *   prtool rm TABLE KEY          delete an entry
 *   prtool write FILE TEXT       write TEXT as the file store's FILE
 *   prtool read FILE             print the file store's FILE
 *   prtool state                 the repository's state and serving node
 *
 * Exit status 0 on success, 1 on a repository failure, 2 on a usage error.
 */
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "qor_ioctl.h"
#include "qor_pr.h"
#include "qor_pr_client.h"

namespace {

constexpr qor_u32 read_chunk = 65536;

int usage()
{
    fprintf(stderr, "usage: prtool set TABLE KEY VALUE | get TABLE KEY | keys TABLE | rm TABLE KEY |\n"
                    "              write FILE TEXT | read FILE | state\n");
    return 2;
}

int result(const char *what, pr_error_t err)
{
    if (err == PR_SUCCESS)
        return 0;
    fprintf(stderr, "prtool: %s: %s\n", what, pr_err_to_string(err));
    return 1;
}

int cmd_set(char **a)
{
    return result("set", pr_set_entry_table(a[0], PRFLG_CREATE | PRFLG_REPLICATE, a[1], (qor_u32)strlen(a[1]),
                                            a[2], (qor_u32)strlen(a[2])));
}

int cmd_get(char **a)
{
    std::vector<char> value(PR_MAX_VALUE_LEN);
    qor_u32 len = PR_MAX_VALUE_LEN;
    pr_error_t err = pr_read_value_table(a[0], 0, a[1], (qor_u32)strlen(a[1]), value.data(), &len);
    if (err == PR_SUCCESS)
        printf("%.*s\n", (int)len, value.data());
    return result("get", err);
}

int print_key(pr_keyvalue_t *kv, void *)
{
    printf("%.*s\n", (int)kv->keylen, static_cast<const char *>(kv->key));
    return 0;
}

int cmd_keys(char **a)
{
    return result("keys", pr_iterate_table(a[0], PR_MODE_RO, print_key, nullptr));
}

int cmd_rm(char **a)
{
    return result("rm", pr_remove_entry_table(a[0], a[1], (qor_u32)strlen(a[1]), 0));
}

int cmd_write(char **a)
{
    qor_u32 count = (qor_u32)strlen(a[1]);
    qor_u32 want = count;
    pr_error_t err = pr_write_file(a[0], a[1], &count, 0, 1);
    if (err == PR_SUCCESS && count != want) {
        fprintf(stderr, "prtool: write: %u of %u bytes written\n", count, want);
        return 1;
    }
    return result("write", err);
}

int cmd_read(char **a)
{
    std::string data;
    std::vector<char> buf(read_chunk);
    int state = 0;
    node_t nid = 0;
    for (;;) {
        qor_u32 count = read_chunk;
        pr_error_t err = pr_read_file(a[0], buf.data(), &count, (qor_u32)data.size(), &state, &nid);
        if (err != PR_SUCCESS)
            return result("read", err);
        data.append(buf.data(), count);
        if (count < read_chunk)
            break;
    }
    fwrite(data.data(), 1, data.size(), stdout);
    if (data.empty() || data.back() != '\n')
        putchar('\n');
    return 0;
}

int cmd_state(char **)
{
    node_t nid = 0;
    int state = pr_get_state_node(&nid);
    if (state == PR_STATE_NO_SVR) {
        printf("state %d (no server)\n", state);
        return 1;
    }
    printf("state %d node %u\n", state, (unsigned)nid);
    return 0;
}

struct command {
    const char *name;
    int args;
    bool server; /* reaches the repository server: needs pr_init */
    int (*fn)(char **a);
};

const command commands[] = {
    {"set", 3, false, cmd_set},    {"get", 2, false, cmd_get},    {"keys", 1, false, cmd_keys},
    {"rm", 2, false, cmd_rm},      {"write", 2, true, cmd_write}, {"read", 1, true, cmd_read},
    {"state", 0, true, cmd_state},
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    for (const command &c : commands) {
        if (strcmp(argv[1], c.name) != 0)
            continue;
        if (argc - 2 != c.args)
            return usage();
        if (c.server)
            pr_init();
        else
            sc_open();
        return c.fn(argv + 2);
    }
    return usage();
}
