// Arbitrary bytes as a package, unpacked and packed. Neither may fault or
// leak; and whenever unpacking succeeds and its image packs, the packed
// image must unpack to exactly the same image again (unless the image
// itself reads as the short layout, which holds the magic at 64).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/byte_stream.h"
#include "package/package_status.h"
#include "package/transcoder.h"

namespace {

// Transcodes an exact heap copy of data[0, size).
int32_t run(const uint8_t* data, size_t size, int32_t mode, ByteStream* out) {
    auto* copy = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (size) memcpy(copy, data, size);
    ByteStream in;
    bs_attach(&in, copy, static_cast<uint32_t>(size));
    bs_init(out);
    int32_t status = package_transcode(in, out, mode);
    free(copy);
    if (status != PKG_OK) bs_free(out);
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteStream packed;
    run(data, size, 1, &packed);
    bs_free(&packed);

    ByteStream image;
    if (run(data, size, 0, &image) != PKG_OK) return 0;
    bool reads_short = memcmp(image.data + 64, "QN.8", 4) == 0;
    ByteStream repacked;
    bs_init(&repacked);
    if (!reads_short && run(image.data, image.size, 1, &repacked) == PKG_OK) {
        ByteStream again;
        if (run(repacked.data, repacked.size, 0, &again) != PKG_OK) abort();
        if (again.size != image.size || memcmp(again.data, image.data, image.size) != 0) abort();
        bs_free(&again);
    }
    bs_free(&repacked);
    bs_free(&image);
    return 0;
}
