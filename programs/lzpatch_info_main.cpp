// lzpatch-info PATCH [OLD]: what a patch holds, whether it is intact, and
// whether OLD is the file it was made for, without writing anything.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/crc32.h"
#include "common/pad.h"
#include "common/platform.h"
#include "programs/cli.h"
#include "patch/input.h"
#include "patch/patch_apply.h"
#include "patch/status.h"

namespace {

enum Exit : int {
    EXIT_APPLIES = 0,
    EXIT_ALREADY_PATCHED = 1,
    EXIT_UNREADABLE = 3,
    EXIT_DAMAGED_PATCH = 4,
    EXIT_WRONG_FILE = 5,
    EXIT_BAD_PACKAGE = 6,
    EXIT_NO_MEMORY = 7,
};

// Regenerating the pad for the deep check is skipped above this size.
constexpr uint32_t kPadCheckLimit = 256u << 20;

const CliProgram kProgram = {
    "lzpatch-info",
    "lzpatch-info PATCH [OLD]\n",
    "\n"
    "Shows what PATCH holds (lengths, checksums, the scramble pad's seed, flags and\n"
    "the new file's trailer) and checks that it is intact. Given OLD, also tells\n"
    "whether OLD is the file the patch was made for, is already the patched\n"
    "version, or is neither. Packages are unpacked as lzpatch would. Nothing is\n"
    "written. PATCH - reads the patch from standard input.\n"
    "\n"
    "Exit status:\n"
    "  0  the patch is intact (and applies to OLD, when given)\n"
    "  1  OLD is already the patched version\n"
    "  2  wrong arguments\n"
    "  3  a file cannot be read\n"
    "  4  PATCH is not a patch, or is damaged\n"
    "  5  OLD is neither the file the patch was made for nor the patched version\n"
    "  6  OLD is a package that cannot be unpacked\n"
    "  7  out of memory\n",
};

void field(const char* name, const char* format, ...) __attribute__((format(printf, 2, 3)));
void field(const char* name, const char* format, ...) {
    printf("%-14s ", name);
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf("\n");
}

void print_trailer(const uint8_t* t) {
    for (int line = 0; line < 4; ++line) {
        printf("%-14s ", line == 0 ? "trailer" : "");
        for (int i = 0; i < 16; ++i) printf(i ? " %02x" : "%02x", t[line * 16 + i]);
        printf("\n");
    }
}

void print_seed(uint32_t seed) {
    struct tm tm;
    char date[64] = "";
    if (platform_utc_time(seed, &tm)) strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &tm);
    field("pad seed", "%u (%s)", seed, date);
}

int fail(const char* path, const char* what, int code) {
    fprintf(stderr, "%s: %s: %s\n", kProgram.name, path, what);
    return code;
}

// What is wrong with a patch, if anything, and the exit status it gives.
struct Verdict {
    int code = EXIT_APPLIES;
    char what[160] = "";
};

void set_verdict(Verdict* v, int code, const char* what) {
    if (v->code != EXIT_APPLIES) return;  // the first problem found stands
    v->code = code;
    snprintf(v->what, sizeof v->what, "%s", what);
}

// Recovers the layer-1 stream (layer 2 decoded) and checks its CRC-32.
void check_delta(const PatchHeader& h, uint8_t* patch, Verdict* v) {
    if (h.pad_len > kPadCheckLimit) {
        field("delta stream", "%u bytes, CRC-32 0x%08x (not checked: the pad is too large)", h.delta_len,
              h.delta_crc);
        return;
    }
    auto* pad = static_cast<uint8_t*>(malloc(size_t{h.pad_len} + 1));
    uint8_t* layer1 = nullptr;
    int32_t status = PATCH_ERR_MEMORY;
    PatchCause cause = PATCH_CAUSE_NONE;
    if (pad != nullptr) {
        pad_fill(pad, h.pad_seed, h.pad_len);
        status = patch_layer1(&h, patch + PATCH_HEADER_SIZE, pad, &layer1, &cause);
    }
    free(pad);
    free(layer1);
    if (status == PATCH_ERR_MEMORY) {
        set_verdict(v, EXIT_NO_MEMORY, "out of memory");
        return;
    }
    field("delta stream", "%u bytes, CRC-32 0x%08x: %s", h.delta_len, h.delta_crc,
          status == PATCH_OK ? "holds" : "DAMAGED");
    if (status == PATCH_OK) return;
    if (cause == PATCH_CAUSE_LAYER2_LEFTOVER)  // applying says -9, as for a wrong old file
        set_verdict(v, EXIT_DAMAGED_PATCH,
                    "the patch is damaged: its layer 2 has bytes left over behind its end (status -9, "
                    "not a wrong old file)");
    else if (cause != PATCH_CAUSE_NONE)
        set_verdict(v, EXIT_DAMAGED_PATCH, cause == PATCH_CAUSE_LAYER2_TRUNCATED
                                               ? "the patch is damaged: its layer 2 is cut short"
                                               : "the patch is damaged: its layer 2 reaches outside its delta stream");
    else
        set_verdict(v, EXIT_DAMAGED_PATCH,
                    h.layer2_used ? "the patch is damaged: its layer 2 does not decode to its delta stream"
                                  : "the patch is damaged: its delta stream does not match its CRC-32");
}

Verdict inspect_patch(const char* path, uint8_t* patch, uint64_t size, PatchHeader* h) {
    Verdict v;
    patch_header_read(patch, h);
    if (!patch_header_magic_ok(h)) {
        set_verdict(&v, EXIT_DAMAGED_PATCH, "not a patch: it does not begin with \"DIFF\"");
        return v;
    }
    field("patch", "%s, %llu bytes", path, static_cast<unsigned long long>(size));
    if (h->reserved != 0) {
        field("reserved", "0x%08x", h->reserved);
        set_verdict(&v, EXIT_DAMAGED_PATCH, "not a patch this program can apply: its reserved header word is not 0");
    }
    uint64_t room = size - PATCH_HEADER_SIZE;
    bool payload_fits = room >= h->payload_len;
    uint32_t actual = payload_fits ? crc32_of(patch + PATCH_HEADER_SIZE, h->payload_len) : 0;
    field("payload", "%u bytes (%s), CRC-32 0x%08x: %s", h->payload_len,
          h->layer2_used ? "layer 2, the delta stream coded again" : "the delta stream itself", h->payload_crc,
          !payload_fits ? "CUT OFF" : actual == h->payload_crc ? "holds" : "DAMAGED");
    char what[160];
    if (!payload_fits) {
        snprintf(what, sizeof what, "the patch is damaged: it is cut off (%llu of %u payload bytes)",
                 static_cast<unsigned long long>(room), h->payload_len);
        set_verdict(&v, EXIT_DAMAGED_PATCH, what);
    } else if (actual != h->payload_crc) {
        snprintf(what, sizeof what, "the patch is damaged: its payload gives CRC-32 0x%08x", actual);
        set_verdict(&v, EXIT_DAMAGED_PATCH, what);
    } else if (v.code == EXIT_APPLIES) {
        check_delta(*h, patch, &v);
    }
    field("old data", "%u bytes, CRC-32 0x%08x", h->old_len, h->old_crc);
    if (h->old_len_copy != h->old_len) field("old len copy", "%u (not used)", h->old_len_copy);
    field("new data", "%u bytes, CRC-32 0x%08x, %s", h->new_len, h->new_crc,
          h->new_is_package ? "packed again as a package on output" : "written as a plain file");
    field("start offset", "%u", h->start_offset);
    field("scramble pad", "%u bytes", h->pad_len);
    print_seed(h->pad_seed);
    print_trailer(h->trailer);
    return v;
}

int check_old(const char* path, const PatchHeader& h) {
    uint8_t* data = nullptr;
    uint32_t len = 0;
    int32_t is_package = 0;
    uint8_t trailer[TRAILER_SIZE];
    int32_t status = load_input(path, &data, &len, &is_package, trailer);
    switch (status) {
        case PATCH_OK: break;
        case PATCH_ERR_FILE: return fail(path, "cannot be opened or read", EXIT_UNREADABLE);
        case PATCH_ERR_DATA:
            return fail(path, "is 64 bytes long or shorter: it cannot be the file of any patch", EXIT_WRONG_FILE);
        case PATCH_ERR_MEMORY: return fail(path, "out of memory", EXIT_NO_MEMORY);
        case PATCH_ERR_DESCRIPTOR:
            return fail(path, "is a package with an inconsistent item descriptor", EXIT_BAD_PACKAGE);
        default: return fail(path, "is a package that cannot be unpacked: it is damaged", EXIT_BAD_PACKAGE);
    }
    uint32_t crc = crc32_of(data, len);
    free(data);
    field("old file", "%s: %u bytes of %s, CRC-32 0x%08x", path, len, is_package ? "unpacked package" : "data", crc);
    if (len == h.old_len && crc == h.old_crc) {
        field("verdict", "the patch applies to %s", path);
        return EXIT_APPLIES;
    }
    if (len == h.new_len && crc == h.new_crc) {
        field("verdict", "%s is already the patched version", path);
        return EXIT_ALREADY_PATCHED;
    }
    if (len != h.old_len)
        field("verdict", "%s is not the file this patch was made for: %u bytes of data where the patch expects %u",
              path, len, h.old_len);
    else
        field("verdict", "%s is not the file this patch was made for: same length, but CRC-32 0x%08x where the patch expects 0x%08x",
              path, crc, h.old_crc);
    return EXIT_WRONG_FILE;
}

// The whole of standard input as a patch image (as patch_read_file reads
// a file: size + 16 zero-filled bytes; -6 for 128 bytes or fewer).
int32_t read_stdin(uint8_t** image, uint64_t* size) {
    platform_binary_stream(stdin);
    size_t len = 0, capacity = 1 << 16;
    auto* buf = static_cast<uint8_t*>(malloc(capacity + 16));
    while (buf != nullptr) {
        len += fread(buf + len, 1, capacity - len, stdin);
        if (len < capacity) break;
        if (capacity > (size_t{UINT32_MAX} + PATCH_HEADER_SIZE)) {
            free(buf);
            return PATCH_ERR_CORRUPT;  // larger than any patch
        }
        capacity *= 2;
        auto* grown = static_cast<uint8_t*>(realloc(buf, capacity + 16));
        if (grown == nullptr) free(buf);
        buf = grown;
    }
    if (buf == nullptr) return PATCH_ERR_MEMORY;
    if (ferror(stdin)) {
        free(buf);
        return PATCH_ERR_FILE;
    }
    if (len <= PATCH_HEADER_SIZE) {
        free(buf);
        return PATCH_ERR_CORRUPT;
    }
    memset(buf + len, 0, 16);
    *image = buf;
    *size = len;
    return PATCH_OK;
}

}  // namespace

int main(int argc, char** argv) {
    if (cli_handle_info(kProgram, argc, argv)) return 0;
    const char* paths[2];
    int npaths = 0;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        if (!options_done && strcmp(argv[i], "--") == 0) {
            options_done = true;
        } else if (!options_done && argv[i][0] == '-' && argv[i][1] != '\0') {
            fprintf(stderr, "%s: unknown option '%s'\n", kProgram.name, argv[i]);
            return cli_usage_error(kProgram, nullptr);
        } else {
            if (npaths == 2) return cli_usage_error(kProgram, "too many arguments");
            paths[npaths++] = argv[i];
        }
    }
    if (npaths == 0) return cli_usage_error(kProgram, "PATCH is needed");

    uint8_t* patch = nullptr;
    uint64_t size = 0;
    int32_t status = cli_is_stdio(paths[0]) ? read_stdin(&patch, &size) : patch_read_file(paths[0], &patch, &size);
    if (cli_is_stdio(paths[0])) paths[0] = "standard input";
    if (status == PATCH_ERR_FILE) return fail(paths[0], "cannot be opened or read", EXIT_UNREADABLE);
    if (status == PATCH_ERR_MEMORY) return fail(paths[0], "out of memory", EXIT_NO_MEMORY);
    if (status != PATCH_OK) return fail(paths[0], "not a patch: no longer than a patch header", EXIT_DAMAGED_PATCH);
    PatchHeader h{};
    Verdict v = inspect_patch(paths[0], patch, size, &h);
    free(patch);
    if (v.code != EXIT_APPLIES) return fail(paths[0], v.what, v.code);
    return npaths == 1 ? EXIT_APPLIES : check_old(paths[1], h);
}
