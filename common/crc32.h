// CRC-32 (reflected, polynomial 0xEDB88320) as a running update.
//
// Callers start from 0xFFFFFFFF and store the complement of the result:
// "123456789" gives 0xCBF43926, an empty region 0. The update neither
// inverts on entry nor on return, so calls may be chained. Reads exactly
// `len` bytes from `data` and nothing else.
#pragma once
#include <cstdint>

uint32_t crc32_update(const uint8_t* data, uint32_t len, uint32_t crc);

// crc32_update takes the carry-less multiply form where the processor has
// it (checked at run time) and the table form elsewhere. All four forms
// return exactly the same values.
//
// The plain one-lookup-per-byte form, kept as the reference for tests and
// benchmarks.
uint32_t crc32_update_bytewise(const uint8_t* data, uint32_t len, uint32_t crc);
// Sixteen table lookups per 16 bytes; any processor.
uint32_t crc32_update_tables(const uint8_t* data, uint32_t len, uint32_t crc);
// Carry-less multiplication (x86-64 PCLMULQDQ) over whole 16-byte blocks,
// the table form for the rest; only where crc32_clmul_available() (else it
// is the table form).
uint32_t crc32_update_clmul(const uint8_t* data, uint32_t len, uint32_t crc);
bool crc32_clmul_available();

// Standard CRC-32 of a whole region: ~crc32_update(data, len, 0xFFFFFFFF).
inline uint32_t crc32_of(const uint8_t* data, uint32_t len) {
    return ~crc32_update(data, len, 0xFFFFFFFFu);
}
