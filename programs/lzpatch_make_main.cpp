// lzpatch-make [-q] [--best] [--seed N] OLD NEW PATCH: makes PATCH, which turns OLD
// into NEW, and proves it by applying it once.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/pad.h"
#include "programs/cli.h"
#include "patch/patch_make.h"
#include "patch/status.h"

namespace {

const CliProgram kProgram = {
    "lzpatch-make",
    "lzpatch-make [-q] [--best] [--seed N] OLD NEW PATCH\n",
    "\n"
    "Makes PATCH, which turns OLD into NEW, then applies it once to the scratch\n"
    "file difftest.tmp in the current directory to prove it (the scratch file is\n"
    "deleted afterwards). Packages are unpacked first and packed again when the\n"
    "patch is applied. OLD and NEW together may hold up to 16 MiB of data\n"
    "(about 1.5 GiB with --best).\n"
    "\n"
    "  -q          print nothing but errors\n"
    "  --best      the best encoder: smaller patches (a few hundred bytes for a\n"
    "              small change), inputs beyond 16 MiB, more time and memory\n"
    "              (about 10 bytes per input byte); every lzpatch applies them.\n"
    "              Use it for patches that are shipped; without it the\n"
    "              reference encoder makes the same patch bytes as ever\n"
    "  --seed N    the scramble pad's seed (0 to 4294967295), for reproducible\n"
    "              patches; without it SOURCE_DATE_EPOCH is used when set, else\n"
    "              the current time\n"
    "  --help      print this help\n"
    "  --version   print the version\n"
    "\n"
    "Exit status: 0 on success, else the patch tool's status (as lzpatch exits).\n",
};

// Says which file the failure concerns and what is wrong with it.
void report_failure(int32_t status, PatchMakeStep step, const char* const paths[3]) {
    const char* name = kProgram.name;
    switch (step) {
        case MAKE_STEP_OLD:
        case MAKE_STEP_NEW: {
            const char* path = paths[step == MAKE_STEP_OLD ? 0 : 1];
            const char* what = status == PATCH_ERR_FILE      ? "cannot be opened or read"
                               : status == PATCH_ERR_DATA    ? "is 64 bytes long or shorter: every input ends in a 64-byte trailer"
                               : status == PATCH_ERR_MEMORY  ? "out of memory"
                               : status == PATCH_ERR_DESCRIPTOR ? "is a package with an inconsistent item descriptor"
                                                                : "is a package that cannot be unpacked: it is damaged";
            fprintf(stderr, "%s: %s: %s (status %d)\n", name, path, what, status);
            return;
        }
        case MAKE_STEP_SCRATCH:
            fprintf(stderr,
                    "%s: difftest.tmp, the scratch file of the self-test, is one of OLD, NEW and PATCH; "
                    "run %s from another directory (status %d)\n",
                    name, name, status);
            return;
        case MAKE_STEP_WRITE:
            fprintf(stderr, "%s: %s: cannot be written (status %d)\n", name, paths[2], status);
            return;
        case MAKE_STEP_SELF_TEST:
            fprintf(stderr, "%s: %s: the new patch failed its self-test on difftest.tmp: %s (status %d)\n", name,
                    paths[2], patch_status_text(status), status);
            return;
        default:
            fprintf(stderr, "%s: %s (status %d)\n", name, patch_status_text(status), status);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (cli_handle_info(kProgram, argc, argv)) return 0;
    bool quiet = false;
    bool best = false;
    bool have_seed = false;
    uint64_t seed = 0;
    const char* paths[3];
    int npaths = 0;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (strcmp(arg, "-q") == 0) {
            quiet = true;
        } else if (strcmp(arg, "--best") == 0) {
            best = true;
        } else if (strcmp(arg, "--seed") == 0) {
            if (i + 1 >= argc || !cli_parse_u64(argv[i + 1], &seed) || seed > UINT32_MAX)
                return cli_usage_error(kProgram, "--seed takes a whole number from 0 to 4294967295");
            have_seed = true;
            ++i;
        } else if (strcmp(arg, "--") == 0) {
            for (++i; i < argc; ++i) {
                if (npaths == 3) return cli_usage_error(kProgram, "too many arguments");
                paths[npaths++] = argv[i];
            }
        } else if (arg[0] == '-' && arg[1] != '\0') {
            fprintf(stderr, "%s: unknown option '%s'\n", kProgram.name, arg);
            return cli_usage_error(kProgram, nullptr);
        } else {
            if (npaths == 3) return cli_usage_error(kProgram, "too many arguments");
            paths[npaths++] = arg;
        }
    }
    if (npaths != 3) return cli_usage_error(kProgram, "OLD, NEW and PATCH are needed");
    if (!have_seed) {
        const char* epoch = getenv("SOURCE_DATE_EPOCH");
        if (epoch != nullptr) {
            if (!cli_parse_u64(epoch, &seed))
                return cli_usage_error(kProgram,
                                       "SOURCE_DATE_EPOCH must be a whole number of seconds");
        } else {
            seed = time_seed();
        }
    }
    PatchMakeStep step = MAKE_STEP_NONE;
    PatchMakeOptions options{};
    options.seed = static_cast<uint32_t>(seed);
    options.encoder = best ? PATCH_ENCODER_BEST : PATCH_ENCODER_REFERENCE;
    options.messages = quiet ? nullptr : stdout;
    int32_t status = patch_make_with(paths[0], paths[1], paths[2], &options, &step);
    if (status != PATCH_OK) report_failure(status, step, paths);
    return status;
}
