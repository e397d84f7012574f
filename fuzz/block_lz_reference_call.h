// block_lz_reference (tests/package/block_lz_reference.h) compiled in its
// own file: the same stream for the same input.
#pragma once
#include <cstdint>
#include <vector>

std::vector<uint8_t> fuzz_block_lz_reference(const std::vector<uint8_t>& input);
