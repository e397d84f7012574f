// lzpatch-make [-q|-v] [-f] [--best] [--seed N] OLD NEW PATCH: makes PATCH, which
// turns OLD into NEW, and proves it by applying it once before PATCH is
// written. Nothing of the user's is lost on the way: every output is
// checked before the encoding starts, PATCH may not be OLD or NEW, an
// existing PATCH is kept without -f, and a failed self-test writes nothing.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/pad.h"
#include "common/path.h"
#include "common/platform.h"
#include "common/safe_file.h"
#include "patch/input.h"
#include "patch/patch_apply.h"
#include "patch/patch_make.h"
#include "patch/status.h"
#include "programs/cli.h"
#include "programs/progress.h"

namespace {

const CliProgram kProgram = {
    "lzpatch-make",
    "lzpatch-make [-q|-v] [-f] [--best] [--seed N] OLD NEW PATCH\n",
    "\n"
    "Makes PATCH, which turns OLD into NEW, and proves it before writing it: the\n"
    "new patch is applied once to OLD, the result going to a new private scratch\n"
    "file beside PATCH (removed afterwards). Only a patch that passed is written;\n"
    "PATCH is written to a new file and put in place once complete. Packages are\n"
    "unpacked first and packed again when the patch is applied. OLD and NEW\n"
    "together may hold up to 16 MiB of data (1.5 GiB with --best). PATCH -\n"
    "writes the patch to standard output.\n"
    "\n"
    "  --best         the best encoder: smaller patches (a few hundred bytes for\n"
    "                 a small change, 15-35% less for larger ones), inputs\n"
    "                 beyond 16 MiB; more time and about 10 bytes of memory per\n"
    "                 input byte. Use it for patches that are shipped; every\n"
    "                 lzpatch applies them. Without it the reference encoder\n"
    "                 makes the same patch bytes as ever.\n"
    "  -f, --force    replace an existing PATCH\n"
    "  -q, --quiet    print nothing but errors\n"
    "  -v, --verbose  also print the stage lines (Processing data..., the\n"
    "                 counters, Packing layer 2..., Test unpacking...) on\n"
    "                 standard output\n"
    "  --seed N       the scramble pad's seed (0 to 4294967295), for reproducible\n"
    "                 patches; without it SOURCE_DATE_EPOCH is used when set,\n"
    "                 else the current time\n"
    "  -h, --help     print this help\n"
    "  -V, --version  print the version\n"
    "\n"
    "On a terminal a progress bar is drawn on standard error; at the end one\n"
    "line says what was written. Nothing is written before every output has\n"
    "been found writable, and PATCH may be neither OLD nor NEW.\n"
    "\n"
    "Exit status: 0 on success, else the patch tool's status (as lzpatch exits):\n"
    "-2 out of memory, -3 a file cannot be read or written (or PATCH exists\n"
    "without -f, or is OLD or NEW), -4 the inputs are too large, -5 an input is\n"
    "64 bytes or shorter, -8/-11 a package cannot be unpacked, any status of\n"
    "lzpatch from the self-test; 2 for wrong arguments.\n",
};

struct Job {
    const char* old_path;
    const char* new_path;
    const char* patch_path;  // "-": standard output
    bool quiet = false, verbose = false, force = false, best = false;
    FILE* stages = nullptr;  // the stage lines (-v): stdout, or stderr when the patch goes to stdout
    uint32_t seed = 0;
};

int fail(const char* path, const char* what, int32_t status) {
    if (path != nullptr)
        fprintf(stderr, "%s: %s: %s\n", kProgram.name, path, what);
    else
        fprintf(stderr, "%s: %s\n", kProgram.name, what);
    return status;
}

int fail_errno(const char* path, const char* doing, int error, int32_t status) {
    char what[200];
    snprintf(what, sizeof what, "%s%s", doing, cli_errno_text(error));
    return fail(path, what, status);
}

int load_failure(const char* path, int32_t status, int error) {
    switch (status) {
        case PATCH_ERR_FILE: return fail_errno(path, "cannot be opened or read: ", error, status);
        case PATCH_ERR_DATA:
            return fail(path, "is 64 bytes long or shorter: every input ends in a 64-byte trailer", status);
        case PATCH_ERR_MEMORY: return fail(path, "out of memory while loading it", status);
        case PATCH_ERR_DESCRIPTOR: return fail(path, "is a package with an inconsistent item descriptor", status);
        default: return fail(path, "is a package that cannot be unpacked: it is damaged", status);
    }
}

// Refuses, before the encoding, what would fail only at the end: an
// existing PATCH without -f, a PATCH that cannot be written. On 0 *out is
// open (the new file, not yet in place).
int check_outputs(const Job& job, SafeFile* out) {
    SafeFileOptions options{nullptr, job.force ? 0 : 1};
    if (safe_file_open_with(out, job.patch_path, &options) == 0) return 0;
    int error = out->error;
    PlatformFileInfo info;
    if (error == EEXIST) return fail(job.patch_path, "already exists (-f replaces it)", PATCH_ERR_FILE);
    if (error == ENOENT) return fail(job.patch_path, "cannot be written: its folder does not exist", PATCH_ERR_FILE);
    if (platform_file_info(job.patch_path, true, &info) && info.is_directory)
        return fail(job.patch_path, "is a directory", PATCH_ERR_FILE);
    return fail_errno(job.patch_path, "cannot be written: ", error, PATCH_ERR_FILE);
}

void on_progress(uint64_t done, uint64_t total, void* user) {
    auto* bar = static_cast<ProgressBar*>(user);
    bar->total = total;
    progress_bar_update(bar, done);
}

// The self-test: the patch (from memory) applied to OLD as lzpatch applies
// it, the output written into a new private scratch file beside PATCH.
int self_test(const Job& job, const uint8_t* patch, uint32_t patch_len) {
    char* scratch_name = nullptr;
    const char* beside = job.patch_path;
    char* in_tmp = nullptr;
    if (cli_is_stdio(beside)) {
        const char* tmp = getenv("TMPDIR");
        size_t len = strlen(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + 16;
        in_tmp = static_cast<char*>(malloc(len));
        if (in_tmp == nullptr) return fail(nullptr, "out of memory", PATCH_ERR_MEMORY);
        snprintf(in_tmp, len, "%s/lzpatch-make", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
        beside = in_tmp;
    }
    int fd = safe_file_create_scratch(beside, ".selftest", &scratch_name);
    int error = errno;
    free(in_tmp);
    if (fd < 0) return fail_errno(beside, "the self-test's scratch file cannot be created beside it: ", error, PATCH_ERR_FILE);

    uint8_t* old_data = nullptr;
    uint32_t old_len = 0;
    uint8_t trailer[TRAILER_SIZE];
    int32_t status = load_input(job.old_path, &old_data, &old_len, nullptr, trailer);
    auto* image = static_cast<uint8_t*>(status == PATCH_OK ? calloc(size_t{patch_len} + 16, 1) : nullptr);
    if (status == PATCH_OK && image == nullptr) {
        free(old_data);
        status = PATCH_ERR_MEMORY;
    }
    PatchResult result{};
    if (status == PATCH_OK) {
        memcpy(image, patch, patch_len);
        status = patch_apply_image(old_data, old_len, image, patch_len, &result);
        free(image);
    }
    errno = 0;
    if (status == PATCH_OK) {
        status = patch_write_output_fd(&result, fd);
        patch_result_free(&result);
    }
    error = errno;
    platform_close(fd);
    platform_remove(scratch_name);
    free(scratch_name);
    if (job.stages != nullptr) {
        fprintf(job.stages, status == PATCH_OK ? "Ok\n" : "Error: %d\n", status);
        fflush(job.stages);
    }
    if (status == PATCH_OK) return 0;
    char what[300];
    snprintf(what, sizeof what, "the new patch failed its self-test (%s%s%s); nothing was written",
             patch_status_text(status), status == PATCH_ERR_FILE ? ": " : "",
             status == PATCH_ERR_FILE ? cli_errno_text(error) : "");
    return fail(job.patch_path, what, status);
}

const char* encoder_name(int32_t encoder) { return encoder == PATCH_ENCODER_BEST ? "best" : "reference"; }

int make(const Job& job) {
    double start = progress_seconds();
    SafeFile out{};
    out.fd = -1;
    bool to_stdout = cli_is_stdio(job.patch_path);
    if (!to_stdout && path_same_file(job.patch_path, job.old_path))
        return fail(job.patch_path, "PATCH is the old file: refusing to overwrite an input", PATCH_ERR_FILE);
    if (!to_stdout && path_same_file(job.patch_path, job.new_path))
        return fail(job.patch_path, "PATCH is the new file: refusing to overwrite an input", PATCH_ERR_FILE);
    uint8_t trailer[TRAILER_SIZE];
    int32_t is_package = 0;
    uint8_t *old_data = nullptr, *new_data = nullptr;
    uint32_t old_len = 0, new_len = 0;
    errno = 0;
    int32_t status = load_input(job.old_path, &old_data, &old_len, &is_package, trailer);
    if (status != PATCH_OK) {
        int error = errno;
        safe_file_abort(&out);
        return load_failure(job.old_path, status, error);
    }
    errno = 0;
    status = load_input(job.new_path, &new_data, &new_len, &is_package, trailer);
    if (status != PATCH_OK) {
        int error = errno;
        free(old_data);
        safe_file_abort(&out);
        return load_failure(job.new_path, status, error);
    }
    if (!to_stdout) {
        if (int checked = check_outputs(job, &out)) {
            free(old_data);
            free(new_data);
            return checked;
        }
    }
    uint64_t new_file_size = uint64_t{new_len} + TRAILER_SIZE;
    struct stat new_stat;  // the size without opening NEW again
    if (stat(job.new_path, &new_stat) == 0 && new_stat.st_size >= 0)
        new_file_size = static_cast<uint64_t>(new_stat.st_size);

    PatchMakeOptions options{};
    options.seed = job.seed;
    options.encoder = job.best ? PATCH_ENCODER_BEST : PATCH_ENCODER_REFERENCE;
    options.messages = job.stages;
    ProgressBar bar;
    bool bar_shown = !job.quiet && platform_is_terminal(stderr) &&
                     !(job.stages != nullptr && platform_is_terminal(job.stages));
    progress_bar_begin(&bar, bar_shown ? stderr : nullptr, "lzpatch-make: encoding", 0);
    options.progress = on_progress;
    options.progress_user = &bar;
    uint8_t* patch = nullptr;
    uint32_t patch_len = 0;
    status = patch_create(old_data, old_len, new_data, new_len, static_cast<uint32_t>(is_package), trailer,
                          &options, &patch, &patch_len);
    progress_bar_end(&bar);
    if (status != PATCH_OK) {
        safe_file_abort(&out);
        return fail(nullptr, patch_status_text(status), status);
    }

    if (job.stages != nullptr) {
        fprintf(job.stages, "\nTest unpacking... ");
        fflush(job.stages);
    }
    status = self_test(job, patch, patch_len);
    if (status != PATCH_OK) {
        free(patch);
        safe_file_abort(&out);
        return status;
    }

    int error = 0;
    if (to_stdout) {
        platform_binary_stream(stdout);
        bool ok = fwrite(patch, 1, patch_len, stdout) == patch_len && fflush(stdout) == 0;
        error = errno;
        free(patch);
        if (!ok) return fail_errno("standard output", "cannot be written: ", error, PATCH_ERR_FILE);
    } else {
        safe_file_write(&out, patch, patch_len);
        free(patch);
        if (safe_file_commit(&out) != 0)
            return fail_errno(job.patch_path, "cannot be written: ", out.error, PATCH_ERR_FILE);
    }
    if (!job.quiet) {
        double ratio = new_file_size == 0 ? 0.0 : 100.0 * patch_len / static_cast<double>(new_file_size);
        fprintf(stderr, "%s: wrote %s: %u bytes, %.2f%% of the new file (%llu bytes), %s encoder, %.2f s\n",
                kProgram.name, to_stdout ? "the patch to standard output" : job.patch_path, patch_len, ratio,
                static_cast<unsigned long long>(new_file_size), encoder_name(options.encoder),
                progress_seconds() - start);
    }
    return PATCH_OK;
}

}  // namespace

int main(int argc, char** argv) {
    if (cli_handle_info(kProgram, argc, argv)) return 0;
    Job job;
    bool have_seed = false;
    uint64_t seed = 0;
    const char* paths[3];
    int npaths = 0;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (options_done || arg[0] != '-' || arg[1] == '\0') {
            if (npaths == 3) return cli_usage_error(kProgram, "too many arguments");
            paths[npaths++] = arg;
        } else if (strcmp(arg, "--") == 0) {
            options_done = true;
        } else if (strcmp(arg, "-q") == 0 || strcmp(arg, "--quiet") == 0) {
            job.quiet = true;
        } else if (strcmp(arg, "-v") == 0 || strcmp(arg, "--verbose") == 0) {
            job.verbose = true;
        } else if (strcmp(arg, "-f") == 0 || strcmp(arg, "--force") == 0) {
            job.force = true;
        } else if (strcmp(arg, "--best") == 0) {
            job.best = true;
        } else if (strcmp(arg, "--seed") == 0) {
            if (i + 1 >= argc || !cli_parse_u64(argv[i + 1], &seed) || seed > UINT32_MAX)
                return cli_usage_error(kProgram, "--seed takes a whole number from 0 to 4294967295");
            have_seed = true;
            ++i;
        } else {
            fprintf(stderr, "%s: unknown option '%s'\n", kProgram.name, arg);
            return cli_usage_error(kProgram, nullptr);
        }
    }
    if (npaths != 3) return cli_usage_error(kProgram, "OLD, NEW and PATCH are needed");
    if (job.quiet && job.verbose) return cli_usage_error(kProgram, "-q and -v exclude each other");
    if (!have_seed && !cli_default_seed(&seed))
        return cli_usage_error(kProgram, "SOURCE_DATE_EPOCH must be a whole number of seconds");
    job.seed = static_cast<uint32_t>(seed);
    job.old_path = paths[0];
    job.new_path = paths[1];
    job.patch_path = paths[2];
    if (job.verbose) job.stages = cli_is_stdio(job.patch_path) ? stderr : stdout;
    return make(job);
}
