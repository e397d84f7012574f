/*
 * Converts a patch header between its 128 file bytes and a PatchHeader. Reading and writing walk
 * the same word table, so its order is the file format and both directions stay in step. Neither
 * checks a value: a reader must test the magic itself, and a writer must fill it in beforehand.
 */
#include "patch/patch_header.h"

#include <cstring>

#include "common/le.h"

namespace {

// The sixteen words in file order; the magic is word 0.
uint32_t PatchHeader::*const kWords[15] = {
    &PatchHeader::payload_crc, &PatchHeader::delta_crc,      &PatchHeader::payload_len,
    &PatchHeader::delta_len,   &PatchHeader::old_len_copy,   &PatchHeader::start_offset,
    &PatchHeader::old_len,     &PatchHeader::new_len,        &PatchHeader::old_crc,
    &PatchHeader::new_crc,     &PatchHeader::pad_seed,       &PatchHeader::pad_len,
    &PatchHeader::new_is_package, &PatchHeader::reserved,    &PatchHeader::layer2_used,
};

const uint8_t kMagic[4] = {'D', 'I', 'F', 'F'};

}  // namespace

void patch_header_read(const uint8_t bytes[PATCH_HEADER_SIZE], PatchHeader* h) {
    memcpy(h->magic, bytes, 4);
    // Word i sits at byte 4 + 4 * i: payload_crc at 4, layer2_used at 60, ending where the trailer
    // starts.
    for (int i = 0; i < 15; ++i) h->*kWords[i] = le32(bytes + 4 + 4 * i);
    memcpy(h->trailer, bytes + 64, TRAILER_SIZE);
}

void patch_header_write(const PatchHeader* h, uint8_t bytes[PATCH_HEADER_SIZE]) {
    memcpy(bytes, h->magic, 4);
    for (int i = 0; i < 15; ++i) put_le32(bytes + 4 + 4 * i, h->*kWords[i]);
    memcpy(bytes + 64, h->trailer, TRAILER_SIZE);
}

bool patch_header_magic_ok(const PatchHeader* h) { return memcmp(h->magic, kMagic, 4) == 0; }
