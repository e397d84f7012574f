// Packing an image for output: package_pack leaves the packed image in a
// stream (the patch tool writes it itself), package_write_packed writes it
// to a file the safe way.
#include "common/byte_stream.h"
#include "common/safe_file.h"
#include "package/package_status.h"
#include "package/transcoder.h"

int32_t package_pack(const uint8_t* data, uint32_t length, ByteStream* out) {
    if (data == nullptr || length == 0 || out == nullptr) return PKG_BAD_ARGUMENT;
    bs_init(out);
    ByteStream input;
    bs_attach(&input, const_cast<uint8_t*>(data), length);  // only read
    int32_t status = package_transcode(input, out, 1);
    if (status != PKG_OK) bs_free(out);
    return status;
}

int32_t package_write_stream(ByteStream* image, const char* path) {
    int32_t status = safe_file_write_all(path, image->data, image->size) == 0 ? PKG_OK : PKG_FILE_ERROR;
    bs_free(image);
    return status;
}

int32_t package_write_packed(const uint8_t* data, uint32_t length, const char* path) {
    if (data == nullptr || length == 0 || path == nullptr) return PKG_BAD_ARGUMENT;
    ByteStream packed;
    int32_t status = package_pack(data, length, &packed);
    return status != PKG_OK ? status : package_write_stream(&packed, path);
}
