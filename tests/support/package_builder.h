// Test packages: package files and images built from a small description,
// and helpers that read header and item fields back. Library target
// lzpatch_test_packages (tests/package/CMakeLists.txt).
//
//   TestPackage p;
//   p.items = {compressed_item(bytes_of("hello"), 1, 2), empty_item(), plain_item(data)};
//   Bytes file = build_package(p).bytes;     // a package in the standard layout
//
// The defaults give an unpacked image as the transcoder writes one when every
// item is plain: standard layout, table at 198, the stored bytes behind it in
// table order, total_size = length, no trailer. Everything else is chosen
// through TestPackage's fields; `edit` may then change any header or
// descriptor field (to make a damaged package) without moving any bytes.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "package/package_format.h"
#include "tests/support/files.h"

struct TestItem {
    Bytes content;            // no content: an empty item
    bool compressed = false;  // stored as block LZ (key 0) XORed with the byte index
    uint16_t compressed_flag = 1;  // the `compressed` value written when compressed
    uint16_t category = 0;
    uint16_t subtype = 0;
    uint16_t record_size = 0;
    uint32_t record_count = 0;
    std::array<uint8_t, 8> opaque{};  // opaque_28
};

// Short forms. An empty item has both sizes 0, offset 0 and hash 0; with
// `compressed` its flag is 1 (it still has no stored bytes).
TestItem plain_item(const Bytes& content, uint16_t category = 0, uint16_t subtype = 0);
TestItem compressed_item(const Bytes& content, uint16_t category = 0, uint16_t subtype = 0);
TestItem empty_item(bool compressed = false, uint16_t category = 0, uint16_t subtype = 0);

// Where the item table goes.
enum : uint32_t {
    kTableBehindHeader = 0xFFFFFFFF,  // directly behind the header (default)
    kTableAtEnd = 0xFFFFFFFE,         // behind the last stored bytes
    // any other value: that offset; the file is zero-extended to reach it
    // and the table may overwrite stored bytes if you place it over them
};

// A header with every opaque byte set to a recognisable pattern (the
// default of TestPackage::header).
PackageHeader test_header();

struct TestPackage {
    std::vector<TestItem> items;
    bool short_layout = false;   // leave out the header's first 64 bytes
    uint32_t table_offset = kTableBehindHeader;
    // Order in which the items' stored bytes follow one another (indices
    // into items; empty: table order). Items left out get no stored bytes,
    // but keep their descriptor (offset 0).
    std::vector<size_t> data_order;
    uint32_t gap = 0;     // zero bytes in front of each item's stored bytes
    Bytes trailer;        // appended (64 bytes for a package file); total_size counts it
    // Opaque fields as given; magic, total_size, table_offset, item_count
    // and both hashes are set by the builder.
    PackageHeader header = test_header();
    // Last changes to the header and descriptors before they are written;
    // the header is sealed afterwards. Nothing is moved: a changed
    // table_offset or item_count is only what the header says.
    std::function<void(PackageHeader&, std::vector<PackageItem>&)> edit;
};

struct BuiltPackage {
    Bytes bytes;                     // the file or image
    PackageHeader header;            // as written, standard numbering
    std::vector<PackageItem> items;  // descriptors as written
    std::vector<Bytes> stored;       // each item's stored bytes (empty for empty items)
};

BuiltPackage build_package(const TestPackage& package);

// A package whose `uses` descriptors all point at the stored bytes of the
// one item given (its descriptor repeated): what no writer makes, and how a
// small file can claim a huge content. Standard layout, `trailer` appended.
Bytes shared_span_package(const TestItem& item, uint32_t uses, const Bytes& trailer = {});

// The stored bytes of a compressed item with this content.
Bytes packed_stream(const Bytes& content);

// Reading back a standard-layout image or file.
PackageHeader header_of(const Bytes& image);  // its first 198 bytes
PackageItem item_of(const Bytes& image, uint32_t index);  // from the header's table_offset
Bytes stored_bytes_of(const Bytes& image, const PackageItem& item);
// The content: the stored bytes, decoded when the item is compressed
// (empty when it does not decode to exactly unpacked_size bytes).
Bytes content_of(const Bytes& image, const PackageItem& item);
