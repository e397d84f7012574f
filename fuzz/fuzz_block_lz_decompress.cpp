// Arbitrary block LZ streams against arbitrary capacities: the decoder may
// refuse (-1) or succeed, but never read outside the stream nor write
// outside the destination (both are exact heap blocks here, so the
// sanitizers see any stray access).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "package/block_lz_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the capacity (0 to 65535), the rest is the stream.
    uint32_t capacity = static_cast<uint32_t>(data[0] | (data[1] << 8));
    size_t stream_len = size - 2;
    auto* src = static_cast<uint8_t*>(malloc(stream_len ? stream_len : 1));
    auto* dst = static_cast<uint8_t*>(malloc(capacity ? capacity : 1));
    if (stream_len) memcpy(src, data + 2, stream_len);
    int32_t got = block_lz_decompress(src, static_cast<uint32_t>(stream_len), dst, capacity);
    if (got < -1 || (got >= 0 && static_cast<uint32_t>(got) > capacity)) abort();
    free(src);
    free(dst);
    return 0;
}
