// Making and applying patch sets of a generated tree: text files of 100 to
// 400 KB in 20 directories, 15 % of them edited in five lines. The tree's
// size is LZPATCH_BENCH_SET_MB (default 100); make runs on 1, 2 and 4
// threads (the set is the same each time).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "patch/patch_set_make.h"

namespace {

namespace fs = std::filesystem;

// Writes an old and a new directory tree under the temporary directory and times patch_set_make
// from one to the other. tree() keeps the single BenchTree in a static, so the runs for different
// thread counts share the same files, which the destructor removes at normal exit. A fixed
// generator seed repeats the contents from run to run, while the process id in the root keeps
// concurrent runs apart. bytes counts the old tree's text and feeds the loop's end test, the
// throughput and the label.
struct BenchTree {
    std::string root, old_dir, new_dir;
    uint64_t bytes = 0;
    BenchTree() {
        const char* mb = getenv("LZPATCH_BENCH_SET_MB");
        // Mebibytes to bytes: the default 100 becomes 104857600. Text that is no number parses as
        // 0, and then no file is made.
        const uint64_t target = (mb != nullptr ? strtoull(mb, nullptr, 10) : 100) << 20;
        root = (fs::temp_directory_path() / ("lzpatch-bench-set-" + std::to_string(getpid()))).string();
        old_dir = root + "/old";
        new_dir = root + "/new";
        std::mt19937 rng(5);
        std::vector<std::string> words;
        for (int i = 0; i < 3000; ++i) words.push_back("w" + std::to_string(i));
        for (int f = 0; bytes < target; ++f) {
            const std::string rel = "d" + std::to_string(f % 20) + "/f" + std::to_string(f) + ".txt";
            fs::create_directories(fs::path(old_dir + "/" + rel).parent_path());
            fs::create_directories(fs::path(new_dir + "/" + rel).parent_path());
            const size_t n = 100000 + rng() % 300000;
            std::vector<std::string> lines;
            size_t size = 0;
            while (size < n) {
                std::string line;
                for (unsigned w = 3 + rng() % 10; w > 0; --w) line += words[rng() % words.size()] + " ";
                // The extra 1 is the newline that write adds behind the line.
                size += line.size() + 1;
                lines.push_back(line);
            }
            // Captures lines by reference, so the second call writes the edited text.
            auto write = [&](const std::string& path) {
                std::ofstream out(path, std::ios::binary);
                for (const std::string& l : lines) out << l << '\n';
            };
            write(old_dir + "/" + rel);
            // The five draws may hit a line twice, so five is the upper limit of changed lines.
            if (rng() % 100 < 15)
                for (int k = 0; k < 5; ++k) lines[rng() % lines.size()].insert(0, "changed ");
            write(new_dir + "/" + rel);
            bytes += size;
        }
    }
    ~BenchTree() {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

BenchTree& tree() {
    static BenchTree t;
    return t;
}

void BM_SetMake(benchmark::State& state) {
    BenchTree& t = tree();
    SetMakeOptions options{};
    options.seed = 1;
    options.threads = static_cast<unsigned>(state.range(0));
    size_t set_size = 0;
    for (auto _ : state) {
        std::vector<uint8_t> set;
        if (patch_set_make(t.old_dir, t.new_dir, options, &set, nullptr) != SET_OK) state.SkipWithError("make failed");
        set_size = set.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes));
    state.SetLabel(std::to_string(t.bytes >> 20) + " MiB tree, set " + std::to_string(set_size) + " bytes");
}
// Wall time is what shows the gain from threads, since the main thread's CPU time leaves out the
// workers.
BENCHMARK(BM_SetMake)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
