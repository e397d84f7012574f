// package_rebuild: the new packed file, its statuses, and what a failed
// rebuild leaves behind.
#include "package/rebuilder.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "package/coff_strip.h"
#include "package/package_status.h"
#include "package/rebuild_collect.h"
#include "package/transcoder.h"
#include "tests/package/test_rebuild_images.h"
#include "tests/support/fail_alloc.h"

using namespace rebuild_test;

namespace {

const std::string fixtures = LZPATCH_COFF_FIXTURES;

int32_t rebuild(const Bytes& image, const std::string& path) {
    return package_rebuild(image.data(), static_cast<uint32_t>(image.size()), path.c_str());
}

// One item as the rebuilt file should hold it. content is the merged table before compression;
// record_size is the byte width of one record for category 0 and 0 for the blob and text
// categories, which have no fixed width.
struct ExpectedItem {
    uint16_t category, subtype;
    uint16_t record_size;
    uint32_t record_count;
    Bytes content;
};

// A mixed image: text first, items of several categories in no order,
// items that are not collected, an object file and blob extra blocks.
struct Mixed {
    Bytes image;
    std::vector<ExpectedItem> expected;
};

// The expected offsets follow from the order of the items. text1 has 21 bytes and text2 has 3000,
// so a text offset between them gains 21 and one behind both gains 3021: the subtype 7 record {1,
// 7} becomes {1, 28}, and the last subtype 3 record {6, 10} becomes {6, 3031}. The subtype 1
// record stays {3, 0} although text1 precedes it. Twelve descriptors end up as seven items.
Mixed mixed_image() {
    Bytes coff = read_file(fixtures + "/symbols-i386.o");
    // The expected body is made with coff_strip_symbols itself, so these tests show that stripping
    // is applied, not that its result is right.
    Bytes stripped = coff;
    coff_strip_symbols(stripped.data(), static_cast<uint32_t>(stripped.size()));
    Bytes text1 = bytes_of("The first text item. ");
    Bytes text2 = random_bytes(3000, 2);
    uint32_t t1 = static_cast<uint32_t>(text1.size());
    Bytes blob_body = random_bytes(72, 9);
    Bytes big = random_bytes(20000, 3);  // a table past the encoder's 16 KiB buffer slide

    Mixed m;
    m.image = image_of({
        {256, 0, 2, text1},
        {2, 5, 1, blob_of(bytes_of("extra"), coff)},
        {0, 7, 2, records_of(7, {{0, 5}, {0xFFFF, 6}})},
        {1, 0, 2, concat({blob_of(random_bytes(20, 4), blob_body), blob_of({}, big)})},
        {77, 1, 9, bytes_of("an opaque item that is dropped")},
        {0, 1, 1, records_of(1, {{3, 0}})},
        {0, 3, 2, records_of(3, {{4, 8}, {0xFFFF, 9}})},
        {0, 7, 1, records_of(7, {{1, 7}}, 0x70)},
        {0, 0, 0, {}},
        {256, 4, 3, text2},
        {0, 2, 1, records_of(2, {{2, 1}})},
        {0, 3, 1, records_of(3, {{6, 10}}, 0x33)},
    });
    // The first blob arrives as 8 header bytes, 20 extra and 72 body, with a length word of 100.
    // Without the extra block the length is 80, and the second word, the extra size, keeps the 0
    // the buffer starts with.
    Bytes blob_out(8);
    put_le32(&blob_out[0], 80);
    m.expected = {
        {0, 1, 24, 1, records_of(1, {{3, 0}})},
        {0, 2, 25, 1, records_of(2, {{2, 1 + t1 + 3000}})},
        {0, 3, 34, 3, concat({records_of(3, {{4, 8 + t1}, {0xFFFF, 9 + t1}}), records_of(3, {{6, 10 + t1 + 3000}}, 0x33)})},
        {0, 7, 23, 3, concat({records_of(7, {{0, 5 + t1}, {0xFFFF, 6 + t1}}), records_of(7, {{1, 7 + t1}}, 0x70)})},
        {1, 0, 0, 2, concat({blob_out, blob_body, blob_of({}, big)})},
        {2, 5, 0, 1, blob_of({}, stripped)},
        {256, 0, 0, 5, concat({text1, text2})},
    };
    return m;
}

TEST(Rebuild, WritesMergedTablesInOrderWithTheTextLast) {
    Mixed m = mixed_image();
    ScratchDir dir;
    ASSERT_EQ(rebuild(m.image, dir.file("new.pkg")), PKG_OK);
    Bytes file = read_file(dir.file("new.pkg"));
    Packed p;
    ASSERT_TRUE(read_packed(file, &p));

    // Header: the image's bytes with the rebuild marks, the table at 198,
    // total_size counting the trailer, and sealed.
    EXPECT_EQ(p.header.table_offset, 198u);
    EXPECT_EQ(p.header.item_count, m.expected.size());
    EXPECT_EQ(p.header.total_size, file.size() + 64);
    uint8_t want[198];
    // Starting from the image's own header means that bytes not patched below, such as the opaque
    // ones, must come through unchanged. Sealing comes last because header_hash covers the patched
    // fields.
    std::memcpy(want, m.image.data(), 198);
    want[132] = 3;
    want[133] = 0;
    put_le16(want + 134, 0);
    put_le16(want + 186, 3);
    put_le16(want + 188, 8);
    put_le32(want + 140, static_cast<uint32_t>(file.size() + 64));
    put_le32(want + 144, 198);
    put_le32(want + 148, static_cast<uint32_t>(m.expected.size()));
    PackageHeader sealed;
    package_header_from_bytes(&sealed, want);
    package_header_seal(&sealed);
    package_header_to_bytes(&sealed, want);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 198), Bytes(want, want + 198));

    // Items: contiguous behind the table, each the exact stored form of its
    // merged table.
    uint32_t at = 198 + 36 * static_cast<uint32_t>(m.expected.size());
    // The running offset starts at 198 + 36 * 7 = 450 and grows by each stored size, so a gap or
    // an overlap shows as a wrong offset.
    for (size_t k = 0; k < m.expected.size(); ++k) {
        const ExpectedItem& e = m.expected[k];
        const PackageItem& it = p.items[k];
        SCOPED_TRACE("item " + std::to_string(k));
        EXPECT_EQ(it.category, e.category);
        EXPECT_EQ(it.subtype, e.subtype);
        EXPECT_EQ(it.offset, at);
        EXPECT_EQ(it.compressed, 1);
        EXPECT_EQ(it.record_size, e.record_size);
        EXPECT_EQ(it.record_count, e.record_count);
        EXPECT_EQ(it.unpacked_size, e.content.size());
        EXPECT_EQ(p.contents[k], e.content);
        EXPECT_EQ(p.stored[k], packed_stream(e.content));
        // The hash is taken over the compressed bytes as stored, not over the merged table.
        EXPECT_EQ(it.hash, item_hash(p.stored[k].data(), it.stored_size));
        EXPECT_EQ(Bytes(it.opaque_28, it.opaque_28 + 8), Bytes(8, 0));
        at += it.stored_size;
    }
    EXPECT_EQ(at, file.size());  // no trailer
}

TEST(Rebuild, InMemoryResultIsTheFile) {
    Mixed m = mixed_image();
    ScratchDir dir;
    ASSERT_EQ(rebuild(m.image, dir.file("new.pkg")), PKG_OK);
    ByteStream out;
    ASSERT_EQ(package_rebuild_to_stream(m.image.data(), static_cast<uint32_t>(m.image.size()), &out), PKG_OK);
    EXPECT_EQ(Bytes(out.data, out.data + out.size), read_file(dir.file("new.pkg")));
    bs_free(&out);
}

TEST(Rebuild, TableWithRecordsButNoBytesGetsNoItem) {
    // Subtype 4 has a record total from an empty descriptor only: no item.
    Bytes image = image_of({{0, 3, 1, records_of(3, {{0, 0}})}, {0, 4, 5, {}}, {2, 1, 2, {}},
                            text_item("text")});
    ScratchDir dir;
    ASSERT_EQ(rebuild(image, dir.file("p")), PKG_OK);
    Packed p;
    ASSERT_TRUE(read_packed(read_file(dir.file("p")), &p));
    // Four descriptors go in and two items come out: the record totals 5 and 2 of the empty ones
    // do not earn them a place in the item table.
    ASSERT_EQ(p.items.size(), 2u);
    EXPECT_EQ(p.items[0].subtype, 3);
    EXPECT_EQ(p.items[1].category, 256);
}

TEST(Rebuild, TextWithoutRecordCountIsStillWritten) {
    // The records point into the text, so it goes out even with a record
    // count of 0.
    Bytes image = image_of({{256, 0, 0, bytes_of("referenced text")}, {0, 2, 1, records_of(2, {{0, 4}})}});
    ScratchDir dir;
    ASSERT_EQ(rebuild(image, dir.file("p")), PKG_OK);
    Packed p;
    ASSERT_TRUE(read_packed(read_file(dir.file("p")), &p));
    ASSERT_EQ(p.items.size(), 2u);
    EXPECT_EQ(p.items[1].category, 256);
    EXPECT_EQ(p.items[1].record_count, 0u);
    EXPECT_EQ(p.contents[1], bytes_of("referenced text"));
    // The text is 15 bytes long and precedes the record, so the record's offset moves from 4 to
    // 19.
    EXPECT_EQ(p.contents[0], records_of(2, {{0, 4 + 15}}));
}

TEST(Rebuild, RefusalsCreateNoFileAndLeaveAnOldOneAlone) {
    const Bytes good = image_of({{0, 2, 1, records_of(2, {{0, 0}})}, text_item("t")});
    // A rebuild refuses this layout, although package_collect can read images that use it.
    Bytes short_layout(good.begin() + 64, good.end());  // magic at 64, not at 128
    struct Case {
        const char* what;
        Bytes image;
        int32_t status;
    };
    // The rows share one status because package_collect answers 0 both for a damaged image and for
    // one without category-0 records, so its result does not tell the two apart.
    const Case cases[] = {
        {"shorter than the header", Bytes(good.begin(), good.begin() + 197), PKG_NOTHING_TO_DO},
        {"no magic", [&] { Bytes b = good; b[130] = 0; return b; }(), PKG_NOTHING_TO_DO},
        {"short layout", short_layout, PKG_NOTHING_TO_DO},
        {"no text item", image_of({{0, 2, 1, records_of(2, {{0, 0}})}}), PKG_NOTHING_TO_DO},
        {"a compressed item", image_of({{0, 2, 1, records_of(2, {{0, 0}}), 1}, text_item("t")}),
         PKG_NOTHING_TO_DO},
        {"no category-0 record", image_of({{1, 0, 1, blob_of({}, bytes_of("b"))}, text_item("t")}),
         PKG_NOTHING_TO_DO},
        {"subtype above 7", image_of({{0, 2, 1, records_of(2, {{0, 0}})}, {1, 8, 1, blob_of({}, {})},
                                      text_item("t")}),
         PKG_NOTHING_TO_DO},
        {"a blob longer than its item",
         [] {
             Bytes b = blob_of({}, bytes_of("body"));
             // The blob is 12 bytes, 8 of header and 4 of body, but now claims 100. The change is
             // made before image_of builds the item, so the stored hash fits the bytes and the
             // length is what gets refused.
             put_le32(&b[0], 100);
             return image_of({{0, 2, 1, records_of(2, {{0, 0}})}, {1, 0, 1, b}, text_item("t")});
         }(),
         PKG_NOTHING_TO_DO},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        // Each image is tried on a path with no file and then on one with old contents, because a
        // refusal may neither create the output nor truncate it.
        EXPECT_EQ(rebuild(c.image, dir.file("new")), c.status) << c.what;
        EXPECT_FALSE(file_exists(dir.file("new"))) << c.what;
        write_file(dir.file("old"), bytes_of("old contents"));
        EXPECT_EQ(rebuild(c.image, dir.file("old")), c.status) << c.what;
        EXPECT_EQ(read_file(dir.file("old")), bytes_of("old contents")) << c.what;
    }

    EXPECT_EQ(package_rebuild(nullptr, 300, dir.file("n").c_str()), PKG_BAD_ARGUMENT);
    EXPECT_EQ(package_rebuild(good.data(), 0, dir.file("n").c_str()), PKG_BAD_ARGUMENT);
    EXPECT_EQ(package_rebuild(good.data(), static_cast<uint32_t>(good.size()), nullptr), PKG_BAD_ARGUMENT);
    EXPECT_FALSE(file_exists(dir.file("n")));
}

TEST(Rebuild, FailedWritesAreReported) {
    const Bytes good = image_of({{0, 2, 1, records_of(2, {{0, 0}})}, text_item("t")});
    ScratchDir dir;
    EXPECT_EQ(rebuild(good, dir.file("missing/dir/p")), PKG_FILE_ERROR);
    // /dev/full is a Linux device whose writes fail for lack of space, so this case runs only
    // where it exists.
    if (file_exists("/dev/full")) {
        EXPECT_EQ(rebuild(good, "/dev/full"), PKG_FILE_ERROR);
    }
}

TEST(Rebuild, AllocationFailuresAreReportedAndLeaveNoFile) {
    Mixed m = mixed_image();
    ScratchDir dir;
    ASSERT_EQ(rebuild(m.image, dir.file("reference")), PKG_OK);
    bool saw_writer_failure = false;
    // Each pass fails one allocation further on. The loop ends with the first rebuild that
    // succeeds, which is expected once skip has passed the last allocation, so the ones before it
    // have each failed once.
    for (long skip = 0;; ++skip) {
        int32_t status;
        {
            // The guard lives only in this block, so the file reads and comparisons below allocate
            // normally.
            AllocFailureGuard guard({skip, 1, 0});  // the one allocation after `skip`
            status = rebuild(m.image, dir.file("p"));
        }
        if (status == PKG_OK) {
            EXPECT_EQ(read_file(dir.file("p")), read_file(dir.file("reference")));
            break;
        }
        // A failure while collecting is a failed collection (2), one while
        // assembling the file is out of memory (3), one inside the safe
        // file output a failed write (4).
        ASSERT_TRUE(status == PKG_NOTHING_TO_DO || status == PKG_NO_MEMORY || status == PKG_FILE_ERROR)
            << skip << ": " << status;
        // Without this flag the sweep could pass even if no failure ever reached the stage that
        // assembles the file.
        saw_writer_failure |= status == PKG_NO_MEMORY;
        ASSERT_FALSE(file_exists(dir.file("p"))) << skip;
        ASSERT_LT(skip, 1000);
    }
    EXPECT_TRUE(saw_writer_failure);
}

TEST(Rebuild, TablesAreReleasedAndNothingCarriesOver) {
    // Two rebuilds of the same image give the same file, after a failed one
    // in between.
    Mixed m = mixed_image();
    ScratchDir dir;
    ASSERT_EQ(rebuild(m.image, dir.file("a")), PKG_OK);
    Bytes damaged = m.image;
    // The last byte belongs to the stored bytes of the last item, a subtype 3 record, so that
    // item's hash no longer matches and the collection fails.
    damaged.back() ^= 1;
    ASSERT_EQ(rebuild(damaged, dir.file("x")), PKG_NOTHING_TO_DO);
    ASSERT_EQ(rebuild(m.image, dir.file("b")), PKG_OK);
    EXPECT_EQ(read_file(dir.file("a")), read_file(dir.file("b")));
    // The tables belong to each call; a buffer left unreleased shows as a
    // leak in the sanitizer build.
}

TEST(Rebuild, RebuiltPackageUnpacksAgain) {
    Mixed m = mixed_image();
    ScratchDir dir;
    ASSERT_EQ(rebuild(m.image, dir.file("new.pkg")), PKG_OK);
    uint8_t* image = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(package_load(dir.file("new.pkg").c_str(), &image, &length), PKG_OK);
    // package_load hands over a buffer that has to go back through package_release, so the bytes
    // are copied out first.
    Bytes unpacked(image, image + length);
    ASSERT_EQ(package_release(image), PKG_OK);

    // The unpacked image holds the merged tables in order, uncompressed.
    ASSERT_EQ(le32(&unpacked[148]), m.expected.size());
    uint32_t at = 198 + 36 * static_cast<uint32_t>(m.expected.size());
    for (size_t k = 0; k < m.expected.size(); ++k) {
        PackageItem it;
        package_item_from_bytes(&it, &unpacked[field(k, 0)]);
        EXPECT_EQ(it.category, m.expected[k].category) << k;
        EXPECT_EQ(it.compressed, 0) << k;
        EXPECT_EQ(it.record_count, m.expected[k].record_count) << k;
        EXPECT_EQ(it.offset, at) << k;
        EXPECT_EQ(Bytes(unpacked.begin() + it.offset, unpacked.begin() + it.offset + it.stored_size),
                  m.expected[k].content)
            << k;
        at += it.stored_size;
    }
    // Rebuilding what was unpacked gives the same file again: the tables
    // are merged already, the text is last and stripped names stay
    // ".strip.".
    ASSERT_EQ(rebuild(unpacked, dir.file("again.pkg")), PKG_OK);
    // With the text item last, no text has been collected when the records are read, so their
    // offsets grow by 0 and 3031 stays 3031. Were the text written first, a second rebuild would
    // shift them again.
    EXPECT_EQ(read_file(dir.file("again.pkg")), read_file(dir.file("new.pkg")));
}

}  // namespace
