#include "delta/tree_finder.h"

#include <cstdlib>
#include <cstring>

#include "common/platform.h"
#include "delta/match_length.h"

namespace {

constexpr uint32_t kEmpty = 0xFFFFFFFF;
constexpr uint32_t kExactKeyBits = 24;

template <bool kReport>
uint32_t walk(TreeFinder* f, uint64_t pos, TreeMatch* out) {
    const uint8_t* cur = f->buf + pos;
    const uint64_t left = f->len - pos;
    const uint32_t limit = left < TREE_MATCH_LEN ? static_cast<uint32_t>(left) : TREE_MATCH_LEN;
    uint32_t* root = &f->roots[tree_finder_key(f, pos)];
    uint32_t match = *root;
    *root = static_cast<uint32_t>(pos);
    uint32_t* smaller = &f->sons[2 * pos];     // where the next entry below cur goes
    uint32_t* larger = &f->sons[2 * pos + 1];  // where the next entry above cur goes
    // With exact keys every entry of a tree shares the first three bytes.
    const uint32_t known = f->root_bits == kExactKeyBits ? 3 : 0;
    uint32_t len_smaller = known, len_larger = known;
    uint32_t best = 2;
    uint32_t count = 0;
    for (uint32_t depth = TREE_DEPTH;; --depth) {
        if (match == kEmpty || depth == 0) {
            *smaller = *larger = kEmpty;
            break;
        }
        const uint8_t* cand = f->buf + match;
        uint32_t len = len_smaller < len_larger ? len_smaller : len_larger;
        len += static_cast<uint32_t>(delta_agree(cur + len, cand + len, limit - len));
        if (kReport && len > best) {
            best = len;
            out[count++] = {len, static_cast<uint32_t>(pos - match)};
        }
        uint32_t* pair = &f->sons[2 * uint64_t{match}];
        if (len == limit) {
            // cur equals the entry as far as the tree orders: it takes the
            // entry's place and both subtrees.
            *smaller = pair[0];
            *larger = pair[1];
            break;
        }
        if (cand[len] < cur[len]) {
            *smaller = match;
            smaller = &pair[1];
            match = *smaller;
            len_smaller = len;
        } else {
            *larger = match;
            larger = &pair[0];
            match = *larger;
            len_larger = len;
        }
    }
    return count;
}

}  // namespace

bool tree_finder_init(TreeFinder* f, const uint8_t* buf, uint64_t len) {
    f->buf = buf;
    f->len = len;
    // Small inputs get a small table of hashed keys.
    f->root_bits = 12;
    while (f->root_bits < kExactKeyBits && (uint64_t{1} << f->root_bits) < len) ++f->root_bits;
    const size_t roots = size_t{1} << f->root_bits;
    f->roots = static_cast<uint32_t*>(malloc(roots * sizeof(uint32_t)));
    f->sons = static_cast<uint32_t*>(malloc((len ? len : 1) * 2 * sizeof(uint32_t)));
    if (f->roots == nullptr || f->sons == nullptr) {
        tree_finder_free(f);
        return false;
    }
    // Both tables are filled (the roots whole, the sons as positions are
    // entered): large pages save most of their page faults.
    platform_advise_filled(f->roots, roots * sizeof(uint32_t));
    platform_advise_filled(f->sons, (len ? len : 1) * 2 * sizeof(uint32_t));
    memset(f->roots, 0xFF, roots * sizeof(uint32_t));
    return true;
}

void tree_finder_free(TreeFinder* f) {
    free(f->roots);
    free(f->sons);
    f->roots = f->sons = nullptr;
}

uint32_t tree_finder_search(TreeFinder* f, uint64_t pos, TreeMatch* out) {
    return walk<true>(f, pos, out);
}

void tree_finder_enter(TreeFinder* f, uint64_t pos) {
    walk<false>(f, pos, nullptr);
}
