// The tree finder's searches in steps (tree_walk_begin / tree_walk_step),
// interleaved over several keys as the optimal encoder's helpers run them,
// against the plain one-search-at-a-time finder: the same matches at every
// position and the same trees in the end (the stepped finder also on
// memory of the caller's that holds other bytes). A dictionary built into
// its trees at once against the one drained in steps, and against a plain
// model of the tree (string order, newest nearer the root).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "delta/tree_finder.h"
#include "tests/support/files.h"

namespace {

using Matches = std::vector<TreeMatch>;

// The same matches (lengths and offsets, in order).
bool same_matches(const Matches& a, const Matches& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const TreeMatch& x, const TreeMatch& y) { return x.len == y.len && x.offset == y.offset; });
}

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
                differ += same_matches(want[pos], got[pos]) ? 0 : 1;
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

// How the dictionary in front of the searched positions gets into the
// trees: entered at once, deferred and drained in steps by the searches,
// or deferred and each key built at once before its first search.
enum class Dictionary { entered, drained, built };

// Searches every position from `dict` on, one by one, behind the
// dictionary in[0, dict); `builds` (or null) counts the keys built.
std::vector<Matches> search_behind(const Bytes& in, uint64_t dict, Dictionary how, uint64_t* builds = nullptr) {
    TreeFinder f{};
    EXPECT_TRUE(tree_finder_init(&f, in.data(), in.size()));
    for (uint64_t pos = 0; pos < dict; ++pos) {
        if (how == Dictionary::entered) {
            tree_finder_enter(&f, pos);
        } else {
            tree_finder_defer(&f, pos);
        }
    }
    TreeBuild build{};
    std::vector<Matches> out;
    TreeMatch found[TREE_MAX_MATCHES];
    for (uint64_t pos = dict; pos + 3 <= in.size(); ++pos) {
        if (how == Dictionary::built && tree_finder_pending(&f, pos)) {
            EXPECT_EQ(tree_finder_build(&f, pos, &build), TREE_BUILT);
            EXPECT_FALSE(tree_finder_pending(&f, pos));
            if (builds != nullptr) ++*builds;
        }
        const uint32_t n = tree_finder_search(&f, pos, found);
        out.emplace_back(found, found + n);
    }
    tree_build_free(&build);
    tree_finder_free(&f);
    return out;
}

TEST(TreeFinder, ADeferredDictionaryGivesTheMatchesOfOneEnteredAtOnce) {
    struct Case {
        const char* name;
        Bytes dict;
        bool repeats;  // long repeats inside the dictionary: some positions left out
    };
    Bytes two_halves = words_text(40000, 11);
    two_halves.insert(two_halves.end(), two_halves.begin(), two_halves.end());
    const Case cases[] = {
        {"few words (deep trees, many positions per key)", words_text(100000, 9), false},
        {"random (most keys searched once or never)", random_bytes(200000, 10), false},
        {"a text twice", two_halves, true},
        {"short period", periodic(30000, 7, 12), true},
        {"one byte", Bytes(30000, 'z'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The coded part: the dictionary's start with changes, a piece of
        // new bytes and a copy from far back (keys searched long after their
        // dictionary positions were deferred).
        Bytes in = c.dict;
        const size_t half = c.dict.size() / 2;
        for (size_t i = 0; i < 20000; ++i) in.push_back(i % 997 == 5 ? static_cast<uint8_t>(c.dict[i] ^ 0x5A) : c.dict[i]);
        const Bytes noise = random_bytes(3000, 13);
        in.insert(in.end(), noise.begin(), noise.end());
        in.insert(in.end(), c.dict.begin() + half, c.dict.begin() + half + 5000);
        const std::vector<Matches> eager = search_behind(in, c.dict.size(), Dictionary::entered);
        const std::vector<Matches> lazy = search_behind(in, c.dict.size(), Dictionary::drained);
        ASSERT_EQ(eager.size(), lazy.size());
        uint64_t differ = 0, shorter = 0;
        for (size_t k = 0; k < eager.size(); ++k) {
            differ += same_matches(eager[k], lazy[k]) ? 0 : 1;
            const uint32_t want = eager[k].empty() ? 0 : eager[k].back().len;
            const uint32_t got = lazy[k].empty() ? 0 : lazy[k].back().len;
            shorter += got < want ? 1 : 0;
            // Every match is real.
            const uint64_t pos = c.dict.size() + k;
            for (const TreeMatch& m : lazy[k]) {
                ASSERT_LE(m.offset, pos);
                ASSERT_EQ(memcmp(in.data() + pos, in.data() + pos - m.offset, m.len), 0);
            }
        }
        if (!c.repeats) {
            EXPECT_EQ(differ, 0u);
        }
        EXPECT_EQ(shorter, 0u);
    }
}

TEST(TreeFinder, ADictionaryBuiltAtOnceGivesTheMatchesOfOneDrainedInSteps) {
    struct Case {
        const char* name;
        Bytes in;
        size_t dict;
    };
    const Bytes words = words_text(30000, 21);
    const Bytes text_twice = joined({words_text(8000, 22), words_text(8000, 22)});
    // One key before 2000 strings: "KEYab" and random bytes (sorted in
    // buckets of every byte value, below five bytes that all share).
    Bytes keyed;
    const Bytes tails = random_bytes(2000 * 11, 30);
    for (size_t u = 0; u < 2000; ++u) {
        keyed.insert(keyed.end(), {'K', 'E', 'Y', 'a', 'b'});
        keyed.insert(keyed.end(), tails.begin() + 11 * u, tails.begin() + 11 * (u + 1));
    }
    // A block of text copied 40 times, each copy behind a few other bytes
    // (its strings share up to the whole tree's length, in classes of 40).
    Bytes copies;
    const Bytes block = words_text(700, 31);
    for (uint32_t k = 0; k < 40; ++k) {
        const Bytes other = random_bytes(1 + k % 5, 32 + k);
        copies.insert(copies.end(), other.begin(), other.end());
        copies.insert(copies.end(), block.begin(), block.end());
    }
    const Case cases[] = {
        {"few words (many positions per key)", joined({words, words_text(3000, 23)}), words.size()},
        {"a block copied 40 times", joined({copies, words_text(300, 33), block}), copies.size()},
        {"random", random_bytes(40000, 24), 36000},
        {"a text twice (positions left out inside long matches)", joined({text_twice, words_text(2000, 25)}),
         text_twice.size()},
        {"short period", joined({periodic(12000, 7, 26), periodic(600, 7, 26), words_text(1500, 27)}), 12000},
        {"one byte, then other bytes", joined({Bytes(20000, 'z'), random_bytes(300, 28), Bytes(600, 'z')}), 20000},
        {"words and noise, coded from the middle", joined({words, random_bytes(4000, 29), words}), words.size() + 4000},
        {"one key, many strings", joined({keyed, Bytes(keyed.begin() + 8000, keyed.begin() + 12000), keyed}),
         keyed.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t builds = 0;
        const std::vector<Matches> stepped = search_behind(c.in, c.dict, Dictionary::drained, &builds);
        const std::vector<Matches> built = search_behind(c.in, c.dict, Dictionary::built, &builds);
        EXPECT_GT(builds, 0u);
        ASSERT_EQ(stepped.size(), built.size());
        uint64_t differ = 0;
        for (size_t k = 0; k < built.size(); ++k) {
            differ += same_matches(stepped[k], built[k]) ? 0 : 1;
            const uint64_t pos = c.dict + k;
            for (const TreeMatch& m : built[k]) {  // every match is real
                ASSERT_LE(m.offset, pos);
                ASSERT_EQ(memcmp(c.in.data() + pos, c.in.data() + pos - m.offset, m.len), 0);
            }
        }
        EXPECT_EQ(differ, 0u);
    }
}

// Runs of one byte of many lengths, each ended by another byte below or
// above it: most strings of the run's key are alike, the others differ in
// where the run ends.
Bytes runs_of_one_byte(uint32_t count) {
    Bytes out;
    for (uint32_t u = 0; u < count; ++u) {
        out.insert(out.end(), 20 + u * 37 % 300, 'm');
        out.push_back(static_cast<uint8_t>(u * 91 % 256));
        out.push_back('x');
    }
    return out;
}

// Every key of a deferred dictionary built at once, against a plain model
// of the tree: in string order (each string of TREE_MATCH_LEN bytes once)
// and each entry newer than the entries below it. Where the drain's walks
// run out of depth (long runs of one byte) this is the check there is.
TEST(TreeFinder, ABuiltTreeIsInStringOrderAndNewestNearerTheRoot) {
    struct Case {
        const char* name;
        Bytes dict;
    };
    Bytes keyed;
    const Bytes tails = random_bytes(1500 * 11, 32);
    for (size_t u = 0; u < 1500; ++u) {
        keyed.insert(keyed.end(), {'K', 'E', 'Y', 'a', 'b'});
        keyed.insert(keyed.end(), tails.begin() + 11 * u, tails.begin() + 11 * (u + 1));
    }
    const Case cases[] = {
        {"runs of one byte, ended by others", runs_of_one_byte(200)},
        {"one key, many strings", keyed},
        {"few words", words_text(20000, 33)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes in = joined({c.dict, random_bytes(300, 34)});
        TreeFinder f{};
        ASSERT_TRUE(tree_finder_init(&f, in.data(), in.size()));
        for (uint64_t pos = 0; pos < c.dict.size(); ++pos) tree_finder_defer(&f, pos);
        TreeBuild build{};
        uint64_t built = 0, largest = 0, unordered = 0, older_above = 0;
        for (uint64_t pos = 0; pos < c.dict.size(); ++pos) {
            if (!tree_finder_pending(&f, pos)) continue;
            ASSERT_EQ(tree_finder_build(&f, pos, &build), TREE_BUILT);
            ++built;
            // In order, by an explicit stack: smaller subtree, entry, larger.
            std::vector<uint32_t> order, stack;
            for (uint32_t at = f.roots[tree_finder_key(&f, pos)]; at != 0xFFFFFFFFu || !stack.empty();) {
                if (at != 0xFFFFFFFFu) {
                    stack.push_back(at);
                    at = f.sons[2 * uint64_t{at}];
                    continue;
                }
                at = stack.back();
                stack.pop_back();
                order.push_back(at);
                for (const uint32_t son : {f.sons[2 * uint64_t{at}], f.sons[2 * uint64_t{at} + 1]})
                    older_above += son != 0xFFFFFFFFu && son > at ? 1 : 0;
                EXPECT_EQ(tree_finder_key(&f, at), tree_finder_key(&f, pos));
                at = f.sons[2 * uint64_t{at} + 1];
            }
            largest = std::max<uint64_t>(largest, order.size());
            for (size_t k = 1; k < order.size(); ++k)
                unordered += memcmp(in.data() + order[k - 1], in.data() + order[k], TREE_MATCH_LEN) < 0 ? 0 : 1;
        }
        EXPECT_GT(built, 0u);
        EXPECT_GT(largest, 300u);  // sorted a byte at a time, not only by comparisons
        EXPECT_EQ(unordered, 0u);
        EXPECT_EQ(older_above, 0u);
        tree_build_free(&build);
        tree_finder_free(&f);
    }
}

// A key of more than TREE_BUILD_MAX pending positions is left to the
// stepwise drain, and told so before any is taken; one of exactly that many
// is built. (A run of one byte: all its positions under one key.) The
// search then finds real matches either way.
TEST(TreeFinder, AKeyOfTooManyPositionsIsLeftToTheStepwiseDrain) {
    for (const uint32_t pending : {TREE_BUILD_MAX, TREE_BUILD_MAX + 1}) {
        SCOPED_TRACE(pending);
        Bytes in(pending + 2, 'a');  // the last two positions have no key
        const Bytes tail = random_bytes(TREE_MATCH_LEN, 35);
        in.insert(in.end(), tail.begin(), tail.end());
        in.insert(in.end(), 300, 'a');
        TreeFinder f{};
        ASSERT_TRUE(tree_finder_init(&f, in.data(), in.size()));
        const uint64_t dict_end = pending + 2 + TREE_MATCH_LEN;
        uint32_t under_key = 0;
        for (uint64_t pos = 0; pos < dict_end; ++pos) {
            tree_finder_defer(&f, pos);
            under_key += tree_finder_key(&f, pos) == tree_finder_key(&f, 0) ? 1 : 0;
        }
        ASSERT_EQ(under_key, pending);  // no position of the tail shares the run's root
        TreeBuild build{};
        ASSERT_TRUE(tree_finder_pending(&f, 0));
        const int32_t built = tree_finder_build(&f, 0, &build);
        EXPECT_EQ(built, pending > TREE_BUILD_MAX ? TREE_BUILD_STEPS : TREE_BUILT);
        EXPECT_EQ(tree_finder_pending(&f, 0), built == TREE_BUILD_STEPS);
        if (built == TREE_BUILD_STEPS) {
            EXPECT_EQ(build.count, 0u);  // none taken
        }
        TreeMatch found[TREE_MAX_MATCHES];
        const uint32_t n = tree_finder_search(&f, dict_end, found);
        EXPECT_FALSE(tree_finder_pending(&f, 0));
        ASSERT_GT(n, 0u);
        for (uint32_t k = 0; k < n; ++k) {
            ASSERT_LE(found[k].offset, dict_end);
            EXPECT_EQ(memcmp(in.data() + dict_end, in.data() + dict_end - found[k].offset, found[k].len), 0);
        }
        tree_build_free(&build);
        tree_finder_free(&f);
    }
}

// A key whose newest pending position lies within the tree's length of
// the end is not built (its strings are shorter): it stays pending, and
// the search drains it in steps. A key with no pending position is built
// already.
TEST(TreeFinder, AKeyNearTheEndIsLeftToTheStepwiseDrain) {
    const Bytes in = joined({words_text(5000, 31), Bytes{'e', 'n', 'd', 'e', 'n', 'd', 'x', 'y'}});
    TreeFinder f{};
    ASSERT_TRUE(tree_finder_init(&f, in.data(), in.size()));
    const uint64_t end = in.size() - 8;  // "end" twice, the first within the tree's length of the end
    for (uint64_t pos = 0; pos < end + 3; ++pos) tree_finder_defer(&f, pos);
    TreeBuild build{};
    ASSERT_TRUE(tree_finder_pending(&f, end));
    EXPECT_EQ(tree_finder_build(&f, end, &build), TREE_BUILD_STEPS);
    EXPECT_TRUE(tree_finder_pending(&f, end));
    TreeMatch found[TREE_MAX_MATCHES];
    EXPECT_GT(tree_finder_search(&f, end + 3, found), 0u);  // "end" 3 back
    EXPECT_EQ(found[0].offset, 3u);
    EXPECT_FALSE(tree_finder_pending(&f, end));
    EXPECT_EQ(tree_finder_build(&f, end, &build), TREE_BUILT);  // nothing pending
    tree_build_free(&build);
    tree_finder_free(&f);
}

}  // namespace
