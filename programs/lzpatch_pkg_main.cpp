// lzpatch-pkg: looking into, unpacking, packing and rebuilding packages.
#include <cstdarg>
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

int complain(int code, const char* path, const char* format, ...) __attribute__((format(printf, 3, 4)));
int complain(int code, const char* path, const char* format, ...) {
    fprintf(stderr, "%s: %s: ", kProgram.name, path);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fprintf(stderr, "\n");
    return code;
}

// The whole file (one open, one read; the caller frees it) and a package
// status: 0, 4 when it cannot be opened or read, 3 out of memory.
int32_t read_input(const char* path, uint8_t** data, uint32_t* length) {
    switch (file_read_whole(path, 0, data, length)) {
        case FILE_READ_OK: return PKG_OK;
        case FILE_READ_NO_MEMORY: return PKG_NO_MEMORY;
        default: return PKG_FILE_ERROR;
    }
}

// The whole file, or null (with a message) when it cannot be read.
uint8_t* read_whole(const char* path, uint32_t* length) {
    uint8_t* data = nullptr;
    if (read_input(path, &data, length) != PKG_OK) {
        complain(EXIT_UNREADABLE, path, "cannot be opened or read");
        *length = 0;
        return nullptr;
    }
    return data;
}

// Says what is wrong with a damaged package: its first unsound item.
int explain_damage(const char* path, int32_t status) {
    uint32_t length = 0;
    uint8_t* data = read_whole(path, &length);
    if (data == nullptr) return EXIT_UNREADABLE;
    PackageCheck in;
    package_check(data, length, &in);
    free(data);
    int code = EXIT_DAMAGED;
    if (in.present < in.listed) {
        complain(code, path, "the package is damaged: its item table runs past the end of the file (%u of %u descriptors)",
                 in.present, in.listed);
    } else {
        uint32_t i = 0;
        while (i < in.present && (in.items[i].state == ITEM_SOUND || in.items[i].state == ITEM_EMPTY ||
                                  in.items[i].state == ITEM_NOT_DECODED))
            ++i;
        if (i < in.present)
            complain(code, path, "the package is damaged: item %u: %s", i, item_state_text(in.items[i].state));
        else if (status == PKG_DAMAGED)
            complain(code, path, "the package is damaged: an item's sizes do not fit what packing needs");
        else
            complain(code, path, "the package is damaged");
    }
    package_check_free(&in);
    return code;
}

// The package status of a failed step, as a message and an exit status.
int report(int32_t status, const char* path, const char* nothing_to_do) {
    switch (status) {
        case PKG_NOTHING_TO_DO: return complain(EXIT_NOTHING_TO_DO, path, "%s", nothing_to_do);
        case PKG_NO_MEMORY:
            return complain(EXIT_NO_MEMORY, path, "out of memory (or the result would reach 4 GiB)");
        case PKG_FILE_ERROR: return complain(EXIT_UNREADABLE, path, "cannot be read or written");
        case PKG_BAD_ARGUMENT: return complain(EXIT_NOTHING_TO_DO, path, "is empty");
        default: return explain_damage(path, status);
    }
}

bool trailer_from(const char* path, uint8_t trailer[PACKAGE_TRAILER_SIZE]) {
    memset(trailer, 0, PACKAGE_TRAILER_SIZE);
    if (path == nullptr) return true;
    uint32_t length = 0;
    uint8_t* data = read_whole(path, &length);
    if (data == nullptr) return false;
    bool ok = length >= PACKAGE_TRAILER_SIZE;
    if (ok)
        memcpy(trailer, data + length - PACKAGE_TRAILER_SIZE, PACKAGE_TRAILER_SIZE);
    else
        complain(EXIT_UNREADABLE, path, "is shorter than a 64-byte trailer");
    free(data);
    return ok;
}

// Writes a packed package and its trailer, complete or not at all.
int write_with_trailer(const char* path, ByteStream* packed, const uint8_t trailer[PACKAGE_TRAILER_SIZE]) {
    SafeFile f;
    int ok = safe_file_open(&f, path) == 0;
    if (ok) {
        safe_file_write(&f, packed->data, packed->size);
        safe_file_write(&f, trailer, PACKAGE_TRAILER_SIZE);
        ok = safe_file_commit(&f) == 0;
    }
    bs_free(packed);
    return ok ? EXIT_OK : complain(EXIT_UNREADABLE, path, "cannot be written");
}

void print_info(const char* path, uint32_t length, const PackageCheck& in) {
    const PackageHeader& h = in.header;
    printf("%-13s %s, %u bytes\n", "file", path, length);
    printf("%-13s %s\n", "layout",
           in.short_layout ? "short (the header's first 64 bytes left out, magic at 64)"
                           : "standard (magic at 128)");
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
    PackageHeader sealed = h;
    package_header_seal(&sealed);
    printf("%-13s 0x%08x (%s)\n", "head hash", h.head_hash,
           sealed.head_hash == h.head_hash ? "holds" : "differs from the header's bytes");
    printf("%-13s 0x%08x (%s)\n", "header hash", h.header_hash,
           sealed.header_hash == h.header_hash ? "holds" : "differs from the header's bytes");
    if (in.present == 0) return;
    printf("\n%5s %8s %7s %10s %10s %10s %-10s %8s  %s\n", "item", "category", "subtype", "offset",
           "stored", "unpacked", "compressed", "records", "check");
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
    if (inspected != 0) return complain(EXIT_NO_MEMORY, path, "out of memory");
    if (!in.is_package)
        return complain(EXIT_NOTHING_TO_DO, path, "not a package (no \"QN.8\" at offset 128 or 64)");
    print_info(path, length, in);
    int code = EXIT_OK;
    if (in.present < in.listed)
        code = complain(EXIT_DAMAGED, path, "the package is damaged: its item table runs past the end of the file");
    else if (in.damaged != 0)
        code = complain(EXIT_DAMAGED, path, "the package is damaged: %u item%s not sound", in.damaged,
                        in.damaged == 1 ? " is" : "s are");
    package_check_free(&in);
    return code;
}

int cmd_unpack(const char* package, const char* image_path) {
    uint8_t* file = nullptr;
    uint32_t file_len = 0;
    uint8_t* image = nullptr;
    uint32_t length = 0;
    int32_t status = read_input(package, &file, &file_len);
    if (status == PKG_OK) {
        status = package_unpack(file, file_len, 0, &image, &length);
        free(file);
    }
    if (status != PKG_OK)
        return report(status, package,
                      "nothing to unpack: not a package, or none of its items is compressed");
    int ok = safe_file_write_all(image_path, image, length) == 0;
    free(image);
    return ok ? EXIT_OK : complain(EXIT_UNREADABLE, image_path, "cannot be written");
}

int cmd_pack(const char* image_path, const char* package, const char* trailer_path) {
    uint8_t trailer[PACKAGE_TRAILER_SIZE];
    if (!trailer_from(trailer_path, trailer)) return EXIT_UNREADABLE;
    uint32_t length = 0;
    uint8_t* image = read_whole(image_path, &length);
    if (image == nullptr) return EXIT_UNREADABLE;
    ByteStream packed{};
    int32_t status = package_pack(image, length, &packed);
    free(image);
    if (status != PKG_OK) {
        bs_free(&packed);
        return report(status, image_path,
                      "cannot be packed: not a package, or it has compressed items (it is packed already)");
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
    if (status != PKG_OK) return report(status, input, "");
    ByteStream rebuilt{};
    status = length == 0 ? PKG_NOTHING_TO_DO : package_rebuild_to_stream(image, length, &rebuilt);
    free(image);
    if (status != PKG_OK) {
        bs_free(&rebuilt);
        return report(status, input,
                      "nothing to rebuild: not a package, no text item or no record to collect, or a "
                      "damaged or compressed item");
    }
    return write_with_trailer(out, &rebuilt, trailer);
}

}  // namespace

int main(int argc, char** argv) {
    if (cli_handle_info(kProgram, argc, argv)) return 0;
    if (argc < 2) return cli_usage_error(kProgram, "a command is needed");
    const char* command = argv[1];
    const char* trailer = nullptr;
    const char* args[2];
    int nargs = 0;
    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        const char* a = argv[i];
        if (!options_done && strcmp(a, "--") == 0) {
            options_done = true;
        } else if (!options_done && strcmp(a, "--trailer") == 0 &&
                   (strcmp(command, "pack") == 0 || strcmp(command, "rebuild") == 0)) {
            if (i + 1 >= argc) return cli_usage_error(kProgram, "--trailer takes a file");
            trailer = argv[++i];
        } else if (!options_done && a[0] == '-' && a[1] != '\0') {
            fprintf(stderr, "%s: unknown option '%s'\n", kProgram.name, a);
            return cli_usage_error(kProgram, nullptr);
        } else {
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
        if (command[0] == 'u') return cmd_unpack(args[0], args[1]);
        if (command[0] == 'p') return cmd_pack(args[0], args[1], trailer);
        return cmd_rebuild(args[0], args[1], trailer);
    }
    fprintf(stderr, "%s: unknown command '%s'\n", kProgram.name, command);
    return cli_usage_error(kProgram, nullptr);
}
