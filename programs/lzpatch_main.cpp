// lzpatch OLD PATCH OUT: applies PATCH to OLD and writes OUT. Exactly three
// arguments, no options; on failure "\nProcessing error: %d\n" on standard
// output and the status as exit status.
#include <cstdio>

#include "patch/patch_apply.h"
#include "patch/status.h"

int main(int argc, char** argv) {
    if (argc != 4) return PATCH_ERR_ARGS;
    int32_t status = patch_apply(argv[1], argv[2], argv[3]);
    if (status != PATCH_OK) printf("\nProcessing error: %d\n", status);
    return status;
}
