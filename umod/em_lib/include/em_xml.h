/*
 * XML documents of the event vocabulary (alert states, classes, types),
 * their building blocks for the XML renderers, and the templates of the
 * event-list, alert-list, ping and system-identity documents.
 *
 * Element content is escaped so that every document is well-formed XML
 * 1.0: '&', '<' and '>' become entities; tab, line feed, carriage return
 * and 127 become character references; other control bytes and bytes that
 * are not part of valid UTF-8 become '~'.
 */
#ifndef EM_XML_H
#define EM_XML_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const char evtmsg_xml_hdr[];
extern const char evtlength_msg[];
extern const char evtlist_xml_hdr[];
extern const char evtlist_xml_tail[];
extern const char alertlist_xml_hdr[];
extern const char alertlist_xml_tail[];
extern const char evt_xml_ping_msg[];
extern const char evt_xml_sysid_msg[];

/* Building blocks: characters written, or -1 when the text would not fit
 * in bufsz bytes (the buffer is then not to be used). */
int evt_xml_leader(char *buf, size_t bufsz, const char *type);
int evt_xml_tail(char *buf, size_t bufsz, const char *type);
int evt_xml_open_tag(char *buf, size_t bufsz, size_t indent, const char *tag);
int evt_xml_close_tag(char *buf, size_t bufsz, size_t indent, const char *tag);
int evt_xml_element(char *buf, size_t bufsz, const char *tag, const char *val, size_t indent);

/* val escaped as element content into buf; its length, or -1 when it does
 * not fit in bufsz bytes (buf then holds the empty text). */
int em_xml_escape(char *buf, size_t bufsz, const char *val);

/* Documents: their length, or 0 (a coding bug is reported) when buflen is
 * too small. */
int evt_get_alert_states_xml(char *buf, int buflen);
int evt_get_classes_xml(char *buf, int buflen);
int evt_get_evt_types_xml(char *buf, int buflen);

#ifdef __cplusplus
}
#endif

#endif /* EM_XML_H */
