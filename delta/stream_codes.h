// The two variable-length numbers of the delta stream, writing side.
//
// Offset prefix (P >= 0): group k holds the 2 * 4^k values from
// B(k) = 2 * (4^k - 1) / 3 on (B = 0, 2, 10, 42, ...); a value is sent as
// the 2k + 1 bits of P - B(k), most significant first, with a 0 after the
// first bit and after each further pair, and a closing 1 (3k + 2 bits).
//
// Gamma number (G >= 2): the binary digits of G after its leading 1, most
// significant first, each followed by 0 when more digits follow and 1
// after the last. Numbers below 2 write nothing.
#pragma once
#include <cstdint>

#include "delta/bit_writer.h"

void delta_put_offset_prefix(BitWriter* w, uint32_t prefix);
void delta_put_gamma(BitWriter* w, uint32_t number);
