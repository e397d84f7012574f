#include "delta/tree_finder.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <cstdlib>
#include <cstring>

#include "common/platform.h"
#include "delta/match_length.h"
#include "delta/prefetch.h"

namespace {

constexpr uint32_t kEmpty = 0xFFFFFFFF;
constexpr uint32_t kAlike = 0x80000000u;  // in TreeBuildEntry::came: the string equals the one sorted before
constexpr uint32_t kExactKeyBits = 24;

template <bool kReport>
inline bool walk_step(TreeFinder* f, TreeWalk* w, TreeMatch* out) {
    if (w->match == kEmpty || w->depth == 0) {
        *w->smaller = *w->larger = kEmpty;
        return true;
    }
    const uint8_t* cur = f->buf + w->pos;
    const uint8_t* cand = f->buf + w->match;
    uint32_t len = w->len_smaller < w->len_larger ? w->len_smaller : w->len_larger;
    len += static_cast<uint32_t>(delta_agree(cur + len, cand + len, w->limit - len));
    if (kReport && len > w->best) {
        w->best = len;
        out[w->count++] = {len, static_cast<uint32_t>(w->pos - w->match)};
    }
    uint32_t* pair = &f->sons[2 * uint64_t{w->match}];
    if (len == w->limit) {
        // cur equals the entry as far as the tree orders: it takes the
        // entry's place and both subtrees.
        *w->smaller = pair[0];
        *w->larger = pair[1];
        return true;
    }
    if (cand[len] < cur[len]) {
        *w->smaller = w->match;
        w->smaller = &pair[1];
        w->match = *w->smaller;
        w->len_smaller = len;
    } else {
        *w->larger = w->match;
        w->larger = &pair[0];
        w->match = *w->larger;
        w->len_larger = len;
    }
    --w->depth;
    return false;
}

template <bool kReport>
uint32_t walk(TreeFinder* f, uint64_t pos, TreeMatch* out) {
    TreeWalk w;
    tree_walk_begin(f, pos, &w);
    while (!walk_step<kReport>(f, &w, out)) {
    }
    return w.count;
}


// A root per two positions at most (hashed keys), up to one per key: a
// table of 2^24 roots (64 MiB) would use up the whole fixed part of the
// best encoder's memory bound on inputs of a few MiB.
uint32_t root_bits_for(uint64_t len) {
    uint32_t bits = 12;
    while (bits < kExactKeyBits && (uint64_t{2} << bits) < len) ++bits;
    return bits;
}

}  // namespace

uint64_t tree_finder_bytes(uint64_t len) {
    return ((uint64_t{1} << root_bits_for(len)) + (len ? len : 1) * 2) * sizeof(uint32_t);
}

bool tree_finder_init(TreeFinder* f, const uint8_t* buf, uint64_t len, void* memory) {
    f->buf = buf;
    f->len = len;
    f->root_bits = root_bits_for(len);
    const size_t roots = size_t{1} << f->root_bits;
    // Both tables in one allocation. The roots are filled whole: large
    // pages save most of their page faults (the sons are filled only as far
    // as positions are entered: tree_finder_advise_entered).
    f->owned = memory == nullptr;
    f->roots = static_cast<uint32_t*>(memory != nullptr ? memory : malloc(static_cast<size_t>(tree_finder_bytes(len))));
    if (f->roots == nullptr) {
        tree_finder_free(f);
        return false;
    }
    f->sons = f->roots + roots;
    if (f->owned) platform_advise_filled(f->roots, roots * sizeof(uint32_t));
    memset(f->roots, 0xFF, roots * sizeof(uint32_t));
    return true;
}

void tree_finder_advise_entered(TreeFinder* f, uint64_t from, uint64_t to) {
    if (!f->owned) return;  // the caller's memory, advised by the caller
    if (to > f->len) to = f->len;
    if (from < to) platform_advise_filled(f->sons + 2 * from, static_cast<size_t>(to - from) * 2 * sizeof(uint32_t));
}

void tree_finder_free(TreeFinder* f) {
    if (f->owned) free(f->roots);  // the sons too
    f->roots = f->sons = nullptr;
}

namespace {

// Enters the pending positions of pos's key, if any.
void drain(TreeFinder* f, uint64_t pos) {
    if (!tree_finder_pending(f, pos)) return;
    TreeDrain d;
    TreeWalk w;
    TreeMatch found[TREE_MAX_MATCHES];
    tree_drain_begin(f, pos, &d);
    while (tree_drain_next(f, &d, &w)) {
        while (!walk_step<true>(f, &w, found)) {
        }
        tree_drain_done(&d, &w, found);
    }
}

}  // namespace

uint32_t tree_finder_search(TreeFinder* f, uint64_t pos, TreeMatch* out) {
    drain(f, pos);
    return walk<true>(f, pos, out);
}

void tree_finder_enter(TreeFinder* f, uint64_t pos) {
    drain(f, pos);
    walk<false>(f, pos, nullptr);
}

void tree_drain_begin(TreeFinder* f, uint64_t pos, TreeDrain* d) {
    uint32_t* root = &f->roots[tree_finder_key(f, pos)];
    d->newest = *root & ~TREE_PENDING;
    d->next = f->sons[2 * uint64_t{d->newest} + 1];  // the newest names the oldest
    *root = kEmpty;
    d->run_off = 0;
    d->agreed_from = d->agreed_to = 0;
}

bool tree_drain_next(TreeFinder* f, TreeDrain* d, TreeWalk* w) {
    while (d->next != kEmpty) {
        const uint64_t q = d->next;
        d->next = q == d->newest ? kEmpty : f->sons[2 * q];  // read before the walk writes the slot
        if (d->next != kEmpty) {
            delta_fetch_soon(&f->sons[2 * uint64_t{d->next}]);
            delta_fetch_soon(f->buf + d->next);
        }
        if (d->run_off != 0) {
            // Left out when its bytes up to the tree's length agree with
            // those run_off back; the stretch known to agree grows as the
            // positions come (a long run is compared once).
            const uint64_t left = f->len - q;
            const uint64_t need = q + (left < TREE_MATCH_LEN ? left : TREE_MATCH_LEN);
            if (q < d->agreed_from || q > d->agreed_to) d->agreed_from = d->agreed_to = q;
            if (d->agreed_to < need)
                d->agreed_to += delta_agree(f->buf + d->agreed_to, f->buf + d->agreed_to - d->run_off,
                                            need - d->agreed_to);
            if (d->agreed_to >= need) continue;
        }
        tree_walk_begin(f, q, w);
        return true;
    }
    return false;
}

void tree_drain_done(TreeDrain* d, const TreeWalk* w, const TreeMatch* out) {
    if (w->count == 0 || out[w->count - 1].len != TREE_MATCH_LEN) return;
    // The walk's bytes agree with those `off` back up to the tree's length.
    const uint32_t off = out[w->count - 1].offset;
    if (off != d->run_off || w->pos < d->agreed_from || w->pos > d->agreed_to) {
        d->run_off = off;
        d->agreed_from = w->pos;
        d->agreed_to = w->pos + TREE_MATCH_LEN;
    } else if (w->pos + TREE_MATCH_LEN > d->agreed_to) {
        d->agreed_to = w->pos + TREE_MATCH_LEN;
    }
}

void tree_walk_begin(TreeFinder* f, uint64_t pos, TreeWalk* w) {
    const uint64_t left = f->len - pos;
    uint32_t* root = &f->roots[tree_finder_key(f, pos)];
    w->pos = pos;
    w->limit = left < TREE_MATCH_LEN ? static_cast<uint32_t>(left) : TREE_MATCH_LEN;
    w->match = *root;
    *root = static_cast<uint32_t>(pos);
    w->smaller = &f->sons[2 * pos];     // where the next entry below cur goes
    w->larger = &f->sons[2 * pos + 1];  // where the next entry above cur goes
    // With exact keys every entry of a tree shares the first three bytes.
    w->len_smaller = w->len_larger = f->root_bits == kExactKeyBits ? 3 : 0;
    w->best = 2;
    w->count = 0;
    w->depth = TREE_DEPTH;
}

bool tree_walk_step(TreeFinder* f, TreeWalk* w, TreeMatch* out) {
    const bool done = walk_step<true>(f, w, out);
    if (!done && w->match != kEmpty) {
        const uint32_t known = w->len_smaller < w->len_larger ? w->len_smaller : w->len_larger;
        delta_fetch_soon(&f->sons[2 * uint64_t{w->match}]);
        delta_fetch_soon(f->buf + w->match + known);
    }
    return done;
}

namespace {

// The eight bytes of the string at p from `depth` on as a big-endian
// number (numbers order as the strings do), the bytes from TREE_MATCH_LEN
// on as zeros; p holds TREE_MATCH_LEN readable bytes.
inline uint64_t string_bytes(const uint8_t* p, uint32_t depth) {
    uint64_t v = 0;
    if (depth + 8 <= TREE_MATCH_LEN) {
        memcpy(&v, p + depth, 8);
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_BIG_ENDIAN__
        v = __builtin_bswap64(v);
#endif
        return v;
    }
    for (uint32_t k = 0; k < 8; ++k) v = v << 8 | (depth + k < TREE_MATCH_LEN ? p[depth + k] : 0);
    return v;
}

// Sorts e[0, n) by their eight bytes (`bytes`), which agree above bit
// shift + 8: a byte at a time from the top, each entry moved in place into
// the bucket of its byte (the one it displaces goes on to its own), then
// each bucket by the next byte; a few hundred entries by comparisons, a
// few by insertion. The order of entries with equal bytes is any.
void sort_bytes(TreeBuildEntry* e, uint32_t n, uint32_t shift) {
    constexpr uint32_t kFew = 16, kCompared = 256;
    for (;;) {
        if (n <= kFew) {
            for (uint32_t k = 1; k < n; ++k) {
                const TreeBuildEntry x = e[k];
                uint32_t j = k;
                for (; j > 0 && e[j - 1].bytes > x.bytes; --j) e[j] = e[j - 1];
                e[j] = x;
            }
            return;
        }
        if (n <= kCompared) {
            std::sort(e, e + n, [](const TreeBuildEntry& a, const TreeBuildEntry& b) { return a.bytes < b.bytes; });
            return;
        }
        uint32_t count[256] = {};
        for (uint32_t k = 0; k < n; ++k) ++count[(e[k].bytes >> shift) & 255];
        if (count[(e[0].bytes >> shift) & 255] == n) {  // one byte value: on to the next byte
            if (shift == 0) return;
            shift -= 8;
            continue;
        }
        uint32_t head[256], end[256];
        uint32_t at = 0;
        for (uint32_t v = 0; v < 256; ++v) {
            head[v] = at;
            at += count[v];
            end[v] = at;
        }
        for (uint32_t v = 0; v < 256; ++v) {
            while (head[v] < end[v]) {
                TreeBuildEntry x = e[head[v]];
                uint32_t d = (x.bytes >> shift) & 255;
                while (d != v) {
                    std::swap(x, e[head[d]++]);
                    d = (x.bytes >> shift) & 255;
                }
                e[head[v]++] = x;
            }
        }
        if (shift == 0) return;
        for (uint32_t v = 0, from = 0; v < 256; from += count[v++])
            if (count[v] > 1) sort_bytes(e + from, count[v], shift - 8);
        return;
    }
}

// Sorts e[0, n) by `bytes`; when more than half of them hold the bytes of
// the middle entry (a long run of one byte: most of its strings are
// alike), those stay together and only the others are sorted, on each
// side of them.
void sort_entries(TreeBuildEntry* e, uint32_t n) {
    constexpr uint32_t kChecked = 64;
    if (n >= kChecked) {
        const uint64_t v = e[n / 2].bytes;
        uint32_t alike = 0;
        for (uint32_t k = 0; k < n; ++k) alike += e[k].bytes == v ? 1 : 0;
        if (2 * alike > n) {
            uint32_t below = 0, above = n;  // e[0, below) < v, e[above, n) > v
            for (uint32_t k = 0; k < above;) {
                if (e[k].bytes < v) {
                    std::swap(e[k++], e[below++]);
                } else if (e[k].bytes > v) {
                    std::swap(e[k], e[--above]);
                } else {
                    ++k;
                }
            }
            sort_bytes(e, below, 56);
            sort_bytes(e + above, n - above, 56);
            return;
        }
    }
    sort_bytes(e, n, 56);
}

void sort_strings(const uint8_t* buf, TreeBuildEntry* e, uint32_t n, uint32_t depth);

// Takes each entry's eight bytes at `depth` (their strings asked for a few
// entries ahead) and sorts e[0, n) by their strings from there.
void sort_from(const uint8_t* buf, TreeBuildEntry* e, uint32_t n, uint32_t depth) {
    constexpr uint32_t kAhead = 8;
    for (uint32_t k = 0; k < n && k < kAhead; ++k) delta_fetch_soon(buf + e[k].pos + depth);
    for (uint32_t k = 0; k < n; ++k) {
        if (k + kAhead < n) delta_fetch_soon(buf + e[k + kAhead].pos + depth);
        e[k].bytes = string_bytes(buf + e[k].pos, depth);
    }
    sort_strings(buf, e, n, depth);
}

// Sorts e[0, n), whose strings agree up to `depth`, when most of them
// equal the first one's to the end (a long run of one byte): the strings
// are split into those before, equal to and behind the first one's, the
// equal ones become one class and the others are sorted on each side of
// it. Without it such a class would be sorted eight bytes at a time to the
// end, a pass over all of it for every eight bytes. When not even a
// quarter are alike, nothing is sorted (false), although the split stays.
bool sort_mostly_alike(const uint8_t* buf, TreeBuildEntry* e, uint32_t n, uint32_t depth) {
    constexpr uint32_t kChecked = 64;
    if (n < kChecked) return false;
    const uint32_t rest = TREE_MATCH_LEN - depth;
    const uint8_t* pivot = buf + e[0].pos + depth;
    // Where the first one's string is one byte over and over (a run), the
    // string of the position behind one equal to it is equal as well when
    // its last byte is that byte, and else ordered by it.
    bool one_byte = true;
    for (uint32_t k = 1; k < rest && one_byte; ++k) one_byte = pivot[k] == pivot[0];
    uint32_t behind_equal = kEmpty;  // the position behind the last one found equal
    uint32_t below = 0, above = n;  // e[0, below) before the class, e[above, n) behind it
    for (uint32_t k = 0; k < above;) {
        int order;
        if (one_byte && e[k].pos == behind_equal) {
            const uint8_t last = buf[e[k].pos + TREE_MATCH_LEN - 1];
            order = last < pivot[0] ? -1 : last > pivot[0] ? 1 : 0;
        } else {
            order = memcmp(buf + e[k].pos + depth, pivot, rest);
        }
        if (order == 0) behind_equal = e[k].pos + 1;
        if (order < 0) {
            std::swap(e[k++], e[below++]);
        } else if (order > 0) {
            std::swap(e[k], e[--above]);
        } else {
            ++k;
        }
    }
    if (4 * (above - below) < n) return false;
    for (uint32_t k = below + 1; k < above; ++k) e[k].came |= kAlike;
    if (below > 0) sort_from(buf, e, below, depth);
    if (above < n) sort_from(buf, e + above, n - above, depth);
    return true;
}

// Fewer than kComparedWhole entries whose strings agree up to a depth of
// kComparedFrom bytes or more (most likely copies of one text, such as a
// header repeated in many files) are sorted by comparing the rest of their
// strings whole: taking eight bytes a depth would read each string again
// for every eight bytes that they share. Shallower, eight bytes at a time
// cost less than the comparisons.
constexpr uint32_t kComparedWhole = 64, kComparedFrom = 32;

// Sorts e[0, n) by their strings from `depth` on, by comparisons; an entry
// whose string equals the one before it gets kAlike.
void sort_compared(const uint8_t* buf, TreeBuildEntry* e, uint32_t n, uint32_t depth) {
    const uint32_t rest = TREE_MATCH_LEN - depth;
    std::sort(e, e + n, [buf, depth, rest](const TreeBuildEntry& a, const TreeBuildEntry& b) {
        return memcmp(buf + a.pos + depth, buf + b.pos + depth, rest) < 0;
    });
    for (uint32_t k = 1; k < n; ++k)
        if (memcmp(buf + e[k - 1].pos + depth, buf + e[k].pos + depth, rest) == 0) e[k].came |= kAlike;
}

// Sorts e[0, n) by their strings from `depth` on (e[].bytes holds the
// eight bytes at depth); an entry whose whole string equals the one before
// it gets kAlike in `came`: equal strings are one class.
void sort_strings(const uint8_t* buf, TreeBuildEntry* e, uint32_t n, uint32_t depth) {
    bool all_equal = true;
    for (uint32_t k = 1; k < n && all_equal; ++k) all_equal = e[k].bytes == e[0].bytes;
    if (!all_equal) sort_entries(e, n);
    for (uint32_t i = 0; i < n;) {
        uint32_t j = i + 1;
        while (j < n && e[j].bytes == e[i].bytes) ++j;
        if (j - i > 1) {
            if (depth + 8 >= TREE_MATCH_LEN) {
                for (uint32_t k = i + 1; k < j; ++k) e[k].came |= kAlike;
            } else if (j - i < kComparedWhole && depth + 8 >= kComparedFrom) {
                sort_compared(buf, e + i, j - i, depth + 8);
            } else if (!sort_mostly_alike(buf, e + i, j - i, depth + 8)) {
                sort_from(buf, e + i, j - i, depth + 8);
            }
        }
        i = j;
    }
}


// The build scratch: small from the C allocator, large (whole pages) from
// the system, so that a large one freed is given back at once; which one a
// scratch came from follows from its capacity alone.
constexpr uint32_t kScratchFromPages = 1u << 16;  // entries: 1.25 MiB with the order

template <typename T>
T* scratch_alloc(uint32_t capacity) {
    const size_t bytes = size_t{capacity} * sizeof(T);
    return static_cast<T*>(capacity >= kScratchFromPages ? platform_pages_alloc(bytes) : malloc(bytes));
}

template <typename T>
void scratch_free(T* data, uint32_t capacity) {
    if (capacity >= kScratchFromPages) {
        platform_pages_free(data, size_t{capacity} * sizeof(T));
    } else {
        free(data);
    }
}

// Gives the scratch's entries back (it stays usable: it grows again).
void scratch_release(TreeBuild* b) {
    scratch_free(b->items, b->capacity);
    scratch_free(b->order, b->capacity);
    b->items = nullptr;
    b->order = nullptr;
    b->capacity = 0;
}

// Makes room for `capacity` entries, while the scratch holds none (what it
// had is given back first).
bool scratch_reserve(TreeBuild* b, uint32_t capacity) {
    scratch_release(b);
    auto* items = scratch_alloc<TreeBuildEntry>(capacity);
    auto* order = scratch_alloc<uint32_t>(capacity);
    if (items == nullptr || order == nullptr) {
        scratch_free(items, capacity);
        scratch_free(order, capacity);
        return false;
    }
    b->items = items;
    b->order = order;
    b->capacity = capacity;
    return true;
}

}  // namespace

void tree_build_free(TreeBuild* b) {
    scratch_release(b);
    *b = TreeBuild{};
}

int32_t tree_build_begin(TreeFinder* f, uint64_t pos, TreeBuild* b) {
    const uint32_t key = tree_finder_key(f, pos);
    const uint32_t root = f->roots[key];
    if (root == kEmpty || (root & TREE_PENDING) == 0) return TREE_BUILT;
    const uint32_t newest = root & ~TREE_PENDING;
    if (uint64_t{newest} + TREE_MATCH_LEN > f->len) return TREE_BUILD_STEPS;
    b->pending = f->sons[2 * uint64_t{newest}];  // the newest holds their count
    if (b->pending > TREE_BUILD_MAX) return TREE_BUILD_STEPS;
    b->key = key;
    b->newest = newest;
    b->next = f->sons[2 * uint64_t{newest} + 1];  // and names the oldest
    b->depth = f->root_bits == kExactKeyBits ? 3 : 0;
    b->count = 0;
    delta_fetch_soon(&f->sons[2 * uint64_t{b->next}]);
    delta_fetch_soon(f->buf + b->next + b->depth);
    return TREE_BUILD_MORE;
}

namespace {

// The key's tree from its positions, as entering them one after the other
// leaves it (tree_drain_next and tree_drain_done): sorted by string, then
// in position order, the ones that the drain leaves out are passed over
// and each class of equal strings keeps its newest entered position (an
// entered one replaces the one before it, whose offset is the long match
// that leaves out the positions behind it). The kept ones make the tree:
// in string order, a stack of the entries whose larger subtree is still
// open, newest at the bottom; an entry takes the entries of the stack older
// than itself as its smaller subtree and becomes the larger son of the one
// left on top.
void build_tree(TreeFinder* f, TreeBuild* b) {
    const uint8_t* buf = f->buf;
    uint32_t* sons = f->sons;
    TreeBuildEntry* e = b->items;
    const uint32_t n = b->count;
    sort_strings(buf, e, n, b->depth);
    // The classes numbered in string order; e[c].pos becomes class c's
    // newest entered position and e[k].bytes the class of the k-th position
    // as they came (the entries' own slots: the tree's memory is touched
    // only to write the tree).
    uint32_t classes = 0;
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t came = e[k].came & ~kAlike;
        if ((e[k].came & kAlike) == 0) e[classes++].pos = kEmpty;
        e[came].bytes = classes - 1;
    }
    uint64_t run_off = 0, agreed_from = 0, agreed_to = 0;
    const uint32_t* order = b->order;
    for (uint32_t k = 0; k < n; ++k) {
        const uint64_t q = order[k];
        const uint64_t need = q + TREE_MATCH_LEN;
        if (run_off != 0) {
            if (q < agreed_from || q > agreed_to) agreed_from = agreed_to = q;
            if (agreed_to < need) agreed_to += delta_agree(buf + agreed_to, buf + agreed_to - run_off, need - agreed_to);
            if (agreed_to >= need) continue;  // left out
        }
        uint32_t* newest = &e[e[k].bytes].pos;
        if (*newest != kEmpty) {
            const uint64_t off = q - *newest;  // the entry's long match
            if (off != run_off || q < agreed_from || q > agreed_to) {
                run_off = off;
                agreed_from = q;
                agreed_to = need;
            } else if (need > agreed_to) {
                agreed_to = need;
            }
        }
        *newest = static_cast<uint32_t>(q);
    }
    uint32_t top = 0;  // the stack: e[0, top).came (below the entry being placed)
    for (uint32_t i = 0; i < classes; ++i) {
        const uint32_t p = e[i].pos;
        uint32_t last = kEmpty;
        while (top > 0 && e[top - 1].came < p) last = e[--top].came;
        uint32_t* pair = &sons[2 * uint64_t{p}];
        pair[0] = last;
        pair[1] = kEmpty;
        if (top > 0) sons[2 * uint64_t{e[top - 1].came} + 1] = p;
        e[top++].came = p;
    }
    f->roots[b->key] = e[0].came;  // the newest
}


// A scratch grown for a key of many positions is given back once its build
// is over: kept for the next build, the scratches of every lane of every
// thread would add up to tens of megabytes that the encoder's memory bound
// has no room for; small ones are kept.
void release_large_scratch(TreeBuild* b) {
    constexpr uint32_t kKept = 1u << 12;
    if (b->holds_turn) {
        b->large_turn->store(0, std::memory_order_release);
        b->holds_turn = false;
    }
    if (b->capacity > kKept) scratch_release(b);
}

}  // namespace

int32_t tree_build_step(TreeFinder* f, TreeBuild* b) {
    // The pending positions come oldest to newest, each with the first
    // eight bytes of its string; positions that follow one another (a run:
    // their links lie side by side) up to kRun in one step.
    constexpr uint32_t kRun = 64;
    if (b->capacity < b->pending) {
        if (b->pending > TREE_BUILD_SHARED && b->large_turn != nullptr && !b->holds_turn) {
            uint32_t free_turn = 0;
            if (!b->large_turn->compare_exchange_strong(free_turn, 1, std::memory_order_acquire))
                return TREE_BUILD_WAIT;
            b->holds_turn = true;
        }
        constexpr uint32_t kLeast = 1024;  // kept for the builds of small keys that follow
        if (!scratch_reserve(b, b->pending > kLeast ? b->pending : kLeast)) {
            release_large_scratch(b);
            return TREE_BUILD_NO_MEMORY;
        }
    }
    for (uint32_t taken = 1;; ++taken) {
        const uint32_t q = b->next;
        const uint32_t next = q == b->newest ? kEmpty : f->sons[2 * uint64_t{q}];
        if (next != kEmpty) {
            delta_fetch_soon(&f->sons[2 * uint64_t{next}]);
            delta_fetch_soon(f->buf + next + b->depth);
        }
        const uint32_t n = b->count;
        b->items[n] = {string_bytes(f->buf + q, b->depth), q, n};
        b->order[n] = q;
        b->count = n + 1;
        if (next == kEmpty) break;
        b->next = next;
        if (next != q + 1 || taken == kRun) return TREE_BUILD_MORE;
    }
    build_tree(f, b);
    release_large_scratch(b);
    return TREE_BUILT;
}

int32_t tree_finder_build(TreeFinder* f, uint64_t pos, TreeBuild* b) {
    int32_t result = tree_build_begin(f, pos, b);
    while (result == TREE_BUILD_MORE || result == TREE_BUILD_WAIT) {
        if (result == TREE_BUILD_WAIT) std::this_thread::yield();
        result = tree_build_step(f, b);
    }
    return result;
}
