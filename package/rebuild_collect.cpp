#include "package/rebuild_collect.h"

#include <cstdlib>
#include <cstring>

#include "common/bounds.h"
#include "common/le.h"
#include "package/coff_strip.h"
#include "package/item_spans.h"
#include "package/package_format.h"

const uint16_t package_record_size[REBUILD_SUBTYPES] = {2, 24, 25, 34, 34, 23, 23, 23};

namespace {

// Where the two reference fields sit in a category-0 record, by subtype;
// -1: the subtype has no such field.
const int8_t object_index_at[REBUILD_SUBTYPES] = {0, 15, 11, 16, 17, 17, 17, 17};
const int8_t text_offset_at[REBUILD_SUBTYPES] = {-1, -1, 13, 18, 19, 19, 19, 19};

const uint32_t blob_header_size = 8;  // record_length, extra_length

bool is_empty(const PackageItem& item) {
    return item.stored_size == 0 && item.unpacked_size == 0;
}

bool has_table(uint16_t category) { return category < REBUILD_CATEGORIES; }

void truncate(ByteStream* table, uint32_t size) {
    if (bs_resize(table, size) != size) {  // a shrinking realloc that failed
        table->size = size;
        if (table->position > size) table->position = size;
    }
}

struct Collection {
    RebuildTables* tables;  // the caller's
    const uint8_t* image;
    uint32_t length;
    const uint8_t* table;  // the image's item table
    uint32_t item_count;
    uint64_t merged;       // bytes in all the tables together
};

// Appends at the end of a table (a table is only ever appended to while it
// is collected). All the tables together stay below 4 GiB: the package
// made from them unpacks to an image that holds them all, and no length
// in a package reaches 4 GiB.
bool append(Collection* c, ByteStream* table, const void* bytes, uint32_t len) {
    if (len == 0) return true;
    if (c->merged + len > UINT32_MAX) return false;
    table->position = table->size;
    if (bs_write(table, bytes, len) != len) return false;
    c->merged += len;
    return true;
}

PackageItem item_at(const Collection* c, uint32_t k) {
    PackageItem item;
    package_item_from_bytes(&item, c->table + static_cast<uint64_t>(PACKAGE_ITEM_SIZE) * k);
    return item;
}

// The item's stored bytes, once they are known to lie in the image and to
// match the item's hash; null otherwise.
const uint8_t* verified_bytes(const Collection* c, const PackageItem& item) {
    if (!span_fits(item.offset, item.stored_size, c->length)) return nullptr;
    const uint8_t* bytes = c->image + item.offset;
    if (item_hash(bytes, item.stored_size) != item.hash) return nullptr;
    return bytes;
}

bool collect_records(Collection* c, const PackageItem& item, const uint8_t* bytes) {
    RebuildTables* t = c->tables;
    uint32_t size = package_record_size[item.subtype];
    if (static_cast<uint64_t>(size) * item.record_count > item.stored_size) return false;
    ByteStream* table = &t->tables[category_records][item.subtype];
    uint32_t text_base = t->text.size;
    uint16_t object_shift = static_cast<uint16_t>(t->record_totals[category_objects][item.subtype]);
    uint32_t start = table->size;
    if (!append(c, table, bytes, item.stored_size)) return false;

    int at_object = object_index_at[item.subtype];
    int at_text = text_offset_at[item.subtype];
    uint8_t* record = table->data + start;
    for (uint32_t r = 0; r < item.record_count; ++r, record += size) {
        if (at_text >= 0) put_le32(record + at_text, le32(record + at_text) + text_base);
        uint16_t object = le16(record + at_object);
        if (object != 0xFFFF) put_le16(record + at_object, static_cast<uint16_t>(object + object_shift));
    }
    return true;
}

bool collect_blobs(Collection* c, const PackageItem& item, const uint8_t* bytes) {
    ByteStream* table = &c->tables->tables[item.category][item.subtype];
    uint32_t at = 0;
    for (uint32_t r = 0; r < item.record_count; ++r) {
        if (!span_fits(at, blob_header_size, item.stored_size)) return false;
        uint32_t record_length = le32(bytes + at);
        uint32_t extra_length = le32(bytes + at + 4);
        if (record_length < static_cast<uint64_t>(blob_header_size) + extra_length) return false;
        if (!span_fits(at, record_length, item.stored_size)) return false;

        uint32_t body_length = record_length - blob_header_size - extra_length;
        uint8_t header[blob_header_size];
        put_le32(header, record_length - extra_length);
        put_le32(header + 4, 0);
        if (!append(c, table, header, blob_header_size)) return false;
        uint32_t body_at = table->size;
        if (!append(c, table, bytes + at + blob_header_size + extra_length, body_length)) return false;
        if (item.category == category_objects &&
            coff_strip_symbols(table->data + body_at, body_length) != 0)
            return false;
        at += record_length;
    }
    return true;
}

// The second pass: every item that holds bytes, merged into its table.
// Adds the category-0 record counts to `records`. Descriptors that share
// stored bytes are held to the budget of item_spans.h (what the image's
// own bytes can hold), each span hashed once.
bool collect_spans(Collection* c, ItemSpans* spans, uint64_t* records) {
    for (uint32_t k = 0; k < c->item_count; ++k) {
        PackageItem item = item_at(c, k);
        if (is_empty(item)) continue;  // no bytes, so its compressed flag means nothing
        if (item.compressed != 0) return false;
        if (item.stored_size == 0 || item.unpacked_size == 0) continue;
        if (!has_table(item.category) && item.category != category_text) continue;
        if (has_table(item.category) && item.subtype >= REBUILD_SUBTYPES) return false;
        if (!span_fits(item.offset, item.stored_size, c->length) || !item_spans_admit_span(spans, k, &item))
            return false;
        const uint8_t* bytes = c->image + item.offset;
        if (item_spans_hash(spans, k, bytes, item.stored_size) != item.hash) return false;
        if (!item_spans_admit_content(spans, &item)) return false;

        bool ok;
        if (item.category == category_records) {
            ok = collect_records(c, item, bytes);
            *records += item.record_count;
        } else if (item.category == category_text) {
            ok = append(c, &c->tables->text, bytes, item.stored_size);
        } else {
            ok = collect_blobs(c, item, bytes);
        }
        if (!ok) return false;
    }
    return true;
}

bool collect_items(Collection* c, uint64_t* records) {
    auto* items = static_cast<PackageItem*>(malloc(sizeof(PackageItem) * (c->item_count + 1)));
    auto** pointers = static_cast<const PackageItem**>(malloc(sizeof(PackageItem*) * (c->item_count + 1)));
    ItemSpans spans;
    bool ok = items != nullptr && pointers != nullptr;
    if (ok) {
        for (uint32_t k = 0; k < c->item_count; ++k) {
            items[k] = item_at(c, k);
            pointers[k] = &items[k];
        }
        ok = item_spans_init(&spans, pointers, c->item_count, c->length) == 0;
    }
    free(pointers);
    free(items);
    if (!ok) return false;
    ok = collect_spans(c, &spans, records);
    item_spans_free(&spans);
    return ok;
}

// The first pass: is there a text item, and is it sound?
bool has_text(const Collection* c) {
    for (uint32_t k = 0; k < c->item_count; ++k) {
        PackageItem item = item_at(c, k);
        if (is_empty(item)) continue;
        if (item.compressed != 0) return false;
        if (item.stored_size == 0 || item.unpacked_size == 0) continue;
        if (item.category != category_text) continue;
        return verified_bytes(c, item) != nullptr;
    }
    return false;
}

// Adds every descriptor's record count to the totals, or changes nothing
// when a descriptor has no table or a total would pass 4 GiB.
bool add_totals(const Collection* c) {
    RebuildTables* t = c->tables;
    uint64_t totals[REBUILD_CATEGORIES][REBUILD_SUBTYPES];
    uint64_t text_records = t->text_records;
    for (uint32_t cat = 0; cat < REBUILD_CATEGORIES; ++cat)
        for (uint32_t s = 0; s < REBUILD_SUBTYPES; ++s) totals[cat][s] = t->record_totals[cat][s];

    for (uint32_t k = 0; k < c->item_count; ++k) {
        PackageItem item = item_at(c, k);
        if (has_table(item.category)) {
            if (item.subtype >= REBUILD_SUBTYPES) return false;
            totals[item.category][item.subtype] += item.record_count;
            if (totals[item.category][item.subtype] > UINT32_MAX) return false;
        } else if (item.category == category_text) {
            text_records += item.record_count;
            if (text_records > UINT32_MAX) return false;
        }
    }

    for (uint32_t cat = 0; cat < REBUILD_CATEGORIES; ++cat)
        for (uint32_t s = 0; s < REBUILD_SUBTYPES; ++s)
            t->record_totals[cat][s] = static_cast<uint32_t>(totals[cat][s]);
    t->text_records = static_cast<uint32_t>(text_records);
    return true;
}

}  // namespace

void package_rebuild_tables_clear(RebuildTables* t) {
    for (uint32_t c = 0; c < REBUILD_CATEGORIES; ++c) {
        for (uint32_t s = 0; s < REBUILD_SUBTYPES; ++s) {
            bs_free(&t->tables[c][s]);
            t->record_totals[c][s] = 0;
        }
    }
    bs_free(&t->text);
    t->text_records = 0;
}

uint32_t package_collect(RebuildTables* tables, const uint8_t* image, uint32_t length) {
    PackageHeader header;
    if (tables == nullptr || image == nullptr || !package_header_read(image, length, &header)) return 0;
    Collection c;
    c.tables = tables;
    c.image = image;
    c.length = length;
    // A count that is negative as a signed number means no descriptors.
    c.item_count = static_cast<int32_t>(header.item_count) > 0 ? header.item_count : 0;
    if (!span_fits(header.table_offset, static_cast<uint64_t>(PACKAGE_ITEM_SIZE) * c.item_count, length))
        return 0;
    c.table = image + header.table_offset;
    if (!has_text(&c)) return 0;

    // Table sizes to go back to if the collection fails half-way.
    RebuildTables* t = tables;
    uint32_t sizes[REBUILD_CATEGORIES][REBUILD_SUBTYPES];
    c.merged = t->text.size;
    for (uint32_t cat = 0; cat < REBUILD_CATEGORIES; ++cat) {
        for (uint32_t s = 0; s < REBUILD_SUBTYPES; ++s) {
            sizes[cat][s] = t->tables[cat][s].size;
            c.merged += sizes[cat][s];
        }
    }
    uint32_t text_size = t->text.size;

    uint64_t records = 0;
    if (collect_items(&c, &records) && records <= UINT32_MAX && add_totals(&c))
        return static_cast<uint32_t>(records);

    for (uint32_t cat = 0; cat < REBUILD_CATEGORIES; ++cat)
        for (uint32_t s = 0; s < REBUILD_SUBTYPES; ++s) truncate(&t->tables[cat][s], sizes[cat][s]);
    truncate(&t->text, text_size);
    return 0;
}
