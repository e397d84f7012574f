/*
 * Walks the buffer in pad-sized blocks, changing it in place: 10 bytes with a pad of 4 go as 4, 4
 * and 2.
 */
#include "patch/scramble.h"

void patch_scramble(uint8_t* data, uint32_t len, const uint8_t* pad, uint32_t pad_len) {
    if (pad_len == 0) return;
    // A 64-bit start cannot wrap when len is near UINT32_MAX.
    for (uint64_t start = 0; start < len; start += pad_len) {
        uint64_t left = len - start;
        uint32_t n = left < pad_len ? static_cast<uint32_t>(left) : pad_len;
        uint8_t* block = data + start;
        for (uint32_t i = 0; i < n; ++i) block[i] ^= pad[i];
    }
}
