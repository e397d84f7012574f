// delta_encode_optimal: the best encoder's delta streams.
//
// Codes in[code_from, in_len) as a delta stream whose matches may reach
// back to the start of `in` (everything in front of code_from is
// dictionary: the decoder's caller preloads it). The parse is a shortest
// path over the exact bit costs of delta_costs.h, keeping up to
// OPTIMAL_STATES arrivals with different last offsets per position (one
// dearer than the cheapest by what its last offset can save at most is not
// followed), on the candidates of a binary-tree finder over the whole
// input (match_blocks.h), found on `threads` threads (0: as many as the
// processors the process may use, at most OPTIMAL_MAX_THREADS); a match of
// TREE_MATCH_LEN bytes and more is taken at once, extended as far as it
// goes (of several, the one that costs least with its arrival, a shorter
// one charged for the bytes it leaves). Offsets and lengths are bounded
// only by the input (the decoder's 32-bit arithmetic holds them all). The
// stream is determined by the input and code_from alone, whatever the
// number of threads.
//
// The caller provides delta_optimal_max_len(in_len - code_from) bytes at
// `out`: no stream of this encoder is longer (no item costs more than 9
// bits per byte it codes). *out_len receives the stream's length.
//
// Statuses: 0; DELTA_NO_MEMORY (-3) when a table cannot be allocated
// (nothing is left allocated, *out_len untouched; the output may hold a
// part of the stream). Progress calls as delta_encode makes them: (0, 0,
// -1) first, (positions done, bytes written, 3) at most once per 1 MiB,
// and (in_len, stream length, 4) last, on the caller's thread. All state is
// local to the call.
#pragma once
#include <cstddef>
#include <cstdint>

#include "delta/bit_writer.h"
#include "delta/delta_encode.h"

// Eight rather than four: 1.2% smaller patches of shared-library versions,
// where the last offset that a change must come back to is often not the
// cheapest arrival's.
constexpr uint32_t OPTIMAL_STATES = 8;
// Threads used at most when the caller leaves the choice (threads 0).
constexpr uint32_t OPTIMAL_MAX_THREADS = 8;

inline uint64_t delta_optimal_max_len(uint64_t coded_len) {
    return (9 * coded_len + 47 + 7) / 8;
}

// Memory that one encoding leaves to the next one of the same caller (not
// shared between threads), so that a second stream right behind the first
// takes no new pages: given to delta_encode_optimal, the tables (when they
// are 64 MiB or less in all) come from it when it is large enough; else it
// is replaced by their new allocation. The caller releases it with
// optimal_scratch_free; {} is an empty one.
struct OptimalScratch {
    uint8_t* memory;  // the allocation
    uint8_t* tables;  // where tables begin in it
    size_t size;      // bytes from `tables` on
};
void optimal_scratch_free(OptimalScratch* scratch);

int32_t delta_encode_optimal(const uint8_t* in, uint32_t in_len, uint32_t code_from, uint8_t* out,
                             uint32_t* out_len, const ProgressHandler* progress, uint32_t threads = 0,
                             OptimalScratch* scratch = nullptr);

// The same stream, parsed position by position: a run of positions where
// only literals can follow is not crossed in one step. For tests, which
// compare the two.
int32_t delta_encode_optimal_stepwise(const uint8_t* in, uint32_t in_len, uint32_t code_from, uint8_t* out,
                                      uint32_t* out_len, uint32_t threads = 0);

// The items as this encoder writes them. A match (len at least
// delta_min_match_len(off)) takes the last-offset form exactly when off
// equals *last_off, and leaves *last_off = off.
void delta_write_literal(BitWriter* w, uint8_t byte);
// `count` literals: the same bits and bytes as delta_write_literal on each.
void delta_write_literals(BitWriter* w, const uint8_t* bytes, uint32_t count);
void delta_write_match(BitWriter* w, uint32_t* last_off, uint32_t len, uint32_t off);
