/*
 * evtcat's helpers shared by its commands: number and type arguments, the
 * quoted form of a text, and the commands of the other sources.
 */
#ifndef EVTCAT_H
#define EVTCAT_H

#include <string>

constexpr int EVTCAT_OK = 0;
constexpr int EVTCAT_NOT_FOUND = 1;
constexpr int EVTCAT_USAGE = 2;

/* A whole decimal or 0x number of at most max. */
bool evtcat_number(const char *s, unsigned long long max, unsigned long long *out);
/* Event type of a number or EVT_ name, or -1. */
long evtcat_find_type(const char *arg);
/* The text in double quotes, control bytes escaped; "(none)" for null. */
std::string evtcat_quote(const char *text);

int evtcat_xml(const char *which);                         /* evtcat_xml.cpp */
int evtcat_event(const char *view, int argc, char **argv); /* evtcat_render.cpp */
int evtcat_descs();
int evtcat_desc(const char *arg);
int evtcat_row(const char *arg); /* evtcat_rows.cpp */
int evtcat_rows();
int evtcat_type(const char *key);

#endif /* EVTCAT_H */
