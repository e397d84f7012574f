/*
 * Reads a package's header and descriptor table, then gives each descriptor that lies whole in the
 * input a state and counts the compressed and damaged ones. All descriptors are converted before
 * the first is checked, because the span record needs the complete table to find shared bytes. The
 * checks then run in table order over one shared record and one budget flag, and an item may take
 * over the state already stored for an earlier one. The caller owns the resulting array.
 */
#include "package/package_check.h"

#include <cstdlib>

#include "common/bounds.h"
#include "package/block_lz_decoder.h"
#include "package/item_spans.h"

namespace {

int32_t decode_state(const uint8_t* stored, const PackageItem& it) {
    // Tested before allocating, so a claimed size cannot force a huge buffer; it also keeps
    // unpacked_size + 1 below from wrapping.
    if (it.unpacked_size > CHECK_DECODE_LIMIT) return ITEM_NOT_DECODED;
    auto* stream = static_cast<uint8_t*>(malloc(it.stored_size));
    auto* content = static_cast<uint8_t*>(malloc(size_t{it.unpacked_size} + 1));
    // Stays the answer when a buffer cannot be allocated, so lack of memory is not reported as
    // damage to the item.
    int32_t state = ITEM_NOT_DECODED;
    if (stream != nullptr && content != nullptr) {
        // The key is the low byte of the index, so it repeats every 256 bytes. The decoding goes
        // into a copy because the input is const.
        for (uint32_t k = 0; k < it.stored_size; ++k) stream[k] = stored[k] ^ static_cast<uint8_t>(k);
        // The capacity is one byte more than claimed, so that an overlong result can show: for a
        // claim of 10, a result of 11 differs from the claim and the item is undecodable.
        int32_t got = block_lz_decompress(stream, it.stored_size, content, it.unpacked_size + 1);
        state = got >= 0 && static_cast<uint32_t>(got) == it.unpacked_size ? ITEM_SOUND : ITEM_UNDECODABLE;
    }
    free(stream);
    free(content);
    return state;
}

// Item k in table order, its span and content counted against the budget
// the unpacker applies; `over` stays set once the budget is spent, so that
// no later item is hashed or decoded.
int32_t check_item(const uint8_t* data, uint32_t length, const CheckedItem* done, uint32_t k, ItemSpans* spans,
                   bool* over) {
    const PackageItem& it = done[k].item;
    if (it.stored_size == 0 && it.unpacked_size == 0) return ITEM_EMPTY;
    if (it.stored_size == 0 || it.unpacked_size == 0) return ITEM_INCONSISTENT;
    // Must come before the budget and the hash: the span rule counts on spans within the input,
    // and the hash reads these bytes.
    if (!span_fits(it.offset, it.stored_size, length)) return ITEM_OUTSIDE;
    // Once `over` is set the short circuit skips the call, so the totals no longer move.
    if (*over || !item_spans_admit_span(spans, k, &it)) {
        *over = true;
        return ITEM_OVER_BUDGET;
    }
    const uint8_t* stored = data + it.offset;
    if (item_spans_hash(spans, k, stored, it.stored_size) != it.hash) return ITEM_HASH_MISMATCH;
    // Reached only when the hash matches, so a mismatched item uses up span budget but no content
    // budget.
    if (!item_spans_admit_content(spans, &it)) {
        *over = true;
        return ITEM_OVER_BUDGET;
    }
    if (it.compressed == 0) return ITEM_SOUND;
    // This is the smallest index with the same content, so it is never above k, and any other
    // entry's state has already been filled in.
    uint32_t first = spans->first_content[k];
    if (first != k) return done[first].state;  // the same bytes, decoded the same way
    return decode_state(stored, it);
}

}  // namespace

int32_t package_check(const uint8_t* data, uint32_t length, PackageCheck* out) {
    *out = PackageCheck{};
    // A return of 0 says only that memory sufficed; is_package tells whether the magic was found.
    out->is_package = package_header_read(data, length, &out->header);
    if (!out->is_package) return 0;
    // The header read has already moved a short layout into standard numbering, so the layout can
    // only be told from the raw input.
    out->short_layout = length >= PACKAGE_HEADER_SIZE && package_magic_at(data + PACKAGE_SHORT_SHIFT);
    // A count such as 0xFFFFFFFF is -1 as signed and lists nothing.
    out->listed = static_cast<int32_t>(out->header.item_count) > 0 ? out->header.item_count : 0;
    uint64_t fit = 0;
    // Without this guard the subtraction would wrap for a table beyond the end. With length 1000,
    // table_offset 900 and 5 listed, 100 / 36 gives 2 present.
    if (out->header.table_offset <= length)
        fit = (uint64_t{length} - out->header.table_offset) / PACKAGE_ITEM_SIZE;
    out->present = static_cast<uint32_t>(fit < out->listed ? fit : out->listed);
    if (out->present == 0) return 0;
    out->items = static_cast<CheckedItem*>(calloc(out->present, sizeof(CheckedItem)));
    if (out->items == nullptr) return -1;
    for (uint32_t i = 0; i < out->present; ++i)
        package_item_from_bytes(&out->items[i].item,
                                data + out->header.table_offset + uint64_t{i} * PACKAGE_ITEM_SIZE);
    auto** pointers = static_cast<const PackageItem**>(malloc(sizeof(PackageItem*) * out->present));
    ItemSpans spans;
    // From here on a -1 leaves the items array in `out`, so package_check_free is still due after
    // a failure.
    if (pointers == nullptr) return -1;
    for (uint32_t i = 0; i < out->present; ++i) pointers[i] = &out->items[i].item;
    int32_t failed = item_spans_init(&spans, pointers, out->present, length);
    // The span record keeps indices and sums, not these pointers, so the array can go before the
    // walk starts.
    free(pointers);
    if (failed != 0) return -1;
    bool over = false;
    for (uint32_t i = 0; i < out->present; ++i) {
        CheckedItem& entry = out->items[i];
        entry.state = check_item(data, length, out->items, i, &spans, &over);
        bool empty = entry.state == ITEM_EMPTY;
        if (!empty && entry.item.compressed != 0) ++out->compressed;
        // ITEM_NOT_DECODED is left out because nothing was found wrong with such an item; items
        // over the budget do count as damaged.
        if (entry.state != ITEM_SOUND && !empty && entry.state != ITEM_NOT_DECODED) ++out->damaged;
    }
    item_spans_free(&spans);
    return 0;
}

void package_check_free(PackageCheck* check) {
    // A null array, as left by a non-package or an empty table, is fine here, and clearing the
    // pointer makes a second call do nothing.
    free(check->items);
    check->items = nullptr;
}

// The texts are string literals, so the caller must not free them.
const char* item_state_text(int32_t state) {
    switch (state) {
        case ITEM_SOUND: return "sound";
        case ITEM_EMPTY: return "empty";
        case ITEM_INCONSISTENT: return "only one of its two sizes is 0";
        case ITEM_OUTSIDE: return "its stored bytes lie beyond the end of the file";
        case ITEM_HASH_MISMATCH: return "its stored bytes do not match its hash";
        case ITEM_UNDECODABLE: return "it does not decode to its unpacked size";
        case ITEM_NOT_DECODED: return "too large to decode here";
        case ITEM_OVER_BUDGET:
            return "not checked: with it the items would hold more than the file's bytes can decode to (shared or overlapping stored bytes)";
        default: return "unknown";
    }
}
