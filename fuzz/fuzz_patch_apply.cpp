// Applying arbitrary patches to arbitrary old data, on buffers. Input: one
// mode byte, the old data's length (16 bits, little-endian), the old data,
// the patch. Mode bit 7 first makes the header consistent (magic, lengths
// and checksums fixed up, sizes kept small) so that the run reaches the
// decoders.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/crc32.h"
#include "common/le.h"
#include "common/pad.h"
#include "patch/patch_apply.h"
#include "patch/scramble.h"

namespace {

void fix_up(uint8_t* patch, uint64_t size, const uint8_t* old_data, uint32_t old_len) {
    if (size <= PATCH_HEADER_SIZE) return;
    PatchHeader h;
    patch_header_read(patch, &h);
    memcpy(h.magic, "DIFF", 4);
    h.reserved = 0;
    h.old_len = old_len;
    h.old_crc = crc32_of(old_data, old_len);
    h.pad_len %= 20000;
    h.new_len %= 1u << 20;
    h.start_offset %= h.pad_len + h.new_len + 2;
    h.payload_len = static_cast<uint32_t>(size - PATCH_HEADER_SIZE);
    uint8_t* payload = patch + PATCH_HEADER_SIZE;
    if ((h.layer2_used & 1) == 0) {
        h.layer2_used = 0;
        h.delta_len = h.payload_len;
        uint8_t* pad = static_cast<uint8_t*>(malloc(h.pad_len + 1));
        pad_fill(pad, h.pad_seed, h.pad_len);
        patch_scramble(payload, h.payload_len, pad, h.pad_len);  // now plain
        h.delta_crc = crc32_of(payload, h.payload_len);
        patch_scramble(payload, h.payload_len, pad, h.pad_len);
        free(pad);
    } else {
        h.delta_len %= 1u << 20;
    }
    h.payload_crc = crc32_of(payload, h.payload_len);
    patch_header_write(&h, patch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > (1u << 20)) return 0;
    const uint8_t mode = data[0];
    size_t old_len = le16(data + 1);
    data += 3;
    size -= 3;
    if (old_len > size) old_len = size;
    auto* old_data = static_cast<uint8_t*>(malloc(old_len + 1));
    memcpy(old_data, data, old_len);
    uint64_t patch_size = size - old_len;
    auto* patch = static_cast<uint8_t*>(calloc(patch_size + 16, 1));
    memcpy(patch, data + old_len, patch_size);
    if (mode & 0x80) fix_up(patch, patch_size, old_data, static_cast<uint32_t>(old_len));

    PatchResult result{};
    if (patch_apply_image(old_data, static_cast<uint32_t>(old_len), patch, patch_size, &result) == 0)
        patch_result_free(&result);
    free(patch);
    return 0;
}
