// The payload of a patch is XORed with the scramble pad, the pad repeating
// with its own length; applying the XOR twice gives the bytes back. A pad
// of length 0 leaves the bytes as they are.
#pragma once
#include <cstdint>

void patch_scramble(uint8_t* data, uint32_t len, const uint8_t* pad, uint32_t pad_len);
