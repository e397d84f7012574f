// Applying a patch: the old data and the patch image are checked against
// the header, the payload is unscrambled and decoded into the work area
// (old data, scramble pad, new data), and the new data is verified by
// length and CRC-32 before anything is written.
//
// Hostile input: every header length is taken as outside input. Sizes and
// sums are computed in 64 bits; a header whose work area cannot be
// represented is refused (-6) before anything is allocated for it; the
// decoder never reads or writes outside its buffers.
#pragma once
#include <cstdint>

#include <cstddef>

#include "patch/patch_header.h"
#include "patch/status.h"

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

// Unscrambles the payload in place with the pad (h->pad_len bytes) and
// yields the layer-1 delta stream in a new buffer of delta_len + 16 bytes
// (*layer1, free()): layer 2 decoded, or the payload itself, its length and
// CRC-32 verified. -2, -6, or the layer-2 decoder's own status (-9 bytes
// left over, -5 cut short, -6 out of bounds), told apart in *cause when
// given.
int32_t patch_layer1(const PatchHeader* h, uint8_t* payload, const uint8_t* pad, uint8_t** layer1,
                     PatchCause* cause = nullptr);

// The layer-2 decoder's statuses in the patch tool's words: the same
// numbers, each with its cause.
int32_t patch_status_of_layer2(int32_t delta_status, PatchCause* cause);

// The core on buffers. Takes over `old_data` (from the C allocator) and
// releases it on every path. The patch image is `patch_size` bytes, with 16
// writable bytes behind them; its payload is unscrambled in place. Returns
// 0 or a status of the patch tool (-2, -5, -6, -7, -9, or a layer-2 decoder
// status). On 0, *result owns the work area; on failure result->cause
// tells the causes of a shared status apart.
int32_t patch_apply_image(uint8_t* old_data, uint32_t old_len, uint8_t* patch, uint64_t patch_size,
                          PatchResult* result);

// The same, where the old data's buffer holds `old_capacity` bytes, all
// zero behind the data: when that is room enough, the work area is made in
// it and nothing is copied.
int32_t patch_apply_in(uint8_t* old_data, uint32_t old_len, size_t old_capacity, uint8_t* patch,
                       uint64_t patch_size, PatchResult* result);

// The room behind the old data that the work area of this patch needs
// (pad and new data) as its header says, or 0 for a header that is refused
// before the old data is looked at (size, reserved word, magic, payload
// length; the checksums are left to the apply). Only a wish: nothing
// depends on it but whether the old data has to be copied.
size_t patch_work_room(const uint8_t* patch, uint64_t patch_size);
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
                         PatchApplyStep* failed_step = nullptr);

// The whole job on files: loads the old file, reads the patch, applies it,
// writes the output. Each input is opened once and read once; the old data
// is read straight into the work area. Prints nothing. Returns 0 or a patch
// tool status; *cause (when given) tells the causes of a shared status
// apart. Safe on several threads at once (with different output paths).
int32_t patch_apply_with_cause(const char* old_path, const char* patch_path, const char* out_path,
                               PatchCause* cause);

// patch_apply_with_cause without the cause.
int32_t patch_apply(const char* old_path, const char* patch_path, const char* out_path);
