/*
 * Checks the block LZ encoder and decoder against fixed byte streams, against a stream model, and
 * against each other. The helpers carry plain byte vectors through the product's streams and
 * buffers, so the tests compare whole values. Encoder tests either parse the produced stream into
 * codes and look at one position, or demand the exact bytes that the model or a reference parse
 * gives. Decoder tests feed streams built by hand, including ones the encoder does not choose, and
 * expect either the output length or -1.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "common/byte_stream.h"
#include "package/block_lz_decoder.h"
#include "package/block_lz_encoder.h"
#include "tests/package/block_lz_model.h"
#include "tests/package/block_lz_reference.h"
#include "tests/support/fail_alloc.h"
#include "tests/support/files.h"

namespace {

// Compresses `input` through the product's streams; `result` gets the
// returned count.
Bytes compress(const Bytes& input, uint8_t key = 0, uint32_t* result = nullptr) {
    ByteStream in;
    ByteStream out;
    bs_init(&in);
    bs_init(&out);
    if (!input.empty()) bs_write(&in, input.data(), static_cast<uint32_t>(input.size()));
    // Compression reads from the stream's cursor, so the cursor has to go back to the start after
    // the write.
    bs_rewind(&in);
    uint32_t r = block_lz_compress(&in, &out, static_cast<uint32_t>(input.size()), key);
    if (result) *result = r;
    // Copies the result out while the stream still owns its buffer; bs_free comes after this.
    Bytes stream(out.data, out.data + out.size);
    bs_free(&in);
    bs_free(&out);
    return stream;
}

// Decodes into a buffer of exactly `capacity` bytes (on the heap, so the
// sanitizers see any write past it). Returns the result; `output` gets the
// bytes written.
int32_t decompress(const Bytes& stream, uint32_t capacity, Bytes* output = nullptr) {
    uint8_t* src = static_cast<uint8_t*>(malloc(stream.size() + 1));
    uint8_t* dst = static_cast<uint8_t*>(malloc(capacity + 1));
    if (!stream.empty()) memcpy(src, stream.data(), stream.size());
    int32_t r = block_lz_decompress(src, static_cast<uint32_t>(stream.size()), dst, capacity);
    // On a refusal `output` keeps what the caller had in it, so a test must look at the result
    // before it looks at the bytes.
    if (output && r >= 0) output->assign(dst, dst + r);
    free(src);
    free(dst);
    return r;
}

// Reads pairs of hex digits, with spaces allowed between pairs only. Each pair must be complete:
// the pointer moves by two, and half a pair at the end would carry it over the terminating zero.
Bytes hex(const char* text) {
    Bytes b;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        b.push_back(static_cast<uint8_t>(strtoul(std::string(p, 2).c_str(), nullptr, 16)));
        p += 2;
    }
    return b;
}

// Values wrap at 256, so 256 bytes from 0 hold each value exactly once, which is the longest such
// range without a repeat.
Bytes range_bytes(uint32_t first, uint32_t count) {
    Bytes b;
    for (uint32_t k = 0; k < count; ++k) b.push_back(static_cast<uint8_t>(first + k));
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Text-like bytes: words from a small vocabulary, so matches of every
// length and distance occur.
Bytes text_like(size_t n, uint32_t seed) {
    static const char* const words[] = {"package ", "item ", "the ", "stream ", "flag ", "word ", "of ",
                                        "and ", "block ", "window ", "match\n", "header ", "table "};
    return vocabulary_text(n, seed, words);
}

// One input with its full stream under key 0, used in both directions: the input must encode to
// `stream`, and `stream` must decode to the input.
struct Example {
    const char* name;
    Bytes input;
    Bytes stream;
};

// Flag bits come from 16-bit little-endian words, lowest bit first: 1 is a literal, 0 1 a long
// form, 0 0 and two length bits a short match. For ten 61, 15 00 gives the bits 1, 0 1, 0 1. These
// are the literal 61, the match FF FF and the end code FF 00 00. In FF FF the low three bits of
// the second byte are 7, meaning length 9, and the other 13 bits are 1FFF, meaning distance 8192 -
// 8191 = 1.
std::vector<Example> examples() {
    Bytes abc4 = concat({bytes_of("abc"), bytes_of("abc"), bytes_of("abc"), bytes_of("abc")});
    return {
        {"empty", {}, hex("02 00 FF 00 00")},
        {"one byte", {0x41}, hex("05 00 41 FF 00 00")},
        {"ten 61", Bytes(10, 0x61), hex("15 00 61 FF FF FF 00 00")},
        {"abc four times", abc4, hex("57 00 61 62 63 FD FF FF 00 00")},
        {"41 to 50", range_bytes(0x41, 16),
         concat({hex("FF FF"), range_bytes(0x41, 15), hex("02 00 50 FF 00 00")})},
        {"41 to 4F then 50 50 50", concat({range_bytes(0x41, 16), {0x50, 0x50}}),
         concat({hex("FF FF"), range_bytes(0x41, 15), hex("20 00 50 FF FF 00 00")})},
    };
}

}  // namespace

TEST(BlockLz, ExamplesEncodeAndDecodeByteForByte) {
    for (const Example& e : examples()) {
        SCOPED_TRACE(e.name);
        uint32_t result = 0;
        EXPECT_EQ(compress(e.input, 0, &result), e.stream);
        EXPECT_EQ(result, e.stream.size());
        Bytes out;
        // The capacity is the exact output size, so the decoder must accept an output that fills
        // its buffer completely, including capacity 0 for the empty input.
        EXPECT_EQ(decompress(e.stream, static_cast<uint32_t>(e.input.size()), &out),
                  static_cast<int32_t>(e.input.size()));
        EXPECT_EQ(out, e.input);
        // The whole stream is consumed: one byte less is a truncated stream.
        Bytes cut(e.stream.begin(), e.stream.end() - 1);
        // A capacity of 1000 is more than any example needs, so only the missing last byte of the
        // end code can cause the refusal.
        EXPECT_EQ(decompress(cut, 1000), -1);
    }
}

TEST(BlockLzEncoder, FortyThousandZeros) {
    Bytes zeros(40000, 0);
    Bytes stream = compress(zeros);
    // The data bytes are 1 for the literal, 157 * 3 for the matches and 3 for the end code, 475 in
    // all. Their 1 + 157 * 2 + 2 = 317 flag bits take 20 words, or 40 bytes, which makes 515.
    EXPECT_EQ(stream.size(), 515u);
    StreamModel expected;
    expected.literal(0);
    for (int k = 0; k < 156; ++k) expected.long_form({0xFF, 0xF8, 0xFF});
    // The third byte holds the length less one: FF gives 256 and 3E gives 63. One literal, 156 *
    // 256 and 63 add up to 40000.
    expected.long_form({0xFF, 0xF8, 0x3E}).end();
    EXPECT_EQ(stream, expected.finish());
}

TEST(BlockLzEncoder, AllLiteralLengthRule) {
    // Prefixes of 00..FF have no usable repeat: n + 5 + 2 * floor((n + 2) / 16).
    for (uint32_t n : {0u, 1u, 13u, 14u, 15u, 16u, 29u, 30u, 100u, 256u}) {
        SCOPED_TRACE(n);
        Bytes input = range_bytes(0, n);
        Bytes stream = compress(input);
        // There are n literal bytes and 3 for the end code, with n + 2 flag bits. A new word is
        // fetched as soon as the 16th bit is used, even when no code follows. With n = 14 the 16
        // bits fill the first word and a second one still appears: 14 + 5 + 2 = 21 bytes. With n =
        // 13 one word is enough and the size is 18.
        EXPECT_EQ(stream.size(), n + 5 + 2 * ((n + 2) / 16));
        for (const Code& c : parse_codes(stream)) EXPECT_EQ(c.length, 1u);
    }
    EXPECT_EQ(compress(range_bytes(0, 256)).size(), 293u);
}

TEST(BlockLzEncoder, NearestOfEqualMatchesWins) {
    Bytes input = concat({bytes_of("ABCDefghij"), bytes_of("ABCDklmnop"), bytes_of("ABCDq")});
    Bytes stream = compress(input);
    // At position 20, ABCD matches at 0 and at 10 for four bytes each, since q differs from both e
    // and k. Distance 10 must win over distance 20.
    Code c = code_at(parse_codes(stream), 20);
    EXPECT_TRUE(c.is_short);
    EXPECT_EQ(c.length, 4u);
    EXPECT_EQ(c.distance, 10u);
    Bytes out;
    ASSERT_EQ(decompress(stream, static_cast<uint32_t>(input.size()), &out), 25);
    EXPECT_EQ(out, input);
}

TEST(BlockLzEncoder, CodeChoiceAtDistanceLimits) {
    // A pattern at 0, zeros (which hold none of its bytes), the pattern again
    // at `distance`, then a byte that ends the match.
    auto repeat_at = [](const Bytes& pattern, uint32_t distance) {
        // The distance must be at least the pattern's length, or the resize would cut the pattern.
        // When the two are equal, as with 6 and 6, no zeros stand between the copies.
        Bytes b = pattern;
        b.resize(distance, 0);
        b.insert(b.end(), pattern.begin(), pattern.end());
        b.push_back(0x7E);
        return b;
    };
    struct Case {
        const char* name;
        Bytes pattern;
        uint32_t distance;
        uint32_t length;  // 1: coded as literals
        bool is_short;
    };
    // The pairs sit on both sides of each limit. Two bytes are matched only up to distance 255,
    // although a short match can express 256. Three bytes at 256 change to the long form, whose
    // smallest length is 3. Length 5 is the longest short match, so 6 bytes need the long form
    // even when near. Beyond distance 8192 nothing is matched.
    const Case cases[] = {
        {"2 bytes at 255: short", bytes_of("XY"), 255, 2, true},
        {"2 bytes at 256: literals", bytes_of("XY"), 256, 1, false},
        {"2 bytes at 8192: literals", bytes_of("XY"), 8192, 1, false},
        {"3 bytes at 255: short", bytes_of("XYZ"), 255, 3, true},
        {"3 bytes at 256: long", bytes_of("XYZ"), 256, 3, false},
        {"5 bytes at 255: short", bytes_of("VWXYZ"), 255, 5, true},
        {"6 bytes at 1: long", bytes_of("UVWXYZ"), 6, 6, false},
        {"8 bytes at 8192: long", bytes_of("12345678"), 8192, 8, false},
        {"8 bytes at 8193: not found", bytes_of("12345678"), 8193, 1, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Bytes input = repeat_at(k.pattern, k.distance);
        Bytes stream = compress(input);
        // The zeros cannot match into the second pattern, so a new code has to begin exactly at
        // this position.
        Code c = code_at(parse_codes(stream), k.distance);
        EXPECT_EQ(c.length, k.length);
        EXPECT_EQ(c.is_short, k.is_short);
        // A literal carries no distance to compare.
        if (k.length > 1) {
            EXPECT_EQ(c.distance, k.distance);
        }
        Bytes out;
        ASSERT_EQ(decompress(stream, static_cast<uint32_t>(input.size()), &out),
                  static_cast<int32_t>(input.size()));
        EXPECT_EQ(out, input);
    }
}

TEST(BlockLzEncoder, DataBytesOfLongMatchesAtTheLimits) {
    // 3 bytes at distance 256: 00 F9; 8 bytes at distance 8192: 00 06.
    Bytes a = concat({bytes_of("XYZ"), Bytes(253, 0), bytes_of("XYZ"), {0x7E}});
    StreamModel ma;
    // The 253 zeros are one literal and a match of 252 at distance 1 that copies its own output.
    ma.literal('X').literal('Y').literal('Z').literal(0).match(252, 1);
    // F9 has low bits 1, which means length 3, and high bits 1F; with the 00 byte they form 1F00,
    // so the distance is 8192 - 7936 = 256.
    ma.long_form({0x00, 0xF9}).literal(0x7E).end();
    EXPECT_EQ(compress(a), ma.finish());

    Bytes b = concat({bytes_of("12345678"), Bytes(8184, 0), bytes_of("12345678"), {0x7E}});
    Bytes stream = compress(b);
    std::vector<Code> codes = parse_codes(stream);
    EXPECT_EQ(code_at(codes, 8192).distance, 8192u);
    // The match's bytes in the stream: 00 06 right behind the code's word.
    StreamModel mb;
    for (uint8_t c : bytes_of("12345678")) mb.literal(c);
    mb.literal(0);
    for (int k = 0; k < 31; ++k) mb.match(256, 1);
    // The first zero is a literal, 31 full matches cover 7936 of the other 8183, and 247 remain.
    // In 00 06 the 13 distance bits are all zero, which means 8192, and the low bits 6 mean length
    // 8.
    mb.match(8183 - 31 * 256, 1).long_form({0x00, 0x06}).literal(0x7E).end();
    EXPECT_EQ(stream, mb.finish());
}

TEST(BlockLzEncoder, InputsPastTheSlideDecodeBackExactly) {
    struct Case {
        const char* name;
        Bytes input;
    };
    // Random bytes give hardly any repeat inside the period, so the long matches have to come from
    // one full window back.
    Bytes period = random_bytes(8192, 7);
    Bytes periodic;
    while (periodic.size() < 60000) periodic.insert(periodic.end(), period.begin(), period.end());
    const Case cases[] = {
        {"16385 text", text_like(16385, 1)},
        {"16386 text", text_like(16386, 2)},
        {"16386 random", random_bytes(16386, 3)},
        {"17664 text", text_like(17664, 4)},
        {"17665 text", text_like(17665, 4)},
        {"200000 text", text_like(200000, 5)},
        {"100000 zeros", Bytes(100000, 0)},
        {"periodic 8192", periodic},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        uint32_t result = 0;
        Bytes stream = compress(k.input, 0, &result);
        EXPECT_EQ(result, stream.size());
        Bytes out;
        ASSERT_EQ(decompress(stream, static_cast<uint32_t>(k.input.size()), &out),
                  static_cast<int32_t>(k.input.size()));
        EXPECT_TRUE(out == k.input);
    }
    // Across every slide, the repeats of an 8192-byte period stay matches of
    // distance 8192 and full length.
    std::vector<Code> codes = parse_codes(compress(periodic));
    for (const Code& c : codes) {
        // The first period has no earlier copy to match, and near the end the input can cut a
        // match below 256 bytes, so neither stretch is held to the full length.
        if (c.position < 8192 || c.position + 256 > periodic.size()) continue;
        ASSERT_EQ(c.distance, 8192u) << "at " << c.position;
        ASSERT_EQ(c.length, 256u) << "at " << c.position;
    }
}

TEST(BlockLzEncoder, MatchesTheReferenceParse) {
    // The reference walks every same-byte candidate of the window; the
    // product must choose exactly the same codes on every kind of input.
    auto few_values = [](size_t n, uint32_t seed, uint8_t mask) {
        Bytes b = random_bytes(n, seed);
        // Masking leaves only a few distinct bytes: mask 1 gives 0 and 1, mask 3 gives 0 to 3. A
        // position then has very many candidates of equal or nearly equal length, which tests the
        // choice between them.
        for (uint8_t& c : b) c &= mask;
        return b;
    };
    auto tokens = [](size_t n, uint32_t seed) {
        static const char* t[] = {"ab", "aab", "ba", "abb", "b", "aaab"};
        Bytes r = random_bytes(n, seed);
        Bytes b;
        // Every token has at least one byte, so k stays below n and inside `r`. The last token may
        // run over n and is cut by the resize.
        for (size_t k = 0; b.size() < n; ++k) b.insert(b.end(), t[r[k] % 6], t[r[k] % 6] + strlen(t[r[k] % 6]));
        b.resize(n);
        return b;
    };
    // Runs broken by single bytes, long repeats at many distances.
    Bytes mixed = text_like(30000, 21);
    Bytes noise = random_bytes(30000, 22);
    for (size_t k = 0; k < mixed.size(); k += 97) mixed[k] = noise[k];
    Bytes runs;
    // The noise is a byte, so runs are 1 to 256 long. With only four values, neighbouring runs can
    // share a value and join into one longer than the largest match.
    for (uint32_t k = 0; runs.size() < 50000; ++k) runs.insert(runs.end(), 1 + noise[k] % 300, uint8_t(noise[k + 1] & 3));
    Bytes records;
    for (uint32_t k = 0; records.size() < 60000; ++k) {
        // The counter in the first two bytes differs between records while most other bytes are
        // fixed, so repeats at multiples of 34 are broken at regular places.
        uint8_t r[34] = {uint8_t(k), uint8_t(k >> 8), 0, 0, 0, 0, 0, 0, uint8_t(noise[k] & 7)};
        r[16] = r[17] = 0xFF;
        records.insert(records.end(), r, r + 34);
    }
    Bytes code;
    for (uint32_t k = 0; code.size() < 60000; ++k) {
        // Slices start 31 apart and are at most 23 bytes long, so neighbouring ones share no
        // noise. The zeros between them, up to 11, are what repeats.
        for (uint32_t n = noise[k] % 24; n > 0; --n) code.push_back(noise[(k * 31 + n) % noise.size()]);
        code.insert(code.end(), noise[k + 1] % 12, 0);
    }
    struct Case {
        const char* name;
        Bytes input;
    };
    const Case cases[] = {
        {"records", records},
        {"code-like", code},
        {"text", text_like(70000, 23)},
        {"random", random_bytes(40000, 24)},
        {"two values", few_values(40000, 25, 1)},
        {"four values", few_values(40000, 26, 3)},
        {"sixteen values", few_values(40000, 27, 15)},
        {"tokens", tokens(40000, 28)},
        {"mixed", mixed},
        {"runs", runs},
        {"short tails", few_values(17, 29, 1)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The shorter prefixes move the end of the input, where matches are cut off, to other
        // places in the same data. The 17-byte case is also tried with 16 and 5 bytes.
        for (size_t n : {k.input.size(), k.input.size() - 1, k.input.size() / 3}) {
            Bytes part(k.input.begin(), k.input.begin() + n);
            ASSERT_TRUE(compress(part) == block_lz_reference(part)) << "length " << n;
        }
    }
}

TEST(BlockLzEncoder, KeyXorsEveryByte) {
    Bytes input = text_like(30000, 9);
    uint32_t plain_result = 0;
    uint32_t keyed_result = 0;
    Bytes plain = compress(input, 0, &plain_result);
    Bytes keyed = compress(input, 0xA5, &keyed_result);
    EXPECT_EQ(plain_result, keyed_result);
    ASSERT_EQ(plain.size(), keyed.size());
    // The flag words are changed along with the data bytes, so the key alters neither the length
    // nor the choice of codes.
    for (size_t k = 0; k < plain.size(); ++k) ASSERT_EQ(keyed[k], plain[k] ^ 0xA5) << k;
}

TEST(BlockLzEncoder, CodesOnlyWhatTheInputHoldsAndAppendsAtTheCursor) {
    // in_len beyond the stream: the bytes it holds are coded.
    Bytes input = text_like(20000, 11);
    ByteStream in;
    ByteStream out;
    bs_init(&in);
    bs_init(&out);
    bs_write(&in, input.data(), static_cast<uint32_t>(input.size()));
    bs_rewind(&in);
    // The cursor is left behind these six bytes, and the compressed stream must start there. The
    // returned count leaves the prefix out.
    bs_write(&out, "prefix", 6);
    uint32_t r = block_lz_compress(&in, &out, 1000000, 0);
    Bytes expected = compress(input);
    EXPECT_EQ(r, expected.size());
    ASSERT_EQ(out.size, 6 + expected.size());
    EXPECT_EQ(memcmp(out.data, "prefix", 6), 0);
    EXPECT_EQ(Bytes(out.data + 6, out.data + out.size), expected);
    // in_len below the stream: only in_len bytes, from the cursor on.
    bs_seek(&in, 100, 0);
    ByteStream part;
    bs_init(&part);
    r = block_lz_compress(&in, &part, 500, 0);
    // The expected stream comes from the 500 bytes alone, so no match may reach back into the 100
    // bytes before the cursor.
    EXPECT_EQ(Bytes(part.data, part.data + part.size),
              compress(Bytes(input.begin() + 100, input.begin() + 600)));
    EXPECT_EQ(r, part.size);
    bs_free(&in);
    bs_free(&out);
    bs_free(&part);
}

TEST(BlockLzEncoder, AllocationFailuresReturnZero) {
    Bytes input = text_like(50000, 12);
    // The working tables, then the output's first and a later growth.
    for (long skip : {0L, 1L, 2L}) {
        SCOPED_TRACE(skip);
        ByteStream in;
        ByteStream out;
        bs_init(&in);
        bs_init(&out);
        bs_write(&in, input.data(), static_cast<uint32_t>(input.size()));
        bs_rewind(&in);
        uint32_t r;
        {
            // The guard covers only the compression, so filling the input stream is not affected.
            // With `skip` 2, two allocations succeed before one fails.
            AllocFailureGuard guard({skip, 1, 0});
            r = block_lz_compress(&in, &out, static_cast<uint32_t>(input.size()), 0);
            // Shows that a failure really took place; without it, an encoder that allocates fewer
            // times would leave the case untested.
            EXPECT_EQ(alloc_failure_failed(), 1);
        }
        EXPECT_EQ(r, 0u);
        bs_free(&in);
        bs_free(&out);
    }
}

TEST(BlockLzDecoder, AcceptsCodesTheEncoderNeverWrites) {
    struct Case {
        const char* name;
        Bytes stream;
        Bytes output;
    };
    Bytes b256 = random_bytes(256, 5);
    StreamModel short_b0;
    for (uint8_t c : b256) short_b0.literal(c);
    // A short match's distance is 256 less its byte, so 00 reaches back over all 256 literals and
    // copies the first five of them.
    short_b0.short_match(5, 0x00).end();

    // The 16th bit is a short match's first: its other bits come from the
    // next word, and its byte stands behind that word.
    StreamModel straddle;
    for (int k = 0; k < 15; ++k) straddle.literal(uint8_t('a' + k));
    straddle.short_match(3, 0xFF).literal('z').end();

    // A filler whose word is read during the code: 14 literals put its two
    // bits at 15 and 16.
    StreamModel filler_straddle;
    for (int k = 0; k < 14; ++k) filler_straddle.literal(uint8_t('a' + k));
    filler_straddle.filler().literal('z').end();

    Bytes straddle_out;
    for (int k = 0; k < 15; ++k) straddle_out.push_back(uint8_t('a' + k));
    // The 15th literal is o, and FF means distance 1, so the three matched bytes repeat it.
    straddle_out.insert(straddle_out.end(), {'o', 'o', 'o', 'z'});
    Bytes filler_out;
    for (int k = 0; k < 14; ++k) filler_out.push_back(uint8_t('a' + k));
    // A filler adds no output, so z follows directly after the 14th literal.
    filler_out.push_back('z');

    // The end code is recognized by its zero third byte, whatever distance bits come before it: 12
    // 30 still qualifies, because 30 has its low three bits clear. Lengths 3 and 9 also fit the
    // two-byte form, yet the decoder must take them from a third byte too. Anything behind the end
    // code is ignored.
    const Case cases[] = {
        {"end code alone", hex("02 00 FF 00 00"), {}},
        {"end code with other B0 B1", StreamModel().literal('q').long_form({0x12, 0x30, 0x00}).finish(),
         {'q'}},
        {"filler codes", StreamModel().literal('q').filler().filler().literal('r').end().finish(),
         {'q', 'r'}},
        {"short match B = 0 reaches 256 back", short_b0.finish(),
         concat({b256, Bytes(b256.begin(), b256.begin() + 5)})},
        {"length byte 2 gives 3", StreamModel().literal('q').long_form({0xFF, 0xF8, 0x02}).end().finish(),
         Bytes(4, 'q')},
        {"length byte 8 gives 9", StreamModel().literal('q').long_form({0xFF, 0xF8, 0x08}).end().finish(),
         Bytes(10, 'q')},
        {"literal then 256 at distance 1", StreamModel().literal('q').match(256, 1).end().finish(),
         Bytes(257, 'q')},
        {"16th bit opens a short match", straddle.finish(), straddle_out},
        {"16th bit inside a filler", filler_straddle.finish(), filler_out},
        {"bytes after the end code", concat({hex("05 00 41 FF 00 00"), hex("DE AD")}), {0x41}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Bytes out;
        EXPECT_EQ(decompress(k.stream, static_cast<uint32_t>(k.output.size()), &out),
                  static_cast<int32_t>(k.output.size()));
        EXPECT_EQ(out, k.output);
    }
}

TEST(BlockLzDecoder, RefusesDamagedStreams) {
    Bytes ten = Bytes(10, 0x61);
    Bytes ten_stream = hex("15 00 61 FF FF FF 00 00");
    struct Case {
        const char* name;
        Bytes stream;
        uint32_t capacity;
    };
    // The flag word cases follow from the early fetch: after 15 literals the 16th bit asks for the
    // next word before its own literal byte is read, so zero or one byte there is a refusal. The
    // distance cases have one byte of output or none, and reach back further than that.
    const Case cases[] = {
        {"no stream", {}, 10},
        {"half a flag word", {0x02}, 10},
        {"end code cut short", hex("02 00 FF 00"), 10},
        {"literal byte missing", hex("05 00"), 10},
        {"next flag word missing", concat({hex("FF FF"), range_bytes(0x41, 15)}), 100},
        {"flag word missing after its 16th bit", concat({hex("FF FF"), range_bytes(0x41, 15), {0x02}}), 100},
        {"ten 61 cut by one", Bytes(ten_stream.begin(), ten_stream.end() - 1), 10},
        {"ten 61 one byte over capacity", ten_stream, 9},
        {"literal beyond capacity 0", hex("05 00 41 FF 00 00"), 0},
        {"distance beyond the output", StreamModel().literal('q').match(3, 2).end().finish(), 100},
        {"match at the start", StreamModel().match(3, 1).end().finish(), 100},
        {"short match beyond the output", StreamModel().literal('q').short_match(2, 0xFE).end().finish(), 100},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(decompress(k.stream, k.capacity), -1);
    }
    Bytes fits;
    // The same stream that fails at capacity 9 passes at 10, so that refusal is due to the
    // capacity: one literal and a match of 9 need ten bytes.
    EXPECT_EQ(decompress(ten_stream, 10, &fits), 10);
    EXPECT_EQ(fits, ten);
}

TEST(BlockLzDecoder, MatchReachingOneBeforeTheWindowStart) {
    // 8191 bytes of output, then a match of distance 8192: refused; with one
    // more literal first it is accepted.
    Bytes base = text_like(8191, 13);
    StreamModel bad;
    for (uint8_t c : base) bad.literal(c);
    // 00 01 means distance 8192 and length 3, but only 8191 bytes have been written, so the source
    // would begin one byte before the output.
    bad.long_form({0x00, 0x01}).end();
    EXPECT_EQ(decompress(bad.finish(), 9000), -1);
    StreamModel good;
    for (uint8_t c : base) good.literal(c);
    good.literal('!').long_form({0x00, 0x01}).end();
    Bytes out;
    ASSERT_EQ(decompress(good.finish(), 9000, &out), 8195);
    // The extra literal makes the distance reach exactly the first output byte. The match at 8192
    // copies the first three bytes of the text, giving 8195 in total.
    EXPECT_EQ(Bytes(out.begin() + 8192, out.end()), Bytes(base.begin(), base.begin() + 3));
}

// Matches at every distance from 1 to 20 (copies that repeat what they
// write, in steps of eight from distance 8 on) and a far one, each of every
// length the long form carries, after a short random run: the output is the
// byte-by-byte copy, at a capacity that ends exactly at the match, and a
// capacity one short refuses it.
TEST(BlockLzDecoder, MatchCopiesEqualByteByByteCopies) {
    // The length equals the largest distance below, so that match starts its copy at the very
    // first output byte.
    const Bytes front = random_bytes(300, 21);
    for (uint32_t distance : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 20u, 300u}) {
        for (uint32_t length = 3; length <= 256; ++length) {
            StreamModel m;
            for (uint8_t c : front) m.literal(c);
            m.match(length, distance).end();
            Bytes expect = front;
            // `expect` grows while it is read, so a match longer than its distance repeats itself:
            // distance 2 and length 5 after x y gives x y x y x. A copy in larger steps must give
            // the same bytes.
            for (uint32_t k = 0; k < length; ++k) expect.push_back(expect[expect.size() - distance]);
            const Bytes stream = m.finish();
            Bytes out;
            ASSERT_EQ(decompress(stream, static_cast<uint32_t>(expect.size()), &out),
                      static_cast<int32_t>(expect.size()))
                << distance << " " << length;
            ASSERT_EQ(out, expect) << distance << " " << length;
            // The match alone crosses the limit here, by a single byte, at every length and
            // distance, so a copy that works in steps cannot round past the end unnoticed.
            ASSERT_EQ(decompress(stream, static_cast<uint32_t>(expect.size() - 1)), -1) << distance << " " << length;
        }
    }
}
