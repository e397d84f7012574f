#include <cstdlib>
#include <cstring>

#include "common/bounds.h"
#include "common/byte_stream.h"
#include "common/platform.h"
#include "common/ptr_list.h"
#include "package/block_lz_decoder.h"
#include "package/block_lz_encoder.h"
#include "package/block_lz_parallel.h"
#include "package/item_spans.h"
#include "package/package_format.h"
#include "package/package_status.h"
#include "package/transcoder.h"

namespace {

constexpr int32_t kUnpack = 0;

bool is_empty(const PackageItem* item) { return item->stored_size == 0 && item->unpacked_size == 0; }

// Stored bytes XOR the low byte of their index, in place (both directions).
void xor_with_index(uint8_t* bytes, uint32_t length) {
    for (uint32_t k = 0; k < length; ++k) bytes[k] ^= static_cast<uint8_t>(k);
}

// True when an image of `size` + `more` bytes would reach 4 GiB.
bool passes_4gib(uint64_t size, uint64_t more) { return size + more > UINT32_MAX; }

// Reads the `count` descriptors of the table at `table_offset` into `items`.
int32_t read_descriptors(const ByteStream& input, uint32_t table_offset, int32_t count, PtrList* items) {
    for (int32_t k = 0; k < count; ++k) {
        uint64_t at = table_offset + static_cast<uint64_t>(k) * PACKAGE_ITEM_SIZE;
        if (!span_fits(at, PACKAGE_ITEM_SIZE, input.size)) return PKG_DAMAGED;
        auto* item = static_cast<PackageItem*>(malloc(sizeof(PackageItem)));
        if (item == nullptr) return PKG_NO_MEMORY;
        package_item_from_bytes(item, input.data + at);
        if (pl_push(items, item) < 0) {
            free(item);
            return PKG_NO_MEMORY;
        }
    }
    return PKG_OK;
}

// Unpack mode: decodes a compressed item's stored bytes straight into the
// output, whose room is unpacked_size + 1 bytes so that a stream one byte
// too long is caught by the length test.
int32_t emit_decoded(const uint8_t* stored, PackageItem* item, ByteStream* output) {
    uint32_t at = output->size;
    auto* stream = static_cast<uint8_t*>(malloc(item->stored_size));
    if (stream == nullptr) return PKG_NO_MEMORY;
    memcpy(stream, stored, item->stored_size);
    xor_with_index(stream, item->stored_size);
    uint32_t room = item->unpacked_size + 1;
    if (bs_resize(output, at + room) != at + room) {
        free(stream);
        return PKG_NO_MEMORY;
    }
    int32_t got = block_lz_decompress(stream, item->stored_size, output->data + at, room);
    free(stream);
    // -1 reads as 0xFFFFFFFF, which is never an unpacked_size here.
    if (static_cast<uint32_t>(got) != item->unpacked_size) return PKG_DAMAGED;
    uint32_t end = at + item->unpacked_size;
    if (bs_resize(output, end) != end) return PKG_NO_MEMORY;
    output->position = end;  // behind the content (bs_seek takes only 31-bit offsets)
    item->compressed = 0;
    item->stored_size = item->unpacked_size;
    item->offset = at;
    item->hash = item_hash(output->data + at, item->unpacked_size);
    return PKG_OK;
}

// An item's block LZ stream made ahead of its turn (package/block_lz_parallel.h),
// or null when it is coded in its turn.
struct Ahead {
    const BlockLzJob* job;
};

// Pack mode: compresses the content straight into the output (or takes
// the stream made ahead for it, the same bytes) and applies the index XOR
// to what was appended.
int32_t emit_compressed(const uint8_t* content, PackageItem* item, ByteStream* output, const Ahead* ahead) {
    uint32_t at = output->size;
    uint32_t written;
    if (ahead != nullptr && ahead->job != nullptr) {
        written = ahead->job->written;
        if (written != 0 && bs_write(output, ahead->job->out.data, written) != written) written = 0;
    } else {
        ByteStream in;
        bs_attach(&in, const_cast<uint8_t*>(content), item->unpacked_size);  // only read
        written = block_lz_compress(&in, output, item->unpacked_size, 0);
    }
    if (written == 0) return PKG_NO_MEMORY;
    xor_with_index(output->data + at, written);
    item->compressed = 1;
    item->stored_size = written;
    item->offset = at;
    item->hash = item_hash(output->data + at, written);
    return PKG_OK;
}

// Copies an item's stored bytes through unchanged (unpack mode, item not
// compressed). Its hash has just been checked, so it stays.
int32_t emit_plain(const uint8_t* stored, PackageItem* item, ByteStream* output) {
    uint32_t at = output->size;
    if (bs_write(output, stored, item->stored_size) != item->stored_size) return PKG_NO_MEMORY;
    item->offset = at;
    return PKG_OK;
}

// An item whose stored bytes and content repeat an earlier item's: that
// item's output bytes again, with its descriptor fields, as converting it
// once more would give.
int32_t emit_repeat(const PackageItem* first, PackageItem* item, ByteStream* output) {
    uint32_t at = output->size;
    uint32_t len = first->stored_size;
    if (passes_4gib(at, len)) return PKG_NO_MEMORY;
    if (bs_resize(output, at + len) != at + len) return PKG_NO_MEMORY;
    memcpy(output->data + at, output->data + first->offset, len);
    output->position = at + len;
    item->compressed = first->compressed;
    item->stored_size = first->stored_size;
    item->offset = at;
    item->hash = first->hash;
    return PKG_OK;
}

int32_t emit_item(const ByteStream& input, const PtrList& items, uint32_t k, int32_t mode, ItemSpans* spans,
                  ByteStream* output, const Ahead* ahead) {
    auto* item = static_cast<PackageItem*>(pl_get(&items, static_cast<int32_t>(k)));
    if (is_empty(item)) return PKG_OK;  // goes out exactly as read
    if (item->stored_size == 0 || item->unpacked_size == 0) return PKG_INCONSISTENT;
    if (!span_fits(item->offset, item->stored_size, input.size)) return PKG_DAMAGED;
    // Spans that together hold more than the file: no writer makes that.
    if (!item_spans_admit_span(spans, k, item)) return PKG_DAMAGED;
    const uint8_t* stored = input.data + item->offset;
    if (item_spans_hash(spans, k, stored, item->stored_size) != item->hash) return PKG_DAMAGED;
    if (mode != kUnpack && item->stored_size != item->unpacked_size) return PKG_DAMAGED;
    if (mode == kUnpack && item->compressed != 0) {
        if (passes_4gib(output->size, static_cast<uint64_t>(item->unpacked_size) + 1)) return PKG_NO_MEMORY;
        // No code yields more than 256 bytes for 3 stream bytes, so a larger
        // claim cannot decode to its size: refused before anything is allocated.
        if (static_cast<uint64_t>(item->unpacked_size) * 3 > static_cast<uint64_t>(item->stored_size) * 256)
            return PKG_DAMAGED;
    }
    // More content than the file's bytes can decode to (shared bytes give
    // their content once per use but count once): refused likewise.
    if (!item_spans_admit_content(spans, item)) return PKG_DAMAGED;
    uint32_t first = spans->first_content[k];
    if (first != k)
        return emit_repeat(static_cast<const PackageItem*>(pl_get(&items, static_cast<int32_t>(first))), item, output);
    if (mode == kUnpack) return item->compressed != 0 ? emit_decoded(stored, item, output) : emit_plain(stored, item, output);
    return emit_compressed(stored, item, output, ahead);
}

// Packing is nearly all block LZ coding, and every item is coded on its
// own: with enough content the items whose content comes first (the ones
// emit_item would code) are coded ahead on several threads (where this
// process may use several processors), the large ones in pieces parsed at
// once, each into a stream of its own, and emit_item takes them in order,
// so the package is byte for byte the one made item after item, and its
// checks keep their order. Coded ahead are at most as many bytes as the
// input holds (what the budget of item_spans can admit); beyond that, when
// there is little content, one processor or short memory, nothing is
// (returns false).
constexpr uint64_t kAheadMinBytes = 1u << 20;
constexpr uint32_t kAheadMaxThreads = 8;
constexpr uint32_t kAheadPieceBytes = 128u << 10;

bool will_be_coded(const ByteStream& input, const ItemSpans& spans, const PtrList& items, int32_t k) {
    const auto* item = static_cast<const PackageItem*>(pl_get(&items, k));
    return !is_empty(item) && item->stored_size != 0 && item->stored_size == item->unpacked_size &&
           span_fits(item->offset, item->stored_size, input.size) && spans.first_content[k] == static_cast<uint32_t>(k);
}

// The streams made ahead: one Ahead per descriptor, pointing into `jobs`.
struct AheadSet {
    Ahead* ahead;
    BlockLzJob* jobs;
    uint32_t job_count;
};

bool pack_ahead(const ByteStream& input, const ItemSpans& spans, const PtrList& items, int32_t count, AheadSet* set) {
    uint64_t bytes = 0;
    uint32_t coded = 0;
    for (int32_t k = 0; k < count; ++k) {
        if (!will_be_coded(input, spans, items, k)) continue;
        bytes += static_cast<const PackageItem*>(pl_get(&items, k))->unpacked_size;
        ++coded;
    }
    // Two threads per processor: a new thread may start on its parent's
    // processor and be moved only tens of milliseconds later (as long as
    // the whole packing), and with more threads than processors the
    // scheduler spreads them at once.
    const uint32_t processors = platform_processors();
    if (bytes < kAheadMinBytes || bytes > input.size || processors < 2) return false;
    const uint32_t threads = processors < kAheadMaxThreads / 2 ? 2 * processors : kAheadMaxThreads;
    set->ahead = static_cast<Ahead*>(calloc(static_cast<size_t>(count), sizeof(Ahead)));
    set->jobs = static_cast<BlockLzJob*>(calloc(coded, sizeof(BlockLzJob)));
    set->job_count = coded;
    if (set->ahead == nullptr || set->jobs == nullptr) {
        free(set->ahead);
        free(set->jobs);
        return false;
    }
    uint32_t j = 0;
    for (int32_t k = 0; k < count; ++k) {
        if (!will_be_coded(input, spans, items, k)) continue;
        const auto* item = static_cast<const PackageItem*>(pl_get(&items, k));
        set->jobs[j].data = input.data + item->offset;
        set->jobs[j].size = item->unpacked_size;
        set->ahead[k].job = &set->jobs[j++];
    }
    block_lz_compress_jobs(set->jobs, coded, threads, kAheadPieceBytes);
    return true;
}

void free_ahead(AheadSet* set) {
    for (uint32_t j = 0; j < set->job_count; ++j) bs_free(&set->jobs[j].out);
    free(set->jobs);
    free(set->ahead);
}

int32_t transcode(const ByteStream& input, ByteStream* output, int32_t mode, PtrList* items) {
    PackageHeader header;
    if (!package_header_read(input.data, input.size, &header)) return PKG_NOTHING_TO_DO;

    // An item_count of 0, or of 2^31 and more, means no descriptors.
    int32_t count = static_cast<int32_t>(header.item_count);
    if (count < 0) count = 0;
    int32_t status = read_descriptors(input, header.table_offset, count, items);
    if (status != PKG_OK) return status;

    bool any_compressed = false;
    for (int32_t k = 0; k < count; ++k) {
        const auto* item = static_cast<const PackageItem*>(pl_get(items, k));
        // Empty items hold no bytes; their flag means nothing when packing.
        if (item->compressed != 0 && (mode == kUnpack || !is_empty(item))) any_compressed = true;
    }
    if (mode == kUnpack ? !any_compressed : any_compressed) return PKG_NOTHING_TO_DO;

    bs_init(output);
    uint8_t bytes[PACKAGE_HEADER_SIZE];
    package_header_to_bytes(&header, bytes);
    if (bs_write(output, bytes, PACKAGE_HEADER_SIZE) != PACKAGE_HEADER_SIZE) return PKG_NO_MEMORY;
    header.table_offset = bs_tell(output);
    uint8_t zeros[PACKAGE_ITEM_SIZE] = {};
    for (int32_t k = 0; k < count; ++k)
        if (bs_write(output, zeros, PACKAGE_ITEM_SIZE) != PACKAGE_ITEM_SIZE) return PKG_NO_MEMORY;

    ItemSpans spans;
    if (item_spans_init(&spans, reinterpret_cast<const PackageItem* const*>(items->items), static_cast<uint32_t>(count),
                        input.size) != 0)
        return PKG_NO_MEMORY;
    AheadSet set{};
    bool ahead = mode != kUnpack && pack_ahead(input, spans, *items, count, &set);
    for (int32_t k = 0; k < count && status == PKG_OK; ++k)
        status = emit_item(input, *items, static_cast<uint32_t>(k), mode, &spans, output,
                           ahead ? &set.ahead[k] : nullptr);
    if (ahead) free_ahead(&set);
    item_spans_free(&spans);
    if (status != PKG_OK) return status;

    uint32_t trailer = mode == kUnpack ? 0 : static_cast<uint32_t>(PACKAGE_TRAILER_SIZE);
    if (passes_4gib(bs_size(output), trailer)) return PKG_NO_MEMORY;
    header.total_size = bs_size(output) + trailer;
    header.item_count = static_cast<uint32_t>(count);
    package_header_seal(&header);
    package_header_to_bytes(&header, bytes);
    bs_rewind(output);
    bs_write(output, bytes, PACKAGE_HEADER_SIZE);  // over existing bytes: cannot fail
    bs_seek(output, static_cast<int32_t>(header.table_offset), 0);
    for (int32_t k = 0; k < count; ++k) {
        uint8_t record[PACKAGE_ITEM_SIZE];
        package_item_to_bytes(static_cast<const PackageItem*>(pl_get(items, k)), record);
        bs_write(output, record, PACKAGE_ITEM_SIZE);
    }
    return PKG_OK;
}

}  // namespace

int32_t package_transcode(ByteStream input, ByteStream* output, int32_t mode) {
    PtrList items;
    pl_init(&items);
    int32_t status = transcode(input, output, mode, &items);
    pl_free_all(&items);
    return status;
}
