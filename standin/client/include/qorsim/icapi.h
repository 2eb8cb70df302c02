/*
 * The local key manager's client library as the stand-in plays it: keys
 * of 32 random bytes named by the caller, kept in a keystore blob that is
 * sealed under the session's credentials (PBKDF2-HMAC-SHA256, AES-256-GCM)
 * and that moves only through the caller's three callbacks, under the
 * keystore name of the "keystore = NAME" line of the configuration file.
 * Backups are sealed the same way under their own password.
 *
 * STATE/svc/icapi.conf: "fail_<call> = RC" makes I_C_<call> answer RC;
 * every call appends a line to STATE/svc/icapi.log (call, key name,
 * result; never key, keystore or password bytes).
 */
#ifndef QORSIM_ICAPI_H
#define QORSIM_ICAPI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int I_T_RETURN;

#define I_E_OK                  0
#define I_E_NO_CONFIG           2 /* the configuration file is missing or names no keystore */
#define I_E_NOT_INITIALIZED     3
#define I_E_BAD_ARG             4
#define I_E_NO_MEMORY           5
#define I_E_AUTH_FAILED         13 /* the credentials do not open the keystore */
#define I_E_KEYSTORE_IO         14 /* a callback failed */
#define I_E_KEY_EXISTS          21
#define I_E_BACKUP_PASSWORD     23 /* the password does not open the backup */
#define I_E_KEY_NOT_FOUND       97
#define I_E_ALREADY_INITIALIZED 112

typedef enum { I_T_Init_File = 1 } I_T_InitType;
typedef enum { I_T_Auth_Password = 1 } I_T_AuthType;

typedef struct icapi_session *I_O_Session;
typedef struct icapi_keyinfo *I_O_KeyInfo;

/* The keystore callbacks: size, write and read by keystore name; 0 on
 * success. */
typedef int (*I_T_KeystoreSize)(const char *name, size_t *size);
typedef int (*I_T_KeystoreWrite)(const char *name, const unsigned char *data, size_t length);
typedef int (*I_T_KeystoreRead)(const char *name, unsigned char *data, size_t length);

I_T_RETURN I_C_RegisterCallbackFunctions(I_T_KeystoreSize size, I_T_KeystoreWrite write,
                                         I_T_KeystoreRead read);
I_T_RETURN I_C_Initialize(I_T_InitType type, const char *file);
I_T_RETURN I_C_Fini(void);
I_T_RETURN I_C_OpenSession(I_O_Session *session, I_T_AuthType type, const char *user, const char *password);
I_T_RETURN I_C_CloseSession(I_O_Session session);
I_T_RETURN I_C_CreateKeyInfo(const char *algorithm, unsigned bits, int exportable, int deletable,
                             I_O_KeyInfo *info);
I_T_RETURN I_C_DeleteKeyInfo(I_O_KeyInfo info);
I_T_RETURN I_C_CreateKey(I_O_Session session, const char *name, I_O_KeyInfo info, int flags);
I_T_RETURN I_C_DestroyKey(I_O_Session session, const char *name);
/* *data: a new buffer of *length bytes, freed with I_C_Free. */
I_T_RETURN I_C_ExportSymmetricKey(I_O_Session session, const char *name, unsigned char **data,
                                  size_t *length);
I_T_RETURN I_C_BackupAllKeys(I_O_Session session, const char *password, unsigned char **blob, size_t *length);
I_T_RETURN I_C_RestoreAllKeys(I_O_Session session, const char *password, const unsigned char *blob,
                              size_t length);
/* Wipes and frees a buffer the library returned. */
void I_C_Free(void *data);
const char *I_C_GetErrorString(I_T_RETURN rc);

#ifdef __cplusplus
}
#endif

#endif /* QORSIM_ICAPI_H */
