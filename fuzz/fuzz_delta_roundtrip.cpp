// Small inputs with a prefix: the encoder gives exactly the status, stream
// and start offset of the plain model (tests/delta/reference_model);
// whenever it makes a stream, decoding it over the preloaded prefix and the
// bytes up to the start offset gives the input back; the stream stays
// within in_len + in_len / 2 + 7 bytes (the output area is an exact heap
// block of that size). The encoder refuses (-1) only when the prefix is
// not empty and bytes follow it. The encoder runs with one lent set of
// match finder tables for all inputs (the model's results are those of
// its own tables, which tests/delta checks over sequences of inputs).
//
// Input: 2 bytes choose the prefix length (at most the data's length), the
// rest is the data (at most 4096 bytes).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/le.h"
#include "delta/delta_decode.h"
#include "delta/delta_encode.h"
#include "delta/match_finder.h"
#include "tests/delta/reference_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 4096 + 2) return 0;
    const uint32_t in_len = static_cast<uint32_t>(size - 2);
    const uint32_t prefix_len = le16(data) % (in_len + 1);
    const uint8_t* in = data + 2;

    const size_t bound = static_cast<size_t>(delta_max_encoded_len(in_len));
    auto* out = static_cast<uint8_t*>(calloc(bound, 1));
    uint32_t out_len = 0;
    uint32_t start_offset = 0;
    // One set of match finder tables for all runs (allocating and clearing
    // them per run would take most of the time): the first run also
    // compares the encoder with tables of its own.
    static MfTables tables;
    static bool tables_ready = mf_tables_init(&tables) == 0;
    if (!tables_ready) abort();
    const int32_t status =
        delta_encode_with_tables(in, in_len, out, &out_len, prefix_len, &start_offset, nullptr, &tables);
    static bool encoder_checked = false;
    if (!encoder_checked) {
        auto* own = static_cast<uint8_t*>(calloc(bound, 1));
        uint32_t own_len = 0;
        uint32_t own_start = 0;
        if (delta_encode(in, in_len, own, &own_len, prefix_len, &own_start, nullptr) != status ||
            (status == 0 && (own_len != out_len || memcmp(own, out, out_len) != 0 || own_start != start_offset)))
            abort();
        free(own);
        encoder_checked = true;
    }
    // One model finder for all runs, reset for each (building its key
    // tables anew would take nearly all the time); the first run also
    // compares it with a new one.
    const Bytes input(in, in + in_len);
    static ModelFinder finder(nullptr, 0, 1, 3);
    static bool checked = false;
    const ModelStream model = model_encode(input, prefix_len, &finder);
    if (!checked) {
        if (model.stream != model_encode(input, prefix_len).stream) abort();
        checked = true;
    }
    if (status != model.status) abort();
    if (status == 0 && (out_len != model.stream.size() || memcmp(out, model.stream.data(), out_len) != 0)) abort();
    if (status == 0 && model.start_offset != 0xFFFFFFFF && start_offset != model.start_offset) abort();
    if (status == DELTA_NOTHING_BEHIND_PREFIX) {
        if (prefix_len == 0 || prefix_len >= in_len) abort();
        free(out);
        return 0;
    }
    if (status != 0 || out_len > bound) abort();
    if (prefix_len == in_len) start_offset = 0;  // all prefix: the end marker alone
    if (prefix_len > 0 && prefix_len < in_len && (start_offset == 0 || prefix_len + start_offset > in_len)) abort();

    auto* dst = static_cast<uint8_t*>(calloc(in_len ? in_len : 1, 1));
    const uint32_t front = prefix_len + start_offset;
    if (front) memcpy(dst, in, front);
    uint32_t len = in_len;
    if (delta_decode(out, out_len, dst, &len, prefix_len, start_offset) != 0) abort();
    if (len != in_len - front || (in_len && memcmp(dst, in, in_len) != 0)) abort();
    free(dst);
    free(out);
    return 0;
}
