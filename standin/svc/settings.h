/*
 * Settings, logs and counters of the outside-daemon stand-ins, in
 * STATE/svc: <role>.conf (one "key = value" per line, rewritten atomically
 * under STATE/svc/.lock), <role>.log (appended) and <role>.<node>.stats
 * (JSON, rewritten atomically). Shared by qorsim-svcd and the simulator's
 * svc control commands.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qorsim::svc {

using settings = std::map<std::string, std::string>;

/* The roles: pmc (every node), sysmgr, pr, fips, netc, filter (the master). */
bool valid_role(const std::string &role);
bool valid_key(const std::string &key);

std::string svc_dir(const std::string &state);
bool ensure_svc_dir(const std::string &state, std::string &err);

/* The settings of a role; empty when its file is missing. */
settings read_settings(const std::string &state, const std::string &role);
/* Sets (or with an empty value removes) keys, atomically. */
bool update_settings(const std::string &state, const std::string &role, const settings &set,
                     const std::vector<std::string> &remove, std::string &err);

/* Writes path through a temporary in the same directory; durable: fsync()ed
 * with its directory (settings), not for counters rewritten at every request. */
bool write_atomic(const std::string &path, const std::string &text, bool durable, std::string &err);
/* Appends one line to STATE/svc/<role>.log. */
void append_log(const std::string &state, const std::string &role, const std::string &line);

/* Text helpers. */
std::string trim(const std::string &s);
std::string json_escape(const std::string &s);

} // namespace qorsim::svc
