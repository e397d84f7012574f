// Patch sets from hostile bytes: the set reader (header, table, every
// entry), the decoding of stored files, the journal reader and the path
// check. The first byte picks what the rest is fed to; two of the modes
// seal the bytes with their CRC-32s first, so that the checks behind the
// checksums are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vector>

#include "common/crc32.h"
#include "common/le.h"
#include "patch/patch_set_format.h"
#include "patch/patch_set_journal.h"

namespace {

bool discard(const uint8_t*, uint32_t, void*) { return true; }

// What the path check lets through can never leave the tree.
void check_path(const std::string& path) {
    if (!patch_set_path_ok(path)) return;
    if (path[0] == '/' || path.find('\0') != std::string::npos || path == ".." ||
        path.compare(0, 3, "../") == 0 || path.find("/../") != std::string::npos ||
        (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0) || path.find("//") != std::string::npos)
        abort();
}

// A set around a plain table: the first byte is the entry count, the next
// two the table's length, then the table (its fixed parts column by
// column), the rest the data; each entry's data CRC-32 and every table and
// header CRC-32 are made to fit.
std::vector<uint8_t> seal_set(const uint8_t* in, size_t len) {
    std::vector<uint8_t> out;
    if (len < 3) return out;
    const uint32_t count = in[0];
    size_t table_len = le16(in + 1) < len - 3 ? le16(in + 1) : len - 3;
    std::vector<uint8_t> table(in + 3, in + 3 + table_len);
    const uint8_t* data = in + 3 + table_len;
    const size_t data_len = len - 3 - table_len;
    if (table.size() >= size_t{count} * SET_ENTRY_FIXED_SIZE) {
        size_t data_pos = 0;
        for (uint32_t i = 0; i < count; ++i) {
            auto at = [&](uint32_t j) -> uint8_t& { return table[size_t{j} * count + i]; };
            const uint32_t n = at(28) | at(29) << 8 | at(30) << 16 | static_cast<uint32_t>(at(31)) << 24;
            if (data_pos + n <= data_len) {
                const uint32_t crc = crc32_of(data + data_pos, n);
                for (uint32_t k = 0; k < 4; ++k) at(32 + k) = static_cast<uint8_t>(crc >> (8 * k));
            }
            data_pos += n;
        }
    }
    out.assign(SET_HEADER_SIZE, 0);
    memcpy(out.data(), "LZPS", 4);
    put_le32(out.data() + 4, SET_VERSION);
    put_le32(out.data() + 12, count);
    put_le32(out.data() + 16, static_cast<uint32_t>(table.size()));
    put_le32(out.data() + 20, crc32_of(table.data(), static_cast<uint32_t>(table.size())));
    put_le32(out.data() + 24, static_cast<uint32_t>(table.size()));
    put_le32(out.data() + 28, crc32_of(table.data(), static_cast<uint32_t>(table.size())));
    put_le32(out.data() + 32, static_cast<uint32_t>(data_len));
    put_le32(out.data() + 40, crc32_of(out.data(), 40));
    out.insert(out.end(), table.begin(), table.end());
    out.insert(out.end(), data, data + data_len);
    return out;
}

void read_set(const uint8_t* bytes, size_t len) {
    PatchSet set;
    std::string damage;
    if (patch_set_read(bytes, len, &set, &damage) != SET_OK) {
        if (damage.empty()) abort();  // every refusal says why
        return;
    }
    for (const SetEntry& e : set.entries) {
        check_path(e.path);
        if (!e.source.empty()) check_path(e.source);
        if (e.method == SET_STORED)
            patch_set_unstore(set.data + e.data_offset, e.data_len, e.after.size, discard, nullptr);
    }
}

void read_journal(const uint8_t* bytes, size_t len) {
    Journal journal;
    if (journal_decode(bytes, len, &journal))
        for (const JournalStep& s : journal.steps) check_path(s.path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t* bytes = data + 1;
    const size_t len = size - 1;
    switch (data[0] % 5) {
        case 0:
            read_set(bytes, len);
            break;
        case 1: {
            const std::vector<uint8_t> sealed = seal_set(bytes, len);
            read_set(sealed.data(), sealed.size());
            break;
        }
        case 2:
            read_journal(bytes, len);
            break;
        case 3: {
            std::vector<uint8_t> sealed(bytes, bytes + len);
            if (len >= 4) put_le32(sealed.data() + len - 4, crc32_of(sealed.data(), static_cast<uint32_t>(len - 4)));
            read_journal(sealed.data(), sealed.size());
            break;
        }
        default:
            check_path(std::string(reinterpret_cast<const char*>(bytes), len));
            break;
    }
    return 0;
}
