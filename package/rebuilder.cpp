/*
 * Turns one unpacked image into a packed file in two stages: package_collect gathers the image's
 * items into tables local to the call, then write_package compresses each table into the output
 * stream. Offsets, sizes and hashes are known only after compression, so header and item table are
 * first written as placeholders and overwritten at the end. The in-memory entry point does all of
 * this; the path variant only adds the write to disk.
 */
#include "package/rebuilder.h"

#include <cstring>

#include "package/block_lz_encoder.h"
#include "package/package_format.h"
#include "package/package_status.h"
#include "package/rebuild_collect.h"
#include "package/transcoder.h"

namespace {

const uint32_t max_items = REBUILD_CATEGORIES * REBUILD_SUBTYPES + 1;  // and the text

// Compresses `table` to the end of `out` as the item `item` describes,
// stored XORed with each byte's index, and fills in the item's offset,
// sizes and hash. 0 or a status.
int32_t write_item(ByteStream* table, ByteStream* out, PackageItem* item) {
    // Relies on `out` standing at its end, so the item starts where the previous one stopped.
    item->offset = out->position;
    item->unpacked_size = table->size;
    item->compressed = 1;
    // Collecting leaves the table positioned at its end, and the encoder must read from the start.
    bs_rewind(table);
    uint32_t stored = block_lz_compress(table, out, table->size, 0);
    if (stored == 0) return PKG_NO_MEMORY;
    // Taken only after compression, because appending to `out` may move its buffer.
    uint8_t* bytes = out->data + item->offset;
    // The index counts from the item's own start and wraps at a byte: bytes 0 and 256 stay as they
    // are, byte 257 is XORed with 1.
    for (uint32_t k = 0; k < stored; ++k) bytes[k] ^= static_cast<uint8_t>(k);
    item->stored_size = stored;
    // The hash covers the stored, XORed bytes, which is what readers check before decoding.
    item->hash = item_hash(bytes, stored);
    return PKG_OK;
}

int32_t write_package(RebuildTables* t, uint8_t* header_bytes, ByteStream* out) {
    PackageItem items[max_items];
    uint32_t n = 0;
    for (uint32_t c = 0; c < REBUILD_CATEGORIES; ++c) {
        for (uint32_t s = 0; s < REBUILD_SUBTYPES; ++s) {
            // This choice fixes n, and with it the room reserved for the item table, before any
            // content is written.
            if (t->record_totals[c][s] == 0 || t->tables[c][s].size == 0) continue;
            memset(&items[n], 0, sizeof items[n]);
            items[n].category = static_cast<uint16_t>(c);
            items[n].subtype = static_cast<uint16_t>(s);
            items[n].record_size = c == category_records ? package_record_size[s] : 0;
            items[n].record_count = t->record_totals[c][s];
            ++n;
        }
    }
    bool text = t->text.size != 0;
    if (text) {
        memset(&items[n], 0, sizeof items[n]);
        items[n].category = category_text;
        items[n].record_count = t->text_records;
        ++n;
    }

    PackageHeader header;
    package_header_from_bytes(&header, header_bytes);
    header.rebuild_mark_1 = 3;
    header.rebuild_mark_2 = 0;
    header.rebuild_mark_3 = 0;
    header.rebuild_mark_4 = 3;
    header.rebuild_mark_5 = 8;
    uint8_t bytes[PACKAGE_HEADER_SIZE];
    package_header_to_bytes(&header, bytes);
    bs_init(out);
    if (bs_write(out, bytes, PACKAGE_HEADER_SIZE) != PACKAGE_HEADER_SIZE) return PKG_NO_MEMORY;
    header.table_offset = out->position;
    uint8_t placeholder[PACKAGE_ITEM_SIZE] = {};
    for (uint32_t k = 0; k < n; ++k)
        if (bs_write(out, placeholder, PACKAGE_ITEM_SIZE) != PACKAGE_ITEM_SIZE) return PKG_NO_MEMORY;

    uint32_t k = 0;
    for (uint32_t c = 0; c < REBUILD_CATEGORIES; ++c) {
        for (uint32_t s = 0; s < REBUILD_SUBTYPES; ++s) {
            // Items were filled in this same category and subtype order, so one cursor is enough.
            // The text item's category, 256, never matches here.
            if (k < n && items[k].category == c && items[k].subtype == s) {
                int32_t status = write_item(&t->tables[c][s], out, &items[k]);
                if (status != PKG_OK) return status;
                ++k;
            }
        }
    }
    if (text) {
        int32_t status = write_item(&t->text, out, &items[k]);
        if (status != PKG_OK) return status;
    }

    // total_size counts the trailer that is appended behind the file.
    if (out->size > UINT32_MAX - PACKAGE_TRAILER_SIZE) return PKG_NO_MEMORY;
    header.total_size = out->position + PACKAGE_TRAILER_SIZE;
    header.item_count = n;
    // Sealed only once the table offset, total size and item count are final.
    package_header_seal(&header);
    package_header_to_bytes(&header, bytes);
    bs_rewind(out);
    bs_write(out, bytes, PACKAGE_HEADER_SIZE);  // over bytes already there: cannot fail
    bs_seek(out, static_cast<int32_t>(header.table_offset), 0);
    for (k = 0; k < n; ++k) {
        uint8_t record[PACKAGE_ITEM_SIZE];
        package_item_to_bytes(&items[k], record);
        bs_write(out, record, PACKAGE_ITEM_SIZE);  // over the placeholders
    }
    return PKG_OK;
}

}  // namespace

int32_t package_rebuild_to_stream(const uint8_t* image, uint32_t length, ByteStream* out) {
    bs_init(out);
    if (image == nullptr || length == 0) return PKG_BAD_ARGUMENT;
    // Must precede the copy and the magic test, which both need a full header.
    if (length < PACKAGE_HEADER_SIZE) return PKG_NOTHING_TO_DO;
    uint8_t header[PACKAGE_HEADER_SIZE];
    memcpy(header, image, PACKAGE_HEADER_SIZE);
    if (!package_magic_at(header + PACKAGE_MAGIC_OFFSET)) return PKG_NOTHING_TO_DO;

    RebuildTables tables{};  // this call's own, released on every path
    int32_t status = PKG_NOTHING_TO_DO;
    // A result of 0 covers both a failed collection and one without category-0 records, so either
    // keeps PKG_NOTHING_TO_DO.
    if (package_collect(&tables, image, length) != 0) status = write_package(&tables, header, out);
    package_rebuild_tables_clear(&tables);
    // Drops a partly written file, so callers have nothing to release after a failure.
    if (status != PKG_OK) bs_free(out);
    return status;
}

int32_t package_rebuild(const uint8_t* image, uint32_t length, const char* path) {
    if (image == nullptr || length == 0 || path == nullptr) return PKG_BAD_ARGUMENT;
    ByteStream out;
    int32_t status = package_rebuild_to_stream(image, length, &out);
    // package_write_stream frees the stream whether or not the write succeeds.
    return status != PKG_OK ? status : package_write_stream(&out, path);
}
