// Statuses of the patch tool. 0 is success, every failure negative; the
// command line exits with the status (a parent sees its low eight bits).
//
// The numbers are fixed. Other layers have statuses of their own (the delta
// codec's in delta/delta_decode.h and delta/delta_encode.h, the package
// subsystem's in package/package_status.h); each is turned into one of these
// at the patch tool's boundary, never passed through by number.
//
// Some numbers have more than one cause (-9: the old file does not match,
// or layer 2 has bytes left over behind its end marker; -5 and -6 several
// each). Where it matters, operations also report a PatchCause, which says
// which it was; the status alone stays what callers and scripts rely on.
//
// Every function here is a pure lookup: safe on any thread.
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
// Numbers that another status shares: the same value under the name of its cause.
constexpr int32_t PATCH_ERR_LAYER2_NO_MEMORY = -3;  // making: layer 2 encoding ran out of memory

// Which of the causes that share a status it was.
enum PatchCause : int32_t {
    PATCH_CAUSE_NONE = 0,           // success, or a status with one cause only
    PATCH_CAUSE_OLD_LENGTH,         // -9: the old data's length differs from the header's
    PATCH_CAUSE_OLD_CRC,            // -9: the old data's CRC-32 differs from the header's
    PATCH_CAUSE_LAYER2_LEFTOVER,    // -9: layer 2 ends before its payload does
    PATCH_CAUSE_LAYER2_TRUNCATED,   // -5: layer 2 needs bytes beyond its payload
    PATCH_CAUSE_LAYER2_OUT_OF_BOUNDS,  // -6: layer 2 reaches outside the delta stream's room
    PATCH_CAUSE_LAYER1_DECODE,      // -5: the delta stream does not decode into the work area
    PATCH_CAUSE_SHORT_INPUT,        // -5: an input file is 64 bytes long or shorter
};

// A stable short name for a status ("corrupt patch"); "unknown status" for
// a number that is none of the above. Never null.
const char* patch_status_name(int32_t status);

// A stable short name for a cause ("old file CRC-32 differs"); "" for
// PATCH_CAUSE_NONE and unknown values. Never null.
const char* patch_cause_name(int32_t cause);

// What a status means, in a few plain words, for messages to people.
const char* patch_status_text(int32_t status);
