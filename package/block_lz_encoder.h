// Block LZ encoder: writes the block LZ stream of one package item (the
// format block_lz_decompress reads), byte for byte what the greedy parse
// below produces.
//
// The parse walks, for each position, every earlier position with the same
// byte value inside the last 8192 bytes, nearest first, and takes the
// longest match (2..256 bytes; among equal lengths the nearest). Short
// matches are used for distances up to 255 only; a 2-byte match further
// away is coded as a literal. The input is buffered 17664 bytes at a time
// and slides by 8192 once a code ends beyond position 16384.
//
// Reads at most in_len bytes of `in` from its current position (fewer when
// it holds fewer) and appends the stream at the current position of `out`,
// one bs_write per group (a flag word and the data bytes behind it). With a
// key other than 0 every written byte is XORed with it.
//
// Returns the stream's length, at least 5 (an empty input gives
// 02 00 FF 00 00). Returns 0 when the working tables cannot be allocated or
// a write cannot grow `out`: coding then stops at once and the groups
// already written stay in `out`, which the caller discards. Each call keeps
// its working state and tables to itself; no call influences another.
#pragma once
#include <cstdint>

#include "common/byte_stream.h"

uint32_t block_lz_compress(ByteStream* in, ByteStream* out, uint32_t in_len, uint8_t key);
