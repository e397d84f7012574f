// A binary-tree match finder over one buffer, for the optimal encoder.
//
// Every position that is entered goes into the tree of its first three
// bytes (a direct table of 2^24 roots; inputs below 4 MiB share fewer
// roots by a hash of those bytes), ordered by the bytes that follow up
// to TREE_MATCH_LEN; a search walks that tree from the newest entry and
// enters the position at once. It reports, in increasing length, the
// matches that raise the longest found (their offsets are those of the
// entries met on the walk, mostly the nearest for each length), plus a
// two-byte match at most NEAR_OFFSET_LIMIT back from a table of the newest
// entry of every two-byte pair. Positions must be entered in increasing
// order; positions left out (inside long matches) are simply not found.
// Offsets reach back to the start of the buffer.
//
// Memory: 8 bytes per buffer position plus at most 64.25 MiB of roots, allocated
// by tree_finder_init (false when that fails; tree_finder_free releases
// whatever was allocated). The buffer belongs to the caller and must stay
// unchanged while the finder is used. Not thread-safe; one finder per call.
#pragma once
#include <cstdint>

// Matches up to this length are ordered by the tree; a search that reaches
// it stops and reports a match of exactly this length ("long").
constexpr uint32_t TREE_MATCH_LEN = 256;
// Entries walked per search at most.
constexpr uint32_t TREE_DEPTH = 48;
// The most matches one search reports.
constexpr uint32_t TREE_MAX_MATCHES = TREE_MATCH_LEN + 2;

struct TreeMatch {
    uint32_t len;
    uint32_t offset;
};

struct TreeFinder {
    const uint8_t* buf;
    uint64_t len;
    uint32_t root_bits;  // 24: a root per three-byte key; fewer: hashed keys
    uint32_t* roots;     // 2^root_bits entries: newest position of each key
    uint32_t* pairs;  // 2^16 entries: newest position of each two-byte key
    uint32_t* sons;   // 2 per position: the smaller and the larger subtree
};

bool tree_finder_init(TreeFinder* f, const uint8_t* buf, uint64_t len);
void tree_finder_free(TreeFinder* f);

// Enters `pos` and returns the number of matches written to `out` (at most
// TREE_MAX_MATCHES), in increasing length.
uint32_t tree_finder_search(TreeFinder* f, uint64_t pos, TreeMatch* out);

// Enters `pos` without reporting matches.
void tree_finder_enter(TreeFinder* f, uint64_t pos);
