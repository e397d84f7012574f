#include "package/package_format.h"

#include <cstring>

#include "common/le.h"

const uint8_t package_magic[4] = {'Q', 'N', '.', '8'};

namespace {

constexpr uint32_t kFoldWidth = 32;  // (h ^ (h << 1)) repeated 32 times is h again

}  // namespace

// After the head, each byte step is h = h * (1 + x) + byte over GF(2)
// modulo x^32 (h ^ (h << 1) ^ byte), and (1 + x)^32 is 1 there: a run of
// the step over a block of 32 bytes leaves the state as it was plus a part
// that is linear in the block's bytes. So the blocks (aligned at the end)
// can be XORed together first, eight bytes at a time, and the step run over
// that one block: the same value as running it over every byte.
uint32_t item_hash(const uint8_t* data, uint32_t length) {
    uint32_t h = 0;
    uint32_t head = length <= 3 ? length : 4;
    uint32_t k = 0;
    for (; k < head; ++k) h = h ^ (h << 8) ^ data[k];
    const uint32_t rest = length - head;
    if (rest < 2 * kFoldWidth) {
        for (; k < length; ++k) h = h ^ (h << 1) ^ data[k];
        return h;
    }
    // The rest's first rest % 32 bytes, then whole blocks up to the end.
    const uint32_t lead = rest % kFoldWidth;
    uint64_t fold[kFoldWidth / 8] = {};
    for (const uint8_t* block = data + head + lead; block < data + length; block += kFoldWidth) {
        for (uint32_t w = 0; w < kFoldWidth / 8; ++w) {
            uint64_t v;
            memcpy(&v, block + 8 * w, 8);
            fold[w] ^= v;
        }
    }
    uint8_t folded[kFoldWidth];
    memcpy(folded, fold, sizeof folded);  // byte j of every block, in memory order
    for (uint32_t step = 0; step < lead; ++step) h = h ^ (h << 1) ^ data[head + step];
    for (uint32_t step = 0; step < kFoldWidth; ++step) h = h ^ (h << 1) ^ folded[step];
    return h;
}

void package_header_from_bytes(PackageHeader* h, const uint8_t* b) {
    memcpy(h->front_bytes, b + 0, 64);
    memcpy(h->head_block, b + 64, 64);
    memcpy(h->magic, b + 128, 4);
    h->rebuild_mark_1 = b[132];
    h->rebuild_mark_2 = b[133];
    h->rebuild_mark_3 = le16(b + 134);
    memcpy(h->opaque_136, b + 136, 4);
    h->total_size = le32(b + 140);
    h->table_offset = le32(b + 144);
    h->item_count = le32(b + 148);
    memcpy(h->opaque_152, b + 152, 34);
    h->rebuild_mark_4 = le16(b + 186);
    h->rebuild_mark_5 = le16(b + 188);
    h->head_hash = le32(b + 190);
    h->header_hash = le32(b + 194);
}

void package_header_to_bytes(const PackageHeader* h, uint8_t* b) {
    memcpy(b + 0, h->front_bytes, 64);
    memcpy(b + 64, h->head_block, 64);
    memcpy(b + 128, h->magic, 4);
    b[132] = h->rebuild_mark_1;
    b[133] = h->rebuild_mark_2;
    put_le16(b + 134, h->rebuild_mark_3);
    memcpy(b + 136, h->opaque_136, 4);
    put_le32(b + 140, h->total_size);
    put_le32(b + 144, h->table_offset);
    put_le32(b + 148, h->item_count);
    memcpy(b + 152, h->opaque_152, 34);
    put_le16(b + 186, h->rebuild_mark_4);
    put_le16(b + 188, h->rebuild_mark_5);
    put_le32(b + 190, h->head_hash);
    put_le32(b + 194, h->header_hash);
}

void package_item_from_bytes(PackageItem* item, const uint8_t* b) {
    item->category = le16(b + 0);
    item->subtype = le16(b + 2);
    item->offset = le32(b + 4);
    item->stored_size = le32(b + 8);
    item->unpacked_size = le32(b + 12);
    item->compressed = le16(b + 16);
    item->record_size = le16(b + 18);
    item->record_count = le32(b + 20);
    item->hash = le32(b + 24);
    memcpy(item->opaque_28, b + 28, 8);
}

void package_item_to_bytes(const PackageItem* item, uint8_t* b) {
    put_le16(b + 0, item->category);
    put_le16(b + 2, item->subtype);
    put_le32(b + 4, item->offset);
    put_le32(b + 8, item->stored_size);
    put_le32(b + 12, item->unpacked_size);
    put_le16(b + 16, item->compressed);
    put_le16(b + 18, item->record_size);
    put_le32(b + 20, item->record_count);
    put_le32(b + 24, item->hash);
    memcpy(b + 28, item->opaque_28, 8);
}

bool package_magic_at(const uint8_t* p) { return memcmp(p, package_magic, 4) == 0; }

bool package_header_read(const uint8_t* input, uint32_t length, PackageHeader* header) {
    if (input == nullptr || length < PACKAGE_HEADER_SIZE) return false;
    uint8_t bytes[PACKAGE_HEADER_SIZE];
    memcpy(bytes, input, PACKAGE_HEADER_SIZE);
    if (package_magic_at(bytes + PACKAGE_SHORT_SHIFT))
        memcpy(bytes + PACKAGE_SHORT_SHIFT, input, PACKAGE_SHORT_HEADER_SIZE);
    package_header_from_bytes(header, bytes);
    return package_magic_at(bytes + PACKAGE_MAGIC_OFFSET);
}

void package_header_seal(PackageHeader* header) {
    uint8_t bytes[PACKAGE_HEADER_SIZE];
    package_header_to_bytes(header, bytes);
    header->head_hash = item_hash(bytes + 64, 64);
    put_le32(bytes + 190, header->head_hash);
    header->header_hash = item_hash(bytes + 128, 66);
}
