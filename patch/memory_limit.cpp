#include "patch/memory_limit.h"

#include <unistd.h>

uint64_t patch_default_memory_limit() {
    constexpr uint64_t kUnknown = uint64_t{2} << 30;
    constexpr uint64_t kLeast = uint64_t{256} << 20;
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
        uint64_t eighth = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 8;
        return eighth > kLeast ? eighth : kLeast;
    }
#endif
    return kUnknown;
}

uint64_t patch_memory_needed(const PatchHeader* h) {
    uint64_t need = uint64_t{h->old_len} + h->pad_len + h->new_len + 16;
    if (h->layer2_used != 0) need += uint64_t{h->delta_len} + 16;
    return need;
}
