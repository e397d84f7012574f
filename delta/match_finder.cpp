#include "delta/match_finder.h"

#include <cstdlib>
#include <cstring>

namespace {

// Positions whose first two bytes agree and whose keys agree also agree in
// the third byte, so a chain walk never compares byte 2.
inline uint32_t key3(const uint8_t* p) {
    const uint32_t x = (((static_cast<uint32_t>(p[0]) * 32u) ^ p[1]) * 32u) ^ p[2];
    return ((x * 40799u) >> 5) & 0xFFFFFFu;
}

inline uint32_t key2(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) + 256u * p[1];
}

inline uint16_t load16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// The smallest k >= 3 with k == avail or cur[k] != cand[k] (avail >= 3).
// Compares eight bytes at a time; the loads may run up to 7 bytes past
// `avail`, which stays inside the repeat area and spare bytes behind the
// ring for any two ring positions.
inline uint32_t match_length(const uint8_t* cur, const uint8_t* cand, uint32_t avail) {
    for (uint32_t k = 3;; k += 8) {
        const uint64_t diff = load64(cur + k) ^ load64(cand + k);
        if (diff != 0) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            k += static_cast<uint32_t>(__builtin_ctzll(diff)) / 8;
#else
            while (cur[k] == cand[k]) ++k;
#endif
            return k < avail ? k : avail;
        }
        if (k + 8 >= avail) return avail;
    }
}

// The position n behind the current one leaves the window, once n
// positions have been entered.
inline void remove_oldest(MatchFinder* mf) {
    if (mf->warmup_left > 0) {
        --mf->warmup_left;
        return;
    }
    const uint32_t d = mf->drop_pos;
    const uint8_t* old = mf->ring + d;
    --mf->hash_count[key3(old)];
    uint32_t* pair = &mf->pair_head[key2(old)];
    if (*pair == d) *pair = MF_NONE;
}

// Walks the chain of the current position p from `q` (the previous head of
// its key), visiting at most `count` entries, and raises found_len and
// found_pos for every strictly longer match.
void walk_chain(MatchFinder* mf, uint32_t p, uint32_t q, uint32_t count) {
    const uint8_t* ring = mf->ring;
    const uint8_t* cur = ring + p;
    const uint32_t avail = mf->avail;
    const uint16_t head = load16(cur);
    uint32_t len = mf->found_len;
    // The last byte of the match to beat and the one behind it.
    uint16_t tail = load16(cur + len - 1);
    for (; count > 0; --count, q = mf->hash_next[q]) {
        const uint8_t* cand = ring + q;
        if (load16(cand + len - 1) != tail || load16(cand) != head) continue;
        const uint32_t i = match_length(cur, cand, avail);
        if (i <= len) continue;
        len = i;
        mf->found_len = i;
        mf->found_pos = q;
        // The candidate's own best match was shorter: nothing further down
        // the chain can do better.
        if (i == avail || i >= mf->stop_len || i > mf->best_at[q]) return;
        tail = load16(cur + i - 1);
    }
}

}  // namespace

int32_t mf_init(MatchFinder* mf, InputCursor cursor) {
    mf->ring = nullptr;
    mf->hash_head = nullptr;
    mf->hash_next = nullptr;
    mf->best_at = nullptr;
    mf->hash_count = nullptr;
    mf->pair_head = nullptr;
    if (mf->window_size > MF_WINDOW_MAX || mf->lookahead_size > MF_LOOKAHEAD_MAX) return MF_BAD_SIZE;
    const uint32_t n = mf->window_size != 0 ? mf->window_size : MF_WINDOW_MAX;
    const uint32_t f = mf->lookahead_size != 0 ? mf->lookahead_size : MF_LOOKAHEAD_MAX;
    mf->window_size = n;
    mf->lookahead_size = f;
    mf->ring_size = n + f;

    const size_t positions = static_cast<size_t>(n) + f + MF_SPARE;
    mf->ring = static_cast<uint8_t*>(calloc(static_cast<size_t>(n) + 2 * static_cast<size_t>(f) + MF_SPARE, 1));
    if (mf->ring == nullptr) return MF_NO_MEMORY;
    mf->hash_head = static_cast<uint32_t*>(calloc(MF_KEY_COUNT + MF_SPARE, sizeof(uint32_t)));
    if (mf->hash_head == nullptr) return MF_NO_MEMORY;
    mf->hash_next = static_cast<uint32_t*>(calloc(positions, sizeof(uint32_t)));
    if (mf->hash_next == nullptr) return MF_NO_MEMORY;
    mf->best_at = static_cast<uint32_t*>(calloc(positions, sizeof(uint32_t)));
    if (mf->best_at == nullptr) return MF_NO_MEMORY;
    mf->hash_count = static_cast<uint32_t*>(calloc(MF_KEY_COUNT + MF_SPARE, sizeof(uint32_t)));
    if (mf->hash_count == nullptr) return MF_NO_MEMORY;
    mf->pair_head = static_cast<uint32_t*>(malloc(MF_PAIR_COUNT * sizeof(uint32_t)));
    if (mf->pair_head == nullptr) return MF_NO_MEMORY;
    memset(mf->pair_head, 0xFF, MF_PAIR_COUNT * sizeof(uint32_t));  // all MF_NONE

    mf->chain_limit = MF_DEFAULT_CHAIN_LIMIT;
    mf->stop_len = f;
    mf->found_len = 1;
    mf->found_off = 0;
    mf->found_pos = 0;
    mf->cur_byte = 0;
    mf->cur_pos = 0;
    mf->warmup_left = n;

    // The initial fill; no repeat copy yet: nothing reads one before its
    // position has been stored again.
    const size_t left = static_cast<size_t>(cursor.end - cursor.next);
    mf->avail = left < f ? static_cast<uint32_t>(left) : f;
    if (mf->avail > 0) memcpy(mf->ring, cursor.next, mf->avail);
    cursor.next += mf->avail;
    mf->in_cursor = cursor;
    mf->fill_pos = mf->avail;
    mf->drop_pos = f;  // n behind position 0
    if (mf->avail < 3) memset(mf->ring + mf->avail, 0, 3);
    return 0;
}

void mf_find_best(MatchFinder* mf) {
    const uint32_t p = mf->cur_pos;
    const uint8_t* cur = mf->ring + p;

    // Enter p; c counts the live earlier positions under its key.
    const uint32_t k = key3(cur);
    const uint32_t chain = mf->hash_head[k];
    mf->hash_next[p] = chain;
    uint32_t c = mf->hash_count[k];
    mf->hash_count[k] = c + 1;
    if (mf->chain_limit != 0 && c > mf->chain_limit) c = mf->chain_limit;
    mf->hash_head[k] = p;

    mf->cur_byte = cur[0];
    const uint32_t to_beat = mf->found_len;
    if (mf->found_len >= mf->avail) {  // no room for a longer match
        if (mf->avail == 0) mf->cur_byte = -1;
        mf->found_off = 0;
        mf->best_at[p] = mf->lookahead_size + 1;
    } else {
        const uint32_t pair = mf->pair_head[key2(cur)];
        if (pair != MF_NONE) {  // else no earlier position starts with these two bytes
            if (mf->found_len < 2) {
                mf->found_len = 2;  // the nearest two-byte match
                mf->found_pos = pair;
            }
            if (mf->avail > 2) walk_chain(mf, p, chain, c);
        }
        if (mf->found_len > to_beat) {
            mf->found_off = p > mf->found_pos ? p - mf->found_pos
                                              : mf->ring_size - (mf->found_pos - p);
        }
        mf->best_at[p] = mf->found_len;
    }

    // Only now does the oldest entry leave, so the search saw distance n.
    remove_oldest(mf);
    mf->pair_head[key2(cur)] = p;
}

void mf_advance(MatchFinder* mf) {
    if (mf->in_cursor.next < mf->in_cursor.end) {
        const uint8_t b = *mf->in_cursor.next++;
        mf->ring[mf->fill_pos] = b;
        if (mf->fill_pos < mf->lookahead_size) mf->ring[mf->ring_size + mf->fill_pos] = b;
    } else if (mf->avail > 0) {
        --mf->avail;
    }
    if (++mf->fill_pos == mf->ring_size) mf->fill_pos = 0;
    if (++mf->cur_pos == mf->ring_size) mf->cur_pos = 0;
    if (++mf->drop_pos == mf->ring_size) mf->drop_pos = 0;
}

void mf_skip(MatchFinder* mf, uint32_t count) {
    for (; count > 0; --count) {
        // Unlike a search, the oldest entry leaves before p is entered.
        remove_oldest(mf);
        const uint32_t p = mf->cur_pos;
        const uint8_t* cur = mf->ring + p;
        const uint32_t k = key3(cur);
        mf->hash_next[p] = mf->hash_head[k];
        mf->hash_head[k] = p;
        mf->best_at[p] = mf->lookahead_size + 1;
        ++mf->hash_count[k];
        mf->pair_head[key2(cur)] = p;
        mf_advance(mf);
    }
}

void mf_free(MatchFinder* mf) {
    free(mf->ring);
    free(mf->hash_head);
    free(mf->hash_next);
    free(mf->best_at);
    free(mf->hash_count);
    free(mf->pair_head);
    mf->ring = nullptr;
    mf->hash_head = nullptr;
    mf->hash_next = nullptr;
    mf->best_at = nullptr;
    mf->hash_count = nullptr;
    mf->pair_head = nullptr;
}
