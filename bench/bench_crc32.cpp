// CRC-32 throughput: the shipped form (carry-less multiply where there is
// one) beside the table form, the carry-less form itself and the plain
// one-lookup-per-byte loop, over the same buffer in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "common/crc32.h"

namespace {

std::vector<uint8_t> buffer(size_t n) {
    std::vector<uint8_t> data(n);
    uint32_t x = 12345;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return data;
}

template <uint32_t (*Crc)(const uint8_t*, uint32_t, uint32_t)>
void run(benchmark::State& state) {
    const auto data = buffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        uint32_t crc = Crc(data.data(), static_cast<uint32_t>(data.size()), 0xFFFFFFFFu);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32Fast(benchmark::State& state) { run<crc32_update>(state); }
void BM_Crc32Bytewise(benchmark::State& state) { run<crc32_update_bytewise>(state); }
void BM_Crc32Tables(benchmark::State& state) { run<crc32_update_tables>(state); }
void BM_Crc32Clmul(benchmark::State& state) {
    if (!crc32_clmul_available()) {
        state.SkipWithError("no carry-less multiply on this processor");
        return;
    }
    run<crc32_update_clmul>(state);
}

}  // namespace

BENCHMARK(BM_Crc32Fast)->Arg(4096)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(BM_Crc32Bytewise)->Arg(4096)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(BM_Crc32Tables)->Arg(4096)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(BM_Crc32Clmul)->Arg(4096)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK_MAIN();
