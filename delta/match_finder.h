// MatchFinder: the sliding-window dictionary of the delta encoder.
//
// The most recent input bytes sit in a ring of window_size (n) +
// lookahead_size (f) positions, followed by a repeat of its first f bytes
// (so comparisons run past the ring's end without a wrap test) and 16 spare
// bytes. An input shorter than n + f never fills that ring: its ring has
// the input's length + 1 positions and no repeat, the same results at the
// cost of the input's size. Three-byte keys (the bytes folded into 18 bits;
// the 24-bit key the encoder is defined with gives each folded value a key
// of its own, so indexing by the folded value changes nothing) chain the
// positions entered under each key from newest to oldest; hash_count[key]
// says how many leading entries of a chain are still inside the window, so
// a walk never visits a removed entry. pair_head holds the latest position
// of every two-byte pair. A search finds the longest earlier occurrence of
// the bytes from the current position, at most n back and at most f long;
// among equally long ones the nearest wins. Its limits, visiting order and
// tie-breaks decide the encoder's output and must not change.
//
// A search index speeds the walk up without changing what it finds: the
// live positions of every key also form a binary tree, ordered by their
// first tree_key_len bytes and with every node newer than the nodes below
// it, so the way down from the root passes, newest first, each position
// that could raise found_len. Each position carries its place in its
// key's chain (a running count), so that the tree replays the chain walk
// with its limit of chain_limit visited entries, its early stops and its
// tie-breaks exactly. Matches of tree_key_len bytes and more go on among
// the equal keys in the tree, newest first. The chain itself is walked for
// keys whose tree grew deeper than tree_depth_limit, for the last
// positions of the input (fewer than tree_key_len bytes left), behind a
// long match whose equal keys are too many to order on the way, and in a
// finder whose index could not be allocated: results never depend on the
// index. Whatever the input, the tree part of a step passes at most about
// 2 tree_depth_limit nodes besides the chain entries the walk visits.
// Under a run key (three equal bytes) the positions are split by level (how
// many of their first tree_key_len bytes repeat the first), a tree each:
// the walk takes the newest of the levels' roots while found_len is below
// the position's level, then goes down its level's tree.
// When the whole input fits the window and the ring (so nothing leaves the
// window and no position is reused while input is left), positions skipped
// inside a match under a key no search used in the last MF_WAITING_RECENT
// steps wait, up to MF_WAITING_MAX per key, and enter their tree (oldest
// first, each as at its own step, so the tree is the same) only when a
// search under their key comes; those no search needs never enter.
// Positions skipped inside a match in a ring that never wraps enter
// several at a time: descents under different keys go on interleaved, so
// their memory reads overlap, while the order within each key is kept (the
// same trees as one at a time). A skip of split_min positions or more puts
// its positions off and enters them at its end on the caller's thread and
// up to MF_HELPERS_MAX helper threads (started at the first such skip,
// stopped by mf_free), each for its own share of the keys: every thread
// writes only its keys' trees, so the trees and all results are those of
// one thread, whatever the number of threads. In such a ring the walks under up to
// MF_LISTS_MAX keys whose tree was given up read the key's positions from
// a list (its chain, in an array) instead of following hash_next.
//
// Memory: 2359568 + 9 ring_size + repeat_len bytes for the tables (at most
// 12845328 + 9 n with f = 0x100000), plus the index (allocated at the
// first step): 11 bytes per ring position and 5 MiB, and the lists of
// given-up keys: 4 bytes per position entered under them, with room to
// grow at most 6 (and never more than ring_size entries), and the list of
// put-off positions: 12 bytes for each of the longest skip's, with room to
// grow 18. Everything is
// allocated zero-filled, so pages never touched cost nothing. The tables
// with an entry per ring position, read at random all over, ask for large
// pages where the system gives them on request (Linux: madvise) once they
// are 4 MiB or more: the same bytes, far fewer address translation misses.
// Every index stays in range by construction whatever the input bytes:
// keys are below 2^18, positions stay below ring_size, reads past the
// ring's end stay in the repeat area and its spare bytes.
//
// The key-indexed part of that (hash_head, hash_count, pair_head and the
// trees: 6553600 bytes whatever the input) can instead come from an
// MfTables set the caller owns and lends to one finder after another
// (mf_init_with): a caller that runs many small inputs, such as a fuzz
// target, then neither allocates nor clears those tables per input. The
// finder's results are the same either way: a set is handed over in the
// state a new finder's tables start in, and mf_free puts it back in that
// state, clearing only the entries the input's positions could have
// touched when that costs less than clearing the whole set.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t MF_WINDOW_MAX = 0x1000000;
constexpr uint32_t MF_LOOKAHEAD_MAX = 0x100000;
constexpr uint32_t MF_KEY_COUNT = 1u << 18;   // three-byte keys: the bytes folded into 18 bits
constexpr uint32_t MF_PAIR_COUNT = 0x10000;   // two-byte keys
constexpr uint32_t MF_SPARE = 16;             // spare entries behind every table
constexpr uint32_t MF_NONE = 0xFFFFFFFF;      // an empty pair_head entry
constexpr uint32_t MF_DEFAULT_CHAIN_LIMIT = 0x100000;
constexpr uint32_t MF_TREE_KEY_LEN = 256;         // bytes that order a key's tree
constexpr uint32_t MF_TREE_DEPTH_LIMIT = 1024;    // a tree that grows deeper is given up
constexpr uint32_t MF_TREE_ROOTS = MF_KEY_COUNT;  // a tree for each three-byte key
constexpr uint32_t MF_WAITING_MAX = 8;            // skipped positions a tree lets wait
constexpr uint32_t MF_WAITING_RECENT = 1u << 16;  // ... unless a search used it in so many steps
constexpr uint32_t MF_LISTS_MAX = 8;              // given-up keys whose positions are kept in a list
constexpr uint32_t MF_SPLIT_MIN = 128;            // skips this long enter their positions on several threads
constexpr uint32_t MF_HELPERS_MAX = 3;            // threads besides the caller's

constexpr int32_t MF_BAD_SIZE = -2;
constexpr int32_t MF_NO_MEMORY = -3;

// The input as the match finder and the encoder share it: the match finder
// moves `next` on; the encoder derives the current position from it.
struct InputCursor {
    const uint8_t* next;  // the next unread input byte
    const uint8_t* end;   // one past the last input byte
};

// The positions entered under a key whose tree was given up, oldest first
// (only in a ring that never wraps), up to `scanned`.
struct MfList {
    uint32_t key;
    uint32_t* pos;
    uint32_t size, capacity;
    uint32_t scanned;  // ring positions below this one were looked at
    bool failed;       // growing it failed: the chain is walked
};

// A position whose entering into its tree was put off to the end of a
// long skip (mf_skip, split_min positions or more).
struct MfEnterOp {
    uint32_t p, now, key;
};

struct MfHelpers;  // threads that enter the positions of a long skip, by key

// One tree of the search index: the positions entered under one key.
struct MfTree {
    uint32_t root;     // tick of the root; 0 when empty, MF_NONE when given up
    uint32_t entered;  // positions entered under the key so far: the rank of the next one
    uint32_t waiting;  // newest positions under the key not entered yet (lazy_index)
    uint32_t searched; // tick of the last search under the key that used the tree (0: none)
};

// The key-indexed tables a caller lends to finders (mf_init_with). The
// caller owns the set: mf_tables_init allocates it, mf_tables_free
// releases it. One finder at a time uses a set (from mf_init_with to its
// mf_free), so a set belongs to one thread; run finders at the same time
// with a set each. Between uses every entry holds its set-up value
// (hash_head, hash_count and trees 0, pair_head MF_NONE).
struct MfTables {
    uint32_t* hash_head;   // MF_KEY_COUNT + MF_SPARE
    uint32_t* hash_count;  // MF_KEY_COUNT + MF_SPARE
    uint32_t* pair_head;   // MF_PAIR_COUNT
    MfTree* trees;         // MF_TREE_ROOTS
    const uint8_t* input;  // the input of the finder using the set (while it does)
    size_t input_len;
};

struct MatchFinder {
    uint32_t window_size;     // n: the farthest match distance (0 at set-up: 0x1000000)
    uint32_t lookahead_size;  // f: bytes held from the current one on (0 at set-up: 0x100000)
    uint32_t chain_limit;     // most chain entries one search visits (0: no limit)
    uint32_t stop_len;        // a search ends once it holds a match this long
    uint32_t found_len;       // in: the length to beat (set 1 before a search); out: best found
    uint32_t found_off;       // distance of the best match (when found_len >= 2)
    uint32_t avail;           // bytes from the current position on, at most f
    int32_t cur_byte;         // the current byte, or -1 once a search finds no byte left
    InputCursor in_cursor;
    uint32_t found_pos;       // ring position of the best match
    uint32_t fill_pos;        // ring position of the next input byte
    uint32_t cur_pos;         // ring position of the current byte
    uint32_t drop_pos;        // ring position that leaves the window next (n behind cur_pos)
    uint32_t ring_size;       // n + f; for an input shorter than that, its length + 1
    uint32_t repeat_len;      // f behind a ring of n + f; none behind a shorter one
    uint32_t warmup_left;     // positions still entered before entries start to leave
    uint8_t* ring;            // ring_size + repeat_len + 16 bytes
    uint32_t* hash_head;      // MF_KEY_COUNT + 16: newest position under each key
    uint32_t* hash_next;      // ring_size + 16: the position entered before, same key
    uint32_t* best_at;        // ring_size + 16: best length the search there found, f + 1 if none
    uint32_t* hash_count;     // MF_KEY_COUNT + 16: live positions under each key
    uint32_t* pair_head;      // MF_PAIR_COUNT: newest position of each byte pair, or MF_NONE

    // The search index. Positions in it are ticks: 1 + the number of
    // positions entered before, so 0 is none and a tick tells its age.
    uint32_t cur_tick;          // tick of cur_pos
    uint32_t tree_key_len;      // bytes that order the trees (set-up: min(MF_TREE_KEY_LEN, f); below 3: no trees)
    uint32_t tree_depth_limit;  // set-up: MF_TREE_DEPTH_LIMIT
    uint32_t wait_recent;       // set-up: MF_WAITING_RECENT (lazy_index)
    bool index_tried;           // the index was allocated, or that failed
    bool lazy_index;            // the whole input fits the window and a ring that never wraps:
                                // skipped positions enter the trees only when a search needs them
    MfTree* trees;              // MF_TREE_ROOTS, indexed by the three-byte key
    MfTree* run_trees;          // 256 x (MF_TREE_KEY_LEN + 1): the roots of the run keys' levels (behind tree_below)
    uint32_t* tree_below;       // 2 (ring_size + 16): ticks of the two subtrees of each position
    uint8_t* chain_rank;        // 3 (ring_size + 16): positions entered under the key before each one, modulo 2^24
    MfList* lists;              // MF_LISTS_MAX, made at the first walk of a given-up key
    uint32_t helper_threads;    // set-up: one less than the processors this process may run on, at most MF_HELPERS_MAX (0: none)
    uint32_t split_min;         // set-up: MF_SPLIT_MIN
    bool helpers_tried;         // the helpers were started, or that failed
    MfHelpers* helpers;         // null: a long skip is entered on the caller's thread
    MfEnterOp* enter_ops;       // the put-off positions of the current skip
    size_t enter_op_count, enter_op_capacity;
    uint32_t list_count;        // lists in use (MF_LISTS_MAX when they could not be made)
    MfTables* tables;           // the lent key tables (mf_init_with), or null: the finder's own
};

// Sets the finder up over `cursor`, with the window_size and lookahead_size
// the caller stored in it (0 takes the default; other fields are ignored).
// Copies the first min(input, f) bytes into the ring. The caller may change
// chain_limit and stop_len at any time, and tree_key_len,
// tree_depth_limit, wait_recent, helper_threads and split_min before the first step. Returns 0, -2 when a
// size is out of range (nothing allocated), or -3 when an allocation fails
// (what was allocated stays attached for mf_free). Call mf_free afterwards
// in every case.
int32_t mf_init(MatchFinder* mf, InputCursor cursor);

// mf_init with the key tables of `tables` (null: the finder's own, as
// mf_init): the same results, without allocating or clearing them. The
// set stays lent until mf_free, which hands it back ready for the next
// finder; it must not be used or released before then.
int32_t mf_init_with(MatchFinder* mf, InputCursor cursor, MfTables* tables);

// Allocates a set in its set-up state: 0, or -3 when an allocation fails
// (nothing is left allocated). Release it with mf_tables_free, which is
// also safe on a zeroed record and twice.
int32_t mf_tables_init(MfTables* tables);
void mf_tables_free(MfTables* tables);

// Enters the current position and searches for it: found_len, found_off
// and cur_byte are the results. The caller sets found_len to 1 first.
void mf_find_best(MatchFinder* mf);

// Moves to the next position, reading one more input byte if any is left.
void mf_advance(MatchFinder* mf);

// Enters `count` positions without searching, advancing past each.
void mf_skip(MatchFinder* mf, uint32_t count);

// Releases the ring, the tables and the index (a lent set goes back to
// its owner, cleared); safe after a failed or no mf_init on a zeroed
// record, and twice.
void mf_free(MatchFinder* mf);
