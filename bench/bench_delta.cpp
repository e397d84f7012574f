// Delta codec throughput: encoder input MB/s and peak resident memory, and
// decoder output MB/s on the encoder's streams, for these inputs:
//   text   4 MiB of text-like bytes (a made-up vocabulary of 20000 words
//          drawn with a Zipf skew, as English word frequencies go)
//   random 4 MiB of random bytes
//   patch  4 MiB of text-like old data, 8192 pad bytes and the new data
//          (the old data with 1% of its bytes changed, two blocks inserted
//          and two deleted), with the old data as prefix, as patch making
//          runs it; decoded over the preloaded old data and pad head.
//   patch16 the same at the size limit of patch making: about 8 MiB of old
//          data and 8 MiB of new data, 16 MiB in all.
//   file   the file named by the environment variable LZPATCH_BENCH_FILE
//          (an executable, say), without a prefix; only when it is set.
// The encoder's label holds the stream's CRC-32, so that runs of different
// builds show that they made the same streams.
// Peak memory is the process's peak resident size during one encoding, less
// what was resident before it (Linux: /proc/self/clear_refs resets the peak).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/pad.h"
#include "delta/delta_decode.h"
#include "delta/delta_encode.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kSize = 4 << 20;

uint32_t next_random(uint32_t* x) {
    *x ^= *x << 13;
    *x ^= *x >> 17;
    *x ^= *x << 5;
    return *x;
}

Bytes random_data(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) v = static_cast<uint8_t>(next_random(&x) >> 11);
    return b;
}

Bytes text_data(size_t n, uint32_t seed) {
    const size_t words = 20000;
    uint32_t x = seed * 2654435761u + 7;
    std::vector<std::string> vocab;
    for (size_t w = 0; w < words; ++w) {
        std::string s;
        for (uint32_t len = 2 + next_random(&x) % 9; len > 0; --len) s += static_cast<char>('a' + next_random(&x) % 26);
        vocab.push_back(s);
    }
    Bytes b;
    while (b.size() < n) {
        const double u = (next_random(&x) >> 8) / double(1 << 24);
        const std::string& w = vocab[(static_cast<size_t>(std::pow(double(words), u)) - 1) % words];
        b.insert(b.end(), w.begin(), w.end());
        const uint32_t sep = next_random(&x) % 32;
        b.push_back(sep == 0 ? '\n' : sep == 1 ? ',' : sep == 2 ? '.' : ' ');
    }
    b.resize(n);
    return b;
}

struct Input {
    Bytes data;
    uint32_t prefix_len = 0;
    Bytes pad_head;  // patch only: the pad, preloaded behind the prefix
};

// Old data of `size` text-like bytes, the pad, and the new data: the old
// data with 1% of its bytes changed, two blocks inserted and two deleted.
Input patch_input(size_t size) {
    Input in;
    const Bytes old_data = text_data(size, 3);
    Bytes new_data = old_data;
    uint32_t x = 99;
    for (size_t i = 0; i < new_data.size() / 100; ++i) new_data[next_random(&x) % new_data.size()] ^= 0x20;
    const Bytes block = random_data(3000, 4);
    new_data.insert(new_data.begin() + size / 5, block.begin(), block.end());
    new_data.erase(new_data.begin() + 2 * size / 5, new_data.begin() + 2 * size / 5 + 5000);
    new_data.insert(new_data.begin() + 3 * size / 5, block.begin(), block.begin() + 1000);
    new_data.erase(new_data.begin() + 4 * size / 5, new_data.begin() + 4 * size / 5 + 20000);
    in.pad_head.resize(8192);
    pad_fill(in.pad_head.data(), 0x5EED, 8192);
    in.data = old_data;
    in.data.insert(in.data.end(), in.pad_head.begin(), in.pad_head.end());
    in.data.insert(in.data.end(), new_data.begin(), new_data.end());
    in.prefix_len = static_cast<uint32_t>(old_data.size());
    return in;
}

Bytes file_data(const char* path) {
    Bytes b;
    FILE* f = path != nullptr ? fopen(path, "rb") : nullptr;
    if (f == nullptr) return b;
    uint8_t chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) b.insert(b.end(), chunk, chunk + got);
    fclose(f);
    return b;
}

Input make_input(const std::string& name) {
    Input in;
    if (name == "text") {
        in.data = text_data(kSize, 1);
    } else if (name == "random") {
        in.data = random_data(kSize, 2);
    } else if (name == "patch") {
        in = patch_input(kSize);
    } else if (name == "patch16") {
        in = patch_input((8 << 20) - 4096);
    } else {
        in.data = file_data(getenv("LZPATCH_BENCH_FILE"));
    }
    return in;
}

struct Encoded {
    Bytes stream;
    uint32_t start_offset = 0;
};

// Inputs and streams are made once: encoding the text-like inputs takes long.
const Input& input(const std::string& name) {
    static std::map<std::string, Input> cache;
    auto it = cache.find(name);
    if (it == cache.end()) it = cache.emplace(name, make_input(name)).first;
    return it->second;
}

Encoded encode(const Input& in) {
    Encoded e;
    e.stream.resize(delta_max_encoded_len(static_cast<uint32_t>(in.data.size())));
    uint32_t out_len = 0;
    if (delta_encode(in.data.data(), static_cast<uint32_t>(in.data.size()), e.stream.data(), &out_len, in.prefix_len,
                     &e.start_offset, nullptr) != 0) {
        e.stream.clear();
        return e;
    }
    e.stream.resize(out_len);
    return e;
}

std::map<std::string, Encoded>& streams() {
    static std::map<std::string, Encoded> cache;
    return cache;
}

long status_kib(const char* field) {
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long value = -1;
    const size_t n = strlen(field);
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, field, n) == 0) value = atol(line + n + 1);
    }
    fclose(f);
    return value;
}

void reset_peak() {
    FILE* f = fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) return;
    fputs("5", f);
    fclose(f);
}

void BM_Encode(benchmark::State& state, const std::string& name) {
    const Input& in = input(name);
    for (auto _ : state) {
        state.PauseTiming();
        const long before = status_kib("VmRSS:");
        reset_peak();
        state.ResumeTiming();
        Encoded e = encode(in);
        state.PauseTiming();
        state.counters["peak_MiB"] = (status_kib("VmHWM:") - before) / 1024.0;
        state.counters["ratio"] = double(e.stream.size()) / double(in.data.size() - in.prefix_len);
        // The stream's CRC-32, so that runs of different builds show the same output.
        char label[32];
        snprintf(label, sizeof label, "crc %08x", crc32_of(e.stream.data(), static_cast<uint32_t>(e.stream.size())));
        state.SetLabel(label);
        if (e.stream.empty()) state.SkipWithError("encoding failed");
        streams()[name] = std::move(e);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.data.size()));
}

void BM_Decode(benchmark::State& state, const std::string& name) {
    const Input& in = input(name);
    if (streams().count(name) == 0) streams()[name] = encode(in);
    const Encoded& e = streams()[name];
    Bytes dst(in.data.size() + 16, 0);
    const uint32_t front = in.prefix_len + e.start_offset;
    memcpy(dst.data(), in.data.data(), front);
    const uint32_t out_expected = static_cast<uint32_t>(in.data.size()) - front;
    for (auto _ : state) {
        uint32_t len = static_cast<uint32_t>(in.data.size());
        const int32_t status = delta_decode(e.stream.data(), static_cast<uint32_t>(e.stream.size()), dst.data(), &len,
                                            in.prefix_len, e.start_offset);
        if (status != 0 || len != out_expected) state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(dst.data());
    }
    if (memcmp(dst.data(), in.data.data(), in.data.size()) != 0) state.SkipWithError("wrong output");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * out_expected);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Encode, text, std::string("text"))->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Encode, random, std::string("random"))->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Encode, patch, std::string("patch"))->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Decode, text, std::string("text"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, random, std::string("random"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, patch, std::string("patch"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, patch16, std::string("patch16"))->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Decode, patch16, std::string("patch16"))->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (getenv("LZPATCH_BENCH_FILE") != nullptr) {
        benchmark::RegisterBenchmark("BM_Encode/file", BM_Encode, std::string("file"))
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
        benchmark::RegisterBenchmark("BM_Decode/file", BM_Decode, std::string("file"))->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
