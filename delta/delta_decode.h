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
