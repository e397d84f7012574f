// Statuses of the package subsystem. Every package operation returns one of
// these; callers see them unchanged (the patch tool maps them to its own
// negative codes at its boundary).
#pragma once
#include <cstdint>

enum : int32_t {
    PKG_OK = 0,             // success
    PKG_BAD_ARGUMENT = 1,   // a null pointer, or a zero length where a buffer is required
    PKG_NOTHING_TO_DO = 2,  // not a package, nothing to (un)pack, or an unregistered image
    PKG_NO_MEMORY = 3,      // an allocation failed, or an image would reach 4 GiB
    PKG_FILE_ERROR = 4,     // a file could not be examined, opened, read or written in full
    PKG_DAMAGED = 5,        // bytes beyond the input, a hash mismatch, a bad item stream
    PKG_INCONSISTENT = 20,  // a descriptor with exactly one of its two sizes 0
};
