// The match blocks' candidates of a block searched in position order (one
// thread, a block below 64 Ki positions) against those of the interleaved
// lanes (two threads and more): the same tree matches, near pairs and
// recent offsets at every coded position, and the same order of positions
// (made by range on two threads where the block has no dictionary). The
// near pairs against a plain scan, across two blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "delta/delta_format.h"
#include "delta/match_blocks.h"
#include "tests/support/files.h"

namespace {

struct Candidates {
    std::vector<std::vector<TreeMatch>> tree;
    std::vector<uint32_t> near_pair;
    std::vector<uint32_t> recent;
    uint32_t groups_in_room = 0;   // groups whose matches stayed in the block's room
    uint32_t groups_outgrew = 0;   // groups that kept more than their share of it
    std::vector<uint32_t> order;   // the block's positions group after group, and where each group begins
};

Candidates fill(const Bytes& in, uint64_t code_from, uint32_t threads, bool given, bool defer_runs = false) {
    MatchBlocks blocks;
    std::vector<uint64_t> memory(match_blocks_bytes(in.size(), code_from) / sizeof(uint64_t) + 1, 0x5A5A5A5A5A5A5A5Aull);
    EXPECT_TRUE(match_blocks_init(&blocks, in.data(), in.size(), code_from, threads, given ? memory.data() : nullptr));
    blocks.defer_runs = defer_runs;
    EXPECT_TRUE(match_blocks_fill(&blocks, 0, 0));
    const MatchBlock* b = &blocks.blocks[0];
    EXPECT_EQ(b->count, in.size());
    Candidates c;
    for (uint64_t pos = code_from; pos < in.size(); ++pos) {
        uint32_t n = 0;
        const TreeMatch* m = match_block_at(b, pos, &n);
        c.tree.emplace_back(m, m + n);
        c.near_pair.push_back(match_block_near_pair(b, pos));
        for (uint32_t kind = 0; kind < MATCH_RECENT; ++kind) c.recent.push_back(match_block_recent(b, kind, pos));
    }
    c.order.assign(b->order, b->order + b->count);
    c.order.insert(c.order.end(), b->group_begin, b->group_begin + MATCH_GROUPS + 1);
    for (const MatchPool& pool : b->pools) {
        if (pool.used == 0) continue;
        const bool in_room = pool.items >= b->room && pool.items + pool.used <= b->room + b->room_size;
        EXPECT_EQ(in_room, pool.borrowed);
        ++(in_room ? c.groups_in_room : c.groups_outgrew);
    }
    match_blocks_free(&blocks);
    return c;
}

bool same_tree(const Candidates& a, const Candidates& b) {
    if (a.tree.size() != b.tree.size()) return false;
    for (size_t i = 0; i < a.tree.size(); ++i) {
        if (a.tree[i].size() != b.tree[i].size()) return false;
        for (size_t k = 0; k < a.tree[i].size(); ++k)
            if (a.tree[i][k].len != b.tree[i][k].len || a.tree[i][k].offset != b.tree[i][k].offset) return false;
    }
    return true;
}

TEST(MatchBlocks, InOrderSearchesFindWhatLanesFind) {
    static const char* const words[] = {"alpha ", "beta ", "delta ", "mesh ", "record\n", "level "};
    Bytes copies = vocabulary_text(20000, 3, words);
    const Bytes noise = random_bytes(6000, 4);
    copies.insert(copies.end(), noise.begin(), noise.end());
    copies.insert(copies.end(), copies.begin(), copies.begin() + 20000);  // long matches: runs in every group
    copies.insert(copies.end(), copies.begin() + 3000, copies.begin() + 9000);
    struct Case {
        const char* name;
        Bytes in;
        uint64_t code_from;
        bool outgrows;  // some group keeps more matches than its share of the room
    };
    const Case cases[] = {
        {"words, noise and copies, coded from the middle", copies, 26000, false},
        {"words, noise and copies, all coded", copies, 0, true},  // the words' many matches
        {"random", random_bytes(50000, 5), 20000, false},
        {"one byte", Bytes(40000, 'z'), 1000, false},
        // The dictionary's last positions lie within the tree's length of
        // the end: their keys are entered in steps, the others built.
        {"words, noise and copies, a coded tail of 100 bytes", copies, copies.size() - 100, true},  // shares of 2-4
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.in.size(), 32768u);
        ASSERT_LT(c.in.size(), 65536u);
        const Candidates lanes = fill(c.in, c.code_from, 4, false);
        const Candidates in_order = fill(c.in, c.code_from, 1, false);
        const Candidates in_given = fill(c.in, c.code_from, 1, true);
        EXPECT_TRUE(same_tree(lanes, in_order));
        EXPECT_TRUE(lanes.near_pair == in_order.near_pair);
        EXPECT_TRUE(lanes.recent == in_order.recent);
        if (c.code_from == 0) {
            EXPECT_TRUE(lanes.order == in_order.order);  // (made on two threads)
        }
        EXPECT_TRUE(same_tree(lanes, in_given));
        EXPECT_TRUE(lanes.near_pair == in_given.near_pair);
        EXPECT_TRUE(lanes.recent == in_given.recent);
        // An input of one block keeps its matches in its block's room, a
        // group that outgrows its share in an allocation.
        for (const Candidates* found : {&lanes, &in_order, &in_given}) {
            EXPECT_GT(found->groups_in_room + found->groups_outgrew, 0u);
            EXPECT_EQ(found->groups_outgrew > 0, c.outgrows);
        }
    }
}

// Runs of one, two or four bytes over and over in the dictionary: with
// only their first two periods and their last TREE_MATCH_LEN positions
// deferred, every coded position finds the same tree matches as with all of
// them deferred (the drain leaves the others out).
TEST(MatchBlocks, ARunIsDeferredByItsEnds) {
    const auto run = [](size_t n, uint8_t byte) { return Bytes(n, byte); };
    const auto repeated = [](size_t n, const char* unit) {
        Bytes b(n);
        const size_t len = strlen(unit);
        for (size_t k = 0; k < n; ++k) b[k] = static_cast<uint8_t>(unit[k % len]);
        return b;
    };
    const Bytes noise = random_bytes(3000, 6);
    Bytes several;  // runs of lengths around the tree's length, and two runs side by side
    for (uint32_t k = 0; k < 24; ++k) {
        const Bytes r = run(TREE_MATCH_LEN - 8 + k, static_cast<uint8_t>('a' + k % 5));
        several.insert(several.end(), r.begin(), r.end());
        several.insert(several.end(), noise.begin() + 100 * k, noise.begin() + 100 * k + 1 + k % 3 * 40);
    }
    const Bytes side = joined({run(900, 'x'), run(700, 'y'), noise});
    const Bytes long_copied = joined({noise, run(20000, 'z'), noise, run(5000, 'z'), noise, run(300, 'z')});
    struct Case {
        const char* name;
        Bytes in;
        uint64_t code_from;
    };
    const Case cases[] = {
        {"a long run, copied", long_copied, 2 * noise.size() + 20000},
        {"runs around the tree's length", joined({several, several, noise}), several.size()},
        {"two runs side by side", joined({side, side, run(3000, 'x')}), side.size()},
        {"a run at the dictionary's end", joined({noise, run(4000, 'q'), run(1500, 'q'), noise}), noise.size() + 4000},
        // The coded tail of a run, behind random bytes, finds the dictionary
        // run's last positions.
        {"a run's end", joined({noise, run(3000, 'w'), noise, random_bytes(500, 7), run(TREE_MATCH_LEN - 1, 'w'), noise}),
         2 * noise.size() + 3000},
        {"one byte", Bytes(40000, 'z'), 1000},
        {"two bytes over and over, copied",
         joined({noise, repeated(12000, "ab"), noise, repeated(3001, "ab"), noise, repeated(257, "ba")}),
         2 * noise.size() + 12000},
        {"four bytes over and over, and three",
         joined({noise, repeated(9000, "\x01\x02\x80\x3f"), repeated(5000, "xyz"), noise, repeated(2000, "\x02\x80\x3f\x01"),
                 repeated(300, "xyz"), noise}),
         2 * noise.size() + 14000},
        {"runs of the periods side by side", joined({repeated(1000, "aaab"), repeated(600, "ab"), repeated(700, "a"),
                                                     repeated(2000, "abab"), noise, repeated(4300, "aaabab")}),
         2300 + 2000 + noise.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const uint32_t threads : {1u, 4u}) {
            const Candidates ends = fill(c.in, c.code_from, threads, false);
            const Candidates all = fill(c.in, c.code_from, threads, false, true);
            EXPECT_TRUE(same_tree(ends, all));
            EXPECT_TRUE(ends.near_pair == all.near_pair);
            EXPECT_TRUE(ends.recent == all.recent);
        }
    }
}

// Two blocks, the dictionary ending just after the first: the nearest
// equal pair of every coded position against a plain backward scan, with
// the pair table carried from the dictionary's block (in order) into the
// next one (filled on one thread, or beside the searches on three).
TEST(MatchBlocks, NearPairsAreTheNearestEqualPairsAcrossBlocks) {
    static const char* const words[] = {"ab ", "ba ", "abc ", "cab\n", "bca "};
    Bytes in = vocabulary_text(MATCH_BLOCK + 100000, 6, words);
    const Bytes noise = random_bytes(30000, 7);  // pairs with no copy near
    std::copy(noise.begin(), noise.end(), in.begin() + MATCH_BLOCK + 40000);
    const uint64_t code_from = MATCH_BLOCK + 2;  // its pairs lie in the first block
    std::vector<uint32_t> want;
    for (uint64_t pos = code_from; pos < in.size(); ++pos) {
        uint32_t near = 0;
        for (uint64_t back = 1; pos + 1 < in.size() && back <= NEAR_OFFSET_LIMIT && near == 0; ++back)
            if (in[pos - back] == in[pos] && in[pos - back + 1] == in[pos + 1]) near = static_cast<uint32_t>(back);
        want.push_back(near);
    }
    for (const uint32_t threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        MatchBlocks blocks;
        ASSERT_TRUE(match_blocks_init(&blocks, in.data(), in.size(), code_from, threads));
        ASSERT_TRUE(match_blocks_fill(&blocks, 0, 0));
        ASSERT_TRUE(match_blocks_fill(&blocks, 1, MATCH_BLOCK));
        std::vector<uint32_t> got;
        for (uint64_t pos = code_from; pos < in.size(); ++pos) got.push_back(match_block_near_pair(&blocks.blocks[1], pos));
        EXPECT_TRUE(got == want);
        match_blocks_free(&blocks);
    }
}

}  // namespace
