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

// Loads OLD and NEW whole, encodes their difference in memory, applies the result to a freshly
// loaded OLD, and hands it to PATCH or standard output once that has worked. main turns the
// arguments into one Job, which the other functions read but do not change. make owns the
// sequence: same-file checks, loading, opening the output, encoding, self_test, writing. The order
// matters, because check_outputs opens a SafeFile that make must later commit, or abort when a
// later stage fails. Failures go through fail, whose table turns step, status and cause into a
// message and an exit status.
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
    "                 beyond 16 MiB; about 10 bytes of memory per input byte,\n"
    "                 and less time than the default. Use it for patches that\n"
    "                 are shipped; every lzpatch applies them. Without it the\n"
    "                 reference encoder makes the same patch bytes as ever.\n"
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

// The three paths have no default, so main must set them before it calls make. stages stays null
// without -v, and the later code tests that pointer rather than verbose.
struct Job {
    const char* old_path;
    const char* new_path;
    const char* patch_path;  // "-": standard output
    bool quiet = false, verbose = false, force = false, best = false;
    FILE* stages = nullptr;  // the stage lines (-v): stdout, or stderr when the patch goes to stdout
    uint32_t seed = 0;
};

// Where lzpatch-make fails.
enum Step : int32_t {
    STEP_LOAD = 1,   // loading OLD or NEW (unpacked when a package)
    STEP_OUTPUT,     // PATCH, checked before any work
    STEP_ENCODE,     // making the patch
    STEP_SELF_TEST,  // applying it once, into a scratch file
    STEP_WRITE,      // writing PATCH
};

// What lzpatch-make finds out beyond a status.
enum Cause : int32_t {
    CAUSE_NONE = CLI_NO_CAUSE,
    CAUSE_IS_OLD,      // PATCH is OLD (or a link to it)
    CAUSE_IS_NEW,      // PATCH is NEW
    CAUSE_EXISTS,      // PATCH exists and -f is not given
    CAUSE_NO_FOLDER,   // PATCH's folder does not exist
    CAUSE_DIRECTORY,   // PATCH is a directory
    CAUSE_SCRATCH,     // the self-test's scratch file cannot be created
    CAUSE_NO_SCRATCH_NAME,  // no memory for the scratch file's name
};

// Every failure of lzpatch-make: its exit status (the patch tool's status,
// as lzpatch exits) and its line on standard error. {1}..{3}: the details
// given where it fails.
const CliFailure kFailures[] = {
    {STEP_LOAD, PATCH_ERR_FILE, CLI_ANY, PATCH_ERR_FILE, "cannot be opened or read: {1}"},
    {STEP_LOAD, PATCH_ERR_DATA, CLI_ANY, PATCH_ERR_DATA,
     "is 64 bytes long or shorter: every input ends in a 64-byte trailer"},
    {STEP_LOAD, PATCH_ERR_MEMORY, CLI_ANY, PATCH_ERR_MEMORY, "out of memory while loading it"},
    {STEP_LOAD, PATCH_ERR_DESCRIPTOR, CLI_ANY, PATCH_ERR_DESCRIPTOR,
     "is a package with an inconsistent item descriptor"},
    {STEP_LOAD, CLI_ANY, CLI_ANY, CLI_EXIT_IS_STATUS, "is a package that cannot be unpacked: it is damaged"},
    {STEP_OUTPUT, PATCH_ERR_FILE, CAUSE_IS_OLD, PATCH_ERR_FILE, "PATCH is the old file: refusing to overwrite an input"},
    {STEP_OUTPUT, PATCH_ERR_FILE, CAUSE_IS_NEW, PATCH_ERR_FILE, "PATCH is the new file: refusing to overwrite an input"},
    {STEP_OUTPUT, PATCH_ERR_FILE, CAUSE_EXISTS, PATCH_ERR_FILE, "already exists (-f replaces it)"},
    {STEP_OUTPUT, PATCH_ERR_FILE, CAUSE_NO_FOLDER, PATCH_ERR_FILE, "cannot be written: its folder does not exist"},
    {STEP_OUTPUT, PATCH_ERR_FILE, CAUSE_DIRECTORY, PATCH_ERR_FILE, "is a directory"},
    {STEP_OUTPUT, PATCH_ERR_FILE, CLI_ANY, PATCH_ERR_FILE, "cannot be written: {1}"},
    {STEP_ENCODE, CLI_ANY, CLI_ANY, CLI_EXIT_IS_STATUS, "{1}"},  // the status in words
    {STEP_SELF_TEST, PATCH_ERR_MEMORY, CAUSE_NO_SCRATCH_NAME, PATCH_ERR_MEMORY, "out of memory"},
    {STEP_SELF_TEST, PATCH_ERR_FILE, CAUSE_SCRATCH, PATCH_ERR_FILE,
     "the self-test's scratch file cannot be created beside it: {1}"},
    {STEP_SELF_TEST, PATCH_ERR_FILE, CLI_ANY, PATCH_ERR_FILE,
     "the new patch failed its self-test ({1}: {2}); nothing was written"},
    {STEP_SELF_TEST, CLI_ANY, CLI_ANY, CLI_EXIT_IS_STATUS, "the new patch failed its self-test ({1}); nothing was written"},
    {CLI_ANY, CLI_ANY, CLI_ANY, CLI_EXIT_IS_STATUS, "cannot be written: {1}"},  // STEP_WRITE
};
// The rows run from specific to general within a step: for STEP_LOAD the named statuses come
// before the CLI_ANY row, and for STEP_OUTPUT the named causes do. Keep a new row ahead of any
// wildcard row that would also fit it.
const CliFailureTable kTable = cli_failure_table(kProgram.name, kFailures);

// Callers return its result directly, so one statement both prints the line and yields the exit
// status. path is the file the message is about, or null where no file is to blame, as for an
// encoder failure.
int fail(int32_t step, int32_t status, int32_t cause, const char* path,
         std::initializer_list<std::string> details = {}) {
    return cli_fail(kTable, step, status, cause, path, details);
}

// error is the errno that the caller saved before its own cleanup could change it. Of the
// STEP_LOAD rows, only the one for PATCH_ERR_FILE shows this text; the others have no {1}.
int load_failure(const char* path, int32_t status, int error) {
    return fail(STEP_LOAD, status, CAUSE_NONE, path, {cli_errno_text(error)});
}

// Refuses, before the encoding, what would fail only at the end: an
// existing PATCH without -f, a PATCH that cannot be written. On 0 *out is
// open (the new file, not yet in place).
int check_outputs(const Job& job, SafeFile* out) {
    // The second option is 1 without -f, which makes an existing PATCH fail with EEXIST, and 0
    // with -f.
    SafeFileOptions options{nullptr, job.force ? 0 : 1};
    if (safe_file_open_with(out, job.patch_path, &options) == 0) return 0;
    int error = out->error;
    PlatformFileInfo info;
    int32_t cause = CAUSE_NONE;
    // The error code is judged first and the file system is asked only when the code explains
    // nothing. So a directory whose open gives EEXIST is reported as an existing PATCH, not as a
    // directory. If no cause fits, CAUSE_NONE selects the row that prints the system's error text.
    if (error == EEXIST)
        cause = CAUSE_EXISTS;
    else if (error == ENOENT)
        cause = CAUSE_NO_FOLDER;
    else if (platform_file_info(job.patch_path, true, &info) && info.is_directory)
        cause = CAUSE_DIRECTORY;
    return fail(STEP_OUTPUT, PATCH_ERR_FILE, cause, job.patch_path, {cli_errno_text(error)});
}

// The bar is started with a total of 0, because only the encoder knows the amount of work. The
// total is therefore stored on each call, ahead of the update that uses it.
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
    // With the patch going to standard output there is no PATCH to put the scratch file beside, so
    // a name in TMPDIR stands in for it. An empty TMPDIR counts as unset and gives /tmp.
    if (cli_is_stdio(beside)) {
        const char* tmp = getenv("TMPDIR");
        // The 16 extra bytes hold "/lzpatch-make" (13 characters) and the terminating zero. For
        // "/tmp" that makes 20 bytes, of which 18 are used.
        size_t len = strlen(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + 16;
        in_tmp = static_cast<char*>(malloc(len));
        if (in_tmp == nullptr) return fail(STEP_SELF_TEST, PATCH_ERR_MEMORY, CAUSE_NO_SCRATCH_NAME, nullptr);
        snprintf(in_tmp, len, "%s/lzpatch-make", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
        beside = in_tmp;
    }
    int fd = safe_file_create_scratch(beside, ".selftest", &scratch_name);
    // errno is saved at once, since the calls that follow may change it.
    int error = errno;
    if (fd < 0) {
        // beside may point into in_tmp, so the message has to be made before in_tmp is freed.
        fail(STEP_SELF_TEST, PATCH_ERR_FILE, CAUSE_SCRATCH, beside, {cli_errno_text(error)});
        free(in_tmp);
        return PATCH_ERR_FILE;
    }
    free(in_tmp);

    uint8_t* old_data = nullptr;
    uint32_t old_len = 0;
    uint8_t trailer[TRAILER_SIZE];
    // OLD is loaded again from its path, because make has already handed its own copy to
    // patch_create. The trailer is required by the call but not used afterwards.
    int32_t status = load_input(job.old_path, &old_data, &old_len, nullptr, trailer);
    // The patch is applied from a copy, so the bytes that make writes later stay as the encoder
    // left them; the copy is followed by 16 zero bytes. Widening patch_len to size_t first keeps
    // the sum from wrapping in 32 bits where size_t is 64 bits wide: 4294967295 gives 4294967311,
    // not 15.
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
    // Taken before the close, the removal and the free below, each of which may change errno.
    error = errno;
    // The scratch file goes away whether the test passed or not. It is closed first because
    // Windows may refuse to remove an open file.
    platform_close(fd);
    platform_remove(scratch_name);
    free(scratch_name);
    if (job.stages != nullptr) {
        // Ends the "Test unpacking... " line that make began. The "Ok" format has no conversion,
        // so the extra status argument is ignored, as C allows.
        fprintf(job.stages, status == PATCH_OK ? "Ok\n" : "Error: %d\n", status);
        fflush(job.stages);
    }
    if (status == PATCH_OK) return 0;
    return fail(STEP_SELF_TEST, status, CAUSE_NONE, job.patch_path, {patch_status_text(status), cli_errno_text(error)});
}

// Every value other than PATCH_ENCODER_BEST reads as "reference", so a third encoder would need a
// case of its own here.
const char* encoder_name(int32_t encoder) { return encoder == PATCH_ENCODER_BEST ? "best" : "reference"; }

int make(const Job& job) {
    double start = progress_seconds();
    SafeFile out{};
    // Zero is a valid descriptor, so -1 marks that nothing is open yet. This matters because the
    // load failures below call safe_file_abort on out before check_outputs has run.
    out.fd = -1;
    bool to_stdout = cli_is_stdio(job.patch_path);
    // These two tests come before any loading and do not look at job.force, so -f cannot override
    // them.
    if (!to_stdout && path_same_file(job.patch_path, job.old_path))
        return fail(STEP_OUTPUT, PATCH_ERR_FILE, CAUSE_IS_OLD, job.patch_path);
    if (!to_stdout && path_same_file(job.patch_path, job.new_path))
        return fail(STEP_OUTPUT, PATCH_ERR_FILE, CAUSE_IS_NEW, job.patch_path);
    uint8_t trailer[TRAILER_SIZE];
    int32_t is_package = 0;
    uint8_t *old_data = nullptr, *new_data = nullptr;
    uint32_t old_len = 0, new_len = 0;
    // Cleared so that a load that fails without setting errno does not report a leftover error.
    errno = 0;
    int32_t status = load_input(job.old_path, &old_data, &old_len, &is_package, trailer);
    if (status != PATCH_OK) {
        int error = errno;
        safe_file_abort(&out);
        return load_failure(job.old_path, status, error);
    }
    errno = 0;
    // Both loads store into the same is_package and trailer. The order OLD, then NEW therefore
    // matters: what the load of NEW stores is what patch_create receives.
    status = load_input(job.new_path, &new_data, &new_len, &is_package, trailer);
    if (status != PATCH_OK) {
        int error = errno;
        free(old_data);
        safe_file_abort(&out);
        return load_failure(job.new_path, status, error);
    }
    if (!to_stdout) {
        // On 0 the new file is open in out, and each later failure before the commit must abort
        // it. On failure the message has been printed, so only the two buffers are left to free.
        if (int checked = check_outputs(job, &out)) {
            free(old_data);
            free(new_data);
            return checked;
        }
    }
    // This estimate serves when stat fails. For a package new_len is the unpacked length, so the
    // size on disk is preferred for the final percentage.
    uint64_t new_file_size = uint64_t{new_len} + TRAILER_SIZE;
    struct stat new_stat;  // the size without opening NEW again
    if (stat(job.new_path, &new_stat) == 0 && new_stat.st_size >= 0)
        new_file_size = static_cast<uint64_t>(new_stat.st_size);

    PatchMakeOptions options{};
    options.seed = job.seed;
    options.encoder = job.best ? PATCH_ENCODER_BEST : PATCH_ENCODER_REFERENCE;
    options.messages = job.stages;
    ProgressBar bar;
    // The bar is left out when the stage lines also go to a terminal, since both would be drawn
    // over each other. With -v and standard output sent to a file, the bar can still appear on
    // standard error.
    bool bar_shown = !job.quiet && platform_is_terminal(stderr) &&
                     !(job.stages != nullptr && platform_is_terminal(job.stages));
    // The bar is set up even when it is not shown, with a null stream, because on_progress gets
    // its address in either case.
    progress_bar_begin(&bar, bar_shown ? stderr : nullptr, "lzpatch-make: encoding", 0);
    options.progress = on_progress;
    options.progress_user = &bar;
    uint8_t* patch = nullptr;
    uint32_t patch_len = 0;
    // From here on make no longer touches old_data or new_data, on success or on failure. Only the
    // finished patch is left for it to free.
    status = patch_create(old_data, old_len, new_data, new_len, static_cast<uint32_t>(is_package), trailer,
                          &options, &patch, &patch_len);
    progress_bar_end(&bar);
    if (status != PATCH_OK) {
        safe_file_abort(&out);
        return fail(STEP_ENCODE, status, CAUSE_NONE, nullptr, {patch_status_text(status)});
    }

    if (job.stages != nullptr) {
        fprintf(job.stages, "\nTest unpacking... ");
        fflush(job.stages);
    }
    // self_test has already printed the reason when it fails, so its status is passed on without a
    // second message.
    status = self_test(job, patch, patch_len);
    if (status != PATCH_OK) {
        free(patch);
        safe_file_abort(&out);
        return status;
    }

    int error = 0;
    if (to_stdout) {
        // Without binary mode, Windows would turn each newline byte of the patch into two bytes.
        // The mode must be set before the first byte is written.
        platform_binary_stream(stdout);
        // The flush belongs to the test: a full disk or a closed pipe may show up only when the
        // buffered bytes leave the process. errno is read before free can change it.
        bool ok = fwrite(patch, 1, patch_len, stdout) == patch_len && fflush(stdout) == 0;
        error = errno;
        free(patch);
        if (!ok) return fail(STEP_WRITE, PATCH_ERR_FILE, CAUSE_NONE, "standard output", {cli_errno_text(error)});
    } else {
        // The result of the write is not looked at here; make relies on the commit to report a
        // failure, with out.error as its cause.
        safe_file_write(&out, patch, patch_len);
        free(patch);
        if (safe_file_commit(&out) != 0)
            return fail(STEP_WRITE, PATCH_ERR_FILE, CAUSE_NONE, job.patch_path, {cli_errno_text(out.error)});
    }
    if (!job.quiet) {
        // An empty NEW file would divide by zero, so it gives 0. A 50-byte patch for a file of
        // 2000 bytes gives 2.50%.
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
        // A lone "-" counts as a path, which is how PATCH can name standard output. After "--"
        // every argument is a path, even one that begins with a dash.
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
            // The number is parsed in 64 bits and then compared, so 4294967296 is refused rather
            // than cut down to 0. The extra ++i below steps over the number so that it is not
            // taken for a path.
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
    // The default is looked up only without --seed, so a malformed SOURCE_DATE_EPOCH does no harm
    // when a seed is given.
    if (!have_seed && !cli_default_seed(&seed))
        return cli_usage_error(kProgram, "SOURCE_DATE_EPOCH must be a whole number of seconds");
    // A seed from --seed has been range-checked and fits. A default seed beyond 32 bits keeps its
    // low 32 bits: 4294967297 becomes 1.
    job.seed = static_cast<uint32_t>(seed);
    job.old_path = paths[0];
    job.new_path = paths[1];
    job.patch_path = paths[2];
    // The stage lines must not mix with the patch bytes, so they move to standard error when PATCH
    // is "-".
    if (job.verbose) job.stages = cli_is_stdio(job.patch_path) ? stderr : stdout;
    return make(job);
}
