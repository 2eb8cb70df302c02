/*
 * What the audit formatters read from a call buffer: fields only within
 * mc_size, texts cut to their field and escaped, so that neither a short
 * payload nor a crafted name can make a line read past the request or
 * forge a line of its own.
 */
#include "mcall_audit_impl.h"

bool mcall_log_field(const mcall_t *hdr, size_t off, size_t width, void *out)
{
    if (off > hdr->mc_size || width > hdr->mc_size - off)
        return false;
    memcpy(out, (const char *)hdr + off, width);
    return true;
}

void mcall_log_escape(const char *in, size_t maxlen, char *out, size_t outlen, const char *keep)
{
    static const char hex[] = "0123456789abcdef";
    size_t o = 0;
    for (size_t i = 0; i < maxlen && in[i] != '\0'; i++) {
        unsigned char c = (unsigned char)in[i];
        bool plain = c != '\\' && ((c >= 0x20 && c != 0x7F) || strchr(keep, c) != NULL);
        size_t need = plain ? 1 : 4;
        if (o + need >= outlen)
            break;
        if (plain) {
            out[o++] = (char)c;
        } else {
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = hex[c >> 4];
            out[o++] = hex[c & 15];
        }
    }
    if (outlen > 0)
        out[o] = '\0';
}

bool mcall_log_text(const mcall_t *hdr, size_t off, size_t width, char *out, size_t outlen)
{
    if (off > hdr->mc_size || width > hdr->mc_size - off)
        return false;
    mcall_log_escape((const char *)hdr + off, width, out, outlen);
    return true;
}
