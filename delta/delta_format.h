// Constants of the delta stream, shared by the decoder and the encoder.
//
// A delta stream is a sequence of items (literal, match with a new offset,
// match with the last offset, end marker) whose control bits are packed
// into flag bytes, most significant bit first, interleaved with whole data
// bytes: a flag byte takes the stream position at which its first bit is
// needed, and the data bytes written while its bits are in use follow it.
// There is no header, length or checksum; the end marker is the last item
// and its closing 0xFF the last byte.
#pragma once
#include <cstdint>

// Success, for the decoder and the encoder alike; each header names its
// own failures.
constexpr int32_t DELTA_OK = 0;

// A match reaching further back than this is one byte longer than its
// length code says.
constexpr uint32_t NEAR_OFFSET_LIMIT = 1280;

// The last offset before the first explicit one.
constexpr uint32_t DELTA_INITIAL_LAST_OFFSET = 1;

// The end marker: a match with offset prefix END_MARKER_PREFIX and offset
// byte END_MARKER_BYTE, i.e. the offset word (prefix - 1) * 256 + byte
// equal to END_MARKER_WORD.
constexpr uint32_t END_MARKER_PREFIX = 0x1000000;
constexpr uint8_t END_MARKER_BYTE = 0xFF;
constexpr uint32_t END_MARKER_WORD = 0xFFFFFFFF;

// Offsets 1..OFFSET_LOW_SPAN share an offset prefix; the offset byte holds
// the low 7 bits of offset - 1 above the inverted high length bit.
constexpr uint32_t OFFSET_LOW_SPAN = 128;

// The largest length code sent in the two length bits alone.
constexpr uint32_t SHORT_LENGTH_CODE_MAX = 3;
