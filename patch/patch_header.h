// The 128-byte header of a patch file: sixteen little-endian 32-bit words,
// then the new file's 64-byte trailer. The payload follows at offset 128.
// Reading and writing go through the byte offsets, never struct layout.
#pragma once
#include <cstdint>

constexpr uint32_t PATCH_HEADER_SIZE = 128;
constexpr uint32_t TRAILER_SIZE = 64;
constexpr uint32_t PAD_SIZE = 8192;  // the scramble pad of every patch we make
// The longest pad a reader accepts. Every maker writes PAD_SIZE; other
// lengths up to this one are honoured, longer ones are refused as damage.
constexpr uint32_t PATCH_PAD_MAX = 1u << 20;

struct PatchHeader {
    uint8_t magic[4];       // "DIFF"
    uint32_t payload_crc;   // CRC-32 of the payload as stored (scrambled)
    uint32_t delta_crc;     // CRC-32 of the layer-1 delta stream
    uint32_t payload_len;
    uint32_t delta_len;
    uint32_t old_len_copy;  // written, never read
    uint32_t start_offset;  // where the layer-1 stream begins behind the old data
    uint32_t old_len;
    uint32_t new_len;
    uint32_t old_crc;
    uint32_t new_crc;
    uint32_t pad_seed;
    uint32_t pad_len;
    uint32_t new_is_package;
    uint32_t reserved;      // must be 0
    uint32_t layer2_used;
    uint8_t trailer[TRAILER_SIZE];
};

void patch_header_read(const uint8_t bytes[PATCH_HEADER_SIZE], PatchHeader* h);
void patch_header_write(const PatchHeader* h, uint8_t bytes[PATCH_HEADER_SIZE]);
bool patch_header_magic_ok(const PatchHeader* h);
