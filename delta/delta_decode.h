// delta_decode: turns one delta stream back into bytes.
//
// `dst` is one area of *dst_len bytes (the capacity). Its first
// prefix_len + start_offset bytes are preloaded by the caller and only
// read, as match sources; output is written from there on. On return at
// the end marker *dst_len holds the number of bytes produced (also with
// status -9); after any other stop it holds the count produced so far.
//
// Statuses:
//    0  the end marker's last byte is the last byte of the source
//   -9  the end marker came before the end of the source (bytes left over)
//   -5  a byte was needed beyond src_len (truncated or corrupt stream)
//   -6  a match would copy from in front of dst, or output would pass the
//       capacity (also when prefix_len + start_offset already lies beyond it)
//
// Whatever the bytes, prefix_len and start_offset: nothing outside
// src[0, src_len) is read and nothing outside dst[prefix_len + start_offset,
// capacity) is written. Every check comes before the byte it guards, so
// bytes already produced stay in place on a refusal. No allocation, no
// state outside the call; reentrant.
#pragma once
#include <cstdint>

#include "delta/delta_format.h"

constexpr int32_t DELTA_TRAILING_BYTES = -9;
constexpr int32_t DELTA_TRUNCATED = -5;
constexpr int32_t DELTA_OUT_OF_BOUNDS = -6;

int32_t delta_decode(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t* dst_len,
                     uint32_t prefix_len, uint32_t start_offset);

// The same pass without writing anything: the status and *dst_len that
// delta_decode would give over an area of that capacity, whatever its
// bytes (the checks depend on counts only). Costs one walk over the
// stream and no memory, so a caller can refuse a stream before it
// allocates the area the stream would fill.
//
// How much a stream can decode to: a match costs 5 control bits plus its
// gamma number, and a gamma number G takes 2 floor(log2 G) bits, so a match
// of 2^32 bytes costs 67 bits; with a literal in front and the end marker
// (47 bits) that is 16 bytes of stream. A stream of n bytes decodes to at
// most about 2^((8n - 59) / 2) bytes below that, and to any size up to
// 4 GiB from 16 bytes on: its length alone bounds nothing that matters.
// This pass gives the exact figure instead.
int32_t delta_measure(const uint8_t* src, uint32_t src_len, uint32_t* dst_len, uint32_t prefix_len,
                      uint32_t start_offset);
