// The rebuild tables, and the collector that merges the items of one
// unpacked package image into them.
//
// RebuildTables belongs to the caller (package_rebuild keeps one in each
// call): a zero-filled record is a valid empty set of tables. For each item
// category 0..2 and subtype 0..7 it holds the merged content of those items
// and the sum of their record counts; `text` holds the merged text
// (category 256) and `text_records` its record count. Calls on different
// tables may run on several threads at once; one set of tables is used by
// one thread at a time.
//
// package_collect walks the image's item table in order and appends:
// - category 0: the item's bytes, after shifting every record's
//   text_offset (subtypes 2..7) by the text collected before it and every
//   object_index other than 0xFFFF by the category-2 records of the same
//   subtype counted in earlier images;
// - categories 1 and 2: each blob record without its extra block (length
//   reduced by it, extra length 0); category-2 bodies, COFF objects, go
//   through coff_strip_symbols first;
// - category 256: the item's bytes as they are.
// Items of other categories, empty items and items with a size 0 are not
// read. Record totals are added, for every descriptor of categories 0..2
// and 256, only once the whole image has been collected. An image without
// a text item collects nothing.
//
// Hostile input: the image is only read, and nothing is read outside it.
// The collection fails (result 0) when the item table or an item's stored
// bytes that are read lie outside the image, an item's hash does not match,
// an item holding bytes is compressed, a category-0 item is shorter than
// its records, a blob record is shorter than its header and extra block or
// runs past its item, a COFF body is malformed (coff_strip.h), a
// descriptor of category 0..2 has a subtype above 7 (there is no table for
// it), descriptors share stored bytes beyond what the image's own bytes
// can hold (package/item_spans.h), all the tables together, a record total
// or the result would pass 4 GiB, or memory runs out. A failed collection leaves the tables exactly
// as they were.
#pragma once
#include <cstdint>

#include "common/byte_stream.h"

enum : uint16_t {
    category_records = 0,
    category_blobs = 1,
    category_objects = 2,
    category_text = 256,
};

enum : uint32_t {
    REBUILD_CATEGORIES = 3,  // categories 0..2 have typed tables
    REBUILD_SUBTYPES = 8,    // subtypes 0..7
};

struct RebuildTables {
    ByteStream tables[REBUILD_CATEGORIES][REBUILD_SUBTYPES];
    uint32_t record_totals[REBUILD_CATEGORIES][REBUILD_SUBTYPES];
    ByteStream text;
    uint32_t text_records;
};

// Bytes per category-0 record, by subtype.
extern const uint16_t package_record_size[REBUILD_SUBTYPES];

// Releases every table's buffer and sets every total to 0.
void package_rebuild_tables_clear(RebuildTables* tables);

// Appends the image's items to `tables`. Returns the number of category-0
// records collected: 0 when there were none, and 0 when the collection
// failed (also for null tables or a null image).
uint32_t package_collect(RebuildTables* tables, const uint8_t* image, uint32_t length);
