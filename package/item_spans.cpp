/*
 * Groups descriptors that name the same stored bytes and keeps running totals that bound what a
 * package may claim. Setup sorts temporary copies of the descriptors and notes, for each one, the
 * smallest index with its span and the smallest with its content. A walk in table order then
 * passes each descriptor's span, hash and content through the record. A refused amount is not
 * taken back out of the totals, so the walk must stop counting at the first refusal.
 */
#include "package/item_spans.h"

#include <algorithm>
#include <cstdlib>

namespace {

struct Key {
    uint32_t offset, stored_size, unpacked_size;
    uint32_t compressed;  // 0 or 1
    uint32_t index;
};

bool same_span(const Key& a, const Key& b) { return a.offset == b.offset && a.stored_size == b.stored_size; }
bool same_content(const Key& a, const Key& b) {
    return same_span(a, b) && a.unpacked_size == b.unpacked_size && a.compressed == b.compressed;
}

// For each run of keys that `same` groups together, every member gets the
// smallest index of its run. Sorted so that runs of the finer grouping lie
// inside runs of the coarser one.
template <typename Same>
void first_of_runs(const Key* keys, uint32_t count, Same same, uint32_t* first) {
    for (uint32_t i = 0; i < count;) {
        uint32_t j = i;
        // A span's run is ordered by unpacked_size before index, so its first key need not hold
        // the smallest index: descriptors 3 (unpacked 10) and 1 (unpacked 20) on one span sort as
        // 3, 1, and both get 1.
        uint32_t least = keys[i].index;
        while (j < count && same(keys[i], keys[j])) least = std::min(least, keys[j++].index);
        for (; i < j; ++i) first[keys[i].index] = least;
    }
}

}  // namespace

int32_t item_spans_init(ItemSpans* spans, const PackageItem* const* items, uint32_t count, uint32_t input_len) {
    *spans = ItemSpans{};
    spans->count = count;
    spans->input_len = input_len;
    if (count == 0) return 0;
    auto* keys = static_cast<Key*>(malloc(sizeof(Key) * count));
    spans->first_span = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * count));
    spans->first_content = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * count));
    spans->span_hash = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * count));
    // The record was zeroed on entry, so each pointer is either null or owned here, and one
    // cleanup serves whichever allocation failed.
    if (keys == nullptr || spans->first_span == nullptr || spans->first_content == nullptr ||
        spans->span_hash == nullptr) {
        free(keys);
        item_spans_free(spans);
        return -1;
    }
    for (uint32_t k = 0; k < count; ++k)
        keys[k] = {items[k]->offset, items[k]->stored_size, items[k]->unpacked_size,
                   items[k]->compressed != 0 ? 1u : 0u, k};
    std::sort(keys, keys + count, [](const Key& a, const Key& b) {
        if (a.offset != b.offset) return a.offset < b.offset;
        if (a.stored_size != b.stored_size) return a.stored_size < b.stored_size;
        if (a.unpacked_size != b.unpacked_size) return a.unpacked_size < b.unpacked_size;
        if (a.compressed != b.compressed) return a.compressed < b.compressed;
        return a.index < b.index;
    });
    first_of_runs(keys, count, same_span, spans->first_span);
    first_of_runs(keys, count, same_content, spans->first_content);
    free(keys);
    return 0;
}

void item_spans_free(ItemSpans* spans) {
    free(spans->first_span);
    free(spans->first_content);
    free(spans->span_hash);
    spans->first_span = spans->first_content = spans->span_hash = nullptr;
}

bool item_spans_admit_span(ItemSpans* spans, uint32_t k, const PackageItem* item) {
    // With 100 input bytes, spans (0, 60), (0, 60) and (10, 50) bring the total to 60, 60 and 110:
    // the repeat is free, the overlapping third is counted in full and refused.
    if (spans->first_span[k] == k) spans->distinct_stored += item->stored_size;
    return spans->distinct_stored <= spans->input_len;
}

bool item_spans_admit_content(ItemSpans* spans, const PackageItem* item) {
    spans->content += item->unpacked_size;
    // Multiplying out 256/3 avoids rounding: 30 distinct stored bytes admit 2560 content bytes
    // (7680 <= 7680) but not 2561 (7683).
    return spans->content * 3 <= spans->distinct_stored * 256;
}

uint32_t item_spans_hash(ItemSpans* spans, uint32_t k, const uint8_t* stored, uint32_t stored_size) {
    uint32_t first = spans->first_span[k];
    // Later descriptors of the span read the slot filled here, which is why calls must follow
    // table order.
    if (first == k) spans->span_hash[k] = item_hash(stored, stored_size);
    return spans->span_hash[first];
}
