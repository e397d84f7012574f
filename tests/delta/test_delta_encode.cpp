#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "delta/delta_decode.h"
#include "delta/delta_encode.h"
#include "delta/match_finder.h"
#include "common/pad.h"
#include "tests/delta/reference_model.h"
#include "tests/support/fail_alloc.h"
#include "tests/support/files.h"

namespace {

struct Call {
    uint32_t read, written;
    int32_t kind;
    bool operator==(const Call& o) const { return read == o.read && written == o.written && kind == o.kind; }
};

std::ostream& operator<<(std::ostream& os, const Call& c) {
    return os << "(" << c.read << ", " << c.written << ", " << c.kind << ")";
}

void record(uint32_t read, uint32_t written, int32_t kind, void* user) {
    static_cast<std::vector<Call>*>(user)->push_back({read, written, kind});
}

struct Encoded {
    int32_t status = 0;
    Bytes stream;
    uint32_t start_offset = 0xDEADBEEF;
    std::vector<Call> calls;
};

Encoded encode(const Bytes& in, uint32_t prefix_len = 0) {
    Encoded r;
    r.stream.assign(delta_max_encoded_len(static_cast<uint32_t>(in.size())) + 16, 0);
    ProgressHandler progress{record, &r.calls};
    uint32_t out_len = 0xFFFFFFFF;
    r.status = delta_encode(in.data(), static_cast<uint32_t>(in.size()), r.stream.data(), &out_len, prefix_len,
                            &r.start_offset, &progress);
    r.stream.resize(r.status == 0 ? out_len : 0);
    return r;
}

Bytes repeat(const std::string& s, size_t times) {
    std::string r;
    for (size_t i = 0; i < times; ++i) r += s;
    return bytes_of(r);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes r;
    for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}

// Text-like bytes: words of a made-up vocabulary of 2000 words drawn with a
// Zipf-like skew, separated by spaces and some punctuation.
Bytes text(size_t n, uint32_t seed) {
    const Bytes r = random_bytes(20000, seed);
    std::vector<std::string> vocab;
    size_t k = 0;
    for (int w = 0; w < 2000; ++w) {
        std::string word;
        for (size_t len = 2 + r[k++] % 9; len > 0; --len) word += char('a' + r[k++] % 26);
        vocab.push_back(word);
    }
    Bytes b;
    uint32_t x = seed * 2654435761u + 1;
    while (b.size() < n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const double u = (x >> 8) / double(1 << 24);
        const std::string& word = vocab[size_t(std::pow(2000.0, u)) - 1];
        b.insert(b.end(), word.begin(), word.end());
        const uint32_t sep = (x >> 3) % 32;
        b.push_back(sep == 0 ? '\n' : sep == 1 ? ',' : sep == 2 ? '.' : ' ');
    }
    b.resize(n);
    return b;
}

// `base` with every `step`-th byte changed, a few blocks inserted and
// deleted: the new version of an old file.
Bytes edited(const Bytes& base, size_t step, uint32_t seed) {
    Bytes b = base;
    for (size_t i = step / 2; i < b.size(); i += step) b[i] ^= 0x5A;
    const Bytes r = random_bytes(4, seed);
    for (int i = 0; i < 4 && b.size() > 5000; ++i) {
        const size_t at = (r[i] * b.size()) / 256;
        if (i % 2 == 0) {
            const Bytes block = random_bytes(300 + 100 * i, seed + i);
            b.insert(b.begin() + at, block.begin(), block.end());
        } else {
            b.erase(b.begin() + at, b.begin() + std::min(b.size(), at + 700));
        }
    }
    return b;
}

// A block, then `gap` other bytes, then the block again: matches at
// distance block + gap.
Bytes repeated_block(size_t block, size_t gap, uint32_t seed) {
    const Bytes b = random_bytes(block, seed);
    return cat({b, random_bytes(gap, seed + 1), b});
}

// Decodes `stream` over the first prefix_len + start_offset bytes of `in`
// (preloaded) with the capacity in.size(); the result must be `in`.
::testing::AssertionResult decodes_to(const Bytes& stream, const Bytes& in, uint32_t prefix_len,
                                      uint32_t start_offset) {
    const uint64_t front = uint64_t(prefix_len) + start_offset;
    if (front > in.size()) return ::testing::AssertionFailure() << "start beyond the input";
    Bytes dst(in.size(), 0);
    std::copy(in.begin(), in.begin() + front, dst.begin());
    uint32_t len = uint32_t(dst.size());
    const int32_t status = delta_decode(stream.data(), uint32_t(stream.size()), dst.data(), &len, prefix_len,
                                        start_offset);
    if (status != 0) return ::testing::AssertionFailure() << "status " << status;
    if (len != in.size() - front) return ::testing::AssertionFailure() << "length " << len;
    if (dst != in) return ::testing::AssertionFailure() << "different bytes";
    return ::testing::AssertionSuccess();
}

// Bytes in use by the C allocator (0 in the sanitizer build, whose leak
// checker covers the same ground).
size_t heap_in_use() {
#if defined(_WIN32)
    return 0;  // no mallinfo2 there
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

}  // namespace

TEST(DeltaEncode, ExactStreams) {
    const struct {
        const char* name;
        Bytes in;
        Bytes stream;
    } table[] = {
        {"empty", {}, {0x09, 0x24, 0x92, 0x49, 0x2A, 0xFF}},
        {"a", bytes_of("a"), {0x84, 0x61, 0x92, 0x49, 0x24, 0x95, 0xFF}},
        {"aaaa", bytes_of("aaaa"), {0x98, 0x61, 0x24, 0x92, 0x49, 0x24, 0xA8, 0xFF}},
        {"abc x4", repeat("abc", 4), {0xED, 0x61, 0x62, 0x63, 0x05, 0x21, 0x24, 0x92, 0x49, 0x25, 0x40, 0xFF}},
        {"5000 zeros", Bytes(5000, 0), {0x90, 0x00, 0x2A, 0x00, 0x84, 0x24, 0x92, 0x49, 0x24, 0xA8, 0xFF}},
    };
    for (const auto& row : table) {
        const Encoded r = encode(row.in);
        EXPECT_EQ(r.status, 0) << row.name;
        EXPECT_EQ(r.stream, row.stream) << row.name;
        EXPECT_EQ(r.start_offset, 0xDEADBEEFu) << row.name;  // no prefix: not written
        EXPECT_TRUE(decodes_to(row.stream, row.in, 0, 0)) << row.name;
    }
}

TEST(DeltaEncode, ProgressCalls) {
    EXPECT_EQ(encode({}).calls, (std::vector<Call>{{0, 0, -1}, {0, 6, 4}}));
    EXPECT_EQ(encode(Bytes(5000, 0)).calls, (std::vector<Call>{{0, 0, -1}, {1, 0, 3}, {5000, 0, 3}, {5000, 11, 4}}));
}

struct Case {
    const char* name;
    Bytes in;
    uint32_t prefix_len;
};

std::vector<Case> round_trip_cases() {
    const Bytes old_text = text(150000, 21);
    const Bytes old_random = random_bytes(150000, 22);
    std::vector<Case> cases = {
        {"empty", {}, 0},
        {"one byte", {0x42}, 0},
        {"two bytes", bytes_of("zz"), 0},
        {"255 bytes", random_bytes(255, 1), 0},
        {"256 bytes", text(256, 2), 0},
        {"text", text(100000, 3), 0},
        {"zeros", Bytes(70000, 0), 0},
        {"random", random_bytes(100000, 4), 0},
        {"block at 1280", repeated_block(640, 640, 5), 0},
        {"block at 1281", repeated_block(640, 641, 6), 0},
        {"pairs at 1280 and 1281", cat({repeated_block(2, 1278, 7), repeated_block(2, 1279, 8)}), 0},
        {"short period", repeat("abcdefg", 5000), 0},
        {"long match", cat({random_bytes(40000, 9), Bytes(40000, 0), random_bytes(40000, 9)}), 0},
        {"edited text", cat({old_text, edited(old_text, 100, 23)}), 0},
        {"edited text, prefix", cat({old_text, edited(old_text, 100, 23)}), uint32_t(old_text.size())},
        {"edited random, prefix", cat({old_random, edited(old_random, 50, 24)}), uint32_t(old_random.size())},
        {"text, prefix 1", text(5000, 10), 1},
        {"zeros and text behind a random prefix", cat({random_bytes(3000, 11), Bytes(3000, 0), text(3000, 12)}),
         3000},
        {"random, half prefix", random_bytes(50000, 12), 25000},
    };
#if !defined(LZPATCH_SANITIZED)
    // A few MiB: binary-like blocks seen again with edits, far apart.
    const Bytes mib = random_bytes(1 << 20, 13);
    const Bytes big = cat({mib, text(1 << 18, 14), Bytes(1 << 18, 0), edited(mib, 64, 15), edited(mib, 1000, 16)});
    cases.push_back({"3.5 MiB", big, 0});
    cases.push_back({"3.5 MiB, 1 MiB prefix", big, 1 << 20});
#endif
    return cases;
}

TEST(DeltaEncode, RoundTrips) {
    for (const Case& c : round_trip_cases()) {
        const Encoded r = encode(c.in, c.prefix_len);
        ASSERT_EQ(r.status, 0) << c.name;
        EXPECT_LE(r.stream.size(), delta_max_encoded_len(uint32_t(c.in.size()))) << c.name;
        const uint32_t start = c.prefix_len > 0 ? r.start_offset : 0;
        if (c.prefix_len > 0) {
            EXPECT_GE(start, 1u) << c.name;
        }
        EXPECT_TRUE(decodes_to(r.stream, c.in, c.prefix_len, start)) << c.name;
        ASSERT_FALSE(r.calls.empty());
        EXPECT_EQ(r.calls.back(), (Call{uint32_t(c.in.size()), uint32_t(r.stream.size()), 4})) << c.name;
    }
}

TEST(DeltaEncode, SameStreamAsThePlainModel) {
    std::vector<Case> cases = round_trip_cases();
    cases.push_back({"all prefix", text(1000, 30), 1000});
    cases.push_back({"nothing behind the prefix", bytes_of("0123456789abcdefgh"), 10});
    for (const Case& c : cases) {
        const Encoded r = encode(c.in, c.prefix_len);
        const ModelStream m = model_encode(c.in, c.prefix_len);
        ASSERT_EQ(r.status, m.status) << c.name;
        EXPECT_TRUE(r.stream == m.stream) << c.name << ": " << r.stream.size() << " vs " << m.stream.size();
        if (c.prefix_len > 0 && m.start_offset != 0xFFFFFFFF) {
            EXPECT_EQ(r.start_offset, m.start_offset) << c.name;
        }
    }
}

// The reference parse started behind a dictionary: the plain model's
// stream, which decodes with the whole dictionary preloaded; with no
// dictionary it is delta_encode's own stream.
TEST(DeltaEncodeBehind, SameStreamAsThePlainModelAndRoundTrips) {
    std::vector<Case> cases = round_trip_cases();
    cases.push_back({"all dictionary", text(1000, 30), 1000});
    cases.push_back({"no item of the reference parse behind the prefix", bytes_of("0123456789abcdefgh"), 10});
    cases.push_back({"a run across the end of the dictionary", Bytes(5000, 'z'), 2500});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t in_len = uint32_t(c.in.size());
        Bytes out(size_t(delta_max_encoded_len(in_len - c.prefix_len)));
        uint32_t out_len = 0;
        ASSERT_EQ(delta_encode_behind(c.in.data(), in_len, c.prefix_len, out.data(), &out_len, nullptr), 0);
        ASSERT_LE(out_len, out.size());
        out.resize(out_len);
        EXPECT_TRUE(out == model_encode_behind(c.in, c.prefix_len).stream);
        EXPECT_TRUE(decodes_to(out, c.in, c.prefix_len, 0));
        if (c.prefix_len == 0) {
            EXPECT_TRUE(out == encode(c.in, 0).stream);
        }
    }
}

TEST(DeltaEncode, PatchShapedInput) {
    // Old data, 8192 pad bytes, new data, with the old data as prefix:
    // decoded behind the old data and the head of the pad.
    const Bytes old_data = text(60000, 40);
    Bytes new_data = old_data;
    new_data.insert(new_data.begin() + 30000, 100, 'N');
    new_data.erase(new_data.begin() + 10000, new_data.begin() + 10500);
    for (size_t i = 0; i < new_data.size(); i += 101) new_data[i] ^= 1;
    Bytes pad(8192);
    pad_fill(pad.data(), 0x1234567, 8192);
    const Bytes in = cat({old_data, pad, new_data});

    const Encoded r = encode(in, uint32_t(old_data.size()));
    ASSERT_EQ(r.status, 0);
    ASSERT_GE(r.start_offset, 1u);
    ASSERT_LE(r.start_offset, 8192u);
    EXPECT_LT(r.stream.size(), new_data.size() / 4);

    Bytes work(in.size(), 0);
    std::copy(old_data.begin(), old_data.end(), work.begin());
    std::copy(pad.begin(), pad.begin() + r.start_offset, work.begin() + old_data.size());
    uint32_t len = uint32_t(work.size());
    ASSERT_EQ(delta_decode(r.stream.data(), uint32_t(r.stream.size()), work.data(), &len,
                           uint32_t(old_data.size()), r.start_offset),
              0);
    EXPECT_EQ(len, 8192 - r.start_offset + new_data.size());
    EXPECT_TRUE(work == in);
}

TEST(DeltaEncode, FirstItemBeginsBehindThePrefix) {
    // Prefix "abcabc", then 'Q' and "abc" 30 times. The literal 'Q' begins
    // exactly at the end of the prefix, so it and the 6-byte match behind
    // it ("abcabc" from 7 back) only feed the dictionary; the stream begins
    // with the match at 13 (offset 3), 7 bytes behind the prefix.
    const Bytes in = cat({repeat("abc", 2), bytes_of("Q"), repeat("abc", 30)});
    const Encoded r = encode(in, 6);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.start_offset, 7u);
    const std::vector<Item> items = trace_items(r.stream);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].match);
    EXPECT_EQ(items[0].off, 3u);
    EXPECT_EQ(items[0].len, in.size() - 13);
    EXPECT_TRUE(decodes_to(r.stream, in, 6, r.start_offset));
}

TEST(DeltaEncode, InputThatIsAllPrefixGetsTheEndMarkerAlone) {
    for (uint32_t prefix : {5u, 6u, 100u}) {
        const Encoded r = encode(bytes_of("hello"), prefix);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.stream, (Bytes{0x09, 0x24, 0x92, 0x49, 0x2A, 0xFF})) << prefix;
        EXPECT_EQ(r.start_offset, 0xDEADBEEFu);
    }
}

TEST(DeltaEncode, NoItemBehindThePrefixIsRefused) {
    // Behind the prefix only literals (the pending run starts inside the
    // prefix), or a match that starts inside the prefix and covers the rest:
    // no stream could rebuild those bytes from behind the prefix.
    const struct {
        Bytes in;
        uint32_t prefix;
    } table[] = {
        {bytes_of("0123456789abcdefgh"), 10},
        {Bytes(1000, 0), 500},
        {random_bytes(300, 50), 299},
    };
    for (const auto& row : table) {
        std::vector<Call> calls;
        ProgressHandler progress{record, &calls};
        Bytes out(delta_max_encoded_len(uint32_t(row.in.size())), 0xA5);
        uint32_t out_len = 77, start = 88;
        EXPECT_EQ(delta_encode(row.in.data(), uint32_t(row.in.size()), out.data(), &out_len, row.prefix, &start,
                               &progress),
                  -1);
        EXPECT_EQ(out_len, 77u);
        EXPECT_EQ(start, 88u);
        ASSERT_FALSE(calls.empty());
        EXPECT_NE(calls.back().kind, 4);
    }
}

TEST(DeltaEncode, TwoByteMatchOnlyWithinTheNearLimit) {
    // "ab" again 1280 and 1281 bytes later, among bytes that hold neither
    // 'a' nor 'b': coded as a match only at 1280.
    for (const uint32_t distance : {1280u, 1281u}) {
        Bytes filler = random_bytes(distance - 2, distance);
        for (auto& b : filler) b |= 0x80;
        const Bytes in = cat({bytes_of("ab"), filler, bytes_of("abZ")});
        const Encoded r = encode(in);
        ASSERT_EQ(r.status, 0);
        const std::vector<Item> items = trace_items(r.stream);
        bool coded = false;
        for (const Item& it : items) coded |= it.pos == distance;
        for (const Item& it : items) {
            if (it.pos == distance) {
                EXPECT_EQ(it.match, distance == 1280) << distance;
            }
        }
        EXPECT_TRUE(coded);
        EXPECT_TRUE(decodes_to(r.stream, in, 0, 0));
    }
}

TEST(DeltaEncode, WindowIsTheInputFrom256Bytes) {
    EXPECT_EQ(delta_window_size(0), 0x1000000u);
    EXPECT_EQ(delta_window_size(255), 0x1000000u);
    EXPECT_EQ(delta_window_size(256), 256u);
    EXPECT_EQ(delta_window_size(0xFFFFFF), 0xFFFFFFu);
    EXPECT_EQ(delta_window_size(0x1000000), 0x1000000u);
    // Whatever the window, the match finder's tables grow with the input:
    // an input of 255 bytes (16 MiB window) or 256 bytes needs no table
    // above 2 MiB.
    for (const size_t n : {255u, 256u}) {
        const Bytes in = random_bytes(n, 60);
        Bytes out(delta_max_encoded_len(uint32_t(n)));
        uint32_t out_len = 0;
        int32_t status;
        {
            AllocFailureGuard guard({0, -1, (size_t{2} << 20) + 1});
            status = delta_encode(in.data(), uint32_t(n), out.data(), &out_len, 0, nullptr, nullptr);
        }
        EXPECT_EQ(status, 0) << n;
        EXPECT_TRUE(decodes_to(Bytes(out.begin(), out.begin() + out_len), in, 0, 0)) << n;
    }
}

TEST(DeltaEncode, AllocationFailureReleasesEverything) {
    const Bytes in = text(5000, 70);
    Bytes out(delta_max_encoded_len(uint32_t(in.size())));
    for (long k = 0; k < 6; ++k) {
        std::vector<Call> calls;
        ProgressHandler progress{record, &calls};
        calls.reserve(16);
        uint32_t out_len = 1234;
        const size_t before = heap_in_use();
        int32_t status;
        {
            AllocFailureGuard guard({k, 1, 0});
            status = delta_encode(in.data(), uint32_t(in.size()), out.data(), &out_len, 0, nullptr, &progress);
        }
        EXPECT_EQ(status, -3) << k;
        EXPECT_EQ(out_len, 1234u);
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(heap_in_use(), before) << k;
    }
    const size_t before = heap_in_use();
    uint32_t out_len = 0;
    EXPECT_EQ(delta_encode(in.data(), uint32_t(in.size()), out.data(), &out_len, 0, nullptr, nullptr), 0);
    EXPECT_EQ(heap_in_use(), before);
}

TEST(DeltaEncode, MatchesAtTheFarEndOfThe16MiBWindow) {
    SKIP_IF_SANITIZED();
    // A random block seen again exactly 16 MiB later, the farthest a match
    // reaches; in between a 64 KiB block over and over (long matches, so
    // the test stays quick). The ring wraps and entries leave the window.
    const size_t window = 0x1000000;
    const Bytes head = random_bytes(0x40000, 80);
    const Bytes tile = random_bytes(0x10000, 81);
    Bytes in = head;
    while (in.size() < window) in.insert(in.end(), tile.begin(), tile.end());
    in.resize(window);
    in.insert(in.end(), head.begin(), head.end());
    const Bytes tail = random_bytes(0x20000, 82);
    in.insert(in.end(), tail.begin(), tail.end());

    const Encoded r = encode(in);
    ASSERT_EQ(r.status, 0);
    EXPECT_LE(r.stream.size(), delta_max_encoded_len(uint32_t(in.size())));
    EXPECT_TRUE(decodes_to(r.stream, in, 0, 0));
    size_t far = 0;
    for (const Item& it : trace_items(r.stream)) {
        if (it.match && it.off == window) far += it.len;
    }
    EXPECT_GT(far, head.size() - 16);
    const ModelStream m = model_encode(in, 0);
    EXPECT_TRUE(m.stream == r.stream);
}

// One lent set of match finder tables for a run of encodings one after
// another, inputs growing and shrinking (some past the cheap clean-up):
// every status, stream and start offset is the one of tables of its own.
TEST(DeltaEncode, LentTablesGiveTheSameStreams) {
    const Bytes base = text(30000, 21);
    const struct {
        Bytes in;
        uint32_t prefix_len;
    } table[] = {
        {text(5000, 22), 0},
        {bytes_of("abcabcabcabc"), 0},
        {cat({base, edited(base, 97, 23)}), 30000},  // past the cheap clean-up
        {repeat("xy", 100), 0},                        // below 256: the 16 MiB window
        {Bytes(), 0},
        {cat({text(300, 24), text(300, 24)}), 300},
        {repeated_block(700, 300, 25), 0},
        {random_bytes(2000, 26), 1000},                // nothing behind the prefix: refused
        {text(256, 27), 256},                          // all prefix
        {edited(base, 31, 28), 0},
        {text(1000, 29), 10},
    };
    MfTables tables{};
    ASSERT_EQ(mf_tables_init(&tables), 0);
    for (size_t c = 0; c < sizeof table / sizeof table[0]; ++c) {
        const Bytes& in = table[c].in;
        const size_t bound = size_t(delta_max_encoded_len(uint32_t(in.size())));
        Bytes own(bound, 0xAA), lent(bound, 0xAA);
        uint32_t own_len = 0, lent_len = 0, own_start = 7, lent_start = 7;
        const int32_t own_status = delta_encode(in.data(), uint32_t(in.size()), own.data(), &own_len,
                                                table[c].prefix_len, &own_start, nullptr);
        const int32_t lent_status = delta_encode_with_tables(in.data(), uint32_t(in.size()), lent.data(), &lent_len,
                                                             table[c].prefix_len, &lent_start, nullptr, &tables);
        EXPECT_EQ(lent_status, own_status) << c;
        EXPECT_EQ(lent_len, own_len) << c;
        EXPECT_EQ(lent_start, own_start) << c;
        EXPECT_EQ(lent, own) << c;
    }
    mf_tables_free(&tables);
}
