#include "patch/input.h"

#include <cstdlib>
#include <cstring>

#include "package/package_status.h"
#include "package/transcoder.h"
#include "patch/status.h"

int64_t file_size(FILE* file) {
    long here = ftell(file);
    if (here < 0 || fseek(file, 0, SEEK_END) != 0) return -1;
    long size = ftell(file);
    if (fseek(file, here, SEEK_SET) != 0) return -1;
    return size;
}

namespace {

// Reads the trailer (the last 64 bytes) and returns the data length, or a
// negative status.
int64_t read_trailer(const char* path, uint8_t trailer[TRAILER_SIZE]) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return PATCH_ERR_FILE;
    int64_t size = file_size(file);
    int64_t status = 0;
    if (size < 0 || size > static_cast<int64_t>(UINT32_MAX)) {
        status = PATCH_ERR_FILE;
    } else if (size <= TRAILER_SIZE) {
        status = PATCH_ERR_DATA;
    } else if (fseek(file, static_cast<long>(size - TRAILER_SIZE), SEEK_SET) != 0 ||
               fread(trailer, 1, TRAILER_SIZE, file) != TRAILER_SIZE) {
        status = PATCH_ERR_FILE;
    }
    fclose(file);
    return status != 0 ? status : size - TRAILER_SIZE;
}

// The file's first `length` bytes in a zero-filled buffer of length + 16.
int32_t read_plain(const char* path, uint32_t length, uint8_t** data) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return PATCH_ERR_FILE;
    auto* buffer = static_cast<uint8_t*>(calloc(static_cast<size_t>(length) + 16, 1));
    if (buffer == nullptr) {
        fclose(file);
        return PATCH_ERR_MEMORY;
    }
    if (fseek(file, 0, SEEK_SET) != 0 || fread(buffer, 1, length, file) != length) {
        fclose(file);
        free(buffer);
        return PATCH_ERR_FILE;
    }
    fclose(file);
    *data = buffer;
    return PATCH_OK;
}

}  // namespace

int32_t load_input(const char* path, uint8_t** data, uint32_t* length, int32_t* is_package,
                   uint8_t trailer[TRAILER_SIZE]) {
    int64_t data_len = read_trailer(path, trailer);
    if (data_len < 0) return static_cast<int32_t>(data_len);

    uint8_t* image = nullptr;
    uint32_t image_len = 0;
    int32_t package_status = package_unpack_file(path, &image, &image_len);
    uint8_t* buffer = nullptr;
    int32_t flag = 0;
    if (package_status == PKG_OK) {
        buffer = static_cast<uint8_t*>(calloc(static_cast<size_t>(image_len) + 16, 1));
        if (buffer != nullptr) memcpy(buffer, image, image_len);
        free(image);
        if (buffer == nullptr) return PATCH_ERR_MEMORY;
        data_len = image_len;
        flag = 1;
    } else if (package_status == PKG_NOTHING_TO_DO) {
        int32_t status = read_plain(path, static_cast<uint32_t>(data_len), &buffer);
        if (status != PATCH_OK) return status;
    } else {
        return package_status == PKG_INCONSISTENT ? PATCH_ERR_DESCRIPTOR : PATCH_ERR_PACKAGE;
    }
    if (is_package != nullptr) *is_package = flag;
    *data = buffer;
    *length = static_cast<uint32_t>(data_len);
    return PATCH_OK;
}
