/*
 * Pins down, byte for byte, how flag words and data bytes share one output. The first bit of a
 * word reserves its slot at out_pos, data bytes go behind it, and the finished word is stored back
 * into the slot only by the next bit or a flush. A writer is therefore configured, pointed at its
 * output, fed, and flushed before the result is compared. The second half reads the two number
 * codes back as strings of binary digits.
 */
#include <gtest/gtest.h>

#include "delta/bit_writer.h"
#include "delta/stream_codes.h"
#include "tests/support/files.h"

namespace {

// A writer over a zeroed output area.
struct Writer {
    BitWriter w{};
    Bytes out = Bytes(64, 0);
    explicit Writer(int32_t width = 8) {
        EXPECT_EQ(bits_configure(&w, 0, width), 0);
        w.out_pos = out.data();
    }
    void put(const char* bits) {
        for (; *bits; ++bits) bits_put(&w, *bits == '1');
    }
    // Counts reserved slots too: a word not yet stored shows up as the zeros the area began with.
    Bytes written() const { return Bytes(out.data(), static_cast<const uint8_t*>(w.out_pos)); }
};

}  // namespace

TEST(BitWriter, EightBitsFillOneSlot) {
    Writer t;
    t.put("10000100");
    EXPECT_EQ(t.written(), Bytes({0x00}));  // the slot is taken, the word not yet stored
    bits_flush(&t.w, 1);                     // full already: stored without filler
    EXPECT_EQ(t.written(), Bytes({0x84}));
    EXPECT_EQ(t.w.word_slot, nullptr);
}

TEST(BitWriter, DataBytesFollowTheOpenSlot) {
    Writer t;
    t.put("1");
    bits_put_byte(&t.w, 0x61);
    t.put("000000");
    bits_flush(&t.w, 0);
    // Seven bits, 1000000, and one 0 of filler make 0x80.
    EXPECT_EQ(t.written(), Bytes({0x80, 0x61}));
}

TEST(BitWriter, NinthBitOpensASlotBehindTheDataBytes) {
    Writer t;
    t.put("11111111");
    bits_put_byte(&t.w, 0xAA);
    bits_put_byte(&t.w, 0xBB);
    EXPECT_EQ(t.out[0], 0x00);  // a full word waits for the next bit
    t.put("1");
    EXPECT_EQ(t.out[0], 0xFF);
    bits_flush(&t.w, 1);
    // The second word's slot is at index 3, behind both data bytes; its single 1 and seven filler
    // 1s give 0xFF.
    EXPECT_EQ(t.written(), Bytes({0xFF, 0xAA, 0xBB, 0xFF}));
}

TEST(BitWriter, FlushWithoutOpenWordWritesNothing) {
    Writer t;
    bits_flush(&t.w, 1);
    EXPECT_TRUE(t.written().empty());
    bits_put_byte(&t.w, 7);
    bits_flush(&t.w, 1);
    EXPECT_EQ(t.written(), Bytes({7}));
}

TEST(BitWriter, WiderWordsAreStoredLittleEndian) {
    Writer w16(16);
    w16.put("1000000000000000");
    bits_flush(&w16.w, 0);
    // The first bit put is the word's highest, so the word is 0x8000 and its low byte comes first.
    EXPECT_EQ(w16.written(), Bytes({0x00, 0x80}));

    Writer w32(32);
    w32.put("1");
    bits_put_byte(&w32.w, 0x55);
    bits_flush(&w32.w, 1);
    EXPECT_EQ(w32.written(), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x55}));
}

TEST(BitWriter, ConfigureRefusesOtherOrdersAndWidths) {
    BitWriter w{};
    EXPECT_EQ(bits_configure(&w, 0, 12), -1);
    EXPECT_EQ(bits_configure(&w, 1, 8), -1);
    EXPECT_EQ(bits_configure(&w, -1, 16), 0);
    EXPECT_EQ(w.word_bits, 16u);
    EXPECT_EQ(w.word_bytes, 2u);
    EXPECT_EQ(bits_configure(&w, 0, -1), 0);  // -1 keeps the width
    EXPECT_EQ(w.word_bits, 16u);
}

// The two variable-length numbers, bit for bit.
namespace {

std::string bits_of(void (*put)(BitWriter*, uint32_t), uint32_t value) {
    // Written with 8-bit words and read back from the flag bytes.
    Bytes out(64, 0);
    BitWriter w{};
    bits_configure(&w, 0, 8);
    w.out_pos = out.data();
    put(&w, value);
    // Must be read before the flush closes the word. For "00001" it is 5, so the last 3 of the 8
    // digits read back are filler and are cut off; a full word gives 8 and loses none.
    const uint32_t used = w.bit_count;
    bits_flush(&w, 0);
    const size_t bytes = static_cast<size_t>(w.out_pos - out.data());
    std::string s;
    for (size_t i = 0; i < bytes; ++i)
        for (int b = 7; b >= 0; --b) s += ((out[i] >> b) & 1) ? '1' : '0';
    s.resize(s.size() - (8 - used));
    return s;
}

}  // namespace

// Codes have 2, 5, 8, ... bits for groups starting at 0, 2, 10, 42. The value less its group's
// start is sent high digit first: one digit, then pairs, with a 0 before each further pair and a 1
// at the end. So 9 is 9 - 2 = 7, digits 1 and 11, giving 1 0 11 1.
TEST(StreamCodes, OffsetPrefixTable) {
    const struct {
        uint32_t prefix;
        const char* bits;
    } table[] = {
        {0, "01"},
        {1, "11"},
        {2, "00001"},
        {3, "00011"},
        {9, "10111"},
        {10, "00000001"},
        {41, "10110111"},
        {42, "00000000001"},
        {0x20000, "10010010010010010010010101"},
        {0x1000000, "00010010010010010010010010010010010101"},
    };
    for (const auto& row : table) EXPECT_EQ(bits_of(delta_put_offset_prefix, row.prefix), row.bits) << row.prefix;
}

// The top binary digit is implied; each lower one is followed by 0 if more come, 1 if it is the
// last. 5 is 101, so 0 0 then 1 1.
TEST(StreamCodes, GammaTable) {
    const struct {
        uint32_t number;
        const char* bits;
    } table[] = {
        {2, "01"}, {3, "11"}, {4, "0001"}, {5, "0011"}, {7, "1011"}, {8, "000001"}, {15, "101011"}, {16, "00000001"},
    };
    for (const auto& row : table) EXPECT_EQ(bits_of(delta_put_gamma, row.number), row.bits) << row.number;
}
