// The patch set file: one file that turns a whole directory tree into its
// new version. A 44-byte header, the entry table (one record per path of
// the old or the new tree, in byte order of the paths), then the data
// region (each entry's stored bytes, one after another in table order).
// doc/formats.md gives the byte layout.
//
// Hostile input: patch_set_read takes the whole file as outside input.
// Every count and length is checked against the file's length before
// anything is allocated for it; the table's decoded size is bounded by
// its stored size; every path is checked (relative, no "." or ".."
// component, no empty component, not one of the names apply uses for its
// own files) and every parent of a path is itself an entry. A set that
// passes the reader still has its stored data decoded with bounded
// buffers by apply, which checks each result against its CRC-32.
//
// Ownership: a PatchSet read from bytes points into those bytes (its
// `data`); they must outlive it. Thread safety: no state outside the call.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t SET_HEADER_SIZE = 44;
constexpr uint32_t SET_VERSION = 1;
constexpr uint32_t SET_FLAG_TABLE_CODED = 1;     // the table is a delta stream
constexpr uint32_t SET_ENTRY_FIXED_SIZE = 42;    // an entry record without its paths
constexpr uint32_t SET_TABLE_MAX_RATIO = 256;    // decoded table at most 256 x its stored size
constexpr uint32_t SET_TABLE_CODE_MIN = 256;     // shorter tables are stored plain
constexpr uint32_t SET_BLOCK_SIZE = 1u << 20;    // stored files are coded in blocks of this
constexpr uint32_t SET_BLOCK_RAW = 0x80000000u;  // a block word's flag: the block is stored plain
constexpr uint32_t SET_CODE_MIN = 64;            // shorter blocks are stored plain
constexpr uint32_t SET_LINK_MAX = 4095;          // longest symbolic link target
constexpr uint32_t SET_PATH_MAX = 4095;          // longest entry path
constexpr uint32_t SET_MODE_MASK = 07777;

// The names apply keeps for itself at the top of the tree.
extern const char SET_STAGE_NAME[];    // ".lzpatch-set-stage"
extern const char SET_JOURNAL_NAME[];  // ".lzpatch-set-journal"

enum SetType : uint8_t { SET_NONE = 0, SET_FILE = 1, SET_DIR = 2, SET_LINK = 3 };

// How an entry's new file is made.
enum SetMethod : uint8_t {
    SET_KEEP = 0,    // nothing to write: the old file stays (files), or no content (dirs, none)
    SET_COPY = 1,    // the new file is the old file at `source`, unchanged
    SET_PATCH = 2,   // a patch file that turns the old file at `source` into it: its
                     // 128-byte header in the table (`patch_head`), its payload the data
    SET_STORED = 3,  // the data is the new file in blocks (coded or plain)
    SET_TARGET = 4,  // the data is the new symbolic link's target
};

// What stands at a path in one version. For a file, size and CRC-32 of
// its bytes; for a link, of its target; for a directory or none, 0.
struct SetNode {
    uint8_t type;
    uint32_t mode;  // permission bits (07777); 0 for links and none
    uint32_t size;
    uint32_t crc;
};

struct SetEntry {
    std::string path;    // relative, '/' between components
    SetNode before;      // in the old tree
    SetNode after;       // in the new tree
    uint8_t method;
    std::string source;  // COPY, PATCH: the old file read; empty: `path` itself
    std::vector<uint8_t> patch_head;  // PATCH: the patch file's header (128 bytes)
    uint32_t data_offset;  // in the data region (the reader fills it in)
    uint32_t data_len;
    uint32_t data_crc;
};

struct PatchSet {
    uint32_t seed;  // the scramble pad seed its patches were made with
    std::vector<SetEntry> entries;
    const uint8_t* data;  // the data region (points into the bytes read)
    uint32_t data_len;
    uint32_t header_crc;  // identifies the set (journal)
};

// Statuses of the set functions.
constexpr int32_t SET_OK = 0;
constexpr int32_t SET_ERR_ARGS = -1;      // a wrong argument (make: unusable trees)
constexpr int32_t SET_ERR_MEMORY = -2;
constexpr int32_t SET_ERR_FILE = -3;      // a file cannot be read or written
constexpr int32_t SET_ERR_DAMAGED = -4;   // the set is damaged or hostile
constexpr int32_t SET_ERR_MISMATCH = -5;  // the tree is not the old version
constexpr int32_t SET_ERR_JOURNAL = -6;   // an interrupted apply could not be finished or undone
constexpr int32_t SET_ERR_UNSAFE = -7;    // a path leads through a symbolic link or out of the tree
constexpr int32_t SET_ERR_TOO_LARGE = -8; // a file or the set is beyond 32-bit lengths
constexpr int32_t SET_ERR_STOPPED = -9;   // a test hook stopped the run

// True when `path` may name an entry: 1..SET_PATH_MAX bytes, no NUL, not
// absolute, no empty, "." or ".." component, not under apply's own names.
bool patch_set_path_ok(const std::string& path);

// The parent directory of a path ("" for a top-level name).
std::string patch_set_parent(const std::string& path);

// Index of the entry for `path`, or -1 (entries in byte order of paths).
long patch_set_find(const std::vector<SetEntry>& entries, const std::string& path);

// The old file an entry's new file is made from (COPY, PATCH).
inline const std::string& patch_set_source(const SetEntry& e) {
    return e.source.empty() ? e.path : e.source;
}

// Writes a set: `entries` in byte order of paths, blobs[i] the stored bytes
// of entries[i] (for PATCH the whole patch file, whose header goes into
// the table; data_len, data_crc and patch_head are taken from the blobs).
// On 0, *out holds the whole file. SET_ERR_TOO_LARGE when it would pass
// 4 GiB; SET_ERR_ARGS for a PATCH blob no longer than a patch header.
int32_t patch_set_write(const std::vector<SetEntry>& entries, const std::vector<std::vector<uint8_t>>& blobs,
                        uint32_t seed, std::vector<uint8_t>* out);

// The whole patch file of a PATCH entry: its header and its payload.
std::vector<uint8_t> patch_set_patch_file(const PatchSet& set, const SetEntry& e);

// Reads and checks a whole set file (header, table, every entry and the
// CRC-32 of every entry's data). On SET_ERR_DAMAGED, *damage (when given)
// says what is damaged, naming the entry where one is at fault.
int32_t patch_set_read(const uint8_t* bytes, uint64_t size, PatchSet* set, std::string* damage);

// Stored files: blocks of SET_BLOCK_SIZE bytes (the last one shorter),
// each a 32-bit word and its bytes: a delta stream of the word's length,
// or, with SET_BLOCK_RAW set, the block plain.
int32_t patch_set_store(const uint8_t* data, uint32_t len, std::vector<uint8_t>* out);

// Decodes stored bytes block by block into a buffer of at most
// SET_BLOCK_SIZE, handing each block to `sink` (which returns false to
// stop: SET_ERR_FILE). SET_ERR_DAMAGED when the blocks do not decode to
// exactly `size` bytes.
int32_t patch_set_unstore(const uint8_t* blob, uint32_t blob_len, uint32_t size,
                          bool (*sink)(const uint8_t* bytes, uint32_t len, void* user), void* user);
