#include "package/block_lz_encoder.h"

#include <cstdlib>
#include <cstring>

#include "common/le.h"

namespace {

constexpr int32_t kBufferSize = 17664;  // input buffer bytes and chain entries
constexpr int32_t kWindow = 8192;       // largest distance, and the slide step
constexpr int32_t kSlideAt = 16384;     // slide once a code ends beyond this
constexpr int32_t kMaxMatch = 256;
constexpr int32_t kMaxShortDistance = 255;

// The coder's state: the flag word being gathered, the data bytes waiting
// behind it, and the running counts. A group (word + pending bytes) never
// holds more than 24 data bytes.
struct BlockLzState {
    uint16_t flag_acc;
    uint8_t pending[34];
    uint32_t total_out;
    uint8_t pending_count;
    uint8_t flag_count;
    uint32_t total_in;
    uint8_t key;
    bool failed;  // a write could not grow the output
    ByteStream* out;
};

void write_bytes(BlockLzState* s, uint16_t word) {
    uint8_t group[2 + sizeof s->pending];
    uint32_t len = 2u + s->pending_count;
    put_le16(group, word);
    memcpy(group + 2, s->pending, s->pending_count);
    if (s->key != 0)
        for (uint32_t k = 0; k < len; ++k) group[k] ^= s->key;
    if (bs_write(s->out, group, len) != len) s->failed = true;
    else s->total_out += len;
    s->pending_count = 0;
    s->flag_count = 0;
}

// Bits enter at the top and move down, so a word's first bit ends in bit 0.
inline void put_bit(BlockLzState* s, uint32_t bit) {
    s->flag_acc = static_cast<uint16_t>((s->flag_acc >> 1) | (bit << 15));
    if (++s->flag_count == 16) write_bytes(s, s->flag_acc);
}

inline void put_byte(BlockLzState* s, uint8_t b) { s->pending[s->pending_count++] = b; }

void put_literal(BlockLzState* s, uint8_t b) {
    put_bit(s, 1);
    put_byte(s, b);
}

// A match of `length` bytes `distance` back, coded as the choice table
// says: short for distance <= 255 and length <= 5, long otherwise.
void put_match(BlockLzState* s, uint32_t length, uint32_t distance) {
    uint32_t m = 65536 - distance;  // 16-bit two's complement of -distance
    if (length <= 5 && distance <= kMaxShortDistance) {
        put_bit(s, 0);
        put_bit(s, 0);
        put_bit(s, ((length - 2) >> 1) & 1);
        put_bit(s, (length - 2) & 1);
        put_byte(s, static_cast<uint8_t>(m));
    } else if (length <= 9) {
        put_bit(s, 0);
        put_bit(s, 1);
        put_byte(s, static_cast<uint8_t>(m));
        put_byte(s, static_cast<uint8_t>(((m >> 5) & 0xF8) | (length - 2)));
    } else {
        put_bit(s, 0);
        put_bit(s, 1);
        put_byte(s, static_cast<uint8_t>(m));
        put_byte(s, static_cast<uint8_t>((m >> 5) & 0xF8));
        put_byte(s, static_cast<uint8_t>(length - 1));
    }
}

void put_end(BlockLzState* s) {
    put_bit(s, 0);
    put_bit(s, 1);
    put_byte(s, 0xFF);
    put_byte(s, 0x00);
    put_byte(s, 0x00);
}

// The tables of one call, all indexed by buffer position and rebased when
// the buffer slides. Two sets of chains link the entered positions newest
// first: by byte value (head/chain), and by a hash of the three bytes from
// the position (head3/chain3). A match of three bytes or more starts with
// the same three bytes, so the hashed chains hold every such candidate and
// few others; a two-byte match only counts within 255 bytes, where the
// byte-value chains are short.
struct BlockLzTables {
    uint8_t* buffer;  // kBufferSize input bytes
    int16_t* head;    // 256: newest position entered per byte value, or -1
    int16_t* chain;   // kBufferSize: previous position with the same byte, or -1
    int16_t* head3;   // kHash3Size: newest position per three-byte hash, or -1
    int16_t* chain3;  // kBufferSize: previous position with the same hash, or -1
};

constexpr int32_t kHash3Bits = 15;
constexpr int32_t kHash3Size = 1 << kHash3Bits;

inline uint32_t hash3(const uint8_t* p) {
    uint32_t v = (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
    return (v * 2654435761u) >> (32 - kHash3Bits);
}

// Enters position pos. Only the last two bytes of the whole input lack three
// bytes of their own; no later position can match three bytes there.
inline void enter(BlockLzTables* t, int32_t pos, int32_t fill) {
    uint8_t b = t->buffer[pos];
    t->chain[pos] = t->head[b];
    t->head[b] = static_cast<int16_t>(pos);
    if (pos + 2 < fill) {
        uint32_t h = hash3(t->buffer + pos);
        t->chain3[pos] = t->head3[h];
        t->head3[h] = static_cast<int16_t>(pos);
    }
}

inline uint16_t load16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// How many bytes from a and b agree, at most max_len; eight at a time while
// eight lie within max_len, so nothing at or beyond a + max_len (b + max_len)
// is read.
inline int32_t common_length(const uint8_t* a, const uint8_t* b, int32_t max_len) {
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
void find_match(const BlockLzTables* t, int32_t i, int32_t fill, int32_t* best_len, int32_t* best_dist) {
    const uint8_t* buf = t->buffer;
    int32_t max_len = fill - i < kMaxMatch ? fill - i : kMaxMatch;
    int32_t low = i > kWindow ? i - kWindow : 0;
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
            if (load16(buf + c + len_best - 1) != load16(buf + i + len_best - 1)) continue;
            const int32_t len = common_length(buf + i, buf + c, max_len);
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
    int32_t low2 = i - kMaxShortDistance > low ? i - kMaxShortDistance : low;
    for (int32_t c = t->chain[i]; c >= low2; c = t->chain[c]) {
        if (buf[c + 1] == buf[i + 1]) {
            *best_len = 2;
            *best_dist = i - c;
            return;
        }
    }
}

inline int16_t rebase(int16_t v) { return v >= kWindow ? static_cast<int16_t>(v - kWindow) : -1; }

// Moves the buffer down by the window, remaps the chains (positions that
// fall out become -1) and refills the buffer behind what is left.
void slide(BlockLzTables* t, BlockLzState* s, ByteStream* in, uint32_t in_len, int32_t* fill, int32_t* i) {
    for (int32_t v = 0; v < 256; ++v) t->head[v] = rebase(t->head[v]);
    for (int32_t v = 0; v < kHash3Size; ++v) t->head3[v] = rebase(t->head3[v]);
    for (int32_t j = kWindow; j < *fill; ++j) {
        t->buffer[j - kWindow] = t->buffer[j];
        t->chain[j - kWindow] = rebase(t->chain[j]);
        t->chain3[j - kWindow] = rebase(t->chain3[j]);
    }
    *fill -= kWindow;
    *i -= kWindow;
    uint32_t room = static_cast<uint32_t>(kBufferSize - *fill);
    uint32_t left = in_len - s->total_in;
    uint32_t got = bs_read(in, t->buffer + *fill, room < left ? room : left);
    *fill += static_cast<int32_t>(got);
    s->total_in += got;
}

}  // namespace

uint32_t block_lz_compress(ByteStream* in, ByteStream* out, uint32_t in_len, uint8_t key) {
    BlockLzState s{};
    s.key = key;
    s.out = out;

    // One zero-filled block for all tables: a slide reads chain entries of
    // positions not yet entered (their values never matter).
    size_t table_bytes = kBufferSize + sizeof(int16_t) * (256 + kBufferSize + kHash3Size + kBufferSize);
    uint8_t* block = static_cast<uint8_t*>(calloc(table_bytes, 1));
    BlockLzTables t;
    t.buffer = block;
    t.head = reinterpret_cast<int16_t*>(block + kBufferSize);
    t.chain = t.head + 256;
    t.head3 = t.chain + kBufferSize;
    t.chain3 = t.head3 + kHash3Size;
    if (block == nullptr) s.failed = true;

    if (!s.failed) {
        uint32_t first = in_len < static_cast<uint32_t>(kBufferSize) ? in_len : kBufferSize;
        int32_t fill = static_cast<int32_t>(bs_read(in, t.buffer, first));
        s.total_in = static_cast<uint32_t>(fill);
        for (int32_t v = 0; v < 256; ++v) t.head[v] = -1;
        for (int32_t v = 0; v < kHash3Size; ++v) t.head3[v] = -1;

        if (fill > 0) {
            enter(&t, 0, fill);  // the first byte is always a literal
            put_literal(&s, t.buffer[0]);
            for (int32_t i = 1; i < fill && !s.failed; ++i) {
                enter(&t, i, fill);
                int32_t len;
                int32_t dist;
                find_match(&t, i, fill, &len, &dist);
                bool literal = len < 2 || (len == 2 && dist > kMaxShortDistance);
                if (literal) {
                    put_literal(&s, t.buffer[i]);
                } else {
                    put_match(&s, static_cast<uint32_t>(len), static_cast<uint32_t>(dist));
                    for (int32_t k = i + 1; k < i + len; ++k) enter(&t, k, fill);
                    i += len - 1;  // the last position the match covers
                }
                if (i > kSlideAt) slide(&t, &s, in, in_len, &fill, &i);
            }
        }
        if (!s.failed) {
            put_end(&s);
            // The last group goes out even without a flag bit: the decoder
            // reads its word as soon as the previous word is used up.
            // Its bits are moved down to start at bit 0 (0 with no bit).
            if (!s.failed) write_bytes(&s, static_cast<uint16_t>(s.flag_acc >> (16 - s.flag_count)));
        }
    }

    free(block);
    return s.failed ? 0 : s.total_out;
}
