// Arbitrary images through the rebuild collector and the in-memory writer,
// and arbitrary bodies through the COFF stripper. The first byte picks:
//   0: the rest is an image, as it is;
//   1: the rest is an image whose descriptors get their hashes recomputed,
//      so that the fuzzer reaches past the hash checks;
//   2: the rest is one COFF body; a refused body must stay unchanged.
// Nothing may fault, leak or touch memory outside the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/bounds.h"
#include "common/byte_stream.h"
#include "common/le.h"
#include "package/coff_strip.h"
#include "package/package_format.h"
#include "package/rebuild_collect.h"
#include "package/rebuilder.h"

namespace {

void fix_hashes(uint8_t* image, uint32_t length) {
    PackageHeader header;
    if (!package_header_read(image, length, &header)) return;
    for (uint32_t k = 0; k < header.item_count && k < 4096; ++k) {
        uint64_t at = header.table_offset + uint64_t{PACKAGE_ITEM_SIZE} * k;
        if (!span_fits(at, PACKAGE_ITEM_SIZE, length)) return;
        uint8_t* d = image + at;
        uint32_t offset = le32(d + 4);
        uint32_t size = le32(d + 8);
        if (span_fits(offset, size, length)) put_le32(d + 24, item_hash(image + offset, size));
    }
}

void rebuild(const uint8_t* image, uint32_t length) {
    // Twice into the same tables (a second image shifts object indexes),
    // then the whole rebuild, on tables of its own.
    RebuildTables tables{};
    package_collect(&tables, image, length);
    package_collect(&tables, image, length);
    package_rebuild_tables_clear(&tables);
    ByteStream out;
    package_rebuild_to_stream(image, length, &out);
    bs_free(&out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size - 1 > (1u << 24)) return 0;
    uint32_t length = static_cast<uint32_t>(size - 1);
    // An exact-size copy, so that the sanitizer sees any read past the end.
    uint8_t* copy = static_cast<uint8_t*>(malloc(length ? length : 1));
    memcpy(copy, data + 1, length);
    switch (data[0] % 3) {
        case 0:
            rebuild(copy, length);
            break;
        case 1:
            fix_hashes(copy, length);
            rebuild(copy, length);
            break;
        default: {
            uint8_t* before = static_cast<uint8_t*>(malloc(length ? length : 1));
            memcpy(before, copy, length);
            if (coff_strip_symbols(copy, length) != 0 && memcmp(before, copy, length) != 0) abort();
            free(before);
            break;
        }
    }
    free(copy);
    return 0;
}
