#include <gtest/gtest.h>

#include <algorithm>

#include "delta/match_finder.h"
#include "tests/delta/reference_model.h"
#include "tests/support/fail_alloc.h"
#include "tests/support/files.h"

namespace {

// A product finder over `in` with window n and lookahead f, released at
// the end of the test.
struct Finder {
    MatchFinder mf{};
    Finder(const Bytes& in, uint32_t n, uint32_t f, uint32_t chain_limit = 0) {
        mf.window_size = n;
        mf.lookahead_size = f;
        EXPECT_EQ(mf_init(&mf, InputCursor{in.data(), in.data() + in.size()}), 0);
        mf.chain_limit = chain_limit;
    }
    ~Finder() { mf_free(&mf); }
    Match search() {
        mf.found_len = 1;
        mf_find_best(&mf);
        const Match m{mf.found_len, mf.found_len >= 2 ? mf.found_off : 0};
        mf_advance(&mf);
        return m;
    }
};

Bytes counting(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
    return b;
}

Bytes twice(const Bytes& block) {
    Bytes b = block;
    b.insert(b.end(), block.begin(), block.end());
    return b;
}

}  // namespace

TEST(MatchFinder, FirstPositionFindsNothing) {
    const Bytes in = Bytes(100, 7);
    Finder t(in, 64, 16);
    EXPECT_EQ(t.search().len, 1u);
    EXPECT_EQ(t.search().len, 16u);
}

TEST(MatchFinder, ShortAvailability) {
    // "abab": at position 2 only two bytes are left, so only the pair match
    // is possible; at position 3 one byte is left and nothing is searched.
    Finder t(bytes_of("abab"), 64, 16);
    EXPECT_EQ(t.search().len, 1u);
    EXPECT_EQ(t.search().len, 1u);
    const Match m = t.search();
    EXPECT_EQ(m.len, 2u);
    EXPECT_EQ(m.off, 2u);
    EXPECT_EQ(t.mf.avail, 1u);
    EXPECT_EQ(t.search().len, 1u);
    EXPECT_EQ(t.mf.cur_byte, 'b');
    EXPECT_EQ(t.mf.avail, 0u);
    t.search();
    EXPECT_EQ(t.mf.cur_byte, -1);  // the search after the last byte
}

TEST(MatchFinder, WindowEdge) {
    // A block without a repeated byte pair, twice in a row: with n = 64 a
    // 64-byte block matches 64 back from position 64 on; a 65-byte block
    // is out of reach.
    const Bytes in64 = twice(counting(64));
    Finder t(in64, 64, 16);
    for (size_t p = 0; p < in64.size(); ++p) {
        const Match m = t.search();
        const uint32_t avail = static_cast<uint32_t>(std::min<size_t>(16, in64.size() - p));
        if (p < 64 || avail < 2) {
            EXPECT_EQ(m.len, 1u) << p;
        } else {
            EXPECT_EQ(m.len, avail) << p;
            EXPECT_EQ(m.off, 64u) << p;
        }
    }
    const Bytes in65 = twice(counting(65));
    Finder u(in65, 64, 16);
    for (size_t p = 0; p < in65.size(); ++p) EXPECT_EQ(u.search().len, 1u) << p;
}

TEST(MatchFinder, NearestOfEquallyLongMatches) {
    // "xyz1" at 0 and at 10, then "xyz2" at 20: both earlier ones match 3.
    Bytes in = bytes_of("xyz1......xyz1......xyz2");
    Finder t(in, 0, 0);
    Match m{};
    for (int p = 0; p <= 20; ++p) m = t.search();
    EXPECT_EQ(m.len, 3u);
    EXPECT_EQ(m.off, 10u);
}

TEST(MatchFinder, RemovedPairNoLongerMatches) {
    // "ab" occurs once at 0; with n = 8 it has left the window when it
    // comes again 9 bytes later, and still matches when it comes 8 later.
    for (const uint32_t gap : {8u, 9u}) {
        Bytes in = bytes_of("ab");
        for (uint32_t i = 2; i < gap; ++i) in.push_back(static_cast<uint8_t>('0' + i));
        in.push_back('a');
        in.push_back('b');
        Finder t(in, 8, 4);
        Match m{};
        for (uint32_t p = 0; p <= gap; ++p) m = t.search();
        EXPECT_EQ(m.len, gap == 8 ? 2u : 1u) << gap;
    }
}

TEST(MatchFinder, SkippedPositionsAreEnteredToo) {
    const Bytes in = bytes_of("xabcdefgh-abcdefgh");
    Finder t(in, 0, 0);
    t.search();
    mf_skip(&t.mf, 8);  // enters "abcdefgh" at 1..8 without searching
    t.search();
    const Match m = t.search();
    EXPECT_EQ(m.len, 8u);
    EXPECT_EQ(m.off, 9u);
}

// Without a chain limit the finder finds the longest match in the window,
// the nearest among equals: compared with a brute-force search at every
// position, over small windows (so entries leave and the ring wraps many
// times), with skips mixed in.
TEST(MatchFinder, UnlimitedSearchIsTheLongestNearestMatch) {
    const struct {
        uint32_t n, f;
        Bytes in;
    } table[] = {
        {64, 16, random_bytes(3000, 1)},
        {64, 16, [] {
             Bytes b = random_bytes(3000, 2);
             for (auto& x : b) x &= 3;  // four symbols: long chains
             return b;
         }()},
        {100, 7, [] {
             Bytes b;
             const Bytes words[] = {bytes_of("alpha "), bytes_of("beta "), bytes_of("gamma "), bytes_of("al")};
             const Bytes r = random_bytes(2000, 3);
             for (uint8_t x : r) b.insert(b.end(), words[x % 4].begin(), words[x % 4].end());
             return b;
         }()},
        {300, 40, Bytes(2000, 0)},
        {256, 64, twice(twice(random_bytes(300, 4)))},
    };
    for (const auto& row : table) {
        Finder t(row.in, row.n, row.f);
        const Bytes skips = random_bytes(row.in.size(), 9);
        size_t p = 0;
        while (p < row.in.size()) {
            const uint32_t avail = static_cast<uint32_t>(std::min<size_t>(row.f, row.in.size() - p));
            const Match expect = brute_force_match(row.in.data(), p, row.n, avail);
            const Match got = t.search();
            ASSERT_EQ(got.len, expect.len) << "n " << row.n << " at " << p;
            if (got.len >= 2) {
                ASSERT_EQ(got.off, expect.off) << "n " << row.n << " at " << p;
            }
            ++p;
            if (skips[p - 1] < 40 && p + 5 < row.in.size()) {
                const uint32_t count = skips[p - 1] % 5;
                mf_skip(&t.mf, count);
                p += count;
            }
        }
    }
}

// With chain limits the result depends on the chains' order: the finder
// must give what the plain model gives, step by step.
TEST(MatchFinder, SameResultsAsThePlainModel) {
    const Bytes text = [] {
        Bytes b;
        const Bytes r = random_bytes(20000, 11);
        for (uint8_t x : r) {
            static const char* words[] = {"the ", "then ", "there ", "these ", "other ", "at ", "a "};
            const std::string w = words[x % 7];
            b.insert(b.end(), w.begin(), w.end());
        }
        return b;
    }();
    // The last rows hold the whole input in a ring of n + f positions, or
    // in a shorter one (input length + 1) when the input does not fill it.
    const uint32_t len = static_cast<uint32_t>(text.size());
    const struct {
        uint32_t n, f, limit;
    } table[] = {{64, 16, 3},          {1000, 300, 5},       {4096, 100, 1},         {50, 20, 0x10000},
                 {len - 100, 100, 4},  {len - 99, 100, 4},   {len - 98, 100, 4},     {0x100000, 0x10000, 0x10000}};
    for (const auto& row : table) {
        Finder t(text, row.n, row.f, row.limit);
        ModelFinder model(text.data(), text.size(), row.n, row.f);
        model.chain_limit = row.limit;
        const Bytes skips = random_bytes(text.size(), 3);
        for (size_t step = 0; model.cur_byte != -1; ++step) {
            if (skips[step % skips.size()] < 50) {
                const uint32_t count = skips[step % skips.size()] % 20;
                mf_skip(&t.mf, count);
                model.skip(count);
            }
            t.mf.found_len = 1;
            model.found_len = 1;
            mf_find_best(&t.mf);
            model.find_best();
            ASSERT_EQ(t.mf.found_len, model.found_len) << step;
            ASSERT_EQ(t.mf.cur_byte, model.cur_byte) << step;
            if (model.found_len >= 2) {
                ASSERT_EQ(t.mf.found_off, model.found_off) << step;
            }
            mf_advance(&t.mf);
            model.advance();
        }
    }
}

// The finder indexes its key tables by the three bytes folded into 18 bits
// instead of the 24-bit key the encoder is defined with. That is the same
// only if no two folded values share a key: checked for all of them.
TEST(MatchFinder, EveryFoldedValueHasAKeyOfItsOwn) {
    std::vector<bool> taken(1u << 24, false);
    uint32_t largest_fold = 0;
    for (uint32_t a = 0; a < 256; ++a)
        for (uint32_t b = 0; b < 256; ++b)
            for (uint32_t c = 0; c < 256; ++c) largest_fold = std::max(largest_fold, ((a * 32) ^ b) * 32 ^ c);
    EXPECT_EQ(largest_fold + 1, MF_KEY_COUNT);
    for (uint32_t x = 0; x < MF_KEY_COUNT; ++x) {
        const uint32_t key = ((x * 40799u) >> 5) & 0xFFFFFF;
        ASSERT_FALSE(taken[key]) << x;
        taken[key] = true;
    }
}

TEST(MatchFinder, SizesOutOfRange) {
    MatchFinder mf{};
    mf.window_size = 0x1000001;
    EXPECT_EQ(mf_init(&mf, InputCursor{nullptr, nullptr}), -2);
    mf_free(&mf);
    mf = MatchFinder{};
    mf.lookahead_size = 0x100001;
    EXPECT_EQ(mf_init(&mf, InputCursor{nullptr, nullptr}), -2);
    mf_free(&mf);
}

TEST(MatchFinder, EveryAllocationFailureIsReported) {
    // Six allocations; each of them failing in turn gives -3, and mf_free
    // releases what was allocated (the leak checker of the sanitizer build
    // sees the rest).
    for (long k = 0; k < 6; ++k) {
        MatchFinder mf{};
        mf.window_size = 256;
        int32_t status;
        {
            AllocFailureGuard guard({k, 1, 0});
            status = mf_init(&mf, InputCursor{nullptr, nullptr});
            EXPECT_EQ(alloc_failure_failed(), 1) << k;
        }
        EXPECT_EQ(status, -3) << k;
        mf_free(&mf);
    }
    MatchFinder mf{};
    {
        AllocFailureGuard guard({6, 1, 0});
        EXPECT_EQ(mf_init(&mf, InputCursor{nullptr, nullptr}), 0);
        EXPECT_EQ(alloc_failure_failed(), 0);
    }
    mf_free(&mf);
}

namespace {

// Whether every entry of the set holds its set-up value.
bool tables_are_clean(const MfTables& t) {
    for (uint32_t k = 0; k < MF_KEY_COUNT + MF_SPARE; ++k)
        if (t.hash_head[k] != 0 || t.hash_count[k] != 0) return false;
    for (uint32_t k = 0; k < MF_PAIR_COUNT; ++k)
        if (t.pair_head[k] != MF_NONE) return false;
    for (uint32_t k = 0; k < MF_TREE_ROOTS; ++k) {
        const MfTree& tree = t.trees[k];
        if (tree.root != 0 || tree.entered != 0 || tree.waiting != 0 || tree.searched != 0) return false;
    }
    return true;
}

}  // namespace

// One lent set for a run of finders one after another: each gives, step by
// step, the results of a finder with tables of its own, and hands the set
// back in its set-up state. Inputs grow and shrink; rings that wrap and
// rings that do not; lookaheads below 3 (keys of bytes not read yet) and
// inputs too long for the cheap clean-up; skips past the end; a finder
// released halfway.
TEST(MatchFinder, LentTablesGiveTheSameResultsAndComeBackClean) {
    const Bytes low = [] {
        Bytes b = random_bytes(6000, 11);
        for (auto& x : b) x &= 3;
        return b;
    }();
    const struct {
        uint32_t n, f;
        Bytes in;
        size_t steps;  // stop after so many steps (0: run to the end)
    } table[] = {
        {0, 0, random_bytes(3000, 12), 0},                        // the set-up sizes: no wrap, lazy index
        {0, 0, bytes_of("abcabcabcabd"), 0},                      // shorter
        {64, 16, low, 0},                                         // wraps many times
        {2041, 256, twice(random_bytes(2500, 13)), 0},            // wraps once
        {100, 1, low, 0},                                         // keys of bytes not read yet
        {50, 2, twice(random_bytes(200, 14)), 0},
        {64, 3, low, 0},
        {0, 0, Bytes(), 0},                                       // empty
        {300, 40, Bytes(2000, 0), 0},                             // one long run
        {0, 0, twice(random_bytes(40000, 15)), 0},                // too long for the cheap clean-up
        {0, 0, twice(twice(random_bytes(700, 16))), 0},
        {128, 32, low, 1000},                                     // released halfway
        {0, 0, low, 2500},
        {8, 4, bytes_of("xyzxyzxyz"), 0},
    };
    MfTables tables{};
    ASSERT_EQ(mf_tables_init(&tables), 0);
    EXPECT_TRUE(tables_are_clean(tables));
    const uint32_t limits[] = {0, 1, 3, 40, 0x10000};
    for (size_t c = 0; c < sizeof table / sizeof table[0]; ++c) {
        const auto& row = table[c];
        const InputCursor cursor{row.in.data(), row.in.data() + row.in.size()};
        MatchFinder own{};
        MatchFinder lent{};
        own.window_size = lent.window_size = row.n;
        own.lookahead_size = lent.lookahead_size = row.f;
        ASSERT_EQ(mf_init(&own, cursor), 0) << c;
        ASSERT_EQ(mf_init_with(&lent, cursor, &tables), 0) << c;
        uint32_t x = static_cast<uint32_t>(c) * 2654435761u + 1;
        for (size_t step = 0; own.cur_byte != -1 && (row.steps == 0 || step < row.steps); ++step) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            if (x % 5 == 0) {  // may run past the end
                mf_skip(&own, 1 + (x >> 8) % 20);
                mf_skip(&lent, 1 + (x >> 8) % 20);
            }
            own.chain_limit = lent.chain_limit = limits[(x >> 3) % 5];
            own.found_len = lent.found_len = 1;
            mf_find_best(&own);
            mf_find_best(&lent);
            ASSERT_EQ(lent.found_len, own.found_len) << c << " " << step;
            ASSERT_EQ(lent.found_off, own.found_off) << c << " " << step;
            ASSERT_EQ(lent.found_pos, own.found_pos) << c << " " << step;
            ASSERT_EQ(lent.cur_byte, own.cur_byte) << c << " " << step;
            ASSERT_EQ(lent.avail, own.avail) << c << " " << step;
            mf_advance(&own);
            mf_advance(&lent);
        }
        mf_free(&own);
        mf_free(&lent);
        ASSERT_TRUE(tables_are_clean(tables)) << c;
        mf_free(&lent);  // twice: the set is not touched again
    }
    mf_tables_free(&tables);
    mf_tables_free(&tables);
}

TEST(MatchFinder, LentTablesAllocationFailures) {
    // A set is four allocations; each failing in turn gives -3 and leaves
    // nothing allocated. A finder with a lent set makes three of its own.
    for (long k = 0; k < 4; ++k) {
        MfTables tables{};
        AllocFailureGuard guard({k, 1, 0});
        EXPECT_EQ(mf_tables_init(&tables), -3) << k;
        EXPECT_EQ(tables.hash_head, nullptr);
        EXPECT_EQ(tables.trees, nullptr);
    }
    MfTables tables{};
    ASSERT_EQ(mf_tables_init(&tables), 0);
    for (long k = 0; k < 3; ++k) {
        MatchFinder mf{};
        mf.window_size = 256;
        {
            AllocFailureGuard guard({k, 1, 0});
            EXPECT_EQ(mf_init_with(&mf, InputCursor{nullptr, nullptr}, &tables), -3) << k;
        }
        mf_free(&mf);
        EXPECT_TRUE(tables_are_clean(tables)) << k;
    }
    mf_tables_free(&tables);
}
