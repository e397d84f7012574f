/*
 * Turns a sorted entry list and its blobs into one patch set and back, and codes file contents
 * block by block. patch_set_write lays down a header, an entry table and the data in entry order.
 * patch_set_read takes that apart, checking lengths and CRC-32s before it relies on what they
 * cover, then judges the entries against each other with entry_fault. The PatchSet it fills keeps
 * pointers into the caller's bytes, so those must outlive it. patch_set_store and
 * patch_set_unstore are a separate pair that writes and reads the contents of SET_STORED entries.
 */
#include "patch/patch_set_format.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/bounds.h"
#include "common/crc32.h"
#include "common/le.h"
#include "delta/delta_decode.h"
#include "delta/delta_encode.h"
#include "patch/patch_header.h"
#include "patch/patch_make.h"

// Both names are taken at the top of the tree, so patch_set_path_ok refuses a path whose first
// component is either of them.
const char SET_STAGE_NAME[] = ".lzpatch-set-stage";
const char SET_JOURNAL_NAME[] = ".lzpatch-set-journal";

namespace {

const uint8_t kMagic[4] = {'L', 'Z', 'P', 'S'};

uint32_t crc_of(const std::vector<uint8_t>& v) {
    return crc32_of(v.data(), static_cast<uint32_t>(v.size()));
}

void put32(std::vector<uint8_t>* out, uint32_t v) {
    uint8_t b[4];
    put_le32(b, v);
    out->insert(out->end(), b, b + 4);
}

void put16(std::vector<uint8_t>* out, uint16_t v) {
    uint8_t b[2];
    put_le16(b, v);
    out->insert(out->end(), b, b + 2);
}

// Codes `len` bytes as one delta stream into *out; false for want of memory.
bool code_stream(const uint8_t* data, uint32_t len, std::vector<uint8_t>* out) {
    // The buffer starts at the encoder's worst-case length and is cut to what was produced; after
    // a failure *out holds no usable stream.
    out->assign(delta_max_encoded_len(len) + 16, 0);
    uint32_t out_len = 0;
    if (delta_encode(data, len, out->data(), &out_len, 0, nullptr, nullptr) != 0) return false;
    out->resize(out_len);
    return true;
}

// Fields without meaning for a type must be zero, so an absent node has one form only. A link
// carries its target's length in size and has no mode.
bool node_ok(const SetNode& n) {
    switch (n.type) {
        case SET_NONE: return n.mode == 0 && n.size == 0 && n.crc == 0;
        case SET_FILE: return n.mode <= SET_MODE_MASK;
        case SET_DIR: return n.mode <= SET_MODE_MASK && n.size == 0 && n.crc == 0;
        case SET_LINK: return n.mode == 0 && n.size >= 1 && n.size <= SET_LINK_MAX;
        default: return false;
    }
}

// Rounds up in 64 bits, so a size near 4 GiB does not wrap: 0 bytes give 0 blocks, SET_BLOCK_SIZE
// bytes give 1, one byte more gives 2.
uint64_t block_count(uint32_t size) { return (uint64_t{size} + SET_BLOCK_SIZE - 1) / SET_BLOCK_SIZE; }

// The patch's header against the entry: the sizes it would make, within
// the window every patch we make fits, its payload the entry's data.
bool patch_head_ok(const std::vector<uint8_t>& head, uint32_t payload_len, uint32_t old_size, uint32_t new_size) {
    if (head.size() != PATCH_HEADER_SIZE) return false;
    PatchHeader h;
    patch_header_read(head.data(), &h);
    // The header's lengths leave out the trailer while the entry's sizes include it, so an old
    // file of 1000 bytes needs old_len + TRAILER_SIZE == 1000. Sums are made in 64 bits because
    // the fields come from the set and could wrap in 32.
    return h.reserved == 0 && patch_header_magic_ok(&h) && h.payload_len == payload_len &&
           old_size > TRAILER_SIZE && uint64_t{h.old_len} + TRAILER_SIZE == old_size &&
           uint64_t{h.new_len} + TRAILER_SIZE == new_size && h.new_is_package == 0 &&
           uint64_t{h.old_len} + h.pad_len + h.new_len <= PATCH_WINDOW &&
           uint64_t{h.delta_len} <= 2 * (uint64_t{h.pad_len} + h.new_len) + 64;
}

// Why entry i is not sound, or null.
const char* entry_fault(const PatchSet& set, size_t i) {
    const SetEntry& e = set.entries[i];
    if (!patch_set_path_ok(e.path)) return "its path is unsafe";
    // Strictly ascending paths rule out duplicates and are what the binary search in
    // patch_set_find rests on.
    if (i > 0 && !(set.entries[i - 1].path < e.path)) return "it is out of order or repeated";
    if (!node_ok(e.before) || !node_ok(e.after)) return "its type, mode or size is invalid";
    if (e.before.type == SET_NONE && e.after.type == SET_NONE) return "it names nothing";
    // A parent directory must itself be an entry, on whichever side the child exists: a new file
    // "a/b" needs an entry "a" that is a directory afterwards, even if "a" does not change.
    // Top-level paths have no parent to look up.
    const std::string parent = patch_set_parent(e.path);
    if (!parent.empty()) {
        long p = patch_set_find(set.entries, parent);
        if (p < 0) return "its directory is not in the set";
        const SetEntry& d = set.entries[static_cast<size_t>(p)];
        if ((e.before.type != SET_NONE && d.before.type != SET_DIR) ||
            (e.after.type != SET_NONE && d.after.type != SET_DIR))
            return "its directory is not a directory";
    }
    if (!e.source.empty() && (!patch_set_path_ok(e.source) || e.source == e.path)) return "its source is unsafe";
    const SetEntry* src = nullptr;
    if (e.method == SET_COPY || e.method == SET_PATCH) {
        // Sources are judged by their old side, so a file that the set removes can still be copied
        // from, as in a rename.
        long s = patch_set_find(set.entries, patch_set_source(e));
        if (s >= 0) src = &set.entries[static_cast<size_t>(s)];
        if (src == nullptr || src->before.type != SET_FILE) return "its source is not an old file";
    } else if (!e.source.empty()) {
        return "it has a source it does not use";
    }
    const uint8_t* blob = set.data + e.data_offset;
    switch (e.after.type) {
        case SET_NONE:
        case SET_DIR:
            if (e.method != SET_KEEP || e.data_len != 0) return "its method does not fit its type";
            return nullptr;
        // A link either stays exactly as it was, with no data, or brings its whole target as data.
        // A zero byte is refused because it would end the target early wherever it is used as a C
        // string.
        case SET_LINK:
            if (e.method == SET_KEEP && e.before.type == SET_LINK && e.before.size == e.after.size &&
                e.before.crc == e.after.crc && e.data_len == 0)
                return nullptr;  // the link stays as it is
            if (e.method != SET_TARGET || e.data_len != e.after.size) return "its link target is invalid";
            if (memchr(blob, 0, e.data_len) != nullptr) return "its link target is invalid";
            return nullptr;
        default:
            break;
    }
    switch (e.method) {
        case SET_KEEP:
            // Modes are not compared, so an entry that only changes a file from 0644 to 0755 is a
            // valid SET_KEEP.
            if (e.before.type != SET_FILE || e.before.size != e.after.size || e.before.crc != e.after.crc ||
                e.data_len != 0)
                return "it keeps a file that changes";
            return nullptr;
        case SET_COPY:
            // src is not null here or for SET_PATCH, since the source lookup above has already
            // returned for a missing one.
            if (e.data_len != 0 || src->before.size != e.after.size || src->before.crc != e.after.crc)
                return "it copies a file that differs";
            return nullptr;
        case SET_PATCH:
            if (!patch_head_ok(e.patch_head, e.data_len, src->before.size, e.after.size)) return "its patch is invalid";
            return nullptr;
        case SET_STORED:
            // A lower bound only: a block takes a 4-byte length word and at least one byte of
            // content, so three blocks need 15 bytes or more. Whether the blocks decode is found
            // out in patch_set_unstore.
            if (block_count(e.after.size) * 5 > e.data_len) return "its stored size is invalid";
            return nullptr;
        default:
            return "its method is unknown";
    }
}

}  // namespace

// Walks the path one component at a time. Empty components are refused, which covers "/a", "a//b"
// and "a/", and so are "." and "..", so an accepted path is relative and does not climb out of the
// tree by name. Links on the way are not looked at here.
bool patch_set_path_ok(const std::string& path) {
    if (path.empty() || path.size() > SET_PATH_MAX || path.find('\0') != std::string::npos) return false;
    size_t start = 0;
    for (;;) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        // Only the first component is compared, so "x/.lzpatch-set-stage" is allowed.
        if (start == 0 && (part == SET_STAGE_NAME || part == SET_JOURNAL_NAME)) return false;
        if (end == path.size()) return true;
        start = end + 1;
    }
}

// "a/b/c" gives "a/b"; "c" gives the empty string, which stands for the top of the tree.
std::string patch_set_parent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Binary search, so the entries must be sorted by path in std::string order. Returns the index, or
// -1 when the path is not there.
long patch_set_find(const std::vector<SetEntry>& entries, const std::string& path) {
    auto it = std::lower_bound(entries.begin(), entries.end(), path,
                               [](const SetEntry& e, const std::string& p) { return e.path < p; });
    if (it == entries.end() || it->path != path) return -1;
    return static_cast<long>(it - entries.begin());
}

// blobs runs parallel to entries: blobs[i] is the data of entries[i], for a patch the whole patch
// file with its header. Order and soundness of the entries are not checked here but by
// patch_set_read, so the caller must pass them sorted. *out is left alone when an error is
// returned.
int32_t patch_set_write(const std::vector<SetEntry>& entries, const std::vector<std::vector<uint8_t>>& blobs,
                        uint32_t seed, std::vector<uint8_t>* out) {
    // The fixed parts of the entries go first, byte column by byte column
    // (each field's bytes of every entry together), then the paths and
    // patch headers entry by entry.
    std::vector<uint8_t> table, rest;
    uint64_t data_len = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const SetEntry& e = entries[i];
        const std::vector<uint8_t>& whole = blobs[i];
        // A patch's header goes into the table, where it codes along with
        // the others; its payload is the entry's data.
        const bool patch = e.method == SET_PATCH;
        // A patch must have at least one payload byte behind its header; this also keeps the
        // iterator arithmetic below in range.
        if (patch && whole.size() <= PATCH_HEADER_SIZE) return SET_ERR_ARGS;
        const std::vector<uint8_t> blob = patch ? std::vector<uint8_t>(whole.begin() + PATCH_HEADER_SIZE, whole.end())
                                                : std::vector<uint8_t>();
        const std::vector<uint8_t>& data = patch ? blob : whole;
        // The fixed part is 42 bytes: four single bytes, eight 32-bit words and three 16-bit
        // lengths. patch_set_read picks the fields out by these offsets, so a change of order or
        // width has to be made in both.
        table.push_back(e.before.type);
        table.push_back(e.after.type);
        table.push_back(e.method);
        table.push_back(0);
        // The new side as its difference from the old: zero where they agree.
        put32(&table, e.before.mode);
        put32(&table, e.before.size);
        put32(&table, e.before.crc);
        // Octal 0644 becoming 0755 is stored as 0111, and the reader gets 0755 back from 0111 ^
        // 0644. Unchanged fields become runs of zeros, which code well.
        put32(&table, e.after.mode ^ e.before.mode);
        put32(&table, e.after.size ^ e.before.size);
        put32(&table, e.after.crc ^ e.before.crc);
        put32(&table, static_cast<uint32_t>(data.size()));
        put32(&table, crc_of(data));
        // The path as the bytes it shares with the one before, and the rest.
        const std::string& prev = i > 0 ? entries[i - 1].path : std::string();
        // After "lib/a.txt", the path "lib/b.txt" shares 4 bytes and only "b.txt" goes into rest.
        // The cap keeps the count within its 16-bit field.
        size_t shared = 0;
        while (shared < prev.size() && shared < e.path.size() && shared < 0xFFFF && prev[shared] == e.path[shared])
            ++shared;
        put16(&table, static_cast<uint16_t>(shared));
        put16(&table, static_cast<uint16_t>(e.path.size() - shared));
        put16(&table, static_cast<uint16_t>(e.source.size()));
        rest.insert(rest.end(), e.path.begin() + static_cast<long>(shared), e.path.end());
        rest.insert(rest.end(), e.source.begin(), e.source.end());
        if (patch) rest.insert(rest.end(), whole.begin(), whole.begin() + PATCH_HEADER_SIZE);
        data_len += data.size();
    }
    const size_t count = entries.size();
    std::vector<uint8_t> columns(table.size());
    // Byte j of entry i moves to j * count + i. With 3 entries, the method (byte 2) of entry 1
    // lands at 2 * 3 + 1 = 7, beside the methods of entries 0 and 2.
    for (size_t i = 0; i < count; ++i)
        for (size_t j = 0; j < SET_ENTRY_FIXED_SIZE; ++j) columns[j * count + i] = table[i * SET_ENTRY_FIXED_SIZE + j];
    table = std::move(columns);
    table.insert(table.end(), rest.begin(), rest.end());
    // Summed in 64 bits before anything is narrowed: once this passes, the table's length and
    // data_len fit the header's 32-bit fields.
    if (uint64_t{SET_HEADER_SIZE} + 2 * table.size() + data_len > UINT32_MAX) return SET_ERR_TOO_LARGE;

    // The table is stored coded when that is shorter and within the ratio
    // the reader allows.
    std::vector<uint8_t> coded;
    uint32_t flags = 0;
    if (table.size() >= SET_TABLE_CODE_MIN) {
        if (!code_stream(table.data(), static_cast<uint32_t>(table.size()), &coded)) return SET_ERR_MEMORY;
        if (coded.size() < table.size() && table.size() <= uint64_t{SET_TABLE_MAX_RATIO} * coded.size())
            flags |= SET_FLAG_TABLE_CODED;
    }
    const std::vector<uint8_t>& stored = (flags & SET_FLAG_TABLE_CODED) ? coded : table;

    out->clear();
    out->insert(out->end(), kMagic, kMagic + 4);
    put32(out, SET_VERSION);
    put32(out, flags);
    put32(out, static_cast<uint32_t>(entries.size()));
    put32(out, static_cast<uint32_t>(stored.size()));
    // Both forms of the table get a CRC-32: the stored bytes are checked before decoding, the
    // plain ones after it. Uncoded, the two are the same.
    put32(out, crc_of(stored));
    put32(out, static_cast<uint32_t>(table.size()));
    put32(out, crc_of(table));
    put32(out, static_cast<uint32_t>(data_len));
    put32(out, seed);
    // At this point *out holds exactly the header without its last field, so the CRC-32 covers all
    // that precedes it and must be appended last.
    put32(out, crc32_of(out->data(), SET_HEADER_SIZE - 4));
    out->insert(out->end(), stored.begin(), stored.end());
    // Data follows in entry order without gaps, which is why no offsets are stored: the reader
    // gets them by adding up the lengths. Patch headers are skipped, being in the table already.
    for (size_t i = 0; i < blobs.size(); ++i) {
        const size_t skip = entries[i].method == SET_PATCH ? PATCH_HEADER_SIZE : 0;
        out->insert(out->end(), blobs[i].begin() + static_cast<long>(skip), blobs[i].end());
    }
    return SET_OK;
}

// Returns SET_OK or SET_ERR_DAMAGED, with the reason in *damage if that is not null. Entries are
// added before the last checks have run, so *set may be partly filled after a refusal and is to be
// used only after SET_OK.
int32_t patch_set_read(const uint8_t* bytes, uint64_t size, PatchSet* set, std::string* damage) {
    std::string ignored;
    std::string& why = damage != nullptr ? *damage : ignored;
    auto refuse = [&](const std::string& what) {
        why = what;
        return SET_ERR_DAMAGED;
    };
    // The length is tested first, as the magic and the header's CRC-32 can only be read once a
    // whole header is there.
    if (size < SET_HEADER_SIZE || memcmp(bytes, kMagic, 4) != 0) return refuse("not a patch set");
    if (crc32_of(bytes, SET_HEADER_SIZE - 4) != le32(bytes + SET_HEADER_SIZE - 4))
        return refuse("the header does not match its CRC-32");
    const uint32_t version = le32(bytes + 4), flags = le32(bytes + 8), count = le32(bytes + 12);
    const uint32_t table_len = le32(bytes + 16), table_crc = le32(bytes + 20);
    const uint32_t raw_len = le32(bytes + 24), raw_crc = le32(bytes + 28);
    const uint32_t data_len = le32(bytes + 32);
    if (version != SET_VERSION) return refuse("a set of version " + std::to_string(version) + ", this reads 1");
    if ((flags & ~SET_FLAG_TABLE_CODED) != 0) return refuse("the header has unknown flags");
    // 64-bit arithmetic keeps two large lengths from wrapping round to the real size. Equality
    // also refuses truncated files and appended bytes.
    if (uint64_t{SET_HEADER_SIZE} + table_len + data_len != size)
        return refuse("the file's length is not what its header says");
    const uint8_t* stored = bytes + SET_HEADER_SIZE;
    if (crc32_of(stored, table_len) != table_crc) return refuse("the entry table does not match its CRC-32");
    // The decoded table is bounded by the stored one before it is allocated.
    const bool coded = (flags & SET_FLAG_TABLE_CODED) != 0;
    if (coded ? uint64_t{raw_len} > uint64_t{SET_TABLE_MAX_RATIO} * table_len : raw_len != table_len)
        return refuse("the entry table's length is invalid");
    // This bounds count by bytes that really exist, so the reserve below cannot be inflated by the
    // header, and the highest column index, SET_ENTRY_FIXED_SIZE * count - 1, stays inside the
    // table.
    if (uint64_t{count} * SET_ENTRY_FIXED_SIZE > raw_len) return refuse("the entry count is invalid");

    std::vector<uint8_t> decoded;
    const uint8_t* table = stored;
    if (coded) {
        decoded.assign(size_t{raw_len} + 16, 0);
        uint32_t produced = raw_len;
        if (delta_decode(stored, table_len, decoded.data(), &produced, 0, 0) != 0 || produced != raw_len)
            return refuse("the entry table does not decode");
        table = decoded.data();
    }
    if (crc32_of(table, raw_len) != raw_crc) return refuse("the entry table does not match its CRC-32");

    set->seed = le32(bytes + 36);
    set->header_crc = le32(bytes + SET_HEADER_SIZE - 4);
    // Borrowed, not copied: data points into the caller's bytes.
    set->data = stored + table_len;
    set->data_len = data_len;
    set->entries.clear();
    set->entries.reserve(count);
    // The fixed parts, column by column, lie in front of everything else.
    uint64_t pos = uint64_t{count} * SET_ENTRY_FIXED_SIZE, data_pos = 0;
    // Two cursors advance together: pos through the paths and patch headers, data_pos through the
    // data region. Each is checked against its region before it is used.
    for (uint32_t i = 0; i < count; ++i) {
        const std::string which = "entry " + std::to_string(i);
        uint8_t p[SET_ENTRY_FIXED_SIZE];
        for (uint32_t j = 0; j < SET_ENTRY_FIXED_SIZE; ++j) p[j] = table[size_t{j} * count + i];
        SetEntry e;
        e.before = {p[0], le32(p + 4), le32(p + 8), le32(p + 12)};
        e.after = {p[1], le32(p + 16) ^ e.before.mode, le32(p + 20) ^ e.before.size, le32(p + 24) ^ e.before.crc};
        e.method = p[2];
        e.data_len = le32(p + 28);
        e.data_crc = le32(p + 32);
        const uint32_t shared = le16(p + 36), path_len = le16(p + 38), source_len = le16(p + 40);
        if (p[3] != 0) return refuse(which + ": a reserved byte is not zero");
        if (!span_fits(pos, uint64_t{path_len} + source_len, raw_len))
            return refuse(which + ": the table ends inside it");
        const std::string& prev = i > 0 ? set->entries[i - 1].path : std::string();
        // The first entry has an empty predecessor, so it must share 0 bytes.
        if (shared > prev.size()) return refuse(which + ": its path shares more than the path before it has");
        e.path = prev.substr(0, shared);
        e.path.append(reinterpret_cast<const char*>(table + pos), path_len);
        e.source.assign(reinterpret_cast<const char*>(table + pos + path_len), source_len);
        pos += path_len + source_len;
        if (e.method == SET_PATCH) {
            if (!span_fits(pos, PATCH_HEADER_SIZE, raw_len)) return refuse(which + ": the table ends inside it");
            e.patch_head.assign(table + pos, table + pos + PATCH_HEADER_SIZE);
            pos += PATCH_HEADER_SIZE;
        }
        if (!span_fits(data_pos, e.data_len, data_len)) return refuse(which + " (" + e.path + "): its data lies outside the set");
        e.data_offset = static_cast<uint32_t>(data_pos);
        data_pos += e.data_len;
        set->entries.push_back(std::move(e));
    }
    // Together these two checks make the entries account for the table and the data region to the
    // last byte, so nothing can be hidden between or behind them.
    if (pos != raw_len) return refuse("the entry table has bytes behind its last entry");
    if (data_pos != data_len) return refuse("the data region has bytes no entry owns");
    // A second pass, because entry_fault looks up parents and sources in the whole list, and a
    // source may sort after the entry that uses it.
    for (size_t i = 0; i < set->entries.size(); ++i) {
        const SetEntry& e = set->entries[i];
        const std::string which = "entry " + std::to_string(i) + " (" + e.path + ")";
        if (crc32_of(set->data + e.data_offset, e.data_len) != e.data_crc)
            return refuse(which + ": its data does not match its CRC-32");
        if (const char* fault = entry_fault(*set, i)) return refuse(which + ": " + fault);
    }
    return SET_OK;
}

// Joins again what patch_set_write split, the header from the table and the payload from the data
// region, into a patch file the caller owns. Meant for SET_PATCH entries, as patch_head is filled
// for those alone.
std::vector<uint8_t> patch_set_patch_file(const PatchSet& set, const SetEntry& e) {
    std::vector<uint8_t> out(e.patch_head);
    out.insert(out.end(), set.data + e.data_offset, set.data + e.data_offset + e.data_len);
    return out;
}

// Writes one record per block, a 4-byte length word and then the content. Two and a half blocks of
// input give three records, the last one short; empty input gives no bytes at all.
int32_t patch_set_store(const uint8_t* data, uint32_t len, std::vector<uint8_t>* out) {
    out->clear();
    std::vector<uint8_t> stream;
    for (uint32_t at = 0; at < len; at += SET_BLOCK_SIZE) {
        const uint32_t n = std::min(SET_BLOCK_SIZE, len - at);
        stream.clear();
        // A block under SET_CODE_MIN is not coded; its stream stays empty and so takes the raw
        // branch below.
        if (n >= SET_CODE_MIN && !code_stream(data + at, n, &stream)) return SET_ERR_MEMORY;
        // Coded form must be strictly shorter; on a tie the block is stored raw.
        if (!stream.empty() && stream.size() < n) {
            put32(out, static_cast<uint32_t>(stream.size()));
            out->insert(out->end(), stream.begin(), stream.end());
        } else {
            // The flag shares the word with the length, so a reader must mask it off before using
            // the length.
            put32(out, n | SET_BLOCK_RAW);
            out->insert(out->end(), data + at, data + at + n);
        }
    }
    return SET_OK;
}

// Hands the contents to sink block by block, holding one decoded block at a time. The bytes passed
// are valid only during the call, as the buffer is reused and then freed. Only lengths are checked
// here, not the contents' CRC-32, and sink may already have received blocks when a later one
// fails, so output counts only after SET_OK.
int32_t patch_set_unstore(const uint8_t* blob, uint32_t blob_len, uint32_t size,
                          bool (*sink)(const uint8_t* bytes, uint32_t len, void* user), void* user) {
    if (block_count(size) * 5 > blob_len) return SET_ERR_DAMAGED;
    auto* buffer = static_cast<uint8_t*>(calloc(size_t{std::min(size, SET_BLOCK_SIZE)} + 16, 1));
    if (buffer == nullptr) return SET_ERR_MEMORY;
    int32_t status = SET_OK;
    uint64_t pos = 0;
    for (uint32_t at = 0; status == SET_OK && at < size; at += SET_BLOCK_SIZE) {
        // The expected length comes from size, not from the blob: a full block, or what is left
        // for the last one. Both branches below must yield exactly n bytes.
        const uint32_t n = std::min(SET_BLOCK_SIZE, size - at);
        if (!span_fits(pos, 4, blob_len)) {
            status = SET_ERR_DAMAGED;
            break;
        }
        const uint32_t word = le32(blob + pos);
        const uint32_t len = word & ~SET_BLOCK_RAW;
        pos += 4;
        if (!span_fits(pos, len, blob_len)) {
            status = SET_ERR_DAMAGED;
            break;
        }
        const uint8_t* block = blob + pos;
        if (word & SET_BLOCK_RAW) {
            if (len != n) status = SET_ERR_DAMAGED;
        } else {
            // produced goes in as the room available and comes back as the length made, so it is
            // set anew for each block.
            uint32_t produced = n;
            if (delta_decode(block, len, buffer, &produced, 0, 0) != 0 || produced != n)
                status = SET_ERR_DAMAGED;
            block = buffer;
        }
        // A raw block goes to sink straight from the blob, without a copy. A false from sink ends
        // the loop as SET_ERR_FILE, which keeps a failed write apart from damaged data.
        if (status == SET_OK && !sink(block, n, user)) status = SET_ERR_FILE;
        pos += len;
    }
    // Bytes left behind the last block are damage too; for size 0 this means the blob must be
    // empty.
    if (status == SET_OK && pos != blob_len) status = SET_ERR_DAMAGED;
    free(buffer);
    return status;
}
