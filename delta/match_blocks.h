// The optimal encoder's match candidates, found a block of positions at a
// time on several threads.
//
// Positions are entered into the tree finder (tree_finder.h) in blocks of
// MATCH_BLOCK. Within a block the positions are split by their key into
// MATCH_GROUPS fixed groups; each group is worked through in position order
// by one thread (trees of different keys share nothing), the groups in any
// order on any number of threads (a helper thread per 32 Ki positions at
// most), each thread keeping the searches of several groups going at once,
// a step each in turn, so that their memory reads overlap (the matches are
// those of one search after another). Positions before `code_from` (the
// dictionary) are deferred in their key's list (tree_finder_defer) and
// entered, in order, by the thread that searches the key, just before its
// first search: keys that no coded position searches cost no walk (for an
// input beyond 2 GiB they are walked block by block, group by group); of a
// run of one, two or four bytes over and over only its first two periods
// and its last TREE_MATCH_LEN positions are deferred (every other one's
// string is that of the one a period before it: as inside a long match,
// which the drain leaves out, the run's first ones stand for it). The
// others are searched and their matches kept until the next block is
// filled. Inside a long match (TREE_MATCH_LEN bytes and more) the coded
// positions of a group that the same offset still covers get that match
// without a search and are not entered. Since the groups do not
// depend on the number of threads, neither does any match: the
// candidates, and so the streams, are the same with one thread or many.
//
// Besides the tree's matches (three bytes and more), each position of a
// block gets the nearest earlier position with the same two bytes when it
// lies at most NEAR_OFFSET_LIMIT back (from one pass over all positions),
// and each position from code_from on, for each of the MATCH_RECENT string
// lengths, the newest earlier position from code_from on whose that many
// bytes hash alike, entered or not: the nearest copy of a short string is
// often one that a long match wrote, whose offset costs far fewer bits than
// the long match's source. These four tables share nothing with each other
// or the trees: each is filled by one of the block's threads, before its
// searches.
//
// Memory: the tree finder, plus two blocks (one for an input of one
// block) of about 25 bytes per position
// and their kept matches (8 bytes each), and up to 2 MiB per recent
// length. An input of one block has room for MATCH_ROOM_PER_POSITION
// kept matches per coded position in its block's arrays, shared out among the groups by their positions (few
// pages touched, no allocation each); a group that keeps more has them
// allocated. All but the allocated kept matches (match_blocks_bytes) may
// come from memory the caller gives and keeps. match_blocks_init and match_blocks_fill
// return false when an allocation fails (match_blocks_free releases all
// that they allocated).
// One MatchBlocks per encoding; fills come one after the other, from any
// thread, while the other block is read.
#pragma once
#include <cstdint>

#include "delta/tree_finder.h"

constexpr uint32_t MATCH_BLOCK = 1u << 18;
constexpr uint32_t MATCH_MAX_THREADS = 16;  // threads on one block at most
constexpr uint32_t MATCH_LANES = 8;         // searches one thread keeps going at once
constexpr uint32_t MATCH_GROUPS = 64;
constexpr uint32_t MATCH_RECENT = 3;
constexpr uint32_t MATCH_RECENT_LEN[MATCH_RECENT] = {4, 8, 16};
constexpr uint32_t MATCH_RECENT_BITS = 18;  // hash table entries per length: at most 2^18, fewer for little coded data

// An input of one block keeps its matches in room of its block's own
// (text and libraries keep one to two and a half per coded position).
constexpr uint32_t MATCH_ROOM_PER_POSITION = 2;

struct MatchPool {
    TreeMatch* items;
    uint64_t used;
    uint64_t capacity;
    bool borrowed;  // items lie in the block's room (no allocation of their own)
};

// The candidates of one block of positions.
struct MatchBlock {
    uint64_t start, count;   // the block's positions
    uint8_t* group_of;       // per position: its group, or MATCH_GROUPS (no key)
    uint32_t* order;         // the block's positions, group after group
    uint32_t* first;         // per position: its first match in its group's pool
    uint16_t* found;         // per position: how many matches
    uint16_t* near_pair;     // per position: offset of the same two bytes, 0: none
    uint32_t* recent[MATCH_RECENT];  // per position: offset of the newest alike hash, 0: none (recent[0]: the
                                     // one allocation of all the block's arrays)
    TreeMatch* room;         // room for kept matches in the block's arrays, or null
    uint64_t room_size;      // matches it holds
    uint32_t group_begin[MATCH_GROUPS + 1];
    MatchPool pools[MATCH_GROUPS];
};

struct MatchBlocks {
    TreeFinder finder;
    uint64_t code_from;
    uint32_t threads;   // threads that work on a block, the filling one included
    uint32_t* pairs;    // 2^16: newest position of each two bytes (+1), 0: none
    uint32_t recent_bits;  // the hash tables' entries: 2^recent_bits (about the coded length)
    uint64_t* recent_heads[MATCH_RECENT];  // newest position of each hash (+1) under the hash's tag, 0: none
                                           // (in the allocation of pairs)
    MatchBlock blocks[2];  // one is read while the other is filled
    TreeBuild builds[MATCH_MAX_THREADS][MATCH_LANES];  // the build scratch of each lane of each thread
    bool owned;            // the tables are allocated here (not the caller's memory)
    bool defer_runs;       // (tests) every dictionary position of a run deferred too
};

// The bytes of the tables that match_blocks_init may take from the
// caller's memory, for a buffer of `len` bytes coded from `code_from`.
uint64_t match_blocks_bytes(uint64_t len, uint64_t code_from);
// With `memory` (match_blocks_bytes bytes, 64-byte aligned, any contents;
// the caller's, left alone by match_blocks_free) only the kept matches are
// allocated.
bool match_blocks_init(MatchBlocks* b, const uint8_t* buf, uint64_t len, uint64_t code_from, uint32_t threads,
                       void* memory = nullptr);
void match_blocks_free(MatchBlocks* b);

// Enters (and searches, from code_from on) the block of positions from
// `start` into blocks[slot]; blocks must come in order, each starting
// where the last ended. Another thread may read the other slot meanwhile.
bool match_blocks_fill(MatchBlocks* b, uint32_t slot, uint64_t start);

// Leaves the block of positions from `start` out: nothing is entered and
// blocks[slot] holds no candidates (only its start and count).
void match_blocks_skip(MatchBlocks* b, uint32_t slot, uint64_t start);

// The tree's matches of a position of a block.
inline const TreeMatch* match_block_at(const MatchBlock* m, uint64_t pos, uint32_t* count) {
    const uint64_t i = pos - m->start;
    const uint32_t group = m->group_of[i];
    *count = group < MATCH_GROUPS ? m->found[i] : 0;
    return *count > 0 ? m->pools[group].items + m->first[i] : nullptr;
}

inline uint32_t match_block_near_pair(const MatchBlock* m, uint64_t pos) {
    return m->near_pair[pos - m->start];
}

// The offset of the newest earlier position whose MATCH_RECENT_LEN[kind]
// bytes hash as pos's do (0: none). The bytes may differ (rarely): compare
// them.
inline uint32_t match_block_recent(const MatchBlock* m, uint32_t kind, uint64_t pos) {
    return m->recent[kind][pos - m->start];
}
