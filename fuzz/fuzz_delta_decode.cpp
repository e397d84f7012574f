// Arbitrary delta streams over arbitrary preloaded areas: the decoder may
// succeed or refuse, but never read outside the stream nor write outside
// dst[prefix_len + start_offset, capacity). Stream and destination are
// exact heap blocks, so the sanitizers see any stray access; the preloaded
// bytes are checked to be untouched. Walking the stream without writing
// (delta_measure) gives exactly the decoder's status and count, and the
// plain decoder of the tests (tests/delta/plain_decode.h) the same status,
// count and bytes over the whole area.
//
// Input: 1 mode byte, 2 bytes of capacity, 4 + 4 bytes from which
// prefix_len and start_offset are derived, then the stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/le.h"
#include "delta/delta_decode.h"
#include "tests/delta/plain_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 11) return 0;
    const uint8_t mode = data[0];
    const uint32_t capacity = le16(data + 1) % 8192;
    uint32_t prefix_len = le32(data + 3);
    uint32_t start_offset = le32(data + 7);
    if ((mode & 1) == 0) {  // mostly starts inside the area, sometimes just past it
        prefix_len %= capacity + 2;
        start_offset %= 64;
    }
    const size_t stream_len = size - 11;

    auto* src = static_cast<uint8_t*>(malloc(stream_len ? stream_len : 1));
    auto* dst = static_cast<uint8_t*>(malloc(capacity ? capacity : 1));
    if (stream_len) memcpy(src, data + 11, stream_len);
    for (uint32_t i = 0; i < capacity; ++i) dst[i] = static_cast<uint8_t>(i * 7 + mode);

    uint32_t len = capacity;
    const int32_t status = delta_decode(src, static_cast<uint32_t>(stream_len), dst, &len, prefix_len, start_offset);
    uint32_t measured = capacity;
    if (delta_measure(src, static_cast<uint32_t>(stream_len), &measured, prefix_len, start_offset) != status ||
        measured != len)
        abort();
    if (status != DELTA_OK && status != DELTA_TRAILING_BYTES && status != DELTA_TRUNCATED &&
        status != DELTA_OUT_OF_BOUNDS)
        abort();
    const uint64_t front = static_cast<uint64_t>(prefix_len) + start_offset;
    if (len != 0 && front + len > capacity) abort();
    for (uint64_t i = 0; i < front && i < capacity; ++i) {
        if (dst[i] != static_cast<uint8_t>(i * 7 + mode)) abort();  // preloaded bytes are only read
    }
    auto* plain = static_cast<uint8_t*>(malloc(capacity ? capacity : 1));
    for (uint32_t i = 0; i < capacity; ++i) plain[i] = static_cast<uint8_t>(i * 7 + mode);
    uint32_t plain_len = capacity;
    if (plain_delta_decode(src, static_cast<uint32_t>(stream_len), plain, &plain_len, prefix_len, start_offset) !=
            status ||
        plain_len != len || (capacity != 0 && memcmp(plain, dst, capacity) != 0))
        abort();
    free(plain);
    free(src);
    free(dst);
    return 0;
}
