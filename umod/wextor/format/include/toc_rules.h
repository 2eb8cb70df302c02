// Per-type rules of the record catalogue as a constexpr table
// (toc_rules_gen.h): the fixed size, how the tail is counted and which
// fields make the key words.  C++ only; the record walks and the key
// functions of libqor read it.
#ifndef TOC_RULES_H
#define TOC_RULES_H

#include <array>
#include <cstdint>
#include "toc_records_gen.h"

enum toc_tail_rule_e : uint8_t {
    TOC_TAIL_NONE = 0,
    TOC_TAIL_LEN,   // elements fill tm_len, a partial one dropped
    TOC_TAIL_COUNT, // a field counts the elements
    TOC_TAIL_BYTES, // a field counts the bytes
    TOC_TAIL_TEXT   // text up to its zero within tm_len
};

struct toc_key_field {
    uint16_t off; // byte offset in the record
    uint8_t size; // 1, 2 or 4 bytes taken (low half of a u64); 0: the word is 0
};

struct toc_type_rule {
    bool assigned;
    uint32_t size;      // fixed part
    uint8_t tail_rule;  // toc_tail_rule_e
    uint32_t tail_elem; // bytes of one tail element
    uint16_t count_off; // TOC_TAIL_COUNT / TOC_TAIL_BYTES field
    uint8_t count_size;
    bool count_signed;
    uint8_t nkeys;
    std::array<toc_key_field, 3> keys;
};

#endif
