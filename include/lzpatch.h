/* lzpatch: applying and making binary patches, and handling packages.
 *
 * The public interface of liblzpatch, usable from C (C99 and later) and
 * C++. It pulls in no other header of the library.
 *
 * Conventions that hold for every function below unless it says otherwise:
 *
 * - Statuses. Every operation returns a signed 32-bit status: 0 is
 *   success. Patch operations fail with a negative status (LZPATCH_ERR_*),
 *   package operations with a positive one (LZPATCH_PKG_*); the two ranges
 *   never overlap, and lzpatch_status_name() names either kind. The
 *   numbers are stable: scripts and callers may rely on them.
 * - Ownership. The library never keeps a pointer it was given after the
 *   call returns, and never frees what the caller passed. A buffer it hands
 *   out (through `uint8_t** out`) belongs to the caller, who releases it
 *   with lzpatch_free(). On failure *out is set to NULL and *out_len to 0,
 *   so nothing needs releasing.
 * - Hostile input. Any bytes may be passed as a patch, an old file or a
 *   package: the library checks every length and offset before it uses it,
 *   never reads or writes outside the buffers it was given or allocated,
 *   and reports a damaged input with a status. Lengths are 32-bit inside
 *   every format, so inputs of 4 GiB and more are refused.
 * - Files. A function that writes a file writes it complete or not at all:
 *   the bytes go to a new file beside the target, renamed over it only
 *   once every write has succeeded. On any failure the target path is left
 *   exactly as it was (not created, not truncated); an existing target that
 *   the process may not write is refused (LZPATCH_ERR_FILE). Input files are
 *   never modified; an output path may name an input (a file patched in
 *   place). Each input file is opened once and read once.
 * - Threads. The library keeps no state between calls and no process-wide
 *   mutable state: any function may run on several threads at once, on the
 *   same or on different inputs, as long as no two calls write the same
 *   buffer or the same output path. Callbacks run on the calling thread.
 * - Nothing is printed or logged.
 */
#ifndef LZPATCH_H
#define LZPATCH_H

#include <stddef.h>
#include <stdint.h>

/* The functions the shared library exports (on Windows it exports all). */
#if defined(__GNUC__) && !defined(_WIN32)
#define LZPATCH_API __attribute__((visibility("default")))
#else
#define LZPATCH_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Statuses ---------------------------------------------------------- */

/* Patch operations (apply and make). */
#define LZPATCH_OK 0
#define LZPATCH_ERR_ARGS (-1)       /* a required pointer is null, or an option is not known */
#define LZPATCH_ERR_MEMORY (-2)     /* a buffer cannot be allocated */
#define LZPATCH_ERR_FILE (-3)       /* a file cannot be opened, read or written; an input of 4 GiB or more */
#define LZPATCH_ERR_TOO_LARGE (-4)  /* making: old and new data together exceed the window (16 MiB; 1.5 GiB with the best encoder) */
#define LZPATCH_ERR_DATA (-5)       /* an input is 64 bytes or shorter; the delta cannot be decoded or coded */
#define LZPATCH_ERR_CORRUPT (-6)    /* the patch is damaged (or is not a patch) */
#define LZPATCH_ERR_RESERVED (-7)   /* the patch's reserved header word is not zero */
#define LZPATCH_ERR_PACKAGE (-8)    /* a package cannot be unpacked or packed */
#define LZPATCH_ERR_WRONG_OLD (-9)  /* the old file is not the one the patch was made for; also
                                       bytes left over behind the patch's inner stream */
#define LZPATCH_ERR_DESCRIPTOR (-11) /* a package has an inconsistent item descriptor */

/* Package operations. */
#define LZPATCH_PKG_BAD_ARGUMENT 1  /* a null pointer, or an empty buffer */
#define LZPATCH_PKG_NOTHING_TO_DO 2 /* not a package; nothing to unpack; already packed; nothing to rebuild */
#define LZPATCH_PKG_NO_MEMORY 3     /* out of memory, or the result would reach 4 GiB */
#define LZPATCH_PKG_DAMAGED 5       /* an item lies outside the input, fails its checksum or does not decode */
#define LZPATCH_PKG_INCONSISTENT 20 /* an item descriptor with exactly one of its two sizes 0 */

/* The constant's name for a status ("LZPATCH_ERR_CORRUPT"), then a colon
 * and what it means in a few words for people: "LZPATCH_ERR_CORRUPT: the
 * patch is damaged". A number that no function returns gives
 * "unknown status". The string is static: never freed, valid for ever.
 * Any value may be passed. */
LZPATCH_API const char* lzpatch_status_name(int32_t status);

/* The library's version, "MAJOR.MINOR.PATCH". Static string. */
LZPATCH_API const char* lzpatch_version(void);

/* Releases a buffer that the library handed out. NULL does nothing. */
LZPATCH_API void lzpatch_free(void* buffer);

/* ---- Applying a patch -------------------------------------------------- *
 *
 * Both forms run the same checks in the same order and give the same
 * status and the same output for the same bytes. The old file is taken as
 * it is on disk: its last 64 bytes are its trailer, which no check reads;
 * a package is unpacked before the patch is applied. The output is the new
 * file as it is written: the new data (packed again when the new file was
 * a package), then the 64-byte trailer that the patch carries.
 *
 * Statuses: 0; LZPATCH_ERR_ARGS (a null argument); _MEMORY; _FILE (a file
 * cannot be read or written, an old file of 4 GiB or more); _DATA (the old
 * file is 64 bytes or shorter, or the delta does not decode); _CORRUPT;
 * _RESERVED; _PACKAGE (the old file is a package that does not unpack, or
 * the output cannot be packed); _WRONG_OLD; _DESCRIPTOR. The checks of the
 * patch itself (reserved word, then magic, length and payload checksum)
 * come before the old data is compared, so a damaged patch is reported as
 * such whatever the old file. */

/* Reads `old_path` and `patch_path`, writes `out_path` (complete or not at
 * all; it may be `old_path` itself). Exactly the job and the statuses of
 * the lzpatch program. */
LZPATCH_API int32_t lzpatch_apply_file(const char* old_path, const char* patch_path,
                                       const char* out_path);

/* The same on whole files in memory. `old_file` holds `old_len` bytes and
 * `patch` `patch_len` bytes; both are only read. On 0, *out holds the new
 * file (*out_len bytes, trailer included), released with lzpatch_free().
 * A null `old_file` or `patch` is LZPATCH_ERR_ARGS even when its length
 * is 0. */
LZPATCH_API int32_t lzpatch_apply_buffer(const uint8_t* old_file, size_t old_len,
                                         const uint8_t* patch, size_t patch_len, uint8_t** out,
                                         size_t* out_len);

/* ---- Making a patch ---------------------------------------------------- */

/* Which encoder writes the delta. The reference encoder's patches are the
 * same to the byte on every machine and in every version (for the same
 * inputs and seed); the best encoder looks harder for matches and makes
 * smaller patches more slowly. Every patch applies with every version. */
#define LZPATCH_ENCODER_REFERENCE 0
#define LZPATCH_ENCODER_BEST 1

/* Progress of one making: `done` bytes of `total` consumed so far. Called
 * on the calling thread from inside lzpatch_make_*, first with done 0 and
 * last with done == total; `user` is the options' progress_user. */
typedef void (*lzpatch_progress_fn)(uint64_t done, uint64_t total, void* user);

/* The choices of one making. Start from lzpatch_make_options_init(), which
 * sets `size` and the defaults, then change what you need. `size` lets
 * later versions add fields behind the present ones: a record from an
 * older caller keeps the defaults for the fields it does not have. */
typedef struct lzpatch_make_options {
    size_t size;              /* sizeof(lzpatch_make_options), as the caller was built */
    int32_t encoder;          /* LZPATCH_ENCODER_REFERENCE (default) or LZPATCH_ENCODER_BEST */
    int32_t use_seed;         /* non-zero: `seed` below; 0 (default): the current time */
    uint32_t seed;            /* the scramble pad's seed, for reproducible patches */
    lzpatch_progress_fn progress; /* NULL (default): no progress calls */
    void* progress_user;      /* handed to `progress` unchanged */
} lzpatch_make_options;

/* Fills *options with the defaults: the reference encoder, the current
 * time as seed, no progress. */
LZPATCH_API void lzpatch_make_options_init(lzpatch_make_options* options);

/* Both forms take the old and the new file as they are on disk (trailer
 * and package included, as for applying) and make the patch that turns
 * the one into the other; old and new data together may hold up to 16 MiB
 * (less the 8192-byte scramble pad), or 1.5 GiB (0x60000000 bytes, the pad
 * included) with the best encoder. A null `options` means the defaults.
 * Before the patch is handed out or written it is proved: applied in
 * memory to the old file, it must rebuild the new one. No scratch file is
 * written.
 *
 * Statuses: 0; LZPATCH_ERR_ARGS (a null argument, an options record whose
 * `size` is smaller than the first version's, an unknown encoder); _MEMORY;
 * _FILE (a file cannot be read or written, an input of 4 GiB or more; for
 * lzpatch_make_file also a `patch_path` that names the old or the new file,
 * refused before anything is read or written);
 * _TOO_LARGE; _DATA (an input is 64 bytes or shorter, or encoding failed);
 * _PACKAGE and _DESCRIPTOR (an input is a package that does not unpack);
 * or, should the proof fail, the status it gave. */

/* Reads `old_path` and `new_path` and writes `patch_path` (complete or not
 * at all). */
LZPATCH_API int32_t lzpatch_make_file(const char* old_path, const char* new_path,
                                      const char* patch_path, const lzpatch_make_options* options);

/* The same in memory: on 0, *patch holds the patch file (*patch_len bytes),
 * released with lzpatch_free(). */
LZPATCH_API int32_t lzpatch_make_buffer(const uint8_t* old_file, size_t old_len,
                                        const uint8_t* new_file, size_t new_len,
                                        const lzpatch_make_options* options, uint8_t** patch,
                                        size_t* patch_len);

/* ---- Packages ---------------------------------------------------------- *
 *
 * A package file is a header, a table of items and the items' bytes, most
 * of them compressed, followed by a 64-byte trailer; its unpacked image is
 * the same package with every item plain and no trailer, the form in which
 * patches see packages. Inputs are only read. Outputs always have the
 * standard layout (the item table right behind the header).
 *
 * Statuses: 0; LZPATCH_PKG_BAD_ARGUMENT (a null pointer or an empty input);
 * _NOTHING_TO_DO; _NO_MEMORY (an input of 4 GiB or more included);
 * _DAMAGED; _INCONSISTENT. */

/* Unpacks a package file (its trailer, if any, is ignored) into its image:
 * *image, *image_len bytes, released with lzpatch_free().
 * LZPATCH_PKG_NOTHING_TO_DO when `package` is not a package or none of its
 * items is compressed. */
LZPATCH_API int32_t lzpatch_package_unpack(const uint8_t* package, size_t package_len,
                                           uint8_t** image, size_t* image_len);

/* Packs an unpacked image into a package file: every item compressed, then
 * the 64 bytes at `trailer` (64 zero bytes when `trailer` is NULL). On 0,
 * *package holds the file (*package_len bytes), released with
 * lzpatch_free(). LZPATCH_PKG_NOTHING_TO_DO when `image` is not a package
 * or has a compressed item (it is packed already). */
LZPATCH_API int32_t lzpatch_package_pack(const uint8_t* image, size_t image_len,
                                         const uint8_t* trailer, uint8_t** package,
                                         size_t* package_len);

/* Rebuilds a package: the items of each type are merged into one, the
 * private symbol names of the COFF objects inside are stripped, and a new
 * package file is made, every item compressed, followed by the 64 bytes at
 * `trailer` (zeros when NULL). `input` is an unpacked image or a package
 * file (which is unpacked first). On 0, *out holds the file (*out_len
 * bytes), released with lzpatch_free(). LZPATCH_PKG_NOTHING_TO_DO when
 * `input` is not a package or holds nothing to rebuild. */
LZPATCH_API int32_t lzpatch_package_rebuild(const uint8_t* input, size_t input_len,
                                            const uint8_t* trailer, uint8_t** out,
                                            size_t* out_len);

#ifdef __cplusplus
}
#endif

#endif /* LZPATCH_H */
