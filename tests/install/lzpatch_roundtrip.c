/* A C99 program on the public interface alone: makes a patch from one
 * buffer to another, applies it from memory and checks the result. Built
 * in the tree (a test) and against an installed library (scripts/test). */
#include <lzpatch.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define DATA_LEN 40000u
#define FILE_LEN (DATA_LEN + 64u)

static int fail(const char* what, int32_t status) {
    fprintf(stderr, "lzpatch_roundtrip: %s: %s\n", what, lzpatch_status_name(status));
    return 1;
}

static void progress(uint64_t done, uint64_t total, void* user) {
    uint64_t* calls = (uint64_t*)user;
    if (done <= total) ++*calls;
}

int main(void) {
    static uint8_t old_file[FILE_LEN], new_file[FILE_LEN];
    uint32_t x = 12345u;
    for (size_t i = 0; i < FILE_LEN; ++i) {
        x = x * 1103515245u + 12345u;
        old_file[i] = (uint8_t)(x >> 16);
    }
    memcpy(new_file, old_file, FILE_LEN);
    memcpy(new_file + 1000, "a change in the middle", 22);
    memset(new_file + DATA_LEN, 0x5A, 64); /* the new file's trailer */

    lzpatch_make_options options;
    uint64_t calls = 0;
    lzpatch_make_options_init(&options);
    options.use_seed = 1;
    options.seed = 2024u;
    options.progress = progress;
    options.progress_user = &calls;

    uint8_t* patch = NULL;
    size_t patch_len = 0;
    int32_t status = lzpatch_make_buffer(old_file, FILE_LEN, new_file, FILE_LEN, &options, &patch,
                                         &patch_len);
    if (status != LZPATCH_OK) return fail("making the patch", status);
    if (calls == 0) return fail("no progress was reported", LZPATCH_OK);

    uint8_t* out = NULL;
    size_t out_len = 0;
    status = lzpatch_apply_buffer(old_file, FILE_LEN, patch, patch_len, &out, &out_len);
    if (status != LZPATCH_OK) return fail("applying the patch", status);
    int same = out_len == FILE_LEN && memcmp(out, new_file, FILE_LEN) == 0;
    lzpatch_free(out);

    patch[patch_len / 2] ^= 1; /* a damaged patch is refused */
    status = lzpatch_apply_buffer(old_file, FILE_LEN, patch, patch_len, &out, &out_len);
    lzpatch_free(patch);
    if (status != LZPATCH_ERR_CORRUPT || out != NULL) return fail("a damaged patch", status);
    if (!same) return fail("the output is not the new file", LZPATCH_OK);

    printf("lzpatch %s: a %lu-byte patch rebuilt the new file\n", lzpatch_version(),
           (unsigned long)patch_len);
    return 0;
}
