#include "patch/best_layers.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "delta/optimal_encode.h"

uint64_t best_layer1_room(uint32_t new_len) {
    return delta_optimal_max_len(new_len) + 16;
}

int32_t best_layer1(const uint8_t* work, uint32_t total, uint32_t old_len, uint32_t pad_len, uint8_t* out,
                    uint32_t* delta_len, uint32_t* start_offset, const ProgressHandler* progress,
                    OptimalScratch* scratch) {
    const int32_t status = delta_encode_optimal(work, total, old_len + pad_len, out, delta_len, progress, 0, scratch);
    if (status == 0) *start_offset = pad_len;
    return status;
}

uint64_t best_layer2_room(uint32_t len) {
    const uint64_t reference = delta_max_encoded_len(len);
    const uint64_t optimal = delta_optimal_max_len(len);
    // Either encoder's stream may end up in the one output buffer, so the larger bound counts.
    return (reference > optimal ? reference : optimal) + 16;
}

namespace {

constexpr uint32_t kSampledFrom = 1u << 20;
constexpr uint32_t kSamples = 16;
constexpr uint32_t kSampleLen = 1u << 14;
constexpr uint32_t kSampleBehind = 1u << 15;

// The samples' bytes coded, each into `out` (delta_optimal_max_len of a
// sample with what lies behind it). Statuses: 0 or -3.
int32_t coded_samples(const uint8_t* layer1, uint32_t len, uint8_t* out, OptimalScratch* scratch, uint64_t* coded) {
    *coded = 0;
    for (uint32_t k = 0; k < kSamples; ++k) {
        const uint32_t start = static_cast<uint32_t>(uint64_t{len - kSampleLen} * k / (kSamples - 1));
        const uint32_t behind = start < kSampleBehind ? start : kSampleBehind;
        uint32_t sample_len = 0;
        const int32_t status = delta_encode_optimal(layer1 + start - behind, behind + kSampleLen, behind, out,
                                                    &sample_len, nullptr, 0, scratch);
        if (status != 0) return status;
        *coded += sample_len;
    }
    return 0;
}

}  // namespace

int32_t best_layer2_may_pay(const uint8_t* layer1, uint32_t len, bool* may_pay, OptimalScratch* scratch) {
    *may_pay = true;
    if (len < kSampledFrom) return 0;
    auto* out = static_cast<uint8_t*>(malloc(static_cast<size_t>(delta_optimal_max_len(kSampleBehind + kSampleLen))));
    if (out == nullptr) return DELTA_NO_MEMORY;
    uint64_t coded = 0;
    const int32_t status = coded_samples(layer1, len, out, scratch, &coded);
    free(out);
    if (status != 0) return status;
    *may_pay = 20 * coded < 21 * uint64_t{kSamples} * kSampleLen;
    return 0;
}

int32_t best_layer2(const uint8_t* layer1, uint32_t len, uint8_t* out, uint32_t* out_len, OptimalScratch* scratch) {
    bool may_pay = true;
    int32_t status = best_layer2_may_pay(layer1, len, &may_pay, scratch);
    if (status != 0) return status;
    if (!may_pay) {
        *out_len = len;
        return 0;
    }
    auto* optimal = static_cast<uint8_t*>(calloc(static_cast<size_t>(delta_optimal_max_len(len)) + 16, 1));
    if (optimal == nullptr) return DELTA_NO_MEMORY;
    uint32_t optimal_len = 0;
    status = delta_encode_optimal(layer1, len, 0, optimal, &optimal_len, nullptr, 0, scratch);
    if (status != 0) {
        free(optimal);
        return status;
    }
    // The reference encoder's parse is tried where layer 2 pays at all: a
    // stream that the optimal parse cannot shorten holds nothing for it.
    uint32_t reference_len = UINT32_MAX;
    if (optimal_len < len) {
        status = delta_encode(layer1, len, out, &reference_len, 0, nullptr, nullptr);
        if (status != 0) {
            free(optimal);
            return status;
        }
    }
    if (optimal_len < reference_len) {
        if (reference_len != UINT32_MAX) memset(out, 0, reference_len);
        memcpy(out, optimal, optimal_len);
        reference_len = optimal_len;
    }
    free(optimal);
    *out_len = reference_len;
    return 0;
}
