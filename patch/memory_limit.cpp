#include "patch/memory_limit.h"

#include "common/platform.h"

uint64_t patch_default_memory_limit() {
    constexpr uint64_t kUnknown = uint64_t{2} << 30;
    constexpr uint64_t kLeast = uint64_t{256} << 20;
    uint64_t memory = platform_physical_memory();
    if (memory == 0) return kUnknown;
    uint64_t quarter = memory / 4;
    return quarter > kLeast ? quarter : kLeast;
}

uint64_t patch_memory_needed(const PatchHeader* h) {
    uint64_t need = uint64_t{h->old_len} + h->pad_len + h->new_len + 16;
    if (h->layer2_used != 0) need += uint64_t{h->delta_len} + 16;
    return need;
}
