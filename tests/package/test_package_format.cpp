/*
 * Checks the item hash and the byte layouts of the 198-byte package header and the 36-byte item
 * record. Small helpers turn text into hash input and build patterned headers with the magic at a
 * chosen offset. The record tests read such bytes into a struct, compare its fields with the
 * source bytes and write the struct back, so reader and writer are checked against each other. The
 * header tests cover the two layouts, the refusals and the order in which sealing computes its two
 * hashes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/le.h"
#include "package/package_format.h"
#include "tests/support/files.h"

namespace {

uint32_t hash_of(const std::string& text) {
    return item_hash(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

// Multiplying by the odd number 7 gives 198 different bytes, none of them 0, so a field read from
// the wrong offset shows up. Before the magic is copied in, the pattern holds 0xC3 at 64 and 0x83
// at 128, not 'Q', so the magic sits only where it is asked for.
Bytes header_bytes_with_magic_at(size_t magic_offset) {
    Bytes b(198);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    memcpy(b.data() + magic_offset, "QN.8", 4);
    return b;
}

}  // namespace

TEST(ItemHash, KnownValues) {
    EXPECT_EQ(hash_of(""), 0u);
    EXPECT_EQ(hash_of("a"), 0x61u);
    // Traced: 0x61, then 0x61 ^ 0x6100 ^ 0x62 = 0x6103, then 0x6103 ^ 0x610300 ^ 0x63 = 0x616260.
    // The six-letter case also reaches the fifth byte, from which the shift is 1 instead of 8.
    EXPECT_EQ(hash_of("abc"), 0x616260u);
    EXPECT_EQ(hash_of("abcd"), 0x61030204u);
    EXPECT_EQ(hash_of("abcdef"), 0xE50F0ADDu);
}

// The hash taken in wide blocks equals the byte-by-byte definition at
// every length around the block size and its multiples (the head, the
// bytes before the first whole block, the blocks), on random bytes and on
// bytes that are all 0xFF.
TEST(ItemHash, EqualsTheByteByByteDefinition) {
    auto plain = [](const uint8_t* data, uint32_t length) {
        uint32_t h = 0;
        for (uint32_t k = 0; k < length; ++k) h = h ^ (h << (k < 4 ? 8 : 1)) ^ data[k];
        return h;
    };
    const Bytes random = random_bytes(4096 + 77, 9);
    const Bytes ones(1000, 0xFF);
    for (uint32_t length = 0; length <= 300; ++length) {
        EXPECT_EQ(item_hash(random.data(), length), plain(random.data(), length)) << length;
        // Starting 3 bytes in moves the data off the buffer's alignment, so the block reads may
        // not depend on an aligned pointer.
        EXPECT_EQ(item_hash(random.data() + 3, length), plain(random.data() + 3, length)) << length;
        EXPECT_EQ(item_hash(ones.data(), length), plain(ones.data(), length)) << length;
    }
    for (uint32_t length : {1023u, 1024u, 1025u, 4096u + 77u})
        EXPECT_EQ(item_hash(random.data(), length), plain(random.data(), length)) << length;
}

TEST(PackageRecords, HeaderFieldsSitAtTheirOffsets) {
    Bytes b = header_bytes_with_magic_at(128);
    PackageHeader h;
    package_header_from_bytes(&h, b.data());
    EXPECT_EQ(h.front_bytes[0], b[0]);
    EXPECT_EQ(h.head_block[63], b[127]);
    EXPECT_EQ(memcmp(h.magic, "QN.8", 4), 0);
    EXPECT_EQ(h.rebuild_mark_1, b[132]);
    EXPECT_EQ(h.rebuild_mark_2, b[133]);
    EXPECT_EQ(h.rebuild_mark_3, le16(&b[134]));
    EXPECT_EQ(h.opaque_136[3], b[139]);
    EXPECT_EQ(h.total_size, le32(&b[140]));
    EXPECT_EQ(h.table_offset, le32(&b[144]));
    EXPECT_EQ(h.item_count, le32(&b[148]));
    EXPECT_EQ(h.opaque_152[33], b[185]);
    EXPECT_EQ(h.rebuild_mark_4, le16(&b[186]));
    EXPECT_EQ(h.rebuild_mark_5, le16(&b[188]));
    EXPECT_EQ(h.head_hash, le32(&b[190]));
    EXPECT_EQ(h.header_hash, le32(&b[194]));
    // The new buffer is all zero and the input has no zero byte, so equality means the writer
    // filled all 198 positions.
    Bytes back(198);
    package_header_to_bytes(&h, back.data());
    EXPECT_EQ(back, b);
}

TEST(PackageRecords, ItemFieldsSitAtTheirOffsets) {
    Bytes b(36);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
    PackageItem item;
    package_item_from_bytes(&item, b.data());
    EXPECT_EQ(item.category, 0xA1A0u);
    EXPECT_EQ(item.subtype, 0xA3A2u);
    EXPECT_EQ(item.offset, 0xA7A6A5A4u);
    EXPECT_EQ(item.stored_size, le32(&b[8]));
    EXPECT_EQ(item.unpacked_size, le32(&b[12]));
    EXPECT_EQ(item.compressed, le16(&b[16]));
    EXPECT_EQ(item.record_size, le16(&b[18]));
    EXPECT_EQ(item.record_count, le32(&b[20]));
    EXPECT_EQ(item.hash, le32(&b[24]));
    EXPECT_EQ(item.opaque_28[7], 0xC3);
    Bytes back(36);
    package_item_to_bytes(&item, back.data());
    EXPECT_EQ(back, b);
}

TEST(PackageHeaderRead, StandardLayout) {
    Bytes b = header_bytes_with_magic_at(128);
    b.push_back(0x55);  // bytes behind the header do not matter
    PackageHeader h;
    ASSERT_TRUE(package_header_read(b.data(), static_cast<uint32_t>(b.size()), &h));
    Bytes back(198);
    package_header_to_bytes(&h, back.data());
    EXPECT_EQ(back, Bytes(b.begin(), b.begin() + 198));
}

TEST(PackageHeaderRead, ShortLayoutRepeatsTheFirst64Bytes) {
    Bytes b = header_bytes_with_magic_at(64);
    PackageHeader h;
    ASSERT_TRUE(package_header_read(b.data(), 198, &h));
    Bytes back(198);
    package_header_to_bytes(&h, back.data());
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 64), Bytes(b.begin(), b.begin() + 64));
    // Header byte 64 + n comes from input byte n, so header bytes 64 to 197 repeat the input from
    // its start, and input bytes 134 to 197 go unused.
    EXPECT_EQ(Bytes(back.begin() + 64, back.end()), Bytes(b.begin(), b.begin() + 134));
}

TEST(PackageHeaderRead, MagicAt64WinsOverMagicAt128) {
    Bytes b = header_bytes_with_magic_at(128);
    memcpy(&b[64], "QN.8", 4);
    PackageHeader h;
    // Read as short layout: header byte 128 is input byte 64 (the magic),
    // and header byte 140 (total_size) is input byte 76.
    ASSERT_TRUE(package_header_read(b.data(), 198, &h));
    EXPECT_EQ(h.total_size, le32(&b[76]));
    // Without the magic at 128 of the short reading, it is no package.
    Bytes c = header_bytes_with_magic_at(64);
    c[64] = 'X';
    c[128] = 'X';
    EXPECT_FALSE(package_header_read(c.data(), 198, &h));
}

TEST(PackageHeaderRead, RefusesShortInputAndMissingMagic) {
    Bytes b = header_bytes_with_magic_at(128);
    PackageHeader h;
    EXPECT_FALSE(package_header_read(b.data(), 197, &h));
    b[131] = '9';
    EXPECT_FALSE(package_header_read(b.data(), 198, &h));
}

TEST(PackageHeaderSeal, HashesHeadThenHeader) {
    Bytes b = header_bytes_with_magic_at(128);
    PackageHeader h;
    package_header_from_bytes(&h, b.data());
    package_header_seal(&h);
    Bytes sealed(198);
    package_header_to_bytes(&h, sealed.data());
    EXPECT_EQ(h.head_hash, item_hash(&sealed[64], 64));
    // The 66 bytes run from 128 to 193 and end with head_hash, just before header_hash at 194.
    // Sealing must therefore store head_hash first, and header_hash does not cover itself.
    EXPECT_EQ(h.header_hash, item_hash(&sealed[128], 66));

    // header_hash covers head_hash, so a change to head_block alone moves it.
    uint32_t before = h.header_hash;
    h.head_block[10] ^= 1;
    package_header_seal(&h);
    EXPECT_NE(h.header_hash, before);
}
