// lzpatch OLD PATCH OUT: applies PATCH to OLD and writes OUT. Exactly three
// arguments, no options; on failure "\nProcessing error: %d\n" on standard
// output and the status as exit status. The memory limit for applying is
// taken from LZPATCH_MEMORY_LIMIT when it is set; a patch that needs more
// is refused with -2 and a line on standard error that says so.
#include <cstdio>

#include "patch/patch_apply.h"
#include "patch/status.h"
#include "programs/cli.h"

int main(int argc, char** argv) {
    if (argc != 4) return PATCH_ERR_ARGS;
    PatchApplyOptions options{};
    if (!cli_memory_limit("lzpatch", &options.memory_limit)) return PATCH_ERR_ARGS;
    uint64_t needed = 0;
    options.memory_needed = &needed;
    int32_t status = patch_apply_with(argv[1], argv[2], argv[3], &options);
    const uint64_t limit = options.memory_limit != 0 ? options.memory_limit : patch_default_memory_limit();
    if (status == PATCH_ERR_MEMORY && needed > limit)
        fprintf(stderr,
                "lzpatch: applying this patch needs %llu bytes of memory, more than the limit of %llu bytes "
                "(set %s to raise it)\n",
                static_cast<unsigned long long>(needed), static_cast<unsigned long long>(limit),
                CLI_MEMORY_LIMIT_VARIABLE);
    if (status != PATCH_OK) printf("\nProcessing error: %d\n", status);
    return status;
}
