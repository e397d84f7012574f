// Statuses of the patch tool. 0 is success, every failure negative; the
// command line exits with the status (a parent sees its low eight bits).
#pragma once
#include <cstdint>

constexpr int32_t PATCH_OK = 0;
constexpr int32_t PATCH_ERR_ARGS = -1;          // an absent path; a wrong argument count
constexpr int32_t PATCH_ERR_MEMORY = -2;        // a buffer cannot be allocated
constexpr int32_t PATCH_ERR_FILE = -3;          // a file cannot be opened, read or written
constexpr int32_t PATCH_ERR_TOO_LARGE = -4;     // inputs beyond the 16 MiB window
constexpr int32_t PATCH_ERR_DATA = -5;          // input without room for a trailer; a delta that fails
constexpr int32_t PATCH_ERR_CORRUPT = -6;       // the patch is damaged
constexpr int32_t PATCH_ERR_RESERVED = -7;      // the reserved header word is not zero
constexpr int32_t PATCH_ERR_PACKAGE = -8;       // a package cannot be unpacked or packed
constexpr int32_t PATCH_ERR_WRONG_OLD = -9;     // the old file is not the one the patch was made for
constexpr int32_t PATCH_ERR_DESCRIPTOR = -11;   // a package item descriptor is inconsistent

// What a status means, in a few plain words, for messages to people.
const char* patch_status_text(int32_t status);
