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

#include "tool/patch_header.h"

// What a successful apply yields: the work area, in which the new data
// lies at `new_offset`, and what the header says about writing it.
struct PatchResult {
    uint8_t* work;            // owned; released with patch_result_free
    uint32_t new_offset;      // old_len + pad_len
    uint32_t new_len;
    uint32_t new_is_package;  // non-zero: the new data is packed again on output
    uint8_t trailer[TRAILER_SIZE];
};

// The core on buffers. Takes over `old_data` (from the C allocator) and
// releases it on every path. The patch image is `patch_size` bytes, with 16
// writable bytes behind them; its payload is unscrambled in place. Returns
// 0 or a status of the patch tool (-2, -5, -6, -7, -9, or a layer-2 decoder
// status). On 0, *result owns the work area.
int32_t patch_apply_image(uint8_t* old_data, uint32_t old_len, uint8_t* patch, uint64_t patch_size,
                          PatchResult* result);
void patch_result_free(PatchResult* result);

// Writes the new data to `out_path`, packed again when the header says so,
// followed by the trailer. The output goes to a new file that replaces
// `out_path` only once complete; on failure `out_path` is left as it was.
// -8 when the package cannot be packed or written, -3 for any other write.
int32_t patch_write_output(const PatchResult* result, const char* out_path);

// The whole job on files: loads the old file, reads the patch, applies it,
// writes the output. Prints nothing. Returns 0 or a patch tool status.
int32_t patch_apply(const char* old_path, const char* patch_path, const char* out_path);
