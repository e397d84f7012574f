// Block LZ decoder: turns one block LZ stream (the content of a compressed
// package item, after the package layer's index XOR has been undone) back
// into bytes.
//
// The stream is 16-bit little-endian flag words interleaved with data
// bytes: literal (bit 1, one byte), short match (bits 0 0 h l, one byte B:
// length 2..5, distance 256 - B), long match (bits 0 1, bytes B0 B1 and,
// when B1 & 7 is 0, a length byte B2: 0 ends the stream, 1 is a filler
// code, 2..255 a length of B2 + 1), distance up to 8192. The next flag word
// is read as soon as the 16th bit of the current one has been taken.
//
// Returns the number of bytes written when the end code is reached, or -1
// for a malformed stream: a byte needed at or beyond src + src_len, a match
// reaching before dst, or output that would pass dst + dst_capacity. No
// byte outside src[0, src_len) is ever read and none outside
// dst[0, dst_capacity) is ever written, whatever the stream holds. Bytes
// written before a failure stay in dst with undefined content; bytes after
// the end code are never read. The call keeps no state between calls.
// Counts of 2 GiB and more come back as their two's-complement value, so a
// caller with such a capacity compares the result as unsigned.
#pragma once
#include <cstdint>

int32_t block_lz_decompress(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t dst_capacity);
