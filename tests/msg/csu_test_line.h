// Expected lines of the message tests: "@T" stands for a time stamp (UTC
// unless another zone is given) and "@*" for any text.
#pragma once

#include <regex>
#include <string>

#include "qor_test_death.h"

inline const char *const CSU_STAMP_UTC = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC";

inline std::regex csu_line_pattern(const std::string &expected, const char *stamp = CSU_STAMP_UTC)
{
    std::string re, lit;
    for (size_t i = 0; i < expected.size(); i++) {
        char next = i + 1 < expected.size() ? expected[i + 1] : '\0';
        if (expected[i] == '@' && (next == 'T' || next == '*')) {
            re += regex_literal(lit) + (next == 'T' ? stamp : "[^]*");
            lit.clear();
            i++;
        } else {
            lit += expected[i];
        }
    }
    return std::regex(re + regex_literal(lit));
}

inline bool csu_like(const std::string &text, const std::string &expected, const char *stamp = CSU_STAMP_UTC)
{
    return std::regex_match(text, csu_line_pattern(expected, stamp));
}
