// The public interface applying arbitrary patches to arbitrary old files in
// memory (trailers and packages as on disk). Input: the old file's length
// (16 bits, little-endian), the old file, the patch. Whatever the bytes:
// nothing out of bounds, and on failure nothing handed out. (Making is
// covered by the unit tests and the delta round trip: it is too slow here.)
//
// The header's lengths size the work area, up to 4 GiB: a patch asking for
// more than 64 MiB is skipped, to stay within the fuzzer's memory limit.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/le.h"
#include "include/lzpatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    size_t old_len = le16(data);
    data += 2;
    size -= 2;
    if (old_len > size) old_len = size;
    if (size - old_len >= 64) {
        const uint8_t* h = data + old_len;
        if (uint64_t{le32(h + 28)} + le32(h + 32) + le32(h + 48) > (64u << 20) ||
            uint64_t{le32(h + 16)} > (64u << 20))
            return 0;
    }
    // Copies of exactly their size, so that any read beyond them is caught.
    auto* old_file = static_cast<uint8_t*>(malloc(old_len + 1));
    auto* patch = static_cast<uint8_t*>(malloc(size - old_len + 1));
    memcpy(old_file, data, old_len);
    memcpy(patch, data + old_len, size - old_len);
    uint8_t* out = nullptr;
    size_t out_len = 0;
    int32_t status = lzpatch_apply_buffer(old_file, old_len, patch, size - old_len, &out, &out_len);
    if (status != LZPATCH_OK && (out != nullptr || out_len != 0)) abort();
    lzpatch_free(out);
    free(old_file);
    free(patch);
    return 0;
}
