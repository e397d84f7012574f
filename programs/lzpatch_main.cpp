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

// Steps beyond the applier's own (PatchApplyStep).
constexpr int32_t STEP_ENVIRONMENT = 100;  // LZPATCH_MEMORY_LIMIT

// What lzpatch finds out beyond a status, to say which file and why.
enum Cause : int32_t {
    CAUSE_NONE = CLI_NO_CAUSE,
    CAUSE_DIRECTORY,        // the path is a directory
    CAUSE_NOT_REGULAR,      // the path is a device, a pipe, ...
    CAUSE_NO_FOLDER,        // the output's folder does not exist
    CAUSE_NO_ERRNO,         // no system call failed (packing the output)
    CAUSE_NO_MAGIC,         // the patch does not begin with "DIFF"
    CAUSE_CUT_OFF,          // the file is shorter than its header's payload
    CAUSE_PAD_TOO_LONG,     // the header's pad length is beyond any patch's
    CAUSE_SIZES,            // the header's lengths do not fit a 32-bit work area
    CAUSE_OVER_LIMIT,       // the patch needs more memory than the limit
    CAUSE_ALREADY_PATCHED,  // OLD is the new file already
    CAUSE_OLD_LENGTH,       // OLD has another length than the patch's old file
    CAUSE_OLD_CONTENTS,     // OLD has the length, not the contents
};

// Every failure of lzpatch: its exit status (the status, as ever) and its
// line on standard error. {1}..{3}: the details given where it fails.
const CliFailure kFailures[] = {
    // The environment.
    {STEP_ENVIRONMENT, PATCH_ERR_ARGS, CLI_ANY, PATCH_ERR_ARGS,
     "{1}={2}: not a size in bytes (a number, optionally followed by K, M or G)"},
    // Loading OLD (and unpacking it when it is a package).
    {APPLY_STEP_OLD, PATCH_ERR_FILE, CAUSE_DIRECTORY, PATCH_ERR_FILE, "is a directory"},
    {APPLY_STEP_OLD, PATCH_ERR_FILE, CAUSE_NOT_REGULAR, PATCH_ERR_FILE, "is not a regular file"},
    {APPLY_STEP_OLD, PATCH_ERR_FILE, CLI_ANY, PATCH_ERR_FILE, "{1}"},  // the reason from errno
    {APPLY_STEP_OLD, PATCH_ERR_DATA, CLI_ANY, PATCH_ERR_DATA,
     "is 64 bytes long or shorter: no patch is made for such a file"},
    {APPLY_STEP_OLD, PATCH_ERR_MEMORY, CLI_ANY, PATCH_ERR_MEMORY, "out of memory while loading it"},
    {APPLY_STEP_OLD, PATCH_ERR_DESCRIPTOR, CLI_ANY, PATCH_ERR_DESCRIPTOR,
     "is a package with an inconsistent item descriptor"},
    {APPLY_STEP_OLD, PATCH_ERR_PACKAGE, CLI_ANY, PATCH_ERR_PACKAGE,
     "is a package that cannot be unpacked: it is damaged"},
    {APPLY_STEP_OLD, CLI_ANY, CLI_ANY, CLI_EXIT_IS_STATUS, "is a package that cannot be unpacked: it is damaged"},
    // Reading PATCH.
    {APPLY_STEP_PATCH, PATCH_ERR_FILE, CAUSE_DIRECTORY, PATCH_ERR_FILE, "is a directory"},
    {APPLY_STEP_PATCH, PATCH_ERR_FILE, CAUSE_NOT_REGULAR, PATCH_ERR_FILE, "is not a regular file"},
    {APPLY_STEP_PATCH, PATCH_ERR_FILE, CLI_ANY, PATCH_ERR_FILE, "{1}"},
    {APPLY_STEP_PATCH, PATCH_ERR_MEMORY, CLI_ANY, PATCH_ERR_MEMORY, "out of memory while reading it"},
    {APPLY_STEP_PATCH, CLI_ANY, CLI_ANY, CLI_EXIT_IS_STATUS,
     "is not a patch: no longer than a patch header (128 bytes)"},
    // The checks and the decoding: PATCH named, but for -9, which names OLD.
    {APPLY_STEP_CHECK, PATCH_ERR_CORRUPT, CAUSE_NO_MAGIC, PATCH_ERR_CORRUPT,
     "is not a patch (it does not begin with \"DIFF\")"},
    {APPLY_STEP_CHECK, PATCH_ERR_RESERVED, CAUSE_NO_MAGIC, PATCH_ERR_RESERVED,
     "is not a patch (it does not begin with \"DIFF\")"},
    {APPLY_STEP_CHECK, PATCH_ERR_RESERVED, CLI_ANY, PATCH_ERR_RESERVED,
     "is not a patch this program can apply: its reserved header word is not 0"},
    {APPLY_STEP_CHECK, PATCH_ERR_CORRUPT, CAUSE_CUT_OFF, PATCH_ERR_CORRUPT,
     "the patch is cut off: {1} of its {2} payload bytes are there"},
    {APPLY_STEP_CHECK, PATCH_ERR_CORRUPT, CAUSE_PAD_TOO_LONG, PATCH_ERR_CORRUPT,
     "the patch is damaged: its scramble pad is longer than any patch has"},
    {APPLY_STEP_CHECK, PATCH_ERR_CORRUPT, CAUSE_SIZES, PATCH_ERR_CORRUPT,
     "the patch is damaged: its lengths do not fit a 32-bit work area"},
    {APPLY_STEP_CHECK, PATCH_ERR_CORRUPT, CLI_ANY, PATCH_ERR_CORRUPT, "the patch is damaged: a checksum does not match"},
    {APPLY_STEP_CHECK, PATCH_ERR_MEMORY, CAUSE_OVER_LIMIT, PATCH_ERR_MEMORY,
     "applying it needs {1} bytes of memory, more than the limit of {2} bytes (set {3} to raise it)"},
    {APPLY_STEP_CHECK, PATCH_ERR_MEMORY, CLI_ANY, PATCH_ERR_MEMORY, "out of memory while applying it"},
    {APPLY_STEP_CHECK, PATCH_ERR_WRONG_OLD, CAUSE_ALREADY_PATCHED, PATCH_ERR_WRONG_OLD,
     "the old file is already the patched version"},
    {APPLY_STEP_CHECK, PATCH_ERR_WRONG_OLD, CAUSE_OLD_LENGTH, PATCH_ERR_WRONG_OLD,
     "is not the file this patch was made for: {1} bytes of data where the patch expects {2}"},
    {APPLY_STEP_CHECK, PATCH_ERR_WRONG_OLD, CAUSE_OLD_CONTENTS, PATCH_ERR_WRONG_OLD,
     "is not the file this patch was made for: same length, other contents"},
    {APPLY_STEP_CHECK, PATCH_ERR_WRONG_OLD, CLI_ANY, PATCH_ERR_WRONG_OLD, "is not the file this patch was made for"},
    {APPLY_STEP_CHECK, PATCH_ERR_DATA, CLI_ANY, PATCH_ERR_DATA, "the patch is damaged: its delta does not decode"},
    {APPLY_STEP_CHECK, CLI_ANY, CLI_ANY, CLI_EXIT_IS_STATUS, "the patch is damaged: its layer 2 does not decode"},
    // Writing OUT (and packing it when it is a package).
    {APPLY_STEP_WRITE, PATCH_ERR_PACKAGE, CAUSE_NO_ERRNO, PATCH_ERR_PACKAGE,
     "the new data cannot be packed as a package"},
    {APPLY_STEP_WRITE, CLI_ANY, CAUSE_DIRECTORY, CLI_EXIT_IS_STATUS, "is a directory"},
    {APPLY_STEP_WRITE, CLI_ANY, CAUSE_NO_FOLDER, CLI_EXIT_IS_STATUS, "cannot be written: its folder does not exist"},
    {CLI_ANY, CLI_ANY, CLI_ANY, CLI_EXIT_IS_STATUS, "cannot be written: {1}"},
};
const CliFailureTable kTable = cli_failure_table(kProgram.name, kFailures);

// The failure's line on standard error, then "Processing error: N" on
// standard output, which scripts may parse; the status is the exit status.
int fail(int32_t step, int32_t status, int32_t cause, const char* path,
         std::initializer_list<std::string> details = {}) {
    int code = cli_fail(kTable, step, status, cause, path, details);
    printf("\nProcessing error: %d\n", status);
    return code;
}

// Why a file could not be read: a directory, not a regular file, or the
// reason from errno.
int fail_read(int32_t step, int32_t status, const char* path, int error) {
    PlatformFileInfo info;
    int32_t cause = CAUSE_NONE;
    if (platform_file_info(path, true, &info) && info.is_directory)
        cause = CAUSE_DIRECTORY;
    else if (info.exists && !info.is_regular && error != EACCES)
        cause = CAUSE_NOT_REGULAR;
    return fail(step, status, cause, path, {cli_errno_text(error)});
}

// What is wrong with the patch or the old file, once the checks refused.
int fail_check(const char* old_path, const char* patch_path, int32_t status, uint64_t limit) {
    uint8_t* patch = nullptr;
    uint64_t size = 0;
    PatchHeader h{};
    bool have_header = patch_read_file(patch_path, &patch, &size) == PATCH_OK;
    if (have_header) patch_header_read(patch, &h);
    free(patch);
    const int32_t step = APPLY_STEP_CHECK;
    if (have_header && !patch_header_magic_ok(&h) &&
        (status == PATCH_ERR_CORRUPT || status == PATCH_ERR_RESERVED))
        return fail(step, status, CAUSE_NO_MAGIC, patch_path);
    if (status == PATCH_ERR_CORRUPT && have_header) {
        if (size - PATCH_HEADER_SIZE < h.payload_len)
            return fail(step, status, CAUSE_CUT_OFF, patch_path,
                        {cli_decimal(size - PATCH_HEADER_SIZE), cli_decimal(h.payload_len)});
        if (h.pad_len > PATCH_PAD_MAX) return fail(step, status, CAUSE_PAD_TOO_LONG, patch_path);
        if (patch_check_sizes(&h) != PATCH_OK) return fail(step, status, CAUSE_SIZES, patch_path);
    }
    if (status == PATCH_ERR_MEMORY && have_header && patch_memory_needed(&h) > limit)
        return fail(step, status, CAUSE_OVER_LIMIT, patch_path,
                    {cli_decimal(patch_memory_needed(&h)), cli_decimal(limit), CLI_MEMORY_LIMIT_VARIABLE});
    if (status != PATCH_ERR_WRONG_OLD) return fail(step, status, CAUSE_NONE, patch_path);
    // -9: is the old file perhaps the new version already?
    uint8_t* data = nullptr;
    uint32_t len = 0;
    uint8_t trailer[TRAILER_SIZE];
    if (!have_header || load_input(old_path, &data, &len, nullptr, trailer) != PATCH_OK)
        return fail(step, status, CAUSE_NONE, old_path);
    uint32_t crc = crc32_of(data, len);
    free(data);
    if (len == h.new_len && crc == h.new_crc) return fail(step, status, CAUSE_ALREADY_PATCHED, old_path);
    if (len != h.old_len)
        return fail(step, status, CAUSE_OLD_LENGTH, old_path, {cli_decimal(len), cli_decimal(h.old_len)});
    return fail(step, status, CAUSE_OLD_CONTENTS, old_path);
}

int fail_write(const char* path, int32_t status, int error) {
    PlatformFileInfo info;
    int32_t cause = CAUSE_NONE;
    if (status == PATCH_ERR_PACKAGE && error == 0)
        cause = CAUSE_NO_ERRNO;
    else if (platform_file_info(path, true, &info) && info.is_directory)
        cause = CAUSE_DIRECTORY;
    else if (error == ENOENT)
        cause = CAUSE_NO_FOLDER;
    return fail(APPLY_STEP_WRITE, status, cause, path, {cli_errno_text(error)});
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
    const char* limit_text = nullptr;
    if (!cli_memory_limit(&options.memory_limit, &limit_text))
        return fail(STEP_ENVIRONMENT, PATCH_ERR_ARGS, CAUSE_NONE, nullptr, {CLI_MEMORY_LIMIT_VARIABLE, limit_text});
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
        case APPLY_STEP_OLD:
            if (status == PATCH_ERR_FILE) return fail_read(step, status, old_path, error);
            return fail(step, status, CAUSE_NONE, old_path);
        case APPLY_STEP_PATCH:
            if (status == PATCH_ERR_FILE) return fail_read(step, status, patch_path, error);
            return fail(step, status, CAUSE_NONE, patch_path);
        case APPLY_STEP_CHECK: return fail_check(old_path, patch_path, status, limit);
        default: return fail_write(out_path, status, error);
    }
}
