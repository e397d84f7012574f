// The delta decoder written the plain way for tests: one control bit and
// one byte at a time straight from the stream's rules, every check on its
// own, matches copied byte by byte. Same contract, statuses and *dst_len
// as delta_decode; the product must give exactly what this gives, on the
// whole destination area, for every stream.
#pragma once
#include <cstdint>

int32_t plain_delta_decode(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t* dst_len,
                           uint32_t prefix_len, uint32_t start_offset);
