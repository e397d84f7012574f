// Making a patch: the delta encoder runs over old data, scramble pad and
// new data with the old data as dictionary only (layer 1), then once more
// over its own output (layer 2, kept only when strictly shorter); the
// payload is XORed with the pad, and the patch is proved by applying it to
// the scratch file "difftest.tmp" in the current directory. That scratch
// file is created exclusively (never an existing file, never through a
// link) before the patch is written, and removed afterwards; a
// "difftest.tmp" that is already there is refused (-3) and left alone.
//
// Progress and stage messages go to the `messages` stream given (stdout for
// patch_make); a null stream prints nothing.
#pragma once
#include <cstdint>
#include <cstdio>

#include "patch/patch_header.h"

// The most bytes the encoder sees: old data, pad and new data together.
constexpr uint32_t PATCH_WINDOW = 16u << 20;

// The user record of progress_report.
struct ProgressState {
    int32_t first_call;  // 1 until the first call has printed its banner
    uint32_t total;      // bytes the encoder will consume
    FILE* out;           // where the lines go; null for none
    const struct PatchMakeOptions* options;  // its progress callback, when set; may be null
};

// Prints "Processing data..." once, then "Rdt: %u (of %u total) :: Wrt: %u\r".
void progress_report(uint32_t read, uint32_t written, int32_t kind, void* state);

// Which encoder writes the delta streams. The reference encoder's patches
// are fixed to the byte; any other encoder writes streams that every
// applier reads.
enum PatchEncoder : int32_t {
    PATCH_ENCODER_REFERENCE = 0,
    PATCH_ENCODER_BEST = 1,
};

// How one patch is made. A zero-initialised record is the reference
// encoder, seed 0, no messages and no progress.
struct PatchMakeOptions {
    uint32_t seed;         // the scramble pad's seed
    int32_t encoder;       // a PatchEncoder
    FILE* messages;        // stage and counter lines (stdout for patch_make); null: none
    // Progress for people: bytes of the work area consumed so far and the
    // total, called on the calling thread; null: none.
    void (*progress)(uint64_t done, uint64_t total, void* user);
    void* progress_user;
};

// The most old + pad + new bytes the chosen encoder takes: PATCH_WINDOW,
// or PATCH_BEST_WINDOW (patch/best_layers.h) for the best encoder.
uint64_t patch_window_of(const PatchMakeOptions* options);

// The core on buffers. Takes over `old_data` and `new_data` (C allocator)
// and releases them on every path. On 0, *patch holds the whole patch file
// (*patch_len bytes, header first), owned by the caller (free()).
// Statuses: -4 (inputs beyond the window), -2, -5 (layer 1 failed), or
// layer 2's own status.
int32_t patch_create(uint8_t* old_data, uint32_t old_len, uint8_t* new_data, uint32_t new_len,
                     uint32_t new_is_package, const uint8_t trailer[TRAILER_SIZE],
                     const PatchMakeOptions* options, uint8_t** patch, uint32_t* patch_len);

// The same core on a work area the caller has laid out: old data at 0,
// PAD_SIZE bytes for the pad, new data at old_len + PAD_SIZE, 16 zero bytes
// behind it. Takes `work` over and releases it on every path.
int32_t patch_create_in(uint8_t* work, uint32_t old_len, uint32_t new_len, uint32_t new_is_package,
                        const uint8_t trailer[TRAILER_SIZE], const PatchMakeOptions* options, uint8_t** patch,
                        uint32_t* patch_len);

// Where making a patch failed, for messages that name the file.
enum PatchMakeStep : int32_t {
    MAKE_STEP_NONE = 0,
    MAKE_STEP_OLD,        // loading the old file
    MAKE_STEP_NEW,        // loading the new file
    MAKE_STEP_SCRATCH,    // "difftest.tmp" exists already or is one of the three files
    MAKE_STEP_ENCODE,     // the window limit, memory, the encoders
    MAKE_STEP_WRITE,      // writing the patch file
    MAKE_STEP_SELF_TEST,  // applying the new patch to the scratch file
};

// Makes `patch_path` from the old and the new file with the pad seed given,
// writing it safely (a failed write leaves no patch and keeps what stood
// there), then self-tests it. A call in which "difftest.tmp" exists (any
// kind of file, a link too) or is the old, new or patch file, or in which
// the patch file is the old or the new file, is refused (-3) before
// anything is written. On failure
// *failed_step (when given) tells where.
int32_t patch_make_with(const char* old_path, const char* new_path, const char* patch_path,
                        const PatchMakeOptions* options, PatchMakeStep* failed_step = nullptr);

// patch_make_with with the reference encoder, that seed and those messages.
int32_t patch_make_seeded(const char* old_path, const char* new_path, const char* patch_path,
                          uint32_t seed, FILE* messages, PatchMakeStep* failed_step = nullptr);

// As patch_make_seeded with the current time as seed and messages on stdout.
int32_t patch_make(const char* old_path, const char* new_path, const char* patch_path);
