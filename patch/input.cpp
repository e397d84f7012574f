#include "patch/input.h"

#include <cstdlib>
#include <cstring>

#include "package/package_format.h"
#include "package/package_status.h"
#include "package/transcoder.h"
#include "patch/status.h"

namespace {

constexpr size_t kSpare = 16;  // zero bytes the codecs may read behind any data

}  // namespace

int64_t file_size(FILE* file) {
    long here = ftell(file);
    if (here < 0 || fseek(file, 0, SEEK_END) != 0) return -1;
    long size = ftell(file);
    if (fseek(file, here, SEEK_SET) != 0) return -1;
    return size;
}

int32_t patch_status_of_read(int32_t read_status) {
    switch (read_status) {
        case FILE_READ_OK: return PATCH_OK;
        case FILE_READ_NO_MEMORY: return PATCH_ERR_MEMORY;
        case FILE_READ_CANNOT_OPEN:
        case FILE_READ_CANNOT_READ:
        case FILE_READ_TOO_LARGE:
        default: return PATCH_ERR_FILE;
    }
}

int32_t patch_status_of_unpack(int32_t package_status) {
    switch (package_status) {
        case PKG_OK: return PATCH_OK;
        case PKG_INCONSISTENT: return PATCH_ERR_DESCRIPTOR;
        case PKG_BAD_ARGUMENT:
        case PKG_NOTHING_TO_DO:
        case PKG_NO_MEMORY:
        case PKG_FILE_ERROR:
        case PKG_DAMAGED:
        default: return PATCH_ERR_PACKAGE;
    }
}

int32_t input_open(InputFile* input, const char* path) {
    int32_t status = patch_status_of_read(file_open_read(&input->file, path));
    if (status != PATCH_OK) return status;
    if (input->file.size <= TRAILER_SIZE) {
        file_close(&input->file);
        return PATCH_ERR_DATA;
    }
    return PATCH_OK;
}

uint32_t input_plain_length(const InputFile* input) { return input->file.size - TRAILER_SIZE; }

void input_close(InputFile* input) { file_close(&input->file); }

namespace {

// The file's bytes are in `bytes` (capacity bytes, zero behind the file):
// either they are the data, or they hold a package to unpack into a new
// buffer with `wish` spare bytes (fewer, 16, when memory is short).
// *owned says whether `bytes` was allocated here and is to be released.
int32_t split_input(uint8_t* bytes, uint32_t size, size_t capacity, size_t wish, bool owned,
                    LoadedInput* out) {
    const uint32_t plain_len = size - TRAILER_SIZE;
    memcpy(out->trailer, bytes + plain_len, TRAILER_SIZE);

    // A package is recognised from the bytes just read; unpacking gives a
    // new image, and the file's bytes are done with.
    uint8_t* image = nullptr;
    uint32_t image_len = 0;
    int32_t unpacked = package_unpack(bytes, size, wish, &image, &image_len);
    if (unpacked == PKG_NO_MEMORY && wish != kSpare)  // the room is only a wish
        unpacked = package_unpack(bytes, size, wish = kSpare, &image, &image_len);
    if (unpacked == PKG_NOTHING_TO_DO) {
        memset(bytes + plain_len, 0, TRAILER_SIZE);  // the data's spare bytes begin here
        out->data = bytes;
        out->length = plain_len;
        out->capacity = capacity;
        out->is_package = 0;
        return PATCH_OK;
    }
    if (owned) free(bytes);
    if (unpacked != PKG_OK) return patch_status_of_unpack(unpacked);
    out->data = image;
    out->length = image_len;
    out->capacity = size_t{image_len} + wish;
    out->is_package = 1;
    return PATCH_OK;
}

}  // namespace

int32_t input_read(InputFile* input, size_t room, LoadedInput* out) {
    // Behind the file's bytes: the spare zeros, and the room when it fits.
    uint8_t* bytes = nullptr;
    size_t capacity = 0;
    size_t wish = room <= SIZE_MAX - kSpare ? room + kSpare : kSpare;
    uint32_t size = input->file.size;
    int32_t status =
        patch_status_of_read(file_read_alloc(&input->file, wish, kSpare, &bytes, &capacity));
    if (status != PATCH_OK) return status;
    return split_input(bytes, size, capacity, wish, true, out);
}

int32_t input_read_to(InputFile* input, uint8_t* dst, size_t dst_capacity, LoadedInput* out) {
    uint32_t size = input->file.size;
    if (dst_capacity < size_t{size} + kSpare) return input_read(input, 0, out);
    int32_t status = patch_status_of_read(file_read_to(&input->file, dst));
    if (status != PATCH_OK) return status;
    return split_input(dst, size, dst_capacity, kSpare, false, out);
}

int32_t input_split_bytes(const uint8_t* file, size_t len, size_t room, LoadedInput* out) {
    if (len > UINT32_MAX) return PATCH_ERR_FILE;
    if (len <= TRAILER_SIZE) return PATCH_ERR_DATA;
    const uint32_t plain_len = static_cast<uint32_t>(len) - TRAILER_SIZE;
    size_t wish = room <= SIZE_MAX - kSpare - plain_len ? room + kSpare : kSpare;
    uint8_t* image = nullptr;
    uint32_t image_len = 0;
    int32_t unpacked = package_unpack(file, static_cast<uint32_t>(len), wish, &image, &image_len);
    if (unpacked == PKG_NO_MEMORY && wish != kSpare)  // the room is only a wish
        unpacked = package_unpack(file, static_cast<uint32_t>(len), wish = kSpare, &image, &image_len);
    if (unpacked == PKG_NOTHING_TO_DO) {
        image = static_cast<uint8_t*>(calloc(size_t{plain_len} + wish, 1));
        if (image == nullptr && wish != kSpare)
            image = static_cast<uint8_t*>(calloc(size_t{plain_len} + (wish = kSpare), 1));
        if (image == nullptr) return PATCH_ERR_MEMORY;
        memcpy(image, file, plain_len);
        image_len = plain_len;
    } else if (unpacked != PKG_OK) {
        return patch_status_of_unpack(unpacked);
    }
    memcpy(out->trailer, file + plain_len, TRAILER_SIZE);
    out->data = image;
    out->length = image_len;
    out->capacity = size_t{image_len} + wish;
    out->is_package = unpacked == PKG_OK ? 1 : 0;
    return PATCH_OK;
}

int32_t load_input(const char* path, uint8_t** data, uint32_t* length, int32_t* is_package,
                   uint8_t trailer[TRAILER_SIZE]) {
    InputFile input;
    int32_t status = input_open(&input, path);
    if (status != PATCH_OK) return status;
    LoadedInput loaded;
    status = input_read(&input, 0, &loaded);
    if (status != PATCH_OK) return status;
    if (is_package != nullptr) *is_package = loaded.is_package;
    memcpy(trailer, loaded.trailer, TRAILER_SIZE);
    *data = loaded.data;
    *length = loaded.length;
    return PATCH_OK;
}
