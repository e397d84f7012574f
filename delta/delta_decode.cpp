#include "delta/delta_decode.h"

#include <cstring>

#include "common/bounds.h"
#include "delta/delta_format.h"

namespace {

// The reading side of the stream: the input position, counting flag bytes
// and data bytes alike, and the bit register. The register holds the
// current flag byte shifted left by one with a marker 1 in its lowest bit;
// each control bit is read from bit 8 after doubling the register. Once
// the marker has climbed to bit 7 (the low seven bits are 0) all eight bits
// are spent and the next control bit loads a new flag byte; a register of
// 0 (no flag byte yet) loads one too.
struct StreamReader {
    const uint8_t* src;
    uint32_t len;
    uint32_t pos;
    uint32_t bits;
};

// The next data byte, or -1 when it would lie beyond the source.
inline int32_t take_byte(StreamReader& r) {
    if (!span_fits(r.pos, 1, r.len)) return -1;
    return r.src[r.pos++];
}

// The next control bit, or -1 when its flag byte would lie beyond the source.
inline int32_t take_bit(StreamReader& r) {
    if ((r.bits & 0x7F) == 0) {
        const int32_t flags = take_byte(r);
        if (flags < 0) return -1;
        r.bits = 2u * static_cast<uint32_t>(flags) + 1u;  // bit 8 is already the first bit
    } else {
        r.bits <<= 1;
    }
    return static_cast<int32_t>((r.bits >> 8) & 1u);
}

// The offset prefix code. Groups of values: a 0 after the first bit and
// after each further pair of bits continues, a 1 ends the number.
inline bool take_offset_prefix(StreamReader& r, uint32_t* prefix) {
    uint32_t v = 1;
    for (;;) {
        int32_t bit = take_bit(r);
        if (bit < 0) return false;
        v = 2u * v + static_cast<uint32_t>(bit);
        bit = take_bit(r);
        if (bit < 0) return false;
        if (bit == 1) {
            *prefix = v - 2u;
            return true;
        }
        bit = take_bit(r);
        if (bit < 0) return false;
        v = 2u * (v - 1u) + static_cast<uint32_t>(bit);
    }
}

// The interleaved Elias-gamma number of a long length: each digit after
// the leading 1 is followed by 0 (more digits) or 1 (the last).
inline bool take_gamma(StreamReader& r, uint32_t* number) {
    uint32_t g = 1;
    for (;;) {
        const int32_t digit = take_bit(r);
        if (digit < 0) return false;
        g = 2u * g + static_cast<uint32_t>(digit);
        const int32_t more = take_bit(r);
        if (more < 0) return false;
        if (more == 1) {
            *number = g;
            return true;
        }
    }
}

// Copies `count` bytes to `d` from `offset` bytes before it, one byte after
// the other in ascending order, so that an offset below the count repeats
// the bytes it has just written. Both ends were checked by the caller.
inline void copy_match(uint8_t* d, uint32_t offset, uint64_t count) {
    const uint8_t* s = d - offset;
    if (offset >= count) {  // source and destination apart: one wide copy
        memcpy(d, s, count);
        return;
    }
    if (offset >= 8) {
        // Each 8-byte step reads only bytes that are already final.
        for (; count >= 8; count -= 8, d += 8, s += 8) memcpy(d, s, 8);
    } else if (offset == 1) {
        memset(d, *s, count);
        return;
    }
    for (; count > 0; --count) *d++ = *s++;
}

// Copies n (2 to 8) bytes from s to d exactly, in two overlapping loads and
// stores, without touching any other byte of d; s and d at least n apart.
inline void copy_short(uint8_t* d, const uint8_t* s, uint32_t n) {
    if (n >= 4) {
        uint32_t a, b;
        memcpy(&a, s, 4);
        memcpy(&b, s + n - 4, 4);
        memcpy(d, &a, 4);
        memcpy(d + n - 4, &b, 4);
    } else {
        uint16_t a, b;
        memcpy(&a, s, 2);
        memcpy(&b, s + n - 2, 2);
        memcpy(d, &a, 2);
        memcpy(d + n - 2, &b, 2);
    }
}

// Short matches (2 to 8 bytes, apart from their source) wait here for their
// copies while the items behind them are read, their sources prefetched: a
// match's source lies anywhere in up to 16 MiB behind it, and the copies of
// a batch then wait for memory together instead of one after the other
// (reading the stream does not depend on the output). They are made in
// stream order, before any other match is copied and before the decoder
// returns, and each writes exactly its own bytes: a literal written
// meanwhile lies behind every waiting match and its source, so the bytes
// come out as when every item is copied at once.
struct ShortCopies {
    static constexpr uint32_t kCapacity = 32;
    uint64_t at[kCapacity];
    uint32_t offset[kCapacity];
    uint32_t count[kCapacity];
    uint32_t waiting;
};

inline void copies_flush(uint8_t* dst, ShortCopies& q) {
    for (uint32_t i = 0; i < q.waiting; ++i) {
        uint8_t* d = dst + q.at[i];
        copy_short(d, d - q.offset[i], q.count[i]);
    }
    q.waiting = 0;
}

// One pass over the stream. With kWrite false nothing is written (dst is
// not used) and only the counts move, so every check and status is the
// same as when decoding.
template <bool kWrite>
int32_t run_stream(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t* dst_len,
                   uint32_t prefix_len, uint32_t start_offset) {
    // Output positions are 64-bit offsets from dst, so no sum wraps and no
    // pointer is formed before its bytes have been checked.
    const uint64_t capacity = *dst_len;
    const uint64_t out_start = static_cast<uint64_t>(prefix_len) + start_offset;
    uint64_t out = out_start;
    StreamReader r{src, src_len, 0, 0};
    uint32_t last_offset = DELTA_INITIAL_LAST_OFFSET;
    int32_t status = DELTA_TRUNCATED;
    ShortCopies waiting;
    waiting.waiting = 0;

    for (;;) {
        // Eight literals at once: a new flag byte of eight 1 bits, its eight
        // data bytes behind it, all within the source and the capacity.
        // Anything else (and the stream's last bytes) takes the item by item
        // path below, which gives every status at the exact byte.
        if ((r.bits & 0x7F) == 0 && span_fits(r.pos, 9, src_len) && src[r.pos] == 0xFF && span_fits(out, 8, capacity)) {
            if constexpr (kWrite) memcpy(dst + out, src + r.pos + 1, 8);
            r.pos += 9;
            r.bits = 0;  // all eight bits spent: the next control bit loads a flag byte
            out += 8;
            continue;
        }
        int32_t bit = take_bit(r);
        if (bit < 0) break;
        if (bit == 1) {  // literal
            const int32_t byte = take_byte(r);
            if (byte < 0) break;
            if (!span_fits(out, 1, capacity)) {
                status = DELTA_OUT_OF_BOUNDS;
                break;
            }
            if constexpr (kWrite) dst[out] = static_cast<uint8_t>(byte);
            ++out;
            continue;
        }

        uint32_t prefix;
        if (!take_offset_prefix(r, &prefix)) break;
        uint32_t offset;
        uint32_t high;
        if (prefix == 0) {  // the last offset again
            offset = last_offset;
            if ((bit = take_bit(r)) < 0) break;
            high = static_cast<uint32_t>(bit);
        } else {
            const int32_t offset_byte = take_byte(r);
            if (offset_byte < 0) break;
            const uint32_t word = (prefix - 1u) * 256u + static_cast<uint32_t>(offset_byte);
            if (word == END_MARKER_WORD) {
                status = r.pos == src_len ? DELTA_OK : DELTA_TRAILING_BYTES;
                break;
            }
            offset = (word >> 1) + 1u;
            high = 1u - (word & 1u);
            last_offset = offset;
        }
        if ((bit = take_bit(r)) < 0) break;
        uint32_t length_code = 2u * high + static_cast<uint32_t>(bit);
        if (length_code == 0) {
            uint32_t gamma;
            if (!take_gamma(r, &gamma)) break;
            length_code = gamma + 2u;
        }
        const uint64_t count =
            static_cast<uint64_t>(length_code) + 1u + (offset > NEAR_OFFSET_LIMIT ? 1u : 0u);

        // The source must lie among the `out` bytes in front of the output
        // position, and every byte written below the capacity.
        if (!span_fits(0, offset, out) || !span_fits(out, count, capacity)) {
            status = DELTA_OUT_OF_BOUNDS;
            break;
        }
        if constexpr (kWrite) {
            // A length code that wrapped gives a single byte: not for copy_short.
            if (count - 2u <= 6u && offset >= count) {
                __builtin_prefetch(dst + out - offset);
                const uint32_t i = waiting.waiting++;
                waiting.at[i] = out;
                waiting.offset[i] = offset;
                waiting.count[i] = static_cast<uint32_t>(count);
                if (waiting.waiting == ShortCopies::kCapacity) copies_flush(dst, waiting);
            } else {
                copies_flush(dst, waiting);
                copy_match(dst + out, offset, count);
            }
        }
        out += count;
    }
    if constexpr (kWrite) copies_flush(dst, waiting);
    *dst_len = static_cast<uint32_t>(out - out_start);
    return status;
}

}  // namespace

int32_t delta_decode(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t* dst_len,
                     uint32_t prefix_len, uint32_t start_offset) {
    return run_stream<true>(src, src_len, dst, dst_len, prefix_len, start_offset);
}

int32_t delta_measure(const uint8_t* src, uint32_t src_len, uint32_t* dst_len, uint32_t prefix_len,
                      uint32_t start_offset) {
    return run_stream<false>(src, src_len, nullptr, dst_len, prefix_len, start_offset);
}
