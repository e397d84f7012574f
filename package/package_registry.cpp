// Unpacking files, caller-held registries, and the one shared registry
// behind package_load and package_release.
#include "package/package_registry.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/byte_stream.h"
#include "package/package_status.h"
#include "package/transcoder.h"

namespace {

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

// The registry of package_load and package_release, and its lock (both
// constant-initialised: usable before any constructor runs).
PackageRegistry g_shared_registry;
std::mutex g_shared_registry_lock;

}  // namespace

int32_t package_unpack_file(const char* path, uint8_t** image, uint32_t* length) {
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
    *length = bs_size(&output);
    *image = bs_detach(&output);
    return PKG_OK;
}

int32_t package_registry_load(PackageRegistry* registry, const char* path, uint8_t** image,
                              uint32_t* length) {
    if (registry == nullptr || path == nullptr || image == nullptr || length == nullptr)
        return PKG_BAD_ARGUMENT;
    uint8_t* unpacked = nullptr;
    uint32_t size = 0;
    int32_t status = package_unpack_file(path, &unpacked, &size);
    if (status != PKG_OK) return status;
    // An image that cannot be registered could never be released.
    if (pl_push(&registry->images, unpacked) < 0) {
        free(unpacked);
        return PKG_NO_MEMORY;
    }
    *image = unpacked;
    *length = size;
    return PKG_OK;
}

int32_t package_registry_release(PackageRegistry* registry, uint8_t* image) {
    if (registry == nullptr || image == nullptr) return PKG_BAD_ARGUMENT;
    for (int32_t k = 0; k < pl_count(&registry->images); ++k) {
        if (pl_get(&registry->images, k) == image) {
            pl_delete_at(&registry->images, k);  // freed either way; a failed shrink changes nothing
            return PKG_OK;
        }
    }
    return PKG_NOTHING_TO_DO;
}

void package_registry_clear(PackageRegistry* registry) {
    if (registry != nullptr) pl_free_all(&registry->images);
}

int32_t package_load(const char* path, uint8_t** image, uint32_t* length) {
    if (path == nullptr || image == nullptr || length == nullptr) return PKG_BAD_ARGUMENT;
    // Unpacked outside the lock; only the record is guarded.
    uint8_t* unpacked = nullptr;
    uint32_t size = 0;
    int32_t status = package_unpack_file(path, &unpacked, &size);
    if (status != PKG_OK) return status;
    {
        std::lock_guard<std::mutex> hold(g_shared_registry_lock);
        if (pl_push(&g_shared_registry.images, unpacked) < 0) status = PKG_NO_MEMORY;
    }
    if (status != PKG_OK) {
        free(unpacked);
        return status;
    }
    *image = unpacked;
    *length = size;
    return PKG_OK;
}

int32_t package_release(uint8_t* image) {
    std::lock_guard<std::mutex> hold(g_shared_registry_lock);
    return package_registry_release(&g_shared_registry, image);
}
