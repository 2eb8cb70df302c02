/*
 * Mirrored layout of the platform user library's record of one local user
 * and its domain rights (2368 bytes, no padding).  C and C++.
 */
#ifndef QORSIM_USERS_H
#define QORSIM_USERS_H

#include "qorsim/layouts.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QORSIM_USER_NAME_LEN 32
#define QORSIM_USER_DOMAINS  32

typedef struct qorsim_user_info {
    char user[QORSIM_USER_NAME_LEN];
    char privilege[QORSIM_USER_NAME_LEN];
    char domains[QORSIM_USER_DOMAINS][QORSIM_USER_NAME_LEN];
    int32_t domain_ids[QORSIM_USER_DOMAINS];
    char domain_priv[QORSIM_USER_DOMAINS][QORSIM_USER_NAME_LEN];
    int32_t domain_default[QORSIM_USER_DOMAINS];
} qorsim_user_info_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_user_info_t) == 2368, "qorsim_user_info_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_user_info_t, domain_ids) == 1088, "domain_ids");
QORSIM_STATIC_ASSERT(offsetof(qorsim_user_info_t, domain_priv) == 1216, "domain_priv");
QORSIM_STATIC_ASSERT(offsetof(qorsim_user_info_t, domain_default) == 2240, "domain_default");

/* The user library: every local user, or one by name, in a new array the
 * caller frees; NULL with the reason in qor_auth_error_msg when none. */
qorsim_user_info_t *getusers(int *count);
qorsim_user_info_t *get_one_user(const char *name);
extern char qor_auth_error_msg[256];

#ifdef __cplusplus
}
#endif

#endif /* QORSIM_USERS_H */
