// delta_encode: turns an input into a delta stream.
//
// A greedy LZ77 parse with a two-step lazy look-ahead that weighs matches
// by their coded size, over a window of up to 16 MiB. The first prefix_len
// bytes are run through the dictionary but nothing is emitted for them:
// the stream describes only what follows, while its matches may reach
// back into the prefix. The output is part of the patch format and is
// fully determined by the input and prefix_len.
//
// The caller provides at least delta_max_encoded_len(in_len) bytes at
// `out`; the encoder does not check the end of that area and never needs
// more. *out_len receives the stream's length on success.
//
// When prefix_len > 0 and a stream is made, *start_offset (if given)
// receives how far behind the prefix the first emitted item begins (at
// least 1): the decoder's caller preloads everything in front of that
// point. An input that is all prefix gets the end marker alone and leaves
// *start_offset unwritten.
//
// Statuses: 0; -3 when the match finder's tables cannot be allocated
// (nothing is left allocated, *out_len untouched, no progress call); -1
// when the prefix is not empty, bytes follow it, but no item could be
// placed behind it (no match is coded behind the prefix), so no stream
// could rebuild those bytes (*out_len and *start_offset untouched, no
// closing progress call). Everything is released on every path; all state
// is local to the call.
//
// Progress calls (when `progress` and its callback are not null), in the
// caller's thread: (0, 0, -1) at the start; (read, written, 3) whenever the
// positions read pass the next multiple of 1024 (at most one per step, the
// written count refreshed once per item); (in_len, stream length, 4) at
// the end.
#pragma once
#include <cstdint>

#include "delta/delta_format.h"

struct MfTables;  // delta/match_finder.h

struct ProgressHandler {
    void (*callback)(uint32_t read, uint32_t written, int32_t kind, void* user);
    void* user;
};

constexpr int32_t PROGRESS_START = -1;
constexpr int32_t PROGRESS_STEP = 3;
constexpr int32_t PROGRESS_END = 4;

// The encoder's fixed parameters.
constexpr uint32_t LAZY_STEPS = 2;             // most positions looked ahead
constexpr uint32_t LAZY_MAX_LEN = 0x8000;      // a match this long is taken at once
constexpr uint32_t CHAIN_CUT_LEN = 0x2000;     // look-ahead behind this long a match: chain limit / 4
constexpr uint32_t CHAIN_LIMIT = 0x10000;      // chain entries per ordinary search
constexpr uint32_t STOP_LEN = 0x100000;        // a search stops at a match this long
constexpr uint32_t ENCODER_LOOKAHEAD = 0x100000;
constexpr uint32_t PROGRESS_INTERVAL = 1024;

constexpr int32_t DELTA_NO_MEMORY = -3;
constexpr int32_t DELTA_NOTHING_BEHIND_PREFIX = -1;

// The most bytes a stream of an input of in_len bytes can take.
inline uint64_t delta_max_encoded_len(uint32_t in_len) {
    return static_cast<uint64_t>(in_len) + in_len / 2 + 7;
}

// The match finder's window for an input of in_len bytes.
inline uint32_t delta_window_size(uint32_t in_len) {
    return in_len >= 256 && in_len < 0x1000000 ? in_len : 0x1000000;
}

int32_t delta_encode(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len,
                     uint32_t prefix_len, uint32_t* start_offset, const ProgressHandler* progress);

// delta_encode with the match finder's key tables lent from `tables` (a
// set of mf_tables_init; null: tables of its own, as delta_encode): the
// same statuses and the same stream, without allocating or clearing 6 MiB
// of tables per call; for callers that encode many small inputs one after
// another (the fuzz targets). The set is back in its set-up state when the
// call returns; one call at a time may use it.
int32_t delta_encode_with_tables(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len,
                                 uint32_t prefix_len, uint32_t* start_offset, const ProgressHandler* progress,
                                 MfTables* tables);

// The same parse over in[0, in_len) with in[0, code_from) entered as
// dictionary only: the stream's first item begins exactly at code_from (its
// decoder's caller preloads everything in front of it), so it needs no
// start offset and fails for no input. Room at `out`: delta_max_encoded_len
// (in_len - code_from). Statuses: 0, or -3 as delta_encode. No progress
// calls. delta_encode's own streams do not depend on this one. `tables`:
// as for delta_encode_with_tables (null: the finder's own).
int32_t delta_encode_behind(const uint8_t* in, uint32_t in_len, uint32_t code_from, uint8_t* out,
                            uint32_t* out_len, MfTables* tables);
