/*
 * Small helpers shared by the stand-in's programs and libraries: one
 * request on the control socket, "key = value" lines, a private directory
 * and an atomic (optionally durable) file write.
 */
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qorsim::util {

/* One command line on the control socket at socket_path and the first
 * answer line; "" (and *err when given) when the simulator cannot be
 * reached or does not answer within timeout_ms (none when negative). */
std::string control_request(const std::string &socket_path, const std::string &line, int timeout_ms,
                            std::string *err = nullptr);

/* Leading and trailing blanks (space, tab, CR, LF) removed. */
std::string trim(std::string_view s);

/* One "key = value" line of a text: key and value trimmed; has_sep false
 * (key and value empty) for a line without '='. Blank lines and '#'
 * comments are not offered. */
struct kv_line {
    std::string key;
    std::string value;
    std::string line; /* the trimmed line */
    bool has_sep = false;
};
/* Offers each line in turn; stops (and returns false) when fn does. */
bool for_each_kv(std::string_view text, const std::function<bool(const kv_line &)> &fn);

/* path as a directory of this user with mode 0700, created when missing. */
bool private_dir(const std::string &path, std::string &err);

/* name in the directory dfd replaced whole by len bytes of data through a
 * temporary ".name.tmp" renamed over it: a reader sees the old file or the
 * new one, never a part. durable: the temporary is fsync()ed before the
 * rename and the directory after it, so that the new file survives a
 * crash once this returns. */
bool write_file_atomic(int dfd, const std::string &name, const void *data, size_t len, bool durable,
                       std::string &err);
/* The same by path (its directory opened for the call). */
bool write_file_atomic(const std::string &path, std::string_view text, bool durable, std::string &err);

} // namespace qorsim::util
