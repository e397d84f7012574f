// package_collect: merging one image's items into the rebuild tables, and
// refusing damaged images without touching the tables.
#include "package/rebuild_collect.h"

#include <gtest/gtest.h>

#include "package/coff_strip.h"
#include "tests/package/test_rebuild_images.h"
#include "tests/support/fail_alloc.h"
#include "tests/support/package_builder.h"

using namespace rebuild_test;

namespace {

const std::string fixtures = LZPATCH_COFF_FIXTURES;

class Collect : public ::testing::Test {
protected:
    void TearDown() override { package_rebuild_tables_clear(&tables); }

    uint32_t collect(const Bytes& image) {
        return package_collect(&tables, image.data(), static_cast<uint32_t>(image.size()));
    }
    Bytes table(uint32_t category, uint32_t subtype) const {
        const ByteStream& s = tables.tables[category][subtype];
        return Bytes(s.data, s.data + s.size);
    }
    Bytes text() const {
        const ByteStream& s = tables.text;
        return Bytes(s.data, s.data + s.size);
    }
    uint32_t total(uint32_t category, uint32_t subtype) const {
        return tables.record_totals[category][subtype];
    }

    RebuildTables tables{};  // a zero-filled record is an empty set of tables
};

TEST_F(Collect, TwoItemsOfOneSubtypeMergeWithTheirCountsAdded) {
    Bytes a = records_of(3, {{1, 10}, {2, 20}}, 0x10);
    Bytes b = records_of(3, {{3, 30}, {0xFFFF, 40}, {5, 50}}, 0x80);
    Bytes image = image_of({{0, 3, 2, a}, {0, 3, 3, b}, text_item("some text", 4)});
    EXPECT_EQ(collect(image), 5u);
    EXPECT_EQ(table(0, 3), concat({a, b}));  // text last: nothing shifted
    EXPECT_EQ(total(0, 3), 5u);
    EXPECT_EQ(text(), bytes_of("some text"));
    EXPECT_EQ(tables.text_records, 4u);
}

TEST_F(Collect, TextBeforeRecordsShiftsEveryTextOffset) {
    // Text items before and between category-0 items: each record's
    // text_offset grows by the text collected before its item.
    Bytes first = bytes_of("0123456789");
    Bytes second = bytes_of("abcde");
    std::vector<Item> items = {{256, 0, 1, first}};
    for (uint16_t s = 0; s < 8; ++s) items.push_back({0, s, 2, records_of(s, {{7, 0}, {0xFFFF, 0xFFFFFFFB}})});
    items.push_back({256, 0, 1, second});
    items.push_back({0, 5, 1, records_of(5, {{9, 100}}, 0x90)});
    ASSERT_EQ(collect(image_of(items)), 17u);

    for (uint16_t s = 0; s < 8; ++s) {
        Bytes expected = records_of(s, {{7, 10}, {0xFFFF, 0x5}});  // 0xFFFFFFFB + 10 wraps
        if (text_at[s] < 0) expected = records_of(s, {{7, 0}, {0xFFFF, 0}});
        if (s == 5) expected = concat({expected, records_of(5, {{9, 115}}, 0x90)});
        EXPECT_EQ(table(0, s), expected) << "subtype " << s;
    }
    EXPECT_EQ(text(), concat({first, second}));
}

TEST_F(Collect, ObjectIndexShiftsByObjectsOfEarlierImagesOnly) {
    Bytes objects = concat({blob_of({}, bytes_of("obj one")), blob_of({}, bytes_of("obj two")),
                            blob_of({}, bytes_of("obj three"))});
    Bytes body(20, 0);  // not i386: passed through
    Bytes first = image_of({{2, 4, 3, objects}, {0, 4, 1, records_of(4, {{1, 0}})}, text_item("t")});
    ASSERT_EQ(collect(first), 1u);
    EXPECT_EQ(table(0, 4), records_of(4, {{1, 0}}));  // this image's objects do not count yet
    EXPECT_EQ(total(2, 4), 3u);

    Bytes second = image_of({{0, 4, 3, records_of(4, {{5, 0}, {0xFFFF, 0}, {0xFFFE, 0}}, 0x20)},
                             text_item("u")});
    ASSERT_EQ(collect(second), 3u);
    // Shifted by 3 (16-bit, wrapping); 0xFFFF means no object. The text
    // offsets grow by the one text byte collected before.
    EXPECT_EQ(table(0, 4), concat({records_of(4, {{1, 0}}),
                                   records_of(4, {{8, 1}, {0xFFFF, 1}, {0x0001, 1}}, 0x20)}));
}

TEST_F(Collect, BlobRecordsLoseTheirExtraBlock) {
    Bytes body = random_bytes(72, 5);
    Bytes rec = blob_of(random_bytes(20, 6), body);
    ASSERT_EQ(le32(&rec[0]), 100u);
    Bytes small = blob_of({}, bytes_of("xy"));
    Bytes image = image_of({{1, 6, 2, concat({rec, small, bytes_of("ignored tail")})},
                            {0, 0, 1, records_of(0, {{0, 0}})}, text_item("t")});
    ASSERT_EQ(collect(image), 1u);
    Bytes expected(8);
    put_le32(&expected[0], 80);
    put_le32(&expected[4], 0);
    EXPECT_EQ(table(1, 6), concat({expected, body, small}));
    EXPECT_EQ(total(1, 6), 2u);
}

TEST_F(Collect, ObjectBodiesAreStripped) {
    Bytes i386 = read_file(fixtures + "/symbols-i386.o");
    Bytes x64 = read_file(fixtures + "/symbols-x86_64.o");
    Bytes stripped = i386;
    ASSERT_EQ(coff_strip_symbols(stripped.data(), static_cast<uint32_t>(stripped.size())), 0);
    ASSERT_NE(stripped, i386);
    Bytes image = image_of({{2, 1, 2, concat({blob_of(bytes_of("extra"), i386), blob_of({}, x64)})},
                            {0, 1, 1, records_of(1, {{1, 0}})}, text_item("t")});
    const Bytes copy = image;
    ASSERT_EQ(collect(image), 1u);
    EXPECT_EQ(table(2, 1), concat({blob_of({}, stripped), blob_of({}, x64)}));
    EXPECT_EQ(image, copy);  // the image itself is only read
}

TEST_F(Collect, TotalsCountEveryDescriptorButOnlyItemsWithBytesAreRead) {
    Bytes image = image_of({
        {0, 2, 1, records_of(2, {{0, 0}})},
        {0, 2, 6, {}},                   // empty, records counted
        {1, 7, 4, {}},                   // a total without bytes
        {256, 3, 2, {}},                 // an empty text descriptor counts too
        {9, 0, 1, bytes_of("opaque")},   // other categories are neither read nor counted
        text_item("t", 5),
    });
    // Make the opaque item point far outside the image: it is not read.
    put_le32(&image[field(4, 4)], 0xFFFFFF00);
    // An item with only one size 0 is skipped, and its offset not read.
    Bytes extra = image;
    ASSERT_EQ(collect(image), 1u);
    EXPECT_EQ(total(0, 2), 7u);
    EXPECT_EQ(total(1, 7), 4u);
    EXPECT_TRUE(table(1, 7).empty());
    EXPECT_EQ(tables.text_records, 7u);
}

TEST_F(Collect, ArrangementOfTheImageDoesNotMatter) {
    // The same items with the short layout, the table at the end, the
    // stored bytes in another order with gaps: the same tables.
    std::vector<Item> items = {{0, 2, 1, records_of(2, {{1, 2}})}, text_item("text"),
                               {1, 3, 1, blob_of(bytes_of("ex"), bytes_of("body"))},
                               {0, 2, 2, records_of(2, {{3, 4}, {5, 6}}, 0x60)}};
    ASSERT_EQ(collect(image_of(items)), 3u);
    Bytes t02 = table(0, 2), t13 = table(1, 3), txt = text();
    ASSERT_EQ(t02, concat({records_of(2, {{1, 2}}), records_of(2, {{3, 8}, {5, 10}}, 0x60)}));

    TestPackage shuffled = package_of(items);
    shuffled.short_layout = true;
    shuffled.table_offset = kTableAtEnd;
    shuffled.data_order = {3, 1, 0, 2};
    shuffled.gap = 5;
    TestPackage table_first = package_of(items);
    table_first.table_offset = 1000;
    for (const TestPackage& p : {shuffled, table_first}) {
        package_rebuild_tables_clear(&tables);
        ASSERT_EQ(collect(build_package(p).bytes), 3u);
        EXPECT_EQ(table(0, 2), t02);
        EXPECT_EQ(table(1, 3), t13);
        EXPECT_EQ(text(), txt);
    }
}

TEST_F(Collect, EmptyItemFlaggedCompressedIsIgnored) {
    // An unpacked image keeps an empty item's flag as it was read; it holds
    // no bytes, so the flag means nothing.
    Bytes image = image_of({{0, 0, 1, records_of(0, {{0, 0}})}, {1, 0, 0, {}, 1}, text_item("t")});
    EXPECT_EQ(collect(image), 1u);
}

TEST_F(Collect, NoCategoryZeroRecordsCollectsZero) {
    Bytes image = image_of({{1, 0, 1, blob_of({}, bytes_of("b"))}, {0, 3, 0, records_of(3, {})},
                            text_item("t")});
    EXPECT_EQ(collect(image), 0u);
}

// A damaged or unusable image: every case is a failed collection that
// leaves the tables exactly as an earlier collection left them.
TEST_F(Collect, DamagedImagesFailWithoutTouchingTheTables) {
    const Bytes recs = records_of(2, {{1, 2}, {3, 4}});
    const Bytes blob = blob_of(bytes_of("ex"), bytes_of("body"));
    Bytes coff = read_file(fixtures + "/symbols-i386.o");
    auto good = [&] {
        return image_of({{0, 2, 2, recs}, {1, 1, 1, blob}, {2, 0, 1, blob_of({}, coff)}, text_item("text")});
    };
    // Descriptors: 0 category 0, 1 category 1, 2 category 2, 3 text.
    struct Case {
        const char* what;
        Bytes image;
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, auto change) {
        Bytes image = good();
        change(image);
        cases.push_back({what, image});
    };
    add("no magic", [](Bytes& im) { im[128] = 'X'; });
    add("image cut inside the header", [](Bytes& im) { im.resize(197); });
    add("table past the image", [](Bytes& im) { put_le32(&im[148], 1000); });
    add("table offset past the image", [](Bytes& im) { put_le32(&im[144], 0xFFFFFFF0); });
    add("table cut short", [](Bytes& im) { im.resize(PACKAGE_HEADER_SIZE + 3 * 36 + 20); });
    add("no text item", [](Bytes& im) { put_le16(&im[field(3, 0)], 9); });
    add("text item compressed", [](Bytes& im) { put_le16(&im[field(3, 16)], 1); });
    add("record item compressed", [](Bytes& im) { put_le16(&im[field(0, 16)], 1); });
    add("compressed item after the text", [&](Bytes& im) {
        im = image_of({{0, 2, 2, recs}, text_item("text"), {9, 0, 0, bytes_of("x"), 1}});
    });
    add("text stored bytes past the image", [](Bytes& im) { put_le32(&im[field(3, 4)], 0xFFFFFFFF); });
    add("record bytes past the image", [](Bytes& im) { put_le32(&im[field(0, 8)], 0x7FFFFFFF); });
    add("text hash mismatch", [](Bytes& im) { im.back() ^= 1; });
    add("record hash mismatch", [](Bytes& im) { put_le32(&im[field(0, 24)], 0); });
    add("more records than the item holds", [](Bytes& im) { put_le32(&im[field(0, 20)], 3); });
    add("record count overflowing the size", [](Bytes& im) { put_le32(&im[field(0, 20)], 0x80000000); });
    add("blob count past its records", [](Bytes& im) { put_le32(&im[field(1, 20)], 2); });
    add("blob shorter than its header", [&](Bytes& im) {
        im = image_of({{0, 2, 2, recs}, {1, 1, 1, bytes_of("short")}, text_item("text")});
    });
    add("blob extra past its length", [&](Bytes& im) {
        Bytes b = blob;
        put_le32(&b[4], 100);
        im = image_of({{0, 2, 2, recs}, {1, 1, 1, b}, text_item("text")});
    });
    add("blob length under 8", [&](Bytes& im) {
        Bytes b = blob;
        put_le32(&b[0], 7);
        put_le32(&b[4], 0);
        im = image_of({{0, 2, 2, recs}, {1, 1, 1, b}, text_item("text")});
    });
    add("blob extra wrapping 32 bits", [&](Bytes& im) {
        Bytes b = blob;
        put_le32(&b[4], 0xFFFFFFFC);
        im = image_of({{0, 2, 2, recs}, {1, 1, 1, b}, text_item("text")});
    });
    add("blob longer than its item", [&](Bytes& im) {
        Bytes b = blob;
        put_le32(&b[0], static_cast<uint32_t>(b.size() + 1));
        im = image_of({{0, 2, 2, recs}, {1, 1, 1, b}, text_item("text")});
    });
    add("symbol table past the object", [&](Bytes& im) {
        Bytes o = coff;
        put_le32(&o[8], static_cast<uint32_t>(o.size()));
        im = image_of({{0, 2, 2, recs}, {2, 0, 1, blob_of({}, o)}, text_item("text")});
    });
    add("long name past the object", [&](Bytes& im) {
        Bytes o = coff;
        // Symbol 5 of the fixture, _scale_by_hidden_state, has a long name.
        size_t sym = le32(&o[8]) + 18 * 5;
        ASSERT_EQ(le32(&o[sym]), 0u);
        put_le32(&o[sym + 4], 0x10000);
        im = image_of({{0, 2, 2, recs}, {2, 0, 1, blob_of({}, o)}, text_item("text")});
    });
    add("category 0 subtype 8", [](Bytes& im) { put_le16(&im[field(0, 2)], 8); });
    add("category 1 subtype 8", [](Bytes& im) { put_le16(&im[field(1, 2)], 8); });
    add("category 2 subtype 0xFFFF", [](Bytes& im) { put_le16(&im[field(2, 2)], 0xFFFF); });
    add("empty descriptor subtype 8", [&](Bytes& im) {
        im = image_of({{0, 2, 2, recs}, {1, 8, 0, {}}, text_item("text")});
    });
    add("record total past 4 GiB", [&](Bytes& im) {
        im = image_of({{0, 2, 2, recs}, {0, 2, 0xFFFFFFFE, {}}, text_item("text")});
    });
    add("text record total past 4 GiB", [&](Bytes& im) {
        im = image_of({{0, 2, 2, recs}, {256, 0, 0xFFFFFFFF, {}}, text_item("text", 1)});
    });

    // An earlier image fills some tables; the damaged ones must leave them.
    Bytes earlier = image_of({{0, 2, 1, records_of(2, {{9, 9}})}, {1, 1, 1, blob}, text_item("old text")});
    for (const Case& c : cases) {
        package_rebuild_tables_clear(&tables);
        ASSERT_EQ(collect(earlier), 1u);
        RebuildTables before = tables;
        Bytes t02 = table(0, 2), t11 = table(1, 1), txt = text();
        EXPECT_EQ(collect(c.image), 0u) << c.what;
        EXPECT_EQ(table(0, 2), t02) << c.what;
        EXPECT_EQ(table(1, 1), t11) << c.what;
        EXPECT_TRUE(table(2, 0).empty()) << c.what;
        EXPECT_EQ(text(), txt) << c.what;
        EXPECT_EQ(std::memcmp(before.record_totals, tables.record_totals,
                              sizeof before.record_totals), 0)
            << c.what;
        EXPECT_EQ(before.text_records, tables.text_records) << c.what;
    }
    // The unchanged image collects.
    package_rebuild_tables_clear(&tables);
    EXPECT_EQ(collect(good()), 2u);
}

TEST_F(Collect, AllocationFailureFailsTheCollection) {
    Bytes image = image_of({{0, 2, 1, records_of(2, {{1, 2}})}, {1, 1, 1, blob_of({}, bytes_of("b"))},
                            text_item("text")});
    for (long skip = 0; skip < 3; ++skip) {
        package_rebuild_tables_clear(&tables);
        {
            AllocFailureGuard guard({skip, -1, 0});
            EXPECT_EQ(collect(image), 0u) << skip;
        }
        for (uint32_t c = 0; c < 3; ++c)
            for (uint32_t s = 0; s < 8; ++s) EXPECT_TRUE(table(c, s).empty());
        EXPECT_TRUE(text().empty());
    }
}

TEST_F(Collect, TablesTogetherPastFourGiBFail) {
    SKIP_IF_SANITIZED();
    // One 64 MiB blob record shared by 64 descriptors: the tables would
    // hold 4 GiB together.
    const uint32_t body = 64u << 20;
    Bytes blob = blob_of({}, Bytes(body - 8, 0x5A));
    std::vector<Item> items = {{0, 0, 1, records_of(0, {{0, 0}})}, text_item("t")};
    for (int k = 0; k < 64; ++k) items.push_back({uint16_t(1 + k % 2), uint16_t(k % 8), 1, {}});
    Bytes image = image_of(items);
    size_t blob_at = image.size();
    image.insert(image.end(), blob.begin(), blob.end());
    uint32_t hash = item_hash(blob.data(), body);
    for (size_t k = 2; k < items.size(); ++k) {
        put_le32(&image[field(k, 4)], static_cast<uint32_t>(blob_at));
        put_le32(&image[field(k, 8)], body);
        put_le32(&image[field(k, 12)], body);
        put_le32(&image[field(k, 24)], hash);
    }
    EXPECT_EQ(collect(image), 0u);
    EXPECT_TRUE(table(1, 0).empty());
}

}  // namespace

// Descriptors sharing one span of text: merged once per use within the
// budget of what the image's bytes can hold, refused beyond it (the tables
// untouched) before the copies are made.
TEST_F(Collect, SharedStoredBytesWithinTheBudgetOnly) {
    const Bytes words = bytes_of(std::string(3000, 'w'));
    collect(shared_span_package(plain_item(words, category_text), 20));
    Bytes twenty;
    for (int k = 0; k < 20; ++k) twenty.insert(twenty.end(), words.begin(), words.end());
    EXPECT_EQ(text(), twenty);
    package_rebuild_tables_clear(&tables);
    EXPECT_EQ(collect(shared_span_package(plain_item(words, category_text), 200)), 0u);
    EXPECT_EQ(text(), Bytes());
}
