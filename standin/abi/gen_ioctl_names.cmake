# Generates qorsim/ioctl_names.h from ioctl_names.txt:
#   cmake -DIN=ioctl_names.txt -DOUT=.../ioctl_names.h -P gen_ioctl_names.cmake
file(STRINGS ${IN} lines)
set(names "")
set(consts "")
set(n 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^[A-Z][A-Z0-9_]*$")
    message(FATAL_ERROR "bad command name '${line}'")
  endif()
  math(EXPR code "0xC0561234 + ${n}" OUTPUT_FORMAT HEXADECIMAL)
  string(APPEND names "    \"${line}\",\n")
  string(APPEND consts "inline constexpr uint32_t ${line} = ${code}u;\n")
  math(EXPR n "${n} + 1")
endforeach()
if(NOT n EQUAL 593)
  message(FATAL_ERROR "expected 593 command names, found ${n}")
endif()
file(WRITE ${OUT}.tmp
"/* Generated from ioctl_names.txt by gen_ioctl_names.cmake; do not edit. */
#pragma once
#include <cstdint>

namespace qorsim {

inline constexpr uint32_t ioctl_first = 0xC0561234u;
inline constexpr uint32_t ioctl_count = ${n};
inline constexpr uint32_t ioctl_last = ioctl_first + ioctl_count - 1;

inline constexpr const char *ioctl_names[ioctl_count] = {
${names}};

/* Name of a command code, or nullptr outside the range. */
constexpr const char *ioctl_name(uint32_t code)
{
    return code - ioctl_first < ioctl_count ? ioctl_names[code - ioctl_first] : nullptr;
}

namespace cmd {
${consts}} // namespace cmd

} // namespace qorsim
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
