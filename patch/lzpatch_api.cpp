// The public C interface (include/lzpatch.h) as thin layers over the
// patch and package cores. Every function here checks its arguments,
// turns the caller's bytes into the cores' inputs and their results into
// buffers the caller owns; the statuses are the cores' own.
#include "include/lzpatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/byte_stream.h"
#include "common/file_read.h"
#include "common/pad.h"
#include "common/path.h"
#include "common/safe_file.h"
#include "package/package_status.h"
#include "package/rebuilder.h"
#include "package/transcoder.h"
#include "patch/input.h"
#include "patch/patch_apply.h"
#include "patch/patch_make.h"
#include "patch/status.h"

#ifndef LZPATCH_VERSION
#error "the build defines LZPATCH_VERSION"
#endif

// The public numbers are the cores' numbers.
static_assert(LZPATCH_ERR_ARGS == PATCH_ERR_ARGS && LZPATCH_ERR_MEMORY == PATCH_ERR_MEMORY &&
                  LZPATCH_ERR_FILE == PATCH_ERR_FILE && LZPATCH_ERR_TOO_LARGE == PATCH_ERR_TOO_LARGE &&
                  LZPATCH_ERR_DATA == PATCH_ERR_DATA && LZPATCH_ERR_CORRUPT == PATCH_ERR_CORRUPT &&
                  LZPATCH_ERR_RESERVED == PATCH_ERR_RESERVED &&
                  LZPATCH_ERR_PACKAGE == PATCH_ERR_PACKAGE &&
                  LZPATCH_ERR_WRONG_OLD == PATCH_ERR_WRONG_OLD &&
                  LZPATCH_ERR_DESCRIPTOR == PATCH_ERR_DESCRIPTOR,
              "public patch statuses");
static_assert(LZPATCH_PKG_BAD_ARGUMENT == PKG_BAD_ARGUMENT &&
                  LZPATCH_PKG_NOTHING_TO_DO == PKG_NOTHING_TO_DO &&
                  LZPATCH_PKG_NO_MEMORY == PKG_NO_MEMORY && LZPATCH_PKG_DAMAGED == PKG_DAMAGED &&
                  LZPATCH_PKG_INCONSISTENT == PKG_INCONSISTENT,
              "public package statuses");
static_assert(LZPATCH_ENCODER_REFERENCE == PATCH_ENCODER_REFERENCE &&
                  LZPATCH_ENCODER_BEST == PATCH_ENCODER_BEST,
              "public encoder choices");

namespace {

// The output file of an applied patch: the new data, packed again when it
// was a package, then the trailer.
int32_t output_bytes(const PatchResult* result, uint8_t** out, size_t* out_len) {
    const uint8_t* data = result->work + result->new_offset;
    size_t len = result->new_len;
    ByteStream packed{};
    if (result->new_is_package != 0) {
        if (package_pack(data, result->new_len, &packed) != PKG_OK) return PATCH_ERR_PACKAGE;
        data = packed.data;
        len = packed.size;
    }
    auto* file = static_cast<uint8_t*>(malloc(len + TRAILER_SIZE));
    if (file != nullptr) {
        memcpy(file, data, len);
        memcpy(file + len, result->trailer, TRAILER_SIZE);
        *out = file;
        *out_len = len + TRAILER_SIZE;
    }
    bs_free(&packed);
    return file != nullptr ? PATCH_OK : PATCH_ERR_MEMORY;
}

int32_t apply_buffer(const uint8_t* old_file, size_t old_len, const uint8_t* patch, size_t patch_len,
                     uint8_t** out, size_t* out_len) {
    LoadedInput old;
    int32_t status = input_split_bytes(old_file, old_len, 0, &old);
    if (status != PATCH_OK) return status;
    // As a patch file is read: too short, or longer than any patch can be.
    if (patch_len <= PATCH_HEADER_SIZE || patch_len > uint64_t{UINT32_MAX} + PATCH_HEADER_SIZE) {
        free(old.data);
        return PATCH_ERR_CORRUPT;
    }
    // The payload is unscrambled in place: a copy, with the spare bytes behind.
    auto* image = static_cast<uint8_t*>(calloc(patch_len + 16, 1));
    if (image == nullptr) {
        free(old.data);
        return PATCH_ERR_MEMORY;
    }
    memcpy(image, patch, patch_len);
    PatchResult result{};
    status = patch_apply_image(old.data, old.length, image, patch_len, &result);  // takes old.data
    free(image);
    if (status != PATCH_OK) return status;
    status = output_bytes(&result, out, out_len);
    patch_result_free(&result);
    return status;
}

// The options record of the public interface as the core's.
int32_t make_options(const lzpatch_make_options* options, PatchMakeOptions* core) {
    lzpatch_make_options chosen;
    lzpatch_make_options_init(&chosen);
    if (options != nullptr) {
        if (options->size < sizeof(lzpatch_make_options)) return PATCH_ERR_ARGS;
        chosen = *options;  // fields of later versions are not read
    }
    if (chosen.encoder != LZPATCH_ENCODER_REFERENCE && chosen.encoder != LZPATCH_ENCODER_BEST)
        return PATCH_ERR_ARGS;
    *core = PatchMakeOptions{};
    core->seed = chosen.use_seed != 0 ? chosen.seed : time_seed();
    core->encoder = chosen.encoder;
    core->messages = nullptr;
    core->progress = chosen.progress;
    core->progress_user = chosen.progress_user;
    return PATCH_OK;
}

int32_t make_buffer(const uint8_t* old_file, size_t old_len, const uint8_t* new_file, size_t new_len,
                    const PatchMakeOptions* options, uint8_t** patch, size_t* patch_len) {
    LoadedInput old, next;
    int32_t status = input_split_bytes(old_file, old_len, 0, &old);
    if (status != PATCH_OK) return status;
    status = input_split_bytes(new_file, new_len, 0, &next);
    if (status != PATCH_OK) {
        free(old.data);
        return status;
    }
    uint8_t* made = nullptr;
    uint32_t made_len = 0;
    status = patch_create(old.data, old.length, next.data, next.length,
                          static_cast<uint32_t>(next.is_package), next.trailer, options, &made,
                          &made_len);  // takes both inputs
    if (status != PATCH_OK) return status;
    // The proof: the patch applied to the old file as a caller will apply it.
    uint8_t* rebuilt = nullptr;
    size_t rebuilt_len = 0;
    status = apply_buffer(old_file, old_len, made, made_len, &rebuilt, &rebuilt_len);
    free(rebuilt);
    if (status != PATCH_OK) {
        free(made);
        return status;
    }
    *patch = made;
    *patch_len = made_len;
    return PATCH_OK;
}

// A whole file in a new buffer (C allocator), read by the one file reader.
// -3 when it cannot be opened or read in full, or is 4 GiB or more; -2.
int32_t read_whole_file(const char* path, uint8_t** data, size_t* len) {
    uint32_t size = 0;
    int32_t status = patch_status_of_read(file_read_whole(path, 0, data, &size));
    if (status == PATCH_OK) *len = size;
    return status;
}

// A package file handed out: the packed stream, then the trailer.
int32_t package_file_out(ByteStream* packed, const uint8_t* trailer, uint8_t** out, size_t* out_len) {
    static const uint8_t kZeros[TRAILER_SIZE] = {};
    bs_seek(packed, 0, 2);  // the cores leave the cursor behind the item table
    if (bs_write(packed, trailer != nullptr ? trailer : kZeros, TRAILER_SIZE) != TRAILER_SIZE) {
        bs_free(packed);
        return PKG_NO_MEMORY;
    }
    *out_len = bs_size(packed);
    *out = bs_detach(packed);
    return PKG_OK;
}

// The start of every call that hands out a buffer: nothing handed out yet.
template <typename Len>
void clear_out(uint8_t** out, Len* out_len) {
    if (out != nullptr) *out = nullptr;
    if (out_len != nullptr) *out_len = 0;
}

// The arguments of a package operation: an input of 1 byte to 4 GiB and
// somewhere to hand the result out (cleared here).
int32_t package_arguments(const uint8_t* in, size_t in_len, uint8_t** out, size_t* out_len) {
    clear_out(out, out_len);
    if (in == nullptr || in_len == 0 || out == nullptr || out_len == nullptr) return PKG_BAD_ARGUMENT;
    return in_len > UINT32_MAX ? PKG_NO_MEMORY : PKG_OK;
}

}  // namespace

extern "C" {

const char* lzpatch_status_name(int32_t status) {
    switch (status) {
        case LZPATCH_OK: return "LZPATCH_OK: success";
        case LZPATCH_ERR_ARGS: return "LZPATCH_ERR_ARGS: a required argument is missing or not known";
        case LZPATCH_ERR_MEMORY: return "LZPATCH_ERR_MEMORY: out of memory";
        case LZPATCH_ERR_FILE:
            return "LZPATCH_ERR_FILE: a file cannot be opened, read or written (or is 4 GiB or more)";
        case LZPATCH_ERR_TOO_LARGE:
            return "LZPATCH_ERR_TOO_LARGE: old and new data together exceed the window (16 MiB; 1.5 GiB with the best encoder)";
        case LZPATCH_ERR_DATA:
            return "LZPATCH_ERR_DATA: a file is 64 bytes long or shorter, or the delta cannot be "
                   "coded or decoded";
        case LZPATCH_ERR_CORRUPT: return "LZPATCH_ERR_CORRUPT: the patch is damaged";
        case LZPATCH_ERR_RESERVED:
            return "LZPATCH_ERR_RESERVED: the patch's reserved header word is not zero";
        case LZPATCH_ERR_PACKAGE: return "LZPATCH_ERR_PACKAGE: a package cannot be unpacked or packed";
        case LZPATCH_ERR_WRONG_OLD:
            return "LZPATCH_ERR_WRONG_OLD: the old file is not the one the patch was made for (or "
                   "bytes are left over behind the patch's inner stream)";
        case LZPATCH_ERR_DESCRIPTOR:
            return "LZPATCH_ERR_DESCRIPTOR: a package has an inconsistent item descriptor";
        case LZPATCH_PKG_BAD_ARGUMENT:
            return "LZPATCH_PKG_BAD_ARGUMENT: a required argument is missing or empty";
        case LZPATCH_PKG_NOTHING_TO_DO:
            return "LZPATCH_PKG_NOTHING_TO_DO: not a package, or nothing to unpack, pack or rebuild";
        case LZPATCH_PKG_NO_MEMORY:
            return "LZPATCH_PKG_NO_MEMORY: out of memory (or the result would reach 4 GiB)";
        case LZPATCH_PKG_DAMAGED: return "LZPATCH_PKG_DAMAGED: the package is damaged";
        case LZPATCH_PKG_INCONSISTENT:
            return "LZPATCH_PKG_INCONSISTENT: a package item descriptor has exactly one of its "
                   "sizes 0";
        default: return "unknown status";
    }
}

const char* lzpatch_version(void) { return LZPATCH_VERSION; }

void lzpatch_free(void* buffer) { free(buffer); }

int32_t lzpatch_apply_file(const char* old_path, const char* patch_path, const char* out_path) {
    return patch_apply(old_path, patch_path, out_path);
}

int32_t lzpatch_apply_buffer(const uint8_t* old_file, size_t old_len, const uint8_t* patch,
                             size_t patch_len, uint8_t** out, size_t* out_len) {
    clear_out(out, out_len);
    if (old_file == nullptr || patch == nullptr || out == nullptr || out_len == nullptr)
        return LZPATCH_ERR_ARGS;
    return apply_buffer(old_file, old_len, patch, patch_len, out, out_len);
}

void lzpatch_make_options_init(lzpatch_make_options* options) {
    if (options == nullptr) return;
    *options = lzpatch_make_options{};
    options->size = sizeof(lzpatch_make_options);
    options->encoder = LZPATCH_ENCODER_REFERENCE;
}

int32_t lzpatch_make_buffer(const uint8_t* old_file, size_t old_len, const uint8_t* new_file,
                            size_t new_len, const lzpatch_make_options* options, uint8_t** patch,
                            size_t* patch_len) {
    clear_out(patch, patch_len);
    if (old_file == nullptr || new_file == nullptr || patch == nullptr || patch_len == nullptr)
        return LZPATCH_ERR_ARGS;
    PatchMakeOptions core;
    int32_t status = make_options(options, &core);
    if (status != PATCH_OK) return status;
    return make_buffer(old_file, old_len, new_file, new_len, &core, patch, patch_len);
}

int32_t lzpatch_make_file(const char* old_path, const char* new_path, const char* patch_path,
                          const lzpatch_make_options* options) {
    if (old_path == nullptr || new_path == nullptr || patch_path == nullptr) return LZPATCH_ERR_ARGS;
    PatchMakeOptions core;
    int32_t status = make_options(options, &core);
    if (status != PATCH_OK) return status;
    // The patch never replaces an input (by name, link or hard link).
    if (path_same_file(patch_path, old_path) || path_same_file(patch_path, new_path))
        return LZPATCH_ERR_FILE;
    uint8_t *old_file = nullptr, *new_file = nullptr, *patch = nullptr;
    size_t old_len = 0, new_len = 0, patch_len = 0;
    status = read_whole_file(old_path, &old_file, &old_len);
    if (status == PATCH_OK) status = read_whole_file(new_path, &new_file, &new_len);
    // An empty file reads as no buffer; it is refused as too short.
    static const uint8_t kNothing[1] = {0};
    if (status == PATCH_OK)
        status = make_buffer(old_file != nullptr ? old_file : kNothing, old_len,
                             new_file != nullptr ? new_file : kNothing, new_len, &core, &patch,
                             &patch_len);
    free(old_file);
    free(new_file);
    if (status != PATCH_OK) return status;
    status = safe_file_write_all(patch_path, patch, patch_len) == 0 ? PATCH_OK : PATCH_ERR_FILE;
    free(patch);
    return status;
}

int32_t lzpatch_package_unpack(const uint8_t* package, size_t package_len, uint8_t** image,
                               size_t* image_len) {
    int32_t status = package_arguments(package, package_len, image, image_len);
    if (status != PKG_OK) return status;
    ByteStream source;
    bs_attach(&source, const_cast<uint8_t*>(package), static_cast<uint32_t>(package_len));
    ByteStream unpacked;
    bs_init(&unpacked);
    status = package_transcode(source, &unpacked, 0);
    if (status != PKG_OK) {
        bs_free(&unpacked);
        return status;
    }
    *image_len = bs_size(&unpacked);
    *image = bs_detach(&unpacked);
    return PKG_OK;
}

int32_t lzpatch_package_pack(const uint8_t* image, size_t image_len, const uint8_t* trailer,
                             uint8_t** package, size_t* package_len) {
    int32_t status = package_arguments(image, image_len, package, package_len);
    if (status != PKG_OK) return status;
    ByteStream packed{};
    status = package_pack(image, static_cast<uint32_t>(image_len), &packed);
    if (status != PKG_OK) return status;
    return package_file_out(&packed, trailer, package, package_len);
}

int32_t lzpatch_package_rebuild(const uint8_t* input, size_t input_len, const uint8_t* trailer,
                                uint8_t** out, size_t* out_len) {
    int32_t status = package_arguments(input, input_len, out, out_len);
    if (status != PKG_OK) return status;
    // A package file is unpacked first; anything else is taken as an image.
    uint8_t* image = nullptr;
    size_t image_len = 0;
    status = lzpatch_package_unpack(input, input_len, &image, &image_len);
    if (status != PKG_OK && status != PKG_NOTHING_TO_DO) return status;
    ByteStream rebuilt{};
    status = image != nullptr
                 ? package_rebuild_to_stream(image, static_cast<uint32_t>(image_len), &rebuilt)
                 : package_rebuild_to_stream(input, static_cast<uint32_t>(input_len), &rebuilt);
    free(image);
    if (status != PKG_OK) return status;
    return package_file_out(&rebuilt, trailer, out, out_len);
}

}  // extern "C"
