// The best encoder's streams: the cost model against the bits the writer
// emits, exact streams for the small cases, and round trips over many
// generated inputs with and without dictionary, decoded by delta_decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "delta/bit_writer.h"
#include "delta/delta_costs.h"
#include "delta/delta_decode.h"
#include "delta/delta_encode.h"
#include "delta/optimal_encode.h"
#include "delta/tree_finder.h"
#include "delta/stream_codes.h"
#include "tests/delta/reference_model.h"
#include "tests/support/fail_alloc.h"
#include "tests/support/files.h"

namespace {

// Bits a writer has emitted so far (an open flag byte counts the bits it holds).
uint64_t bits_written(const BitWriter& w, const uint8_t* start) {
    const uint64_t bytes = static_cast<uint64_t>(w.out_pos - start);
    return 8 * bytes - (w.bit_count > 0 ? 8 - w.bit_count : 0);
}

struct Writer {
    uint8_t buf[64] = {};
    BitWriter w{};
    Writer() {
        bits_configure(&w, 0, 8);
        w.out_pos = buf;
    }
    uint64_t bits() const { return bits_written(w, buf); }
};

Bytes encode(const Bytes& in, uint32_t code_from, int32_t* status = nullptr) {
    const uint64_t coded = in.size() - code_from;
    Bytes out(delta_optimal_max_len(coded));
    uint32_t out_len = 0;
    const int32_t s =
        delta_encode_optimal(in.data(), static_cast<uint32_t>(in.size()), code_from, out.data(), &out_len, nullptr);
    if (status != nullptr) *status = s;
    EXPECT_LE(out_len, out.size());
    out.resize(out_len);
    return out;
}

// Decodes over the preloaded dictionary and checks the input comes back.
void expect_round_trip(const Bytes& in, uint32_t code_from, const Bytes& stream) {
    Bytes dst(in.size());
    std::memcpy(dst.data(), in.data(), code_from);
    uint32_t len = static_cast<uint32_t>(dst.size());
    ASSERT_EQ(delta_decode(stream.data(), static_cast<uint32_t>(stream.size()), dst.data(), &len, code_from, 0),
              DELTA_OK);
    ASSERT_EQ(len, in.size() - code_from);
    ASSERT_TRUE(dst == in);
}

TEST(OptimalCosts, OffsetPrefixAndGammaBitsAreTheWritersBits) {
    // The table of the stream format and a sweep across every group border.
    EXPECT_EQ(delta_offset_prefix_bits(0), 2u);
    EXPECT_EQ(delta_offset_prefix_bits(9), 5u);
    EXPECT_EQ(delta_offset_prefix_bits(10), 8u);
    EXPECT_EQ(delta_offset_prefix_bits(0x20000), 26u);
    EXPECT_EQ(delta_offset_prefix_bits(END_MARKER_PREFIX), 38u);
    for (uint32_t base : {0u, 2u, 10u, 42u, 170u, 682u, 2730u, 10922u, 43690u, 174762u, 699050u, 2796202u, 11184810u}) {
        for (uint32_t p = base > 2 ? base - 2 : 0; p < base + 3; ++p) {
            Writer w;
            delta_put_offset_prefix(&w.w, p);
            EXPECT_EQ(w.bits(), delta_offset_prefix_bits(p)) << p;
        }
    }
    for (uint32_t g : {2u, 3u, 4u, 7u, 8u, 255u, 256u, 0x100000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        Writer w;
        delta_put_gamma(&w.w, g);
        EXPECT_EQ(w.bits(), delta_gamma_bits(g)) << g;
    }
}

TEST(OptimalCosts, EveryItemCostsTheBitsTheWriterEmits) {
    struct Case {
        uint32_t len, off, last_off;
    };
    const Case cases[] = {
        {2, 1, 1},          {2, 1, 7},           {3, 1, 5},          {4, 128, 1},       {5, 129, 1},
        {2, 1280, 1},       {3, 1281, 1},        {4, 1281, 1281},    {5, 1281, 1},      {6, 1281, 1281},
        {100, 5000, 1},     {100, 5000, 5000},   {257, 70000, 1},    {0x100000, 3, 1},  {0x100001, 0x1000000, 1},
        {0x200000, 0x1000001, 9}, {40000000, 0x30000000, 2}, {3, 0x7FFFFF80, 1}, {3, 0x7FFFFF80, 0x7FFFFF80},
    };
    for (const Case& c : cases) {
        Writer w;
        uint32_t last = c.last_off;
        delta_write_match(&w.w, &last, c.len, c.off);
        const uint32_t expected = c.off == c.last_off ? delta_last_offset_match_bits(c.len, c.off)
                                                      : delta_new_offset_match_bits(c.len, c.off);
        EXPECT_EQ(w.bits(), expected) << c.len << " at " << c.off;
        EXPECT_EQ(last, c.off);
    }
    Writer w;
    delta_write_literal(&w.w, 0x61);
    EXPECT_EQ(w.bits(), DELTA_LITERAL_BITS);
}

TEST(OptimalCosts, ALiteralRunIsItsLiteralsOneByOne) {
    // Behind 0 to 9 control bits already in the flag byte (and behind a
    // match, whose offset byte follows its flag byte), runs of 0 to 25
    // literals: the same bytes, and the same after more items and the end.
    const Bytes data = random_bytes(64, 81);
    for (uint32_t lead = 0; lead < 10; ++lead) {
        for (uint32_t count = 0; count < 26; ++count) {
            uint8_t out[2][96] = {};
            for (int way = 0; way < 2; ++way) {
                BitWriter w{};
                bits_configure(&w, 0, 8);
                w.out_pos = out[way];
                uint32_t last = 1;
                for (uint32_t b = 0; b < lead; ++b) bits_put(&w, b & 1);
                if (lead == 9) delta_write_match(&w, &last, 3, 300);
                if (way == 0) {
                    for (uint32_t k = 0; k < count; ++k) delta_write_literal(&w, data[k]);
                } else {
                    delta_write_literals(&w, data.data(), count);
                }
                delta_write_literal(&w, 0x5A);
                delta_write_match(&w, &last, 2, 1);
                bits_flush(&w, 0);
            }
            EXPECT_EQ(memcmp(out[0], out[1], sizeof out[0]), 0) << lead << " " << count;
        }
    }
}

TEST(OptimalCosts, ItemsDecodeToWhatTheyMean) {
    // A literal, then matches of every form, decoded by delta_decode.
    Bytes dst(3000000, 0);
    for (size_t i = 0; i < 2000; ++i) dst[i] = static_cast<uint8_t>(i * 7 + i / 13);
    uint8_t stream[256] = {};
    BitWriter w{};
    bits_configure(&w, 0, 8);
    w.out_pos = stream;
    uint32_t last = 1;
    delta_write_literal(&w, 0xAB);
    delta_write_match(&w, &last, 2, 1);        // last offset, short
    delta_write_match(&w, &last, 2000, 1300);  // far, new offset, long
    delta_write_match(&w, &last, 3, 1300);     // far, last offset
    delta_write_match(&w, &last, 2000000, 2);  // a match beyond 1 MiB
    bits_put(&w, 0);
    delta_put_offset_prefix(&w, END_MARKER_PREFIX);
    bits_put_byte(&w, END_MARKER_BYTE);
    bits_flush(&w, 0);
    Bytes expected(dst.begin(), dst.begin() + 2000);
    expected.push_back(0xAB);
    for (int i = 0; i < 2; ++i) expected.push_back(0xAB);
    for (int i = 0; i < 2000; ++i) expected.push_back(expected[expected.size() - 1300]);
    for (int i = 0; i < 3; ++i) expected.push_back(expected[expected.size() - 1300]);
    for (int i = 0; i < 2000000; ++i) expected.push_back(expected[expected.size() - 2]);
    uint32_t len = static_cast<uint32_t>(dst.size());
    ASSERT_EQ(delta_decode(stream, static_cast<uint32_t>(w.out_pos - stream), dst.data(), &len, 2000, 0), DELTA_OK);
    ASSERT_EQ(len + 2000, expected.size());
    EXPECT_TRUE(Bytes(dst.begin(), dst.begin() + static_cast<long>(expected.size())) == expected);
}

TEST(OptimalEncode, ExactStreams) {
    struct Case {
        std::string in;
        Bytes stream;
    };
    const Case cases[] = {
        {"", {0x09, 0x24, 0x92, 0x49, 0x2A, 0xFF}},
        {"a", {0x84, 0x61, 0x92, 0x49, 0x24, 0x95, 0xFF}},
        {"aaaa", {0x98, 0x61, 0x24, 0x92, 0x49, 0x24, 0xA8, 0xFF}},
        {"abcabcabcabc", {0xED, 0x61, 0x62, 0x63, 0x05, 0x21, 0x24, 0x92, 0x49, 0x25, 0x40, 0xFF}},
    };
    for (const Case& c : cases) {
        const Bytes in = bytes_of(c.in);
        EXPECT_TRUE(encode(in, 0) == c.stream) << c.in;
    }
    // Everything is dictionary: the end marker alone.
    EXPECT_TRUE(encode(bytes_of("abcdef"), 6) == cases[0].stream);
    // A copy of the dictionary is one match: literal-free.
    const Bytes dict = random_bytes(5000, 3);
    Bytes in = dict;
    in.insert(in.end(), dict.begin(), dict.end());
    const Bytes s = encode(in, 5000);
    EXPECT_LE(s.size(), 12u);
    expect_round_trip(in, 5000, s);
}

// The sum of the items' bits of the parse (read back from the stream by the
// plain model's reader) gives the stream's length: the cost model and the
// writer agree on whole streams. A match at the last offset must use its
// short form, as the format says.
uint64_t stream_bits(const Bytes& stream, const Bytes& in, uint32_t code_from) {
    uint64_t bits = DELTA_END_MARKER_BITS;
    uint32_t last = 1;
    uint64_t out = code_from;
    for (const Item& item : trace_items(stream)) {
        if (!item.match) {
            bits += DELTA_LITERAL_BITS;
        } else if (item.off == last) {
            bits += delta_last_offset_match_bits(item.len, item.off);
        } else {
            bits += delta_new_offset_match_bits(item.len, item.off);
            last = item.off;
        }
        out += item.len;
    }
    EXPECT_EQ(out, in.size());
    return bits;
}

Bytes periodic(size_t n, size_t period, uint32_t seed) {
    Bytes unit = random_bytes(period, seed);
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = unit[i % period];
    return b;
}

Bytes edited(const Bytes& base, uint32_t seed) {
    Bytes r = random_bytes(64, seed);
    Bytes b = base;
    for (int k = 0; k < 16 && !b.empty(); ++k) {
        const size_t at = (r[k] * 977u + r[k + 16] * 31u) % b.size();
        switch (r[k + 32] % 3) {
            case 0: b.insert(b.begin() + static_cast<long>(at), r.begin(), r.begin() + 1 + r[k + 48] % 40); break;
            case 1: b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(std::min(b.size(), at + 1 + r[k] % 30))); break;
            default: b[at] ^= 0x5A;
        }
    }
    return b;
}

Bytes text(size_t n, uint32_t seed) {
    static const char* const words[] = {"the ", "delta ", "stream ", "of ", "patch ", "old ", "new ", "file\n", "match ", "a "};
    return vocabulary_text(n, seed, words);
}

TEST(OptimalEncode, RoundTripsOverGeneratedInputs) {
    struct Case {
        const char* name;
        std::function<Bytes()> make;
        uint32_t code_from;
    };
    const Bytes old_text = text(40000, 4);
    const Bytes old_random = random_bytes(30000, 5);
    auto pair = [](const Bytes& a, const Bytes& b) {
        Bytes r = a;
        r.insert(r.end(), b.begin(), b.end());
        return r;
    };
    const std::vector<Case> cases = {
        {"random", [] { return random_bytes(50000, 1); }, 0},
        {"random after a dictionary", [] { return random_bytes(50000, 2); }, 20000},
        {"zeros", [] { return Bytes(300000, 0); }, 0},
        {"zeros behind a dictionary of zeros", [] { return Bytes(300000, 0); }, 100000},
        {"a run behind a byte", [] { Bytes b(70000, 'r'); b[0] = 'x'; return b; }, 1},
        {"period 2", [] { return periodic(20000, 2, 6); }, 0},
        {"period 3", [] { return periodic(20000, 3, 7); }, 0},
        {"period 1281", [] { return periodic(60000, 1281, 8); }, 0},
        {"period 300 past the tree length", [] { return periodic(90000, 300, 9); }, 5000},
        {"text", [] { return text(60000, 10); }, 0},
        {"edited text behind its old version", [&] { return pair(old_text, edited(old_text, 11)); },
         static_cast<uint32_t>(old_text.size())},
        {"edited random behind its old version", [&] { return pair(old_random, edited(old_random, 12)); },
         static_cast<uint32_t>(old_random.size())},
        {"tiny", [] { return bytes_of("ab"); }, 0},
        {"tiny behind a dictionary", [] { return bytes_of("abcab"); }, 3},
        {"longer than one chunk of the parse", [] { return text(200000, 13); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes in = c.make();
        int32_t status = 1;
        const Bytes s = encode(in, c.code_from, &status);
        ASSERT_EQ(status, 0);
        expect_round_trip(in, c.code_from, s);
        EXPECT_EQ((stream_bits(s, in, c.code_from) + 7) / 8, s.size());
        EXPECT_LE(s.size(), delta_optimal_max_len(in.size() - c.code_from));
    }
}

TEST(OptimalEncode, BeatsTheReferenceEncoderBehindAPad) {
    // Old data, 8192 pseudo-random bytes, new data: the reference encoder
    // codes the pad behind the old data, this one only the new data.
    const Bytes old_text = text(100000, 21);
    Bytes in = old_text;
    const Bytes pad = random_bytes(8192, 23);
    in.insert(in.end(), pad.begin(), pad.end());
    const Bytes e = edited(old_text, 22);
    in.insert(in.end(), e.begin(), e.end());
    const uint32_t code_from = static_cast<uint32_t>(old_text.size() + pad.size());
    const Bytes best = encode(in, code_from);
    expect_round_trip(in, code_from, best);
    Bytes ref(static_cast<size_t>(delta_max_encoded_len(static_cast<uint32_t>(in.size()))));
    uint32_t ref_len = 0, start = 0;
    ASSERT_EQ(delta_encode(in.data(), static_cast<uint32_t>(in.size()), ref.data(), &ref_len,
                           static_cast<uint32_t>(old_text.size()), &start, nullptr),
              0);
    EXPECT_LT(best.size() + 8000, ref_len);
    EXPECT_LT(best.size(), 200u);
}

TEST(OptimalEncode, AShortStringTakesItsNearestCopyInsideALongMatch) {
    // New data: the old data with 12 of its bytes seen again 5000 bytes
    // after their copy in the new data, which a long match wrote (and so
    // stays out of the tree), beyond the reach of the near pairs; the old
    // copy lies 213192 bytes back.
    const Bytes old_data = random_bytes(200000, 41);
    Bytes in = old_data;
    const Bytes pad = random_bytes(8192, 42);
    in.insert(in.end(), pad.begin(), pad.end());
    in.insert(in.end(), old_data.begin(), old_data.begin() + 50000);
    in.insert(in.end(), old_data.begin() + 45000, old_data.begin() + 45012);
    in.insert(in.end(), old_data.begin() + 50000, old_data.end());
    const uint32_t code_from = static_cast<uint32_t>(old_data.size() + pad.size());
    const Bytes s = encode(in, code_from);
    expect_round_trip(in, code_from, s);
    std::vector<std::pair<uint64_t, uint32_t>> matches;  // (position, offset)
    for (const Item& item : trace_items(s))
        if (item.match) matches.push_back({item.pos, item.off});
    const std::vector<std::pair<uint64_t, uint32_t>> expected = {{0, 208192}, {50000, 5000}, {50012, 208204}};
    EXPECT_EQ(matches, expected);
}

TEST(OptimalEncode, ChangedBytesAlongTheOldDataKeepItsOffset) {
    // As in a new build of a library: the old data again with two bytes of
    // every 24 changed (the addresses), between them short strings that
    // also occur in the new data nearby. Each change is best coded as two
    // literals and a match at the old data's offset, which stays the last
    // one: its arrival is dearer than one behind a nearer copy of a short
    // string, and must not be dropped for it.
    Bytes old_data = random_bytes(60000, 51);
    for (size_t at = 0; at + 24 <= old_data.size(); at += 24) std::memcpy(old_data.data() + at + 8, "\x48\x8b\x05", 3);
    Bytes in = old_data;
    const Bytes pad = random_bytes(8192, 52);
    in.insert(in.end(), pad.begin(), pad.end());
    Bytes new_data = old_data;
    const Bytes noise = random_bytes(new_data.size() / 12, 53);
    for (size_t at = 0, k = 0; at + 24 <= new_data.size(); at += 24, k += 2) {
        new_data[at + 4] ^= noise[k] | 1;
        new_data[at + 5] ^= noise[k + 1] | 1;
    }
    in.insert(in.end(), new_data.begin(), new_data.end());
    const uint32_t code_from = static_cast<uint32_t>(old_data.size() + pad.size());
    const Bytes s = encode(in, code_from);
    expect_round_trip(in, code_from, s);
    const uint32_t old_offset = code_from;
    uint64_t other = 0;
    for (const Item& item : trace_items(s))
        if (item.match && item.off != old_offset) ++other;
    EXPECT_EQ(other, 0u);
    // Two literals and a last-offset match of 22 bytes (5 + 8 bits) per
    // change, the first match and the end marker.
    const uint64_t changes = new_data.size() / 24;
    EXPECT_LE(s.size(), (changes * (2 * DELTA_LITERAL_BITS + 13) + 128) / 8);
}

// Random bytes with short copies here and there: 2 to 12 bytes from a
// near, a far or the last distance again (that one also right behind two
// bytes from a near distance, whose match lands where it starts), so that
// quiet stretches end in every way: a candidate, a last offset that
// repeats, an earlier match landing.
Bytes sparse_repeats(size_t n, uint32_t seed, uint32_t every) {
    Bytes b = random_bytes(n, seed);
    const Bytes r = random_bytes(4 * (2 * n / every + 2), seed + 1);  // a step is at least every / 2 + 1
    size_t last = 7;
    for (size_t k = 0, at = 64; at + 12 < n; ++k, at += 1 + r[4 * k] % every + every / 2) {
        const uint8_t kind = r[4 * k + 1] % 4;
        const size_t dist = kind == 0 ? 1 + r[4 * k + 2] * 5 : kind == 2 ? 1300 + r[4 * k + 2] * 97 % 30000 : last;
        if (dist > at) continue;
        if (kind == 3) {
            const size_t near = 3 + r[4 * k + 2] % 50;
            b[at - 2] = b[at - 2 - near];
            b[at - 1] = b[at - 1 - near];
        }
        last = dist;
        const size_t len = 2 + r[4 * k + 3] % 11;
        for (size_t i = 0; i < len; ++i) b[at + i] = b[at + i - dist];
    }
    return b;
}

TEST(OptimalEncode, CrossingQuietRunsAtOnceChangesNoStream) {
    // The stream against the one parsed position by position.
    struct Case {
        const char* name;
        Bytes in;
        uint32_t code_from;
    };
    Bytes runs = random_bytes(90000, 71);
    for (size_t at = 1000; at + 3000 < runs.size(); at += 7919) std::fill(runs.begin() + at, runs.begin() + at + 1 + at % 3000, 'z');
    const Bytes dict = random_bytes(40000, 72);
    Bytes behind = dict;
    const Bytes sparse = sparse_repeats(60000, 73, 40);
    behind.insert(behind.end(), sparse.begin(), sparse.end());
    for (size_t at = 40100; at + 20 < behind.size(); at += 3001)
        std::copy(dict.begin() + static_cast<long>(at % 39000), dict.begin() + static_cast<long>(at % 39000 + 9),
                  behind.begin() + static_cast<long>(at));
    const std::vector<Case> cases = {
        {"random", random_bytes(70000, 74), 0},
        {"random behind random", random_bytes(70000, 75), 35000},
        {"sparse repeats, dense", sparse_repeats(80000, 76, 12), 0},
        {"sparse repeats, rare", sparse_repeats(80000, 77, 300), 0},
        {"sparse repeats behind a dictionary with copies of it", behind, static_cast<uint32_t>(dict.size())},
        {"runs among random bytes", runs, 0},
        {"text", text(50000, 78), 0},
        {"random tail of a few bytes", random_bytes(5, 79), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes fast = encode(c.in, c.code_from);
        Bytes plain(delta_optimal_max_len(c.in.size() - c.code_from));
        uint32_t len = 0;
        ASSERT_EQ(delta_encode_optimal_stepwise(c.in.data(), static_cast<uint32_t>(c.in.size()), c.code_from,
                                                plain.data(), &len),
                  0);
        plain.resize(len);
        EXPECT_TRUE(fast == plain) << fast.size() << " against " << plain.size();
        expect_round_trip(c.in, c.code_from, fast);
    }
}

TEST(OptimalEncode, RandomDataStaysWithinNineBitsPerByte) {
    const Bytes in = random_bytes(100000, 31);
    const Bytes s = encode(in, 0);
    EXPECT_LE(s.size(), delta_optimal_max_len(in.size()));
    EXPECT_GE(s.size(), in.size());
}

TEST(OptimalEncode, AllocationFailuresAreReported) {
    const Bytes in = text(5000, 41);
    for (long n = 0; n < 40; ++n) {
        AllocFailureGuard fail({n, 1, 0});
        Bytes out(delta_optimal_max_len(in.size()), 0xEE);
        uint32_t out_len = 77;
        // One thread: the allocations come in one order.
        const int32_t status =
            delta_encode_optimal(in.data(), static_cast<uint32_t>(in.size()), 0, out.data(), &out_len, nullptr, 1);
        if (alloc_failure_failed() == 0) {
            EXPECT_EQ(status, 0);
            EXPECT_GE(n, 11);  // the finder's and the blocks' tables, the parser's, a pool
            break;
        }
        EXPECT_EQ(status, DELTA_NO_MEMORY);
        EXPECT_EQ(out_len, 77u);
    }
}

TEST(OptimalEncode, TheStreamDoesNotDependOnTheNumberOfThreads) {
    struct Case {
        const char* name;
        Bytes old_text;
    };
    // Keys of more than TREE_BUILD_SHARED dictionary positions each (runs
    // of three letters, each broken every few hundred bytes), whose trees the
    // threads build at the same time, one large build scratch at a time.
    Bytes runs;
    for (uint32_t i = 0; i < 3 * (TREE_BUILD_SHARED + 9000); ++i)
        runs.push_back(i % 241 == 0 ? static_cast<uint8_t>('0' + i % 7) : static_cast<uint8_t>('a' + i / 2000 % 3));
    const Case cases[] = {
        {"several blocks of the finder, a dictionary that ends inside one", text(700000, 61)},
        {"one block of 32 to 64 Ki positions: in position order on one thread, in lanes on more", text(30000, 61)},
        {"keys of many dictionary positions built on several threads at once", runs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes& old_text = c.old_text;
        Bytes in = old_text;
        const Bytes e = edited(old_text, 62);
        in.insert(in.end(), e.begin(), e.end());
        const uint32_t code_from = static_cast<uint32_t>(old_text.size());
        Bytes streams[3];
        const uint32_t threads[3] = {1, 2, 5};
        for (int t = 0; t < 3; ++t) {
            streams[t].resize(delta_optimal_max_len(in.size() - code_from));
            uint32_t len = 0;
            ASSERT_EQ(delta_encode_optimal(in.data(), static_cast<uint32_t>(in.size()), code_from, streams[t].data(),
                                           &len, nullptr, threads[t]),
                      0);
            streams[t].resize(len);
        }
        EXPECT_TRUE(streams[0] == streams[1]);
        EXPECT_TRUE(streams[0] == streams[2]);
        expect_round_trip(in, code_from, streams[0]);
    }
}

TEST(OptimalEncode, AScratchCarriedFromStreamToStreamChangesNoStream) {
    // Larger, smaller (the scratch reused, holding the first one's tables),
    // larger again (replaced), as patch making's layers use it.
    const Bytes old_text = text(60000, 71);
    Bytes pair = old_text;
    const Bytes e = edited(old_text, 72);
    pair.insert(pair.end(), e.begin(), e.end());
    struct Case {
        Bytes in;
        uint32_t code_from;
    };
    const Case cases[] = {
        {pair, static_cast<uint32_t>(old_text.size())},
        {random_bytes(3000, 73), 0},
        {periodic(9000, 13, 74), 100},
        {random_bytes(300000, 75), 1000},
    };
    OptimalScratch scratch{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.size());
        Bytes out(delta_optimal_max_len(c.in.size() - c.code_from));
        uint32_t len = 0;
        ASSERT_EQ(delta_encode_optimal(c.in.data(), static_cast<uint32_t>(c.in.size()), c.code_from, out.data(), &len,
                                       nullptr, 1, &scratch),
                  0);
        out.resize(len);
        EXPECT_TRUE(out == encode(c.in, c.code_from));
        EXPECT_NE(scratch.memory, nullptr);
    }
    optimal_scratch_free(&scratch);
    EXPECT_EQ(scratch.memory, nullptr);
}

TEST(OptimalEncode, ProgressCalls) {
    struct Call {
        uint32_t read, written;
        int32_t kind;
    };
    std::vector<Call> calls;
    ProgressHandler h{[](uint32_t r, uint32_t w, int32_t k, void* u) {
                          static_cast<std::vector<Call>*>(u)->push_back({r, w, k});
                      },
                      &calls};
    const Bytes in = text(3 << 20, 51);
    Bytes out(delta_optimal_max_len(in.size()));
    uint32_t out_len = 0;
    ASSERT_EQ(delta_encode_optimal(in.data(), static_cast<uint32_t>(in.size()), 1000, out.data(), &out_len, &h), 0);
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls.front().kind, PROGRESS_START);
    EXPECT_EQ(calls.back().kind, PROGRESS_END);
    EXPECT_EQ(calls.back().read, in.size());
    EXPECT_EQ(calls.back().written, out_len);
    for (size_t i = 1; i + 1 < calls.size(); ++i) {
        EXPECT_EQ(calls[i].kind, PROGRESS_STEP);
        EXPECT_GE(calls[i].read, calls[i - 1].read);
    }
}

}  // namespace
