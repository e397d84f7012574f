// Block LZ throughput: compress and decompress 1 MiB of text-like data,
// zeros, random bytes, and inputs that stress the unbounded per-byte-value
// chains (few distinct byte values, short repeats). MB/s of plain bytes.
// BM_CompressPieces: the same inputs cut into pieces parsed on 1 to 4
// threads (run it pinned to that many cores: taskset -c).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/byte_stream.h"
#include "package/block_lz_decoder.h"
#include "package/block_lz_encoder.h"
#include "package/block_lz_parallel.h"

namespace {

// Times block_lz_compress and block_lz_decompress over one 1 MiB buffer of a chosen Kind.
// make_input starts from a constant seed, so both benchmarks see the same bytes for the same kind.
// BM_Compress loads its input stream once and rewinds it before every pass, while BM_Decompress
// gets its compressed stream from compressed() ahead of the timed loop. kinds() hands out the
// enumerators as plain numbers, and the benchmarks cast them back to Kind.
constexpr size_t kSize = 1 << 20;

// Xorshift step on the caller's state. Zero maps to zero, so the seed must be nonzero.
uint32_t next(uint32_t* x) {
    *x ^= *x << 13;
    *x ^= *x >> 17;
    *x ^= *x << 5;
    return *x;
}

// The order is the benchmark argument: kinds() walks from kText to kCode, so values must stay
// contiguous and kCode last.
enum Kind { kText, kZeros, kRandom, kTwoValues, kFourValues, kTokens, kRecords, kCode };

std::vector<uint8_t> make_input(Kind kind) {
    std::vector<uint8_t> b;
    b.reserve(kSize);
    uint32_t x = 2463534242u;
    static const char* words[] = {"package ", "item ", "the ", "stream ", "flag ", "word ", "of ",
                                  "and ", "block ", "window ", "match\n", "header ", "table ",
                                  "descriptor ", "offset ", "size ", "compressed ", "hash "};
    static const char* tokens[] = {"ab", "aab", "ba", "abb", "b", "aaab"};
    while (b.size() < kSize) {
        switch (kind) {
            case kText: {
                // The modulus must equal the number of entries in words.
                const char* w = words[next(&x) % 18];
                b.insert(b.end(), w, w + strlen(w));
                break;
            }
            case kZeros: b.push_back(0); break;
            case kRandom: b.push_back(static_cast<uint8_t>(next(&x))); break;
            case kTwoValues: b.push_back(static_cast<uint8_t>(next(&x) & 1)); break;
            case kFourValues: b.push_back(static_cast<uint8_t>(next(&x) & 3)); break;
            case kTokens: {
                const char* t = tokens[next(&x) % 6];
                b.insert(b.end(), t, t + strlen(t));
                break;
            }
            case kRecords: {  // 34-byte records: a counter, a small field, zeros
                uint8_t r[34] = {};
                // Whole records are the unit here, so the size divides evenly: at 68 bytes the
                // counter is 2.
                uint32_t v = static_cast<uint32_t>(b.size() / 34);
                memcpy(r, &v, 4);
                r[8] = static_cast<uint8_t>(next(&x) & 7);
                r[16] = r[17] = 0xFF;
                b.insert(b.end(), r, r + 34);
                break;
            }
            case kCode: {  // short random stretches between zero runs
                // Up to 23 random bytes, then 0 to 11 zeros. A pass that draws zero for both adds
                // nothing, and the outer loop simply goes round again.
                for (uint32_t k = next(&x) % 24; k > 0; --k) b.push_back(static_cast<uint8_t>(next(&x)));
                b.insert(b.end(), next(&x) % 12, 0);
                break;
            }
        }
    }
    // Multi-byte cases can run past the end. Records stop at 30841 * 34 = 1048594 bytes, so 18 are
    // cut here.
    b.resize(kSize);
    return b;
}

std::vector<uint8_t> compressed(const std::vector<uint8_t>& input) {
    ByteStream in;
    ByteStream out;
    bs_init(&in);
    bs_init(&out);
    bs_write(&in, input.data(), static_cast<uint32_t>(input.size()));
    bs_rewind(&in);
    block_lz_compress(&in, &out, static_cast<uint32_t>(input.size()), 0);
    // The bytes are copied out before bs_free releases the stream that holds them.
    std::vector<uint8_t> s(out.data, out.data + out.size);
    bs_free(&in);
    bs_free(&out);
    return s;
}

void BM_Compress(benchmark::State& state) {
    const auto input = make_input(static_cast<Kind>(state.range(0)));
    ByteStream in;
    bs_init(&in);
    bs_write(&in, input.data(), static_cast<uint32_t>(input.size()));
    size_t stream_size = 0;
    for (auto _ : state) {
        // A fresh output stream per pass, so its setup, growth and release count in the measured
        // time.
        ByteStream out;
        bs_init(&out);
        bs_rewind(&in);
        uint32_t n = block_lz_compress(&in, &out, static_cast<uint32_t>(input.size()), 0);
        benchmark::DoNotOptimize(n);
        stream_size = n;
        bs_free(&out);
    }
    bs_free(&in);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
    // Compressed size over plain size: 524288 bytes would give 0.5, and values above 1 mean
    // growth.
    state.counters["ratio"] = static_cast<double>(stream_size) / kSize;
}

// One input in pieces of 128 KiB on `threads` threads (the same stream);
// parsed_again: the share of the input parsed twice where pieces did not meet.
void BM_CompressPieces(benchmark::State& state) {
    const auto input = make_input(static_cast<Kind>(state.range(0)));
    const uint32_t threads = static_cast<uint32_t>(state.range(1));
    uint32_t again = 0;
    for (auto _ : state) {
        BlockLzJob job{input.data(), static_cast<uint32_t>(input.size()), {}, 0, 0};
        block_lz_compress_jobs(&job, 1, threads, 128u << 10);
        benchmark::DoNotOptimize(job.written);
        again = job.parsed_again;
        bs_free(&job.out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
    state.counters["parsed_again"] = static_cast<double>(again) / kSize;
}

void BM_Decompress(benchmark::State& state) {
    const auto input = make_input(static_cast<Kind>(state.range(0)));
    const auto stream = compressed(input);
    std::vector<uint8_t> out(kSize + 1);
    for (auto _ : state) {
        int32_t n = block_lz_decompress(stream.data(), static_cast<uint32_t>(stream.size()), out.data(),
                                        static_cast<uint32_t>(out.size()));
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

void kinds(benchmark::internal::Benchmark* b) {
    b->ArgName("kind");
    for (int k = kText; k <= kCode; ++k) b->Arg(k);
}

void kinds_and_threads(benchmark::internal::Benchmark* b) {
    b->ArgNames({"kind", "threads"});
    for (int k = kText; k <= kCode; ++k)
        for (int t : {1, 2, 3, 4}) b->Args({k, t});
}

}  // namespace

// kind: 0 text, 1 zeros, 2 random, 3 two byte values, 4 four byte values,
// 5 tokens of a and b (few values, short repeats), 6 fixed-size records,
// 7 code-like (random stretches between zero runs).
BENCHMARK(BM_Compress)->Apply(kinds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressPieces)->Apply(kinds_and_threads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decompress)->Apply(kinds)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
