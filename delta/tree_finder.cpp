#include "delta/tree_finder.h"

#include <cstdlib>
#include <cstring>

#include "common/platform.h"
#include "delta/match_length.h"
#include "delta/prefetch.h"

namespace {

constexpr uint32_t kEmpty = 0xFFFFFFFF;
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

}  // namespace

namespace {

// Small inputs get a small table of hashed keys.
uint32_t root_bits_for(uint64_t len) {
    uint32_t bits = 12;
    while (bits < kExactKeyBits && (uint64_t{1} << bits) < len) ++bits;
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
    d->next = f->sons[2 * uint64_t{*root & ~TREE_PENDING} + 1];  // the newest names the oldest
    *root = kEmpty;
    delta_fetch_soon(&f->sons[2 * uint64_t{d->next}]);
    delta_fetch_soon(f->buf + d->next);
    d->run_off = 0;
    d->agreed_from = d->agreed_to = 0;
}

bool tree_drain_next(TreeFinder* f, TreeDrain* d, TreeWalk* w) {
    while (d->next != kEmpty) {
        const uint64_t q = d->next;
        d->next = f->sons[2 * q];  // read before the walk writes the slot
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
    if (w->match != kEmpty) {  // what the first step reads
        delta_fetch_soon(&f->sons[2 * uint64_t{w->match}]);
        delta_fetch_soon(f->buf + w->match + w->len_smaller);
    }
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
