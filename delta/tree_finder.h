// A binary-tree match finder over one buffer, for the optimal encoder.
//
// Every position that is entered goes into the tree of its key, the first
// three bytes (a direct table of 2^24 roots for inputs beyond 16 MiB;
// smaller ones share a root per two positions or fewer by a hash of those
// bytes: within the memory bound of 12 bytes per input byte plus 64 MiB
// that the best encoder keeps), ordered by the bytes that follow
// up to TREE_MATCH_LEN; a search walks that tree from the newest entry and
// enters the position at once. It reports, in increasing length, the
// matches that raise the longest found: the tree keeps the newest entries
// nearest its root, so each is the nearest entry of at least its length
// among those walked. Offsets reach back to the start of the buffer.
//
// Trees of different keys share nothing: positions of different keys may
// be entered from different threads at the same time, as long as the
// positions of one key are entered by one thread in increasing order.
// tree_finder_key tells the key (and so the tree) of a position.
//
// Memory: 8 bytes per buffer position plus at most 64 MiB of roots
// (tree_finder_bytes), allocated by tree_finder_init (false when that
// fails; tree_finder_free releases whatever was allocated), or taken from
// memory the caller gives and keeps. The buffer belongs to the caller and
// must stay unchanged while the finder is used.
#pragma once
#include <atomic>
#include <cstdint>

// Matches up to this length are ordered by the tree; a search that reaches
// it stops and reports a match of exactly this length ("long").
constexpr uint32_t TREE_MATCH_LEN = 256;
// Entries walked per search at most.
constexpr uint32_t TREE_DEPTH = 128;
// The most matches one search reports.
constexpr uint32_t TREE_MAX_MATCHES = TREE_MATCH_LEN;
// The key of a position with fewer than three bytes left: in no tree.
constexpr uint32_t TREE_NO_KEY = 0xFFFFFFFF;

struct TreeMatch {
    uint32_t len;
    uint32_t offset;
};

struct TreeFinder {
    const uint8_t* buf;
    uint64_t len;
    uint32_t root_bits;  // 24: a root per three-byte key; fewer: hashed keys
    uint32_t* roots;     // 2^root_bits entries: newest position of each key
    uint32_t* sons;      // 2 per position: the smaller and the larger subtree (behind the roots, one allocation)
    bool owned;          // the tables are the finder's own allocation
};

// The bytes of the finder's tables for a buffer of `len` bytes.
uint64_t tree_finder_bytes(uint64_t len);
// With `memory` (tree_finder_bytes(len) bytes, 4-byte aligned, any
// contents; the caller's, left alone by tree_finder_free) nothing is
// allocated and the call cannot fail.
bool tree_finder_init(TreeFinder* f, const uint8_t* buf, uint64_t len, void* memory = nullptr);
// Tells the finder that (nearly) every position of [from, to) will be
// entered, before any is: their part of the tree then gets large pages
// where the system has them (fewer page faults; untouched parts of a large
// page count as memory in use, so only for positions that are entered).
void tree_finder_advise_entered(TreeFinder* f, uint64_t from, uint64_t to);
void tree_finder_free(TreeFinder* f);

// The key of `pos` (below 2^root_bits), or TREE_NO_KEY.
inline uint32_t tree_finder_key(const TreeFinder* f, uint64_t pos) {
    if (f->len - pos < 3) return TREE_NO_KEY;
    const uint8_t* p = f->buf + pos;
    const uint32_t k = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    return f->root_bits == 24 ? k : (k * 2654435761u) >> (32 - f->root_bits);
}

// Enters `pos` (whose key is not TREE_NO_KEY) and returns the number of
// matches written to `out` (at most TREE_MAX_MATCHES), in increasing
// length, all of at least three bytes.
uint32_t tree_finder_search(TreeFinder* f, uint64_t pos, TreeMatch* out);

// Enters `pos` without reporting matches.
void tree_finder_enter(TreeFinder* f, uint64_t pos);

// tree_finder_search in steps, for a caller that interleaves the searches
// of several trees on one thread so that their memory reads overlap:
// tree_walk_begin, then tree_walk_step until it returns true (each step
// visits one entry and asks the processor for the next one's memory);
// w->count matches are then in `out`, the same entries and matches as
// tree_finder_search gives. Walks under different keys may be interleaved
// in any way; those of one key still come one after the other, in
// increasing position order. tree_walk_root is the root entry that
// tree_walk_begin reads first (to fetch a few steps before).
struct TreeWalk {
    uint64_t pos;
    uint32_t limit;     // bytes compared at most
    uint32_t match;     // the entry visited next
    uint32_t* smaller;  // where the next entry below pos goes
    uint32_t* larger;   // where the next entry above pos goes
    uint32_t len_smaller, len_larger;
    uint32_t best;      // the longest match reported
    uint32_t count;     // matches reported
    uint32_t depth;     // entries left to visit
};

void tree_walk_begin(TreeFinder* f, uint64_t pos, TreeWalk* w);
bool tree_walk_step(TreeFinder* f, TreeWalk* w, TreeMatch* out);

inline const uint32_t* tree_walk_root(const TreeFinder* f, uint64_t pos) {
    return &f->roots[tree_finder_key(f, pos)];
}

// Deferred positions, for a dictionary of which only some keys are ever
// searched: tree_finder_defer records `pos` under its key without entering
// it (no walk; its key's root then tells "pending", and the pending
// positions are linked through their own unused sons, oldest to newest, the
// newest's second son naming the oldest and its first one holding how many
// there are: no memory besides).
// The positions of a key are deferred in increasing order, all before any
// position of that key is entered or searched. Before the first walk under
// a key, its pending positions are entered in increasing order (the
// drain): tree_finder_search and tree_finder_enter drain at once; a caller
// of tree_walk_begin asks tree_finder_pending first and drains in steps
// with tree_drain_begin / tree_drain_next / tree_drain_done (a walk each,
// interleaved with other keys' walks as tree_walk_step allows), then walks.
// A pending position whose TREE_MATCH_LEN bytes equal those the last long
// match of the drain's walks points at (the same offset back) is left out,
// as the inside of a long match: such a string is in the tree already, at
// an entry no further back than the match's source. Apart from those, the
// tree is the one that entering each position at once gives. Positions
// must lie below 2^31.
constexpr uint32_t TREE_PENDING = 0x80000000u;  // root tag: pending positions, the newest under the tag

inline void tree_finder_defer(TreeFinder* f, uint64_t pos) {
    uint32_t* root = &f->roots[tree_finder_key(f, pos)];
    uint32_t* pair = &f->sons[2 * pos];
    if (*root == 0xFFFFFFFFu) {
        pair[0] = 1;
        pair[1] = static_cast<uint32_t>(pos);  // the oldest too
    } else {
        uint32_t* newest = &f->sons[2 * uint64_t{*root & ~TREE_PENDING}];
        pair[0] = newest[0] + 1;
        pair[1] = newest[1];
        newest[0] = static_cast<uint32_t>(pos);
    }
    *root = static_cast<uint32_t>(pos) | TREE_PENDING;
}

// Where tree_finder_defer(pos) reads besides the root (once the root is
// in the cache): to fetch a few positions before.
inline const uint32_t* tree_defer_newest(const TreeFinder* f, uint64_t pos) {
    const uint32_t root = f->roots[tree_finder_key(f, pos)];
    return root == 0xFFFFFFFFu ? nullptr : &f->sons[2 * uint64_t{root & ~TREE_PENDING}];
}

inline bool tree_finder_pending(const TreeFinder* f, uint64_t pos) {
    const uint32_t root = f->roots[tree_finder_key(f, pos)];
    return root != 0xFFFFFFFFu && (root & TREE_PENDING) != 0;
}

struct TreeDrain {
    uint32_t next;       // the next pending position, or none (0xFFFFFFFF)
    uint32_t newest;     // the last one
    uint32_t run_off;    // the offset of the last long match, 0: none
    uint64_t agreed_from, agreed_to;  // bytes known to equal those run_off back
};

// Takes the pending list of pos's key (the root is then empty).
void tree_drain_begin(TreeFinder* f, uint64_t pos, TreeDrain* d);
// Begins the walk that enters the next pending position not left out
// (true), or tells that none is left (false).
bool tree_drain_next(TreeFinder* f, TreeDrain* d, TreeWalk* w);
// The walk begun by tree_drain_next is done; `out` holds its matches.
void tree_drain_done(TreeDrain* d, const TreeWalk* w, const TreeMatch* out);

// The pending positions of a key built into its tree at once, instead of
// a walk each: their strings (TREE_MATCH_LEN bytes) are sorted, and the
// tree made from that order is the one that the drain's walks leave (the
// same positions left out as inside long matches, the same entries kept of
// equal strings), as long as none of those walks would run out of depth
// (where one would, the built tree keeps entries that the walk drops).
// The scratch belongs to one thread at a time; it grows to 20 bytes per
// pending position (TREE_BUILD_MAX of them at most) while a build is under
// way; up to 4 Ki positions' worth is kept for the next build (more is
// given back when the build ends) and released by tree_build_free; {} is
// an empty one.
constexpr uint32_t TREE_BUILD_MAX = 1u << 20;

struct TreeBuildEntry {
    uint64_t bytes;   // eight bytes of the string, from the depth sorted at, as a big-endian number
    uint32_t pos;
    uint32_t came;    // its index among the positions as they came (the top bit: see tree_finder.cpp)
};

struct TreeBuild {
    TreeBuildEntry* items;
    uint32_t* order;  // the positions as they came (in increasing order)
    uint32_t capacity;
    uint32_t count;  // the positions taken so far
    // The build under way (tree_build_begin / tree_build_step):
    uint32_t key, newest, next;  // its key, the key's newest pending position, the next one to take
    uint32_t pending;            // the key's pending positions
    uint32_t depth;              // the bytes every string of the key shares
    // Shared by the builds of several threads (or null): the turn that lets
    // one build at a time grow its scratch beyond TREE_BUILD_SHARED
    // positions, so that a few keys of many positions built at the same
    // time do not add up beyond the encoder's memory bound. The others wait
    // (TREE_BUILD_WAIT); the choice of tree does not depend on it.
    std::atomic<uint32_t>* large_turn;
    bool holds_turn;
};

constexpr uint32_t TREE_BUILD_SHARED = 1u << 17;

void tree_build_free(TreeBuild* b);

enum TreeBuildResult : int32_t {
    TREE_BUILT = 0,        // the key's tree is built, nothing of it is pending (also: nothing was)
    TREE_BUILD_STEPS = 1,  // left pending, to be drained in steps: more than TREE_BUILD_MAX positions,
                           // or one fewer than TREE_MATCH_LEN bytes before the end
    TREE_BUILD_MORE = 2,   // (in steps) tree_build_step again
    TREE_BUILD_WAIT = 3,   // (in steps) another build holds the large turn: tree_build_step again later
    TREE_BUILD_NO_MEMORY = -1,  // the scratch cannot grow; left pending
};

// Builds the tree of pos's key from its pending positions, or tells why not
// (the choice depends on the buffer alone).
int32_t tree_finder_build(TreeFinder* f, uint64_t pos, TreeBuild* b);

// The same in steps, for a caller that interleaves several builds (and
// walks of other keys) on one thread so that their memory reads overlap:
// tree_build_begin, then tree_build_step while it returns TREE_BUILD_MORE
// (each step takes one pending position, or a few that follow one another,
// and asks for the next one's memory; the first one makes room for them
// all, the last one sorts and builds). Nothing of the key changes before
// the last step.
int32_t tree_build_begin(TreeFinder* f, uint64_t pos, TreeBuild* b);
int32_t tree_build_step(TreeFinder* f, TreeBuild* b);
