// lzpatch OLD PATCH OUT: applies PATCH to OLD and writes OUT. Exactly three
// arguments; on failure "\nProcessing error: %d\n" on standard output (which
// scripts may parse) and the status as exit status, with one line on
// standard error naming the file concerned and the reason. `--help` or
// `--version` as the only argument prints and exits 0. On a terminal, a
// long apply (a package to pack again, a large file) shows a progress bar
// on standard error. The memory limit for applying is taken from
// LZPATCH_MEMORY_LIMIT when it is set; a patch that needs more is refused
// with -2 and a line that says so.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/crc32.h"
#include "common/platform.h"
#include "patch/input.h"
#include "patch/patch_apply.h"
#include "patch/status.h"
#include "programs/cli.h"
#include "programs/progress.h"

namespace {

const CliProgram kProgram = {
    "lzpatch",
    "lzpatch OLD PATCH OUT\n",
    "\n"
    "Applies PATCH to OLD and writes the result to OUT (OUT may be OLD itself).\n"
    "Everything is checked before OUT is touched: the patch's own checksums and\n"
    "that OLD is the file the patch was made for. OUT is written to a new file\n"
    "beside it and put in place only once complete; a new OUT gets OLD's\n"
    "permission bits. An existing OUT that you may not write is refused.\n"
    "\n"
    "On failure lzpatch prints a line naming the file and the reason on standard\n"
    "error, prints \"Processing error: N\" on standard output and exits with N:\n"
    "  -1  not exactly three paths       -6  the patch is damaged\n"
    "  -2  out of memory                 -7  not a patch this program knows\n"
    "  -3  a file cannot be opened,      -8  a package cannot be unpacked or\n"
    "      read or written                   packed\n"
    "  -5  OLD is 64 bytes or shorter,   -9  OLD is not the file the patch was\n"
    "      or the delta does not decode      made for (or is already patched)\n"
    "                                   -11  a package item descriptor is wrong\n"
    "A shell sees the status modulo 256 (-9 reads as 247).\n"
    "\n"
    "Applying holds both files in memory and, beyond them, what the patch says it\n"
    "needs (lzpatch-info shows it). A patch that needs more than the limit is\n"
    "refused with -2 before anything is allocated for it. The limit is a quarter\n"
    "of the physical memory, at most 3.19 GiB (what the largest patch lzpatch-make\n"
    "writes can need);\n"
    "LZPATCH_MEMORY_LIMIT=SIZE (bytes, or a number followed by K, M or G) sets\n"
    "another.\n",
};

constexpr int64_t kLongInput = int64_t{4} << 20;  // from this size of OLD on, a bar

void say(const char* path, const char* what) { fprintf(stderr, "%s: %s: %s\n", kProgram.name, path, what); }

// Why a file could not be read, in words (a directory is named as one).
const char* read_failure(const char* path, int error) {
    PlatformFileInfo info;
    if (platform_file_info(path, true, &info) && info.is_directory) return "is a directory";
    if (info.exists && !info.is_regular && error != EACCES) return "is not a regular file";
    return cli_errno_text(error);
}

void explain_old(const char* path, int32_t status, int error) {
    switch (status) {
        case PATCH_ERR_FILE: say(path, read_failure(path, error)); break;
        case PATCH_ERR_DATA: say(path, "is 64 bytes long or shorter: no patch is made for such a file"); break;
        case PATCH_ERR_MEMORY: say(path, "out of memory while loading it"); break;
        case PATCH_ERR_DESCRIPTOR: say(path, "is a package with an inconsistent item descriptor"); break;
        default: say(path, "is a package that cannot be unpacked: it is damaged"); break;
    }
}

// What is wrong with the patch or the old file, once the checks refused.
void explain_check(const char* old_path, const char* patch_path, int32_t status, uint64_t limit) {
    uint8_t* patch = nullptr;
    uint64_t size = 0;
    PatchHeader h{};
    bool have_header = patch_read_file(patch_path, &patch, &size) == PATCH_OK;
    if (have_header) patch_header_read(patch, &h);
    free(patch);
    if (have_header && !patch_header_magic_ok(&h) &&
        (status == PATCH_ERR_CORRUPT || status == PATCH_ERR_RESERVED)) {
        say(patch_path, "is not a patch (it does not begin with \"DIFF\")");
        return;
    }
    char what[200];
    switch (status) {
        case PATCH_ERR_RESERVED:
            say(patch_path, "is not a patch this program can apply: its reserved header word is not 0");
            return;
        case PATCH_ERR_CORRUPT:
            if (have_header && size - PATCH_HEADER_SIZE < h.payload_len) {
                snprintf(what, sizeof what, "the patch is cut off: %llu of its %u payload bytes are there",
                         static_cast<unsigned long long>(size - PATCH_HEADER_SIZE), h.payload_len);
                say(patch_path, what);
            } else if (have_header && h.pad_len > PATCH_PAD_MAX) {
                say(patch_path, "the patch is damaged: its scramble pad is longer than any patch has");
            } else if (have_header && patch_check_sizes(&h) != PATCH_OK) {
                say(patch_path, "the patch is damaged: its lengths do not fit a 32-bit work area");
            } else {
                say(patch_path, "the patch is damaged: a checksum does not match");
            }
            return;
        case PATCH_ERR_MEMORY:
            if (have_header && patch_memory_needed(&h) > limit) {
                snprintf(what, sizeof what,
                         "applying it needs %llu bytes of memory, more than the limit of %llu bytes (set %s to raise it)",
                         static_cast<unsigned long long>(patch_memory_needed(&h)),
                         static_cast<unsigned long long>(limit), CLI_MEMORY_LIMIT_VARIABLE);
                say(patch_path, what);
            } else {
                say(patch_path, "out of memory while applying it");
            }
            return;
        case PATCH_ERR_WRONG_OLD: break;
        case PATCH_ERR_DATA: say(patch_path, "the patch is damaged: its delta does not decode"); return;
        default: say(patch_path, "the patch is damaged: its layer 2 does not decode"); return;
    }
    // -9: is the old file perhaps the new version already?
    uint8_t* data = nullptr;
    uint32_t len = 0;
    uint8_t trailer[TRAILER_SIZE];
    if (!have_header || load_input(old_path, &data, &len, nullptr, trailer) != PATCH_OK) {
        say(old_path, "is not the file this patch was made for");
        return;
    }
    uint32_t crc = crc32_of(data, len);
    free(data);
    if (len == h.new_len && crc == h.new_crc)
        say(old_path, "the old file is already the patched version");
    else if (len != h.old_len) {
        snprintf(what, sizeof what, "is not the file this patch was made for: %u bytes of data where the patch expects %u",
                 len, h.old_len);
        say(old_path, what);
    } else {
        say(old_path, "is not the file this patch was made for: same length, other contents");
    }
}

void explain_write(const char* path, int32_t status, int error) {
    if (status == PATCH_ERR_PACKAGE && error == 0) {
        say(path, "the new data cannot be packed as a package");
        return;
    }
    PlatformFileInfo info;
    if (platform_file_info(path, true, &info) && info.is_directory) {
        say(path, "is a directory");
        return;
    }
    char what[200];
    snprintf(what, sizeof what, "cannot be written: %s",
             error == ENOENT ? "its folder does not exist" : cli_errno_text(error));
    say(path, what);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && cli_info_option(argv[1]) != 0) {
        cli_print_info(kProgram, cli_info_option(argv[1]));
        return 0;
    }
    if (argc != 4) {
        cli_print_usage(kProgram, argc < 4 ? "OLD, PATCH and OUT are needed" : "too many arguments");
        return PATCH_ERR_ARGS;
    }
    const char* old_path = argv[1];
    const char* patch_path = argv[2];
    const char* out_path = argv[3];
    PatchApplyOptions options{};
    if (!cli_memory_limit(kProgram.name, &options.memory_limit)) {
        printf("\nProcessing error: %d\n", PATCH_ERR_ARGS);
        return PATCH_ERR_ARGS;
    }
    const uint64_t limit = options.memory_limit != 0 ? options.memory_limit : patch_default_memory_limit();

    // A bar for long applies, on a terminal only: loading (and unpacking)
    // OLD, decoding, packing again, writing.
    FILE* terminal = platform_is_terminal(stderr) ? stderr : nullptr;
    PlatformFileInfo old_info;
    bool long_input = false;
    struct stat old_stat;  // the size without opening OLD: the apply opens it once
    if (stat(old_path, &old_stat) == 0) long_input = old_stat.st_size >= kLongInput;
    ProgressBar bar;
    progress_bar_begin(&bar, terminal, "lzpatch: applying", 100);
    if (long_input) progress_bar_update(&bar, 0, true);

    PatchResult result{};
    PatchApplyStep step = APPLY_STEP_NONE;
    errno = 0;
    int32_t status = patch_apply_load(old_path, patch_path, &result, &step, &options);
    int error = errno;
    if (status == PATCH_OK) {
        bool show = long_input || result.new_is_package;
        if (show) progress_bar_update(&bar, result.new_is_package ? 40 : 70, true);
        errno = 0;
        step = APPLY_STEP_WRITE;
        bool mode_known = platform_file_info(old_path, true, &old_info) && old_info.exists;
        status = patch_write_output(&result, out_path, mode_known ? old_path : nullptr);
        error = errno;
        patch_result_free(&result);
        if (status == PATCH_OK && show) progress_bar_update(&bar, 100, true);
    }
    progress_bar_end(&bar);
    if (status == PATCH_OK) return 0;
    switch (step) {
        case APPLY_STEP_OLD: explain_old(old_path, status, error); break;
        case APPLY_STEP_PATCH:
            if (status == PATCH_ERR_FILE) say(patch_path, read_failure(patch_path, error));
            else if (status == PATCH_ERR_MEMORY) say(patch_path, "out of memory while reading it");
            else say(patch_path, "is not a patch: no longer than a patch header (128 bytes)");
            break;
        case APPLY_STEP_CHECK: explain_check(old_path, patch_path, status, limit); break;
        default: explain_write(out_path, status, error); break;
    }
    printf("\nProcessing error: %d\n", status);
    return status;
}
