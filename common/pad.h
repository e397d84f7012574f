// The scramble pad: reproducible pseudo-random bytes from a 32-bit seed
// (a linear congruential generator modulo 2^32, output bits 16..23).
// Seed 0 starts 26 27 F6 85 97 15 AD 1D.
//
// The generator's state word lives in the call: every call starts from its
// seed, so no output depends on an earlier call, and calls on several
// threads at once are safe (each writes only its own `dst`).
#pragma once
#include <cstdint>

// Writes `len` pad bytes to `dst`.
void pad_fill(uint8_t* dst, uint32_t seed, uint32_t len);

// The current calendar time in seconds since the epoch, truncated to 32 bits.
uint32_t time_seed();
