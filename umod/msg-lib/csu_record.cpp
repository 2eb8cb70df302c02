/*
 * The recorder: splits a line into its fields, finds the message text,
 * appends the line to the upgrade log, shows the text, and returns the
 * plain form (time stamp and text) for the wrapper log.  Text that is not a
 * structured line is recorded as the debug line ">>> text".  The ';' rules
 * (runs of ';' as one separator, more than 20 ';' turned into ',') are part
 * of the upgrade log's format.
 */
#include <stdio.h>
#include <string.h>

#include "csu_internal.h"

namespace {

constexpr int CSU_MAX_SEPARATORS = 20;

void csu_commas_if_crowded(char *s)
{
    int n = 0;
    for (const char *p = s; *p != '\0'; p++)
        n += *p == ';';
    if (n <= CSU_MAX_SEPARATORS)
        return;
    for (char *p = s; *p != '\0'; p++)
        if (*p == ';')
            *p = ',';
}

} // namespace

extern "C" {

void csu_parse_msg(char *msgstring, char *parse_results[CSU_FIELDS])
{
    for (int i = 0; i < CSU_FIELDS; i++)
        parse_results[i] = nullptr;
    int n = 0;
    char *p = msgstring;
    while (p != nullptr && n < CSU_FIELDS - 1) {
        p += strspn(p, ";");
        if (*p == '\0')
            break;
        parse_results[++n] = p;
        p = strchr(p, ';');
        if (p != nullptr)
            *p++ = '\0';
    }
    /* The text is the field two before the last QORSTRUCTMSG after the
     * second field (the message ahead of a following one), else the last. */
    int last_struct = 0;
    for (int i = 3; i <= n; i++)
        if (strcmp(parse_results[i], "QORSTRUCTMSG") == 0)
            last_struct = i;
    parse_results[0] = last_struct != 0 ? parse_results[last_struct - 2] : parse_results[n];
}

void csu_display_msg(char *parse_results[CSU_FIELDS])
{
    if (parse_results[2] != nullptr && strcmp(parse_results[2], "QORDEBUGLOG") == 0)
        return;
    if (parse_results[0] != nullptr)
        fputs(parse_results[0], stdout);
    fflush(stdout);
}

void csu_remove_twiddly(const char *msgstring, char *msgbuff)
{
    size_t n = 0;
    for (const char *p = msgstring; *p != '\0' && n < CSU_MSGLEN - 1; p++) {
        if (*p == '\b') {
            if (n > 0)
                n--;
        } else {
            msgbuff[n++] = *p;
        }
    }
    msgbuff[n] = '\0';
}

void csu_return_msg(char *msgbuff, char *parse_results[CSU_FIELDS], int timestamp)
{
    char plain[CSU_MSGLEN];
    const char *text = parse_results[0] != nullptr ? parse_results[0] : "";
    if (timestamp && parse_results[1] != nullptr)
        snprintf(plain, sizeof plain, "%s %s", parse_results[1], text);
    else
        snprintf(plain, sizeof plain, "%s", text);
    csu_remove_twiddly(plain, msgbuff);
}

void csu_record_msg(char *msgstring, int upgradelog, int legacybuf, int csu_display, int timestamp,
                    char *msgbuff)
{
    if (msgbuff != nullptr)
        msgbuff[0] = '\0';
    if (msgstring == nullptr)
        return;
    csu_commas_if_crowded(msgstring);
    char *fields[CSU_FIELDS];
    csu_parse_msg(msgstring, fields);

    char wrapped[CSU_MSGLEN];
    char empty[1] = "";
    if (fields[1] == fields[0]) { /* not a structured line */
        char *text = fields[1] != nullptr ? fields[1] : empty;
        size_t len = strlen(text);
        if (len > 0 && text[len - 1] == '\n')
            text[len - 1] = '\0';
        csu_debug(wrapped, sizeof wrapped, ">>> %s", text);
        csu_parse_msg(wrapped, fields);
    }
    if (upgradelog)
        csu_logupg_msg(fields, timestamp);
    if (csu_display)
        csu_display_msg(fields);
    if (legacybuf && msgbuff != nullptr)
        csu_return_msg(msgbuff, fields, timestamp);
}

} // extern "C"
