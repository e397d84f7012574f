#include "patch/status.h"

const char* patch_status_text(int32_t status) {
    switch (status) {
        case PATCH_OK: return "success";
        case PATCH_ERR_ARGS: return "a path is missing";
        case PATCH_ERR_MEMORY: return "out of memory";
        case PATCH_ERR_FILE: return "a file cannot be opened, read or written";
        case PATCH_ERR_TOO_LARGE: return "old and new data together exceed the window (16 MiB; 1.5 GiB with --best)";
        case PATCH_ERR_DATA:
            return "a file is 64 bytes long or shorter, or the delta cannot be coded or decoded";
        case PATCH_ERR_CORRUPT: return "the patch is damaged";
        case PATCH_ERR_RESERVED: return "the patch's reserved header word is not zero";
        case PATCH_ERR_PACKAGE: return "a package cannot be unpacked or packed";
        case PATCH_ERR_WRONG_OLD: return "the old file is not the one the patch was made for";
        case PATCH_ERR_DESCRIPTOR: return "a package has an inconsistent item descriptor";
        default: return "the delta stream is damaged";
    }
}
