// Small unpacked package images and record contents for the rebuilder's
// tests, and a reader of the packed files it writes.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/le.h"
#include "package/block_lz_decoder.h"
#include "package/package_format.h"
#include "tests/support/files.h"

namespace rebuild_test {

struct Item {
    uint16_t category;
    uint16_t subtype;
    uint32_t record_count;
    Bytes content;
    uint16_t compressed = 0;
};

inline Item text_item(const std::string& text, uint32_t records = 1) {
    return {256, 0, records, bytes_of(text)};
}

// An unpacked image in the standard layout: a header whose opaque bytes
// hold a pattern, the table at 198, the contents behind it in table order.
inline Bytes image_of(const std::vector<Item>& items) {
    Bytes image(PACKAGE_HEADER_SIZE + PACKAGE_ITEM_SIZE * items.size());
    for (size_t k = 0; k < PACKAGE_HEADER_SIZE; ++k) image[k] = static_cast<uint8_t>(k * 7 + 1);
    std::memcpy(&image[128], "QN.8", 4);
    put_le32(&image[144], PACKAGE_HEADER_SIZE);
    put_le32(&image[148], static_cast<uint32_t>(items.size()));
    for (size_t k = 0; k < items.size(); ++k) {
        const Item& it = items[k];
        PackageItem d{};
        d.category = it.category;
        d.subtype = it.subtype;
        d.offset = static_cast<uint32_t>(image.size());
        d.stored_size = d.unpacked_size = static_cast<uint32_t>(it.content.size());
        d.compressed = it.compressed;
        d.record_count = it.record_count;
        d.hash = item_hash(it.content.data(), d.stored_size);
        std::memset(d.opaque_28, 0xEE, sizeof d.opaque_28);
        package_item_to_bytes(&d, &image[PACKAGE_HEADER_SIZE + PACKAGE_ITEM_SIZE * k]);
        image.insert(image.end(), it.content.begin(), it.content.end());
    }
    put_le32(&image[140], static_cast<uint32_t>(image.size()));
    return image;
}

// The byte offset of field `at` of descriptor k.
inline size_t field(size_t k, size_t at) { return PACKAGE_HEADER_SIZE + PACKAGE_ITEM_SIZE * k + at; }

// Recomputes descriptor k's hash after a test changed its content.
inline void rehash(Bytes& image, size_t k) {
    uint32_t offset = le32(&image[field(k, 4)]);
    uint32_t size = le32(&image[field(k, 8)]);
    put_le32(&image[field(k, 24)], item_hash(&image[offset], size));
}

// Category-0 records of `subtype` (record sizes 2, 24, 25, 34, 34, 23, 23,
// 23): opaque bytes from `seed`, with the given object_index and, for
// subtypes 2..7, text_offset.
const size_t record_size[8] = {2, 24, 25, 34, 34, 23, 23, 23};
const int object_at[8] = {0, 15, 11, 16, 17, 17, 17, 17};
const int text_at[8] = {-1, -1, 13, 18, 19, 19, 19, 19};

struct Ref {
    uint16_t object_index;
    uint32_t text_offset;
};

inline Bytes records_of(uint16_t subtype, const std::vector<Ref>& refs, uint8_t seed = 0x40) {
    Bytes out;
    for (size_t r = 0; r < refs.size(); ++r) {
        Bytes rec(record_size[subtype]);
        for (size_t b = 0; b < rec.size(); ++b) rec[b] = static_cast<uint8_t>(seed + 3 * r + b);
        put_le16(&rec[object_at[subtype]], refs[r].object_index);
        if (text_at[subtype] >= 0) put_le32(&rec[text_at[subtype]], refs[r].text_offset);
        out.insert(out.end(), rec.begin(), rec.end());
    }
    return out;
}

// One blob record: record_length, extra_length, the extra block, the body.
inline Bytes blob_of(const Bytes& extra, const Bytes& body) {
    Bytes out(8 + extra.size() + body.size());
    put_le32(&out[0], static_cast<uint32_t>(out.size()));
    put_le32(&out[4], static_cast<uint32_t>(extra.size()));
    std::copy(extra.begin(), extra.end(), out.begin() + 8);
    std::copy(body.begin(), body.end(), out.begin() + 8 + static_cast<long>(extra.size()));
    return out;
}

inline Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A packed package as the rebuilder writes it, read back: header, items,
// and each item's content (the stored bytes un-XORed and decoded; empty
// when an item does not decode to its unpacked_size).
struct Packed {
    PackageHeader header;
    std::vector<PackageItem> items;
    std::vector<Bytes> stored;
    std::vector<Bytes> contents;
};

inline bool read_packed(const Bytes& file, Packed* p) {
    if (!package_header_read(file.data(), static_cast<uint32_t>(file.size()), &p->header)) return false;
    for (uint32_t k = 0; k < p->header.item_count; ++k) {
        size_t at = p->header.table_offset + PACKAGE_ITEM_SIZE * size_t{k};
        if (at + PACKAGE_ITEM_SIZE > file.size()) return false;
        PackageItem item;
        package_item_from_bytes(&item, &file[at]);
        if (size_t{item.offset} + item.stored_size > file.size()) return false;
        Bytes stored(file.begin() + item.offset, file.begin() + item.offset + item.stored_size);
        Bytes stream = stored;
        for (size_t b = 0; b < stream.size(); ++b) stream[b] ^= static_cast<uint8_t>(b);
        Bytes content(size_t{item.unpacked_size} + 1);
        int32_t n = block_lz_decompress(stream.data(), static_cast<uint32_t>(stream.size()),
                                        content.data(), static_cast<uint32_t>(content.size()));
        if (n != static_cast<int32_t>(item.unpacked_size)) return false;
        content.resize(item.unpacked_size);
        p->items.push_back(item);
        p->stored.push_back(stored);
        p->contents.push_back(content);
    }
    return true;
}

}  // namespace rebuild_test
