// CRC-32 (reflected, polynomial 0xEDB88320) as a running update.
//
// Callers start from 0xFFFFFFFF and store the complement of the result:
// "123456789" gives 0xCBF43926, an empty region 0. The update neither
// inverts on entry nor on return, so calls may be chained. Reads exactly
// `len` bytes from `data` and nothing else.
#pragma once
#include <cstdint>

uint32_t crc32_update(const uint8_t* data, uint32_t len, uint32_t crc);

// The plain one-lookup-per-byte form; returns exactly what crc32_update
// returns. Kept as the reference for tests and benchmarks.
uint32_t crc32_update_bytewise(const uint8_t* data, uint32_t len, uint32_t crc);

// Standard CRC-32 of a whole region: ~crc32_update(data, len, 0xFFFFFFFF).
inline uint32_t crc32_of(const uint8_t* data, uint32_t len) {
    return ~crc32_update(data, len, 0xFFFFFFFFu);
}
