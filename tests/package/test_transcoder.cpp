/*
 * Builds packages in memory, runs them through the transcoder in both directions, and compares
 * layout, header, item contents and status with what the builder put in. The byte-level tests go
 * through transcode(), which checks that the input stream is left as it was and hands out the
 * output on success; expect_standard_layout() then walks the result. The file-level tests write
 * such packages to a scratch directory and follow an image from loading to release, where a
 * registry tells its own images from foreign pointers. The last tests put many descriptors on the
 * same stored bytes and hold the transcoder and the item-by-item check to one budget.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "common/byte_stream.h"
#include "package/block_lz_encoder.h"
#include "package/package_check.h"
#include "package/package_format.h"
#include "package/package_status.h"
#include "package/transcoder.h"
#include "tests/support/fail_alloc.h"
#include "tests/support/files.h"
#include "tests/support/package_builder.h"

namespace {

// Inputs have to be built to fit the mode: unpacking a package with nothing compressed and packing
// one whose contents are already compressed both end in PKG_NOTHING_TO_DO, without output.
constexpr int32_t kUnpack = 0;
constexpr int32_t kPack = 1;

// Runs package_transcode over a heap copy of `input` (exactly its size, so
// the sanitizers see any read past it). `out` gets the output on success.
int32_t transcode(const Bytes& input, int32_t mode, Bytes* out = nullptr) {
    uint8_t* copy = static_cast<uint8_t*>(malloc(input.size() + 1));
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (!input.empty()) memcpy(copy, input.data(), input.size());
    ByteStream in;
    bs_attach(&in, copy, static_cast<uint32_t>(input.size()));
    in.position = in.size;  // the transcoder moves a cursor of its own
    // A snapshot of the whole stream struct; the memcmp after the call fails if the transcoder
    // changed a field of its input, the cursor at the end included.
    ByteStream before = in;
    ByteStream output;
    bs_init(&output);
    int32_t status = package_transcode(in, &output, mode);
    EXPECT_EQ(memcmp(&in, &before, sizeof in), 0);
    // On failure `out` keeps what it held before, so a caller has to test the status first. The
    // output stream is freed on both paths, since the vector has its own copy by then.
    if (out != nullptr && status == PKG_OK) out->assign(output.data, output.data + output.size);
    bs_free(&output);
    free(copy);
    return status;
}

// About one byte in eight is noise, namely where the low three bits of the random byte are 0. The
// others are letters in runs of seven that repeat after 77 bytes: k = 0..6 gives 'a', 7..13 'b',
// 70..76 'k', and 77 starts again at 'a'. The same n and seed are used to get the same bytes
// again.
Bytes pattern(size_t n, uint32_t seed) {
    // Compressible but not trivial: text-like runs with noise.
    Bytes r = random_bytes(n, seed);
    Bytes b(n);
    for (size_t k = 0; k < n; ++k) b[k] = (r[k] & 7) == 0 ? r[k] : static_cast<uint8_t>('a' + (k / 7) % 11);
    return b;
}

// The length matters: it is the 64 that packing adds to total_size without writing the bytes, so a
// built package and a packed one can have equal headers.
Bytes trailer64() { return Bytes(64, 0xEE); }

// A package file as the system writes one: items compressed, table at 198,
// 64-byte trailer counted in total_size.
TestPackage sample_package() {
    TestPackage p;
    // The four items cover the sizes that matter: 3000 bytes, a single byte, none at all, and
    // 70000 bytes. Item 2 is the empty one, which is why the data orders in the tests below list
    // 0, 1 and 3 but not 2.
    p.items = {compressed_item(pattern(3000, 1), 0, 3), compressed_item(bytes_of("x"), 256, 0),
               empty_item(false, 1, 2), compressed_item(pattern(70000, 2), 2, 7)};
    // Distinct values in fields that the transcoder has to carry over as they are; a writer that
    // dropped them would show in the comparison by field.
    p.items[0].record_size = 34;
    p.items[0].record_count = 88;
    p.items[3].opaque = {1, 2, 3, 4, 5, 6, 7, 8};
    p.trailer = trailer64();
    return p;
}

// Compares the header fields that go through unchanged in the standard layout. table_offset,
// total_size and the two hashes are left out because the transcoder sets them for its own output;
// expect_standard_layout() checks those.
void expect_header_copied(const PackageHeader& in, const PackageHeader& out) {
    EXPECT_EQ(memcmp(in.front_bytes, out.front_bytes, 64), 0);
    EXPECT_EQ(memcmp(in.head_block, out.head_block, 64), 0);
    EXPECT_EQ(in.rebuild_mark_1, out.rebuild_mark_1);
    EXPECT_EQ(in.rebuild_mark_2, out.rebuild_mark_2);
    EXPECT_EQ(in.rebuild_mark_3, out.rebuild_mark_3);
    EXPECT_EQ(memcmp(in.opaque_136, out.opaque_136, 4), 0);
    EXPECT_EQ(memcmp(in.opaque_152, out.opaque_152, 34), 0);
    EXPECT_EQ(in.rebuild_mark_4, out.rebuild_mark_4);
    EXPECT_EQ(in.rebuild_mark_5, out.rebuild_mark_5);
}

// The standard layout: table at 198, non-empty items contiguous behind it in
// table order, hashes over the stored bytes, header sealed.
void expect_standard_layout(const Bytes& image, uint32_t trailer) {
    // `trailer` is the number of bytes that total_size counts but the image does not hold: 0 after
    // unpacking, 64 after packing.
    PackageHeader h = header_of(image);
    EXPECT_EQ(memcmp(h.magic, "QN.8", 4), 0);
    EXPECT_EQ(h.table_offset, 198u);
    EXPECT_EQ(h.total_size, image.size() + trailer);
    // The expected offset of the next item with bytes. For the unpacked sample package it starts
    // at 198 + 4 * 36 = 342, then moves to 3342 and 3343, and ends at 73343.
    uint32_t at = 198 + 36 * h.item_count;
    for (uint32_t k = 0; k < h.item_count; ++k) {
        PackageItem item = item_of(image, k);
        // An empty item keeps the offset and hash it was read with, which may be any values, so
        // neither can be compared here. An item with just one size of 0 is not skipped.
        if (item.stored_size == 0 && item.unpacked_size == 0) continue;
        EXPECT_EQ(item.offset, at) << "item " << k;
        EXPECT_EQ(item.hash, item_hash(image.data() + item.offset, item.stored_size)) << "item " << k;
        at += item.stored_size;
    }
    // The last item has to end exactly where the image does, which rules out slack behind it and a
    // trailer that was written after all.
    EXPECT_EQ(at, image.size());
    // Sealing a copy computes the hashes again from the same fields; if they come out equal, the
    // header was sealed after its last change.
    PackageHeader sealed = h;
    package_header_seal(&sealed);
    EXPECT_EQ(sealed.head_hash, h.head_hash);
    EXPECT_EQ(sealed.header_hash, h.header_hash);
}

}  // namespace

TEST(PackageTranscode, UnpackDecodesCompressedAndCopiesPlainItems) {
    TestPackage p = sample_package();
    // Makes the input a mix: items 0 and 3 are decoded, item 1 is copied, item 2 has no bytes.
    // With the two compressed items present, unpacking still has work to do.
    p.items[1] = plain_item(bytes_of("plain bytes"), 256, 0);
    BuiltPackage in = build_package(p);
    Bytes image;
    ASSERT_EQ(transcode(in.bytes, kUnpack, &image), PKG_OK);
    expect_standard_layout(image, 0);
    PackageHeader h = header_of(image);
    expect_header_copied(in.header, h);
    // Fatal on purpose, because the loop below reads four descriptors from the image.
    ASSERT_EQ(h.item_count, 4u);
    for (uint32_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        PackageItem was = in.items[k];
        PackageItem now = item_of(image, k);
        // Holds for the empty item too, as the sample package builds it with the flag clear; a set
        // flag on an empty item would stay set.
        EXPECT_EQ(now.compressed, 0);
        EXPECT_EQ(now.stored_size, now.unpacked_size);
        // The builder keeps the plain content beside the stored form, so this compares with the
        // source and not with a second decoding.
        EXPECT_EQ(content_of(image, now), p.items[k].content);
        EXPECT_EQ(now.category, was.category);
        EXPECT_EQ(now.subtype, was.subtype);
        EXPECT_EQ(now.unpacked_size, was.unpacked_size);
        EXPECT_EQ(now.record_size, was.record_size);
        EXPECT_EQ(now.record_count, was.record_count);
        EXPECT_EQ(memcmp(now.opaque_28, was.opaque_28, 8), 0);
    }
}

TEST(PackageTranscode, PackThenUnpackRoundTrips) {
    // An unpacked image packs to exactly what the builder (block LZ with key
    // 0, index XOR) makes, and unpacks back to the same image.
    TestPackage plain = sample_package();
    // With the flag off the builder stores the contents as they are. The trailer goes as well,
    // because an unpacked image has none and its total_size is its own length; otherwise the
    // comparison at the end of the test could not hold.
    for (TestItem& t : plain.items) t.compressed = false;
    plain.trailer.clear();
    Bytes image = build_package(plain).bytes;

    Bytes packed;
    ASSERT_EQ(transcode(image, kPack, &packed), PKG_OK);
    expect_standard_layout(packed, 64);
    // The builder counts its 64 trailer bytes in total_size, and packing counts 64 bytes it leaves
    // out, so once the trailer is cut off the two files agree in the header too.
    Bytes expected = build_package(sample_package()).bytes;
    expected.resize(expected.size() - 64);  // the trailer is appended by the patch tool
    EXPECT_TRUE(packed == expected);
    for (uint32_t k = 0; k < 4; ++k) {
        PackageItem item = item_of(packed, k);
        // The empty item is passed through with its flag clear, so the flag is expected on items
        // with content alone.
        if (item.unpacked_size != 0) {
            EXPECT_EQ(item.compressed, 1) << k;
        }
    }

    Bytes again;
    ASSERT_EQ(transcode(packed, kUnpack, &again), PKG_OK);
    EXPECT_TRUE(again == image);
}

TEST(PackageTranscode, UnpackThenPackGivesTheSameContents) {
    // A file with the table at the end and items in another order comes back
    // with the same item contents.
    TestPackage p = sample_package();
    // Three departures from the standard layout at once: the table behind the data, the items with
    // bytes stored as 3, 1, 0, and gaps of 5 bytes. Unpacking has to follow the descriptors to
    // find anything.
    p.table_offset = kTableAtEnd;
    p.data_order = {3, 1, 0};
    p.gap = 5;
    Bytes file = build_package(p).bytes;
    Bytes image, packed, image2;
    ASSERT_EQ(transcode(file, kUnpack, &image), PKG_OK);
    ASSERT_EQ(transcode(image, kPack, &packed), PKG_OK);
    ASSERT_EQ(transcode(packed, kUnpack, &image2), PKG_OK);
    // The original file cannot serve for this comparison, as its arrangement is lost on unpacking.
    // The first image is already in the standard layout, so a second round has to reproduce it
    // byte for byte.
    EXPECT_TRUE(image2 == image);
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(content_of(packed, item_of(packed, k)), p.items[k].content) << k;
}

TEST(PackageTranscode, PackedItemIsTheStreamXoredWithTheLowByteOfItsIndex) {
    Bytes content = random_bytes(600, 31);  // incompressible: a stream of 600+ bytes
    TestPackage p;
    p.items = {plain_item(content)};
    p.trailer.clear();
    Bytes packed;
    ASSERT_EQ(transcode(build_package(p).bytes, kPack, &packed), PKG_OK);
    Bytes stored = stored_bytes_of(packed, item_of(packed, 0));

    // Makes the expected stream on its own with key 0, before the XOR. `in` borrows the bytes of
    // `content`, so `out` is the one stream to free.
    ByteStream in;
    ByteStream out;
    bs_init(&out);
    bs_attach(&in, content.data(), static_cast<uint32_t>(content.size()));
    uint32_t n = block_lz_compress(&in, &out, static_cast<uint32_t>(content.size()), 0);
    Bytes stream(out.data, out.data + out.size);
    bs_free(&out);
    ASSERT_EQ(stored.size(), n);
    // The indexes up to 257 read below must exist in both vectors; 600 bytes of noise leave room
    // for that.
    ASSERT_GT(n, 300u);
    // The XOR value is the low byte of the index, so it wraps after 256 bytes: index 255 gives
    // 0xFF, 256 gives 0 and leaves the byte as it is, 257 gives 0x01. The loop then covers the
    // whole stream.
    EXPECT_EQ(stored[0], stream[0]);
    EXPECT_EQ(stored[255], stream[255] ^ 0xFF);
    EXPECT_EQ(stored[256], stream[256]);
    EXPECT_EQ(stored[257], stream[257] ^ 0x01);
    for (size_t k = 0; k < n; ++k) ASSERT_EQ(stored[k], stream[k] ^ (k & 0xFF)) << k;
}

// Packages with a megabyte and more of content are packed on several
// threads (where there are several cores): the same bytes as one item after
// the other, i.e. every item's stream XORed with its index, in table order;
// and a damaged item among them gives its status.
TEST(PackageTranscode, LargePackagesPackAsItemAfterItem) {
    TestPackage p;
    // The contents come to 12 * 150000 + 66000 = 1866000 bytes, well over a megabyte. The lengths
    // and seeds differ, so a result put in the wrong place cannot pass for the right one.
    for (uint32_t k = 0; k < 12; ++k) p.items.push_back(plain_item(pattern(150000 + 1000 * k, 40 + k), 0, k % 4));
    // An empty item in the middle shifts the later ones by one index, and the output has to close
    // up over it. Together with the one-byte item at the end this gives 14 descriptors of very
    // unequal work.
    p.items.insert(p.items.begin() + 3, empty_item());
    p.items.push_back(plain_item(bytes_of("z")));
    p.trailer.clear();
    const Bytes file = build_package(p).bytes;
    Bytes packed;
    ASSERT_EQ(transcode(file, kPack, &packed), PKG_OK);
    expect_standard_layout(packed, 64);
    ASSERT_EQ(header_of(packed).item_count, p.items.size());
    for (uint32_t k = 0; k < p.items.size(); ++k) {
        const Bytes& content = p.items[k].content;
        // There is no stored stream to compare with for the empty item; its place in the layout
        // has been covered by expect_standard_layout().
        if (content.empty()) continue;
        ByteStream in, out;
        bs_init(&out);
        bs_attach(&in, const_cast<uint8_t*>(content.data()), static_cast<uint32_t>(content.size()));
        const uint32_t n = block_lz_compress(&in, &out, static_cast<uint32_t>(content.size()), 0);
        Bytes stream(out.data, out.data + out.size);
        bs_free(&out);
        // The cast keeps the low byte of the index. Each item counts from its own first byte, not
        // from its offset in the file, so the XOR does not depend on what stands before it.
        for (size_t i = 0; i < n; ++i) stream[i] ^= static_cast<uint8_t>(i);
        EXPECT_TRUE(stored_bytes_of(packed, item_of(packed, k)) == stream) << k;
    }
    Bytes damaged = file;
    // Index 7 counts the inserted empty item, so this is the one built with k = 6, of 156000
    // bytes. Byte 100 lies well inside it, and items before and behind it are sound.
    damaged[item_of(file, 7).offset + 100] ^= 1;  // item 7's hash no longer matches
    EXPECT_EQ(transcode(damaged, kPack), PKG_DAMAGED);
}

TEST(PackageTranscode, OutputLayoutWhateverTheInputArrangement) {
    struct Case {
        const char* name;
        uint32_t table_offset;
        // The order in which the items' bytes are stored, by index; the table keeps its own order.
        // An empty list leaves the order to the builder.
        std::vector<size_t> order;
        uint32_t gap;
    };
    const Case cases[] = {
        {"table behind the header", kTableBehindHeader, {}, 0},
        {"table at the end, items reversed", kTableAtEnd, {3, 1, 0}, 0},
        {"table far out, gaps", 100000, {1, 0, 3}, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPackage p = sample_package();
        p.table_offset = c.table_offset;
        p.data_order = c.order;
        p.gap = c.gap;
        Bytes image;
        ASSERT_EQ(transcode(build_package(p).bytes, kUnpack, &image), PKG_OK);
        expect_standard_layout(image, 0);
        // 198 + 144 bytes of header and table and 73001 bytes of content make 73343 for all three
        // arrangements: gaps and trailer of the input are gone.
        EXPECT_EQ(image.size(), 198 + 4 * 36 + 3000 + 1 + 70000u);
        EXPECT_EQ(item_of(image, 0).offset, 198 + 4 * 36u);
        EXPECT_EQ(item_of(image, 1).offset, 198 + 4 * 36 + 3000u);
        // Item 3 follows item 1 directly, at 3000 + 1 behind the table, because item 2 between
        // them takes no bytes.
        EXPECT_EQ(item_of(image, 3).offset, 198 + 4 * 36 + 3001u);
    }
}

TEST(PackageTranscode, ShortLayoutComesOutStandardWithItsFirst64BytesRepeated) {
    TestPackage p = sample_package();
    p.short_layout = true;
    Bytes file = build_package(p).bytes;
    // In the standard layout the magic stands at byte 128, behind two blocks of 64 bytes. Here the
    // first block is absent from the file, so it moves up to byte 64.
    ASSERT_EQ(memcmp(&file[64], "QN.8", 4), 0);
    Bytes image;
    ASSERT_EQ(transcode(file, kUnpack, &image), PKG_OK);
    expect_standard_layout(image, 0);
    // The output needs both blocks, so the one the input has is written twice, as front_bytes and
    // as head_block.
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 64), Bytes(file.begin(), file.begin() + 64));
    EXPECT_EQ(Bytes(image.begin() + 64, image.begin() + 128), Bytes(file.begin(), file.begin() + 64));
    // The same package in the standard layout, with front_bytes equal to
    // head_block, unpacks to the same image.
    TestPackage q = sample_package();
    memcpy(q.header.front_bytes, q.header.head_block, 64);
    Bytes standard_image;
    ASSERT_EQ(transcode(build_package(q).bytes, kUnpack, &standard_image), PKG_OK);
    EXPECT_TRUE(image == standard_image);
    EXPECT_EQ(build_package(q).bytes.size(), file.size() + 64);
}

TEST(PackageTranscode, EmptyItemsPassThroughAsRead) {
    for (int32_t mode : {kUnpack, kPack}) {
        SCOPED_TRACE(mode);
        TestPackage p;
        p.items = {empty_item(false, 9, 1), compressed_item(pattern(500, 3)), empty_item(true, 4, 4)};
        // Item 1 is the one with work in it: it has to be compressed for unpacking and plain for
        // packing, otherwise the call ends in PKG_NOTHING_TO_DO and there is no output to look at.
        if (mode == kPack) p.items[1].compressed = false;
        p.edit = [](PackageHeader&, std::vector<PackageItem>& items) {
            // Offsets outside the file and made-up hashes would be damage in an item with bytes.
            // Here they have to be neither tested nor corrected.
            items[0].offset = 0x12345678;
            items[0].hash = 0xDEADBEEF;
            items[0].record_count = 7;
            items[2].offset = 0xFFFFFFFF;
            items[2].hash = 1;
        };
        BuiltPackage in = build_package(p);
        Bytes out;
        ASSERT_EQ(transcode(in.bytes, mode, &out), PKG_OK);
        for (uint32_t k : {0u, 2u}) {
            uint8_t was[36], now[36];
            // Compares the 36 bytes as they stand in a file, so padding inside the structs cannot
            // play a part.
            package_item_to_bytes(&in.items[k], was);
            PackageItem item = item_of(out, k);
            package_item_to_bytes(&item, now);
            EXPECT_EQ(memcmp(was, now, 36), 0) << "item " << k;
        }
        // The empty items take no bytes: item 1 follows the table directly.
        EXPECT_EQ(item_of(out, 1).offset, 198 + 3 * 36u);
        EXPECT_EQ(out.size(), 198 + 3 * 36 + item_of(out, 1).stored_size);
    }
}

TEST(PackageTranscode, EmptyItemFlaggedCompressedDoesNotBlockPacking) {
    // Unpacking leaves the empty item's flag as it was; packing that image
    // must still work, since the item holds no bytes.
    TestPackage p;
    // Item 0 gives both directions something to do. Item 1 is the case itself: if the flag alone
    // decided, the second call would refuse the image as already compressed.
    p.items = {compressed_item(pattern(800, 4)), empty_item(true)};
    Bytes image, packed;
    ASSERT_EQ(transcode(build_package(p).bytes, kUnpack, &image), PKG_OK);
    EXPECT_EQ(item_of(image, 1).compressed, 1);
    ASSERT_EQ(transcode(image, kPack, &packed), PKG_OK);
    EXPECT_EQ(item_of(packed, 1).compressed, 1);
    EXPECT_EQ(content_of(packed, item_of(packed, 0)), p.items[0].content);
}

TEST(PackageTranscode, NoDescriptors) {
    // item_count 0, or 2^31 and more: unpacking has nothing to do, packing
    // gives the bare header with total_size 262.
    for (uint32_t count : {0u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        TestPackage p;
        p.items = {plain_item(bytes_of("ignored"))};
        p.edit = [count](PackageHeader& h, std::vector<PackageItem>&) { h.item_count = count; };
        Bytes file = build_package(p).bytes;
        EXPECT_EQ(transcode(file, kUnpack), PKG_NOTHING_TO_DO);
        Bytes out;
        ASSERT_EQ(transcode(file, kPack, &out), PKG_OK);
        // The content of the one built item is in the file but no descriptor counts, so none of it
        // reaches the output. The 262 is 198 bytes of header and the 64 of the trailer that is not
        // written.
        ASSERT_EQ(out.size(), 198u);
        PackageHeader h = header_of(out);
        EXPECT_EQ(h.total_size, 262u);
        EXPECT_EQ(h.item_count, 0u);
        EXPECT_EQ(h.table_offset, 198u);
    }
}

TEST(PackageTranscode, StatusesOfDamagedPackages) {
    using Edit = std::function<void(PackageHeader&, std::vector<PackageItem>&)>;
    using Bytewise = std::function<void(Bytes&, const BuiltPackage&)>;
    // A case can go wrong in two places: `edit` changes the header and descriptors inside the
    // builder, `damage` changes the finished file. Leaving either one empty means no change there.
    struct Case {
        const char* name;
        int32_t mode;
        bool compressed;  // items 0 and 1 compressed (else plain)
        Edit edit;
        Bytewise damage;
        int32_t status;
    };
    auto none = Edit();
    auto no_damage = Bytewise();
    auto rehash = [](std::vector<PackageItem>& items, size_t k, const Bytes& file) {
        items[k].hash = item_hash(file.data() + items[k].offset, items[k].stored_size);
    };
    (void)rehash;
    // The order of the tests is part of what is checked, since a package with two faults gives the
    // status of the first one met. In the 4 GiB case, header and table (306), item 0 (2000) and
    // the size given to item 1 add up to exactly 0xFFFFFFFF, so the 3 bytes of item 2 pass the
    // limit.
    const Case cases[] = {
        {"fine, unpack", kUnpack, true, none, no_damage, PKG_OK},
        {"fine, pack", kPack, false, none, no_damage, PKG_OK},
        {"shorter than the header", kUnpack, true, none, [](Bytes& b, const BuiltPackage&) { b.resize(197); },
         PKG_NOTHING_TO_DO},
        {"shorter than the header, pack", kPack, false, none,
         [](Bytes& b, const BuiltPackage&) { b.resize(197); }, PKG_NOTHING_TO_DO},
        {"no magic", kUnpack, true, none, [](Bytes& b, const BuiltPackage&) { b[131] = '9'; },
         PKG_NOTHING_TO_DO},
        {"nothing compressed", kUnpack, false, none, no_damage, PKG_NOTHING_TO_DO},
        {"packing a compressed item", kPack, true, none, no_damage, PKG_NOTHING_TO_DO},
        {"table runs past the end", kUnpack, true,
         [](PackageHeader& h, std::vector<PackageItem>&) { h.item_count = 4; }, no_damage, PKG_DAMAGED},
        {"table past the end before the mode test", kUnpack, false,
         [](PackageHeader& h, std::vector<PackageItem>&) { h.item_count = 1000; }, no_damage, PKG_DAMAGED},
        {"table offset beyond the end", kPack, false,
         [](PackageHeader& h, std::vector<PackageItem>&) { h.table_offset = 0x00FFFFFF; }, no_damage, PKG_DAMAGED},
        {"table offset wraps", kUnpack, true,
         [](PackageHeader& h, std::vector<PackageItem>&) { h.table_offset = 0xFFFFFFF0; }, no_damage, PKG_DAMAGED},
        {"stored 0, unpacked 5", kUnpack, true,
         [](PackageHeader&, std::vector<PackageItem>& i) {
             i[1].stored_size = 0;
             i[1].unpacked_size = 5;
         },
         no_damage, PKG_INCONSISTENT},
        {"stored 5, unpacked 0, pack", kPack, false,
         [](PackageHeader&, std::vector<PackageItem>& i) {
             i[1].stored_size = 5;
             i[1].unpacked_size = 0;
         },
         no_damage, PKG_INCONSISTENT},
        {"sizes test before bounds test", kUnpack, true,
         [](PackageHeader&, std::vector<PackageItem>& i) {
             // Both faults sit in one item: a stored size of 0 against 2000 unpacked bytes, and an
             // offset past the end. PKG_INCONSISTENT shows that the sizes are compared first.
             i[0].stored_size = 0;
             i[0].offset = 0xFFFFFFFF;
         },
         no_damage, PKG_INCONSISTENT},
        {"item by item: damage in 0 before inconsistency in 1", kUnpack, true,
         [](PackageHeader&, std::vector<PackageItem>& i) {
             // Item 0 fails on its hash and item 1 on its sizes. If the sizes of the whole table
             // were tested in a first pass, this would give PKG_INCONSISTENT.
             i[0].hash ^= 1;
             i[1].unpacked_size = 0;
         },
         no_damage, PKG_DAMAGED},
        {"item by item: inconsistency in 0 before damage in 1", kUnpack, true,
         [](PackageHeader&, std::vector<PackageItem>& i) {
             // The same two faults the other way round: now the sizes in item 0 come first and the
             // wrong hash in item 1 is not reached.
             i[0].unpacked_size = 0;
             i[1].hash ^= 1;
         },
         no_damage, PKG_INCONSISTENT},
        {"stored bytes one past the end", kUnpack, true,
         [](PackageHeader&, std::vector<PackageItem>& i) { i[1].stored_size += 1; },
         no_damage, PKG_DAMAGED},
        {"offset + size wraps", kPack, false,
         [](PackageHeader&, std::vector<PackageItem>& i) { i[0].offset = 0xFFFFFFF0; }, no_damage, PKG_DAMAGED},
        {"one stored byte changed", kUnpack, true, none,
         [](Bytes& b, const BuiltPackage& p) { b[p.items[0].offset + 7] ^= 0x40; }, PKG_DAMAGED},
        {"one stored byte changed, pack", kPack, false, none,
         [](Bytes& b, const BuiltPackage& p) { b[p.items[1].offset] ^= 1; }, PKG_DAMAGED},
        {"decodes to one byte more", kUnpack, true,
         [](PackageHeader&, std::vector<PackageItem>& i) { i[0].unpacked_size -= 1; }, no_damage, PKG_DAMAGED},
        {"decodes to one byte less", kUnpack, true,
         [](PackageHeader&, std::vector<PackageItem>& i) { i[0].unpacked_size += 1; }, no_damage, PKG_DAMAGED},
        {"stream cut short (hash still right)", kUnpack, true, none,
         [](Bytes& b, const BuiltPackage& p) {
             // Shortens the item by one byte and hashes what is left, so bounds and hash both hold
             // and the decoder itself has to notice that the stream ends early. The descriptor
             // goes back to byte 198, the start of the table.
             PackageItem item = p.items[0];
             item.stored_size -= 1;
             item.hash = item_hash(b.data() + item.offset, item.stored_size);
             package_item_to_bytes(&item, b.data() + 198);
         },
         PKG_DAMAGED},
        {"plain item with two sizes, pack", kPack, false,
         [](PackageHeader&, std::vector<PackageItem>& i) { i[0].unpacked_size += 1; }, no_damage, PKG_DAMAGED},
        {"plain item with two sizes, unpack copies it", kUnpack, true,
         [](PackageHeader&, std::vector<PackageItem>& i) {
             // Item 2 is plain, with 3 stored bytes. Unpacking copies it and accepts the wrong
             // unpacked_size, whereas packing refuses a plain item whose two sizes differ.
             i[2].compressed = 0;
             i[2].unpacked_size = 1;
         },
         no_damage, PKG_OK},
        {"unpacked_size 0xFFFFFFFF", kUnpack, true,
         [](PackageHeader&, std::vector<PackageItem>& i) { i[0].unpacked_size = 0xFFFFFFFF; }, no_damage,
         PKG_NO_MEMORY},
        {"image would pass 4 GiB", kUnpack, true,
         [](PackageHeader&, std::vector<PackageItem>& i) { i[1].unpacked_size = 0xFFFFFFFF - 198 - 3 * 36 - 2000; },
         no_damage, PKG_NO_MEMORY},
        {"unpacked_size beyond what the stream can give", kUnpack, true,
         [](PackageHeader&, std::vector<PackageItem>& i) { i[0].unpacked_size = 0x7FFFFFFF; }, no_damage,
         PKG_DAMAGED},
        {"unpacked_size 0xFFFFFFFF, pack", kPack, false,
         [](PackageHeader&, std::vector<PackageItem>& i) { i[0].unpacked_size = 0xFFFFFFFF; }, no_damage,
         PKG_DAMAGED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPackage p;
        p.items = {plain_item(pattern(2000, 5)), plain_item(pattern(300, 6)), plain_item(bytes_of("abc"))};
        // Item 2 stays plain in both kinds of case, so the compressed ones are a mix and the plain
        // ones have nothing to unpack.
        p.items[0].compressed = p.items[1].compressed = c.compressed;
        p.edit = c.edit;
        BuiltPackage built = build_package(p);
        Bytes file = built.bytes;
        if (c.damage) c.damage(file, built);
        // Allocations of 1 GiB and more fail: no case may need one.
        AllocFailureGuard guard({0, -1, size_t{1} << 30});
        // The allocation limit gives the case with unpacked_size 0x7FFFFFFF its meaning: asking
        // for that much would fail here with PKG_NO_MEMORY, so PKG_DAMAGED shows that the size was
        // held against the stream before memory was taken.
        EXPECT_EQ(transcode(file, c.mode), c.status);
    }
}

TEST(PackageTranscode, EveryAllocationFailureIsStatus3) {
    Bytes file = build_package(sample_package()).bytes;
    Bytes image;
    ASSERT_EQ(transcode(file, kUnpack, &image), PKG_OK);
    for (int32_t mode : {kUnpack, kPack}) {
        Bytes input = mode == kUnpack ? file : image;
        ByteStream in;
        bs_attach(&in, input.data(), static_cast<uint32_t>(input.size()));
        // Lets `skip` allocations pass and fails the next one. If a run makes five, skip 0 to 4
        // each hit one of them, and with skip 5 nothing fails, which ends the loop; the number of
        // allocations need not be known.
        for (long skip = 0;; ++skip) {
            SCOPED_TRACE(skip);
            ByteStream out;
            bs_init(&out);
            int32_t status;
            long failed;
            {
                // The inner block keeps the guard to the call under test, so the work of the test
                // framework is not counted or failed. The number of failures is read while the
                // guard still stands.
                AllocFailureGuard guard({skip, 1, 0});
                status = package_transcode(in, &out, mode);
                failed = alloc_failure_failed();
            }
            bs_free(&out);
            // A run without a failed allocation has to succeed; this is what shows that the input
            // was good in the earlier rounds too.
            if (failed == 0) {
                EXPECT_EQ(status, PKG_OK);
                break;
            }
            EXPECT_EQ(status, PKG_NO_MEMORY);
        }
    }
}

TEST(PackageFiles, LoadUnpacksAndRegisters) {
    ScratchDir dir;
    TestPackage p = sample_package();
    write_file(dir.file("a.pkg"), build_package(p).bytes);
    uint8_t* image = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(package_load(dir.file("a.pkg").c_str(), &image, &length), PKG_OK);
    // Copied out before the image is released, as the pointer may not be read after that.
    Bytes got(image, image + length);
    Bytes expected;
    ASSERT_EQ(transcode(build_package(p).bytes, kUnpack, &expected), PKG_OK);
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(package_release(image), PKG_OK);
    // The first release took the image out of the registry, so the same address is now unknown to
    // it and gives a status of its own, not a second free.
    EXPECT_EQ(package_release(image), PKG_NOTHING_TO_DO);
}

TEST(PackageFiles, Registry) {
    ScratchDir dir;
    write_file(dir.file("a.pkg"), build_package(sample_package()).bytes);
    EXPECT_EQ(package_release(nullptr), PKG_BAD_ARGUMENT);
    // An address that no load handed out. It is tried with an empty registry here and again while
    // two images are held.
    uint8_t foreign[4] = {};
    EXPECT_EQ(package_release(foreign), PKG_NOTHING_TO_DO);
    // Two images at once, released in either order.
    uint8_t* a = nullptr;
    uint8_t* b = nullptr;
    uint32_t la = 0, lb = 0;
    ASSERT_EQ(package_load(dir.file("a.pkg").c_str(), &a, &la), PKG_OK);
    ASSERT_EQ(package_load(dir.file("a.pkg").c_str(), &b, &lb), PKG_OK);
    EXPECT_NE(a, b);
    EXPECT_EQ(package_release(foreign), PKG_NOTHING_TO_DO);
    EXPECT_EQ(package_release(a), PKG_OK);
    // Releasing one image must leave the other entry in place: `a` is unknown from here on, and
    // `b` is still found below.
    EXPECT_EQ(package_release(a), PKG_NOTHING_TO_DO);
    EXPECT_EQ(package_release(b), PKG_OK);
    EXPECT_EQ(package_release(b), PKG_NOTHING_TO_DO);
}

TEST(PackageFiles, CallerRegistriesAreApart) {
    // Each registry holds only what it handed out; the shared one behind
    // package_load holds none of theirs, and they none of its.
    ScratchDir dir;
    TestPackage p = sample_package();
    write_file(dir.file("a.pkg"), build_package(p).bytes);
    Bytes expected;
    ASSERT_EQ(transcode(build_package(p).bytes, kUnpack, &expected), PKG_OK);
    // Zeroed structs are empty registries; no other setup is needed before the first load.
    PackageRegistry first{}, second{};
    uint8_t *a = nullptr, *b = nullptr, *shared = nullptr;
    uint32_t la = 0, lb = 0, ls = 0;
    ASSERT_EQ(package_registry_load(&first, dir.file("a.pkg").c_str(), &a, &la), PKG_OK);
    ASSERT_EQ(package_registry_load(&second, dir.file("a.pkg").c_str(), &b, &lb), PKG_OK);
    ASSERT_EQ(package_load(dir.file("a.pkg").c_str(), &shared, &ls), PKG_OK);
    EXPECT_TRUE(Bytes(a, a + la) == expected);
    EXPECT_TRUE(Bytes(b, b + lb) == expected);
    // A failed release has to leave the image with its owner: `a` and `shared` are released with
    // success further down, and `b` stays with `second` until it is cleared.
    EXPECT_EQ(package_registry_release(&first, b), PKG_NOTHING_TO_DO);
    EXPECT_EQ(package_registry_release(&first, shared), PKG_NOTHING_TO_DO);
    EXPECT_EQ(package_release(a), PKG_NOTHING_TO_DO);
    EXPECT_EQ(package_registry_release(&first, a), PKG_OK);
    EXPECT_EQ(package_registry_release(&first, a), PKG_NOTHING_TO_DO);
    EXPECT_EQ(package_release(shared), PKG_OK);
    EXPECT_EQ(package_registry_release(nullptr, b), PKG_BAD_ARGUMENT);
    EXPECT_EQ(package_registry_release(&second, nullptr), PKG_BAD_ARGUMENT);
    EXPECT_EQ(package_registry_load(nullptr, dir.file("a.pkg").c_str(), &a, &la), PKG_BAD_ARGUMENT);
    // Clearing frees what is still held (the leak check of the sanitizer
    // build sees it); the registry is empty and usable afterwards.
    package_registry_clear(&second);
    // `second` still held `b` when it was cleared, so the image is gone and the old pointer is
    // unknown. The load that follows shows that the registry takes new images.
    EXPECT_EQ(package_registry_release(&second, b), PKG_NOTHING_TO_DO);
    ASSERT_EQ(package_registry_load(&second, dir.file("a.pkg").c_str(), &b, &lb), PKG_OK);
    EXPECT_EQ(package_registry_release(&second, b), PKG_OK);
    // `first` has given back its only image by now, so this is the clearing of an empty registry.
    package_registry_clear(&first);

    // The same unpacking without any registry: the image is the caller's.
    uint8_t* own = nullptr;
    uint32_t lo = 0;
    ASSERT_EQ(package_unpack_file(dir.file("a.pkg").c_str(), &own, &lo), PKG_OK);
    EXPECT_TRUE(Bytes(own, own + lo) == expected);
    EXPECT_EQ(package_release(own), PKG_NOTHING_TO_DO);
    // No registry knows this image, so plain free() is how the caller gives it back.
    free(own);
}

TEST(PackageFiles, LoadStatuses) {
    ScratchDir dir;
    TestPackage plain = sample_package();
    for (TestItem& t : plain.items) t.compressed = false;
    TestPackage inconsistent = sample_package();
    // Item 0 keeps its unpacked size of 3000 with a stored size of 0, a contradiction and not
    // damage.
    inconsistent.edit = [](PackageHeader&, std::vector<PackageItem>& i) { i[0].stored_size = 0; };
    Bytes damaged = build_package(sample_package()).bytes;
    // The package is built a second time just for the offset of item 3; the same description gives
    // the same bytes. Position 100 is inside the long compressed stream, so its hash no longer
    // matches.
    damaged[build_package(sample_package()).items[3].offset + 100] ^= 1;
    write_file(dir.file("empty"), {});
    // One byte less than the 198 of a header. The text file after it is long enough but has no
    // magic; both count as not a package, which is no error of the file.
    write_file(dir.file("short"), Bytes(197, 'Q'));
    write_file(dir.file("text"), Bytes(5000, 'x'));
    write_file(dir.file("plain.pkg"), build_package(plain).bytes);
    write_file(dir.file("inconsistent.pkg"), build_package(inconsistent).bytes);
    write_file(dir.file("damaged.pkg"), damaged);
    // On Linux a directory can be opened for reading and fails at the first read, so this case
    // reaches a later step than the missing file does.
    std::filesystem::create_directory(dir.file("dir"));
    struct Case {
        std::string path;
        int32_t status;
    };
    const Case cases[] = {
        {dir.file("missing"), PKG_FILE_ERROR},     {dir.file("dir"), PKG_FILE_ERROR},
        {dir.file("empty"), PKG_NOTHING_TO_DO},    {dir.file("short"), PKG_NOTHING_TO_DO},
        {dir.file("text"), PKG_NOTHING_TO_DO},     {dir.file("plain.pkg"), PKG_NOTHING_TO_DO},
        {dir.file("inconsistent.pkg"), PKG_INCONSISTENT}, {dir.file("damaged.pkg"), PKG_DAMAGED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The variable's own address serves as a value that is not null and that no load could
        // return. Together with the odd length it shows whether a failed call wrote to its output
        // arguments.
        uint8_t* image = reinterpret_cast<uint8_t*>(&image);
        uint32_t length = 12345;
        EXPECT_EQ(package_load(c.path.c_str(), &image, &length), c.status);
        EXPECT_EQ(image, reinterpret_cast<uint8_t*>(&image));  // nothing handed out
        EXPECT_EQ(length, 12345u);
    }
    uint8_t* image = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(package_load(nullptr, &image, &length), PKG_BAD_ARGUMENT);
    // The file given here would lead to PKG_NOTHING_TO_DO, so PKG_BAD_ARGUMENT shows that the
    // pointers are tested before the contents count.
    EXPECT_EQ(package_load(dir.file("plain.pkg").c_str(), nullptr, &length), PKG_BAD_ARGUMENT);
    EXPECT_EQ(package_load(dir.file("plain.pkg").c_str(), &image, nullptr), PKG_BAD_ARGUMENT);
}

TEST(PackageFiles, LoadAllocationFailures) {
    ScratchDir dir;
    write_file(dir.file("a.pkg"), build_package(sample_package()).bytes);
    for (long skip = 0;; ++skip) {
        SCOPED_TRACE(skip);
        uint8_t* image = nullptr;
        uint32_t length = 0;
        int32_t status;
        long failed;
        {
            AllocFailureGuard guard({skip, 1, 0});
            status = package_load(dir.file("a.pkg").c_str(), &image, &length);
            failed = alloc_failure_failed();
        }
        // Comes before the loop can end, so the image of the final, successful run does not stay
        // behind in the shared registry.
        if (status == PKG_OK) {
            EXPECT_EQ(package_release(image), PKG_OK);
        }
        if (failed == 0) {
            EXPECT_EQ(status, PKG_OK);
            break;
        }
        // fopen's own buffer may fail too, which is a file error.
        EXPECT_TRUE(status == PKG_NO_MEMORY || status == PKG_FILE_ERROR) << status;
    }
}

TEST(PackageFiles, PackAndWritePacked) {
    ScratchDir dir;
    TestPackage p = sample_package();
    for (TestItem& t : p.items) t.compressed = false;
    p.trailer.clear();
    Bytes image = build_package(p).bytes;
    Bytes expected;
    ASSERT_EQ(transcode(image, kPack, &expected), PKG_OK);

    // Not initialised on purpose: package_pack sets the stream up itself, unlike
    // package_transcode, which is given one that went through bs_init. The caller frees it after
    // success.
    ByteStream packed;
    ASSERT_EQ(package_pack(image.data(), static_cast<uint32_t>(image.size()), &packed), PKG_OK);
    EXPECT_TRUE(Bytes(packed.data, packed.data + packed.size) == expected);
    bs_free(&packed);

    std::string out = dir.file("out.pkg");
    ASSERT_EQ(package_write_packed(image.data(), static_cast<uint32_t>(image.size()), out.c_str()), PKG_OK);
    EXPECT_TRUE(read_file(out) == expected);
    // Rewriting in place replaces the file.
    write_file(out, bytes_of("old contents"));
    ASSERT_EQ(package_write_packed(image.data(), static_cast<uint32_t>(image.size()), out.c_str()), PKG_OK);
    EXPECT_TRUE(read_file(out) == expected);
}

TEST(PackageFiles, WritePackedFailures) {
    ScratchDir dir;
    TestPackage p = sample_package();
    for (TestItem& t : p.items) t.compressed = false;
    Bytes image = build_package(p).bytes;
    // Already compressed, so packing it is refused. It serves as the input that fails in the
    // packing step, before a file is opened.
    Bytes packed_file = build_package(sample_package()).bytes;
    const uint32_t n = static_cast<uint32_t>(image.size());
    std::string out = dir.file("out.pkg");

    EXPECT_EQ(package_write_packed(nullptr, n, out.c_str()), PKG_BAD_ARGUMENT);
    EXPECT_EQ(package_write_packed(image.data(), 0, out.c_str()), PKG_BAD_ARGUMENT);
    EXPECT_EQ(package_write_packed(image.data(), n, nullptr), PKG_BAD_ARGUMENT);
    EXPECT_FALSE(file_exists(out));
    // A packing failure touches no file.
    EXPECT_EQ(package_write_packed(packed_file.data(), static_cast<uint32_t>(packed_file.size()), out.c_str()),
              PKG_NOTHING_TO_DO);
    // 100 bytes cannot hold a header, so the valid image cut to that length is no package.
    EXPECT_EQ(package_write_packed(image.data(), 100, out.c_str()), PKG_NOTHING_TO_DO);
    EXPECT_FALSE(file_exists(out));
    // The file cannot be created.
    EXPECT_EQ(package_write_packed(image.data(), n, dir.file("no/such/dir/out.pkg").c_str()), PKG_FILE_ERROR);
    // A write that fails on the device (the close or flush included).
    if (file_exists("/dev/full")) {
        // On Linux this device opens normally and refuses the data with a full-disk error, which
        // buffered output may not report before the flush or the close.
        EXPECT_EQ(package_write_packed(image.data(), n, "/dev/full"), PKG_FILE_ERROR);
    }

    ByteStream packed;
    EXPECT_EQ(package_pack(nullptr, n, &packed), PKG_BAD_ARGUMENT);
    EXPECT_EQ(package_pack(image.data(), 0, &packed), PKG_BAD_ARGUMENT);
    EXPECT_EQ(package_pack(image.data(), n, nullptr), PKG_BAD_ARGUMENT);
    EXPECT_EQ(package_pack(packed_file.data(), static_cast<uint32_t>(packed_file.size()), &packed),
              PKG_NOTHING_TO_DO);
    // The stream was not initialised in this test, so these values come from the failed call: it
    // leaves an empty stream that holds nothing to free.
    EXPECT_EQ(packed.data, nullptr);
    EXPECT_EQ(packed.size, 0u);
}

// Descriptors that share stored bytes: within the budget, each use gives
// exactly what a package with a copy of the bytes per descriptor gives;
// beyond it (more content than the file's bytes can decode to, or spans
// that together hold more than the file), the package is refused before
// the content is made.
TEST(PackageTranscode, SharedStoredBytes) {
    const Bytes content = pattern(5000, 9);
    for (bool compressed : {true, false}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        TestItem item = compressed ? compressed_item(content, 1, 2) : plain_item(content, 1, 2);
        const uint32_t uses = 20;  // within 256/3 of the stored bytes
        TestPackage copies;
        copies.items.assign(uses, item);
        Bytes shared_out, copies_out;
        // Follows the flag, so that both kinds of item go through the direction that has work to
        // do with them.
        const int32_t mode = compressed ? kUnpack : kPack;
        ASSERT_EQ(transcode(shared_span_package(item, uses), mode, &shared_out), PKG_OK);
        ASSERT_EQ(transcode(build_package(copies).bytes, mode, &copies_out), PKG_OK);
        // The inputs differ in size, but the output has no shared spans: 20 uses are written out
        // as 20 separate copies.
        EXPECT_EQ(shared_out, copies_out);
    }
    // A run of one byte packs to about 3 stream bytes per 256: 1000 uses
    // of its 4 MiB content from a file of about 85 KB would be 4 GiB.
    const Bytes run(4u << 20, 'x');
    const Bytes bomb = shared_span_package(compressed_item(run), 1000);
    EXPECT_LT(bomb.size(), 100000u);
    EXPECT_EQ(transcode(bomb, kUnpack), PKG_DAMAGED);
    // Plain bytes give their content only once per byte of the file...
    EXPECT_EQ(transcode(shared_span_package(plain_item(pattern(3000, 2)), 200), kPack), PKG_DAMAGED);
    // ...and spans that overlap may not hold more than the file: a second
    // item inside the first one's bytes is taken while the two spans
    // together fit the file, and refused once they do not.
    for (uint32_t stored_size : {10u, 3100u}) {
        TestPackage overlapping;
        overlapping.items = {plain_item(pattern(3000, 3)), plain_item(pattern(10, 4))};
        Bytes file = build_package(overlapping).bytes;
        // Room for the longer span: with the data at 270, a second item from 271 with 3100 bytes
        // ends at 3371, while header, table and contents alone make 3280 bytes. Without the extra
        // 200 it would be refused for its bounds and say nothing about overlaps.
        file.resize(file.size() + 200);
        PackageItem second = item_of(file, 1);
        second.offset = item_of(file, 0).offset + 1;
        // Both sizes are set alike because packing refuses a plain item whose sizes differ, and
        // the hash below is taken over the new span. The overlap is then the one thing left to
        // judge.
        second.stored_size = second.unpacked_size = stored_size;
        second.hash = item_hash(file.data() + second.offset, stored_size);
        package_item_to_bytes(&second, file.data() + PACKAGE_HEADER_SIZE + PACKAGE_ITEM_SIZE);
        // Together the spans hold 3010 bytes in the first round, which fit the file, and 6100 in
        // the second, which do not.
        EXPECT_EQ(transcode(file, kPack), stored_size == 10 ? PKG_OK : PKG_DAMAGED) << stored_size;
    }
}

// The item-by-item check counts shared bytes as the unpacker does: items
// within the budget are checked (a shared span's state is its first
// descriptor's), the rest are reported as beyond it and not looked at.
TEST(PackageCheck, SharedStoredBytes) {
    struct Case {
        Bytes file;
        uint32_t sound;  // items 0 .. sound - 1 sound, the rest beyond the budget
    };
    const Bytes run(4u << 20, 'x');
    const Case cases[] = {
        {shared_span_package(compressed_item(pattern(5000, 9)), 20), 20},
        {shared_span_package(compressed_item(run), 1000), 1},
        {shared_span_package(plain_item(pattern(3000, 2)), 200), 85},
    };
    // The plain case shows the arithmetic: 3000 distinct stored bytes allow 3000 * 256 / 3 =
    // 256000 bytes of content. 85 descriptors use 255000 of them, and the 86th would need 258000,
    // so it and the rest are beyond the budget. The long run uses up its own allowance with the
    // first descriptor.
    for (const Case& c : cases) {
        PackageCheck check;
        // A result of 0 means that the check ran, not that the package is sound; the verdicts are
        // in the item states.
        ASSERT_EQ(package_check(c.file.data(), static_cast<uint32_t>(c.file.size()), &check), 0);
        ASSERT_TRUE(check.is_package);
        for (uint32_t i = 0; i < check.present; ++i)
            ASSERT_EQ(check.items[i].state, i < c.sound ? ITEM_SOUND : ITEM_OVER_BUDGET) << i;
        // Items beyond the budget count as damaged although they were not looked at: 200 - 85 =
        // 115 in the plain case.
        EXPECT_EQ(check.damaged, check.present - c.sound);
        package_check_free(&check);
    }
}
