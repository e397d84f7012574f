// The one idiom through which every offset and length that comes from
// outside input is checked. Arguments are widened to 64 bits, so no sum
// can wrap whatever 32-bit values a file holds.
#pragma once
#include <cstdint>

// True when the `length` bytes from `offset` lie inside a region of `size`
// bytes (an empty span at `offset` == `size` included).
inline bool span_fits(uint64_t offset, uint64_t length, uint64_t size) {
    return offset <= size && length <= size - offset;
}
