// The best encoder over small inputs with a dictionary: its stream always
// decodes (delta_decode never refuses it: no truncation, no bytes left
// over, no match before the buffer, no output beyond the capacity) to the
// bytes behind the dictionary, and stays within delta_optimal_max_len; so
// does the reference parse started behind the dictionary, within
// delta_max_encoded_len of the bytes behind it.
//
// Input: 2 bytes choose the dictionary's length (at most the data's), the
// rest is the data (at most 8192 bytes).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/le.h"
#include "delta/delta_decode.h"
#include "delta/delta_encode.h"
#include "delta/match_finder.h"
#include "delta/optimal_encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 8192 + 2) return 0;
    const uint32_t in_len = static_cast<uint32_t>(size - 2);
    const uint32_t code_from = le16(data) % (in_len + 1);
    const uint8_t* in = data + 2;

    const size_t bound = static_cast<size_t>(delta_optimal_max_len(in_len - code_from));
    auto* out = static_cast<uint8_t*>(malloc(bound));  // an exact block: ASan sees any overrun
    uint32_t out_len = 0;
    if (delta_encode_optimal(in, in_len, code_from, out, &out_len, nullptr) != 0) abort();
    if (out_len > bound) abort();

    const size_t behind_bound = static_cast<size_t>(delta_max_encoded_len(in_len - code_from));
    auto* behind = static_cast<uint8_t*>(malloc(behind_bound));
    uint32_t behind_len = 0;
    // The reference parse with key tables kept across runs (6 MiB cleared
    // and faulted in per run would be most of the target's time).
    static MfTables tables;
    static bool tables_ready = mf_tables_init(&tables) == 0;
    if (!tables_ready) abort();
    if (delta_encode_behind(in, in_len, code_from, behind, &behind_len, &tables) != 0) abort();
    if (behind_len > behind_bound) abort();

    auto* dst = static_cast<uint8_t*>(malloc(in_len ? in_len : 1));
    for (const auto& [stream, stream_len] : {std::pair{out, out_len}, std::pair{behind, behind_len}}) {
        memset(dst, 0, in_len);
        if (code_from) memcpy(dst, in, code_from);
        uint32_t len = in_len;
        if (delta_decode(stream, stream_len, dst, &len, code_from, 0) != 0) abort();
        if (len != in_len - code_from || (in_len && memcmp(dst, in, in_len) != 0)) abort();
    }
    free(dst);
    free(behind);
    free(out);
    return 0;
}
