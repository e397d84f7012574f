#include "delta/match_finder.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "common/platform.h"
#include "delta/prefetch.h"

namespace {

// The three bytes at p folded into 18 bits: the three-byte key. The
// encoder's defined key, ((folded * 40799) >> 5) masked to 24 bits, spreads
// the folded values over 2^24 without two of them meeting (a test checks
// all 2^18), so tables indexed by the folded value hold exactly what
// tables indexed by the spread key would, in 2^18 entries. Positions whose
// first two bytes agree and whose keys agree also agree in the third byte,
// so a chain walk never compares byte 2.
inline uint32_t key3(const uint8_t* p) {
    return (((static_cast<uint32_t>(p[0]) * 32u) ^ p[1]) * 32u) ^ p[2];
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

// The smallest k >= from with k == limit or cur[k] != cand[k] (from <
// limit <= f). Compares eight bytes at a time; the loads may run up to 7
// bytes past `limit`, which stays inside the repeat area and spare bytes
// behind the ring for any two ring positions.
inline uint32_t match_length(const uint8_t* cur, const uint8_t* cand, uint32_t from, uint32_t limit) {
    for (uint32_t k = from;; k += 8) {
        const uint64_t diff = load64(cur + k) ^ load64(cand + k);
        if (diff != 0) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            k += static_cast<uint32_t>(__builtin_ctzll(diff)) / 8;
#else
            while (cur[k] == cand[k]) ++k;
#endif
            return k < limit ? k : limit;
        }
        if (k + 8 >= limit) return limit;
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

// The state of one chain walk at the current position p.
struct ChainWalk {
    const uint8_t* cur;  // the bytes at p
    uint16_t head;       // its first two bytes
    uint32_t len;        // the length to beat
    uint16_t tail;       // the last byte of the match to beat and the one behind it
};

inline ChainWalk chain_walk_at(const MatchFinder* mf, uint32_t p) {
    const uint8_t* cur = mf->ring + p;
    return ChainWalk{cur, load16(cur), mf->found_len, load16(cur + mf->found_len - 1)};
}

// What the walk does with the candidate q: raises found_len and found_pos
// for a strictly longer match. Returns false when the walk stops there.
inline bool chain_visit(MatchFinder* mf, ChainWalk* w, uint32_t q) {
    const uint8_t* cand = mf->ring + q;
    if (load16(cand + w->len - 1) != w->tail || load16(cand) != w->head) return true;
    const uint32_t i = match_length(w->cur, cand, 3, mf->avail);
    if (i <= w->len) return true;
    w->len = i;
    mf->found_len = i;
    mf->found_pos = q;
    // The candidate's own best match was shorter: nothing further down
    // the chain can do better.
    if (i == mf->avail || i >= mf->stop_len || i > mf->best_at[q]) return false;
    w->tail = load16(w->cur + i - 1);
    return true;
}

// Walks the chain of the current position p from `q` (the previous head of
// its key), visiting at most `count` entries, and raises found_len and
// found_pos for every strictly longer match.
void walk_chain(MatchFinder* mf, uint32_t p, uint32_t q, uint32_t count) {
    ChainWalk w = chain_walk_at(mf, p);
    for (; count > 0; --count, q = mf->hash_next[q])
        if (!chain_visit(mf, &w, q)) return;
}

// ---- Lists of the keys whose tree was given up -----------------------------
//
// In a ring that never wraps, a key's chain is the list of the earlier
// positions entered under it, newest first. For up to MF_LISTS_MAX keys
// whose tree was given up (keys with very many positions, such as runs of
// one byte), those positions are also kept in an array, extended up to the
// current position at each walk: the walk reads it from the end instead of
// following hash_next, the same entries in the same order, without waiting
// for each link in turn. Other keys, a ring that wraps and a failed
// allocation walk the chain.

constexpr uint32_t MF_LIST_FETCH_AHEAD = 16;  // entries whose bytes are asked for ahead

// The list of the given-up key `key`, holding every position before p
// entered under it; null when the chain is to be walked instead.
const MfList* given_up_list(MatchFinder* mf, uint32_t key, uint32_t p) {
    if (mf->repeat_len != 0 || mf->trees == nullptr || mf->trees[key].root != MF_NONE) return nullptr;
    if (mf->lists == nullptr) {
        if (mf->list_count == MF_LISTS_MAX) return nullptr;  // they could not be made
        mf->lists = static_cast<MfList*>(calloc(MF_LISTS_MAX, sizeof(MfList)));
        if (mf->lists == nullptr) {
            mf->list_count = MF_LISTS_MAX;  // no lists: the chains are walked
            return nullptr;
        }
    }
    MfList* list = nullptr;
    for (uint32_t i = 0; i < mf->list_count && list == nullptr; ++i)
        if (mf->lists[i].key == key) list = &mf->lists[i];
    if (list == nullptr) {
        if (mf->list_count == MF_LISTS_MAX) return nullptr;
        list = &mf->lists[mf->list_count++];
        list->key = key;
    }
    if (list->failed) return nullptr;
    for (uint32_t q = list->scanned; q < p; ++q) {
        if (key3(mf->ring + q) != key) continue;
        if (list->size == list->capacity) {
            // Half as much again, never beyond a place for every position.
            uint32_t grown = list->capacity < 1024 ? 1024 : list->capacity + list->capacity / 2;
            if (grown > mf->ring_size) grown = mf->ring_size;
            auto* pos = grown > list->capacity
                            ? static_cast<uint32_t*>(realloc(list->pos, size_t{grown} * sizeof(uint32_t)))
                            : nullptr;
            if (pos == nullptr) {
                list->failed = true;
                return nullptr;
            }
            list->pos = pos;
            list->capacity = grown;
        }
        list->pos[list->size++] = q;
    }
    list->scanned = p;
    return list;
}

// walk_chain over the list: its newest `count` entries, newest first.
void walk_list(MatchFinder* mf, uint32_t p, const MfList* list, uint32_t count) {
    ChainWalk w = chain_walk_at(mf, p);
    const uint32_t* newest = list->pos + list->size - 1;
    if (count > list->size) count = list->size;  // never: the live entries are in the list
    for (uint32_t j = 0; j < count; ++j) {
        if (j + MF_LIST_FETCH_AHEAD < count) delta_fetch_soon(mf->ring + newest[-static_cast<ptrdiff_t>(j + MF_LIST_FETCH_AHEAD)] + w.len - 1);
        if (!chain_visit(mf, &w, newest[-static_cast<ptrdiff_t>(j)])) return;
    }
}

// ---- The search index ----------------------------------------------------
//
// Every key has a binary tree of its live positions, ordered by their first
// tree_key_len bytes (equal ones in an order mixed from their ticks, so that
// a long run of equal keys still makes a shallow tree) and with every node
// newer than all nodes below it. Entering p makes p the root and splits the
// old tree along the way down into the nodes before and after p.
//
// Why the way down replays the chain walk: let m(l) be the newest live
// position that shares at least l bytes with p. The positions sharing l
// bytes sit side by side in the tree's order, next to p's place, and m(l)
// is the newest of them, so no node between m(l) and p's place is newer
// than m(l) and m(l) lies on the way down. The way runs from newer to
// older nodes. A chain entry raises found_len = L exactly when it shares
// more than L bytes with p (for entries of p's key, sharing the first two
// bytes means sharing the third), so the entries that raise it are
// m(L + 1), then m(L' + 1) for the new length L', and so on: exactly the
// nodes met on the way down that share more bytes than the best so far.
// Their places in the chain (by rank) tell where the limit of c visited
// entries would have stopped the walk first.

// The rank of a position: how many positions were entered under its key
// before it (while its tree was in use), modulo 2^24. Along a key's chain
// the live entries have consecutive ranks, and a live entry lies at most
// n <= 2^24 places back.
inline uint32_t rank_at(const MatchFinder* mf, uint32_t pos) {
    const uint8_t* r = mf->chain_rank + 3 * static_cast<size_t>(pos);
    return r[0] | static_cast<uint32_t>(r[1]) << 8 | static_cast<uint32_t>(r[2]) << 16;
}

inline void set_rank(MatchFinder* mf, uint32_t pos, uint32_t rank) {
    uint8_t* r = mf->chain_rank + 3 * static_cast<size_t>(pos);
    r[0] = static_cast<uint8_t>(rank);
    r[1] = static_cast<uint8_t>(rank >> 8);
    r[2] = static_cast<uint8_t>(rank >> 16);
}

// The place (1 = the old head) in p's chain of a live entry q of the same
// key, from their ranks.
inline uint32_t chain_place(uint32_t rank_p, uint32_t rank_q) {
    return ((rank_p - rank_q - 1) & 0xFFFFFFu) + 1;
}

// The ring position `dist` positions behind p (dist <= n).
inline uint32_t ring_back(const MatchFinder* mf, uint32_t p, uint32_t dist) {
    return p >= dist ? p - dist : p + mf->ring_size - dist;
}

// Whether p's key has a usable tree: the index exists, at least
// tree_key_len bytes are left (once fewer are, the trees are never used
// again), and the key's tree was not given up.
inline bool tree_in_use(const MatchFinder* mf, uint32_t key) {
    return mf->trees != nullptr && mf->tree_key_len >= 3 && mf->avail >= mf->tree_key_len &&
           mf->trees[key].root != MF_NONE;
}

// ---- Runs of one byte -------------------------------------------------------
//
// Under a run key (three equal bytes b) the positions are those inside runs
// of b, and their first tree_key_len bytes are b repeated z times (z from 3
// to tree_key_len: the position's level) and then other bytes. Ordered as
// one tree, each run's tail (z falling by one at each step) would sit
// beside the tails of earlier runs, and the way down would pass about one
// node for every level. So each level has a tree of its own (the key's
// MfTree keeps its ranks, its waiting positions and whether it was given
// up). Two positions of different levels share exactly the smaller level,
// so while found_len is below p's level z, the chain entry that raises it
// next is the newest position at a level above found_len: the newest of
// the roots of those levels. From found_len z on only p's level can raise
// it, and the way down p's level's tree replays the rest of the walk.

constexpr uint32_t MF_RUN_LEVELS = MF_TREE_KEY_LEN + 1;  // trees per run byte, by level

inline bool is_run(const uint8_t* cur) { return cur[0] == cur[1] && cur[1] == cur[2]; }

// The level of a position under a run key. Its loads read up to 7 bytes
// past tree_key_len, as match_length's.
inline uint32_t run_level(const MatchFinder* mf, const uint8_t* cur) {
    const uint32_t key_len = mf->tree_key_len;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const uint64_t pattern = 0x0101010101010101ull * cur[0];
    for (uint32_t k = 0;; k += 8) {
        const uint64_t diff = load64(cur + k) ^ pattern;
        if (diff != 0) {
            k += static_cast<uint32_t>(__builtin_ctzll(diff)) / 8;
            return k < key_len ? k : key_len;
        }
        if (k + 8 >= key_len) return key_len;
    }
#else
    uint32_t k = 3;
    while (k < key_len && cur[k] == cur[0]) ++k;
    return k;
#endif
}

// The tree that p (of key `key`, its bytes at `cur`) is entered into: its
// level's under a run key, else its key's.
inline MfTree* tree_of(MatchFinder* mf, uint32_t key, const uint8_t* cur) {
    if (is_run(cur)) return &mf->run_trees[cur[0] * MF_RUN_LEVELS + run_level(mf, cur)];
    return &mf->trees[key];
}

// The chain walk of one search as the tree replays it.
struct Replay {
    bool walking;         // the walk has not stopped yet
    uint32_t limit;       // c: how many chain entries the walk visits
    uint32_t rank;        // rank of p
};

// The order of positions with equal keys: their ticks, mixed (one to one).
inline uint32_t tie_order(uint32_t tick) {
    tick ^= tick >> 16;
    tick *= 0x7FEB352Du;
    tick ^= tick >> 15;
    tick *= 0x846CA68Bu;
    return tick ^ (tick >> 16);
}

// Subtrees still to be looked into, newest root first: a small heap by age.
constexpr uint32_t FRONTIER_SIZE = 64;

struct Frontier {
    uint32_t age[FRONTIER_SIZE];  // cur_tick - tick of each subtree's root
    uint32_t size;
};

inline void frontier_push(Frontier* h, uint32_t age) {
    uint32_t i = h->size++;
    for (; i > 0 && h->age[(i - 1) / 2] > age; i = (i - 1) / 2) h->age[i] = h->age[(i - 1) / 2];
    h->age[i] = age;
}

inline uint32_t frontier_pop(Frontier* h) {
    const uint32_t top = h->age[0];
    const uint32_t last = h->age[--h->size];
    uint32_t i = 0;
    for (uint32_t child; (child = 2 * i + 1) < h->size; i = child) {
        if (child + 1 < h->size && h->age[child + 1] < h->age[child]) ++child;
        if (h->age[child] >= last) break;
        h->age[i] = h->age[child];
    }
    h->age[i] = last;
    return top;
}

// The walk once found_len has reached tree_key_len. Only chain entries
// that share tree_key_len bytes with p (equal keys) can still raise it.
// They all lie in the subtree of q, the newest of them, and are taken
// newest first: the newest root among the subtrees not yet looked into is
// older than all the nodes taken before it and newer than all the nodes
// left. A node with another key passes on only its side towards p's key.
// When the frontier is full, or after tree_depth_limit nodes with other
// keys, the chain walk goes on from the last entry taken.
void replay_longer(MatchFinder* mf, const Replay* walk, uint32_t p, uint32_t q) {
    const uint8_t* cur = mf->ring + p;
    const uint32_t key_len = mf->tree_key_len;
    const uint32_t window = mf->window_size;
    Frontier frontier;
    frontier.size = 0;
    uint32_t last = q;
    uint32_t passes_left = mf->tree_depth_limit;
    auto look_into = [&](uint32_t node) {  // false when the frontier is full
        const uint32_t age = mf->cur_tick - node;
        if (node == 0 || age > window) return true;  // nothing (live) below
        if (frontier.size == FRONTIER_SIZE) return false;
        frontier_push(&frontier, age);
        return true;
    };
    const uint32_t* below = &mf->tree_below[2 * static_cast<size_t>(q)];
    bool on = look_into(below[0]) && look_into(below[1]);
    while (on && frontier.size > 0) {
        const uint32_t x = ring_back(mf, p, frontier_pop(&frontier));
        const uint8_t* cand = mf->ring + x;
        below = &mf->tree_below[2 * static_cast<size_t>(x)];
        const uint32_t len = match_length(cur, cand, 0, key_len);
        if (len < key_len) {  // another key: p's can only be on one side of it
            on = passes_left-- > 0 && look_into(below[cand[len] < cur[len] ? 1 : 0]);
            continue;
        }
        if (chain_place(walk->rank, rank_at(mf, x)) > walk->limit) return;  // the walk stops before it
        const uint32_t i = match_length(cur, cand, key_len, mf->avail);
        if (i > mf->found_len) {
            mf->found_len = i;
            mf->found_pos = x;
            if (i == mf->avail || i >= mf->stop_len || i > mf->best_at[x]) return;
        }
        last = x;
        on = look_into(below[0]) && look_into(below[1]);
    }
    if (!on) walk_chain(mf, p, mf->hash_next[last], walk->limit - chain_place(walk->rank, rank_at(mf, last)));
}

// A node met on the way down, sharing `len` bytes (at most tree_key_len)
// with p: what the chain walk does when it reaches this entry.
void replay_candidate(MatchFinder* mf, Replay* walk, uint32_t p, uint32_t q, uint32_t len) {
    if (!walk->walking || len <= mf->found_len) return;  // it does not raise found_len
    const uint32_t place = chain_place(walk->rank, rank_at(mf, q));
    if (place > walk->limit) {  // the walk stops before it gets there
        walk->walking = false;
        return;
    }
    const uint32_t i = len < mf->tree_key_len ? len : match_length(mf->ring + p, mf->ring + q, len, mf->avail);
    mf->found_len = i;
    mf->found_pos = q;
    if (i == mf->avail || i >= mf->stop_len || i > mf->best_at[q]) {
        walk->walking = false;
    } else if (len == mf->tree_key_len) {
        // The tree orders no further bytes: on among the equal keys below q
        // (untouched yet by entering p).
        walk->walking = false;
        replay_longer(mf, walk, p, q);
    }
}

// The walk under a run key while found_len is below p's level `level`
// (see above); the way down p's level's tree goes on from there.
void replay_run(MatchFinder* mf, Replay* walk, uint32_t p, uint32_t level) {
    const uint8_t* cur = mf->ring + p;
    const MfTree* levels = mf->run_trees + cur[0] * MF_RUN_LEVELS;
    const uint32_t key_len = mf->tree_key_len;
    while (walk->walking && mf->found_len < level) {
        uint32_t youngest = MF_NONE;  // the age of the newest root above found_len
        for (uint32_t l = mf->found_len + 1; l <= key_len; ++l) {
            const uint32_t tick = levels[l].root;
            const uint32_t age = mf->cur_tick - tick;
            if (tick != 0 && age <= mf->window_size && age < youngest) youngest = age;
        }
        if (youngest == MF_NONE) return;  // nothing shares more bytes
        const uint32_t q = ring_back(mf, p, youngest);
        if (chain_place(walk->rank, rank_at(mf, q)) > walk->limit) {  // the walk stops before it
            walk->walking = false;
            return;
        }
        const uint32_t i = match_length(cur, mf->ring + q, 3, mf->avail);
        mf->found_len = i;
        mf->found_pos = q;
        if (i == mf->avail || i >= mf->stop_len || i > mf->best_at[q]) {
            walk->walking = false;
        } else if (i >= key_len) {  // q is the newest of p's level, the equal keys
            walk->walking = false;
            replay_longer(mf, walk, p, q);
        }
    }
}

// Asks the processor for the bytes and subtrees of the live node `tick`
// (none if 0 or gone), which a step down the tree may visit next.
inline void prefetch_node(const MatchFinder* mf, uint32_t p, uint32_t now, uint32_t tick, uint32_t from) {
    if (tick == 0 || now - tick > mf->window_size) return;
    const uint32_t x = ring_back(mf, p, now - tick);
    delta_fetch_soon(mf->ring + x + from);
    delta_fetch_soon(&mf->tree_below[2 * static_cast<size_t>(x)]);
}

// Positions ahead of the current one whose first table entries, and whose
// tree's root, are asked for at each step: the tables are read there a few
// steps later, and nothing else has to wait for them then.
constexpr uint32_t MF_FETCH_KEYS_AHEAD = 16;
constexpr uint32_t MF_FETCH_ROOT_AHEAD = 8;

// Asks the processor for what the steps ahead at p (tick `now`) will read
// first; with `root`, also the root of the tree a search there will enter.
// Results never depend on it.
inline void prefetch_ahead(const MatchFinder* mf, uint32_t p, uint32_t now, bool root) {
    if (mf->avail < MF_FETCH_KEYS_AHEAD + 3) return;
    const uint8_t* keys = mf->ring + p + MF_FETCH_KEYS_AHEAD;
    const uint32_t k = key3(keys);
    delta_fetch_soon(&mf->hash_head[k]);
    delta_fetch_soon(&mf->hash_count[k]);
    delta_fetch_soon(&mf->pair_head[key2(keys)]);
    if (mf->trees == nullptr) return;
    delta_fetch_soon(&mf->trees[k]);
    if (!root) return;
    const uint32_t tick = mf->trees[key3(mf->ring + p + MF_FETCH_ROOT_AHEAD)].root;
    if (tick == 0 || tick == MF_NONE || now - tick > mf->window_size) return;
    const uint32_t x = ring_back(mf, p, now - tick);
    delta_fetch_soon(mf->ring + x);
    delta_fetch_soon(&mf->tree_below[2 * static_cast<size_t>(x)]);
    delta_fetch_soon(mf->chain_rank + 3 * static_cast<size_t>(x));
}

// Enters p, of tick `now`, as the root of its key's tree, replaying the
// walk on the way down when `walk` is given. Returns false when the tree
// grew deeper than tree_depth_limit; it is then given up (the caller walks
// the chain).
bool tree_enter(MatchFinder* mf, uint32_t p, uint32_t now, uint32_t key, Replay* walk) {
    const uint8_t* ring = mf->ring;
    const uint8_t* cur = ring + p;
    const uint32_t key_len = mf->tree_key_len;
    MfTree* tree = tree_of(mf, key, cur);
    uint32_t node = tree->root;
    tree->root = now;
    uint32_t* before = &mf->tree_below[2 * static_cast<size_t>(p)];  // takes the next node that sorts before p
    uint32_t* after = before + 1;                                    // takes the next node that sorts after p
    uint32_t len_before = 0, len_after = 0;  // bytes the nodes passed on either side share with p
    for (uint32_t depth = 0; node != 0 && now - node <= mf->window_size; ++depth) {
        if (depth == mf->tree_depth_limit) {
            mf->trees[key].root = MF_NONE;
            return false;
        }
        // Every node still below shares at least the smaller of the two with p.
        const uint32_t q = ring_back(mf, p, now - node);
        const uint8_t* cand = ring + q;
        const uint32_t from = len_before < len_after ? len_before : len_after;
        // The way goes on to one of q's two subtrees: fetch both while q is compared.
        uint32_t* below = &mf->tree_below[2 * static_cast<size_t>(q)];
        prefetch_node(mf, p, now, below[0], from);
        prefetch_node(mf, p, now, below[1], from);
        const uint32_t len = from < key_len ? match_length(cur, cand, from, key_len) : key_len;
        if (walk != nullptr) replay_candidate(mf, walk, p, q, len);
        // The nodes between q and p hang on q's other side; the way goes on there.
        if (len < key_len ? cand[len] < cur[len] : tie_order(node) < tie_order(now)) {  // q sorts before p
            *before = node;
            before = below + 1;
            node = *before;
            len_before = len;
        } else {  // q sorts after p
            *after = node;
            after = below;
            node = *after;
            len_after = len;
        }
    }
    *before = 0;  // nothing (live) is left below
    *after = 0;
    return true;
}

// ---- Entering several positions at once ----------------------------------
//
// The trees of different keys share no node, so positions of different keys
// may enter in any order; only the order within a key counts. While a match
// is skipped, up to ENTER_SLOTS descents of different keys go on together,
// one node each in turn, each fetching the next nodes while the others are
// compared: the same trees, without waiting for memory one node at a time.
// A slot keeps the later positions of its key in a queue of its own, so a
// key with many positions in a row (a run of one byte) holds up one slot
// only. Only in a ring that never wraps (no repeat area): a descent that
// finishes some steps after its own still reads the bytes its nodes had
// then, since no position is stored twice.

constexpr uint32_t ENTER_SLOTS = 16;
constexpr uint32_t ENTER_QUEUE = 32;  // positions waiting in one slot

// One position on its way down its key's tree (tree_enter without a walk).
struct Descent {
    uint32_t p;         // the position entered
    uint32_t now;       // its tick
    uint32_t node;      // tick of the next node to pass (0: none)
    uint32_t* before;   // takes the next node that sorts before p
    uint32_t* after;    // takes the next node that sorts after p
    uint32_t len_before, len_after;
    uint32_t depth;
};

// The descent under way for one key and the positions of the key behind it.
struct EnterSlot {
    Descent d;
    uint32_t key;
    bool busy;                    // d is under way
    uint32_t queued, queue_at;    // positions waiting, and the oldest one's place
    uint32_t queue[ENTER_QUEUE];  // their positions (tick = position + 1: no wrap)
};

struct EnterBatch {
    EnterSlot slot[ENTER_SLOTS];
    bool put_off;  // the positions are put off to the end of the skip (several threads)
};

// Makes p the root of its key's tree (unless the tree was given up) and
// starts its way down. Returns whether a descent is under way.
bool descent_start(MatchFinder* mf, Descent* d, uint32_t p, uint32_t now, uint32_t key) {
    MfTree* tree = &mf->trees[key];
    if (tree->root == MF_NONE) return false;
    set_rank(mf, p, tree->entered++);
    tree = tree_of(mf, key, mf->ring + p);
    d->p = p;
    d->now = now;
    d->node = tree->root;
    tree->root = now;
    d->before = &mf->tree_below[2 * static_cast<size_t>(p)];
    d->after = d->before + 1;
    d->len_before = d->len_after = 0;
    d->depth = 0;
    prefetch_node(mf, p, now, d->node, 0);
    return true;
}

// One node of the way down, as tree_enter passes it. Returns false once the
// descent is over (or its tree was given up).
bool descent_step(MatchFinder* mf, Descent* d, uint32_t key) {
    const uint32_t node = d->node;
    if (node == 0 || d->now - node > mf->window_size) {
        *d->before = 0;  // nothing (live) is left below
        *d->after = 0;
        return false;
    }
    if (d->depth == mf->tree_depth_limit) {
        mf->trees[key].root = MF_NONE;
        return false;
    }
    const uint8_t* cur = mf->ring + d->p;
    const uint32_t key_len = mf->tree_key_len;
    const uint32_t q = ring_back(mf, d->p, d->now - node);
    const uint8_t* cand = mf->ring + q;
    const uint32_t from = d->len_before < d->len_after ? d->len_before : d->len_after;
    uint32_t* below = &mf->tree_below[2 * static_cast<size_t>(q)];
    // The way goes on to one of q's two subtrees: fetch both while q is compared.
    prefetch_node(mf, d->p, d->now, below[0], from);
    prefetch_node(mf, d->p, d->now, below[1], from);
    const uint32_t len = from < key_len ? match_length(cur, cand, from, key_len) : key_len;
    if (len < key_len ? cand[len] < cur[len] : tie_order(node) < tie_order(d->now)) {  // q sorts before p
        *d->before = node;
        d->before = below + 1;
        d->node = *d->before;
        d->len_before = len;
    } else {  // q sorts after p
        *d->after = node;
        d->after = below;
        d->node = *d->after;
        d->len_after = len;
    }
    ++d->depth;
    return true;
}

// Moves the slot's descent one node on, or starts its next position.
void slot_step(MatchFinder* mf, EnterSlot* s) {
    if (s->busy) s->busy = descent_step(mf, &s->d, s->key);
    while (!s->busy && s->queued > 0) {
        const uint32_t p = s->queue[s->queue_at];
        s->queue_at = (s->queue_at + 1) % ENTER_QUEUE;
        --s->queued;
        s->busy = descent_start(mf, &s->d, p, p + 1, s->key);
    }
}

// Moves every slot with work on one step (an idle slot has none).
void batch_step(MatchFinder* mf, EnterBatch* b) {
    for (EnterSlot& s : b->slot)
        if (s.busy || s.queued > 0) slot_step(mf, &s);
}

// Enters p: behind the earlier positions of its key when a slot holds
// them, else in a free slot.
void batch_enter(MatchFinder* mf, EnterBatch* b, uint32_t p, uint32_t now, uint32_t key) {
    for (;;) {
        EnterSlot* free_slot = nullptr;
        EnterSlot* same_key = nullptr;
        for (EnterSlot& s : b->slot) {
            if (!s.busy && s.queued == 0) {
                free_slot = &s;
            } else if (s.key == key) {
                same_key = &s;
            }
        }
        if (same_key != nullptr) {
            // Queued positions start with tick = position + 1 (a ring that
            // never wraps); any other position waits for the slot to empty.
            if (same_key->queued < ENTER_QUEUE && now == p + 1) {
                same_key->queue[(same_key->queue_at + same_key->queued) % ENTER_QUEUE] = p;
                ++same_key->queued;
                return;
            }
        } else if (free_slot != nullptr) {
            free_slot->key = key;
            free_slot->busy = descent_start(mf, &free_slot->d, p, now, key);
            return;
        }
        batch_step(mf, b);
    }
}

// Ends every descent under way.
void batch_finish(MatchFinder* mf, EnterBatch* b) {
    for (bool any = true; any;) {
        any = false;
        batch_step(mf, b);
        for (const EnterSlot& s : b->slot) any = any || s.busy || s.queued > 0;
    }
}

// ---- Entering a long skip on several threads -----------------------------
//
// The same independence of the keys' trees: during a skip of split_min
// positions or more, the positions to enter (with their waiting ones) are
// put off in order, and at its end each of 1 + helpers threads enters
// those of its share of the keys, in order, through a batch of its own.
// Every thread writes only the trees, nodes and ranks of its own keys and
// nothing else is written meanwhile, so the trees are those of one thread
// and the results never depend on the number of threads.

// The thread of the `parts` that enters the positions under `key`.
inline uint32_t key_part(uint32_t key, uint32_t parts) {
    return static_cast<uint32_t>((uint64_t{key * 0x9E3779B1u} * parts) >> 32);
}

// Enters the put-off positions of one share of the keys.
void enter_part(MatchFinder* mf, const MfEnterOp* ops, size_t count, uint32_t part, uint32_t parts) {
    EnterBatch b;
    for (EnterSlot& s : b.slot) {
        s.busy = false;
        s.queued = 0;
        s.queue_at = 0;
    }
    b.put_off = false;
    for (size_t i = 0; i < count; ++i)
        if (key_part(ops[i].key, parts) == part) batch_enter(mf, &b, ops[i].p, ops[i].now, ops[i].key);
    batch_finish(mf, &b);
}

}  // namespace

struct MfHelpers {
    std::mutex lock;
    std::condition_variable wake, done;
    std::thread threads[MF_HELPERS_MAX];
    uint32_t started = 0;
    uint64_t generation = 0;  // one more for every skip handed out
    uint32_t running = 0;     // helpers not done with the current one
    bool quit = false;
    MatchFinder* mf = nullptr;
    const MfEnterOp* ops = nullptr;
    size_t op_count = 0;
};

namespace {

void helper_main(MfHelpers* h, uint32_t index) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> guard(h->lock);
    for (;;) {
        h->wake.wait(guard, [&] { return h->quit || h->generation != seen; });
        if (h->quit) return;
        seen = h->generation;
        MatchFinder* mf = h->mf;
        const MfEnterOp* ops = h->ops;
        const size_t count = h->op_count;
        const uint32_t parts = h->started + 1;
        guard.unlock();
        enter_part(mf, ops, count, index + 1, parts);
        guard.lock();
        if (--h->running == 0) h->done.notify_one();
    }
}

// Starts the helpers at the first long skip; false when there are none.
bool helpers_start(MatchFinder* mf) {
    if (mf->helpers_tried) return mf->helpers != nullptr;
    mf->helpers_tried = true;
    const uint32_t wanted = mf->helper_threads < MF_HELPERS_MAX ? mf->helper_threads : MF_HELPERS_MAX;
    if (wanted == 0) return false;
    auto* h = new (std::nothrow) MfHelpers;
    if (h == nullptr) return false;
    for (uint32_t i = 0; i < wanted; ++i) {
        try {
            h->threads[i] = std::thread(helper_main, h, i);
        } catch (...) {
            break;  // fewer threads: the same trees
        }
        std::lock_guard<std::mutex> guard(h->lock);
        ++h->started;
    }
    if (h->started == 0) {
        delete h;
        return false;
    }
    mf->helpers = h;
    return true;
}

void helpers_stop(MatchFinder* mf) {
    MfHelpers* h = mf->helpers;
    if (h == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(h->lock);
        h->quit = true;
    }
    h->wake.notify_all();
    for (uint32_t i = 0; i < h->started; ++i) h->threads[i].join();
    delete h;
    mf->helpers = nullptr;
}

// Enters the put-off positions on the caller's thread and the helpers.
void enter_put_off(MatchFinder* mf) {
    MfHelpers* h = mf->helpers;
    uint32_t parts;
    {
        std::lock_guard<std::mutex> guard(h->lock);
        h->mf = mf;
        h->ops = mf->enter_ops;
        h->op_count = mf->enter_op_count;
        h->running = h->started;
        parts = h->started + 1;
        ++h->generation;
    }
    h->wake.notify_all();
    enter_part(mf, mf->enter_ops, mf->enter_op_count, 0, parts);
    std::unique_lock<std::mutex> guard(h->lock);
    h->done.wait(guard, [&] { return h->running == 0; });
    mf->enter_op_count = 0;
}

// Puts off entering p; false when the list cannot grow.
bool put_off(MatchFinder* mf, uint32_t p, uint32_t now, uint32_t key) {
    if (mf->enter_op_count == mf->enter_op_capacity) {
        const size_t grown = mf->enter_op_capacity < 4096 ? 4096 : mf->enter_op_capacity + mf->enter_op_capacity / 2;
        auto* ops = static_cast<MfEnterOp*>(realloc(mf->enter_ops, grown * sizeof(MfEnterOp)));
        if (ops == nullptr) return false;
        mf->enter_ops = ops;
        mf->enter_op_capacity = grown;
    }
    mf->enter_ops[mf->enter_op_count++] = MfEnterOp{p, now, key};
    return true;
}

// Enters p (tick `now`) into its key's tree unless the tree was given up:
// at once, or through `batch` when one is given (put off to the end of the
// skip when the batch says so; when that list cannot grow, what it holds
// is entered at once, and the rest of the skip goes through the batch).
void enter_position(MatchFinder* mf, EnterBatch* batch, uint32_t p, uint32_t now, uint32_t key) {
    if (batch != nullptr) {
        if (batch->put_off) {
            if (put_off(mf, p, now, key)) return;
            enter_part(mf, mf->enter_ops, mf->enter_op_count, 0, 1);
            mf->enter_op_count = 0;
            batch->put_off = false;
        }
        batch_enter(mf, batch, p, now, key);
    } else if (mf->trees[key].root != MF_NONE) {
        set_rank(mf, p, mf->trees[key].entered++);
        tree_enter(mf, p, now, key, nullptr);
    }
}

// Enters the positions still waiting under `key` into its tree, oldest
// first, each as it would have been entered at its own step: the same tree
// whenever it happens, since nothing leaves the window and no ring position
// is reused while input is left (lazy_index). `newest` is the newest of
// them: they are the first `waiting` entries of the chain from there.
// Through `batch` when one is given.
void tree_catch_up(MatchFinder* mf, uint32_t key, uint32_t newest, EnterBatch* batch) {
    MfTree* tree = &mf->trees[key];
    uint32_t waiting[MF_WAITING_MAX];
    const uint32_t count = tree->waiting;
    tree->waiting = 0;
    for (uint32_t i = count, x = newest; i-- > 0; x = mf->hash_next[x]) waiting[i] = x;
    // tick = position + 1: no wrap
    for (uint32_t i = 0; i < count; ++i) enter_position(mf, batch, waiting[i], waiting[i] + 1, key);
}

// A zero-filled block of `count` x `size` bytes, every part of which is
// read at random: from 4 MiB on it asks for large pages where the system
// gives them (a hint; far fewer address translations miss).
void* calloc_random_access(size_t count, size_t size) {
    void* block = calloc(count, size);
    if (block != nullptr && count * size >= (size_t{4} << 20)) platform_advise_filled(block, count * size);
    return block;
}

// Allocates the index at the first step (the trees come with a lent set).
// Without it the finder walks the chains, with the same results.
void index_alloc(MatchFinder* mf) {
    mf->index_tried = true;
    const size_t positions = static_cast<size_t>(mf->ring_size) + MF_SPARE;
    // The run keys' level trees sit behind the subtrees, in the same block.
    const size_t below_words = 2 * positions + 256 * MF_RUN_LEVELS * (sizeof(MfTree) / sizeof(uint32_t));
    if (mf->tables != nullptr) {
        mf->tree_below = static_cast<uint32_t*>(calloc_random_access(below_words, sizeof(uint32_t)));
        if (mf->tree_below != nullptr) mf->run_trees = reinterpret_cast<MfTree*>(mf->tree_below + 2 * positions);
        mf->chain_rank = static_cast<uint8_t*>(calloc_random_access(3 * positions, 1));
        mf->trees = mf->tree_below != nullptr && mf->chain_rank != nullptr ? mf->tables->trees : nullptr;
        return;
    }
    mf->trees = static_cast<MfTree*>(calloc(MF_KEY_COUNT, sizeof(MfTree)));
    mf->tree_below = static_cast<uint32_t*>(calloc_random_access(below_words, sizeof(uint32_t)));
    if (mf->tree_below != nullptr) mf->run_trees = reinterpret_cast<MfTree*>(mf->tree_below + 2 * positions);
    mf->chain_rank = static_cast<uint8_t*>(calloc_random_access(3 * positions, 1));
    if (mf->trees == nullptr || mf->tree_below == nullptr || mf->chain_rank == nullptr) {
        free(mf->trees);
        free(mf->tree_below);
        free(mf->chain_rank);
        mf->trees = nullptr;
        mf->tree_below = nullptr;
        mf->chain_rank = nullptr;
    }
}


// Every entry of a lent set in its set-up state.
void tables_clear_all(MfTables* t) {
    memset(t->hash_head, 0, (MF_KEY_COUNT + MF_SPARE) * sizeof(uint32_t));
    memset(t->hash_count, 0, (MF_KEY_COUNT + MF_SPARE) * sizeof(uint32_t));
    memset(t->pair_head, 0xFF, MF_PAIR_COUNT * sizeof(uint32_t));  // all MF_NONE
    memset(t->trees, 0, MF_TREE_ROOTS * sizeof(MfTree));
}

inline void tables_clear_key(MfTables* t, uint32_t key) {
    t->hash_head[key] = 0;
    t->hash_count[key] = 0;
    t->trees[key] = MfTree{};
}

// Puts the set lent to mf back in its set-up state. A step touches only
// the entries under the three-byte key and the pair of the position it
// enters, as the ring holds them at that step. With a lookahead of 3 or
// more, a position entered while input is left has its three bytes read
// already: the input's bytes from it on. Once the whole input has been
// read nothing is stored in the ring any more, so a position entered then
// has the bytes the ring holds at the end. The keys and pairs of every
// input position and of every ring position (as it is now) thus include
// every touched entry; clearing more entries than that costs nothing but
// time. With a shorter lookahead (keys of bytes not read yet), or when
// the input and the ring have more positions than a quarter of the keys,
// the whole set is cleared.
void tables_clean(MatchFinder* mf) {
    MfTables* t = mf->tables;
    const size_t len = t->input_len;
    if (mf->lookahead_size < 3 || len + mf->ring_size > MF_KEY_COUNT / 4) {
        tables_clear_all(t);
        return;
    }
    for (size_t i = 0; i + 1 < len; ++i) {
        t->pair_head[key2(t->input + i)] = MF_NONE;
        if (i + 2 < len) tables_clear_key(t, key3(t->input + i));
    }
    // Reads up to 2 bytes past the last position: the repeat area or the
    // spare bytes.
    for (uint32_t p = 0; p < mf->ring_size; ++p) {
        t->pair_head[key2(mf->ring + p)] = MF_NONE;
        tables_clear_key(t, key3(mf->ring + p));
    }
}

}  // namespace

int32_t mf_tables_init(MfTables* tables) {
    tables->hash_head = static_cast<uint32_t*>(malloc((MF_KEY_COUNT + MF_SPARE) * sizeof(uint32_t)));
    tables->hash_count = static_cast<uint32_t*>(malloc((MF_KEY_COUNT + MF_SPARE) * sizeof(uint32_t)));
    tables->pair_head = static_cast<uint32_t*>(malloc(MF_PAIR_COUNT * sizeof(uint32_t)));
    tables->trees = static_cast<MfTree*>(malloc(MF_TREE_ROOTS * sizeof(MfTree)));
    tables->input = nullptr;
    tables->input_len = 0;
    if (tables->hash_head == nullptr || tables->hash_count == nullptr || tables->pair_head == nullptr ||
        tables->trees == nullptr) {
        mf_tables_free(tables);
        return MF_NO_MEMORY;
    }
    tables_clear_all(tables);
    return 0;
}

void mf_tables_free(MfTables* tables) {
    free(tables->hash_head);
    free(tables->hash_count);
    free(tables->pair_head);
    free(tables->trees);
    tables->hash_head = nullptr;
    tables->hash_count = nullptr;
    tables->pair_head = nullptr;
    tables->trees = nullptr;
}

int32_t mf_init(MatchFinder* mf, InputCursor cursor) { return mf_init_with(mf, cursor, nullptr); }

int32_t mf_init_with(MatchFinder* mf, InputCursor cursor, MfTables* tables) {
    mf->ring = nullptr;
    mf->hash_head = nullptr;
    mf->hash_next = nullptr;
    mf->best_at = nullptr;
    mf->hash_count = nullptr;
    mf->pair_head = nullptr;
    mf->trees = nullptr;
    mf->run_trees = nullptr;
    mf->tree_below = nullptr;
    mf->chain_rank = nullptr;
    mf->lists = nullptr;
    mf->list_count = 0;
    mf->helpers = nullptr;
    mf->helpers_tried = false;
    mf->enter_ops = nullptr;
    mf->enter_op_count = mf->enter_op_capacity = 0;
    mf->index_tried = false;
    mf->tables = nullptr;
    if (mf->window_size > MF_WINDOW_MAX || mf->lookahead_size > MF_LOOKAHEAD_MAX) return MF_BAD_SIZE;
    const uint32_t n = mf->window_size != 0 ? mf->window_size : MF_WINDOW_MAX;
    const uint32_t f = mf->lookahead_size != 0 ? mf->lookahead_size : MF_LOOKAHEAD_MAX;
    mf->window_size = n;
    mf->lookahead_size = f;
    // An input shorter than n + f never fills the ring: positions 0 to its
    // length are all that can still be searched, and no byte is stored
    // twice, so the ring is that long and has no repeat area.
    const size_t left = static_cast<size_t>(cursor.end - cursor.next);
    const bool whole_ring = left >= static_cast<size_t>(n) + f;
    mf->ring_size = whole_ring ? n + f : static_cast<uint32_t>(left) + 1;
    mf->repeat_len = whole_ring ? f : 0;
    mf->lazy_index = !whole_ring && left <= n;

    const size_t positions = static_cast<size_t>(mf->ring_size) + MF_SPARE;
    mf->ring = static_cast<uint8_t*>(calloc_random_access(positions + mf->repeat_len, 1));
    if (mf->ring == nullptr) return MF_NO_MEMORY;
    if (tables != nullptr) {  // lent: clean, and cleaned again by mf_free
        mf->tables = tables;
        tables->input = cursor.next;
        tables->input_len = left;
        mf->hash_head = tables->hash_head;
        mf->hash_count = tables->hash_count;
        mf->pair_head = tables->pair_head;
    } else {
        mf->hash_head = static_cast<uint32_t*>(calloc(MF_KEY_COUNT + MF_SPARE, sizeof(uint32_t)));
        if (mf->hash_head == nullptr) return MF_NO_MEMORY;
    }
    mf->hash_next = static_cast<uint32_t*>(calloc_random_access(positions, sizeof(uint32_t)));
    if (mf->hash_next == nullptr) return MF_NO_MEMORY;
    mf->best_at = static_cast<uint32_t*>(calloc_random_access(positions, sizeof(uint32_t)));
    if (mf->best_at == nullptr) return MF_NO_MEMORY;
    if (tables == nullptr) {
        mf->hash_count = static_cast<uint32_t*>(calloc(MF_KEY_COUNT + MF_SPARE, sizeof(uint32_t)));
        if (mf->hash_count == nullptr) return MF_NO_MEMORY;
        mf->pair_head = static_cast<uint32_t*>(malloc(MF_PAIR_COUNT * sizeof(uint32_t)));
        if (mf->pair_head == nullptr) return MF_NO_MEMORY;
        memset(mf->pair_head, 0xFF, MF_PAIR_COUNT * sizeof(uint32_t));  // all MF_NONE
    }

    mf->chain_limit = MF_DEFAULT_CHAIN_LIMIT;
    mf->stop_len = f;
    mf->found_len = 1;
    mf->found_off = 0;
    mf->found_pos = 0;
    mf->cur_byte = 0;
    mf->cur_pos = 0;
    mf->warmup_left = n;
    mf->cur_tick = 1;
    mf->tree_key_len = f < MF_TREE_KEY_LEN ? f : MF_TREE_KEY_LEN;
    mf->tree_depth_limit = MF_TREE_DEPTH_LIMIT;
    mf->wait_recent = MF_WAITING_RECENT;
    const uint32_t processors = platform_processors();  // those this process may run on
    mf->helper_threads = processors > MF_HELPERS_MAX ? MF_HELPERS_MAX : processors > 1 ? processors - 1 : 0;
    mf->split_min = MF_SPLIT_MIN;

    // The initial fill; no repeat copy yet: nothing reads one before its
    // position has been stored again.
    mf->avail = left < f ? static_cast<uint32_t>(left) : f;
    if (mf->avail > 0) memcpy(mf->ring, cursor.next, mf->avail);
    cursor.next += mf->avail;
    mf->in_cursor = cursor;
    mf->fill_pos = mf->avail;
    mf->drop_pos = (mf->ring_size - n % mf->ring_size) % mf->ring_size;  // n behind position 0
    if (mf->avail < 3) memset(mf->ring + mf->avail, 0, 3);
    return 0;
}

void mf_find_best(MatchFinder* mf) {
    if (!mf->index_tried) index_alloc(mf);
    const uint32_t p = mf->cur_pos;
    const uint8_t* cur = mf->ring + p;
    prefetch_ahead(mf, p, mf->cur_tick, true);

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
    const bool room = mf->found_len < mf->avail;  // else no room for a longer match
    bool search = false;
    if (!room) {
        if (mf->avail == 0) mf->cur_byte = -1;
        mf->found_off = 0;
    } else {
        const uint32_t pair = mf->pair_head[key2(cur)];
        if (pair != MF_NONE) {  // else no earlier position starts with these two bytes
            if (mf->found_len < 2) {
                mf->found_len = 2;  // the nearest two-byte match
                mf->found_pos = pair;
            }
            search = mf->avail > 2;
        }
    }

    // The chain walk, replayed on the way down the key's tree when it can be.
    bool walk_chain_here = search;
    if (tree_in_use(mf, k) && mf->trees[k].waiting > 0) tree_catch_up(mf, k, chain, nullptr);
    if (tree_in_use(mf, k)) {
        mf->trees[k].searched = mf->cur_tick;
        const uint32_t rank = mf->trees[k].entered++;
        set_rank(mf, p, rank);
        const bool replay = search && mf->found_len < mf->tree_key_len;
        Replay walk{replay, c, rank};
        const uint32_t len_before = mf->found_len, pos_before = mf->found_pos;
        if (replay && is_run(cur)) replay_run(mf, &walk, p, run_level(mf, cur));
        if (!tree_enter(mf, p, mf->cur_tick, k, replay ? &walk : nullptr)) {
            mf->found_len = len_before;  // the tree was given up: walk the chain instead
            mf->found_pos = pos_before;
        } else if (replay) {
            walk_chain_here = false;
        }
    }
    if (walk_chain_here) {
        const MfList* list = given_up_list(mf, k, p);
        if (list != nullptr) {
            walk_list(mf, p, list, c);
        } else {
            walk_chain(mf, p, chain, c);
        }
    }

    if (room) {
        if (mf->found_len > to_beat) {
            mf->found_off = p > mf->found_pos ? p - mf->found_pos
                                              : mf->ring_size - (mf->found_pos - p);
        }
        mf->best_at[p] = mf->found_len;
    } else {
        mf->best_at[p] = mf->lookahead_size + 1;
    }

    // Only now does the oldest entry leave, so the search saw distance n.
    remove_oldest(mf);
    mf->pair_head[key2(cur)] = p;
}

void mf_advance(MatchFinder* mf) {
    if (mf->in_cursor.next < mf->in_cursor.end) {
        const uint8_t b = *mf->in_cursor.next++;
        mf->ring[mf->fill_pos] = b;
        if (mf->fill_pos < mf->repeat_len) mf->ring[mf->ring_size + mf->fill_pos] = b;
    } else if (mf->avail > 0) {
        --mf->avail;
    }
    if (++mf->fill_pos == mf->ring_size) mf->fill_pos = 0;
    if (++mf->cur_pos == mf->ring_size) mf->cur_pos = 0;
    if (++mf->drop_pos == mf->ring_size) mf->drop_pos = 0;
    ++mf->cur_tick;
}

void mf_skip(MatchFinder* mf, uint32_t count) {
    if (count > 0 && !mf->index_tried) index_alloc(mf);
    // Several at once in a ring that never wraps, when there are enough.
    EnterBatch batch;
    EnterBatch* later = nullptr;
    if (mf->repeat_len == 0 && count >= ENTER_SLOTS && mf->trees != nullptr) {
        for (EnterSlot& s : batch.slot) {
            s.busy = false;
            s.queued = 0;
            s.queue_at = 0;
        }
        batch.put_off = count >= mf->split_min && helpers_start(mf);
        later = &batch;
    }
    for (; count > 0; --count) {
        // Unlike a search, the oldest entry leaves before p is entered.
        remove_oldest(mf);
        const uint32_t p = mf->cur_pos;
        const uint8_t* cur = mf->ring + p;
        prefetch_ahead(mf, p, mf->cur_tick, false);
        const uint32_t k = key3(cur);
        mf->hash_next[p] = mf->hash_head[k];
        if (tree_in_use(mf, k)) {
            MfTree* tree = &mf->trees[k];
            // Under keys searched in the last wait_recent steps a
            // search will soon need the position: entering it now, while its
            // bytes are at hand, costs less than later.
            if (mf->lazy_index && tree->waiting < MF_WAITING_MAX &&
                (tree->searched == 0 || mf->cur_tick - tree->searched > mf->wait_recent)) {
                ++tree->waiting;  // entered when a search under this key needs it
            } else {
                // A full list: this key is busy, its positions enter at once for a while.
                if (tree->waiting == MF_WAITING_MAX) tree->searched = mf->cur_tick;
                if (tree->waiting > 0) tree_catch_up(mf, k, mf->hash_next[p], later);
                enter_position(mf, later, p, mf->cur_tick, k);
            }
        }
        mf->hash_head[k] = p;
        mf->best_at[p] = mf->lookahead_size + 1;
        ++mf->hash_count[k];
        mf->pair_head[key2(cur)] = p;
        mf_advance(mf);
    }
    if (later != nullptr && later->put_off) enter_put_off(mf);
    if (later != nullptr) batch_finish(mf, later);
}

void mf_free(MatchFinder* mf) {
    helpers_stop(mf);
    free(mf->enter_ops);
    mf->enter_ops = nullptr;
    mf->enter_op_count = mf->enter_op_capacity = 0;
    mf->helpers_tried = false;
    if (mf->lists != nullptr) {
        for (uint32_t i = 0; i < mf->list_count; ++i) free(mf->lists[i].pos);
    }
    free(mf->lists);
    mf->lists = nullptr;
    mf->list_count = 0;
    if (mf->tables != nullptr) {  // lent: cleaned and handed back, not released
        tables_clean(mf);
        mf->hash_head = nullptr;
        mf->hash_count = nullptr;
        mf->pair_head = nullptr;
        mf->trees = nullptr;
        mf->tables = nullptr;
    }
    free(mf->ring);
    free(mf->hash_head);
    free(mf->hash_next);
    free(mf->best_at);
    free(mf->hash_count);
    free(mf->pair_head);
    free(mf->trees);
    free(mf->tree_below);
    free(mf->chain_rank);
    mf->trees = nullptr;
    mf->run_trees = nullptr;
    mf->tree_below = nullptr;
    mf->chain_rank = nullptr;
    mf->ring = nullptr;
    mf->hash_head = nullptr;
    mf->hash_next = nullptr;
    mf->best_at = nullptr;
    mf->hash_count = nullptr;
    mf->pair_head = nullptr;
}
