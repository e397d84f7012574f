/*
 * Steps the state before taking each byte: seed 0 becomes 2531011 (0x269EC3), whose bits 16..23
 * give 0x26.
 */
#include "common/pad.h"

#include <ctime>

void pad_fill(uint8_t* dst, uint32_t seed, uint32_t len) {
    uint32_t state = seed;
    for (uint32_t i = 0; i < len; ++i) {
        state = state * 214013u + 2531011u;
        dst[i] = static_cast<uint8_t>(state >> 16);
    }
}

uint32_t time_seed() {
    return static_cast<uint32_t>(std::time(nullptr));
}
