// package_load and package_release, with the process-wide registry of the
// images handed out.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "common/byte_stream.h"
#include "common/ptr_list.h"
#include "package/package_status.h"
#include "package/transcoder.h"

namespace {

// Every image package_load has handed out and package_release has not yet
// taken back. Zero-filled at start: a valid empty list.
PtrList g_registry;

// Reads the whole file into a new buffer (null for an empty file).
int32_t read_whole_file(const char* path, uint8_t** buffer, uint32_t* length) {
    struct stat st;
    if (stat(path, &st) != 0) return PKG_FILE_ERROR;
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > UINT32_MAX) return PKG_FILE_ERROR;
    uint32_t size = static_cast<uint32_t>(st.st_size);
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return PKG_FILE_ERROR;
    uint8_t* data = nullptr;
    if (size > 0) {
        data = static_cast<uint8_t*>(malloc(size));
        if (data == nullptr) {
            fclose(f);
            return PKG_NO_MEMORY;
        }
        if (fseek(f, 0, SEEK_SET) != 0 || fread(data, 1, size, f) != size) {
            fclose(f);
            free(data);
            return PKG_FILE_ERROR;
        }
    }
    fclose(f);
    *buffer = data;
    *length = size;
    return PKG_OK;
}

}  // namespace

int32_t package_load(const char* path, uint8_t** image, uint32_t* length) {
    if (path == nullptr || image == nullptr || length == nullptr) return PKG_BAD_ARGUMENT;
    uint8_t* file = nullptr;
    uint32_t file_len = 0;
    int32_t status = read_whole_file(path, &file, &file_len);
    if (status != PKG_OK) return status;

    ByteStream input;
    ByteStream output;
    bs_attach(&input, file, file_len);
    bs_init(&output);
    status = package_transcode(input, &output, 0);
    free(file);
    if (status != PKG_OK) {
        bs_free(&output);
        return status;
    }
    uint32_t size = bs_size(&output);
    uint8_t* unpacked = bs_detach(&output);
    // An image that cannot be registered could never be released.
    if (pl_push(&g_registry, unpacked) < 0) {
        free(unpacked);
        return PKG_NO_MEMORY;
    }
    *image = unpacked;
    *length = size;
    return PKG_OK;
}

int32_t package_release(uint8_t* image) {
    if (image == nullptr) return PKG_BAD_ARGUMENT;
    for (int32_t k = 0; k < pl_count(&g_registry); ++k) {
        if (pl_get(&g_registry, k) == image) {
            pl_delete_at(&g_registry, k);  // freed either way; a failed shrink changes nothing
            return PKG_OK;
        }
    }
    return PKG_NOTHING_TO_DO;
}
