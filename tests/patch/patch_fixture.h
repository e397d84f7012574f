// Patches built by hand for the tests, with every header choice open: the
// pad's seed and length, whether layer 2 is used, the package flag. Built
// with the delta encoder and the header record directly, so they also
// cross-check what patch making writes.
#pragma once
#include <cstdint>

#include "tests/support/files.h"
#include "patch/patch_header.h"

struct PatchRecipe {
    Bytes old_data, new_data;
    uint32_t seed = 1;
    uint32_t pad_len = PAD_SIZE;
    int layer2 = -1;  // -1: when strictly shorter; 0: never; 1: always
    uint32_t new_is_package = 0;
    Bytes trailer = trailer_bytes(0x40);

    static Bytes trailer_bytes(uint8_t first);
};

// The whole patch file.
Bytes build_patch(const PatchRecipe& recipe);

PatchHeader patch_header_of(const Bytes& patch);
void set_header(Bytes& patch, const PatchHeader& h);
// Recomputes payload_crc after the payload was changed.
void reseal_payload(Bytes& patch);
// The payload unscrambled (for editing the stream itself), and back.
Bytes plain_payload(const Bytes& patch);
void set_plain_payload(Bytes& patch, const Bytes& plain);

// Typical inputs: an old file's data and an edited copy of it.
Bytes sample_old(size_t n, uint32_t seed);
Bytes sample_edit(const Bytes& old_data, uint32_t seed);

// The file that holds `data` followed by `trailer` (64 bytes).
Bytes with_trailer(const Bytes& data, const Bytes& trailer);
