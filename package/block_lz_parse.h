// Block LZ parse: the encoder's greedy choice of codes, without laying them
// out (package/block_lz_writer.h does that).
//
// The code at a position depends only on the input and that position: the
// longest match (2..256 bytes, cut only by the end of the input) among all
// positions of the last 8192 bytes, the nearest of equal ones, or a
// literal where no match can be coded (a 2-byte match more than 255 bytes
// back is a literal). Every position is entered into the chains, so the
// window always holds all positions of the last 8192 bytes, and the buffer
// is refilled before a code can start within 256 bytes of its end. So a
// parser may start anywhere: opened with the 8192 bytes before its first
// code in view, it gives from there on the same codes as one that parsed
// everything before, wherever the parse passes.
//
// The input is read from `in` (its current position is input position
// `origin`, at most in_len bytes, fewer when it holds fewer) into a buffer
// of 17664 bytes that slides by 8192 once a code ends beyond 16384, as the
// encoder always did. block_lz_parser_open enters the first `skip` bytes
// (at most 8192: the window of the first code) without coding them, and
// returns false when the tables cannot be allocated (nothing to close
// then). Each parser holds its own tables: parsers may run on several
// threads. The match finder is inline here, with the parse loop, so that
// every user's loop is as tight as one written for it.
#pragma once
#include <cstdint>
#include <cstring>

#include "common/byte_stream.h"

struct BlockLzCode {
    uint32_t position;  // input position where the code starts
    uint32_t length;    // 1 for a literal, else 2..256
    uint32_t distance;  // 0 for a literal, else 1..8192
    uint8_t literal;    // the byte at position (for a literal)
};

struct BlockLzParser {
    uint8_t* block;   // one allocation for every table
    uint8_t* buffer;  // 17664 input bytes; buffer[0] is input position base
    int16_t* head;    // 256: newest position entered per byte value, or -1
    int16_t* chain;   // 17664: previous position with the same byte, or -1
    int16_t* head3;   // newest position per three-byte hash, or -1
    int16_t* chain3;  // 17664: previous position with the same hash, or -1
    int32_t size;         // buffer bytes and chain entries: 17664, or fewer for a shorter input
    int32_t hash3_size;   // head3 entries: 2^15, or fewer for a shorter input
    uint32_t hash3_shift; // 32 - log2(hash3_size)
    ByteStream* in;
    uint32_t in_len;    // bytes the parser may read from `in` in all
    uint32_t total_in;  // bytes read so far
    uint32_t base;      // input position of buffer[0]
    int32_t fill;       // valid bytes in the buffer
    int32_t i;          // buffer index of the next code
};

constexpr int32_t kBlockLzBufferSize = 17664;  // input buffer bytes and chain entries
constexpr int32_t kBlockLzWindow = 8192;       // largest distance, and the slide step
constexpr int32_t kBlockLzSlideAt = 16384;     // slide once a code ends beyond this
constexpr int32_t kBlockLzMaxMatch = 256;
constexpr int32_t kBlockLzMaxShortDistance = 255;

// Two sets of chains link the entered positions newest first: by byte value
// (head/chain), and by a hash of the three bytes from the position
// (head3/chain3). A match of three bytes or more starts with the same three
// bytes, so the hashed chains hold every such candidate and few others; a
// two-byte match only counts within 255 bytes, where the byte-value chains
// are short. All are indexed by buffer position and rebased when the buffer
// slides.

// The hash only sorts positions into chains (every candidate is compared),
// so its size changes no match: an input shorter than the buffer gets a
// smaller table, which costs less to set up.
constexpr int32_t kBlockLzHash3Bits = 15;
constexpr int32_t kBlockLzHash3MinBits = 10;

inline uint32_t block_lz_hash3(const uint8_t* p, uint32_t shift) {
    uint32_t v = (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
    return (v * 2654435761u) >> shift;
}

// Enters position pos. Only the last two bytes of the whole input lack three
// bytes of their own; no later position can match three bytes there.
static inline void block_lz_enter(BlockLzParser* t, int32_t pos, int32_t fill) {
    uint8_t b = t->buffer[pos];
    t->chain[pos] = t->head[b];
    t->head[b] = static_cast<int16_t>(pos);
    if (pos + 2 < fill) {
        uint32_t h = block_lz_hash3(t->buffer + pos, t->hash3_shift);
        t->chain3[pos] = t->head3[h];
        t->head3[h] = static_cast<int16_t>(pos);
    }
}

inline uint16_t block_lz_load16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// How many bytes from a and b agree, at most max_len; eight at a time while
// eight lie within max_len, so nothing at or beyond a + max_len (b + max_len)
// is read.
static inline int32_t block_lz_common_length(const uint8_t* a, const uint8_t* b, int32_t max_len) {
    int32_t len = 0;
    for (; len + 8 <= max_len; len += 8) {
        uint64_t x;
        uint64_t y;
        memcpy(&x, a + len, 8);
        memcpy(&y, b + len, 8);
        if (x != y) return len + (__builtin_ctzll(x ^ y) >> 3);  // little-endian: the lowest byte first
    }
    while (len < max_len && a[len] == b[len]) ++len;
    return len;
}

// The longest match at i among all earlier positions of the window (1 to
// 8192 bytes back), the nearest of equal ones; length 0 or 1 when no match
// can be coded. This is exactly the match that walking every position with
// the same first byte, nearest first and keeping only strictly longer
// matches, would find.
static inline void block_lz_find_match(const BlockLzParser* t, int32_t i, int32_t fill, int32_t* best_len, int32_t* best_dist) {
    const uint8_t* buf = t->buffer;
    int32_t max_len = fill - i < kBlockLzMaxMatch ? fill - i : kBlockLzMaxMatch;
    int32_t low = i > kBlockLzWindow ? i - kBlockLzWindow : 0;
    int32_t len_best = 2;  // below 3 the byte-value chains decide
    int32_t dist_best = 0;
    if (max_len >= 3) {
        // The walk follows the chain of the three bytes at offset `shift`
        // into the match: position c + shift is linked to every older
        // position with those bytes, so it reaches every candidate c that
        // can still win (one matching more than len_best > shift + 2 bytes),
        // nearest first, while skipping those that differ there.
        int32_t shift = 0;
        for (int32_t c = t->chain3[i]; c >= low; c = t->chain3[c + shift] - shift) {
            // Only a match one byte longer than the best can win, so the byte
            // at that length is tested first, with the one before it (all
            // inside the buffer: c < i and len_best < max_len).
            if (block_lz_load16(buf + c + len_best - 1) != block_lz_load16(buf + i + len_best - 1)) continue;
            const int32_t len = block_lz_common_length(buf + i, buf + c, max_len);
            if (len <= len_best) continue;
            len_best = len;
            dist_best = i - c;
            if (len >= max_len) break;
            // Switch to the offset whose chain reaches furthest back from
            // this candidate. Offsets stay within the match's first len - 2
            // bytes, and within the positions entered so far (c + j <= i).
            int32_t last = len - 3 < i - c ? len - 3 : i - c;
            int32_t furthest = c + 1;  // next candidate if we stay: c - ((c + shift) - chain3[c + shift])
            shift = 0;
            for (int32_t j = 0; j <= last; ++j) {
                int32_t next = t->chain3[c + j] - j;  // the candidate after c on offset j's chain
                if (next < furthest) {
                    furthest = next;
                    shift = j;
                }
            }
        }
        if (dist_best != 0) {
            *best_len = len_best;
            *best_dist = dist_best;
            return;
        }
    }
    // No match of three bytes: the nearest two-byte match, which is coded
    // (as a short match) only up to 255 bytes back.
    *best_len = 0;
    *best_dist = 0;
    if (max_len < 2) return;
    int32_t low2 = i - kBlockLzMaxShortDistance > low ? i - kBlockLzMaxShortDistance : low;
    for (int32_t c = t->chain[i]; c >= low2; c = t->chain[c]) {
        if (buf[c + 1] == buf[i + 1]) {
            *best_len = 2;
            *best_dist = i - c;
            return;
        }
    }
}

// Moves the buffer down by the window (positions that fall out of the
// chains become -1) and refills it behind what is left.
void block_lz_slide(BlockLzParser* p);

bool block_lz_parser_open(BlockLzParser* p, ByteStream* in, uint32_t in_len, uint32_t origin, uint32_t skip);

// Parses on while the next code starts before `stop` and the input lasts,
// handing every code to `sink` (a callable taking a const BlockLzCode&
// and returning false to stop after it).
template <class Sink>
inline void block_lz_parse(BlockLzParser* p, uint32_t stop, Sink&& sink) {
    // The parser's fields in locals: the sink's byte stores could alias them.
    BlockLzParser t = *p;
    int32_t i = t.i;
    int32_t fill = t.fill;
    uint32_t base = t.base;
    while (i < fill && base + static_cast<uint32_t>(i) < stop) {
        block_lz_enter(&t, i, fill);
        int32_t len;
        int32_t dist;
        block_lz_find_match(&t, i, fill, &len, &dist);
        BlockLzCode code;
        code.position = base + static_cast<uint32_t>(i);
        code.literal = t.buffer[i];
        if (len < 2 || (len == 2 && dist > kBlockLzMaxShortDistance)) {
            code.length = 1;
            code.distance = 0;
        } else {
            code.length = static_cast<uint32_t>(len);
            code.distance = static_cast<uint32_t>(dist);
            for (int32_t k = i + 1; k < i + len; ++k) block_lz_enter(&t, k, fill);
            i += len - 1;  // the last position the match covers
        }
        if (i > kBlockLzSlideAt) {
            p->i = i;
            p->fill = fill;
            block_lz_slide(p);
            i = p->i;
            fill = p->fill;
            base = p->base;
        }
        ++i;
        if (!sink(code)) break;
    }
    p->i = i;
    p->fill = fill;
    p->base = base;
}

// Input position of the next code.
inline uint32_t block_lz_parser_position(const BlockLzParser* p) { return p->base + static_cast<uint32_t>(p->i); }

void block_lz_parser_close(BlockLzParser* p);
