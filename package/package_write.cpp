// Whole packages on buffers: package_unpack turns a file's bytes into an
// unpacked image with room behind it; package_pack leaves the packed image
// in a stream (the patch tool writes it itself), package_write_packed
// writes it to a file the safe way.
#include <cstdlib>
#include <cstring>

#include "common/byte_stream.h"
#include "common/safe_file.h"
#include "package/package_status.h"
#include "package/transcoder.h"

int32_t package_unpack(const uint8_t* file, uint32_t length, size_t room, uint8_t** image,
                       uint32_t* image_len) {
    if (file == nullptr || image == nullptr || image_len == nullptr) return PKG_BAD_ARGUMENT;
    ByteStream input;
    ByteStream output;
    bs_attach(&input, const_cast<uint8_t*>(file), length);  // only read
    bs_init(&output);
    int32_t status = package_transcode(input, &output, 0);
    if (status != PKG_OK) {
        bs_free(&output);
        return status;
    }
    // The stream's buffer grown in place where the allocator can (large
    // blocks are remapped, not copied); its bytes past the image are not
    // known to be zero, so they are cleared.
    uint32_t size = output.size;
    uint8_t* data = output.data;
    if (room > SIZE_MAX - size) {
        free(data);
        return PKG_NO_MEMORY;
    }
    if (size_t{size} + room > output.capacity) {
        auto* grown = static_cast<uint8_t*>(realloc(data, size_t{size} + room));
        if (grown == nullptr) {
            free(data);
            return PKG_NO_MEMORY;
        }
        data = grown;
    }
    if (room != 0) memset(data + size, 0, room);
    *image = data;
    *image_len = size;
    return PKG_OK;
}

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
