// Descriptors that share stored bytes, and the budget that keeps a small
// package from claiming a huge content.
//
// Packages written here give every item stored bytes of its own, but a
// table may point many descriptors at the same bytes, and each of them
// then yields its content again. Two rules bound what a package can cost:
// - the distinct spans (offset, stored_size) together hold at most as many
//   bytes as the input: spans that do not overlap never hold more, and an
//   identical span shared by many descriptors is counted once;
// - all descriptors' contents together are at most what those bytes can
//   decode to: no block LZ code yields more than 256 bytes for 3 stream
//   bytes, so 256/3 of the distinct stored bytes (a shared span counts
//   once, however often its content is used).
// So an image is at most about 85 times its file, and hashing (once per
// distinct span) and decoding or compressing (once per distinct span and
// content) cost at most what the file's own bytes hold.
//
// Hostile input: any descriptor values; sums in 64 bits. Owns two arrays
// (item_spans_free). No state outside the record; one record per walk.
#pragma once
#include <cstdint>

#include "package/package_format.h"

struct ItemSpans {
    uint32_t count;
    uint32_t* first_span;     // per descriptor: the first with the same offset and stored_size
    uint32_t* first_content;  // ... and also the same unpacked_size and compressed (as zero / non-zero)
    uint32_t* span_hash;      // item_hash of the span, valid once its first descriptor was admitted
    uint64_t input_len;
    uint64_t distinct_stored; // stored bytes of the distinct spans admitted so far
    uint64_t content;         // unpacked bytes of every descriptor admitted so far
};

// `items` holds `count` descriptors in table order. 0, or -1 when memory
// runs out (nothing is then held).
int32_t item_spans_init(ItemSpans* spans, const PackageItem* const* items, uint32_t count, uint32_t input_len);
void item_spans_free(ItemSpans* spans);

// Count descriptor k (non-empty, its span within the input) against the
// two rules, in table order: first its span (before its bytes are hashed),
// then its content (before it is decoded or compressed). False when it
// would take the package beyond the budget.
bool item_spans_admit_span(ItemSpans* spans, uint32_t k, const PackageItem* item);
bool item_spans_admit_content(ItemSpans* spans, const PackageItem* item);

// The hash of descriptor k's stored bytes, computed only for the first
// descriptor of each span (call after item_spans_admit).
uint32_t item_spans_hash(ItemSpans* spans, uint32_t k, const uint8_t* stored, uint32_t stored_size);
