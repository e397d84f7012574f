/*
 * Builds package images in memory for tests and takes them apart again. build_package turns each
 * item into stored bytes and a descriptor, lays out header, table and data, lets the test edit the
 * result, then seals the header and writes it all out. shared_span_package starts from such a
 * one-item package and points many descriptors at its single span. The readers go the other way,
 * from the header to a descriptor to its stored bytes and content, and expect the full header
 * layout. Compressed data is scrambled after packing, so it must be unscrambled before unpacking.
 */
#include "tests/support/package_builder.h"

#include <cstring>
#include <stdexcept>

#include "common/byte_stream.h"
#include "package/block_lz_decoder.h"
#include "package/block_lz_encoder.h"

namespace {

// XORs each byte with the low eight bits of its index, so byte 258 is XORed with 2. Doing it twice
// restores the data, which is why packing and unpacking share it.
void xor_with_index(Bytes* b) {
    for (size_t k = 0; k < b->size(); ++k) (*b)[k] ^= static_cast<uint8_t>(k);
}

void put_at(Bytes* file, size_t at, const uint8_t* data, size_t n) {
    if (file->size() < at + n) file->resize(at + n, 0);
    if (n > 0) memcpy(file->data() + at, data, n);
}

}  // namespace

TestItem plain_item(const Bytes& content, uint16_t category, uint16_t subtype) {
    TestItem item;
    item.content = content;
    item.category = category;
    item.subtype = subtype;
    return item;
}

TestItem compressed_item(const Bytes& content, uint16_t category, uint16_t subtype) {
    TestItem item = plain_item(content, category, subtype);
    item.compressed = true;
    return item;
}

// With no content, build_package leaves the sizes, hash and offset at zero but still sets the
// compressed flag, so both kinds of empty descriptor can be made.
TestItem empty_item(bool compressed, uint16_t category, uint16_t subtype) {
    TestItem item = plain_item({}, category, subtype);
    item.compressed = compressed;
    return item;
}

PackageHeader test_header() {
    uint8_t bytes[PACKAGE_HEADER_SIZE];
    // Fills the header with a varied pattern (11, 48, 85, ...), so a field that is lost or swapped
    // on the way through shows up. The magic and the computed fields are then set apart from it.
    for (uint32_t k = 0; k < PACKAGE_HEADER_SIZE; ++k) bytes[k] = static_cast<uint8_t>(k * 37 + 11);
    PackageHeader h;
    package_header_from_bytes(&h, bytes);
    memcpy(h.magic, package_magic, 4);
    h.total_size = h.table_offset = h.item_count = h.head_hash = h.header_hash = 0;
    return h;
}

Bytes packed_stream(const Bytes& content) {
    ByteStream in;
    ByteStream out;
    bs_init(&in);
    bs_init(&out);
    if (!content.empty()) bs_write(&in, content.data(), static_cast<uint32_t>(content.size()));
    // bs_write leaves the position behind the data; without the rewind the compressor would find
    // nothing to read.
    bs_rewind(&in);
    uint32_t n = block_lz_compress(&in, &out, static_cast<uint32_t>(content.size()), 0);
    // The output is copied before bs_free releases it, and both streams are freed before the check
    // below can throw.
    Bytes stream(out.data, out.data + out.size);
    bs_free(&in);
    bs_free(&out);
    if (n == 0 || n != stream.size()) throw std::runtime_error("block_lz_compress failed");
    // The index starts at 0 for each stream, so the scrambled bytes do not depend on where the
    // stream lands in the file.
    xor_with_index(&stream);
    return stream;
}

BuiltPackage build_package(const TestPackage& p) {
    BuiltPackage built;
    const size_t n = p.items.size();
    built.items.resize(n);
    built.stored.resize(n);
    for (size_t k = 0; k < n; ++k) {
        const TestItem& t = p.items[k];
        PackageItem& d = built.items[k];
        memset(&d, 0, sizeof d);
        d.category = t.category;
        d.subtype = t.subtype;
        d.record_size = t.record_size;
        d.record_count = t.record_count;
        memcpy(d.opaque_28, t.opaque.data(), 8);
        d.compressed = t.compressed ? t.compressed_flag : 0;
        // The descriptor was zeroed above, so an empty item keeps size, hash and offset 0, and the
        // layout loop below skips it.
        if (t.content.empty()) continue;  // empty item
        built.stored[k] = t.compressed ? packed_stream(t.content) : t.content;
        d.stored_size = static_cast<uint32_t>(built.stored[k].size());
        d.unpacked_size = static_cast<uint32_t>(t.content.size());
        // The hash covers the bytes as stored, packed and scrambled, not the content.
        d.hash = item_hash(built.stored[k].data(), d.stored_size);
    }

    const size_t head = p.short_layout ? PACKAGE_SHORT_HEADER_SIZE : PACKAGE_HEADER_SIZE;
    const size_t table_bytes = n * PACKAGE_ITEM_SIZE;
    Bytes file(head, 0);
    size_t table_at = p.table_offset == kTableBehindHeader ? head : p.table_offset;
    // The data starts after the table only when the table follows the header; otherwise it starts
    // right after the header. For kTableAtEnd, table_at holds just the marker until the data is
    // laid out and the real position is known.
    size_t data_at = p.table_offset == kTableBehindHeader ? head + table_bytes : head;
    std::vector<size_t> order = p.data_order;
    if (order.empty())
        for (size_t k = 0; k < n; ++k) order.push_back(k);
    file.resize(data_at, 0);
    // An item left out of data_order keeps offset 0, and one listed twice is stored twice with its
    // descriptor pointing at the last copy. The gap comes before each span, the first included.
    for (size_t k : order) {
        if (built.stored[k].empty()) continue;
        file.resize(file.size() + p.gap, 0);
        built.items[k].offset = static_cast<uint32_t>(file.size());
        file.insert(file.end(), built.stored[k].begin(), built.stored[k].end());
    }
    if (p.table_offset == kTableAtEnd) table_at = file.size();
    // Makes room for the whole table now, so that total_size below counts it; the trailer is
    // counted there too, though it is appended last.
    if (file.size() < table_at + table_bytes) file.resize(table_at + table_bytes, 0);

    built.header = p.header;
    memcpy(built.header.magic, package_magic, 4);
    built.header.table_offset = static_cast<uint32_t>(table_at);
    built.header.item_count = static_cast<uint32_t>(n);
    built.header.total_size = static_cast<uint32_t>(file.size() + p.trailer.size());
    // The edit sees finished values and runs before the seal, so a wrong header field is sealed as
    // it stands. The layout is already fixed: changing table_offset here alters the claim in the
    // header, not the place where the records go.
    if (p.edit) p.edit(built.header, built.items);
    package_header_seal(&built.header);

    for (size_t k = 0; k < n; ++k) {
        uint8_t record[PACKAGE_ITEM_SIZE];
        package_item_to_bytes(&built.items[k], record);
        // Records are written after the data, so a table_offset that falls inside the data
        // overwrites stored bytes.
        put_at(&file, table_at + k * PACKAGE_ITEM_SIZE, record, PACKAGE_ITEM_SIZE);
    }
    uint8_t header[PACKAGE_HEADER_SIZE];
    package_header_to_bytes(&built.header, header);
    // The short layout is the full header without its first PACKAGE_SHORT_SHIFT bytes.
    if (p.short_layout) memcpy(file.data(), header + PACKAGE_SHORT_SHIFT, PACKAGE_SHORT_HEADER_SIZE);
    else memcpy(file.data(), header, PACKAGE_HEADER_SIZE);
    file.insert(file.end(), p.trailer.begin(), p.trailer.end());
    built.bytes = std::move(file);
    return built;
}

PackageHeader header_of(const Bytes& image) {
    if (image.size() < PACKAGE_HEADER_SIZE) throw std::runtime_error("image shorter than a header");
    PackageHeader h;
    package_header_from_bytes(&h, image.data());
    return h;
}

PackageItem item_of(const Bytes& image, uint32_t index) {
    // The sum is done in 64 bits, so a huge table_offset cannot wrap round and pass the check. The
    // index is checked against the image's end, not against item_count.
    uint64_t at = header_of(image).table_offset + uint64_t{index} * PACKAGE_ITEM_SIZE;
    if (at + PACKAGE_ITEM_SIZE > image.size()) throw std::runtime_error("descriptor beyond the image");
    PackageItem item;
    package_item_from_bytes(&item, image.data() + at);
    return item;
}

Bytes stored_bytes_of(const Bytes& image, const PackageItem& item) {
    // Widened for the same reason: offset 0xFFFFFFFF with size 2 would wrap to 1 in 32 bits.
    if (uint64_t{item.offset} + item.stored_size > image.size())
        throw std::runtime_error("stored bytes beyond the image");
    return Bytes(image.begin() + item.offset, image.begin() + item.offset + item.stored_size);
}

Bytes content_of(const Bytes& image, const PackageItem& item) {
    Bytes stored = stored_bytes_of(image, item);
    if (item.compressed == 0) return stored;
    xor_with_index(&stored);
    // One spare byte exposes a stream that decodes to more than it claims: for 100 claimed bytes
    // the buffer holds 101, and any result other than 100 returns empty. An empty return can
    // therefore mean a failed decode as well as an empty item.
    Bytes out(uint64_t{item.unpacked_size} + 1);
    int32_t got = block_lz_decompress(stored.data(), static_cast<uint32_t>(stored.size()), out.data(),
                                      static_cast<uint32_t>(out.size()));
    if (got < 0 || static_cast<uint32_t>(got) != item.unpacked_size) return {};
    out.resize(item.unpacked_size);
    return out;
}

// Each further use adds only one descriptor to the file but claims the item's full content again.
// The one-item build supplies a descriptor with the right sizes and hash; only its offset changes,
// because the longer table pushes the data back.
Bytes shared_span_package(const TestItem& item, uint32_t uses, const Bytes& trailer) {
    TestPackage one;
    one.items = {item};
    const BuiltPackage built = build_package(one);
    PackageHeader header = built.header;
    PackageItem descriptor = built.items[0];
    const Bytes& stored = built.stored[0];
    const uint32_t data_at = PACKAGE_HEADER_SIZE + PACKAGE_ITEM_SIZE * uses;
    descriptor.offset = data_at;
    header.table_offset = PACKAGE_HEADER_SIZE;
    header.item_count = uses;
    header.total_size = static_cast<uint32_t>(data_at + stored.size() + trailer.size());
    // Offset, count and size differ from those of the one-item package, so the header has to be
    // sealed again before it is written.
    package_header_seal(&header);
    Bytes file(data_at);
    package_header_to_bytes(&header, file.data());
    for (uint32_t k = 0; k < uses; ++k)
        package_item_to_bytes(&descriptor, file.data() + PACKAGE_HEADER_SIZE + PACKAGE_ITEM_SIZE * k);
    file.insert(file.end(), stored.begin(), stored.end());
    file.insert(file.end(), trailer.begin(), trailer.end());
    return file;
}
