// The two delta layers of a patch made with the best encoder.
//
// Layer 1 starts behind the whole scramble pad (start_offset = pad length):
// the applier rebuilds the pad itself, so the stream codes only the new
// data, while its matches reach into the old data and the pad. Its parse is
// the optimal one of delta/optimal_encode.h alone. (The reference parse
// started behind the pad is not tried beside it: on 1397 generated pairs of
// 2 KB to 120 KB it was shorter 37 times, by 141 bytes in all and 23 at
// most, and on no benchmark pair, while its finder's tables alone take
// about 10 ms to set up, more than the whole patch of a small input
// otherwise takes to make.) Layer 2 is the shorter of the optimal
// encoder's and the reference encoder's stream over layer 1 (the reference
// one on a tie); the reference encoder runs only when the optimal stream
// is shorter than layer 1 (else layer 2 is not kept, and a layer 1 that the
// optimal parse cannot shorten holds nothing the reference parse could
// use); a layer 1 of 1 MiB and more is first tried in samples
// (best_layer2_may_pay). The caller keeps layer 2 only when it is strictly
// shorter than layer 1.
//
// Memory is the caller's work area plus the optimal encoder's tables (9
// bytes per input byte and at most about 84 MiB, less below 16 MiB); for layer 2 also the reference
// encoder's. A scratch handed from layer 1 to layer 2 keeps layer 1's
// tables (64 MiB at most) for layer 2 to reuse; layer 2 frees it first
// when it needs more. Not thread-safe beyond what the encoders are (each call has
// its own state).
#pragma once
#include <cstdint>

#include "delta/delta_encode.h"
#include "delta/optimal_encode.h"

// The most old + pad + new bytes the best encoder takes.
constexpr uint32_t PATCH_BEST_WINDOW = 0x60000000;  // 1.5 GiB

// Room for layer 1 of `new_len` new bytes.
uint64_t best_layer1_room(uint32_t new_len);

// Codes work[old_len + pad_len, total) with work[0, old_len + pad_len) as
// dictionary into `out` (best_layer1_room bytes). Statuses: 0 or -3 (memory).
// `scratch` (or null) carries the encoder's tables over to layer 2
// (optimal_encode.h); the caller releases it.
int32_t best_layer1(const uint8_t* work, uint32_t total, uint32_t old_len, uint32_t pad_len, uint8_t* out,
                    uint32_t* delta_len, uint32_t* start_offset, const ProgressHandler* progress,
                    OptimalScratch* scratch = nullptr);

// Room for layer 2 of a layer 1 of `len` bytes.
uint64_t best_layer2_room(uint32_t len);

// Layer 2 of `layer1` into `out` (best_layer2_room bytes); *out_len = len
// (nothing written) where best_layer2_may_pay tells it would not pay.
// Statuses: 0 or -3 (memory).
int32_t best_layer2(const uint8_t* layer1, uint32_t len, uint8_t* out, uint32_t* out_len,
                    OptimalScratch* scratch = nullptr);

// Whether layer 2 is worth making over `layer1`. A layer 1 of 1 MiB and more
// is tried in 16 samples of 16 KiB spread over it, each coded with the 32
// KiB in front of it as dictionary: when they come out 5% longer than they
// are or more, layer 2 is not made. Random data (an update of compressed
// files) comes out 9-10% longer there and layer 2 would be as long, while
// it takes as long to make as layer 1; the samples of a layer 1 that layer
// 2 shortens came out at most 3% above the whole stream's ratio. Repeats
// farther back than the samples reach are not seen: layer 1 holds few,
// since it codes every repeat of the new data itself. Statuses: 0 or -3.
int32_t best_layer2_may_pay(const uint8_t* layer1, uint32_t len, bool* may_pay, OptimalScratch* scratch = nullptr);
