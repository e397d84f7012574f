// Unpacking files, caller-held registries, and the one shared registry
// behind package_load and package_release.
#include "package/package_registry.h"

#include <cstdlib>
#include <mutex>

#include "common/file_read.h"
#include "package/package_status.h"
#include "package/transcoder.h"

namespace {

// The file reader's statuses in this subsystem's words.
int32_t package_status_of_read(int32_t read_status) {
    switch (read_status) {
        case FILE_READ_OK: return PKG_OK;
        case FILE_READ_NO_MEMORY: return PKG_NO_MEMORY;
        case FILE_READ_CANNOT_OPEN:
        case FILE_READ_CANNOT_READ:
        case FILE_READ_TOO_LARGE:
        default: return PKG_FILE_ERROR;
    }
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
    int32_t status = package_status_of_read(file_read_whole(path, 0, &file, &file_len));
    if (status != PKG_OK) return status;
    status = package_unpack(file, file_len, 0, image, length);
    free(file);
    return status;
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
