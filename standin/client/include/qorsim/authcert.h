/*
 * The certificate calls of the platform's authentication library as the
 * stand-in plays them, through the node file services "<N>.node" (read 1,
 * write 2):
 * - auth_update_cert(4) copies this node's client certificate, key and
 *   client CA bundle, auth_update_cert(8) its server CA bundle, to every
 *   other node whose file service answers;
 * - restore_ekm_certs installs the four files named (client certificate,
 *   client key, client CA, server CA) at their places on every such node.
 * Both return 0, or -1 with the reason in qor_auth_error_msg.
 * STATE/svc/auth.conf: fail_update, fail_restore = TEXT fail the call with
 * that text; each call appends a line to STATE/svc/auth.log.
 */
#ifndef QORSIM_AUTHCERT_H
#define QORSIM_AUTHCERT_H

#ifdef __cplusplus
extern "C" {
#endif

#define AUTH_CERT_EKM_CLIENT 4
#define AUTH_CERT_EKM_SERVER 8

int auth_update_cert(int which);
int restore_ekm_certs(const char *cert, const char *key, const char *client_ca, const char *server_ca);
extern char qor_auth_error_msg[256];

#ifdef __cplusplus
}
#endif

#endif /* QORSIM_AUTHCERT_H */
