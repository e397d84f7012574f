// Unpacked package images (through tests/support/package_builder.h) and
// record contents for the rebuilder's tests, and a reader of the packed
// files it writes.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/le.h"
#include "package/package_format.h"
#include "tests/support/files.h"
#include "tests/support/package_builder.h"

namespace rebuild_test {

struct Item {
    uint16_t category;
    uint16_t subtype;
    uint32_t record_count;
    Bytes content;  // no content: an empty item
    uint16_t compressed = 0;
};

inline Item text_item(const std::string& text, uint32_t records = 1) {
    return {256, 0, records, bytes_of(text)};
}

// The builder's description of these items, stored as they are (a
// `compressed` flag is written without compressing, as in a damaged
// image); opaque_28 is filled so that a writer that copies it shows.
inline TestPackage package_of(const std::vector<Item>& items) {
    TestPackage p;
    for (const Item& it : items) {
        TestItem t = plain_item(it.content, it.category, it.subtype);
        t.record_count = it.record_count;
        t.opaque.fill(0xEE);
        p.items.push_back(t);
    }
    p.edit = [items](PackageHeader&, std::vector<PackageItem>& d) {
        for (size_t k = 0; k < items.size(); ++k) d[k].compressed = items[k].compressed;
    };
    return p;
}

// An unpacked image in the standard layout: table at 198, the contents
// behind it in table order.
inline Bytes image_of(const std::vector<Item>& items) { return build_package(package_of(items)).bytes; }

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
// each item's stored bytes and its content (empty when it does not decode
// to its unpacked_size).
struct Packed {
    PackageHeader header;
    std::vector<PackageItem> items;
    std::vector<Bytes> stored;
    std::vector<Bytes> contents;
};

inline bool read_packed(const Bytes& file, Packed* p) {
    if (!package_header_read(file.data(), static_cast<uint32_t>(file.size()), &p->header)) return false;
    for (uint32_t k = 0; k < p->header.item_count; ++k) {
        PackageItem item = item_of(file, k);
        p->items.push_back(item);
        p->stored.push_back(stored_bytes_of(file, item));
        p->contents.push_back(content_of(file, item));
    }
    return true;
}

}  // namespace rebuild_test
