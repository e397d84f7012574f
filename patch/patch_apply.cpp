/*
 * Turns an old file and a patch into a new file, by way of a work area held in memory.
 * patch_apply_load reads both inputs and hands them to patch_apply_in, which checks, unscrambles,
 * decodes and verifies; a PatchResult then carries the work area to one of three output functions,
 * which write it, send it to a descriptor or only try the packing. Ownership moves with the data:
 * the old buffer goes to patch_apply_in, the work area to the result, and patch_result_free ends
 * it. The checks build on each other, since later sums and pointer offsets rely on lengths that
 * earlier steps have bounded.
 */
#include "patch/patch_apply.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/byte_stream.h"
#include "common/crc32.h"
#include "common/file_read.h"
#include "common/pad.h"
#include "common/platform.h"
#include "common/safe_file.h"
#include "delta/delta_decode.h"
#include "package/package_status.h"
#include "package/transcoder.h"
#include "patch/input.h"
#include "patch/memory_limit.h"
#include "patch/scramble.h"
#include "patch/status.h"

int32_t patch_check_image(const uint8_t* patch, uint64_t patch_size, PatchHeader* h) {
    // Also keeps the subtraction below from wrapping, as patch_size is unsigned.
    if (patch_size <= PATCH_HEADER_SIZE) return PATCH_ERR_CORRUPT;
    patch_header_read(patch, h);
    // Tested before the magic, so an image with both wrong is answered with the reserved-word
    // status.
    if (h->reserved != 0) return PATCH_ERR_RESERVED;
    if (!patch_header_magic_ok(h) || patch_size - PATCH_HEADER_SIZE < h->payload_len)
        return PATCH_ERR_CORRUPT;
    // Reads payload_len bytes, so it has to follow the test that they lie within the file. The
    // checksum is over the payload as stored, so it must also come before patch_layer1 unscrambles
    // it in place.
    if (crc32_of(patch + PATCH_HEADER_SIZE, h->payload_len) != h->payload_crc) return PATCH_ERR_CORRUPT;
    return PATCH_OK;
}

int32_t patch_status_of_layer2(int32_t delta_status, PatchCause* cause) {
    switch (delta_status) {
        case DELTA_OK: *cause = PATCH_CAUSE_NONE; return PATCH_OK;
        // The status is the one a wrong old file gets too; only the cause separates them.
        case DELTA_TRAILING_BYTES: *cause = PATCH_CAUSE_LAYER2_LEFTOVER; return PATCH_ERR_WRONG_OLD;
        case DELTA_TRUNCATED: *cause = PATCH_CAUSE_LAYER2_TRUNCATED; return PATCH_ERR_DATA;
        // A decoder status not listed here lands in this case as well, so an unknown failure can
        // never pass as success.
        case DELTA_OUT_OF_BOUNDS:
        default: *cause = PATCH_CAUSE_LAYER2_OUT_OF_BOUNDS; return PATCH_ERR_CORRUPT;
    }
}

// Later code adds these three lengths in 32 bits and relies on this check having passed. Example:
// old_len 3,000,000,000 and new_len 2,000,000,000 make 5,000,000,000 and are refused, where a
// 32-bit sum would have wrapped to 705,032,704 and looked harmless.
int32_t patch_check_sizes(const PatchHeader* h) {
    if (h->pad_len > PATCH_PAD_MAX) return PATCH_ERR_CORRUPT;
    // The decoder's capacity is 32-bit.
    if (uint64_t{h->old_len} + h->pad_len + h->new_len > UINT32_MAX) return PATCH_ERR_CORRUPT;
    return PATCH_OK;
}

namespace {

// Never gives 0, because the default is at least 256 MiB, so patch_work_room can take the result
// as a real limit.
uint64_t limit_of(const PatchApplyOptions* options) {
    return options != nullptr && options->memory_limit != 0 ? options->memory_limit : patch_default_memory_limit();
}

// Whether a buffer of `bytes` may be allocated before the stream that fills
// it has been walked: a small claim, and all the header claims within the
// limit, so that the statuses come out as after a walk.
bool claim_is_cheap(uint64_t bytes, const PatchHeader* h, uint64_t memory_limit) {
    // The second half matters for the order of errors: a patch over the limit is walked even when
    // this one buffer is small, so a broken stream is reported as broken and not as a lack of
    // memory.
    return bytes <= PATCH_UNPROVEN_CLAIM && patch_memory_needed(h) <= memory_limit;
}

}  // namespace

// The caller must have checked the payload's checksum and filled the pad. Without layer 2 the
// stream returned lies inside the payload, so the patch image has to outlive its use; with layer 2
// it lies in *owned.
int32_t patch_layer1(const PatchHeader* h, uint8_t* payload, const uint8_t* pad, uint64_t memory_limit,
                     const uint8_t** layer1, uint8_t** owned, PatchCause* cause) {
    PatchCause ignored;
    PatchCause& why = cause != nullptr ? *cause : ignored;
    why = PATCH_CAUSE_NONE;
    patch_scramble(payload, h->payload_len, pad, h->pad_len);
    *owned = nullptr;
    const uint8_t* stream = payload;
    if (h->layer2_used != 0) {
        const bool prove = !claim_is_cheap(uint64_t{h->delta_len} + 16, h, memory_limit);
        // Goes in as the room available and comes back as the length produced, in delta_measure as
        // in delta_decode.
        uint32_t produced = h->delta_len;  // the capacity
        if (prove) {
            int32_t status =
                patch_status_of_layer2(delta_measure(payload, h->payload_len, &produced, 0, 0), &why);
            if (status != PATCH_OK) return status;
            if (produced != h->delta_len) return PATCH_ERR_CORRUPT;
            // Needed only after a walk: a claim that skipped it has already been held to the limit
            // by claim_is_cheap.
            if (patch_memory_needed(h) > memory_limit) return PATCH_ERR_MEMORY;
        }
        auto* buffer = static_cast<uint8_t*>(calloc(size_t{h->delta_len} + 16, 1));
        if (buffer == nullptr) return PATCH_ERR_MEMORY;
        produced = h->delta_len;
        // Walked already when proved: then it cannot fail.
        int32_t status = patch_status_of_layer2(delta_decode(payload, h->payload_len, buffer, &produced, 0, 0), &why);
        // A stream may decode without error and still stop short. With delta_len 1000 and 900
        // bytes produced, the rest of the buffer would be mere zeros from calloc.
        if (status == PATCH_OK && produced != h->delta_len) status = PATCH_ERR_CORRUPT;
        if (status != PATCH_OK) {
            free(buffer);
            return status;
        }
        stream = buffer;
        *owned = buffer;
    } else if (h->payload_len != h->delta_len) {
        return PATCH_ERR_CORRUPT;
    }
    // Covers both cases, the decoded buffer and the bare payload. On a mismatch *owned is null or
    // freed and then cleared, so the caller can free it unconditionally.
    if (crc32_of(stream, h->delta_len) != h->delta_crc) {
        free(*owned);
        *owned = nullptr;
        return PATCH_ERR_CORRUPT;
    }
    *layer1 = stream;
    return PATCH_OK;
}

// Call only after patch_check_sizes, or the capacity could wrap.
int32_t patch_check_layer1(const PatchHeader* h, const uint8_t* layer1) {
    uint32_t produced = h->old_len + h->pad_len + h->new_len;  // the capacity
    if (delta_measure(layer1, h->delta_len, &produced, h->old_len, h->start_offset) != DELTA_OK)
        return PATCH_ERR_DATA;  // whatever the decoder's status
    // start_offset counts towards the pad and new data without being produced. With pad_len 100,
    // new_len 1000 and start_offset 40 the stream must give exactly 1060 bytes. The sum is made in
    // 64 bits so that a huge start_offset cannot wrap into a match.
    if (uint64_t{produced} + h->start_offset != uint64_t{h->pad_len} + h->new_len) return PATCH_ERR_CORRUPT;
    return PATCH_OK;
}

// Changes nothing in the patch and reports no reason, since patch_check_image and patch_apply_in
// repeat these tests and give the statuses.
size_t patch_work_room(const uint8_t* patch, uint64_t patch_size, uint64_t memory_limit) {
    if (patch_size <= PATCH_HEADER_SIZE) return 0;
    PatchHeader h{};
    patch_header_read(patch, &h);
    if (h.reserved != 0 || !patch_header_magic_ok(&h) || patch_size - PATCH_HEADER_SIZE < h.payload_len) return 0;
    if (patch_check_sizes(&h) != PATCH_OK) return 0;
    if (patch_memory_needed(&h) > (memory_limit != 0 ? memory_limit : patch_default_memory_limit())) return 0;
    return size_t{h.pad_len} + h.new_len;
}

// Each step runs only while status is still PATCH_OK, so failures fall through to the one place at
// the end that frees everything. An early return in between would leak the old data, which this
// function owns from the start.
int32_t patch_apply_in(uint8_t* old_data, uint32_t old_len, size_t old_capacity, uint8_t* patch,
                       uint64_t patch_size, PatchResult* result, const PatchApplyOptions* options) {
    result->cause = PATCH_CAUSE_NONE;
    PatchHeader h{};
    int32_t status = patch_check_image(patch, patch_size, &h);
    // Set as soon as the image passes its checks, even if the patch is refused later, so a caller
    // can learn how much memory a refused patch asked for. An image that fails them leaves it
    // untouched.
    if (status == PATCH_OK && options != nullptr && options->memory_needed != nullptr)
        *options->memory_needed = patch_memory_needed(&h);
    // The length goes first because it costs nothing. Once it matches, h.old_len and old_len are
    // interchangeable in the offsets and copies below.
    if (status == PATCH_OK && h.old_len != old_len) {
        status = PATCH_ERR_WRONG_OLD;
        result->cause = PATCH_CAUSE_OLD_LENGTH;
    } else if (status == PATCH_OK && crc32_of(old_data, old_len) != h.old_crc) {
        status = PATCH_ERR_WRONG_OLD;
        result->cause = PATCH_CAUSE_OLD_CRC;
    }
    if (status == PATCH_OK) status = patch_check_sizes(&h);
    // The pad on its own first (it is small), so that every stream is
    // checked before the work area is allocated.
    uint8_t* pad = nullptr;
    if (status == PATCH_OK) {
        // The extra byte keeps a pad_len of 0 from becoming malloc(0), which may return null and
        // would be mistaken for a lack of memory.
        pad = static_cast<uint8_t*>(malloc(size_t{h.pad_len} + 1));
        if (pad == nullptr) status = PATCH_ERR_MEMORY;
    }
    const uint8_t* layer1 = nullptr;
    uint8_t* owned = nullptr;
    const uint64_t limit = limit_of(options);
    if (status == PATCH_OK) {
        pad_fill(pad, h.pad_seed, h.pad_len);
        status = patch_layer1(&h, patch + PATCH_HEADER_SIZE, pad, limit, &layer1, &owned, &result->cause);
    }
    // Computed even after a failure, but used only while status is PATCH_OK, when the lengths have
    // been checked.
    const size_t work_size = size_t{h.old_len} + h.pad_len + h.new_len + 16;
    // Example: 40 MiB of old and 50 MiB of new data pass the 64 MiB bound, so the stream is walked
    // first; 20 MiB of each is decoded at once if it fits the limit.
    const bool prove = !claim_is_cheap(work_size, &h, limit);
    if (status == PATCH_OK && prove) {
        status = patch_check_layer1(&h, layer1);
        if (status == PATCH_ERR_DATA) result->cause = PATCH_CAUSE_LAYER1_DECODE;
    }
    // This is the limit check for a patch without layer 2, since patch_layer1 applies it only to
    // layered ones. It follows the walk so that a bad stream is reported before a lack of memory.
    if (status == PATCH_OK && patch_memory_needed(&h) > limit) status = PATCH_ERR_MEMORY;
    // The work area: the old data's own buffer when it has the room (its
    // bytes behind the data are zero), else a new one.
    uint8_t* work = old_data;
    // An old_capacity of 0 always leads to a new buffer, as work_size is at least 16.
    if (status == PATCH_OK && old_capacity < work_size) {
        auto* fresh = static_cast<uint8_t*>(calloc(work_size, 1));
        if (fresh == nullptr) {
            status = PATCH_ERR_MEMORY;
        } else {
            memcpy(fresh, old_data, old_len);
            // From here work is the only owner. If calloc failed, work still points at the old
            // data, so the single free at the end is right either way.
            free(old_data);
            work = fresh;
        }
    }
    if (status == PATCH_OK) {
        // Completes the layout the decoder works on: old data, pad, new data. With old_len 1000
        // and pad_len 100 the new data starts at 1100, which is also new_offset.
        memcpy(work + h.old_len, pad, h.pad_len);
        uint32_t produced = h.old_len + h.pad_len + h.new_len;  // the capacity
        // Walked already when proved: then it cannot fail.
        if (delta_decode(layer1, h.delta_len, work, &produced, h.old_len, h.start_offset) != DELTA_OK) {
            status = PATCH_ERR_DATA;  // whatever the decoder's status
            result->cause = PATCH_CAUSE_LAYER1_DECODE;
        } else if (uint64_t{produced} + h.start_offset != uint64_t{h.pad_len} + h.new_len) {
            // The last gate: a result is handed out only when the new data itself matches the
            // header's checksum.
            status = PATCH_ERR_CORRUPT;
        } else if (crc32_of(work + h.old_len + h.pad_len, h.new_len) != h.new_crc) {
            status = PATCH_ERR_CORRUPT;
        }
    }
    free(pad);
    free(owned);
    if (status != PATCH_OK) {
        free(work);  // the old data's buffer, or the work area that took it over
        return status;
    }
    // The result's other fields are filled only on success. After a failure just the cause is
    // meaningful, and there is no work area to release.
    result->work = work;
    result->new_offset = h.old_len + h.pad_len;
    result->new_len = h.new_len;
    result->new_is_package = h.new_is_package;
    // Copied, not pointed to, so the caller may free the patch image straight away.
    memcpy(result->trailer, h.trailer, TRAILER_SIZE);
    return PATCH_OK;
}

int32_t patch_apply_image_with(uint8_t* old_data, uint32_t old_len, uint8_t* patch, uint64_t patch_size,
                               const PatchApplyOptions* options, PatchResult* result) {
    // Capacity 0 says nothing is known about room behind the old data, so the work area is always
    // a new buffer.
    return patch_apply_in(old_data, old_len, 0, patch, patch_size, result, options);
}

int32_t patch_apply_image(uint8_t* old_data, uint32_t old_len, uint8_t* patch, uint64_t patch_size,
                          PatchResult* result) {
    return patch_apply_in(old_data, old_len, 0, patch, patch_size, result);
}

void patch_result_free(PatchResult* result) {
    free(result->work);
    // Makes a second call harmless.
    result->work = nullptr;
}

namespace {

// The bytes of the output file before its trailer: the new data, or the
// package packed again (held in *packed).
int32_t output_bytes(const PatchResult* result, const uint8_t** data, size_t* len, ByteStream* packed) {
    *data = result->work + result->new_offset;
    *len = result->new_len;
    // Plain new data is lent straight from the work area, so *packed stays empty and *data is
    // valid only as long as the result is.
    if (result->new_is_package == 0) return PATCH_OK;
    if (package_pack(*data, result->new_len, packed) != PKG_OK) return PATCH_ERR_PACKAGE;
    *data = packed->data;
    *len = packed->size;
    // *data now points into *packed, so callers release the stream only after the last write.
    return PATCH_OK;
}

}  // namespace

int32_t patch_write_output(const PatchResult* result, const char* out_path, const char* mode_from) {
    const uint8_t* data = nullptr;
    size_t len = 0;
    ByteStream packed{};
    int32_t status = output_bytes(result, &data, &len, &packed);
    // Failures to open or write count as package failures when a package is being written; a
    // failed commit is a file error in both cases.
    int32_t data_failure = result->new_is_package != 0 ? PATCH_ERR_PACKAGE : PATCH_ERR_FILE;
    SafeFile file;
    SafeFileOptions options{mode_from, 0};
    int saved = 0;
    if (status != PATCH_OK) {
        // packing failed
    } else if (safe_file_open_with(&file, out_path, &options) != 0) {
        status = data_failure;
    } else if (safe_file_write(&file, data, len) != 0) {
        // Kept before the abort, whose own clean-up could change errno.
        saved = errno;
        safe_file_abort(&file);
        status = data_failure;
    } else {
        safe_file_write(&file, result->trailer, TRAILER_SIZE);
        if (safe_file_commit(&file) != 0) status = PATCH_ERR_FILE;
    }
    // A value kept from a failed write stays; the other paths take errno here, before bs_free can
    // disturb it.
    if (saved == 0) saved = errno;
    bs_free(&packed);
    errno = saved;
    return status;
}

// Writes directly, so a failure can leave part of the output in fd. The trailer is tried only once
// all the data is out.
int32_t patch_write_output_fd(const PatchResult* result, int fd) {
    const uint8_t* data = nullptr;
    size_t len = 0;
    ByteStream packed{};
    int32_t status = output_bytes(result, &data, &len, &packed);
    if (status == PATCH_OK &&
        (!platform_write_all(fd, data, len) || !platform_write_all(fd, result->trailer, TRAILER_SIZE)))
        status = PATCH_ERR_FILE;
    int saved = errno;
    bs_free(&packed);
    errno = saved;
    return status;
}

// Can fail only for a package, as plain new data needs no preparation.
int32_t patch_check_output(const PatchResult* result) {
    const uint8_t* data = nullptr;
    size_t len = 0;
    ByteStream packed{};
    int32_t status = output_bytes(result, &data, &len, &packed);
    bs_free(&packed);
    return status;
}

int32_t patch_read_file(const char* path, uint8_t** image, uint64_t* size) {
    ReadFile file;
    int32_t status = patch_status_of_read(file_open_read(&file, path));
    if (status != PATCH_OK) return status;
    if (file.size <= PATCH_HEADER_SIZE) {
        file_close(&file);
        return PATCH_ERR_CORRUPT;
    }
    // No patch is larger than its header and a 32-bit payload; the reader
    // takes no file of 4 GiB or more, so every size it takes fits.
    size_t capacity = 0;
    *size = file.size;
    // Read whole, then descrambled: sized for large pages (a wish).
    const size_t room = platform_filled_size(size_t{file.size} + 16) - file.size;
    // *size is already set at this point even if the read fails, so callers must go by the status.
    return patch_status_of_read(file_read_alloc(&file, room, 16, image, &capacity));
}

int32_t patch_apply_load(const char* old_path, const char* patch_path, PatchResult* result,
                         PatchApplyStep* failed_step, const PatchApplyOptions* options) {
    PatchApplyStep ignored;
    // step is set before each stage is tried, so an early return leaves it naming the stage that
    // failed. Null paths leave it at APPLY_STEP_NONE.
    PatchApplyStep& step = failed_step != nullptr ? *failed_step : ignored;
    step = APPLY_STEP_NONE;
    result->cause = PATCH_CAUSE_NONE;
    if (old_path == nullptr || patch_path == nullptr) return PATCH_ERR_ARGS;
    // The old file is opened and examined first: a missing or short one is
    // reported before the patch is touched.
    step = APPLY_STEP_OLD;
    InputFile old_file;
    int32_t status = input_open(&old_file, old_path);
    if (status != PATCH_OK) {
        if (status == PATCH_ERR_DATA) result->cause = PATCH_CAUSE_SHORT_INPUT;
        return status;
    }
    // The patch is read before the old data, so that the old data can be
    // read straight into the work area; its failures are reported after
    // the old file's, in the order the checks are made.
    uint8_t* patch = nullptr;
    uint64_t patch_size = 0;
    int32_t patch_status = patch_read_file(patch_path, &patch, &patch_size);
    // A patch that could not be read asks for no room. Example: old data of 1000 bytes, pad_len
    // 100 and new_len 2000 give 2100, and with the 16 spare bytes the buffer reaches the 3116 that
    // patch_apply_in needs to avoid a copy.
    size_t room = patch_status == PATCH_OK ? patch_work_room(patch, patch_size, limit_of(options)) : 0;
    // The old data's buffer becomes the work area, filled whole: sized for
    // large pages (input_read adds its 16 spare bytes; a wish too).
    if (room != 0) room = platform_filled_size(size_t{old_file.file.size} + room + 16) - old_file.file.size - 16;
    LoadedInput old_data;
    status = input_read(&old_file, room, &old_data);
    if (status != PATCH_OK) {
        // The image is held only if its read succeeded.
        if (patch_status == PATCH_OK) free(patch);
        return status;
    }
    step = APPLY_STEP_PATCH;
    if (patch_status != PATCH_OK) {
        // patch_apply_in, which would have taken the old data over, is not reached on this path.
        free(old_data.data);
        return patch_status;
    }
    step = APPLY_STEP_CHECK;
    // Takes over old_data.data whatever it returns, so freeing it here as well would be a double
    // free.
    status = patch_apply_in(old_data.data, old_data.length, old_data.capacity, patch, patch_size, result, options);
    free(patch);
    if (status == PATCH_OK) step = APPLY_STEP_NONE;
    return status;
}

int32_t patch_apply_with(const char* old_path, const char* patch_path, const char* out_path,
                         const PatchApplyOptions* options, PatchCause* cause) {
    PatchCause ignored;
    PatchCause& why = cause != nullptr ? *cause : ignored;
    why = PATCH_CAUSE_NONE;
    const bool dry_run = options != nullptr && options->dry_run != 0;
    // A missing out_path is accepted only in a dry run, which never uses it.
    if (old_path == nullptr || patch_path == nullptr || (out_path == nullptr && !dry_run)) return PATCH_ERR_ARGS;
    PatchResult result{};
    int32_t status = patch_apply_load(old_path, patch_path, &result, nullptr, options);
    if (status != PATCH_OK) {
        // Only failures up to the decoding carry a cause; when the output step fails it stays
        // PATCH_CAUSE_NONE. Nothing needs freeing here, as a failed load leaves no work area.
        why = result.cause;
        return status;
    }
    status = dry_run ? patch_check_output(&result) : patch_write_output(&result, out_path);
    // Has to wait until the output is done, which reads the new data from the work area.
    patch_result_free(&result);
    return status;
}

int32_t patch_apply_with_cause(const char* old_path, const char* patch_path, const char* out_path,
                               PatchCause* cause) {
    return patch_apply_with(old_path, patch_path, out_path, nullptr, cause);
}

int32_t patch_apply(const char* old_path, const char* patch_path, const char* out_path) {
    return patch_apply_with_cause(old_path, patch_path, out_path, nullptr);
}
