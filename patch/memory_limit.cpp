#include "patch/memory_limit.h"

#include "common/platform.h"
#include "patch/best_layers.h"

uint64_t patch_default_memory_limit() {
    constexpr uint64_t kUnknown = uint64_t{2} << 30;
    constexpr uint64_t kLeast = uint64_t{256} << 20;
    // The most a patch that lzpatch-make writes can need: the best
    // encoder's whole window as work area and, coded twice, a layer 1 that
    // is never longer than its literals (9 bits a byte) and its end.
    constexpr uint64_t kMadeMost = uint64_t{PATCH_BEST_WINDOW} + uint64_t{PATCH_BEST_WINDOW} / 8 * 9 + 64;
    uint64_t memory = platform_physical_memory();
    if (memory == 0) return kUnknown;
    uint64_t quarter = memory / 4;
    if (quarter < kLeast) return kLeast;
    return quarter < kMadeMost ? quarter : kMadeMost;
}

uint64_t patch_memory_needed(const PatchHeader* h) {
    uint64_t need = uint64_t{h->old_len} + h->pad_len + h->new_len + 16;
    if (h->layer2_used != 0) need += uint64_t{h->delta_len} + 16;
    return need;
}
