// The package container: a 198-byte header, a table of 36-byte item
// descriptors and the items' stored bytes, all offsets counted from the
// first byte of the file or image, all integers little-endian at fixed
// byte offsets (many of them odd). Records are converted to and from bytes
// field by field through common/le.h, never through struct layout.
//
// Two layouts exist. The standard one starts with the full header; the
// short one lacks the header's first 64 bytes, so its magic "QN.8" stands at
// offset 64 instead of 128. Readers accept both; writers emit the standard
// layout only.
//
// Hostile input: package_header_read reads nothing beyond `length`; the
// record conversions read or write exactly their record size.
#pragma once
#include <cstdint>

enum : uint32_t {
    PACKAGE_HEADER_SIZE = 198,
    PACKAGE_SHORT_HEADER_SIZE = 134,  // a short-layout file's header bytes
    PACKAGE_SHORT_SHIFT = 64,         // header bytes a short-layout file lacks
    PACKAGE_ITEM_SIZE = 36,
    PACKAGE_MAGIC_OFFSET = 128,
    PACKAGE_TRAILER_SIZE = 64,  // behind every packed file; counted in total_size
};

// The four magic bytes "QN.8".
extern const uint8_t package_magic[4];

struct PackageHeader {
    uint8_t front_bytes[64];   // 0: opaque; absent from a short-layout file
    uint8_t head_block[64];    // 64: opaque; covered by head_hash
    uint8_t magic[4];          // 128: "QN.8"
    uint8_t rebuild_mark_1;    // 132
    uint8_t rebuild_mark_2;    // 133
    uint16_t rebuild_mark_3;   // 134
    uint8_t opaque_136[4];     // 136
    uint32_t total_size;       // 140: whole length (+64 for a packed file's trailer)
    uint32_t table_offset;     // 144
    uint32_t item_count;       // 148: a signed value <= 0 means no descriptors
    uint8_t opaque_152[34];    // 152
    uint16_t rebuild_mark_4;   // 186
    uint16_t rebuild_mark_5;   // 188
    uint32_t head_hash;        // 190: item_hash of bytes 64..127
    uint32_t header_hash;      // 194: item_hash of bytes 128..193
};

struct PackageItem {
    uint16_t category;       // 0
    uint16_t subtype;        // 2
    uint32_t offset;         // 4: position of the stored bytes
    uint32_t stored_size;    // 8
    uint32_t unpacked_size;  // 12
    uint16_t compressed;     // 16: non-zero: stored bytes are block LZ, XORed with their index
    uint16_t record_size;    // 18
    uint32_t record_count;   // 20
    uint32_t hash;           // 24: item_hash of the stored bytes as stored
    uint8_t opaque_28[8];    // 28
};

// The checksum of item stored bytes and of the two header ranges. The
// first four bytes are folded in with an 8-bit shift, the rest with a
// 1-bit shift; no bytes give 0.
uint32_t item_hash(const uint8_t* data, uint32_t length);

// Record <-> bytes (PACKAGE_HEADER_SIZE / PACKAGE_ITEM_SIZE bytes).
void package_header_from_bytes(PackageHeader* header, const uint8_t* bytes);
void package_header_to_bytes(const PackageHeader* header, uint8_t* bytes);
void package_item_from_bytes(PackageItem* item, const uint8_t* bytes);
void package_item_to_bytes(const PackageItem* item, uint8_t* bytes);

// True when the 4 bytes at p are the magic.
bool package_magic_at(const uint8_t* p);

// Reads the header of `input` in standard numbering. Inputs shorter than
// 198 bytes are not packages (the header is then left untouched). When
// bytes 64..67 hold the magic the input has the short layout: its first
// 134 bytes become header bytes 64..197 and its first 64 bytes stay as
// front_bytes too (so they appear twice). This is tested first, so the
// magic at 64 means the short layout even when 128 holds it as well.
// Returns whether the header so read holds the magic at 128.
bool package_header_read(const uint8_t* input, uint32_t length, PackageHeader* header);

// Sets head_hash, then header_hash (whose range covers head_hash), from
// the header's other fields as they now stand.
void package_header_seal(PackageHeader* header);
