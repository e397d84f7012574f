// Applying a patch: the old data and the patch image are checked against
// the header, the payload is unscrambled and decoded into the work area
// (old data, scramble pad, new data), and the new data is verified by
// length and CRC-32 before anything is written.
//
// Hostile input: every header length is taken as outside input. Sizes and
// sums are computed in 64 bits. Nothing is allocated for a size the patch
// cannot back: a pad longer than PATCH_PAD_MAX or a work area beyond 32
// bits is refused (-6); a delta stream whose output area would be larger
// than PATCH_UNPROVEN_CLAIM is first walked without writing (delta_measure),
// so a stream that would not decode to the length the header claims is
// refused with the status its decoding would give before that area exists
// (smaller areas are allocated and decoded into at once, with the same
// statuses); and the header's buffers together must fit the memory limit
// (patch/memory_limit.h), else -2. What is left costs what the patch really
// decodes to. The decoder never reads or writes outside its buffers.
//
// Not covered by any checksum, and so taken as they stand: the trailer
// (header bytes 64..127, appended to the output as it is), old_len_copy
// (never read), new_is_package (decides whether the output is packed again:
// set on a patch whose new data is no package image, the apply fails with
// -8; cleared on one whose new data is, the unpacked image is written
// plainly), and any bytes behind the payload (ignored). A non-zero
// layer2_used or new_is_package acts as 1 whatever its value.
#pragma once
#include <cstdint>

#include <cstddef>

#include "patch/memory_limit.h"
#include "patch/patch_header.h"
#include "patch/status.h"

// How one patch is applied. A zero-initialised record: the default memory
// limit, the output written.
struct PatchApplyOptions {
    uint64_t memory_limit;     // most bytes the header's buffers may take; 0: patch_default_memory_limit()
    int32_t dry_run;           // non-zero: every step but writing the output (a package is still packed, in memory)
    uint64_t* memory_needed;   // when set: receives patch_memory_needed once the header has been read
};

// What a successful apply yields: the work area, in which the new data
// lies at `new_offset`, and what the header says about writing it.
struct PatchResult {
    uint8_t* work;            // owned; released with patch_result_free
    uint32_t new_offset;      // old_len + pad_len
    uint32_t new_len;
    uint32_t new_is_package;  // non-zero: the new data is packed again on output
    uint8_t trailer[TRAILER_SIZE];
    PatchCause cause;         // on failure: which of a status's causes it was
};

// Reads a whole patch file (one open, one read) into a zero-filled buffer
// of its size + 16 (owned by the caller, free()). -3 when it cannot be
// opened or read, -6 when it is 128 bytes or shorter (or larger than any
// patch can be), -2.
int32_t patch_read_file(const char* path, uint8_t** image, uint64_t* size);

// The checks a patch image passes before the old data is looked at, in
// this order: longer than its header, reserved word 0 (-7), the magic, the
// payload within the file, the payload's CRC-32 (each -6). Fills *h.
int32_t patch_check_image(const uint8_t* patch, uint64_t patch_size, PatchHeader* h);

// Sizes no maker writes, checked after the old data: a pad longer than
// PATCH_PAD_MAX, a work area that does not fit 32 bits (-6).
int32_t patch_check_sizes(const PatchHeader* h);

// Unscrambles the payload in place with the pad (h->pad_len bytes) and
// yields the layer-1 delta stream. With layer 2 it is first measured (its
// own decoder status, or -6 when it does not give delta_len bytes), then
// the memory limit is checked (-2) and it is decoded into a new buffer of
// delta_len + 16 bytes, which *owned receives (free()). Without layer 2
// payload_len must equal delta_len (-6) and the payload itself is the
// stream (*owned null). Then delta_crc (-6). On 0 *layer1 points at the
// stream. Layer 2's statuses are told apart in *cause when given.
int32_t patch_layer1(const PatchHeader* h, uint8_t* payload, const uint8_t* pad, uint64_t memory_limit,
                     const uint8_t** layer1, uint8_t** owned, PatchCause* cause = nullptr);

// The layer-1 stream walked without writing, as it will decode into the
// work area: -5 when it would not decode (the old data's bytes do not
// matter for that), -6 when it gives another new length than new_len.
int32_t patch_check_layer1(const PatchHeader* h, const uint8_t* layer1);

// The layer-2 decoder's statuses in the patch tool's words: the same
// numbers, each with its cause.
int32_t patch_status_of_layer2(int32_t delta_status, PatchCause* cause);

// The core on buffers. Takes over `old_data` (from the C allocator) and
// releases it on every path. The patch image is `patch_size` bytes, with 16
// writable bytes behind them; its payload is unscrambled in place. Returns
// 0 or a status of the patch tool (-2, -5, -6, -7, -9, or a layer-2 decoder
// status). On 0, *result owns the work area; on failure result->cause
// tells the causes of a shared status apart. `options` may be null.
int32_t patch_apply_image_with(uint8_t* old_data, uint32_t old_len, uint8_t* patch, uint64_t patch_size,
                               const PatchApplyOptions* options, PatchResult* result);
int32_t patch_apply_image(uint8_t* old_data, uint32_t old_len, uint8_t* patch, uint64_t patch_size,
                          PatchResult* result);

// The same, where the old data's buffer holds `old_capacity` bytes, all
// zero behind the data: when that is room enough, the work area is made in
// it and nothing is copied.
int32_t patch_apply_in(uint8_t* old_data, uint32_t old_len, size_t old_capacity, uint8_t* patch,
                       uint64_t patch_size, PatchResult* result, const PatchApplyOptions* options = nullptr);

// The room behind the old data that the work area of this patch needs
// (pad and new data) as its header says, or 0 for a header that is refused
// before the old data is looked at (size, reserved word, magic, payload
// length; the checksums are left to the apply), whose sizes are none a
// maker writes, or whose buffers pass the memory limit (0: the default).
// Only a wish: nothing depends on it but whether the old data has to be
// copied.
size_t patch_work_room(const uint8_t* patch, uint64_t patch_size, uint64_t memory_limit = 0);
void patch_result_free(PatchResult* result);

// Writes the new data to `out_path`, packed again when the header says so,
// followed by the trailer. The output goes to a new file that replaces
// `out_path` only once complete (common/safe_file.h: an existing file the
// process may not write is refused); on failure `out_path` is left as it
// was and errno says why. A new `out_path` takes the permission bits of
// `mode_from` when given. -8 when the package cannot be packed or written,
// -3 for any other write.
int32_t patch_write_output(const PatchResult* result, const char* out_path, const char* mode_from = nullptr);
// The same bytes written to the open file `fd` (a scratch file), at its
// current position. -8 (packing) or -3 (errno says why).
int32_t patch_write_output_fd(const PatchResult* result, int fd);

// Where applying on files failed, for messages that name the file.
enum PatchApplyStep : int32_t {
    APPLY_STEP_NONE = 0,
    APPLY_STEP_OLD,    // loading the old file (-3, -5, -2, -8, -11)
    APPLY_STEP_PATCH,  // reading the patch file (-3, -6, -2)
    APPLY_STEP_CHECK,  // the checks and the decoding (patch_apply_image)
    APPLY_STEP_WRITE,  // writing the output
};

// Everything before the output is written: loads the old file, reads the
// patch and applies it. On 0, *result owns the work area. On failure
// *failed_step (when given) says where.
int32_t patch_apply_load(const char* old_path, const char* patch_path, PatchResult* result,
                         PatchApplyStep* failed_step = nullptr, const PatchApplyOptions* options = nullptr);

// What writing would pack, without writing: -8 when the header asks for a
// package and the new data does not pack, else 0. The packed bytes are
// built in memory and released.
int32_t patch_check_output(const PatchResult* result);

// The whole job on files: loads the old file, reads the patch, applies it,
// writes the output. Each input is opened once and read once; the old data
// is read straight into the work area. Prints nothing. Returns 0 or a patch
// tool status; *cause (when given) tells the causes of a shared status
// apart. Safe on several threads at once (with different output paths).
int32_t patch_apply_with_cause(const char* old_path, const char* patch_path, const char* out_path,
                               PatchCause* cause);

// The same with options (null: the defaults). In a dry run every step but
// the write is made, a package output packed in memory, and `out_path` may
// be null.
int32_t patch_apply_with(const char* old_path, const char* patch_path, const char* out_path,
                         const PatchApplyOptions* options, PatchCause* cause = nullptr);

// patch_apply_with_cause without the cause.
int32_t patch_apply(const char* old_path, const char* patch_path, const char* out_path);
