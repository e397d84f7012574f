#include "patch/patch_make.h"

#include <cstdarg>
#include <initializer_list>
#include <cstdlib>
#include <cstring>

#include "common/crc32.h"
#include "common/pad.h"
#include "common/path.h"
#include "common/platform.h"
#include "common/safe_file.h"
#include "delta/delta_encode.h"
#include "delta/optimal_encode.h"
#include "patch/best_layers.h"
#include "patch/input.h"
#include "patch/patch_apply.h"
#include "patch/scramble.h"
#include "patch/status.h"

namespace {

const char kScratchFile[] = "difftest.tmp";

void say(FILE* out, const char* format, ...) {
    if (out == nullptr) return;
    va_list args;
    va_start(args, format);
    vfprintf(out, format, args);
    va_end(args);
    fflush(out);
}

// Both inputs read into one work area: old data at 0, room for the pad,
// new data behind it, 16 zero bytes. Each file is opened once and read
// once; when neither is a package, both are read straight to their places
// and nothing is copied. The old file's failures come first, then the new
// file's, then the window limit (-4, before the work area is made).
int32_t load_work_area(const char* old_path, const char* new_path, uint64_t window, uint8_t** work,
                       uint32_t* old_len, uint32_t* new_len, int32_t* is_package, uint8_t trailer[TRAILER_SIZE],
                       PatchMakeStep* step) {
    *step = MAKE_STEP_OLD;
    InputFile old_file, new_file;
    int32_t status = input_open(&old_file, old_path);
    if (status != PATCH_OK) return status;
    // The new file's size sizes the room behind the old data; a failure to
    // open it is reported once the old file is loaded.
    int32_t new_open = input_open(&new_file, new_path);
    size_t room = 0;
    if (new_open == PATCH_OK) {
        uint64_t sum = uint64_t{input_plain_length(&old_file)} + PAD_SIZE + input_plain_length(&new_file);
        if (sum <= window) room = PAD_SIZE + size_t{new_file.file.size};  // its trailer too
    }
    LoadedInput old_data;
    status = input_read(&old_file, room, &old_data);
    if (status != PATCH_OK) {
        if (new_open == PATCH_OK) input_close(&new_file);
        return status;
    }
    *step = MAKE_STEP_NEW;
    if (new_open != PATCH_OK) {
        free(old_data.data);
        return new_open;
    }
    uint8_t* area = old_data.data;
    const size_t new_at = size_t{old_data.length} + PAD_SIZE;
    LoadedInput new_data;
    status = new_at <= old_data.capacity
                 ? input_read_to(&new_file, area + new_at, old_data.capacity - new_at, &new_data)
                 : input_read(&new_file, 0, &new_data);
    if (status != PATCH_OK) {
        free(area);
        return status;
    }
    bool in_place = new_data.data == area + new_at;
    if (uint64_t{old_data.length} + PAD_SIZE + new_data.length > window) {
        if (!in_place) free(new_data.data);
        free(area);
        return PATCH_ERR_TOO_LARGE;
    }
    if (!in_place) {
        // A package's image (or data that did not fit): copied behind the pad.
        size_t need = new_at + new_data.length + 16;
        if (need > old_data.capacity) {
            auto* grown = static_cast<uint8_t*>(realloc(area, need));
            if (grown == nullptr) {
                free(new_data.data);
                free(area);
                return PATCH_ERR_MEMORY;
            }
            area = grown;
            old_data.capacity = need;
        }
        memcpy(area + new_at, new_data.data, new_data.length);
        memset(area + new_at + new_data.length, 0, old_data.capacity - new_at - new_data.length);
        free(new_data.data);
    }
    // The pad's room holds no file bytes (the old trailer was cleared).
    memcpy(trailer, new_data.trailer, TRAILER_SIZE);
    *work = area;
    *old_len = old_data.length;
    *new_len = new_data.length;
    *is_package = new_data.is_package;
    return PATCH_OK;
}

// The self-test: the patch applied from its file as the command line
// applies it, the output written into the scratch file this call created.
int32_t self_test(const char* old_path, const char* patch_path, int scratch) {
    PatchResult result{};
    int32_t status = patch_apply_load(old_path, patch_path, &result);
    if (status != PATCH_OK) return status;
    status = patch_write_output_fd(&result, scratch);
    patch_result_free(&result);
    return status;
}

// Closes the scratch file and removes its name, if the name still is it.
void remove_scratch(int scratch) {
    PlatformFileInfo named, ours{};
    bool known = platform_describe_open(scratch, &ours);
    platform_close(scratch);
    if (platform_file_info(kScratchFile, false, &named) && named.exists &&
        (!known || ours.inode == 0 || (named.device == ours.device && named.inode == ours.inode)))
        platform_remove(kScratchFile);
}

// The layer-2 encoder's statuses in the patch tool's words. Its one
// failure, want of memory, keeps the encoder's own number, -3 (the number
// of a file error too); there is no other.
int32_t patch_status_of_layer2_encode(int32_t delta_status) {
    switch (delta_status) {
        case DELTA_OK: return PATCH_OK;
        case DELTA_NO_MEMORY:
        default: return PATCH_ERR_LAYER2_NO_MEMORY;
    }
}

}  // namespace

uint64_t patch_window_of(const PatchMakeOptions* options) {
    return options->encoder == PATCH_ENCODER_BEST ? PATCH_BEST_WINDOW : PATCH_WINDOW;
}

void progress_report(uint32_t read, uint32_t written, int32_t /*kind*/, void* state) {
    auto* progress = static_cast<ProgressState*>(state);
    if (progress->first_call != 0) {
        progress->first_call = 0;
        say(progress->out, "Processing data...\n");
    }
    say(progress->out, "Rdt: %u (of %u total) :: Wrt: %u\r", read, progress->total, written);
    const PatchMakeOptions* options = progress->options;
    if (options != nullptr && options->progress != nullptr)
        options->progress(read, progress->total, options->progress_user);
}

int32_t patch_create(uint8_t* old_data, uint32_t old_len, uint8_t* new_data, uint32_t new_len,
                     uint32_t new_is_package, const uint8_t trailer[TRAILER_SIZE],
                     const PatchMakeOptions* options, uint8_t** patch, uint32_t* patch_len) {
    if (uint64_t{old_len} + new_len + PAD_SIZE > patch_window_of(options)) {
        free(old_data);
        free(new_data);
        return PATCH_ERR_TOO_LARGE;
    }
    auto* work = static_cast<uint8_t*>(calloc(size_t{old_len} + PAD_SIZE + new_len + 16, 1));
    if (work != nullptr) {
        memcpy(work, old_data, old_len);
        memcpy(work + old_len + PAD_SIZE, new_data, new_len);
    }
    free(old_data);
    free(new_data);
    if (work == nullptr) return PATCH_ERR_MEMORY;
    return patch_create_in(work, old_len, new_len, new_is_package, trailer, options, patch, patch_len);
}

int32_t patch_create_in(uint8_t* work, uint32_t old_len, uint32_t new_len, uint32_t new_is_package,
                        const uint8_t trailer[TRAILER_SIZE], const PatchMakeOptions* options, uint8_t** patch,
                        uint32_t* patch_len) {
    const uint32_t seed = options->seed;
    FILE* messages = options->messages;
    const bool best = options->encoder == PATCH_ENCODER_BEST;
    if (uint64_t{old_len} + new_len + PAD_SIZE > patch_window_of(options)) {
        free(work);
        return PATCH_ERR_TOO_LARGE;
    }
    const uint32_t total = old_len + PAD_SIZE + new_len;
    uint8_t* pad = work + old_len;
    pad_fill(pad, seed, PAD_SIZE);

    // Layer 1 is encoded straight behind the header's room.
    const size_t layer1_room =
        best ? PATCH_HEADER_SIZE + static_cast<size_t>(best_layer1_room(new_len)) : 3 * (size_t{old_len} + new_len) + 50420;
    auto* layer1_buf = static_cast<uint8_t*>(calloc(layer1_room, 1));
    if (layer1_buf == nullptr) {
        free(work);
        return PATCH_ERR_MEMORY;
    }
    PatchHeader h{};
    memcpy(h.magic, "DIFF", 4);
    memcpy(h.trailer, trailer, TRAILER_SIZE);
    h.old_len_copy = h.old_len = old_len;
    h.new_len = new_len;
    h.pad_seed = seed;
    h.pad_len = PAD_SIZE;
    h.old_crc = crc32_of(work, old_len);
    h.new_crc = crc32_of(pad + PAD_SIZE, new_len);
    h.new_is_package = new_is_package;

    ProgressState progress{1, total, messages, options};
    ProgressHandler handler{progress_report, &progress};
    uint8_t* layer1 = layer1_buf + PATCH_HEADER_SIZE;
    // A small input's encoder tables serve layer 2 too (no new pages).
    OptimalScratch scratch{};
    const int32_t layer1_status =
        best ? best_layer1(work, total, old_len, PAD_SIZE, layer1, &h.delta_len, &h.start_offset, &handler, &scratch)
             : delta_encode(work, total, layer1, &h.delta_len, old_len, &h.start_offset, &handler);
    if (layer1_status != DELTA_OK) {  // whatever the encoder's status: the first encoding failed
        optimal_scratch_free(&scratch);
        free(layer1_buf);
        free(work);
        return PATCH_ERR_DATA;
    }
    h.delta_crc = crc32_of(layer1, h.delta_len);
    // The best encoder's layer 2 may take as much memory per byte as its
    // layer 1: the work area goes first, only the pad is kept (to scramble).
    uint8_t pad_copy[PAD_SIZE];
    if (best) {
        memcpy(pad_copy, pad, PAD_SIZE);
        free(work);
        work = nullptr;
        pad = pad_copy;
    }
    say(messages, "\nPacking layer 2... ");

    // The patch file is assembled in the layer-2 buffer: header, then payload.
    size_t layer2_room = best ? static_cast<size_t>(best_layer2_room(h.delta_len))
                              : h.delta_len / 16 + 2 * size_t{h.delta_len} + 1107;
    auto* file = static_cast<uint8_t*>(calloc(PATCH_HEADER_SIZE + layer2_room, 1));
    if (file == nullptr) {
        optimal_scratch_free(&scratch);
        free(layer1_buf);
        free(work);
        return PATCH_ERR_MEMORY;
    }
    uint8_t* payload = file + PATCH_HEADER_SIZE;
    uint32_t layer2_len = 0;
    int32_t status = best ? best_layer2(layer1, h.delta_len, payload, &layer2_len, &scratch)
                          : delta_encode(layer1, h.delta_len, payload, &layer2_len, 0, nullptr, nullptr);
    optimal_scratch_free(&scratch);
    if (status != DELTA_OK) {
        say(messages, "Error\n");
        free(file);
        free(layer1_buf);
        free(work);
        return patch_status_of_layer2_encode(status);
    }
    say(messages, "Ok [NewSize: %u]\n", layer2_len);
    if (layer2_len < h.delta_len) {
        h.layer2_used = 1;
        h.payload_len = layer2_len;
    } else {
        h.layer2_used = 0;
        memcpy(payload, layer1, h.delta_len);
        h.payload_len = h.delta_len;
    }
    free(layer1_buf);
    patch_scramble(payload, h.payload_len, pad, PAD_SIZE);
    h.payload_crc = crc32_of(payload, h.payload_len);
    free(work);

    patch_header_write(&h, file);
    *patch = file;
    *patch_len = PATCH_HEADER_SIZE + h.payload_len;
    return PATCH_OK;
}

int32_t patch_make_with(const char* old_path, const char* new_path, const char* patch_path,
                        const PatchMakeOptions* options, PatchMakeStep* failed_step) {
    FILE* messages = options->messages;
    PatchMakeStep ignored;
    PatchMakeStep& step = failed_step != nullptr ? *failed_step : ignored;
    step = MAKE_STEP_NONE;
    if (old_path == nullptr || new_path == nullptr || patch_path == nullptr) return PATCH_ERR_ARGS;
    // The self-test writes and deletes the scratch file: it must be none of
    // the three, and a file of that name that this call did not make (the
    // user's own, or a link planted there) is refused, never replaced.
    step = MAKE_STEP_SCRATCH;
    for (const char* path : {old_path, new_path, patch_path})
        if (path_same_file(path, kScratchFile)) return PATCH_ERR_FILE;
    PlatformFileInfo scratch_info;
    if (!platform_file_info(kScratchFile, false, &scratch_info) || scratch_info.exists) return PATCH_ERR_FILE;
    // Writing the patch over an input would lose it (and fail the self-test).
    step = MAKE_STEP_WRITE;
    if (path_same_file(patch_path, old_path) || path_same_file(patch_path, new_path)) return PATCH_ERR_FILE;

    uint8_t trailer[TRAILER_SIZE];
    uint8_t* work = nullptr;
    uint32_t old_len = 0, new_len = 0;
    int32_t is_package = 0;
    int32_t status = load_work_area(old_path, new_path, patch_window_of(options), &work, &old_len, &new_len,
                                    &is_package, trailer, &step);
    if (status != PATCH_OK) return status;

    step = MAKE_STEP_ENCODE;
    uint8_t* patch = nullptr;
    uint32_t patch_len = 0;
    status = patch_create_in(work, old_len, new_len, static_cast<uint32_t>(is_package), trailer, options,
                             &patch, &patch_len);
    if (status != PATCH_OK) return status;
    // The scratch file is created exclusively before anything is written:
    // never an existing file, never through a link.
    step = MAKE_STEP_SCRATCH;
    int scratch = platform_create_exclusive(kScratchFile, platform_apply_umask(0666));
    if (scratch < 0) {
        free(patch);
        return PATCH_ERR_FILE;
    }
    step = MAKE_STEP_WRITE;
    int32_t written = safe_file_write_all(patch_path, patch, patch_len);
    free(patch);
    if (written == 0) {
        step = MAKE_STEP_SELF_TEST;
        say(messages, "\nTest unpacking... ");
        status = self_test(old_path, patch_path, scratch);
    } else {
        status = PATCH_ERR_FILE;
    }
    remove_scratch(scratch);
    if (status != PATCH_OK) {
        if (step == MAKE_STEP_SELF_TEST) say(messages, "Error: %d\n", status);
        return status;
    }
    say(messages, "Ok\n");
    step = MAKE_STEP_NONE;
    return PATCH_OK;
}

int32_t patch_make_seeded(const char* old_path, const char* new_path, const char* patch_path,
                          uint32_t seed, FILE* messages, PatchMakeStep* failed_step) {
    PatchMakeOptions options{};
    options.seed = seed;
    options.messages = messages;
    return patch_make_with(old_path, new_path, patch_path, &options, failed_step);
}

int32_t patch_make(const char* old_path, const char* new_path, const char* patch_path) {
    return patch_make_seeded(old_path, new_path, patch_path, time_seed(), stdout);
}
