#include "patch/patch_apply.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/byte_stream.h"
#include "common/crc32.h"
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
    if (patch_size <= PATCH_HEADER_SIZE) return PATCH_ERR_CORRUPT;
    patch_header_read(patch, h);
    if (h->reserved != 0) return PATCH_ERR_RESERVED;
    if (!patch_header_magic_ok(h) || patch_size - PATCH_HEADER_SIZE < h->payload_len)
        return PATCH_ERR_CORRUPT;
    if (crc32_of(patch + PATCH_HEADER_SIZE, h->payload_len) != h->payload_crc) return PATCH_ERR_CORRUPT;
    return PATCH_OK;
}

int32_t patch_check_sizes(const PatchHeader* h) {
    if (h->pad_len > PATCH_PAD_MAX) return PATCH_ERR_CORRUPT;
    // The decoder's capacity is 32-bit.
    if (uint64_t{h->old_len} + h->pad_len + h->new_len > UINT32_MAX) return PATCH_ERR_CORRUPT;
    return PATCH_OK;
}

namespace {

uint64_t limit_of(const PatchApplyOptions* options) {
    return options != nullptr && options->memory_limit != 0 ? options->memory_limit : patch_default_memory_limit();
}

}  // namespace

int32_t patch_layer1(const PatchHeader* h, uint8_t* payload, const uint8_t* pad, uint64_t memory_limit,
                     const uint8_t** layer1, uint8_t** owned) {
    patch_scramble(payload, h->payload_len, pad, h->pad_len);
    *owned = nullptr;
    const uint8_t* stream = payload;
    if (h->layer2_used != 0) {
        uint32_t produced = h->delta_len;  // the capacity
        int32_t status = delta_measure(payload, h->payload_len, &produced, 0, 0);
        if (status != PATCH_OK) return status;
        if (produced != h->delta_len) return PATCH_ERR_CORRUPT;
        if (patch_memory_needed(h) > memory_limit) return PATCH_ERR_MEMORY;
        auto* buffer = static_cast<uint8_t*>(calloc(size_t{h->delta_len} + 16, 1));
        if (buffer == nullptr) return PATCH_ERR_MEMORY;
        produced = h->delta_len;
        delta_decode(payload, h->payload_len, buffer, &produced, 0, 0);  // measured: cannot fail
        stream = buffer;
        *owned = buffer;
    } else if (h->payload_len != h->delta_len) {
        return PATCH_ERR_CORRUPT;
    }
    if (crc32_of(stream, h->delta_len) != h->delta_crc) {
        free(*owned);
        *owned = nullptr;
        return PATCH_ERR_CORRUPT;
    }
    *layer1 = stream;
    return PATCH_OK;
}

int32_t patch_check_layer1(const PatchHeader* h, const uint8_t* layer1) {
    uint32_t produced = h->old_len + h->pad_len + h->new_len;  // the capacity
    if (delta_measure(layer1, h->delta_len, &produced, h->old_len, h->start_offset) != 0) return PATCH_ERR_DATA;
    if (uint64_t{produced} + h->start_offset != uint64_t{h->pad_len} + h->new_len) return PATCH_ERR_CORRUPT;
    return PATCH_OK;
}

int32_t patch_apply_image_with(uint8_t* old_data, uint32_t old_len, uint8_t* patch, uint64_t patch_size,
                               const PatchApplyOptions* options, PatchResult* result) {
    PatchHeader h{};
    int32_t status = patch_check_image(patch, patch_size, &h);
    if (status == PATCH_OK && options != nullptr && options->memory_needed != nullptr)
        *options->memory_needed = patch_memory_needed(&h);
    if (status == PATCH_OK && (h.old_len != old_len || crc32_of(old_data, old_len) != h.old_crc))
        status = PATCH_ERR_WRONG_OLD;
    if (status == PATCH_OK) status = patch_check_sizes(&h);
    // The pad on its own first (it is small): every stream is checked
    // before the work area is allocated.
    uint8_t* pad = nullptr;
    if (status == PATCH_OK) {
        pad = static_cast<uint8_t*>(malloc(size_t{h.pad_len} + 1));
        if (pad == nullptr) status = PATCH_ERR_MEMORY;
    }
    const uint8_t* layer1 = nullptr;
    uint8_t* owned = nullptr;
    const uint64_t limit = limit_of(options);
    if (status == PATCH_OK) {
        pad_fill(pad, h.pad_seed, h.pad_len);
        status = patch_layer1(&h, patch + PATCH_HEADER_SIZE, pad, limit, &layer1, &owned);
    }
    if (status == PATCH_OK) status = patch_check_layer1(&h, layer1);
    if (status == PATCH_OK && patch_memory_needed(&h) > limit) status = PATCH_ERR_MEMORY;
    uint8_t* work = nullptr;
    if (status == PATCH_OK) {
        work = static_cast<uint8_t*>(calloc(size_t{h.old_len} + h.pad_len + h.new_len + 16, 1));
        if (work == nullptr) status = PATCH_ERR_MEMORY;
    }
    if (status == PATCH_OK) {
        memcpy(work, old_data, old_len);
        memcpy(work + h.old_len, pad, h.pad_len);
        uint32_t produced = h.old_len + h.pad_len + h.new_len;  // the capacity
        delta_decode(layer1, h.delta_len, work, &produced, h.old_len, h.start_offset);  // measured: cannot fail
        if (crc32_of(work + h.old_len + h.pad_len, h.new_len) != h.new_crc) status = PATCH_ERR_CORRUPT;
    }
    free(old_data);
    free(pad);
    free(owned);
    if (status != PATCH_OK) {
        free(work);
        return status;
    }
    result->work = work;
    result->new_offset = h.old_len + h.pad_len;
    result->new_len = h.new_len;
    result->new_is_package = h.new_is_package;
    memcpy(result->trailer, h.trailer, TRAILER_SIZE);
    return PATCH_OK;
}

int32_t patch_apply_image(uint8_t* old_data, uint32_t old_len, uint8_t* patch, uint64_t patch_size,
                          PatchResult* result) {
    return patch_apply_image_with(old_data, old_len, patch, patch_size, nullptr, result);
}

void patch_result_free(PatchResult* result) {
    free(result->work);
    result->work = nullptr;
}

namespace {

// The bytes of the output file before its trailer: the new data, or the
// package packed again (held in *packed).
int32_t output_bytes(const PatchResult* result, const uint8_t** data, size_t* len, ByteStream* packed) {
    *data = result->work + result->new_offset;
    *len = result->new_len;
    if (result->new_is_package == 0) return PATCH_OK;
    if (package_pack(*data, result->new_len, packed) != PKG_OK) return PATCH_ERR_PACKAGE;
    *data = packed->data;
    *len = packed->size;
    return PATCH_OK;
}

}  // namespace

int32_t patch_write_output(const PatchResult* result, const char* out_path, const char* mode_from) {
    const uint8_t* data = nullptr;
    size_t len = 0;
    ByteStream packed{};
    int32_t status = output_bytes(result, &data, &len, &packed);
    int32_t data_failure = result->new_is_package != 0 ? PATCH_ERR_PACKAGE : PATCH_ERR_FILE;
    SafeFile file;
    SafeFileOptions options{mode_from, 0};
    int saved = 0;
    if (status != PATCH_OK) {
        // packing failed
    } else if (safe_file_open_with(&file, out_path, &options) != 0) {
        status = data_failure;
    } else if (safe_file_write(&file, data, len) != 0) {
        saved = errno;
        safe_file_abort(&file);
        status = data_failure;
    } else {
        safe_file_write(&file, result->trailer, TRAILER_SIZE);
        if (safe_file_commit(&file) != 0) status = PATCH_ERR_FILE;
    }
    if (saved == 0) saved = errno;
    bs_free(&packed);
    errno = saved;
    return status;
}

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

int32_t patch_check_output(const PatchResult* result) {
    const uint8_t* data = nullptr;
    size_t len = 0;
    ByteStream packed{};
    int32_t status = output_bytes(result, &data, &len, &packed);
    bs_free(&packed);
    return status;
}

int32_t patch_read_file(const char* path, uint8_t** image, uint64_t* size) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return PATCH_ERR_FILE;
    int64_t file_len = file_size(file);
    int32_t status = PATCH_OK;
    if (file_len < 0) {
        status = PATCH_ERR_FILE;
    } else if (file_len <= PATCH_HEADER_SIZE || file_len > int64_t{UINT32_MAX} + PATCH_HEADER_SIZE) {
        status = PATCH_ERR_CORRUPT;  // no patch is larger than its header and a 32-bit payload
    } else {
        size_t len = static_cast<size_t>(file_len);
        *image = static_cast<uint8_t*>(calloc(len + 16, 1));
        if (*image == nullptr) {
            status = PATCH_ERR_MEMORY;
        } else if (fseek(file, 0, SEEK_SET) != 0 || fread(*image, 1, len, file) != len) {
            free(*image);
            status = PATCH_ERR_FILE;
        }
        *size = len;
    }
    fclose(file);
    return status;
}

int32_t patch_apply_load(const char* old_path, const char* patch_path, PatchResult* result,
                         PatchApplyStep* failed_step, const PatchApplyOptions* options) {
    PatchApplyStep ignored;
    PatchApplyStep& step = failed_step != nullptr ? *failed_step : ignored;
    step = APPLY_STEP_NONE;
    if (old_path == nullptr || patch_path == nullptr) return PATCH_ERR_ARGS;
    uint8_t* old_data = nullptr;
    uint32_t old_len = 0;
    uint8_t old_trailer[TRAILER_SIZE];
    step = APPLY_STEP_OLD;
    int32_t status = load_input(old_path, &old_data, &old_len, nullptr, old_trailer);
    if (status != PATCH_OK) return status;

    uint8_t* patch = nullptr;
    uint64_t patch_size = 0;
    step = APPLY_STEP_PATCH;
    status = patch_read_file(patch_path, &patch, &patch_size);
    if (status != PATCH_OK) {
        free(old_data);
        return status;
    }
    step = APPLY_STEP_CHECK;
    status = patch_apply_image_with(old_data, old_len, patch, patch_size, options, result);
    free(patch);
    if (status == PATCH_OK) step = APPLY_STEP_NONE;
    return status;
}

int32_t patch_apply_with(const char* old_path, const char* patch_path, const char* out_path,
                         const PatchApplyOptions* options) {
    const bool dry_run = options != nullptr && options->dry_run != 0;
    if (old_path == nullptr || patch_path == nullptr || (out_path == nullptr && !dry_run)) return PATCH_ERR_ARGS;
    PatchResult result{};
    int32_t status = patch_apply_load(old_path, patch_path, &result, nullptr, options);
    if (status != PATCH_OK) return status;
    status = dry_run ? patch_check_output(&result) : patch_write_output(&result, out_path);
    patch_result_free(&result);
    return status;
}

int32_t patch_apply(const char* old_path, const char* patch_path, const char* out_path) {
    return patch_apply_with(old_path, patch_path, out_path, nullptr);
}
