// The tree finder's searches in steps (tree_walk_begin / tree_walk_step),
// interleaved over several keys as the optimal encoder's helpers run them,
// against the plain one-search-at-a-time finder: the same matches at every
// position and the same trees in the end (the stepped finder also on
// memory of the caller's that holds other bytes).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "delta/tree_finder.h"
#include "tests/support/files.h"

namespace {

using Matches = std::vector<TreeMatch>;

std::vector<Matches> search_one_by_one(TreeFinder* f) {
    std::vector<Matches> out(f->len);
    TreeMatch found[TREE_MAX_MATCHES];
    for (uint64_t pos = 0; pos + 3 <= f->len; ++pos) {
        const uint32_t n = tree_finder_search(f, pos, found);
        out[pos].assign(found, found + n);
    }
    return out;
}

// Positions go to `lanes` lanes by key (one key's positions stay in one
// lane, in order); the lanes' walks advance one step each in turn.
std::vector<Matches> search_interleaved(TreeFinder* f, uint32_t lanes) {
    std::vector<Matches> out(f->len);
    std::vector<std::vector<uint64_t>> queue(lanes);
    for (uint64_t pos = 0; pos + 3 <= f->len; ++pos) queue[tree_finder_key(f, pos) % lanes].push_back(pos);
    std::vector<size_t> next(lanes, 0);
    std::vector<bool> walking(lanes, false);
    std::vector<TreeWalk> walks(lanes);
    std::vector<std::vector<TreeMatch>> found(lanes, std::vector<TreeMatch>(TREE_MAX_MATCHES));
    for (bool busy = true; busy;) {
        busy = false;
        for (uint32_t l = 0; l < lanes; ++l) {
            if (!walking[l]) {
                if (next[l] == queue[l].size()) continue;
                tree_walk_begin(f, queue[l][next[l]], &walks[l]);
                walking[l] = true;
            }
            busy = true;
            if (!tree_walk_step(f, &walks[l], found[l].data())) continue;
            out[queue[l][next[l]]].assign(found[l].begin(), found[l].begin() + walks[l].count);
            walking[l] = false;
            ++next[l];
        }
    }
    return out;
}

Bytes words_text(size_t n, uint32_t seed) {
    static const char* const words[] = {"alpha ", "beta ", "delta ", "mesh ", "record\n", "level "};
    return vocabulary_text(n, seed, words);
}

Bytes periodic(size_t n, size_t period, uint32_t seed) {
    const Bytes unit = random_bytes(period, seed);
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = unit[i % period];
    return b;
}

TEST(TreeFinder, InterleavedWalksFindWhatSearchesFind) {
    struct Case {
        const char* name;
        Bytes in;
    };
    Bytes mixed = words_text(60000, 5);
    const Bytes noise = random_bytes(20000, 6);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    mixed.insert(mixed.end(), mixed.begin(), mixed.begin() + 30000);  // long matches: whole subtrees move
    const Case cases[] = {
        {"few words (deep trees, the depth limit)", words_text(120000, 4)},
        {"short period (matches of the full length)", periodic(30000, 7, 7)},
        {"random", random_bytes(50000, 8)},
        {"one byte", Bytes(9000, 'z')},
        {"words, noise and a copy", mixed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const uint32_t lanes : {1u, 3u, 8u}) {
            SCOPED_TRACE(lanes);
            TreeFinder plain{}, stepped{};
            std::vector<uint32_t> given(tree_finder_bytes(c.in.size()) / sizeof(uint32_t), 0xA5A5A5A5);
            ASSERT_TRUE(tree_finder_init(&plain, c.in.data(), c.in.size()));
            ASSERT_TRUE(tree_finder_init(&stepped, c.in.data(), c.in.size(), lanes == 3 ? given.data() : nullptr));
            const std::vector<Matches> want = search_one_by_one(&plain);
            const std::vector<Matches> got = search_interleaved(&stepped, lanes);
            uint64_t differ = 0;
            for (size_t pos = 0; pos < want.size(); ++pos) {
                bool same = want[pos].size() == got[pos].size();
                for (size_t k = 0; same && k < want[pos].size(); ++k)
                    same = want[pos][k].len == got[pos][k].len && want[pos][k].offset == got[pos][k].offset;
                differ += same ? 0 : 1;
            }
            EXPECT_EQ(differ, 0u);
            const size_t roots = size_t{1} << plain.root_bits;
            EXPECT_EQ(memcmp(plain.roots, stepped.roots, roots * sizeof(uint32_t)), 0);
            // Every position with a key was entered (the last two have none).
            EXPECT_EQ(memcmp(plain.sons, stepped.sons, (c.in.size() - 2) * 2 * sizeof(uint32_t)), 0);
            tree_finder_free(&plain);
            tree_finder_free(&stepped);
        }
    }
}

}  // namespace
