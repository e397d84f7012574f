#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "delta/delta_decode.h"
#include "tests/delta/plain_decode.h"
#include "tests/delta/reference_model.h"
#include "tests/support/files.h"

namespace {

const Bytes kEndOnly = {0x09, 0x24, 0x92, 0x49, 0x2A, 0xFF};

struct Decoded {
    int32_t status;
    uint32_t len;
    Bytes dst;
};

// Decodes from a heap copy of exactly the stream's bytes into `dst`, so the
// sanitizer build catches any read beyond the source.
Decoded decode(const Bytes& stream, Bytes dst, uint32_t prefix_len = 0, uint32_t start_offset = 0,
               uint32_t capacity = 0xFFFFFFFF) {
    std::unique_ptr<uint8_t[]> src(new uint8_t[stream.size()]);
    std::copy(stream.begin(), stream.end(), src.get());
    uint32_t len = capacity == 0xFFFFFFFF ? static_cast<uint32_t>(dst.size()) : capacity;
    const int32_t status =
        delta_decode(src.get(), static_cast<uint32_t>(stream.size()), dst.data(), &len, prefix_len, start_offset);
    return {status, len, dst};
}

// A length code for a hand-made match: mostly short, else with a gamma
// number of up to 20 digits.
uint32_t code_of_gamma(std::mt19937& rng, bool long_one) {
    if (!long_one) return 1 + rng() % 3;
    return 4 + rng() % (1u << (1 + rng() % 20));
}

Bytes items(void (*build)(ModelWriter&)) {
    ModelWriter w;
    build(w);
    w.end();
    return w.out;
}

}  // namespace

TEST(DeltaDecode, EndMarkerAlone) {
    const Decoded d = decode(kEndOnly, Bytes(4, 0xEE));
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.len, 0u);
    EXPECT_EQ(d.dst, Bytes(4, 0xEE));
}

TEST(DeltaDecode, BytesBehindTheEndMarker) {
    Bytes stream = kEndOnly;
    stream.push_back(0);
    Decoded d = decode(stream, Bytes(4, 0));
    EXPECT_EQ(d.status, -9);
    EXPECT_EQ(d.len, 0u);

    stream = items([](ModelWriter& w) { w.literal('x'); });
    stream.push_back(0x55);
    d = decode(stream, Bytes(4, 0));
    EXPECT_EQ(d.status, -9);
    EXPECT_EQ(d.len, 1u);  // the output is complete
    EXPECT_EQ(d.dst[0], 'x');
}

TEST(DeltaDecode, EveryTruncationNeedsMoreBytes) {
    // Literals, both match forms, a long gamma length and the end marker:
    // every cut lands in a different part of an item.
    const Bytes stream = items([](ModelWriter& w) {
        for (uint8_t b : bytes_of("abcdefgh")) w.literal(b);
        w.match_new(8, 300);
        w.literal('z');
        w.match_last(2);
        w.match_new(200, 1);
    });
    const Decoded whole = decode(stream, Bytes(400, 0));
    ASSERT_EQ(whole.status, 0);
    for (size_t cut = 0; cut < stream.size(); ++cut) {
        const Decoded d = decode(Bytes(stream.begin(), stream.begin() + cut), Bytes(400, 0));
        EXPECT_EQ(d.status, -5) << cut;
    }
}

TEST(DeltaDecode, PreloadedBytesAreMatchSourcesOnly) {
    Bytes dst(32, 0);
    for (uint8_t i = 0; i < 13; ++i) dst[i] = static_cast<uint8_t>('A' + i);

    // prefix 10 + start 3: output from dst[13]; offset 13 reaches dst[0].
    Decoded d = decode(items([](ModelWriter& w) { w.match_new(13, 2); }), dst, 10, 3);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.len, 3u);
    EXPECT_EQ(Bytes(d.dst.begin() + 13, d.dst.begin() + 17), bytes_of(std::string("ABC") + '\0'));

    // One byte further back lies in front of dst.
    d = decode(items([](ModelWriter& w) { w.match_new(14, 2); }), dst, 10, 3);
    EXPECT_EQ(d.status, -6);
    EXPECT_EQ(d.dst, dst);

    // After one literal, offset 14 is fine and 15 is not.
    d = decode(items([](ModelWriter& w) { w.literal('x'); w.match_new(14, 1); }), dst, 10, 3);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(Bytes(d.dst.begin() + 13, d.dst.begin() + 16), bytes_of("xAB"));
    d = decode(items([](ModelWriter& w) { w.literal('x'); w.match_new(15, 1); }), dst, 10, 3);
    EXPECT_EQ(d.status, -6);
}

TEST(DeltaDecode, FirstMatchWithTheLastOffsetRepeatsTheByteInFront) {
    Bytes dst(16, 0);
    dst[4] = 'q';
    const Decoded d = decode(items([](ModelWriter& w) { w.match_last(3); }), dst, 4, 1);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(Bytes(d.dst.begin() + 5, d.dst.begin() + 10), (Bytes{'q', 'q', 'q', 'q', 0}));

    // With nothing in front the same stream is refused.
    EXPECT_EQ(decode(items([](ModelWriter& w) { w.match_last(3); }), Bytes(16, 0)).status, -6);
}

TEST(DeltaDecode, CapacityIsExact) {
    // 1 literal + a 4-byte match: 5 bytes of output behind 2 preloaded ones.
    const Bytes stream = items([](ModelWriter& w) { w.literal('k'); w.match_new(1, 3); });
    Decoded d = decode(stream, Bytes(16, 0), 2, 0, 7);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.len, 5u);
    d = decode(stream, Bytes(16, 0), 2, 0, 6);  // the match would pass the end
    EXPECT_EQ(d.status, -6);
    EXPECT_EQ(d.dst[6], 0);
    d = decode(stream, Bytes(16, 0), 2, 0, 2);  // not even the literal fits
    EXPECT_EQ(d.status, -6);
    EXPECT_EQ(d.dst[2], 0);
}

TEST(DeltaDecode, StartBeyondTheCapacityRefusesTheFirstByte) {
    const Bytes literal = items([](ModelWriter& w) { w.literal('k'); });
    Bytes dst(8, 0);
    EXPECT_EQ(decode(literal, dst, 5, 4, 8).status, -6);
    EXPECT_EQ(decode(literal, dst, 0xFFFFFFFF, 0xFFFFFFFF, 8).status, -6);  // no wrap to a small start
    EXPECT_EQ(decode(kEndOnly, dst, 0xFFFFFFFF, 0xFFFFFFFF, 8).status, 0);  // no byte needed
    EXPECT_EQ(decode(literal, dst, 7, 0, 8).status, 0);
}

TEST(DeltaDecode, MatchLengthsAndOffsets) {
    // Length codes as carried, decoded over a preloaded random area; the
    // expected bytes are copied one at a time.
    const struct {
        uint32_t off, code, copied;
    } table[] = {
        {1, 1, 2},      {1, 999, 1000},  {2, 9, 10},        {7, 40, 41},       {8, 3, 4},
        {8, 100, 101},  {9, 20, 21},     {128, 2, 3},       {129, 2, 3},       {1280, 1, 2},
        {1281, 1, 3},   {1281, 4, 6},    {5000, 70000, 70002}, {0x10000, 12, 14}, {0x1000000, 1, 3},
    };
    for (const auto& row : table) {
        const uint32_t front = row.off + 16;
        Bytes dst = random_bytes(front + row.copied + 8, row.off);
        for (size_t i = front; i < dst.size(); ++i) dst[i] = 0;
        Bytes expect = dst;
        for (uint32_t i = 0; i < row.copied; ++i) expect[front + i] = expect[front + i - row.off];

        ModelWriter w;
        w.match_new(row.off, row.code);
        w.end();
        const Decoded d = decode(w.out, dst, front - 5, 5);
        EXPECT_EQ(d.status, 0) << row.off << " " << row.code;
        EXPECT_EQ(d.len, row.copied) << row.off << " " << row.code;
        EXPECT_TRUE(d.dst == expect) << row.off << " " << row.code;
    }
}

TEST(DeltaDecode, LastOffsetFarAwayCopiesTheExtraByteToo) {
    Bytes dst = random_bytes(3000, 5);
    std::fill(dst.begin() + 2000, dst.end(), 0);
    const Decoded d = decode(items([](ModelWriter& w) {
                                 w.match_new(1500, 1);  // 3 bytes
                                 w.match_last(1);       // 3 bytes again
                             }),
                             dst, 2000, 0);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.len, 6u);
    EXPECT_TRUE(std::equal(dst.begin() + 500, dst.begin() + 506, d.dst.begin() + 2000));
}

TEST(DeltaDecode, HostileNumbersAreRefusedNotFollowed) {
    // Gamma numbers of all-1 digits: 30 digits ask for about 2 GiB of
    // output; 40 digits wrap in 32 bits to the length code 1.
    auto long_gamma = [](int digits) {
        ModelWriter w;
        w.literal('a');
        w.bit(0);
        w.prefix(0);
        w.bit(0);
        w.bit(0);
        for (int i = 0; i < digits; ++i) {
            w.bit(1);
            w.bit(i == digits - 1);
        }
        w.end();
        return w.out;
    };
    Decoded d = decode(long_gamma(30), Bytes(64, 0));
    EXPECT_EQ(d.status, -6);
    EXPECT_EQ(d.len, 1u);
    d = decode(long_gamma(40), Bytes(64, 0));
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.len, 3u);

    // An offset prefix far beyond the encoder's range: an offset of 1 GiB.
    ModelWriter far;
    far.literal('a');
    far.bit(0);
    far.prefix(0x800000);
    far.byte(0x10);
    far.bit(1);
    far.end();
    d = decode(far.out, Bytes(64, 0));
    EXPECT_EQ(d.status, -6);
    EXPECT_EQ(d.len, 1u);
}

// Walking a stream without writing gives exactly the status and count of
// decoding it, for sound and broken streams alike; a match of 2^32 bytes
// costs only 16 bytes of stream.
TEST(DeltaMeasure, SameStatusAndCountAsDecoding) {
    const Bytes cut(kEndOnly.begin(), kEndOnly.begin() + 5);
    const Bytes left_over = {0x09, 0x24, 0x92, 0x49, 0x2A, 0xFF, 0x00};
    const Bytes huge = items([](ModelWriter& w) {
        w.literal('x');
        w.match_last(0xFFFFFFFFu);  // 2^32 bytes
    });
    EXPECT_EQ(huge.size(), 16u);
    struct Case {
        Bytes stream;
        uint32_t prefix_len, start_offset, capacity;
    };
    const Case cases[] = {
        {kEndOnly, 0, 0, 4},
        {cut, 0, 0, 4},
        {left_over, 0, 0, 4},
        {items([](ModelWriter& w) { w.literal('a'); w.match_last(2); }), 0, 0, 4},
        {items([](ModelWriter& w) { w.literal('a'); w.match_last(2); }), 0, 0, 3},  // one byte short
        {items([](ModelWriter& w) { w.match_new(13, 1); }), 10, 3, 40},
        {items([](ModelWriter& w) { w.match_new(14, 1); }), 10, 3, 40},               // before dst
        {items([](ModelWriter& w) { w.literal('a'); }), 10, 50, 40},                  // start beyond the capacity
        {huge, 0, 0, 1000},
        {huge, 5, 0, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        uint32_t measured = c.capacity;
        const int32_t status = delta_measure(c.stream.data(), static_cast<uint32_t>(c.stream.size()), &measured,
                                             c.prefix_len, c.start_offset);
        if (c.capacity <= 1000) {
            const Decoded d = decode(c.stream, Bytes(c.capacity, 0), c.prefix_len, c.start_offset);
            EXPECT_EQ(status, d.status);
            EXPECT_EQ(measured, d.len);
        } else {
            EXPECT_EQ(status, DELTA_OUT_OF_BOUNDS);  // 1 + 2^32 bytes do not fit
        }
    }
}

// Runs of literals (whole flag bytes of eight, which the decoder takes
// eight at a time, then odd ones and a match between): every cut of the
// stream needs more bytes, every capacity below the output is refused at
// its exact byte with the bytes before it written, and measuring agrees.
TEST(DeltaDecode, LiteralRunsAtEveryCutAndCapacity) {
    const Bytes data = random_bytes(61, 5);
    const Bytes stream = items([](ModelWriter& w) {
        const Bytes d = random_bytes(61, 5);
        for (size_t i = 0; i < 40; ++i) w.literal(d[i]);
        w.match_new(40, 3);
        for (size_t i = 40; i < 61; ++i) w.literal(d[i]);
    });
    Bytes expect(data.begin(), data.begin() + 40);
    expect.insert(expect.end(), data.begin(), data.begin() + 4);
    expect.insert(expect.end(), data.begin() + 40, data.end());
    const Decoded whole = decode(stream, Bytes(expect.size(), 0));
    ASSERT_EQ(whole.status, 0);
    EXPECT_TRUE(whole.dst == expect);
    for (size_t cut = 0; cut < stream.size(); ++cut) {
        EXPECT_EQ(decode(Bytes(stream.begin(), stream.begin() + cut), Bytes(expect.size(), 0)).status, -5) << cut;
    }
    for (uint32_t capacity = 0; capacity <= expect.size(); ++capacity) {
        const Decoded d = decode(stream, Bytes(expect.size() + 8, 0), 0, 0, capacity);
        EXPECT_EQ(d.status, capacity == expect.size() ? 0 : -6) << capacity;
        for (uint32_t i = 0; i < expect.size() + 8; ++i) {
            // Every item before the one that did not fit is written (the
            // match, bytes 40 to 43, only whole), nothing at or beyond the capacity.
            const bool written = i < capacity && (i < 40 || i >= 44 || capacity >= 44);
            ASSERT_EQ(d.dst[i], written ? expect[i] : 0) << capacity << " " << i;
        }
        uint32_t measured = capacity;
        EXPECT_EQ(delta_measure(stream.data(), static_cast<uint32_t>(stream.size()), &measured, 0, 0), d.status);
        EXPECT_EQ(measured, d.len) << capacity;
    }
}

// Short matches (2 to 8 bytes, apart from their source) are copied in
// batches after their items have been read: a stream of several batches of
// them between literals, matches that overlap themselves, long ones and
// last-offset ones, some reaching into the preloaded bytes, others into
// bytes that a short match of the same batch has just produced. It decodes
// to the bytes of the copy rule applied item by item; every capacity below
// the output is refused at its exact item with every item before it
// written and nothing behind; a match reaching in front of dst after 40
// short ones still leaves those written; measuring agrees.
TEST(DeltaDecode, ShortMatchCopiesComeOutInStreamOrder) {
    const uint32_t front = 3000;
    const Bytes pre = random_bytes(front, 17);
    const Bytes pick = random_bytes(4000, 18);
    ModelWriter w;
    Bytes expect(pre);
    std::vector<size_t> item_end;  // output bytes once each item is done
    auto copy = [&](uint32_t off, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) expect.push_back(expect[expect.size() - off]);
        item_end.push_back(expect.size() - front);
    };
    uint32_t last = 1;
    for (size_t i = 0; i + 4 < pick.size() && expect.size() < front + 2500; i += 4) {
        // The first 100 items only literals and short matches: whole batches.
        const uint32_t kind = i < 400 ? pick[i] % 12 : pick[i] % 16;
        const uint32_t produced = static_cast<uint32_t>(expect.size());
        if (kind < 5) {
            w.literal(pick[i + 1]);
            expect.push_back(pick[i + 1]);
            item_end.push_back(expect.size() - front);
        } else if (kind < 12) {  // short, apart from its source: 2 to 8 bytes, near or far
            const uint32_t code = 1 + pick[i + 1] % 7;
            const uint32_t off = kind < 8 ? 1 + code + pick[i + 2] % 40 : 1281 + (pick[i + 2] * 7u) % (produced - 1281);
            const uint32_t n = code + 1 + (off > NEAR_OFFSET_LIMIT ? 1 : 0);
            if (n > 8 || off < n) continue;
            w.match_new(off, code);
            last = off;
            copy(off, n);
        } else if (kind < 13) {  // overlapping itself
            const uint32_t off = 1 + pick[i + 1] % 6;
            const uint32_t code = off + 1 + pick[i + 2] % 9;
            w.match_new(off, code);
            last = off;
            copy(off, code + 1);
        } else if (kind < 14) {  // long
            const uint32_t off = 100 + pick[i + 1] * 9u;
            const uint32_t code = 9 + pick[i + 2] % 40;
            w.match_new(off, code);
            last = off;
            copy(off, code + 1 + (off > NEAR_OFFSET_LIMIT ? 1 : 0));
        } else {  // the last offset again
            const uint32_t code = 1 + pick[i + 1] % 3;
            w.match_last(code);
            copy(last, code + 1 + (last > NEAR_OFFSET_LIMIT ? 1 : 0));
        }
    }
    w.end();
    const size_t out_len = expect.size() - front;
    ASSERT_GT(out_len, 2400u);
    ASSERT_GT(item_end.size(), 300u);

    Bytes area(expect.size() + 16, 0);
    std::copy(pre.begin(), pre.end(), area.begin());
    const Decoded whole = decode(w.out, area, front, 0);
    ASSERT_EQ(whole.status, 0);
    ASSERT_EQ(whole.len, out_len);
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), whole.dst.begin()));

    for (uint32_t capacity = front; capacity < expect.size(); capacity += 7) {
        Bytes dst(expect.size() + 16, 0);
        std::copy(pre.begin(), pre.end(), dst.begin());
        const Decoded d = decode(w.out, dst, front, 0, capacity);
        ASSERT_EQ(d.status, -6) << capacity;
        // The items that fit whole, in order, and not a byte more.
        size_t done = 0;
        for (size_t end : item_end)
            if (front + end <= capacity) done = end;
        for (size_t i = front; i < dst.size(); ++i)
            ASSERT_EQ(d.dst[i], i < front + done ? expect[i] : 0) << capacity << " " << i;
        uint32_t measured = capacity;
        EXPECT_EQ(delta_measure(w.out.data(), static_cast<uint32_t>(w.out.size()), &measured, front, 0), -6);
        EXPECT_EQ(measured, d.len) << capacity;
    }

    // A gamma number that wraps the length code to 0: a match of one byte,
    // copied alone, right behind the preloaded bytes, which stay as they were.
    ModelWriter one;
    one.literal('q');
    one.bit(0);
    one.prefix(0);  // the last offset, 1
    one.bit(0);
    one.bit(0);
    for (int i = 0; i < 31; ++i) {  // G = 2^32 - 2: thirty 1 digits, then a 0
        one.bit(i < 30 ? 1 : 0);
        one.bit(i == 30);
    }
    one.literal('r');
    one.end();
    for (uint32_t at : {0u, 1u, 5u}) {
        Bytes area(at + 16, 0xEE);
        const Decoded d = decode(one.out, area, at, 0);
        EXPECT_EQ(d.status, 0) << at;
        EXPECT_EQ(d.len, 3u) << at;
        EXPECT_TRUE(std::all_of(d.dst.begin(), d.dst.begin() + at, [](uint8_t b) { return b == 0xEE; })) << at;
        EXPECT_EQ(Bytes(d.dst.begin() + at, d.dst.begin() + at + 4), Bytes({'q', 'q', 'r', 0xEE})) << at;
    }

    // 40 short matches, then one that reaches in front of dst.
    ModelWriter bad;
    Bytes shorts(pre);
    for (uint32_t i = 0; i < 40; ++i) {
        const uint32_t off = 1500 + 31 * i;
        bad.match_new(off, 2);
        for (int k = 0; k < 4; ++k) shorts.push_back(shorts[shorts.size() - off]);
    }
    bad.match_new(front + 161, 2);
    bad.end();
    Bytes dst(front + 200, 0);
    std::copy(pre.begin(), pre.end(), dst.begin());
    const Decoded d = decode(bad.out, dst, front, 0);
    EXPECT_EQ(d.status, -6);
    EXPECT_EQ(d.len, 160u);
    EXPECT_TRUE(std::equal(shorts.begin(), shorts.end(), d.dst.begin()));
    EXPECT_TRUE(std::all_of(d.dst.begin() + front + 160, d.dst.end(), [](uint8_t b) { return b == 0; }));
}

// The decoder against the plain one (tests/delta/plain_decode.h) on many
// generated streams, whole and damaged: literal runs of every length
// (flag bytes of eight literals among them), matches with new offsets from
// every group of the offset prefix code and the last offset, lengths from
// the two bits up to gamma numbers of 24 digits and more (some that wrap),
// long prefixes and the end marker's, random bits in between, then bytes
// flipped, cut off or added, over preloaded areas and capacities that are
// exact, short and roomy. Status, count and every byte of the area agree
// (the bytes behind the output stay as they were), and so does measuring.
TEST(DeltaDecode, AgreesWithThePlainDecoderOnGeneratedAndDamagedStreams) {
    std::mt19937 rng(20270103);
    auto below = [&](uint32_t n) { return n == 0 ? 0u : static_cast<uint32_t>(rng() % n); };
    auto log_uniform = [&](uint32_t bits) {  // 1 to 2^bits, each bit length alike
        const uint32_t b = below(bits + 1);
        return (1u << b) + (b == 0 ? 0u : below(1u << b));
    };
    const uint32_t fronts[] = {0, 1, 7, 300, 5000, 70000};
    int fast_sized = 0;
    for (int round = 0; round < 3000; ++round) {
        const uint32_t front = fronts[below(6)];
        const uint32_t start_offset = below(4) == 0 ? below(40) : 0;
        ModelWriter w;
        uint64_t produced = front + start_offset;  // bytes in front of the next item when all is well
        uint32_t last = 1;
        const uint32_t item_count = below(4) == 0 ? below(20) : below(900);
        const uint32_t style = below(4);  // 0: mostly literals, 1: mostly far matches, 2: long matches, 3: mixed
        for (uint32_t i = 0; i < item_count && produced < 400000; ++i) {
            const uint32_t kind = below(100);
            const uint32_t literal_share = style == 0 ? 80 : style == 1 ? 40 : 55;
            if (kind < literal_share) {
                const uint32_t run = below(3) == 0 ? 1 + below(24) : 1 + below(6);
                for (uint32_t k = 0; k < run; ++k) w.literal(static_cast<uint8_t>(rng()));
                produced += run;
            } else if (kind < 92) {
                uint32_t code = below(8) < 6 ? 1 + below(3) : 4 + below(12);
                if (style == 2 || below(30) == 0) code = 4 + log_uniform(below(5) == 0 ? 21 : 12);
                const bool far_away = style == 1 || below(3) == 0;
                uint32_t off = far_away ? log_uniform(24) : 1 + below(200);
                if (below(20) != 0 && produced > 0 && off > produced)  // mostly within the bytes in front
                    off = 1 + below(static_cast<uint32_t>(std::min<uint64_t>(produced, 1u << 24)));
                if (off == 0) off = 1;
                if (kind < 85 || off == last) {
                    w.match_new(off, code);
                    last = off;
                } else {
                    w.match_last(code);
                }
                produced += uint64_t{code} + 1 + (last > NEAR_OFFSET_LIMIT ? 1 : 0);
            } else if (kind < 95) {  // a long prefix, up to the end marker's and beyond
                w.bit(0);
                w.prefix(below(2) == 0 ? log_uniform(26) : 0x1000000);
                w.byte(below(2) == 0 ? 0xFF : static_cast<uint8_t>(rng()));
                w.length(code_of_gamma(rng, below(3) == 0));
            } else if (kind < 97) {  // a gamma number of 25 to 32 digits, some of them wrapping the length code
                w.bit(0);
                w.prefix(0);
                w.bit(0);
                w.bit(0);
                w.gamma(0x1000000u + rng() % 0xFEFFFFFFu);
            } else {
                const uint32_t n = 1 + below(40);
                for (uint32_t k = 0; k < n; ++k) w.bit(static_cast<int>(rng() & 1));
            }
        }
        if (below(10) != 0) w.end();
        Bytes stream = w.out;
        const uint32_t damage = below(6);
        if (damage == 1 || damage == 2) {
            for (uint32_t k = 1 + below(4); k > 0 && !stream.empty(); --k)
                stream[below(static_cast<uint32_t>(stream.size()))] ^= static_cast<uint8_t>(1u << below(8));
        } else if (damage == 3 && !stream.empty()) {
            stream.resize(below(static_cast<uint32_t>(stream.size())));
        } else if (damage == 4) {
            for (uint32_t k = 1 + below(3); k > 0; --k) stream.push_back(static_cast<uint8_t>(rng()));
        }

        const uint64_t want = produced + 16;
        uint32_t capacity;
        switch (below(4)) {
            case 0: capacity = static_cast<uint32_t>(produced); break;
            case 1: capacity = static_cast<uint32_t>(below(static_cast<uint32_t>(want))); break;
            default: capacity = static_cast<uint32_t>(want + below(100)); break;
        }
        if (stream.size() >= 64 && capacity >= front + start_offset + 64) ++fast_sized;

        // Exact heap blocks, so the sanitizer build sees any stray access.
        std::unique_ptr<uint8_t[]> src(new uint8_t[stream.size() + 1]);
        std::copy(stream.begin(), stream.end(), src.get());
        std::unique_ptr<uint8_t[]> got(new uint8_t[capacity + 1]);
        std::unique_ptr<uint8_t[]> expect(new uint8_t[capacity + 1]);
        for (uint32_t k = 0; k < capacity; ++k) got[k] = expect[k] = static_cast<uint8_t>(k * 13 + round);
        uint32_t got_len = capacity;
        uint32_t expect_len = capacity;
        const uint32_t src_len = static_cast<uint32_t>(stream.size());
        const int32_t got_status = delta_decode(src.get(), src_len, got.get(), &got_len, front, start_offset);
        const int32_t expect_status =
            plain_delta_decode(src.get(), src_len, expect.get(), &expect_len, front, start_offset);
        ASSERT_EQ(got_status, expect_status) << "round " << round;
        ASSERT_EQ(got_len, expect_len) << "round " << round;
        ASSERT_TRUE(std::equal(got.get(), got.get() + capacity, expect.get())) << "round " << round;
        uint32_t measured = capacity;
        ASSERT_EQ(delta_measure(src.get(), src_len, &measured, front, start_offset), got_status) << "round " << round;
        ASSERT_EQ(measured, got_len) << "round " << round;
    }
    EXPECT_GT(fast_sized, 1500);  // most streams long enough for the fast path

    // Far matches with long gamma numbers, whose control bits and offset
    // byte take up to nine stream bytes, behind every count of literals
    // (so at every bit of a flag byte), over 100000 preloaded bytes.
    const uint32_t front = 100000;
    const Bytes pre = random_bytes(front, 41);
    for (uint32_t lead = 0; lead < 16; ++lead) {
        for (uint32_t digits = 10; digits <= 18; ++digits) {
            ModelWriter w;
            for (uint32_t k = 0; k < lead; ++k) w.literal(static_cast<uint8_t>(k));
            const uint32_t off = 20000 + 4001 * digits + 77 * lead;
            const uint32_t code = (1u << digits) + 12345u % (1u << digits) + 2u;
            w.match_new(off, code);
            w.match_last(3);
            for (uint32_t k = 0; k < 40; ++k) w.literal(static_cast<uint8_t>(k * 3));
            w.end();
            const uint32_t capacity = front + lead + code + 2 + 4 + 1 + 40 + 16;
            std::unique_ptr<uint8_t[]> got(new uint8_t[capacity]);
            std::unique_ptr<uint8_t[]> expect(new uint8_t[capacity]);
            std::fill(got.get(), got.get() + capacity, 0x5A);
            std::copy(pre.begin(), pre.end(), got.get());
            std::copy(got.get(), got.get() + capacity, expect.get());
            uint32_t got_len = capacity;
            uint32_t expect_len = capacity;
            const uint32_t n = static_cast<uint32_t>(w.out.size());
            ASSERT_EQ(delta_decode(w.out.data(), n, got.get(), &got_len, front, 0), 0) << lead << " " << digits;
            ASSERT_EQ(plain_delta_decode(w.out.data(), n, expect.get(), &expect_len, front, 0), 0);
            ASSERT_EQ(got_len, expect_len);
            ASSERT_TRUE(std::equal(got.get(), got.get() + capacity, expect.get())) << lead << " " << digits;
        }
    }
}
