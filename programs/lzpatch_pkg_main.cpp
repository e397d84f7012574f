// lzpatch-pkg: looking into, unpacking, packing and rebuilding packages.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/byte_stream.h"
#include "common/file_read.h"
#include "common/safe_file.h"
#include "package/package_format.h"
#include "package/package_status.h"
#include "package/rebuilder.h"
#include "package/transcoder.h"
#include "programs/cli.h"
#include "package/package_check.h"

namespace {

// Runs one of four commands on a package held whole in memory: show it, unpack it, pack it or
// rebuild it. main checks the arguments and calls the matching cmd_ function; the three that write
// do so only after their work in memory has succeeded. Package statuses go to report, which prints
// the simple ones through fail and leaves damage to explain_damage, which reads the file again to
// name the first bad item. pack and rebuild share trailer_from and write_with_trailer. The exit
// values are the ones the help text promises to scripts; 2 is missing here because it belongs to
// wrong arguments.
enum Exit : int {
    EXIT_OK = 0,
    EXIT_NOTHING_TO_DO = 1,
    EXIT_UNREADABLE = 3,
    EXIT_DAMAGED = 4,
    EXIT_NO_MEMORY = 5,
};

const CliProgram kProgram = {
    "lzpatch-pkg",
    "lzpatch-pkg info FILE\n"
    "       lzpatch-pkg unpack PACKAGE IMAGE\n"
    "       lzpatch-pkg pack [--trailer FILE] IMAGE PACKAGE\n"
    "       lzpatch-pkg rebuild [--trailer FILE] IMAGE-OR-PACKAGE OUT\n",
    "\n"
    "  info     shows a package's layout, header and item table, and checks every\n"
    "           item (bounds, hash, and that compressed items decode)\n"
    "  unpack   writes the unpacked image of PACKAGE (every item plain), the form\n"
    "           in which lzpatch diffs packages; the package's trailer is left out\n"
    "  pack     packs an unpacked image into a package, every item compressed\n"
    "  rebuild  merges the items of each type, strips private COFF symbol names\n"
    "           and writes a new package (a packed input is unpacked first)\n"
    "\n"
    "A package file ends in a 64-byte trailer, which its header counts: pack and\n"
    "rebuild write 64 zero bytes there, or the last 64 bytes of FILE when\n"
    "--trailer FILE is given. Files are written complete or not at all.\n"
    "\n"
    "Exit status: 0 success; 1 nothing to do (not a package, nothing to unpack,\n"
    "an image that is already packed, nothing to rebuild); 2 wrong arguments;\n"
    "3 a file cannot be read or written; 4 the package is damaged; 5 out of\n"
    "memory.\n",
};

// Where lzpatch-pkg fails.
enum Step : int32_t {
    STEP_READ = 1,  // reading an input whole
    STEP_TRAILER,   // taking the trailer from --trailer's file
    STEP_WRITE,     // writing the output
    STEP_INFO,      // info's checks
    STEP_UNPACK,
    STEP_PACK,
    STEP_REBUILD,
};

// What lzpatch-pkg finds out about a damaged package beyond its status.
enum Cause : int32_t {
    CAUSE_NONE = CLI_NO_CAUSE,
    CAUSE_TABLE_CUT,  // the item table runs past the end of the file
    CAUSE_ITEMS,      // info: items are not sound
    CAUSE_ITEM,       // this item is the first that is not sound
    CAUSE_SHORT,      // --trailer's file is shorter than a trailer (no package status)
};

// Every failure of lzpatch-pkg: the exit status and the message after the
// file's name. {1}..{3}: the details given where it fails.
const CliFailure kFailures[] = {
    {STEP_READ, CLI_ANY, CLI_ANY, EXIT_UNREADABLE, "cannot be opened or read"},
    {STEP_TRAILER, CLI_ANY, CAUSE_SHORT, EXIT_UNREADABLE, "is shorter than a 64-byte trailer"},
    {STEP_WRITE, CLI_ANY, CLI_ANY, EXIT_UNREADABLE, "cannot be written"},
    {STEP_INFO, PKG_NO_MEMORY, CLI_ANY, EXIT_NO_MEMORY, "out of memory"},
    {STEP_INFO, PKG_NOTHING_TO_DO, CLI_ANY, EXIT_NOTHING_TO_DO, "not a package (no \"QN.8\" at offset 128 or 64)"},
    {STEP_INFO, PKG_DAMAGED, CAUSE_TABLE_CUT, EXIT_DAMAGED,
     "the package is damaged: its item table runs past the end of the file"},
    {STEP_INFO, PKG_DAMAGED, CAUSE_ITEMS, EXIT_DAMAGED, "the package is damaged: {1} item{2} not sound"},
    {STEP_UNPACK, PKG_NOTHING_TO_DO, CLI_ANY, EXIT_NOTHING_TO_DO,
     "nothing to unpack: not a package, or none of its items is compressed"},
    {STEP_PACK, PKG_NOTHING_TO_DO, CLI_ANY, EXIT_NOTHING_TO_DO,
     "cannot be packed: not a package, or it has compressed items (it is packed already)"},
    {STEP_REBUILD, PKG_NOTHING_TO_DO, CLI_ANY, EXIT_NOTHING_TO_DO,
     "nothing to rebuild: not a package, no text item or no record to collect, or a damaged or compressed item"},
    {CLI_ANY, PKG_NO_MEMORY, CLI_ANY, EXIT_NO_MEMORY, "out of memory (or the result would reach 4 GiB)"},
    {CLI_ANY, PKG_FILE_ERROR, CLI_ANY, EXIT_UNREADABLE, "cannot be read or written"},
    {CLI_ANY, PKG_BAD_ARGUMENT, CLI_ANY, EXIT_NOTHING_TO_DO, "is empty"},
    // Damaged: the first unsound part named.
    {CLI_ANY, CLI_ANY, CAUSE_TABLE_CUT, EXIT_DAMAGED,
     "the package is damaged: its item table runs past the end of the file ({1} of {2} descriptors)"},
    {CLI_ANY, CLI_ANY, CAUSE_ITEM, EXIT_DAMAGED, "the package is damaged: item {1}: {2}"},
    {CLI_ANY, PKG_DAMAGED, CLI_ANY, EXIT_DAMAGED, "the package is damaged: an item's sizes do not fit what packing needs"},
    {CLI_ANY, CLI_ANY, CLI_ANY, EXIT_DAMAGED, "the package is damaged"},
};
// Rows for one step stand before the CLI_ANY rows that would also fit, and the last row takes
// whatever is left. A cut item table has two rows: the one for info has no counts, as cmd_info
// gives no details, while the general one is filled in by explain_damage.
const CliFailureTable kTable = cli_failure_table(kProgram.name, kFailures);

// Prints the message and returns the exit status from the matching row, so callers can return its
// result directly.
int fail(int32_t step, int32_t status, int32_t cause, const char* path,
         std::initializer_list<std::string> details = {}) {
    return cli_fail(kTable, step, status, cause, path, details);
}

// The whole file (one open, one read; the caller frees it) and a package
// status: 0, 4 when it cannot be opened or read, 3 out of memory.
int32_t read_input(const char* path, uint8_t** data, uint32_t* length) {
    // Prints nothing, so that cmd_unpack and cmd_rebuild can pass the status to report under their
    // own step. Every result other than success and lack of memory counts as a file error.
    switch (file_read_whole(path, 0, data, length)) {
        case FILE_READ_OK: return PKG_OK;
        case FILE_READ_NO_MEMORY: return PKG_NO_MEMORY;
        default: return PKG_FILE_ERROR;
    }
}

// The whole file, or null (with a message) when it cannot be read.
uint8_t* read_whole(const char* path, uint32_t* length) {
    uint8_t* data = nullptr;
    // The message is printed here, so a caller that gets null just returns its exit status. On
    // success the caller owns the buffer.
    if (read_input(path, &data, length) != PKG_OK) {
        fail(STEP_READ, PKG_FILE_ERROR, CAUSE_NONE, path);
        *length = 0;
        return nullptr;
    }
    return data;
}

// Says what is wrong with a damaged package: its first unsound item.
int explain_damage(int32_t step, const char* path, int32_t status) {
    uint32_t length = 0;
    // The failed command has already freed its own copy, so the file is read once more. If that
    // read fails, its message replaces the one about damage.
    uint8_t* data = read_whole(path, &length);
    if (data == nullptr) return EXIT_UNREADABLE;
    PackageCheck in;
    package_check(data, length, &in);
    // The file's bytes are released before the result is read, here and in cmd_info, so a
    // PackageCheck must not point into them.
    free(data);
    int code = 0;
    // A table that is cut off is named ahead of any bad item. With 10 descriptors listed and 7
    // within the file, the message ends in "(7 of 10 descriptors)".
    if (in.present < in.listed) {
        code = fail(step, status, CAUSE_TABLE_CUT, path, {cli_decimal(in.present), cli_decimal(in.listed)});
    } else {
        uint32_t i = 0;
        // Empty items and items that were not decoded are passed over like sound ones, as neither
        // state proves damage. For the states sound, empty, bad the loop stops at 2, and the
        // message says item 2: numbers count from 0, as in the table that info prints. When
        // nothing stops the loop, the message falls back to the general rows.
        while (i < in.present && (in.items[i].state == ITEM_SOUND || in.items[i].state == ITEM_EMPTY ||
                                  in.items[i].state == ITEM_NOT_DECODED))
            ++i;
        if (i < in.present)
            code = fail(step, status, CAUSE_ITEM, path, {cli_decimal(i), item_state_text(in.items[i].state)});
        else
            code = fail(step, status, CAUSE_NONE, path);
    }
    package_check_free(&in);
    return code;
}

// The package status of a failed step, as a message and an exit status.
int report(int32_t step, int32_t status, const char* path) {
    // These four statuses say enough by themselves. Any other is taken as damage and costs a
    // second reading of the file.
    switch (status) {
        case PKG_NOTHING_TO_DO:
        case PKG_NO_MEMORY:
        case PKG_FILE_ERROR:
        case PKG_BAD_ARGUMENT: return fail(step, status, CAUSE_NONE, path);
        default: return explain_damage(step, path, status);
    }
}

bool trailer_from(const char* path, uint8_t trailer[PACKAGE_TRAILER_SIZE]) {
    // Zeroing first makes the case without --trailer complete: the output then ends in zero bytes.
    // False means that the message has already been printed.
    memset(trailer, 0, PACKAGE_TRAILER_SIZE);
    if (path == nullptr) return true;
    uint32_t length = 0;
    uint8_t* data = read_whole(path, &length);
    if (data == nullptr) return false;
    // The length test must come before the copy, whose start would otherwise lie ahead of the
    // buffer. From a file of 100 bytes, bytes 36 to 99 are taken.
    bool ok = length >= PACKAGE_TRAILER_SIZE;
    if (ok)
        memcpy(trailer, data + length - PACKAGE_TRAILER_SIZE, PACKAGE_TRAILER_SIZE);
    else
        fail(STEP_TRAILER, PKG_OK, CAUSE_SHORT, path);
    free(data);
    return ok;
}

// Writes a packed package and its trailer, complete or not at all.
int write_with_trailer(const char* path, ByteStream* packed, const uint8_t trailer[PACKAGE_TRAILER_SIZE]) {
    SafeFile f;
    int ok = safe_file_open(&f, path) == 0;
    // Both parts go into one SafeFile, so package and trailer appear together. The results of the
    // two writes are not looked at; the commit is what decides.
    if (ok) {
        safe_file_write(&f, packed->data, packed->size);
        safe_file_write(&f, trailer, PACKAGE_TRAILER_SIZE);
        ok = safe_file_commit(&f) == 0;
    }
    // packed is freed on success and on failure alike, so the callers must not use or free it
    // afterwards.
    bs_free(packed);
    return ok ? EXIT_OK : fail(STEP_WRITE, PKG_FILE_ERROR, CAUSE_NONE, path);
}

void print_info(const char* path, uint32_t length, const PackageCheck& in) {
    const PackageHeader& h = in.header;
    printf("%-13s %s, %u bytes\n", "file", path, length);
    printf("%-13s %s\n", "layout",
           in.short_layout ? "short (the header's first 64 bytes left out, magic at 64)"
                           : "standard (magic at 128)");
    // A file of 1000 bytes matches a header that says 1000; one that says 1064 means the trailer
    // was left off; any other number is shown beside the real length. The sum is made in 64 bits
    // because a length of 4294967290 plus 64 would wrap to 58 in 32 bits.
    if (h.total_size == length)
        printf("%-13s %u, the file's length\n", "total size", h.total_size);
    else if (uint64_t{h.total_size} == uint64_t{length} + PACKAGE_TRAILER_SIZE)
        printf("%-13s %u, the file's length + 64: the trailer is missing\n", "total size", h.total_size);
    else
        printf("%-13s %u, but the file is %u bytes\n", "total size", h.total_size, length);
    printf("%-13s %u descriptors at offset %u%s\n", "item table", in.listed, h.table_offset,
           in.present < in.listed ? " (CUT OFF by the end of the file)" : "");
    printf("%-13s %u %u %u %u %u\n", "marks", h.rebuild_mark_1, h.rebuild_mark_2, h.rebuild_mark_3,
           h.rebuild_mark_4, h.rebuild_mark_5);
    // The hashes are recomputed on a copy, so that h keeps the stored values to print and compare.
    // A difference is shown here but not handed back to cmd_info.
    PackageHeader sealed = h;
    package_header_seal(&sealed);
    printf("%-13s 0x%08x (%s)\n", "head hash", h.head_hash,
           sealed.head_hash == h.head_hash ? "holds" : "differs from the header's bytes");
    printf("%-13s 0x%08x (%s)\n", "header hash", h.header_hash,
           sealed.header_hash == h.header_hash ? "holds" : "differs from the header's bytes");
    // Without a descriptor inside the file there is nothing to list, so the column headings are
    // left out too.
    if (in.present == 0) return;
    printf("\n%5s %8s %7s %10s %10s %10s %-10s %8s  %s\n", "item", "category", "subtype", "offset",
           "stored", "unpacked", "compressed", "records", "check");
    // Runs to present, not listed: descriptors beyond the end of the file have no entry to print.
    for (uint32_t i = 0; i < in.present; ++i) {
        const PackageItem& it = in.items[i].item;
        printf("%5u %8u %7u %10u %10u %10u %-10s %8u  %s\n", i, it.category, it.subtype, it.offset,
               it.stored_size, it.unpacked_size, it.compressed ? "yes" : "no", it.record_count,
               item_state_text(in.items[i].state));
    }
}

int cmd_info(const char* path) {
    uint32_t length = 0;
    uint8_t* data = read_whole(path, &length);
    if (data == nullptr) return EXIT_UNREADABLE;
    PackageCheck in;
    int32_t inspected = package_check(data, length, &in);
    free(data);
    if (inspected != 0) return fail(STEP_INFO, PKG_NO_MEMORY, CAUSE_NONE, path);  // its only failure
    if (!in.is_package) return fail(STEP_INFO, PKG_NOTHING_TO_DO, CAUSE_NONE, path);
    // The listing is printed before damage is judged, so a damaged package still shows its header
    // and all the items that could be read.
    print_info(path, length, in);
    // A cut table takes precedence over bad items. The second detail carries the grammar: the
    // message reads "1 item is not sound" or "3 items are not sound".
    int code = EXIT_OK;
    if (in.present < in.listed)
        code = fail(STEP_INFO, PKG_DAMAGED, CAUSE_TABLE_CUT, path);
    else if (in.damaged != 0)
        code = fail(STEP_INFO, PKG_DAMAGED, CAUSE_ITEMS, path, {cli_decimal(in.damaged), in.damaged == 1 ? " is" : "s are"});
    package_check_free(&in);
    return code;
}

int cmd_unpack(const char* package, const char* image_path) {
    uint8_t* file = nullptr;
    uint32_t file_len = 0;
    uint8_t* image = nullptr;
    uint32_t length = 0;
    // read_input is used rather than read_whole so that a lack of memory keeps its own exit
    // status, 5, instead of being reported as an unreadable file.
    int32_t status = read_input(package, &file, &file_len);
    if (status == PKG_OK) {
        // image is a separate buffer, so the packed bytes can be freed whatever the status is.
        status = package_unpack(file, file_len, 0, &image, &length);
        free(file);
    }
    if (status != PKG_OK) return report(STEP_UNPACK, status, package);
    // From here a failure concerns the output, so the message names image_path instead of the
    // package.
    int ok = safe_file_write_all(image_path, image, length) == 0;
    free(image);
    return ok ? EXIT_OK : fail(STEP_WRITE, PKG_FILE_ERROR, CAUSE_NONE, image_path);
}

int cmd_pack(const char* image_path, const char* package, const char* trailer_path) {
    uint8_t trailer[PACKAGE_TRAILER_SIZE];
    // The trailer is fetched before the image is read and packed, so a bad --trailer file ends the
    // command before the costly work.
    if (!trailer_from(trailer_path, trailer)) return EXIT_UNREADABLE;
    uint32_t length = 0;
    uint8_t* image = read_whole(image_path, &length);
    if (image == nullptr) return EXIT_UNREADABLE;
    // Starts zeroed, so that bs_free has a defined stream to work on even if packing fails before
    // it stores anything.
    ByteStream packed{};
    int32_t status = package_pack(image, length, &packed);
    free(image);
    // The output is not opened until write_with_trailer, so a failure here leaves an existing
    // package file as it was.
    if (status != PKG_OK) {
        bs_free(&packed);
        return report(STEP_PACK, status, image_path);
    }
    return write_with_trailer(package, &packed, trailer);
}

int cmd_rebuild(const char* input, const char* out, const char* trailer_path) {
    uint8_t trailer[PACKAGE_TRAILER_SIZE];
    if (!trailer_from(trailer_path, trailer)) return EXIT_UNREADABLE;
    // Read once: unpacked when it is a packed package, else taken as it is
    // (an unpacked image already, or not a package).
    uint8_t* image = nullptr;
    uint32_t length = 0;
    int32_t status = read_input(input, &image, &length);
    if (status == PKG_OK) {
        uint8_t* unpacked = nullptr;
        uint32_t unpacked_len = 0;
        // The unpack also serves as the test for what kind of input this is. Success replaces
        // image with the unpacked bytes. PKG_NOTHING_TO_DO keeps the bytes as read and becomes
        // PKG_OK, leaving it to the rebuild to refuse a file that is no package. Any other status
        // frees the buffer, so nothing is held when the check below returns.
        status = package_unpack(image, length, 0, &unpacked, &unpacked_len);
        if (status == PKG_OK) {
            free(image);
            image = unpacked;
            length = unpacked_len;
        } else if (status == PKG_NOTHING_TO_DO) {
            status = PKG_OK;
        } else {
            free(image);
        }
    }
    if (status != PKG_OK) return report(STEP_REBUILD, status, input);
    ByteStream rebuilt{};
    // An empty input is answered here without calling the rebuild, and ends with exit status 1.
    status = length == 0 ? PKG_NOTHING_TO_DO : package_rebuild_to_stream(image, length, &rebuilt);
    free(image);
    if (status != PKG_OK) {
        bs_free(&rebuilt);
        return report(STEP_REBUILD, status, input);
    }
    return write_with_trailer(out, &rebuilt, trailer);
}

}  // namespace

int main(int argc, char** argv) {
    if (cli_handle_info(kProgram, argc, argv)) return 0;
    if (argc < 2) return cli_usage_error(kProgram, "a command is needed");
    // The command is always the first argument, and options are looked for only after it.
    // "--trailer F pack ..." is therefore answered with an unknown command '--trailer'.
    const char* command = argv[1];
    const char* trailer = nullptr;
    const char* args[2];
    int nargs = 0;
    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        const char* a = argv[i];
        if (!options_done && strcmp(a, "--") == 0) {
            // --trailer is recognized only for pack and rebuild. With info or unpack it falls
            // through to the unknown-option branch instead of being silently ignored.
            options_done = true;
        } else if (!options_done && strcmp(a, "--trailer") == 0 &&
                   (strcmp(command, "pack") == 0 || strcmp(command, "rebuild") == 0)) {
            if (i + 1 >= argc) return cli_usage_error(kProgram, "--trailer takes a file");
            // The next argument is taken as the file name whatever it looks like, even if it
            // begins with a dash. The check above makes sure that it exists.
            trailer = argv[++i];
        } else if (!options_done && a[0] == '-' && a[1] != '\0') {
            fprintf(stderr, "%s: unknown option '%s'\n", kProgram.name, a);
            return cli_usage_error(kProgram, nullptr);
        } else {
            // Tested before the store, since args has room for two paths. Each command checks
            // nargs before it reads args, so no unset entry is used.
            if (nargs == 2) return cli_usage_error(kProgram, "too many arguments");
            args[nargs++] = a;
        }
    }
    if (strcmp(command, "info") == 0) {
        if (nargs != 1) return cli_usage_error(kProgram, "info takes one FILE");
        return cmd_info(args[0]);
    }
    if (strcmp(command, "unpack") == 0 || strcmp(command, "pack") == 0 || strcmp(command, "rebuild") == 0) {
        if (nargs != 2) return cli_usage_error(kProgram, "an input and an output are needed");
        // The name has already been compared in full, so the first letter is enough to tell
        // unpack, pack and rebuild apart. A further command beginning with u or p would need a
        // full comparison here.
        if (command[0] == 'u') return cmd_unpack(args[0], args[1]);
        if (command[0] == 'p') return cmd_pack(args[0], args[1], trailer);
        return cmd_rebuild(args[0], args[1], trailer);
    }
    // Reached only after the arguments were parsed, so with an unknown command a bad option or a
    // third path is reported first.
    fprintf(stderr, "%s: unknown command '%s'\n", kProgram.name, command);
    return cli_usage_error(kProgram, nullptr);
}
