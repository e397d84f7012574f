// The match finder's search index (the trees with their chain ranks) must
// not change a single result: searched step by step against the plain
// model with every limit and knob varied, and the whole encoder (stream,
// status, start offset and progress calls) against the model's parse, over
// inputs chosen to stress the index: few distinct contexts, long runs,
// short periods, colliding keys, window and lookahead edges, prefixes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "delta/delta_encode.h"
#include "delta/match_finder.h"
#include "tests/delta/reference_model.h"
#include "tests/support/fail_alloc.h"
#include "tests/support/files.h"

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes r;
    for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}

// Words of a small vocabulary (many of them sharing their first letters),
// drawn at random: long chains, many near matches.
Bytes small_vocabulary(size_t n, uint32_t seed) {
    static const char* const words[] = {"the ", "then ", "there ", "these ", "theme ", "other ", "at ", "a ",
                                        "an ", "and ", "ant ", "anthem ", "tent ", "ten ", "net "};
    return vocabulary_text(n, seed, words);
}

// Runs of one byte of random lengths (up to `longest`) over few byte values.
Bytes runs(size_t n, size_t longest, uint32_t seed) {
    const Bytes r = random_bytes(n, seed);
    Bytes b;
    for (size_t i = 0; b.size() < n; i += 2) b.insert(b.end(), 1 + r[i % n] * longest / 256, r[(i + 1) % n] & 3);
    b.resize(n);
    return b;
}

Bytes periodic(size_t n, const std::string& period, size_t flips, uint32_t seed) {
    Bytes b;
    while (b.size() < n) b.insert(b.end(), period.begin(), period.end());
    b.resize(n);
    const Bytes r = random_bytes(2 * flips + 2, seed);
    for (size_t i = 0; i < flips; ++i) b[(r[2 * i] * 256u + r[2 * i + 1]) % n] ^= 1;
    return b;
}

// Three-byte groups that all fold to the same key: one chain of many
// different contexts.
Bytes colliding(size_t n, uint32_t seed) {
    std::vector<Bytes> groups;
    for (uint32_t a = 0; a < 256 && groups.size() < 24; ++a) {
        for (uint32_t b = 0; b < 256 && groups.size() < 24; ++b) {
            const uint32_t c = (0x1234 ^ (a * 1024) ^ (b * 32)) & 0x3FFFF;
            if (c < 256) groups.push_back({uint8_t(a), uint8_t(b), uint8_t(c)});
        }
    }
    const Bytes r = random_bytes(n, seed);
    Bytes out;
    for (size_t i = 0; out.size() < n; ++i) {
        const Bytes& g = groups[r[i % n] % groups.size()];
        out.insert(out.end(), g.begin(), g.begin() + 1 + r[(i + 7) % n] % 3);
    }
    out.resize(n);
    return out;
}

// Like an executable: stretches of zeros of many lengths, each followed by
// a few other bytes.
Bytes zero_stretches(size_t n, uint32_t seed) {
    const Bytes r = random_bytes(n, seed);
    Bytes b;
    for (size_t i = 0; b.size() < n; i += 3) {
        b.insert(b.end(), 20 + (r[i % n] * 7 + r[(i + 1) % n]) % 900, 0);
        b.insert(b.end(), r.begin() + i % (n - 8), r.begin() + i % (n - 8) + 1 + r[(i + 2) % n] % 6);
    }
    b.resize(n);
    return b;
}

// Runs of a few byte values (zeros, 0xFF, spaces, letters) of lengths from
// 3 to beyond the tree's key length, each followed by one of a few tails,
// so that runs of one byte end in the same bytes at many run lengths: the
// run keys' positions at every level, and levels that share their tails.
Bytes run_tails(size_t n, uint32_t seed) {
    static const uint8_t values[] = {0x00, 0xFF, 0x20, 'a'};
    static const char* const tails[] = {"usr/include/", "\x01\x02\x03", "b", "a\x00a", "\xFE\xFF"};
    const Bytes r = random_bytes(n, seed);
    Bytes b;
    for (size_t i = 0; b.size() < n; i += 3) {
        const uint8_t v = values[r[i % n] % 4];
        const size_t len = 3 + (r[(i + 1) % n] * 3 + r[(i + 2) % n]) % 700;
        b.insert(b.end(), len, v);
        const char* t = tails[(r[(i + 1) % n] ^ r[(i + 2) % n]) % 5];
        b.insert(b.end(), t, t + strlen(t));
    }
    b.resize(n);
    return b;
}

// Old data, a stretch of random bytes, and the old data again with a few
// changes: the shape of a patch.
Bytes patch_shaped(const Bytes& old_data, size_t step, uint32_t seed) {
    Bytes next = old_data;
    for (size_t i = step / 2; i < next.size(); i += step) next[i] ^= 0x20;
    return cat({old_data, random_bytes(512, seed), next});
}

struct Knobs {
    uint32_t key_len;      // 0: the set-up value
    uint32_t depth_limit;  // 0: the set-up value
};

// Drives the product finder and the model with the same steps: searches
// with varying limits, stop lengths and lengths to beat, and skips, and
// compares every result.
::testing::AssertionResult same_steps(const Bytes& in, uint32_t n, uint32_t f, Knobs knobs, uint32_t seed) {
    MatchFinder mf{};
    mf.window_size = n;
    mf.lookahead_size = f;
    if (mf_init(&mf, InputCursor{in.data(), in.data() + in.size()}) != 0) {
        mf_free(&mf);
        return ::testing::AssertionFailure() << "set-up failed";
    }
    if (knobs.key_len != 0) mf.tree_key_len = knobs.key_len;
    if (knobs.depth_limit != 0) mf.tree_depth_limit = knobs.depth_limit;
    ModelFinder model(in.data(), in.size(), n, f);

    static const uint32_t limits[] = {0x10000, 0x10000, 0x4000, 0, 1, 2, 3, 17};
    const Bytes r = random_bytes(4096, seed);
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    for (size_t step = 0; model.cur_byte != -1; ++step) {
        const uint8_t a = r[step % r.size()], b = r[(step * 7 + 3) % r.size()];
        if (a < 40) {
            const uint32_t count = 1 + b % (a < 8 ? 40 : 6);
            mf_skip(&mf, count);
            model.skip(count);
        }
        mf.chain_limit = model.chain_limit = limits[b % 8];
        mf.stop_len = model.stop_len = b < 16 ? 4 + b : f;
        mf.found_len = model.found_len = a % 16 == 0 ? 2 + b % 5 : 1;
        mf_find_best(&mf);
        model.find_best();
        if (mf.found_len != model.found_len || mf.found_off != model.found_off || mf.found_pos != model.found_pos ||
            mf.cur_byte != model.cur_byte || mf.avail != model.avail) {
            result = ::testing::AssertionFailure()
                     << "step " << step << ": found " << mf.found_len << "/" << mf.found_off << ", model "
                     << model.found_len << "/" << model.found_off;
            break;
        }
        mf_advance(&mf);
        model.advance();
    }
    mf_free(&mf);
    return result;
}

TEST(SearchIndex, SameStepsAsThePlainModel) {
    const Bytes vocab = small_vocabulary(12000, 1);
    const struct {
        const char* name;
        Bytes in;
        uint32_t n, f;
    } inputs[] = {
        {"small vocabulary, wrapping window", vocab, 300, 64},
        {"small vocabulary, whole input", vocab, 0x4000, 0x1000},
        {"small vocabulary, short lookahead", vocab, 2000, 7},
        {"runs", runs(8000, 300, 2), 1000, 200},
        {"runs longer than the lookahead", runs(6000, 2000, 3), 4096, 100},
        {"period 2", periodic(5000, "ab", 20, 4), 512, 64},
        {"period 3", periodic(5000, "abc", 20, 5), 700, 128},
        {"random", random_bytes(6000, 6), 1024, 64},
        {"few byte values", [] {
             Bytes b = random_bytes(6000, 7);
             for (auto& x : b) x &= 3;
             return b;
         }(),
         256, 32},
        {"colliding keys", colliding(8000, 8), 3000, 64},
        {"patch shaped", patch_shaped(vocab, 50, 9), 0x8000, 0x1000},
        {"zero stretches", zero_stretches(30000, 10), 0x8000, 0x2000},
        {"run tails", run_tails(30000, 11), 0x8000, 0x2000},
        {"run tails, wrapping window", run_tails(20000, 12), 3000, 600},
        {"window of 5", vocab, 5, 3},
        {"lookahead of 2", vocab, 97, 2},
        {"lookahead of 1", vocab, 97, 1},
    };
    const Knobs knobs[] = {{0, 0}, {3, 0}, {4, 0}, {9, 0}, {0, 1}, {5, 3}};
    for (const auto& in : inputs) {
        for (const Knobs& k : knobs) {
            EXPECT_TRUE(same_steps(in.in, in.n, in.f, k, in.n)) << in.name << ", key " << k.key_len << ", depth "
                                                                << k.depth_limit;
        }
    }
}

// Where the whole input fits the window, skipped positions wait until a
// search under their key comes (up to MF_WAITING_MAX of them, then all
// enter; not under keys searched in the last wait_recent steps): long skips through runs of zeros and a small vocabulary, with
// trees given up on the way, must leave every search as the model's.
TEST(SearchIndex, SkippedPositionsThatWaitGiveTheSameResults) {
    const Bytes in = cat({zero_stretches(20000, 21), small_vocabulary(20000, 22), Bytes(3000, 0)});
    for (const uint32_t n : {uint32_t(in.size()), 0x1000000u, 5000u})
        for (const uint32_t recent : {0u, 16u, 0x10000u})
        for (const Knobs k : {Knobs{0, 0}, Knobs{4, 2}}) {
            MatchFinder mf{};
            mf.window_size = n;
            mf.lookahead_size = 0x1000;
            ASSERT_EQ(mf_init(&mf, InputCursor{in.data(), in.data() + in.size()}), 0);
            EXPECT_EQ(mf.lazy_index, n >= in.size()) << n;
            if (k.key_len != 0) mf.tree_key_len = k.key_len;
            if (k.depth_limit != 0) mf.tree_depth_limit = k.depth_limit;
            mf.wait_recent = recent;
            ModelFinder model(in.data(), in.size(), n, 0x1000);
            const Bytes r = random_bytes(4096, 23);
            for (size_t step = 0; model.cur_byte != -1; ++step) {
                const uint8_t a = r[step % r.size()];
                if (a < 60) {
                    const uint32_t count = 1 + a * 5;  // up to 296 positions
                    mf_skip(&mf, count);
                    model.skip(count);
                }
                mf.found_len = model.found_len = 1;
                mf.chain_limit = model.chain_limit = a % 2 == 0 ? 0x10000 : 3;
                mf_find_best(&mf);
                model.find_best();
                ASSERT_EQ(mf.found_len, model.found_len) << n << " step " << step;
                ASSERT_EQ(mf.found_pos, model.found_pos) << n << " step " << step;
                ASSERT_EQ(mf.found_off, model.found_off) << n << " step " << step;
                mf_advance(&mf);
                model.advance();
            }
            mf_free(&mf);
        }
}

// The steps of run_beside_model.
template <typename Plan>
void run_steps(MatchFinder* mf, ModelFinder* model, const char* name, Plan plan) {
    for (size_t step = 0; model->cur_byte != -1; ++step) {
        uint32_t skip = 0;
        uint32_t limit = 0;
        plan(step, &skip, &limit);
        if (skip > 0) {
            mf_skip(mf, skip);
            model->skip(skip);
        }
        mf->found_len = model->found_len = 1;
        mf->chain_limit = model->chain_limit = limit;
        mf_find_best(mf);
        model->find_best();
        ASSERT_EQ(mf->found_len, model->found_len) << name << " step " << step;
        ASSERT_EQ(mf->found_pos, model->found_pos) << name << " step " << step;
        mf_advance(mf);
        model->advance();
    }
}

// Drives the finder and the plain model through the same steps until the
// input ends, with allocations failing as `failures` says: at each step
// `plan` gives a count to skip first (0: none) and the chain limit of the
// search; every search must find what the model finds. Returns how many
// allocations failed.
template <typename Plan>
long run_beside_model(MatchFinder* mf, ModelFinder* model, const char* name, AllocFailurePlan failures, Plan plan) {
    AllocFailureGuard guard(failures);
    run_steps(mf, model, name, plan);
    return alloc_failure_failed();
}

// In a ring that never wraps, the walks under keys whose tree was given up
// read the positions from a list (up to MF_LISTS_MAX keys; the others, and
// every key once a list cannot be made or grown, walk the chain): the same
// results in every case. Depth limits of 1 and 2 give up many trees.
TEST(SearchIndex, ListsOfGivenUpKeysGiveTheSameResults) {
    const Bytes in = cat({zero_stretches(12000, 50), small_vocabulary(12000, 51), runs(6000, 400, 52)});
    const struct {
        const char* name;
        uint32_t depth_limit;
        AllocFailurePlan plan;  // armed behind the set-up: the index's three tables come first
        bool fails;
    } rows[] = {
        {"lists", 1, {0, 0, 0}, false},
        {"lists, depth 2", 2, {0, 0, 0}, false},
        {"no lists", 1, {3, -1, 0}, true},
        {"a list cannot grow", 1, {6, -1, 0}, true},
    };
    for (const auto& row : rows) {
        MatchFinder mf{};
        mf.window_size = 0x10000;
        mf.lookahead_size = 0x1000;
        ASSERT_EQ(mf_init(&mf, InputCursor{in.data(), in.data() + in.size()}), 0);
        mf.tree_depth_limit = row.depth_limit;
        ModelFinder model(in.data(), in.size(), 0x10000, 0x1000);
        const Bytes r = random_bytes(4096, 53);
        const long failed = run_beside_model(&mf, &model, row.name, row.plan, [&r](size_t step, uint32_t* skip, uint32_t* limit) {
            const uint8_t a = r[step % r.size()];
            *skip = a < 50 ? 1 + a * 3 : 0;
            *limit = a % 3 == 0 ? 7 : 0x10000;
        });
        EXPECT_EQ(failed > 0, row.fails) << row.name;
        if (!row.fails) {
            EXPECT_EQ(mf.list_count, MF_LISTS_MAX) << row.name;
        }
        mf_free(&mf);
    }
}

// Long skips put their positions off and enter them at the end on the
// caller's thread and up to three helpers, each for its share of the keys:
// the same results with any number of helpers, with trees given up on the
// way (depth limit 2), with waiting positions, and when the list of put-off
// positions cannot be made (at once) or grown (behind 4096 positions).
TEST(SearchIndex, LongSkipsOnSeveralThreadsGiveTheSameResults) {
    const Bytes in = cat({zero_stretches(20000, 60), small_vocabulary(30000, 61), Bytes(7000, 0),
                          small_vocabulary(6000, 62)});
    const struct {
        const char* name;
        uint32_t helpers, depth_limit;
        AllocFailurePlan plan;  // armed behind the set-up: the index's three tables come first
        bool fails;
    } rows[] = {
        {"no helpers", 0, 0, {0, 0, 0}, false},
        {"one helper", 1, 0, {0, 0, 0}, false},
        {"three helpers", 3, 0, {0, 0, 0}, false},
        {"three helpers, depth 2", 3, 2, {0, 0, 0}, false},
        {"the list cannot be made", 3, 0, {3, -1, 0}, true},
        {"the list cannot grow", 3, 0, {4, -1, 0}, true},
    };
    for (const auto& row : rows) {
        MatchFinder mf{};
        mf.window_size = uint32_t(in.size());
        mf.lookahead_size = 0x1000;
        ASSERT_EQ(mf_init(&mf, InputCursor{in.data(), in.data() + in.size()}), 0);
        mf.helper_threads = row.helpers;
        mf.split_min = 20;
        if (row.depth_limit != 0) mf.tree_depth_limit = row.depth_limit;
        ModelFinder model(in.data(), in.size(), uint32_t(in.size()), 0x1000);
        const Bytes r = random_bytes(4096, 63);
        const long failed = run_beside_model(&mf, &model, row.name, row.plan, [&r](size_t step, uint32_t* skip, uint32_t* limit) {
            const uint8_t a = r[step % r.size()];
            *skip = step == 700 ? 6000 : a < 60 ? 1 + a * 7 : 0;  // up to 414, once 6000
            *limit = a % 2 == 0 ? 0x10000 : 5;
        });
        EXPECT_EQ(failed > 0, row.fails) << row.name;
        EXPECT_EQ(mf.helpers != nullptr, row.helpers > 0) << row.name;
        mf_free(&mf);
    }
}

TEST(SearchIndex, TreesAreUsedAndGivenUp) {
    // The index is built at the first step; with a depth limit of 1 trees
    // are given up, and the results stay the same (above).
    const Bytes in = small_vocabulary(4000, 10);
    for (const uint32_t depth_limit : {0u, 1u}) {
        MatchFinder mf{};
        mf.window_size = 4096;
        mf.lookahead_size = 100;
        ASSERT_EQ(mf_init(&mf, InputCursor{in.data(), in.data() + in.size()}), 0);
        EXPECT_EQ(mf.tree_key_len, 100u);  // at most the lookahead
        if (depth_limit != 0) mf.tree_depth_limit = depth_limit;
        for (int i = 0; i < 2000; ++i) {
            mf.found_len = 1;
            mf_find_best(&mf);
            mf_advance(&mf);
        }
        ASSERT_NE(mf.trees, nullptr);
        size_t in_use = 0, given_up = 0;
        for (uint32_t x = 0; x < MF_TREE_ROOTS; ++x) {
            in_use += mf.trees[x].root != 0 && mf.trees[x].root != MF_NONE;
            given_up += mf.trees[x].root == MF_NONE;
        }
        if (depth_limit == 0) {
            EXPECT_GT(in_use, 10u);
            EXPECT_EQ(given_up, 0u);
        } else {
            EXPECT_GT(given_up, 10u);
        }
        mf_free(&mf);
    }
}

struct Call {
    uint32_t read, written;
    int32_t kind;
    bool operator==(const Call& o) const { return read == o.read && written == o.written && kind == o.kind; }
};

void record(uint32_t read, uint32_t written, int32_t kind, void* user) {
    static_cast<std::vector<Call>*>(user)->push_back({read, written, kind});
}

// The progress calls of an encoding, from the model's parse: the encoder's
// loop with its counts of positions read and bytes written.
std::vector<Call> model_progress(const Bytes& in, uint32_t prefix_len) {
    const uint32_t n = in.size() >= 256 && in.size() < 0x1000000 ? uint32_t(in.size()) : 0x1000000;
    ModelFinder mf(in.data(), in.size(), n, 0x100000);
    ModelWriter w;
    std::vector<Call> calls{{0, 0, -1}};
    uint32_t cur_len = 0, cur_off = 0, remaining = 0, last_off = 1, read = 0, written = 0;
    uint64_t mark = 0;
    size_t cur_input = 0;
    auto find_next = [&](uint32_t this_len, uint32_t skip) {
        if (skip > 0) {
            mf.skip(this_len - skip);
            read += this_len - skip + 1;
        } else {
            read += this_len;
        }
        mf.found_len = 1;
        mf.find_best();
        cur_len = mf.found_len;
        cur_off = mf.found_off;
        mf.advance();
        remaining = mf.cur_byte == -1 ? 0 : mf.avail + 1;
        if (mf.cur_byte == -1) cur_len = 0;
        cur_input = size_t(mf.next - in.data()) - remaining;
        if (read > mark) {
            calls.push_back({read, written, 3});
            mark += 1024;
        }
    };
    auto cost = [&](uint32_t len, uint32_t off) -> long {
        if (len < 2 || (len == 2 && off > 1280)) return -1;
        long bits = off == last_off ? 3 : 10;
        if (off != last_off) {
            for (uint32_t x = (off - 1) >> 7; x; x >>= 2) bits += 3;
        }
        bits += 2;
        uint32_t m = len - 2 - (off > 1280);
        if (m <= 2) return bits;
        m -= 3;
        do {
            bits += 2;
            m >>= 1;
        } while (m);
        return bits;
    };
    bool emitting = prefix_len == 0;
    uint32_t pending = 0;
    size_t run_start = 0;
    mf.chain_limit = 0x10000;
    mf.stop_len = 0x100000;
    find_next(0, 0);
    while (remaining > 0) {
        written = uint32_t(w.out.size());
        const uint32_t m_len = cur_len, m_off = cur_off;
        if (pending == 0) run_start = cur_input;
        if (m_len < 2 || (m_len == 2 && m_off > 1280)) {
            ++pending;
            mf.chain_limit = 0x10000;
            find_next(1, 0);
            continue;
        }
        uint32_t ahead = 0;
        bool overtaken = false;
        if (m_len < 0x8000 && m_off != last_off) {
            const long cost1 = cost(m_len, m_off);
            const uint32_t max_ahead = std::min<uint32_t>(2, m_len - 1);
            while (ahead < max_ahead && remaining > m_len) {
                mf.chain_limit = m_len >= 0x2000 ? 0x4000 : 0x10000;
                find_next(1, 0);
                ++ahead;
                const long cost2 = cost(cur_len, cur_off);
                if (cur_len >= 2 && cost2 >= 0 && cost1 + 5 * (long(ahead) + long(cur_len) - long(m_len)) > cost2 + 9 * long(ahead)) {
                    overtaken = true;
                    break;
                }
            }
        }
        if (overtaken) {
            pending += ahead;
            continue;
        }
        if (!emitting && run_start > prefix_len) emitting = true;
        if (emitting) {
            for (uint32_t i = 0; i < pending; ++i) w.literal(in[run_start + i]);
            const uint32_t code = m_len - 1 - (m_off > 1280);
            if (m_off == last_off) {
                w.match_last(code);
            } else {
                w.match_new(m_off, code);
            }
            last_off = m_off;
        }
        pending = 0;
        mf.chain_limit = 0x10000;
        find_next(m_len, ahead + 1);
    }
    if (!emitting && in.size() > prefix_len) return calls;  // refused: no closing call
    if (emitting) {
        for (uint32_t i = 0; i < pending; ++i) w.literal(in[run_start + i]);
    }
    w.end();
    calls.push_back({read, uint32_t(w.out.size()), 4});
    return calls;
}

struct Case {
    const char* name;
    Bytes in;
    uint32_t prefix_len;
};

::testing::AssertionResult same_encoding(const Case& c) {
    Bytes out(delta_max_encoded_len(uint32_t(c.in.size())) + 16, 0);
    std::vector<Call> calls;
    ProgressHandler progress{record, &calls};
    uint32_t out_len = 0, start = 0xDEADBEEF;
    const int32_t status = delta_encode(c.in.data(), uint32_t(c.in.size()), out.data(), &out_len, c.prefix_len, &start,
                                        &progress);
    const ModelStream m = model_encode(c.in, c.prefix_len);
    if (status != m.status) return ::testing::AssertionFailure() << "status " << status << " vs " << m.status;
    out.resize(status == 0 ? out_len : 0);
    if (out != m.stream) return ::testing::AssertionFailure() << "stream " << out.size() << " vs " << m.stream.size();
    const uint32_t expect_start = m.start_offset != 0xFFFFFFFF ? m.start_offset : 0xDEADBEEF;
    if (start != expect_start) return ::testing::AssertionFailure() << "start offset " << start << " vs " << expect_start;
    if (!(calls == model_progress(c.in, c.prefix_len))) return ::testing::AssertionFailure() << "progress calls";
    return ::testing::AssertionSuccess();
}

std::vector<Case> encoder_cases() {
    const Bytes vocab = small_vocabulary(60000, 20);
    const Bytes text_old = small_vocabulary(30000, 21);
    std::vector<Case> cases = {
        {"255 bytes", small_vocabulary(255, 22), 0},
        {"256 bytes", small_vocabulary(256, 23), 0},
        {"255 bytes, prefix", periodic(255, "xyz", 3, 24), 100},
        {"small vocabulary", vocab, 0},
        {"small vocabulary, prefix", vocab, 20000},
        {"runs", runs(50000, 3000, 25), 0},
        {"period 2", periodic(40000, "ab", 30, 26), 0},
        {"period 3", periodic(40000, "abc", 30, 27), 0},
        {"random", random_bytes(40000, 28), 0},
        {"colliding keys", colliding(40000, 29), 0},
        {"zero stretches", zero_stretches(60000, 38), 0},
        {"run tails, prefix", patch_shaped(run_tails(30000, 39), 500, 40), 30000},
        {"patch shaped", patch_shaped(text_old, 40, 30), uint32_t(text_old.size())},
        {"patch shaped, runs", patch_shaped(runs(20000, 500, 31), 300, 32), 20000},
        {"matches of 8192 bytes and more", cat({random_bytes(9000, 33), vocab, random_bytes(9000, 33), vocab}), 0},
    };
#if !defined(LZPATCH_SANITIZED)
    // Around the lookahead (1 MiB): fewer bytes than it from the start, or
    // only at the end; matches as long as the lookahead. And a longer
    // patch-shaped input.
    const Bytes big = periodic(0x100000 + 300, "abcdefg", 40, 34);
    cases.push_back({"period 7, lookahead - 1", Bytes(big.begin(), big.begin() + 0xFFFFF), 0});
    cases.push_back({"period 7, lookahead + 300", big, 0});
    Bytes blocks = random_bytes(0x30000, 35);
    while (blocks.size() < 0x100000 + 5000) blocks.insert(blocks.end(), blocks.begin(), blocks.begin() + 0x30000);
    blocks.resize(0x100000 + 5000);
    for (size_t i = 0x50000; i < blocks.size(); i += 0x41234) blocks[i] ^= 0x80;
    cases.push_back({"a block again and again, lookahead + 5000", blocks, 0});
    const Bytes old_data = small_vocabulary(150000, 36);
    cases.push_back({"patch shaped, 300 KiB", patch_shaped(old_data, 97, 37), uint32_t(old_data.size())});
#endif
    return cases;
}

TEST(SearchIndex, SameEncodingAsThePlainModel) {
    for (const Case& c : encoder_cases()) EXPECT_TRUE(same_encoding(c)) << c.name;
}

TEST(SearchIndex, SameEncodingWithoutTheIndex) {
    // The index is allocated at the first step; when that fails the finder
    // walks the chains, with the same stream.
    const Case cases[] = {{"small vocabulary", small_vocabulary(30000, 40), 0},
                          {"patch shaped", patch_shaped(small_vocabulary(10000, 41), 30, 42), 10000}};
    for (const Case& c : cases) {
        Bytes plain(delta_max_encoded_len(uint32_t(c.in.size())), 0), fast = plain;
        uint32_t plain_len = 0, fast_len = 0;
        int32_t status;
        {
            AllocFailureGuard guard({6, -1, 0});  // the match finder's six tables succeed, nothing after
            status = delta_encode(c.in.data(), uint32_t(c.in.size()), plain.data(), &plain_len, c.prefix_len, nullptr,
                                  nullptr);
            EXPECT_GT(alloc_failure_failed(), 0) << c.name;
        }
        ASSERT_EQ(status, 0) << c.name;
        ASSERT_EQ(delta_encode(c.in.data(), uint32_t(c.in.size()), fast.data(), &fast_len, c.prefix_len, nullptr,
                               nullptr),
                  0);
        EXPECT_EQ(plain_len, fast_len) << c.name;
        EXPECT_TRUE(plain == fast) << c.name;
    }
}

}  // namespace
