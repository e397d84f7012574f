// The encoder on arbitrary input: its stream must be exactly the reference
// parse (every same-byte candidate of the window walked, nearest first),
// also when the input is parsed in pieces, and must decode back to the
// input.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/byte_stream.h"
#include "package/block_lz_decoder.h"
#include "package/block_lz_encoder.h"
#include "package/block_lz_parallel.h"
#include "fuzz/block_lz_reference_call.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Small inputs are repeated (with a twist per copy) so that long
    // matches and long-distance ones occur: one in eight (by its first
    // byte) to 20000 bytes, past the first slide of the buffer (at 16385
    // bytes), the others to 2048 bytes. Every run of a long one costs both
    // encoders a walk over thousands of candidates per position; repeating
    // every input that far held the target to a few dozen runs a second.
    std::vector<uint8_t> input(data, data + size);
    if (size > 0 && size < 64) {
        const uint32_t target = data[0] % 8 == 0 ? 20000 : 2048;
        uint32_t copies = target / static_cast<uint32_t>(size);
        for (uint32_t k = 1; k < copies; ++k)
            for (size_t j = 0; j < size; ++j) input.push_back(static_cast<uint8_t>(data[j] + (k % 3 == 0 ? k : 0)));
    }
    ByteStream in;
    ByteStream out;
    bs_init(&in);
    bs_init(&out);
    if (!input.empty()) bs_write(&in, input.data(), static_cast<uint32_t>(input.size()));
    bs_rewind(&in);
    uint32_t n = block_lz_compress(&in, &out, static_cast<uint32_t>(input.size()), 0);
    std::vector<uint8_t> stream(out.data, out.data + out.size);
    bs_free(&in);
    bs_free(&out);
    if (n != stream.size() || stream != fuzz_block_lz_reference(input)) abort();
    // Cut into pieces parsed apart and laid out again: the same stream. One
    // piece size per input (256 to 2048 bytes by its last byte, at least an
    // eighth of the input): each piece enters up to 8192 bytes in front of
    // it before parsing, so more pieces would cost more than the rest.
    if (!input.empty()) {
        const uint32_t len = static_cast<uint32_t>(input.size());
        uint32_t piece = 256u << (input.back() % 4u);
        if (piece < len / 8) piece = len / 8;
        BlockLzJob job{input.data(), len, {}, 0, 0};
        block_lz_compress_jobs(&job, 1, 1, piece);
        bool same = job.written == n && std::vector<uint8_t>(job.out.data, job.out.data + job.out.size) == stream;
        bs_free(&job.out);
        if (!same) abort();
    }
    std::vector<uint8_t> back(input.size() + 1);
    int32_t got = block_lz_decompress(stream.data(), n, back.data(), static_cast<uint32_t>(back.size()));
    back.resize(input.size());
    if (got != static_cast<int32_t>(input.size()) || back != input) abort();
    return 0;
}
