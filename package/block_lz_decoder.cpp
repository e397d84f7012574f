#include "package/block_lz_decoder.h"

#include <cstring>

#include "common/le.h"

namespace {

// Working state of one call: the input position, the output count, the
// current flag word and the number of its bits not yet taken.
struct BlockLzReader {
    const uint8_t* src;
    uint32_t src_len;
    uint32_t in;
    uint32_t word;
    uint32_t bits_left;
};

// Takes one flag bit; refills the word at once when its last bit has gone.
// Returns 0 or 1, or -1 when the refill would read beyond the stream.
inline int take_bit(BlockLzReader* r) {
    int bit = static_cast<int>(r->word & 1);
    if (--r->bits_left == 0) {
        if (r->src_len - r->in < 2) return -1;
        r->word = le16(r->src + r->in);
        r->in += 2;
        r->bits_left = 16;
    } else {
        r->word >>= 1;
    }
    return bit;
}

// Reads one data byte; -1 when the stream has no more bytes.
inline int take_byte(BlockLzReader* r) {
    if (r->in >= r->src_len) return -1;
    return r->src[r->in++];
}

// Copies `length` bytes to `to` from `distance` bytes before it, as one
// byte after the other in ascending order would (a distance below the
// length repeats what it writes): eight bytes a step when the distance is
// eight or more, since each step then reads only bytes already final. Only
// to[0, length) is written.
inline void copy_match(uint8_t* to, uint32_t distance, uint32_t length) {
    const uint8_t* from = to - distance;
    uint32_t k = 0;
    if (distance >= 8) {
        for (; k + 8 <= length; k += 8) memcpy(to + k, from + k, 8);
    } else if (distance == 1) {
        memset(to, *from, length);
        return;
    }
    for (; k < length; ++k) to[k] = from[k];
}

}  // namespace

int32_t block_lz_decompress(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t dst_capacity) {
    if (src == nullptr || src_len < 2) return -1;
    BlockLzReader r{src, src_len, 2, le16(src), 16};
    uint32_t out = 0;
    for (;;) {
        int bit = take_bit(&r);
        if (bit < 0) return -1;
        if (bit == 1) {  // literal
            int b = take_byte(&r);
            if (b < 0 || out >= dst_capacity) return -1;
            dst[out++] = static_cast<uint8_t>(b);
            continue;
        }
        bit = take_bit(&r);
        if (bit < 0) return -1;
        uint32_t length;
        uint32_t distance;
        if (bit == 0) {  // short match
            int h = take_bit(&r);
            if (h < 0) return -1;
            int l = take_bit(&r);
            if (l < 0) return -1;
            int b = take_byte(&r);
            if (b < 0) return -1;
            length = 2 + 2 * static_cast<uint32_t>(h) + static_cast<uint32_t>(l);
            distance = 256 - static_cast<uint32_t>(b);
        } else {  // long match, filler or end
            int b0 = take_byte(&r);
            if (b0 < 0) return -1;
            int b1 = take_byte(&r);
            if (b1 < 0) return -1;
            distance = 8192 - ((static_cast<uint32_t>(b1) >> 3) * 256 + static_cast<uint32_t>(b0));
            uint32_t n = static_cast<uint32_t>(b1) & 7;
            if (n != 0) {
                length = n + 2;
            } else {
                int b2 = take_byte(&r);
                if (b2 < 0) return -1;
                if (b2 == 0) return static_cast<int32_t>(out);
                if (b2 == 1) continue;
                length = static_cast<uint32_t>(b2) + 1;
            }
        }
        if (distance > out || length > dst_capacity - out) return -1;
        copy_match(dst + out, distance, length);
        out += length;
    }
}
