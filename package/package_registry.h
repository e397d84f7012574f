// Unpacking package files, and the registry of the images handed out by
// package_load.
//
// package_unpack_file reads a file whole and unpacks it; the image is the
// caller's (free()), nothing is recorded anywhere, and calls may run on
// several threads at once. This is what the library itself uses.
//
// A PackageRegistry is a caller's record of the images it was handed by
// package_registry_load; only those are accepted by
// package_registry_release. A zero-filled record is an empty registry; one
// registry is used by one thread at a time.
//
// package_load and package_release keep their contract (any image handed
// out may be released by any later call, a second release answers 2), which
// asks for one registry shared by every caller in the process: they use one
// such registry, guarded by a lock, so they too may be called from several
// threads. Nothing else in the library touches it.
//
// Statuses are those of package/package_status.h.
#pragma once
#include <cstdint>

#include "common/ptr_list.h"

struct PackageRegistry {
    PtrList images;
};

// Reads the file at `path` whole and unpacks it. On 0, *image is the
// unpacked image (the caller's, free()) and *length its length. Any other
// status hands out nothing: 1 null argument, 2 not a package (an empty file
// included) or nothing compressed, 3 out of memory, 4 the file cannot be
// examined, opened or read in full (or is 4 GiB or more), 5 / 20 damaged.
int32_t package_unpack_file(const char* path, uint8_t** image, uint32_t* length);

// package_unpack_file, and the image is recorded in `registry`, which owns
// it until package_registry_release. 1 also for a null registry.
int32_t package_registry_load(PackageRegistry* registry, const char* path, uint8_t** image,
                              uint32_t* length);

// Frees an image that `registry` holds and removes it: 0, 1 for a null
// argument, 2 for a pointer it does not hold (one released already
// included).
int32_t package_registry_release(PackageRegistry* registry, uint8_t* image);

// Frees every image the registry still holds; it is empty afterwards.
void package_registry_clear(PackageRegistry* registry);

// package_registry_load and package_registry_release on the process's one
// shared registry (guarded).
int32_t package_load(const char* path, uint8_t** image, uint32_t* length);
int32_t package_release(uint8_t* image);
