// The exact size in bits of every item of a delta stream, as the writer
// (bit_writer + stream_codes) emits it. A stream's length in bytes is the
// sum of its items' bits, end marker included, divided by 8 and rounded up:
// data bytes count 8 bits, and only the last flag byte carries padding.
//
// Pure functions of their arguments; no state.
#pragma once
#include <cstdint>

#include "delta/delta_format.h"

constexpr uint32_t DELTA_LITERAL_BITS = 9;     // control bit + data byte
constexpr uint32_t DELTA_END_MARKER_BITS = 47;  // control bit + 38 prefix bits + data byte

// Bits of the offset prefix code for `prefix`: 3k + 2 for group k, the k
// with 2 * 4^k <= 3 * prefix + 2 (group k starts at 2 * (4^k - 1) / 3).
inline uint32_t delta_offset_prefix_bits(uint32_t prefix) {
    const uint64_t v = 3 * uint64_t{prefix} + 2;
    const uint32_t top = 63u - static_cast<uint32_t>(__builtin_clzll(v));  // 2k + 1 or 2k + 2
    return 3 * ((top - 1) / 2) + 2;
}

// The offset prefix of a match with a new offset.
inline uint32_t delta_offset_prefix_of(uint32_t offset) {
    return ((offset - 1) >> 7) + 1;
}

// Bits of a gamma number (number >= 2): two per digit after the leading 1.
inline uint32_t delta_gamma_bits(uint32_t number) {
    return 2u * (31u - static_cast<uint32_t>(__builtin_clz(number)));
}

// The length code of a match of `len` bytes at `offset` (at least 1 for a
// match the format can code).
inline uint32_t delta_length_code(uint32_t len, uint32_t offset) {
    return len - 1 - (offset > NEAR_OFFSET_LIMIT ? 1 : 0);
}

// Bits the length costs beyond the high and low length bits.
inline uint32_t delta_length_extra_bits(uint32_t code) {
    return code > SHORT_LENGTH_CODE_MAX ? delta_gamma_bits(code - 2) : 0;
}

// A match with a new offset: control bit, offset prefix, offset byte (which
// holds the high length bit), low length bit, and the gamma number of a
// long length.
inline uint32_t delta_new_offset_match_bits(uint32_t len, uint32_t offset) {
    return 10 + delta_offset_prefix_bits(delta_offset_prefix_of(offset)) +
           delta_length_extra_bits(delta_length_code(len, offset));
}

// A match with the last offset: control bit, prefix 0 (two bits), high and
// low length bits, and the gamma number of a long length.
inline uint32_t delta_last_offset_match_bits(uint32_t len, uint32_t offset) {
    return 5 + delta_length_extra_bits(delta_length_code(len, offset));
}

// The shortest match the format codes at `offset`.
inline uint32_t delta_min_match_len(uint32_t offset) {
    return offset > NEAR_OFFSET_LIMIT ? 3 : 2;
}
