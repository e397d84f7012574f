#include "delta/match_blocks.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "common/platform.h"
#include "delta/delta_format.h"
#include "delta/match_length.h"
#include "delta/prefetch.h"

namespace {

inline uint32_t group_of_key(uint32_t key) {
    return (key * 0x9E3779B1u) >> 26;  // the top 6 bits: 64 groups
}

// The `n` (at most 8) bytes at p as a little-endian number, the same on
// every machine.
inline uint64_t load_le(const uint8_t* p, uint32_t n) {
    uint64_t v = 0;
    if (n == 8) {
        memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        v = __builtin_bswap64(v);
#endif
        return v;
    }
    for (uint32_t k = 0; k < n; ++k) v |= uint64_t{p[k]} << (8 * k);
    return v;
}

// A hash of the `len` (2 to 16) bytes at p; `left` bytes (at least len)
// are readable from p on. Its top bits index a table, the rest tell most
// strings that share an entry apart.
inline uint64_t recent_hash(const uint8_t* p, uint32_t len, uint64_t left) {
    uint64_t v;
    if (len < 8) {
        v = left >= 8 ? load_le(p, 8) & ((uint64_t{1} << (8 * len)) - 1) : load_le(p, len);
    } else {
        v = load_le(p, 8);
        if (len > 8) v ^= load_le(p + len - 8, 8) * 0xC2B2AE3D27D4EB4Full;
    }
    return v * 0x9E3779B97F4A7C15ull;
}

bool reserve(MatchPool* pool, uint64_t need) {
    if (need <= pool->capacity) return true;
    uint64_t capacity = pool->capacity ? pool->capacity : 512;
    while (capacity < need) capacity *= 2;
    TreeMatch* grown;
    if (pool->borrowed) {  // out of the block's room into an allocation
        grown = static_cast<TreeMatch*>(malloc(capacity * sizeof(TreeMatch)));
        if (grown != nullptr && pool->used > 0) memcpy(grown, pool->items, pool->used * sizeof(TreeMatch));
    } else {
        grown = static_cast<TreeMatch*>(realloc(pool->items, capacity * sizeof(TreeMatch)));
    }
    if (grown == nullptr) return false;
    pool->items = grown;
    pool->capacity = capacity;
    pool->borrowed = false;
    return true;
}

// The block's room shared out among the groups that have none yet, by
// their positions (`sizes`: the coded positions of each group).
void share_room(MatchBlock* b, const uint32_t* sizes) {
    if (b->room == nullptr) return;
    uint64_t at = 0;
    for (uint32_t g = 0; g < MATCH_GROUPS; ++g) {
        MatchPool* pool = &b->pools[g];
        const uint64_t share = uint64_t{sizes[g]} * MATCH_ROOM_PER_POSITION;
        if (pool->capacity != 0 || at + share > b->room_size) continue;
        *pool = MatchPool{b->room + at, 0, share, true};
        at += share;
    }
}

// The recent table's entries of one length (`kind`) of block b's
// positions from dict_end on (the coded ones: a copy in the dictionary is
// the tree's to find, it holds the dictionary but the inside of long
// matches); the entries a few positions ahead are fetched while one is
// looked at. The lengths share nothing: each may be filled on its own
// thread.
void fill_recent_kind(MatchBlocks* blocks, MatchBlock* b, uint32_t dict_end, uint32_t kind) {
    const TreeFinder* f = &blocks->finder;
    const uint64_t start = b->start;
    const uint32_t count = static_cast<uint32_t>(b->count);
    constexpr uint32_t kAhead = 16;
    const uint32_t len = MATCH_RECENT_LEN[kind];
    uint64_t* heads = blocks->recent_heads[kind];
    const uint32_t shift = 64 - blocks->recent_bits;
    uint32_t* recent = b->recent[kind];
    // Positions with fewer than len bytes left have no entry.
    const uint32_t hashed_end = f->len - start >= len ? static_cast<uint32_t>(
                                    f->len - len + 1 - start < count ? f->len - len + 1 - start : count)
                                                      : 0;
    uint64_t ahead[kAhead];
    for (uint32_t i = dict_end; i < dict_end + kAhead && i < hashed_end; ++i) {
        ahead[i % kAhead] = recent_hash(f->buf + start + i, len, f->len - start - i);
        delta_fetch_soon(&heads[ahead[i % kAhead] >> shift]);
    }
    for (uint32_t i = dict_end; i < count; ++i) {
        if (i >= hashed_end) {
            recent[i] = 0;
            continue;
        }
        const uint64_t pos = start + i;
        const uint64_t h = ahead[i % kAhead];
        const uint32_t next = i + kAhead;
        if (next < hashed_end) {
            ahead[next % kAhead] = recent_hash(f->buf + start + next, len, f->len - start - next);
            delta_fetch_soon(&heads[ahead[next % kAhead] >> shift]);
        }
        uint64_t& head = heads[h >> shift];
        const uint32_t tag = static_cast<uint32_t>(h >> 8);  // bits below the index
        uint32_t off = 0;
        if (head != 0 && static_cast<uint32_t>(head >> 32) == tag)
            off = static_cast<uint32_t>(pos + 1 - static_cast<uint32_t>(head));
        head = uint64_t{tag} << 32 | (pos + 1);
        recent[i] = off;
    }
}

// The pair table, from NEAR_OFFSET_LIMIT before code_from on (no coded
// position looks further back), and each coded position's nearest equal
// pair (a dictionary position's near_pair stays unread).
void fill_pairs(MatchBlocks* blocks, MatchBlock* b, uint32_t dict_end) {
    const TreeFinder* f = &blocks->finder;
    const uint64_t start = b->start;
    const uint32_t count = static_cast<uint32_t>(b->count);
    uint32_t* pairs = blocks->pairs;
    const uint64_t code_from = blocks->code_from;
    const uint64_t pairs_from = code_from > NEAR_OFFSET_LIMIT ? code_from - NEAR_OFFSET_LIMIT : 0;
    const uint64_t end = start + count;
    const uint32_t pairs_at = static_cast<uint32_t>(pairs_from < start ? 0 : pairs_from < end ? pairs_from - start : count);
    for (uint32_t i = pairs_at; i < count; ++i) {
        const uint64_t pos = start + i;
        if (i >= dict_end) b->near_pair[i] = 0;
        if (f->len - pos >= 2) {
            const uint32_t pair = uint32_t{f->buf[pos]} | uint32_t{f->buf[pos + 1]} << 8;
            const uint32_t seen = pairs[pair];
            if (i >= dict_end && seen != 0 && pos + 1 - seen <= NEAR_OFFSET_LIMIT)
                b->near_pair[i] = static_cast<uint16_t>(pos + 1 - seen);
            pairs[pair] = static_cast<uint32_t>(pos + 1);
        }
    }
}

// The block's tables beside the trees, one at a time: MATCH_RECENT recent
// lengths, then the pairs. They share nothing (with each other or the
// trees): each may be filled on its own thread.
constexpr uint32_t kSideTables = MATCH_RECENT + 1;

void fill_side_table(MatchBlocks* blocks, MatchBlock* b, uint32_t dict_end, uint32_t table) {
    if (table < MATCH_RECENT) {
        fill_recent_kind(blocks, b, dict_end, table);
    } else {
        fill_pairs(blocks, b, dict_end);
    }
}

struct Shared {
    MatchBlocks* blocks;
    MatchBlock* block;
    uint32_t dict_end;                 // the block's first coded position (from its start)
    std::atomic<uint32_t> next{0};     // the next group to take
    std::atomic<uint32_t> side{0};     // the next of the tables beside the trees to take
    std::atomic<uint32_t> workers{0};  // the threads that took a build scratch
    std::atomic<uint32_t> large_turn{0};  // the one build at a time with a large scratch (tree_finder.h)
    std::atomic<bool> failed{false};
};

// One group of the current block being worked through (by one thread, in
// position order). Behind a position whose search found a long match, the
// group's positions that the same offset still covers for TREE_MATCH_LEN
// bytes get that match without a search and stay out of the tree.
struct Lane {
    uint32_t group;
    uint32_t k, end;      // the group's next position in b->order, and its end
    uint64_t run_end;     // positions before it are covered at run_off
    uint32_t run_off;
    uint32_t i;           // the position being searched, from the block's start
    uint8_t stage;        // kIdle, kFetched (its root asked for), kBuilding or kDraining (its key's pending
                          // positions: built at once, or entered in steps), kWalking
    TreeBuild* build;     // the thread's build scratch of this lane
    TreeWalk walk;
    TreeDrain drain;
    TreeMatch found[TREE_MAX_MATCHES];
};

constexpr uint8_t kIdle = 0, kFetched = 1, kBuilding = 2, kDraining = 3, kWalking = 4;
// Searches of different groups that one thread keeps going at once.
constexpr uint32_t kLanes = MATCH_LANES;

// Keeps the matches of position i (n of them in `found`); false when the
// group's pool cannot grow.
bool keep(MatchBlocks* blocks, MatchBlock* b, uint32_t group, uint32_t i, const TreeMatch* found, uint32_t n) {
    if (b->start + i < blocks->code_from || n == 0) return true;  // found[i] stays 0
    MatchPool* pool = &b->pools[group];
    if (!reserve(pool, pool->used + n)) return false;
    memcpy(pool->items + pool->used, found, n * sizeof(TreeMatch));
    b->first[i] = static_cast<uint32_t>(pool->used);
    b->found[i] = static_cast<uint16_t>(n);
    pool->used += n;
    return true;
}

// Moves the lane on to its group's next position that needs a search
// (those a run covers are kept on the way) and asks for its root; takes
// the next group when its own is done; leaves it idle when no group is
// left. False when a pool cannot grow.
bool lane_next(Shared* s, Lane* l) {
    MatchBlocks* blocks = s->blocks;
    MatchBlock* b = s->block;
    for (;;) {
        while (l->k < l->end) {
            const uint32_t i = b->order[l->k++];
            const uint64_t pos = b->start + i;
            if (pos < l->run_end) {
                const TreeMatch covered = {TREE_MATCH_LEN, l->run_off};
                if (!keep(blocks, b, l->group, i, &covered, 1)) return false;
                continue;
            }
            l->i = i;
            l->stage = kFetched;
            delta_fetch_soon(tree_walk_root(&blocks->finder, pos));
            return true;
        }
        const uint32_t group = s->next.fetch_add(1);
        if (group >= MATCH_GROUPS) {
            l->stage = kIdle;
            return true;
        }
        l->group = group;
        l->k = b->group_begin[group];
        l->end = b->group_begin[group + 1];
        l->run_end = 0;
        l->run_off = 0;
        b->pools[group].used = 0;
    }
}

// Behind a long match at pos (offset off), the end of the positions the
// same offset still covers for TREE_MATCH_LEN bytes, looked at up to the
// block's end.
uint64_t run_end_of(const TreeFinder* f, const MatchBlock* b, uint64_t pos, uint32_t off) {
    const uint64_t block_end = b->start + b->count;
    const uint64_t from = pos + TREE_MATCH_LEN;
    const uint64_t stop = block_end + TREE_MATCH_LEN < f->len ? block_end + TREE_MATCH_LEN : f->len;
    const uint64_t len = TREE_MATCH_LEN + delta_agree(f->buf + from, f->buf + from - off, stop - from);
    return pos + len - TREE_MATCH_LEN + 1;
}

// The search of the lane's position is done: its run, its matches.
bool lane_done(Shared* s, Lane* l) {
    const MatchBlocks* blocks = s->blocks;
    MatchBlock* b = s->block;
    const TreeFinder* f = &blocks->finder;
    const uint32_t n = l->walk.count;
    const uint64_t pos = b->start + l->i;
    if (n > 0 && l->found[n - 1].len == TREE_MATCH_LEN) {
        l->run_off = l->found[n - 1].offset;
        l->run_end = run_end_of(f, b, pos, l->run_off);
    }
    return keep(s->blocks, b, l->group, l->i, l->found, n);
}

// Fills the current block's tables beside the trees that no thread has
// taken yet, one at a time; then works through groups of the block until
// none is left, the searches of up to kLanes groups interleaved step by
// step (different groups share no tree, so the matches are those of one
// group after the other).
void worker(Shared* s) {
    for (uint32_t table = s->side.fetch_add(1); table < kSideTables; table = s->side.fetch_add(1))
        fill_side_table(s->blocks, s->block, s->dict_end, table);
    TreeFinder* f = &s->blocks->finder;
    TreeBuild* builds = s->blocks->builds[s->workers.fetch_add(1)];  // this thread's
    Lane lanes[kLanes];
    uint32_t active = 0;
    for (uint32_t t = 0; t < kLanes; ++t) {
        lanes[t].k = lanes[t].end = 0;
        lanes[t].stage = kIdle;
        lanes[t].build = &builds[t];
        builds[t].large_turn = &s->large_turn;
        if (!lane_next(s, &lanes[t])) s->failed = true;
        if (lanes[t].stage != kIdle) ++active;
    }
    while (active > 0 && !s->failed) {
        uint32_t waiting = 0;  // lanes whose build waits for the large turn in this round
        for (uint32_t t = 0; t < kLanes; ++t) {
            Lane* l = &lanes[t];
            if (l->stage == kIdle) continue;
            const uint64_t pos = s->block->start + l->i;
            if (l->stage == kFetched || l->stage == kBuilding) {
                // The key's dictionary positions first, when still pending:
                // built at once where they can be (a step per position),
                // else entered in steps (a walk each).
                int32_t built = TREE_BUILT;
                if (l->stage == kBuilding) {
                    built = tree_build_step(f, l->build);
                } else if (tree_finder_pending(f, pos)) {
                    built = tree_build_begin(f, pos, l->build);
                }
                if (built == TREE_BUILD_NO_MEMORY) {
                    s->failed = true;
                    break;
                }
                if (built == TREE_BUILD_WAIT) ++waiting;
                l->stage = built == TREE_BUILD_MORE || built == TREE_BUILD_WAIT ? kBuilding : kWalking;
                if (built == TREE_BUILD_STEPS) {
                    tree_drain_begin(f, pos, &l->drain);
                    if (tree_drain_next(f, &l->drain, &l->walk)) l->stage = kDraining;
                }
                if (l->stage == kWalking) tree_walk_begin(f, pos, &l->walk);
                continue;
            }
            if (!tree_walk_step(f, &l->walk, l->found)) continue;
            if (l->stage == kDraining) {
                tree_drain_done(&l->drain, &l->walk, l->found);
                if (!tree_drain_next(f, &l->drain, &l->walk)) {
                    tree_walk_begin(f, pos, &l->walk);
                    l->stage = kWalking;
                }
                continue;
            }
            if (!lane_done(s, l) || !lane_next(s, l)) s->failed = true;
            if (l->stage == kIdle) --active;
        }
        if (waiting > 0 && waiting == active) std::this_thread::yield();  // only waits: the turn's holder runs elsewhere
    }
}

// The block worked through on this thread alone, in position order (a
// small block: in the processor's caches, the searches one after the
// other beat the interleaved lanes, whose positions jump about). Each
// group's run is kept as its lane keeps it, and the positions of one
// group come in the same order: the same searches, matches and pools as
// worker gives.
bool fill_in_order(MatchBlocks* blocks, MatchBlock* b) {
    TreeFinder* f = &blocks->finder;
    blocks->builds[0][0].large_turn = nullptr;  // this thread builds alone (a worker's turn is gone with its fill)
    uint64_t run_end[MATCH_GROUPS] = {};
    uint32_t run_off[MATCH_GROUPS] = {};
    for (MatchPool& pool : b->pools) pool.used = 0;
    TreeMatch found[TREE_MAX_MATCHES];
    const uint32_t count = static_cast<uint32_t>(b->count);
    constexpr uint32_t kAhead = 16;  // roots asked for this many positions ahead
    for (uint32_t i = 0; i < count; ++i) {
        if (i + kAhead < count && b->group_of[i + kAhead] < MATCH_GROUPS)
            delta_fetch_soon(tree_walk_root(f, b->start + i + kAhead));
        const uint32_t group = b->group_of[i];
        if (group >= MATCH_GROUPS) continue;
        const uint64_t pos = b->start + i;
        if (pos < run_end[group]) {
            const TreeMatch covered = {TREE_MATCH_LEN, run_off[group]};
            if (!keep(blocks, b, group, i, &covered, 1)) return false;
            continue;
        }
        if (tree_finder_pending(f, pos) && tree_finder_build(f, pos, &blocks->builds[0][0]) == TREE_BUILD_NO_MEMORY)
            return false;
        const uint32_t n = tree_finder_search(f, pos, found);
        if (n > 0 && found[n - 1].len == TREE_MATCH_LEN) {
            run_off[group] = found[n - 1].offset;
            run_end[group] = run_end_of(f, b, pos, run_off[group]);
        }
        if (!keep(blocks, b, group, i, found, n)) return false;
    }
    return true;
}


}  // namespace

namespace {

// The sizes of the tables, each rounded up to a cache line (so that the
// next one starts aligned in memory the caller gives).
struct BlocksLayout {
    uint32_t recent_bits;
    size_t cap;       // positions of a block
    uint32_t blocks;  // blocks with arrays: the second only when the input has more than one
    uint64_t tree, pairs, heads, tables, block;
};

inline uint64_t line_up(uint64_t bytes) {
    return (bytes + 63) & ~uint64_t{63};
}

constexpr size_t kPerPosition = MATCH_RECENT * sizeof(uint32_t) + 2 * sizeof(uint32_t) + 2 * sizeof(uint16_t) + 1;

// Kept matches the block of an input of one block has room for in its
// arrays (behind them); none for larger inputs (their pools grow from
// block to block).
uint64_t room_of(uint64_t len, uint64_t code_from) {
    if (len > MATCH_BLOCK) return 0;  // two blocks and more
    return (len - (code_from < len ? code_from : len)) * MATCH_ROOM_PER_POSITION;
}

BlocksLayout layout_of(uint64_t len, uint64_t code_from) {
    BlocksLayout l;
    // Only the coded positions enter the recent tables: about one entry for
    // each (small inputs: small tables, few pages to clear).
    const uint64_t coded = len - (code_from < len ? code_from : len);
    l.recent_bits = 12;
    while (l.recent_bits < MATCH_RECENT_BITS && (uint64_t{1} << l.recent_bits) < coded) ++l.recent_bits;
    // A block never holds more positions than the input has.
    l.cap = len < MATCH_BLOCK ? (len ? static_cast<size_t>(len) : 1) : MATCH_BLOCK;
    l.blocks = len > MATCH_BLOCK ? 2 : 1;
    l.tree = line_up(tree_finder_bytes(len));
    l.pairs = (uint64_t{1} << 16) * sizeof(uint32_t);
    l.heads = (uint64_t{MATCH_RECENT} << l.recent_bits) * sizeof(uint64_t);
    l.tables = line_up(l.pairs + l.heads);
    l.block = line_up(uint64_t{l.cap} * kPerPosition) + line_up(room_of(len, code_from) * sizeof(TreeMatch));
    return l;
}

}  // namespace

uint64_t match_blocks_bytes(uint64_t len, uint64_t code_from) {
    const BlocksLayout l = layout_of(len, code_from);
    return l.tree + l.tables + l.blocks * l.block;
}

bool match_blocks_init(MatchBlocks* b, const uint8_t* buf, uint64_t len, uint64_t code_from, uint32_t threads,
                       void* memory) {
    *b = MatchBlocks{};
    b->code_from = code_from;
    b->threads = threads ? threads : 1;
    b->owned = memory == nullptr;
    const BlocksLayout l = layout_of(len, code_from);
    auto* given = static_cast<uint8_t*>(memory);
    bool ok = tree_finder_init(&b->finder, buf, len, given);
    if (given != nullptr) given += l.tree;
    // Every dictionary position is deferred (its sons hold its key's list)
    // and most are entered later; the coded ones' are left out wherever a
    // long match covers them.
    if (ok) tree_finder_advise_entered(&b->finder, 0, code_from);
    b->recent_bits = l.recent_bits;
    // The pair table and the recent ones in one allocation, cleared by
    // writing (a calloc'd page that is read first faults twice: once for
    // the zero page, once when written), with large pages where they can.
    auto* tables = given != nullptr ? given : static_cast<uint8_t*>(malloc(static_cast<size_t>(l.tables)));
    ok = ok && tables != nullptr;
    if (tables != nullptr) {
        if (b->owned) platform_advise_filled(tables, static_cast<size_t>(l.pairs + l.heads));
        memset(tables, 0, static_cast<size_t>(l.pairs + l.heads));
        b->pairs = reinterpret_cast<uint32_t*>(tables);
        for (uint32_t kind = 0; kind < MATCH_RECENT; ++kind)
            b->recent_heads[kind] = reinterpret_cast<uint64_t*>(tables + l.pairs) + (size_t{kind} << b->recent_bits);
    }
    if (given != nullptr) given += l.tables;
    // Each block's arrays are one allocation (filled block after block:
    // large pages save most of their page faults).
    const size_t cap = l.cap;
    for (uint32_t k = 0; k < l.blocks; ++k) {
        MatchBlock& m = b->blocks[k];
        auto* arrays = given != nullptr ? given : static_cast<uint8_t*>(malloc(static_cast<size_t>(l.block)));
        if (given != nullptr) given += l.block;
        ok = ok && arrays != nullptr;
        if (arrays == nullptr) continue;
        if (b->owned) platform_advise_filled(arrays, static_cast<size_t>(l.block));
        const uint64_t room = room_of(len, code_from);
        m.room = room > 0 ? reinterpret_cast<TreeMatch*>(arrays + line_up(uint64_t{cap} * kPerPosition)) : nullptr;
        m.room_size = room;
        for (uint32_t*& recent : m.recent) {
            recent = reinterpret_cast<uint32_t*>(arrays);
            arrays += cap * sizeof(uint32_t);
        }
        m.order = reinterpret_cast<uint32_t*>(arrays);
        m.first = m.order + cap;
        m.found = reinterpret_cast<uint16_t*>(m.first + cap);
        m.near_pair = m.found + cap;
        m.group_of = reinterpret_cast<uint8_t*>(m.near_pair + cap);
    }
    if (!ok) match_blocks_free(b);
    return ok;
}

void match_blocks_free(MatchBlocks* b) {
    tree_finder_free(&b->finder);
    for (TreeBuild(&thread)[MATCH_LANES] : b->builds)
        for (TreeBuild& build : thread) tree_build_free(&build);
    if (b->owned) free(b->pairs);  // the recent tables too
    for (MatchBlock& m : b->blocks) {
        if (b->owned) free(m.recent[0]);  // all the block's arrays
        for (MatchPool& pool : m.pools)
            if (!pool.borrowed) free(pool.items);
    }
    *b = MatchBlocks{};
}

void match_blocks_skip(MatchBlocks* blocks, uint32_t slot, uint64_t start) {
    MatchBlock* b = &blocks->blocks[slot];
    const uint64_t left = blocks->finder.len - start;
    b->start = start;
    b->count = left < MATCH_BLOCK ? left : MATCH_BLOCK;
}

namespace {

// The threads for `count` positions: up to `threads`, one for each `share`
// positions at most (below: starting a thread costs more than the work),
// and at least one.
uint32_t parts_for(uint32_t threads, uint32_t count, uint32_t share) {
    uint32_t parts = threads < MATCH_MAX_THREADS ? threads : MATCH_MAX_THREADS;
    if (parts > count / share + 1) parts = count / share + 1;
    return parts > 0 ? parts : 1;
}

// run(0) .. run(parts - 1), each on its own thread (run(0) on this one; a
// part whose thread cannot be started runs here too), all done on return.
template <typename Run>
void on_threads(uint32_t parts, const Run& run) {
    std::thread helpers[MATCH_MAX_THREADS - 1];
    uint32_t started = 0;
    for (; started + 1 < parts; ++started) {
        try {
            helpers[started] = std::thread(run, started + 1);
        } catch (...) {
            break;
        }
    }
    run(0);
    for (uint32_t t = started + 1; t < parts; ++t) run(t);
    for (uint32_t t = 0; t < started; ++t) helpers[t].join();
}

// A range of a block's positions in the pass of a block without
// dictionary positions: first its groups and its count of each, then its
// positions into the block's order from where its own of each group start.
struct PassRange {
    uint32_t from, to;
    uint32_t sizes[MATCH_GROUPS + 1];  // first the counts, then where each group's go
};

void pass_groups(const TreeFinder* f, MatchBlock* b, PassRange* r) {
    memset(r->sizes, 0, sizeof r->sizes);
    for (uint32_t i = r->from; i < r->to; ++i) {
        const uint32_t key = tree_finder_key(f, b->start + i);
        const uint32_t group = key == TREE_NO_KEY ? MATCH_GROUPS : group_of_key(key);
        b->group_of[i] = static_cast<uint8_t>(group);
        ++r->sizes[group];
        b->found[i] = 0;
    }
}

void pass_order(MatchBlock* b, PassRange* r) {
    for (uint32_t i = r->from; i < r->to; ++i) b->order[r->sizes[b->group_of[i]]++] = i;
}

// The runs whose inside is not deferred: of one byte, and of two or four
// bytes over and over (repeated 16- and 32-bit values). What is known of a
// stretch where every byte equals the one `period` before it: buf[x] ==
// buf[x - period] for x in [from, to); `broken` when buf[to] differs from
// its own.
struct Stretch {
    uint64_t from = 0, to = 0;
    bool broken = false;
};

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// Whether the string at pos is that of pos - period and of pos - 2 period
// (the bytes from pos - 2 period to the tree's length behind pos repeat
// with that period), for a pos whose byte is that of pos - period, at
// least 2 periods from the start and the tree's length from the end.
// Positions come in increasing order; each byte is looked at about once.
bool inside_run(const uint8_t* buf, uint64_t pos, uint32_t period, Stretch* s) {
    const uint64_t first = pos - period, need = pos + TREE_MATCH_LEN;
    if (first < s->from || first > s->to) *s = {first, first, false};
    while (!s->broken && s->to < need) {
        if (buf[s->to] == buf[s->to - period]) {
            ++s->to;
        } else {
            s->broken = true;
        }
    }
    return s->to >= need;
}

}  // namespace

bool match_blocks_fill(MatchBlocks* blocks, uint32_t slot, uint64_t start) {
    const TreeFinder* f = &blocks->finder;
    MatchBlock* b = &blocks->blocks[slot];
    const uint64_t left = f->len - start;
    b->start = start;
    b->count = left < MATCH_BLOCK ? left : MATCH_BLOCK;
    const uint32_t count = static_cast<uint32_t>(b->count);

    // One pass in position order: groups (a position of the dictionary
    // needs its group only; its found stays unread), then the order of
    // positions group after group. The nearest equal pairs come with the
    // recent tables.
    uint32_t sizes[MATCH_GROUPS + 1] = {};
    const uint64_t code_from = blocks->code_from;
    const uint64_t end = start + count;
    const uint32_t dict_end = static_cast<uint32_t>(code_from < start ? 0 : code_from < end ? code_from - start : count);
    TreeFinder* finder = &blocks->finder;
    // Deferred positions are tagged in the roots: below 2^31 only (a larger
    // input's dictionary is walked with the coded positions, group by group).
    const bool lazy = f->len <= TREE_PENDING;
    constexpr uint32_t kAhead = 16;  // roots asked for this many positions ahead
    constexpr uint32_t kMinShare = 1u << 15;
    const uint32_t pass_parts = dict_end == 0 ? parts_for(blocks->threads, count, kMinShare) : 1;
    if (pass_parts > 1) {
        // No dictionary position: by position range on several threads
        // (each range's positions of a group after those of the ranges
        // before it: the same order).
        PassRange ranges[MATCH_MAX_THREADS];
        for (uint32_t t = 0; t < pass_parts; ++t) {
            ranges[t].from = static_cast<uint32_t>(uint64_t{count} * t / pass_parts);
            ranges[t].to = static_cast<uint32_t>(uint64_t{count} * (t + 1) / pass_parts);
        }
        on_threads(pass_parts, [f, b, &ranges](uint32_t t) { pass_groups(f, b, &ranges[t]); });
        for (uint32_t t = 0; t < pass_parts; ++t)
            for (uint32_t g = 0; g <= MATCH_GROUPS; ++g) sizes[g] += ranges[t].sizes[g];
        uint32_t at = 0;
        for (uint32_t g = 0; g <= MATCH_GROUPS; ++g) {
            b->group_begin[g] = at;
            for (uint32_t t = 0; t < pass_parts; ++t) {
                const uint32_t n = ranges[t].sizes[g];
                ranges[t].sizes[g] = at;  // now where the range's positions of g go
                at += n;
            }
        }
        on_threads(pass_parts, [b, &ranges](uint32_t t) { pass_order(b, &ranges[t]); });
    }
    const uint32_t in_order = pass_parts == 1 ? count : 0;  // positions passed here
    const uint8_t* buf = f->buf;
    Stretch one, two, four;  // the stretches of each period
    for (uint32_t i = 0; i < in_order; ++i) {
        const uint64_t pos = start + i;
        const uint32_t key = tree_finder_key(f, pos);
        uint32_t group = key == TREE_NO_KEY ? MATCH_GROUPS : group_of_key(key);
        if (i < dict_end && key != TREE_NO_KEY && lazy) {
            // A dictionary position waits in its key's list until a search
            // under the key (most keys of an old file that the new one
            // mostly copies are never searched); it is in no group. Inside
            // a run of one, two or four bytes over and over, a position with
            // two periods of the run in front of it and the tree's length of
            // it behind is not even that: its string is that of the two a
            // period and two before it, which stand for the run (as the
            // drain leaves out the inside of a long match).
            bool inside = false;
            if (pos >= 16 && pos + TREE_MATCH_LEN <= f->len && !blocks->defer_runs) {
                // (looked into only where the last eight bytes repeat already)
                const uint64_t last = load64(buf + pos - 7);
                if (last == load64(buf + pos - 8)) inside = inside_run(buf, pos, 1, &one);
                if (!inside && last == load64(buf + pos - 9)) inside = inside_run(buf, pos, 2, &two);
                if (!inside && last == load64(buf + pos - 11)) inside = inside_run(buf, pos, 4, &four);
            }
            if (!inside) {
                if (i + kAhead < dict_end && pos + kAhead + 3 <= f->len)
                    delta_fetch_soon(tree_walk_root(f, pos + kAhead));
                if (i + kAhead / 2 < dict_end && pos + kAhead / 2 + 3 <= f->len) {
                    const uint32_t* newest = tree_defer_newest(f, pos + kAhead / 2);
                    if (newest != nullptr) delta_fetch_soon(newest);
                }
                tree_finder_defer(finder, pos);
            }
            group = MATCH_GROUPS;
        }
        b->group_of[i] = static_cast<uint8_t>(group);
        ++sizes[group];
        if (i >= dict_end) b->found[i] = 0;
    }
    if (pass_parts == 1) {
        uint32_t at = 0;
        for (uint32_t g = 0; g <= MATCH_GROUPS; ++g) {
            b->group_begin[g] = at;
            at += sizes[g];
        }
        if (dict_end == count && lazy) {  // nothing to search
            fill_pairs(blocks, b, dict_end);
            return true;
        }
        uint32_t fill[MATCH_GROUPS + 1];
        memcpy(fill, b->group_begin, sizeof fill);
        for (uint32_t i = 0; i < count; ++i) b->order[fill[b->group_of[i]]++] = i;
    }
    if (lazy) share_room(b, sizes);  // (sizes: the coded positions of each group)

    // A block too small for a helper thread and small enough for the
    // caches: in position order.
    if (count < 2 * kMinShare && (blocks->threads == 1 || count < kMinShare)) {
        for (uint32_t table = 0; table < kSideTables; ++table) fill_side_table(blocks, b, dict_end, table);
        return fill_in_order(blocks, b);
    }
    // The groups, on up to threads - 1 helpers and this thread.
    Shared shared;
    shared.blocks = blocks;
    shared.block = b;
    shared.dict_end = dict_end;
    std::thread helpers[MATCH_MAX_THREADS - 1];
    uint32_t started = 0;
    // A helper for each kMinShare positions at most: starting a thread
    // costs more than the searches of a few thousand positions.
    const uint32_t wanted = parts_for(blocks->threads, count, kMinShare) - 1;
    for (; started < wanted; ++started) {
        try {
            helpers[started] = std::thread(worker, &shared);
        } catch (...) {
            break;  // fewer threads: the same work, the same matches
        }
    }
    // The tables beside the trees and the groups that are left.
    worker(&shared);
    for (uint32_t t = 0; t < started; ++t) helpers[t].join();
    return !shared.failed;
}
