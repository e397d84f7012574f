/*
 * Decodes a delta stream item by item into dst, behind prefix_len + start_offset bytes that
 * matches may copy from. PlainReader hands out control bits and whole bytes from one shared
 * position, so the order of reads is the format itself. Running out sets a flag that the decoding
 * loop tests before acting on what it read.
 */
#include "tests/delta/plain_decode.h"

#include "delta/delta_decode.h"

namespace {

struct PlainReader {
    const uint8_t* src;
    uint32_t len;
    uint32_t pos = 0;
    uint32_t flags = 0;
    int left = 0;  // control bits of `flags` not yet taken
    bool ran_out = false;

    int byte() {
        if (pos >= len) {
            ran_out = true;
            return 0;
        }
        return src[pos++];
    }
    int bit() {
        if (ran_out) return 0;
        if (left == 0) {
            // Fetched only when a bit is needed, so offset and literal bytes lie between flag
            // bytes; bits leave from the highest down.
            flags = static_cast<uint32_t>(byte());
            if (ran_out) return 0;
            left = 8;
        }
        --left;
        return static_cast<int>((flags >> left) & 1u);
    }
};

}  // namespace

int32_t plain_delta_decode(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t* dst_len,
                           uint32_t prefix_len, uint32_t start_offset) {
    const uint64_t capacity = *dst_len;
    // Summed in 64 bits, so two huge arguments cannot wrap to a small start.
    const uint64_t start = uint64_t{prefix_len} + start_offset;
    uint64_t out = start;
    uint32_t last = 1;
    PlainReader r{src, src_len};
    int32_t status = DELTA_TRUNCATED;
    for (;;) {
        const int kind = r.bit();
        if (r.ran_out) break;
        if (kind == 1) {
            const int b = r.byte();
            if (r.ran_out) break;
            if (out >= capacity) {
                status = DELTA_OUT_OF_BOUNDS;
                break;
            }
            dst[out++] = static_cast<uint8_t>(b);
            continue;
        }
        uint32_t v = 1;  // the offset prefix
        for (;;) {
            v = 2u * v + static_cast<uint32_t>(r.bit());
            if (r.bit() == 1 || r.ran_out) break;
            v = 2u * (v - 1u) + static_cast<uint32_t>(r.bit());
        }
        if (r.ran_out) break;
        const uint32_t p = v - 2u;
        uint32_t offset = last;
        uint32_t h;
        if (p == 0) {
            h = static_cast<uint32_t>(r.bit());
        } else {
            const uint32_t y = static_cast<uint32_t>(r.byte());
            if (r.ran_out) break;
            const uint32_t w = (p - 1u) * 256u + y;
            if (w == 0xFFFFFFFFu) {
                status = r.pos == src_len ? DELTA_OK : DELTA_TRAILING_BYTES;
                break;
            }
            // With p = 11 and y = 0, w is 2560: offset 1281, h = 1.
            offset = (w >> 1) + 1u;
            h = 1u - (w & 1u);
            last = offset;
        }
        uint32_t m = 2u * h + static_cast<uint32_t>(r.bit());
        if (r.ran_out) break;
        if (m == 0) {
            uint32_t g = 1;
            do {
                g = 2u * g + static_cast<uint32_t>(r.bit());
            } while (r.bit() == 0 && !r.ran_out);
            if (r.ran_out) break;
            // Unsigned wrap is kept: g = 2^32 - 2 gives m = 0, a one-byte match at a near offset.
            m = g + 2u;
        }
        const uint64_t count = uint64_t{m} + 1u + (offset > NEAR_OFFSET_LIMIT ? 1u : 0u);
        // Testing count against capacity first keeps the subtraction from going below zero.
        if (offset > out || count > capacity || out > capacity - count) {
            status = DELTA_OUT_OF_BOUNDS;
            break;
        }
        // Copies forward one byte at a time, so an offset below count repeats bytes just written.
        for (uint64_t i = 0; i < count; ++i, ++out) dst[out] = dst[out - offset];
    }
    *dst_len = static_cast<uint32_t>(out - start);
    return status;
}
