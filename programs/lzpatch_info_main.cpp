// lzpatch-info PATCH [OLD]: what a patch holds, whether it is intact, and
// whether OLD is the file it was made for, without writing anything.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/crc32.h"
#include "common/platform.h"
#include "common/pad.h"
#include "programs/cli.h"
#include "patch/input.h"
#include "patch/patch_apply.h"
#include "patch/status.h"

namespace {

// The numbers are the interface to scripts and are repeated in the help text below, so the two
// have to change together. 2 is not here because wrong arguments end through cli_usage_error or
// CLI_USAGE_EXIT.
enum Exit : int {
    EXIT_APPLIES = 0,
    EXIT_ALREADY_PATCHED = 1,
    EXIT_UNREADABLE = 3,
    EXIT_DAMAGED_PATCH = 4,
    EXIT_WRONG_FILE = 5,
    EXIT_BAD_PACKAGE = 6,
    EXIT_NO_MEMORY = 7,
};

const CliProgram kProgram = {
    "lzpatch-info",
    "lzpatch-info PATCH [OLD] [--memory-limit SIZE]\n",
    "\n"
    "Shows what PATCH holds (lengths, checksums, the scramble pad's seed, flags and\n"
    "the new file's trailer) and checks that it is intact: its payload, its delta\n"
    "stream and that the stream decodes to the new file's length. Given OLD, it\n"
    "applies the patch to OLD in memory exactly as lzpatch would, without writing\n"
    "anything, and tells whether it applies, whether OLD is already the patched\n"
    "version, or neither. Packages are unpacked (and the output packed) as lzpatch\n"
    "would. PATCH - reads the patch from standard input.\n"
    "\n"
    "Not covered by any checksum, so no check can find a change there: the trailer\n"
    "(header bytes 64..127, appended to the output as it stands: a changed byte\n"
    "there changes the output's last 64 bytes), the old length's copy (bytes 20..23,\n"
    "never read), the package flag (bytes 52..55: set on a patch whose new file is\n"
    "not a package, lzpatch refuses with -8; cleared on one whose new file is, the\n"
    "unpacked image is written instead of the package) and any bytes behind the\n"
    "payload (ignored).\n"
    "\n"
    "Options:\n"
    "  --memory-limit SIZE  the most memory applying may take beyond the two files\n"
    "                       (a number of bytes, optionally followed by K, M or G);\n"
    "                       default: LZPATCH_MEMORY_LIMIT when set, else a quarter\n"
    "                       of the physical memory (at most 3.19 GiB), as for\n"
    "                       lzpatch\n"
    "\n"
    "Exit status:\n"
    "  0  the patch is intact (and applies to OLD, when given)\n"
    "  1  OLD is already the patched version\n"
    "  2  wrong arguments\n"
    "  3  a file cannot be read\n"
    "  4  PATCH is not a patch, or is damaged\n"
    "  5  OLD is neither the file the patch was made for nor the patched version\n"
    "  6  OLD is a package that cannot be unpacked\n"
    "  7  out of memory, or the patch needs more memory than the limit\n",
};

// Where lzpatch-info fails.
enum Step : int32_t {
    STEP_ENVIRONMENT = 1,  // LZPATCH_MEMORY_LIMIT
    // Also given when the second copy of the patch cannot be allocated; the out-of-memory row
    // takes any step, so the message does not depend on it.
    STEP_READ_PATCH,       // reading PATCH
    STEP_INSPECT,          // the patch's own checks
    STEP_OLD,              // loading OLD (unpacked when a package)
    STEP_DRY_RUN,          // the patch applied to OLD in memory
};

// What the inspection finds out beyond a status. The layer-2 causes are
// the applier's own (PatchCause); these follow them.
enum Cause : int32_t {
    CAUSE_NONE = CLI_NO_CAUSE,
    // Starts at 100 because these values share one table column with the applier's PATCH_CAUSE_
    // values. They must not meet, or a lookup would give the wrong message.
    CAUSE_NO_MAGIC = 100,   // the patch does not begin with "DIFF"
    CAUSE_CUT_OFF,          // the file is shorter than its header's payload
    CAUSE_PAYLOAD_CRC,      // the payload's CRC-32 differs
    CAUSE_PAD_TOO_LONG,     // the header's pad length is beyond any patch's
    CAUSE_SIZES,            // the header's lengths do not fit a 32-bit work area
    CAUSE_OVER_LIMIT,       // applying needs more memory than the limit
    CAUSE_LAYER2_DAMAGED,   // layer 2 does not decode to the delta stream
    CAUSE_DELTA_CRC,        // the delta stream's CRC-32 differs
    CAUSE_DELTA_DECODE,     // the delta stream does not decode
    CAUSE_DELTA_LENGTH,     // it decodes to another length than the new file's
    CAUSE_ALREADY_PATCHED,  // OLD is the new file already
};

// Every failure of lzpatch-info, and the verdicts on OLD that are not
// "it applies": the exit status and the message (on standard error after
// the file's name; a verdict on standard output). {1}..{3}: the details
// given where it is found.
const CliFailure kFailures[] = {
    {STEP_ENVIRONMENT, CLI_ANY, CLI_ANY, CLI_USAGE_EXIT,
     "{1}={2}: not a size in bytes (a number, optionally followed by K, M or G)"},
    {CLI_ANY, PATCH_ERR_MEMORY, CAUSE_OVER_LIMIT, EXIT_NO_MEMORY,
     "applying it needs {1} bytes of memory, more than the limit of {2} bytes"},
    {CLI_ANY, PATCH_ERR_MEMORY, CLI_ANY, EXIT_NO_MEMORY, "out of memory"},
    {STEP_READ_PATCH, PATCH_ERR_FILE, CLI_ANY, EXIT_UNREADABLE, "cannot be opened or read"},
    {STEP_READ_PATCH, CLI_ANY, CLI_ANY, EXIT_DAMAGED_PATCH, "not a patch: no longer than a patch header"},
    {STEP_INSPECT, PATCH_ERR_CORRUPT, CAUSE_NO_MAGIC, EXIT_DAMAGED_PATCH, "not a patch: it does not begin with \"DIFF\""},
    {STEP_INSPECT, PATCH_ERR_RESERVED, CLI_ANY, EXIT_DAMAGED_PATCH,
     "not a patch this program can apply: its reserved header word is not 0"},
    {STEP_INSPECT, PATCH_ERR_CORRUPT, CAUSE_CUT_OFF, EXIT_DAMAGED_PATCH,
     "the patch is damaged: it is cut off ({1} of {2} payload bytes)"},
    {STEP_INSPECT, PATCH_ERR_CORRUPT, CAUSE_PAYLOAD_CRC, EXIT_DAMAGED_PATCH,
     "the patch is damaged: its payload gives CRC-32 {1}"},
    {STEP_INSPECT, PATCH_ERR_CORRUPT, CAUSE_PAD_TOO_LONG, EXIT_DAMAGED_PATCH,
     "the patch is damaged: its scramble pad is longer than any patch has"},
    {STEP_INSPECT, PATCH_ERR_CORRUPT, CAUSE_SIZES, EXIT_DAMAGED_PATCH,
     "the patch is damaged: its lengths do not fit a 32-bit work area"},
    // Applying says -9 for this one, as for a wrong old file.
    {STEP_INSPECT, CLI_ANY, PATCH_CAUSE_LAYER2_LEFTOVER, EXIT_DAMAGED_PATCH,
     "the patch is damaged: its layer 2 has bytes left over behind its end (status -9, not a wrong old file)"},
    {STEP_INSPECT, CLI_ANY, PATCH_CAUSE_LAYER2_TRUNCATED, EXIT_DAMAGED_PATCH,
     "the patch is damaged: its layer 2 is cut short"},
    {STEP_INSPECT, CLI_ANY, PATCH_CAUSE_LAYER2_OUT_OF_BOUNDS, EXIT_DAMAGED_PATCH,
     "the patch is damaged: its layer 2 reaches outside its delta stream"},
    {STEP_INSPECT, CLI_ANY, CAUSE_LAYER2_DAMAGED, EXIT_DAMAGED_PATCH,
     "the patch is damaged: its layer 2 does not decode to its delta stream"},
    {STEP_INSPECT, CLI_ANY, CAUSE_DELTA_CRC, EXIT_DAMAGED_PATCH,
     "the patch is damaged: its delta stream does not match its CRC-32"},
    {STEP_INSPECT, PATCH_ERR_DATA, CAUSE_DELTA_DECODE, EXIT_DAMAGED_PATCH,
     "the patch is damaged: its delta stream does not decode"},
    {STEP_INSPECT, CLI_ANY, CAUSE_DELTA_LENGTH, EXIT_DAMAGED_PATCH,
     "the patch is damaged: its delta stream decodes to another length than the new file's"},
    {STEP_OLD, PATCH_ERR_FILE, CLI_ANY, EXIT_UNREADABLE, "cannot be opened or read"},
    {STEP_OLD, PATCH_ERR_DATA, CLI_ANY, EXIT_WRONG_FILE, "is 64 bytes long or shorter: it cannot be the file of any patch"},
    {STEP_OLD, PATCH_ERR_DESCRIPTOR, CLI_ANY, EXIT_BAD_PACKAGE, "is a package with an inconsistent item descriptor"},
    {STEP_OLD, CLI_ANY, CLI_ANY, EXIT_BAD_PACKAGE, "is a package that cannot be unpacked: it is damaged"},
    // Verdicts: OLD is named in the message.
    {STEP_DRY_RUN, PATCH_ERR_WRONG_OLD, CAUSE_ALREADY_PATCHED, EXIT_ALREADY_PATCHED, "{1} is already the patched version"},
    {STEP_DRY_RUN, PATCH_ERR_WRONG_OLD, PATCH_CAUSE_OLD_LENGTH, EXIT_WRONG_FILE,
     "{1} is not the file this patch was made for: {2} bytes of data where the patch expects {3}"},
    {STEP_DRY_RUN, PATCH_ERR_WRONG_OLD, PATCH_CAUSE_OLD_CRC, EXIT_WRONG_FILE,
     "{1} is not the file this patch was made for: same length, but CRC-32 {2} where the patch expects {3}"},
    {STEP_DRY_RUN, PATCH_ERR_PACKAGE, CLI_ANY, EXIT_DAMAGED_PATCH,
     "the patch is damaged: its new data cannot be packed as a package"},
    {CLI_ANY, CLI_ANY, CLI_ANY, EXIT_DAMAGED_PATCH,
     "the patch is damaged: applied to this old file it does not give the new data"},
};
// The rows go from exact keys to wildcards, and the last row is a wildcard in all three keys, so a
// lookup has a row to end on. The code below relies on that: it uses the row found without testing
// it for null.
const CliFailureTable kTable = cli_failure_table(kProgram.name, kFailures);

// The attribute lets the compiler check the arguments from the third on against the format. It
// stands on a declaration of its own because GCC does not take it in this place on a definition.
void field(const char* name, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The name is padded to 14 columns, so the values line up. An empty name prints 15 blanks, which
// makes the line a continuation of the one above.
void field(const char* name, const char* format, ...) {
    printf("%-14s ", name);
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf("\n");
}

// Reads exactly 64 bytes from t, as four rows of 16; row 1, column 2 is t[18]. Rows after the
// first get an empty name to stay aligned.
void print_trailer(const uint8_t* t) {
    for (int line = 0; line < 4; ++line) {
        printf("%-14s ", line == 0 ? "trailer" : "");
        for (int i = 0; i < 16; ++i) printf(i ? " %02x" : "%02x", t[line * 16 + i]);
        printf("\n");
    }
}

void print_seed(uint32_t seed) {
    // The seed is also shown as a date, reading it as a time. When the conversion fails, date
    // stays the empty string and the line ends in "()", with the number still there.
    struct tm tm;
    char date[64] = "";
    if (platform_utc_time(seed, &tm)) strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &tm);
    field("pad seed", "%u (%s)", seed, date);
}

// Gives back the exit status from the table row, so callers can return it directly. path is null
// when no file is concerned, as for the environment variable.
int fail(int32_t step, int32_t status, int32_t cause, const char* path,
         std::initializer_list<std::string> details = {}) {
    return cli_fail(kTable, step, status, cause, path, details);
}

// What is wrong with a patch, if anything: the first problem found stands.
struct Verdict {
    // Points into kFailures, which lives as long as the program, so a Verdict can be copied and
    // returned freely. It doubles as the sign that a problem was found.
    const CliFailure* row = nullptr;  // null: nothing wrong
    std::string details[3];
};

void set_verdict(Verdict* v, int32_t status, int32_t cause, std::initializer_list<std::string> details = {}) {
    // Later problems are dropped. A patch with a reserved word of 5 that is also cut off is
    // reported for the reserved word, since that is set first. Details go into an array of three,
    // so callers may give no more than that.
    if (v->row != nullptr) return;
    v->row = cli_failure_find(kTable, STEP_INSPECT, status, cause);
    size_t i = 0;
    for (const std::string& d : details) v->details[i++] = d;
}

void memory_verdict(Verdict* v, uint64_t needed, uint64_t limit) {
    // Tells a failed allocation from a refusal by the limit, which share one status. With a limit
    // of 500, a need of 500 is within it and gives plain "out of memory"; 501 gives the message
    // with both numbers.
    if (needed <= limit)
        set_verdict(v, PATCH_ERR_MEMORY, CAUSE_NONE);
    else
        set_verdict(v, PATCH_ERR_MEMORY, CAUSE_OVER_LIMIT, {cli_decimal(needed), cli_decimal(limit)});
}

// Needs a verdict with a row; main tests for that first. Details that were not set are passed as
// empty strings.
int fail_verdict(const Verdict& v, const char* path) {
    return cli_fail_row(kTable, *v.row, 0, path, {v.details[0], v.details[1], v.details[2]});
}

// What applying checks before it looks at the old data's bytes, through the
// applier's own steps: the sizes, layer 2 and the delta stream's CRC-32,
// and that the delta stream decodes to the new length.
void check_delta(const PatchHeader& h, uint8_t* patch, uint64_t limit, Verdict* v) {
    // Has to come before the allocation below, whose size is taken from the header. One status
    // covers both an overlong pad and lengths that do not fit, so the pad length is compared again
    // to choose the message.
    if (patch_check_sizes(&h) != PATCH_OK) {
        field("delta stream", "%u bytes, CRC-32 0x%08x (not checked)", h.delta_len, h.delta_crc);
        set_verdict(v, PATCH_ERR_CORRUPT, h.pad_len > PATCH_PAD_MAX ? CAUSE_PAD_TOO_LONG : CAUSE_SIZES);
        return;
    }
    // The extra byte keeps the request above zero: malloc(0) may return null, which would look
    // like out of memory for a patch with no pad. The sum is made in size_t, not in 32 bits.
    auto* pad = static_cast<uint8_t*>(malloc(size_t{h.pad_len} + 1));
    if (pad == nullptr) {
        set_verdict(v, PATCH_ERR_MEMORY, CAUSE_NONE);
        return;
    }
    pad_fill(pad, h.pad_seed, h.pad_len);
    const uint8_t* layer1 = nullptr;
    uint8_t* owned = nullptr;
    PatchCause cause = PATCH_CAUSE_NONE;
    // layer1 is where the delta stream can be read; owned is the buffer to free, if one was made.
    // They are kept apart because the stream need not lie in a buffer of its own.
    int32_t status = patch_layer1(&h, patch + PATCH_HEADER_SIZE, pad, limit, &layer1, &owned, &cause);
    free(pad);
    // Running out of memory says nothing about the patch, so the stream is shown as not checked
    // instead of damaged.
    if (status == PATCH_ERR_MEMORY) {
        field("delta stream", "%u bytes, CRC-32 0x%08x (not checked)", h.delta_len, h.delta_crc);
        memory_verdict(v, patch_memory_needed(&h), limit);
        return;
    }
    // With a failed layer 1 there is no stream to decode, so shape just takes over the status.
    // This must run before owned is freed, as layer1 may point into it.
    int32_t shape = status == PATCH_OK ? patch_check_layer1(&h, layer1) : status;
    free(owned);
    field("delta stream", "%u bytes, CRC-32 0x%08x: %s", h.delta_len, h.delta_crc,
          status != PATCH_OK ? "DAMAGED" : shape == PATCH_OK ? "holds, decodes to the new length" : "DOES NOT DECODE");
    // The applier's own cause is the most exact and goes first. Without one, a patch with layer 2
    // is blamed on that layer, and one without it on the stream's CRC-32. Both status cases must
    // precede the shape cases: shape equals status there, and a PATCH_ERR_DATA from layer 2 would
    // pass for a stream that does not decode.
    if (status != PATCH_OK && cause != PATCH_CAUSE_NONE)  // layer 2's own causes
        set_verdict(v, status, cause);
    else if (status != PATCH_OK)
        set_verdict(v, status, h.layer2_used ? CAUSE_LAYER2_DAMAGED : CAUSE_DELTA_CRC);
    else if (shape == PATCH_ERR_DATA)
        set_verdict(v, shape, CAUSE_DELTA_DECODE);
    else if (shape != PATCH_OK)
        set_verdict(v, shape, CAUSE_DELTA_LENGTH);
}

// Prints what the header says even when a problem is found, so a damaged patch can still be looked
// at. Only a wrong magic ends it early, as the other fields would then mean nothing. The caller
// gets the first problem, and h is filled in either way.
Verdict inspect_patch(const char* path, uint8_t* patch, uint64_t size, uint64_t limit, PatchHeader* h) {
    Verdict v;
    patch_header_read(patch, h);
    if (!patch_header_magic_ok(h)) {
        set_verdict(&v, PATCH_ERR_CORRUPT, CAUSE_NO_MAGIC);
        return v;
    }
    field("patch", "%s, %llu bytes", path, static_cast<unsigned long long>(size));
    // Does not return: the remaining fields are still printed. The verdict set here does keep
    // check_delta from running below.
    if (h->reserved != 0) {
        field("reserved", "0x%08x", h->reserved);
        set_verdict(&v, PATCH_ERR_RESERVED, CAUSE_NONE);
    }
    // Both readers refuse input no longer than the header, so this cannot wrap below zero.
    uint64_t room = size - PATCH_HEADER_SIZE;
    bool payload_fits = room >= h->payload_len;
    // The CRC-32 is taken only when the whole payload is there, as it would otherwise read past
    // the buffer. The 0 used instead is not compared, since payload_fits is tested first. A file
    // of 1128 bytes has room for 1000, so a payload length of 1200 is "CUT OFF".
    uint32_t actual = payload_fits ? crc32_of(patch + PATCH_HEADER_SIZE, h->payload_len) : 0;
    field("payload", "%u bytes (%s), CRC-32 0x%08x: %s", h->payload_len,
          h->layer2_used ? "layer 2, the delta stream coded again" : "the delta stream itself", h->payload_crc,
          !payload_fits ? "CUT OFF" : actual == h->payload_crc ? "holds" : "DAMAGED");
    // The delta stream is examined only behind an intact payload and a zero reserved word;
    // anything found in a damaged payload would just be a consequence of the damage.
    if (!payload_fits)
        set_verdict(&v, PATCH_ERR_CORRUPT, CAUSE_CUT_OFF, {cli_decimal(room), cli_decimal(h->payload_len)});
    else if (actual != h->payload_crc)
        set_verdict(&v, PATCH_ERR_CORRUPT, CAUSE_PAYLOAD_CRC, {cli_hex32(actual)});
    else if (v.row == nullptr)
        check_delta(*h, patch, limit, &v);
    field("old data", "%u bytes, CRC-32 0x%08x", h->old_len, h->old_crc);
    // Shown only when it differs from the old length, since nothing checks it and a difference
    // does not make the patch fail.
    if (h->old_len_copy != h->old_len) field("old len copy", "%u (not used)", h->old_len_copy);
    field("new data", "%u bytes, CRC-32 0x%08x, %s", h->new_len, h->new_crc,
          h->new_is_package ? "packed again as a package on output" : "written as a plain file");
    field("start offset", "%u", h->start_offset);
    field("scramble pad", "%u bytes", h->pad_len);
    print_seed(h->pad_seed);
    print_trailer(h->trailer);
    field("memory", "applying needs %llu bytes besides the files (limit %llu)",
          static_cast<unsigned long long>(patch_memory_needed(h)), static_cast<unsigned long long>(limit));
    // 1000 bytes of room and a payload of 900 leave 100 behind it. A payload that is cut off gives
    // 0 here, because the subtraction would wrap around.
    uint64_t behind = payload_fits ? room - h->payload_len : 0;
    // The sentence ends here when nothing lies behind the payload; otherwise the next line
    // finishes it with the number of bytes.
    field("no checksum", "covers the trailer, the old len copy, the package flag%s",
          behind != 0 ? "" : " or bytes behind the payload");
    if (behind != 0) field("", "and the %llu bytes behind the payload (ignored)", static_cast<unsigned long long>(behind));
    return v;
}

// OLD through the applier itself: loaded as lzpatch loads it, the patch
// applied to it in memory, a package output packed in memory; nothing is
// written.
// Takes over `patch` (the patch as read, `size` bytes and 16 more).
int check_old(const char* path, const char* patch_path, uint8_t* patch, uint64_t size, const PatchHeader& h,
              uint64_t limit) {
    uint8_t* data = nullptr;
    uint32_t len = 0;
    int32_t is_package = 0;
    uint8_t trailer[TRAILER_SIZE];
    int32_t status = load_input(path, &data, &len, &is_package, trailer);
    // This function owns patch from its first line, so it must be freed on this way out too.
    if (status != PATCH_OK) free(patch);
    if (status != PATCH_OK) return fail(STEP_OLD, status, CAUSE_NONE, path);
    // Taken now because the applier takes over data below, and the verdict on a refused OLD still
    // needs the CRC-32. For a package, length and CRC-32 are those of the unpacked image, which is
    // what the header's values are compared with.
    uint32_t crc = crc32_of(data, len);
    field("old file", "%s: %u bytes of %s, CRC-32 0x%08x", path, len, is_package ? "unpacked package" : "data", crc);

    PatchApplyOptions options{};
    options.memory_limit = limit;
    options.dry_run = 1;
    PatchResult result{};
    // Needs the patch as read: a payload already unscrambled by the inspection would be
    // unscrambled a second time. data must not be used or freed after this call, while patch stays
    // ours.
    status = patch_apply_image_with(data, len, patch, size, &options, &result);  // takes over data
    free(patch);
    if (status == PATCH_OK) {
        // The new data holds by now, but a package must also be packed again to succeed, so status
        // can still turn into a failure here. The result is freed in both cases.
        status = patch_check_output(&result);
        patch_result_free(&result);
    }
    if (status == PATCH_OK) {
        field("verdict", "the patch applies to %s (applied in memory: the new data holds)", path);
        return EXIT_APPLIES;
    }
    if (status == PATCH_ERR_MEMORY && patch_memory_needed(&h) > limit)
        return fail(STEP_DRY_RUN, status, CAUSE_OVER_LIMIT, patch_path,
                    {cli_decimal(patch_memory_needed(&h)), cli_decimal(limit)});
    // OLD is at fault only for PATCH_ERR_WRONG_OLD; other failures are reported under the patch's
    // name.
    if (status != PATCH_ERR_WRONG_OLD) return fail(STEP_DRY_RUN, status, CAUSE_NONE, patch_path);
    // A verdict, on standard output.
    const CliFailure* row = nullptr;
    std::string text;
    // Must be asked first, or a patched file of another length would be called a wrong one. With
    // an old length of 1000 and a new one of 1200, an OLD of 1200 bytes with the new CRC-32 is
    // already patched, one of 1100 has the wrong length, and one of 1000 is refused for its
    // CRC-32.
    if (len == h.new_len && crc == h.new_crc) {
        row = cli_failure_find(kTable, STEP_DRY_RUN, status, CAUSE_ALREADY_PATCHED);
        text = cli_failure_text(*row, {path});
    } else if (len != h.old_len) {
        row = cli_failure_find(kTable, STEP_DRY_RUN, status, PATCH_CAUSE_OLD_LENGTH);
        text = cli_failure_text(*row, {path, cli_decimal(len), cli_decimal(h.old_len)});
    } else {
        row = cli_failure_find(kTable, STEP_DRY_RUN, status, PATCH_CAUSE_OLD_CRC);
        text = cli_failure_text(*row, {path, cli_hex32(crc), cli_hex32(h.old_crc)});
    }
    field("verdict", "%s", text.c_str());
    // The row decides between 1 for an already patched OLD and 5 for a wrong one.
    return cli_failure_exit(*row, status);
}

// The whole of standard input as a patch image (as patch_read_file reads
// a file: size + 16 zero-filled bytes; -6 for 128 bytes or fewer).
int32_t read_stdin(uint8_t** image, uint64_t* size) {
    // Must come before the first read: where text streams translate line ends, the patch would
    // arrive changed.
    platform_binary_stream(stdin);
    size_t len = 0, capacity = 1 << 16;
    // capacity counts patch bytes alone; the 16 bytes of padding are added at each allocation, so
    // the padding fits even behind a full buffer.
    auto* buf = static_cast<uint8_t*>(malloc(capacity + 16));
    while (buf != nullptr) {
        len += fread(buf + len, 1, capacity - len, stdin);
        // A short read means the end of input or an error, which ferror tells apart after the
        // loop. Input of exactly 65536 bytes fills the buffer, so it grows to 131072 and the next
        // read, of 0 bytes, ends the loop.
        if (len < capacity) break;
        // Tested before doubling, which bounds the memory an endless input can take.
        if (capacity > (size_t{UINT32_MAX} + PATCH_HEADER_SIZE)) {
            free(buf);
            return PATCH_ERR_CORRUPT;  // larger than any patch
        }
        capacity *= 2;
        auto* grown = static_cast<uint8_t*>(realloc(buf, capacity + 16));
        // A failed realloc leaves the old block allocated, so it is freed here. The null then
        // stored in buf ends the loop and becomes PATCH_ERR_MEMORY.
        if (grown == nullptr) free(buf);
        buf = grown;
    }
    if (buf == nullptr) return PATCH_ERR_MEMORY;
    if (ferror(stdin)) {
        free(buf);
        return PATCH_ERR_FILE;
    }
    // Gives inspect_patch its precondition: at least one byte follows the header.
    if (len <= PATCH_HEADER_SIZE) {
        free(buf);
        return PATCH_ERR_CORRUPT;
    }
    // malloc and realloc leave these bytes undefined; the padding has to be zero as it is in a
    // patch read from a file.
    memset(buf + len, 0, 16);
    *image = buf;
    *size = len;
    return PATCH_OK;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before the environment is read, so help and version work even with a malformed
    // LZPATCH_MEMORY_LIMIT.
    if (cli_handle_info(kProgram, argc, argv)) return 0;
    uint64_t limit = 0;
    const char* limit_text = nullptr;
    // Read before the arguments, so --memory-limit replaces the variable's value. A malformed
    // variable is still an error when the option is given.
    if (!cli_memory_limit(&limit, &limit_text))
        return fail(STEP_ENVIRONMENT, PATCH_ERR_ARGS, CAUSE_NONE, nullptr, {CLI_MEMORY_LIMIT_VARIABLE, limit_text});
    const char* paths[2];
    int npaths = 0;
    // Set by "--"; from then on an argument that begins with a dash is a path.
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        if (!options_done && strcmp(argv[i], "--") == 0) {
            options_done = true;
        } else if (!options_done && strcmp(argv[i], "--memory-limit") == 0) {
            // The test for a missing value comes first, because argv[argc] is null and must not be
            // parsed.
            if (i + 1 == argc || !cli_parse_size(argv[i + 1], &limit))
                return cli_usage_error(kProgram, "--memory-limit needs a size in bytes (a number, optionally followed by K, M or G)");
            ++i;
        } else if (!options_done && argv[i][0] == '-' && argv[i][1] != '\0') {
            fprintf(stderr, "%s: unknown option '%s'\n", kProgram.name, argv[i]);
            return cli_usage_error(kProgram, nullptr);
        } else {
            // Refuses a third path before it could be stored behind the array's end.
            if (npaths == 2) return cli_usage_error(kProgram, "too many arguments");
            paths[npaths++] = argv[i];
        }
    }
    if (npaths == 0) return cli_usage_error(kProgram, "PATCH is needed");
    // 0 means that neither the variable nor the option set a limit.
    if (limit == 0) limit = patch_default_memory_limit();

    uint8_t* patch = nullptr;
    uint64_t size = 0;
    int32_t status = cli_is_stdio(paths[0]) ? read_stdin(&patch, &size) : patch_read_file(paths[0], &patch, &size);
    // Changed only after reading, since the choice of reader looks at the "-"; from here on the
    // path serves just for messages.
    if (cli_is_stdio(paths[0])) paths[0] = "standard input";
    if (status != PATCH_OK) return fail(STEP_READ_PATCH, status, CAUSE_NONE, paths[0]);
    // The inspection unscrambles the payload in place; the dry run with OLD
    // starts again from the patch as read.
    uint8_t* pristine = nullptr;
    if (npaths == 2) {
        pristine = static_cast<uint8_t*>(malloc(size + 16));
        if (pristine == nullptr) {
            free(patch);
            return fail(STEP_READ_PATCH, PATCH_ERR_MEMORY, CAUSE_NONE, paths[0]);
        }
        // The 16 zero bytes are copied along, as the applier gets this copy in place of the buffer
        // read.
        memcpy(pristine, patch, size + 16);
    }
    PatchHeader h{};
    Verdict v = inspect_patch(paths[0], patch, size, limit, &h);
    // Neither h nor the verdict's texts are needed from this buffer any more, so it goes before
    // the dry run allocates its own memory.
    free(patch);
    if (v.row != nullptr) {
        free(pristine);
        return fail_verdict(v, paths[0]);
    }
    // check_old frees pristine on each of its ways out, so main must not. Without OLD it is null
    // and there is nothing to free.
    if (npaths == 2) return check_old(paths[1], paths[0], pristine, size, h, limit);
    field("checked", "the header, the payload's CRC-32, the delta stream's CRC-32 and that it decodes");
    field("", "to the new length");
    field("not checked", "the old file's length and CRC-32 and the new data's CRC-32: they need OLD");
    field("", "(lzpatch-info PATCH OLD applies the patch in memory)");
    // Without OLD this status says that the patch is intact, not that it fits some file.
    return EXIT_APPLIES;
}
