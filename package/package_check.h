// A package looked at item by item, for people: the header as read, and
// for each descriptor whether it is sound, checked in the order the
// unpacker checks (sizes, bounds, hash, decoding). Nothing is changed.
//
// Hostile input: any bytes are accepted; nothing is read outside `data`,
// descriptors that do not lie in the file are counted as cut off, and
// compressed items are decoded only when their claimed size is at most
// CHECK_DECODE_LIMIT. Work is bounded as when unpacking: each distinct
// span is hashed once, each distinct content decoded once, and items past
// the unpacker's budget (package/item_spans.h) are neither.
#pragma once
#include <cstdint>

#include "package/package_format.h"

constexpr uint32_t CHECK_DECODE_LIMIT = 256u << 20;

enum ItemState : int32_t {
    ITEM_SOUND = 0,        // in the file, hash holds, decodes to its size
    ITEM_EMPTY,            // both sizes 0: no bytes
    ITEM_INCONSISTENT,     // exactly one of the two sizes is 0
    ITEM_OUTSIDE,          // its stored bytes lie beyond the end of the file
    ITEM_HASH_MISMATCH,    // its stored bytes do not give its hash
    ITEM_UNDECODABLE,      // compressed, but does not decode to unpacked_size bytes
    ITEM_NOT_DECODED,      // compressed and sound so far; too large to decode here
    ITEM_OVER_BUDGET,      // beyond what the file's bytes can hold (package/item_spans.h): the unpacker refuses it
};

struct CheckedItem {
    PackageItem item;
    int32_t state;
};

struct PackageCheck {
    bool is_package;
    bool short_layout;
    PackageHeader header;     // standard numbering
    uint32_t listed;          // descriptors the header announces (0 for a count <= 0 as signed)
    uint32_t present;         // of those, how many lie whole in the file
    CheckedItem* items;     // `present` entries (free with package_check_free)
    uint32_t compressed;      // how many non-empty items are compressed
    uint32_t damaged;         // items in a state other than sound, empty or not decoded
};

// 0, or -1 when memory runs out.
int32_t package_check(const uint8_t* data, uint32_t length, PackageCheck* out);
void package_check_free(PackageCheck* check);

// A few words on an item state ("its stored bytes do not match its hash").
const char* item_state_text(int32_t state);
