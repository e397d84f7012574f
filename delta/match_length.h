// How far two byte strings agree, eight bytes at a time: the one compare
// of the best encoder's finder and parser. Both strings must hold `limit`
// readable bytes.
#pragma once
#include <cstdint>
#include <cstring>

inline uint64_t delta_agree(const uint8_t* a, const uint8_t* b, uint64_t limit) {
    uint64_t n = 0;
    while (n + 8 <= limit) {
        uint64_t x, y;
        memcpy(&x, a + n, 8);
        memcpy(&y, b + n, 8);
        if (x != y) return n + (static_cast<uint64_t>(__builtin_ctzll(x ^ y)) >> 3);
        n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}
