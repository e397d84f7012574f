#include "delta/delta_decode.h"

#include <cstring>

#include "common/bounds.h"
#include "delta/delta_format.h"

// Where the processor has the bit count instructions (lzcnt, tzcnt) the
// decoder is built a second time with them: the fast path counts leading
// and trailing bits in every item, and their older forms take several
// times as long, in the chain of steps that one item waits on.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#define DELTA_BIT_COUNT 1
#define DELTA_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define DELTA_ALWAYS_INLINE inline
#endif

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

// Copies a match of `count` bytes at `offset` to dst + out: a short one
// (2 to 8 bytes, apart from its source; a length code that wrapped gives a
// single byte, not for copy_short) waits in `q`, any other first flushes
// what waits and is copied at once.
inline void copies_put(uint8_t* dst, ShortCopies& q, uint64_t out, uint32_t offset, uint64_t count) {
    if (count - 2u <= 6u && offset >= count) {
        __builtin_prefetch(dst + out - offset);
        const uint32_t i = q.waiting++;
        q.at[i] = out;
        q.offset[i] = offset;
        q.count[i] = static_cast<uint32_t>(count);
        if (q.waiting == ShortCopies::kCapacity) copies_flush(dst, q);
    } else {
        copies_flush(dst, q);
        copy_match(dst + out, offset, count);
    }
}

// The fast path, far from both ends of the source and the capacity: whole
// items from the same state as the item by item path below, with the same
// result, and none of the branches that depend on each bit. Literals: the
// run of 1 bits at the top of the flag byte is taken at once, its data bytes
// in one 8-byte copy. A match: while its control bits are read no data byte
// is taken, so its offset prefix lies in the flag bytes right behind the
// current one; it is read from those bits with the current ones in front
// (the stop bits of the code found at once, the value bits gathered by a
// table), then the offset byte, then the length bits and gamma number from
// the flag bytes behind that the same way. An item this path does not take
// (a prefix or gamma number longer than it reads, any match the checks
// would refuse, the end marker) is left whole to the item by item path.
//
// The control bits here sit at the top of a 16-bit word with a marker 1
// right behind the unread ones; a flag byte just loaded has eight. Between
// items there is always at least one: the next flag byte is loaded as soon
// as the last bit of one is taken (its place is known then, and a control
// bit is what the stream needs next), and unloaded again on return when
// none of its bits was taken.
namespace fast {

// The two value bits of each of four groups (stop bit, value bit, value
// bit) of the offset prefix code in 12 bits, most significant first.
struct PairTable {
    uint8_t v[4096];
};
constexpr PairTable make_pair_table() {
    PairTable t{};
    for (uint32_t i = 0; i < 4096; ++i) {
        uint32_t v = 0;
        for (int g = 3; g >= 0; --g) v = v * 4u + ((i >> (3 * g)) & 3u);
        t.v[i] = static_cast<uint8_t>(v);
    }
    return t;
}
constexpr PairTable kPairs = make_pair_table();

// The first value of each group of the offset prefix code.
constexpr uint32_t kGroupBase[9] = {0, 2, 10, 42, 170, 682, 2730, 10922, 43690};

// Every third bit from bit 62 down: where the stop bits of the offset
// prefix code can stand in a word whose bit 63 is the code's first bit.
constexpr uint64_t kPrefixStops = 0x4924924924924924ull;
// Every other bit from bit 62 down: the stop bits of a gamma number.
constexpr uint64_t kGammaStops = 0x5555555555555555ull;

DELTA_ALWAYS_INLINE uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

DELTA_ALWAYS_INLINE uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

DELTA_ALWAYS_INLINE uint32_t unread_of(uint32_t t) { return 15u - static_cast<uint32_t>(__builtin_ctz(t)); }

// The unread bits of `t` on top of the flag bytes from `p` on: 56 bits
// and more (the unread count is 0 to 7).
DELTA_ALWAYS_INLINE uint64_t window(uint32_t t, const uint8_t* p) {
    const uint32_t n = unread_of(t);
    const uint64_t top = static_cast<uint64_t>(t & ~(0xFFFFu >> n) & 0xFFFFu) << 48;
    return top | (load_be64(p) >> n);
}

// The state after taking `used` bits from window(t, p): the bits left in
// the last flag byte reached and the position behind it. With kNext the
// next flag byte is loaded too when none are left (1 to 8 bits left).
template <bool kNext>
DELTA_ALWAYS_INLINE void take_from_window(uint64_t w, uint32_t t, uint32_t used, uint32_t* pos,
                                          uint32_t* t_out) {
    const uint32_t n = unread_of(t);
    const uint32_t loads = (used + (kNext ? 8u : 7u) - n) >> 3;  // flag bytes loaded
    const uint32_t left = n + 8u * loads - used;                 // 0 to 7, or 1 to 8
    *pos += loads;
    const uint32_t bits = static_cast<uint32_t>((w << used) >> 48) & ~(0xFFFFu >> left) & 0xFFFFu;
    *t_out = bits | (0x8000u >> left);
}

// The bits of every even position of x (bit 2i to bit i).
DELTA_ALWAYS_INLINE uint32_t even_bits(uint64_t x) {
    x &= 0x5555555555555555ull;
    x = (x | (x >> 1)) & 0x3333333333333333ull;
    x = (x | (x >> 2)) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | (x >> 4)) & 0x00FF00FF00FF00FFull;
    x = (x | (x >> 8)) & 0x0000FFFF0000FFFFull;
    x = (x | (x >> 16)) & 0x00000000FFFFFFFFull;
    return static_cast<uint32_t>(x);
}

// The number of digits of the gamma number at the top of w (up to 32; more
// than 24 when its end lies beyond the first 48 bits), and its value when
// it has at most 24.
DELTA_ALWAYS_INLINE uint32_t gamma_digits(uint64_t w) {
    const uint64_t stops = w & kGammaStops;
    return stops == 0 ? 32u : (static_cast<uint32_t>(__builtin_clzll(stops)) + 1u) / 2u;
}
DELTA_ALWAYS_INLINE uint32_t gamma_value(uint64_t w, uint32_t digits) {
    return (1u << (digits & 31u)) | (even_bits(w >> 1) >> ((32u - digits) & 31u));
}

// The items from the state (pos, bits, out, last_offset) on, for as long as
// the source has 32 bytes left and the capacity 32; returns at the first
// item it leaves to the item by item path, in that path's state form.
//
// Literals are copied 8 bytes at a time, so up to 7 bytes behind the
// output are written before their turn. Every byte at or beyond `high` (the
// end of everything written) still holds what the caller left there, so the
// bytes that such a copy overwrites early are read from there first and
// kept in `saved` (the 8 bytes in front of `high`, as they were); on return
// the ones behind the output are put back.
DELTA_ALWAYS_INLINE void fast_items(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint64_t capacity,
                                    uint32_t* pos_io, uint32_t* bits_io, uint64_t* out_io,
                                    uint32_t* last_offset_io, ShortCopies& waiting) {
    if (src_len < 32 || capacity < 32) return;
    const uint32_t pos_end = src_len - 32;
    const uint64_t out_end = capacity - 32;
    uint32_t pos = *pos_io;
    uint64_t out = *out_io;
    if (pos > pos_end || out > out_end) return;
    uint32_t last_offset = *last_offset_io;
    uint32_t t = (*bits_io & 0xFFu) << 8;
    if ((*bits_io & 0x7Fu) == 0) t = (static_cast<uint32_t>(src[pos++]) << 8) | 0x80u;
    uint64_t high = out;
    uint64_t saved = 0;

    // Takes the literals at the top of the flag byte.
    auto literal_run = [&]() {
        // The 1 bits in front of the first 0 or of the marker (cleared).
        const uint32_t n = static_cast<uint32_t>(__builtin_clz(~((t & (t - 1u)) << 16)));
        // What the 8-byte copy overwrites at and beyond `high`, as it was.
        // (Shifts in two halves: 64 bits of shift give 0.)
        const uint64_t keep = high - out;  // 0 to 8 bytes already counted
        const uint64_t fresh = load_le64(dst + out + keep);
        const uint32_t down = 32u - 4u * static_cast<uint32_t>(keep);
        const uint32_t up = 4u * static_cast<uint32_t>(keep);
        saved = ((saved >> down) >> down) | ((fresh << up) << up);
        high = out + 8;
        memcpy(dst + out, src + pos, 8);
        pos += n;
        out += n;
        t = (t << n) & 0xFFFFu;
    };
    while (pos <= pos_end && out <= out_end) {
        // A new flag byte of eight literals, common in text: at once.
        if (t == 0xFF80u) {
            memcpy(dst + out, src + pos, 8);
            out += 8;
            high = out;  // all written up to here is final
            t = (static_cast<uint32_t>(src[pos + 8]) << 8) | 0x80u;
            pos += 9;
            continue;
        }
        literal_run();
        if (t == 0x8000u) {  // the flag byte spent: the next one
            t = (static_cast<uint32_t>(src[pos++]) << 8) | 0x80u;
            continue;
        }
        if (pos > pos_end || out > out_end) break;

        // A match: its 0 bit, then the offset prefix.
        const uint32_t t_match = t;  // the state to return in when left to the other path
        const uint32_t pos_match = pos;
        t = (t << 1) & 0xFFFFu;
        const uint64_t w = window(t, src + pos);
        const uint64_t stops = w & kPrefixStops;
        const uint32_t stop_at = stops == 0 ? 64u : static_cast<uint32_t>(__builtin_clzll(stops));
        if (stop_at > 25) {  // more than eight groups: the end marker, or beyond what the encoder writes
            t = t_match;
            pos = pos_match;
            break;
        }
        const uint32_t groups = (stop_at - 1u) / 3u;
        const uint64_t g = w << 1;
        const uint32_t pairs =
            (static_cast<uint32_t>(kPairs.v[g >> 52]) << 8) | kPairs.v[(g >> 40) & 0xFFFu];
        const uint32_t value = (static_cast<uint32_t>(w >> 63) << (2 * groups)) | (pairs >> (16 - 2 * groups));
        const uint32_t prefix = kGroupBase[groups] + value;
        const bool last = stop_at == 1 && (w >> 63) == 0;  // prefix 0: the last offset
        // With a new offset its byte stands behind the flag bytes of the
        // prefix: taken out of the window, which then holds only control
        // bits (56 of them and more).
        const uint32_t unread = unread_of(t);
        const uint32_t byte_at = unread + 8u * ((stop_at + 8u - unread) >> 3);  // its first bit in w
        const uint64_t front = ~(~0ull >> byte_at);
        const uint64_t bits = last ? w : (w & front) | ((w << 8) & ~front);
        const uint32_t offset_byte = static_cast<uint32_t>(w >> (56u - byte_at)) & 0xFFu;
        const uint32_t word = (prefix - 1u) * 256u + offset_byte;
        const uint32_t offset = last ? last_offset : (word >> 1) + 1u;
        uint32_t used = stop_at + 1u;
        uint32_t high_bit = last ? static_cast<uint32_t>((bits << used) >> 63) : 1u - (word & 1u);
        used += last ? 1u : 0u;
        uint32_t length_code = 2u * high_bit + static_cast<uint32_t>((bits << used) >> 63);
        ++used;
        // The state behind the item: `used` bits taken from `bits`, whose
        // flag bytes begin at `base` (the offset byte not counted) with the
        // unread bits of `t_base` in front.
        uint64_t taken = bits;
        uint32_t t_base = t;
        uint32_t base = pos;
        uint32_t skip = last ? 0u : 1u;  // the offset byte
        if (length_code == 0) {
            uint32_t digits = gamma_digits(bits << used);
            // The flag bytes reached and the next one must lie whole in
            // the window: seven of them, or six beside the offset byte.
            if (((used + 2u * digits + 8u - unread) >> 3) <= (last ? 7u : 6u)) {
                length_code = gamma_value(bits << used, digits) + 2u;
                used += 2u * digits;
            } else {
                // A long gamma number behind a long prefix: from a window on
                // the flag bytes behind the bits taken so far.
                take_from_window<false>(bits, t, used, &base, &t_base);
                base += skip;
                skip = 0;
                taken = window(t_base, src + base);
                digits = gamma_digits(taken);
                length_code = gamma_value(taken, digits) + 2u;
                used = 2u * digits;
            }
            if (digits > 24) {  // more than the window holds: for the other path
                t = t_match;
                pos = pos_match;
                break;
            }
        }
        const uint64_t count =
            static_cast<uint64_t>(length_code) + 1u + (offset > NEAR_OFFSET_LIMIT ? 1u : 0u);
        if (!span_fits(0, offset, out) || !span_fits(out, count, capacity)) {  // refused there
            t = t_match;
            pos = pos_match;
            break;
        }
        take_from_window<true>(taken, t_base, used, &base, &t);
        pos = base + skip;
        last_offset = offset;
        copies_put(dst, waiting, out, offset, count);
        out += count;
        if (out > high) high = out;
    }
    // The bytes behind the output that a literal copy overwrote early, as they were.
    for (uint64_t at = out; at < high; ++at) dst[at] = static_cast<uint8_t>(saved >> (8 * (at + 8 - high)));
    // A flag byte loaded whose bits are all unread: as if not loaded yet.
    if ((t & 0xFFu) != 0) {
        --pos;
        t = 0x8000u;
    }
    *pos_io = pos;
    *bits_io = t >> 8;
    *out_io = out;
    *last_offset_io = last_offset;
}

}  // namespace fast

// One pass over the stream. With kWrite false nothing is written (dst is
// not used) and only the counts move, so every check and status is the
// same as when decoding.
template <bool kWrite>
DELTA_ALWAYS_INLINE int32_t run_stream(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t* dst_len,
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
        if constexpr (kWrite)
            fast::fast_items(src, src_len, dst, capacity, &r.pos, &r.bits, &out, &last_offset, waiting);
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
        if constexpr (kWrite) copies_put(dst, waiting, out, offset, count);
        out += count;
    }
    if constexpr (kWrite) copies_flush(dst, waiting);
    *dst_len = static_cast<uint32_t>(out - out_start);
    return status;
}

#ifdef DELTA_BIT_COUNT
__attribute__((target("lzcnt,bmi,bmi2"))) int32_t decode_with_bit_counts(const uint8_t* src, uint32_t src_len,
                                                                     uint8_t* dst, uint32_t* dst_len,
                                                                     uint32_t prefix_len, uint32_t start_offset) {
    return run_stream<true>(src, src_len, dst, dst_len, prefix_len, start_offset);
}

bool bit_counts_available() {
#if defined(__clang__)  // whose __builtin_cpu_supports knows no lzcnt
    unsigned a, b, c, d;
    return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
           __get_cpuid(0x80000001u, &a, &b, &c, &d) != 0 && (c & bit_LZCNT) != 0;
#else
    return __builtin_cpu_supports("lzcnt") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
#endif
}
#endif

}  // namespace

int32_t delta_decode(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t* dst_len,
                     uint32_t prefix_len, uint32_t start_offset) {
#ifdef DELTA_BIT_COUNT
    if (bit_counts_available()) return decode_with_bit_counts(src, src_len, dst, dst_len, prefix_len, start_offset);
#endif
    return run_stream<true>(src, src_len, dst, dst_len, prefix_len, start_offset);
}

int32_t delta_measure(const uint8_t* src, uint32_t src_len, uint32_t* dst_len, uint32_t prefix_len,
                      uint32_t start_offset) {
    return run_stream<false>(src, src_len, nullptr, dst_len, prefix_len, start_offset);
}
