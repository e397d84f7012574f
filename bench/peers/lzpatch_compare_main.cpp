// lzpatch-compare: the engine of bench/compare (see bench/README.md).
//
//   lzpatch-compare inputs DIR [--quick] [--sample PROGRAM]
//       writes the benchmark pairs into DIR/<pair>/old and DIR/<pair>/new;
//       every run on the same machine writes the same bytes.
//   lzpatch-compare run DIR RUNS TOOL... [--files OLD NEW] [--same-as MAKE]
//       for every pair in DIR (or only the given pair), makes and applies a
//       patch with each TOOL, checks the output against the new file, and
//       prints one table. A TOOL is NAME=MAKE_COMMAND|APPLY_COMMAND with
//       the placeholders {old} {new} {patch} {out}. With --same-as, the
//       first tool's patch is made again with that lzpatch-make and both
//       patches are compared byte for byte.
//
// Wall times are medians over RUNS runs (process start included); peak
// memory is the largest resident size of any run (from wait4).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Writes pairs of old and new files, or runs external patch tools on such pairs and prints a
// Markdown table. For every pair and tool, measure() fills in the command templates and run_median
// repeats run_once. That one starts this same program again in "measure" mode, where run_here
// forks, times and reaps the tool, and three numbers come back through a pipe. Generated data
// comes from Random with fixed seeds; its state must be nonzero, because xorshift maps zero to
// itself.
struct Random {
    uint64_t x;
    uint32_t next() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return static_cast<uint32_t>(x >> 16);
    }
    // A bound of 0 returns 0 without advancing the state, so callers may pass the size of an empty
    // buffer.
    uint32_t below(uint32_t n) { return n == 0 ? 0 : next() % n; }
};

// A file that can't be opened reads as an empty vector, with no error reported.
Bytes read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool write_bytes(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(f);
}

Bytes random_bytes(size_t n, uint64_t seed) {
    // The multiplier spreads small seeds over the 64-bit state, and the added 1 keeps seed 0 from
    // giving a zero state.
    Random r{seed * 0x9E3779B97F4A7C15ull + 1};
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(r.next());
    return b;
}

// Lines of words and numbers: logs, tables, resources.
Bytes text_like(size_t n, uint64_t seed) {
    static const char* const words[] = {
        "alpha", "beta",  "gamma",  "delta", "value", "index",  "table",  "record", "level", "sprite",
        "sound", "mesh",  "name",   "score", "player", "update", "return", "static", "const", "struct",
        "while", "break", "switch", "case",  "default", "float", "double", "int",   "char",  "void",
    };
    Random r{seed * 0x9E3779B97F4A7C15ull + 7};
    std::string s;
    s.reserve(n + 64);
    while (s.size() < n) {
        const uint32_t count = 3 + r.below(9);
        for (uint32_t i = 0; i < count; ++i) {
            // The bound must equal the number of entries in words.
            s += words[r.below(30)];
            // About one word in five becomes an assignment such as "score = 4711; ", which breaks
            // up the repeats of the small vocabulary.
            s += r.below(5) == 0 ? " = " + std::to_string(r.below(100000)) + "; " : " ";
        }
        s += '\n';
    }
    // Cuts to exactly n bytes, possibly in the middle of a line.
    s.resize(n);
    return Bytes(s.begin(), s.end());
}

// `count` edits spread over `in`: inserts of new bytes, deletes, and moves
// of a block to another place.
Bytes edited(const Bytes& in, uint32_t count, uint64_t seed, bool moves) {
    Random r{seed * 0x9E3779B97F4A7C15ull + 3};
    Bytes out = in;
    for (uint32_t i = 0; i < count; ++i) {
        // Without moves the draw is 0 or 1, so the block move below is unreachable.
        const uint32_t kind = r.below(moves ? 3 : 2);
        // Positions refer to the data as earlier edits left it, so edits can overlap. If out has
        // become empty, at is 0 and the lengths below clamp to 0.
        const size_t at = r.below(static_cast<uint32_t>(out.size()));
        if (kind == 0) {
            // Adding i to the seed gives every insert its own bytes, so inserts don't repeat one
            // another.
            const Bytes add = random_bytes(1 + r.below(200), seed + i);
            out.insert(out.begin() + static_cast<ptrdiff_t>(at), add.begin(), add.end());
        } else if (kind == 1) {
            const size_t len = std::min<size_t>(1 + r.below(200), out.size() - at);
            out.erase(out.begin() + static_cast<ptrdiff_t>(at), out.begin() + static_cast<ptrdiff_t>(at + len));
        } else {
            // Blocks of 100 to 20099 bytes, shortened where the data ends first.
            const size_t len = std::min<size_t>(100 + r.below(20000), out.size() - at);
            Bytes block(out.begin() + static_cast<ptrdiff_t>(at), out.begin() + static_cast<ptrdiff_t>(at + len));
            out.erase(out.begin() + static_cast<ptrdiff_t>(at), out.begin() + static_cast<ptrdiff_t>(at + len));
            // Drawn after the erase, so the target lies within the shortened data.
            const size_t to = r.below(static_cast<uint32_t>(out.size()));
            out.insert(out.begin() + static_cast<ptrdiff_t>(to), block.begin(), block.end());
        }
    }
    return out;
}

// A rebuilt binary: code grown and shrunk in places, and addresses behind
// them changed (every 4-byte word here and there gets a small delta).
Bytes rebuilt(const Bytes& in, uint64_t seed) {
    Bytes out = edited(in, 60, seed, false);
    Random r{seed + 11};
    // Written as i + 4 <= size because size - 4 would wrap around for fewer than 4 bytes.
    for (size_t i = 0; i + 4 <= out.size(); i += 4) {
        if (r.below(200) != 0) continue;
        uint32_t w;
        // Going through memcpy avoids alignment and aliasing trouble with a byte buffer.
        memcpy(&w, &out[i], 4);
        // Adds a multiple of 16 from 16 to 1024; overflow wraps, as the word is unsigned.
        w += 16 * (1 + r.below(64));
        memcpy(&out[i], &w, 4);
    }
    return out;
}

// Two shared libraries that every Debian machine has, one behind the other.
Bytes system_library(size_t want) {
    const char* const candidates[] = {
        "/usr/lib/x86_64-linux-gnu/libstdc++.so.6", "/lib/x86_64-linux-gnu/libc.so.6",
        "/usr/lib/aarch64-linux-gnu/libstdc++.so.6", "/lib/aarch64-linux-gnu/libc.so.6",
        "/usr/lib/x86_64-linux-gnu/libcrypto.so.3",  "/usr/lib/x86_64-linux-gnu/libm.so.6",
    };
    Bytes out;
    for (const char* c : candidates) {
        if (out.size() >= want) break;
        std::error_code ec;
        // The error_code form turns a missing path into false instead of an exception, so the list
        // can name libraries of several architectures.
        if (!fs::is_regular_file(c, ec)) continue;
        const Bytes b = read_bytes(fs::canonical(c, ec).string());
        out.insert(out.end(), b.begin(), b.end());
    }
    if (out.size() < want) {  // generated stand-in: a few kinds of records
        const Bytes t = text_like(want, 77);
        const Bytes r = random_bytes(want, 78);
        // Fills from where the libraries ended, in steps of 64 bytes. The source changes with the
        // 4096-byte band of i: bands 0, 3, 6 and so on are random, the two between them text.
        for (size_t i = out.size(); i < want; i += 64) {
            const Bytes& src = (i / 4096) % 3 == 0 ? r : t;
            // The upper bound is clamped to want because both sources are exactly that long.
            out.insert(out.end(), src.begin() + static_cast<ptrdiff_t>(i), src.begin() + static_cast<ptrdiff_t>(std::min(want, i + 64)));
        }
    }
    out.resize(want);
    return out;
}

// A tar-like archive (512-byte headers, padded contents) of the C headers
// under /usr/include, in name order, up to `want` bytes: files whose index
// falls in `skip` are left out, every 23rd one gets a line more in `edit`.
Bytes header_archive(const std::vector<std::string>& files, size_t want, uint32_t skip, bool edit) {
    Bytes out;
    for (size_t i = 0; i < files.size() && out.size() < want; ++i) {
        // The two archives are made with skip 5 and 11, so file 5 is missing from the old one and
        // file 11 from the new one. The pair thus has whole files added and removed.
        if (i % 17 == skip) continue;
        Bytes body = read_bytes(files[i]);
        if (edit && i % 23 == 0) {
            const std::string line = "#define LZPATCH_BENCH_EDIT_" + std::to_string(i) + " 1\n";
            body.insert(body.begin() + static_cast<ptrdiff_t>(body.size() / 2), line.begin(), line.end());
        }
        Bytes header(512, 0);
        // At most 99 characters, so the 100-byte name field of a tar header keeps a closing zero
        // byte.
        const std::string name = files[i].substr(0, 99);
        memcpy(header.data(), name.data(), name.size());
        // The tar size field: 11 octal digits and a zero byte fill its 12 bytes. A body of 1000
        // bytes gives 00000001750.
        snprintf(reinterpret_cast<char*>(header.data()) + 124, 12, "%011zo", body.size());
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), body.begin(), body.end());
        // Pads to the next multiple of 512: header plus 1000 bytes make 1512, and (1512 + 511) /
        // 512 * 512 is 1536.
        out.resize((out.size() + 511) / 512 * 512, 0);
    }
    // Taking the smaller size cuts a long archive, perhaps inside an entry, but doesn't pad a
    // short one.
    out.resize(std::min(out.size(), want));
    return out;
}

bool put_pair(const fs::path& dir, const std::string& name, const Bytes& old_b, const Bytes& new_b) {
    fs::create_directories(dir / name);
    return write_bytes((dir / name / "old").string(), old_b) && write_bytes((dir / name / "new").string(), new_b);
}

int make_inputs(const fs::path& dir, bool quick, const std::string& sample) {
    // Quick mode divides sizes and most edit counts by 8, which keeps the density of edits: 400
    // edits in 4 MiB become 50 in 512 KiB.
    const size_t scale = quick ? 8 : 1;
    const size_t mib = (size_t{1} << 20) / scale;
    bool ok = true;

    const Bytes lib = system_library(4700000 / scale);
    // &= evaluates its right side even after a failure, so the remaining pairs are still written
    // and the exit code tells of the failure.
    ok &= put_pair(dir, "library-rebuild", lib, rebuilt(lib, 1));

    std::vector<std::string> headers;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator("/usr/include", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec) && it->path().extension() == ".h") headers.push_back(it->path().string());
    }
    // Directory order is unspecified, and the index of a file decides whether header_archive skips
    // or edits it. Sorting makes both archives agree on the indexes and repeat between runs.
    std::sort(headers.begin(), headers.end());
    ok &= put_pair(dir, "header-tars", header_archive(headers, 6200000 / scale, 5, false),
                   header_archive(headers, 6200000 / scale, 11, true));

    const Bytes base4 = text_like(4 * mib, 2);
    ok &= put_pair(dir, "edits-400", base4, edited(base4, 400 / static_cast<uint32_t>(scale), 4, true));
    ok &= put_pair(dir, "random-unrelated", random_bytes(2 * mib, 5), random_bytes(2 * mib, 6));
    const Bytes same = random_bytes(mib, 7);
    ok &= put_pair(dir, "identical", same, same);
    const Bytes big = text_like(8283750 / scale, 8);
    ok &= put_pair(dir, "near-limit", big, edited(big, 200 / static_cast<uint32_t>(scale), 9, true));
    Bytes scattered = system_library(4 * mib);
    const Bytes scatter_old = scattered;
    Random r{10};
    // The mask lies between 1 and 255, so a hit does change its byte. Positions may repeat, which
    // makes 1% the upper limit.
    for (size_t i = 0; i < scattered.size() / 100; ++i) scattered[r.below(static_cast<uint32_t>(scattered.size()))] ^= 1 + r.below(255);
    ok &= put_pair(dir, "scattered-1pct", scatter_old, scattered);
    const Bytes text10 = text_like(10240, 12);
    ok &= put_pair(dir, "text-10k", text10, edited(text10, 6, 13, false));

    if (!sample.empty()) {  // packages packed by our own packer
        const fs::path tmp = dir / "sample-tmp";
        fs::create_directories(tmp);
        // The program gets a directory and a size in bytes, and is expected to leave old.pkg and
        // new.pkg there.
        const std::string cmd = sample + " " + tmp.string() + " " + std::to_string(6 * mib) + " >/dev/null";
        if (system(cmd.c_str()) != 0) return 1;
        ok &= put_pair(dir, "packages", read_bytes((tmp / "old.pkg").string()), read_bytes((tmp / "new.pkg").string()));
        fs::remove_all(tmp);
    }
    return ok ? 0 : 1;
}

// ---- running the tools ------------------------------------------------------

struct Run {
    double ms = 0;
    long max_kb = 0;
    int status = 0;
};

// Splits at spaces alone and drops empty words. Quotes have no meaning, so a path put in for a
// placeholder must hold no space.
std::vector<std::string> split_words(const std::string& s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string fill(std::string s, const std::string& key, const std::string& value) {
    // The search starts from the front after each replacement, so value must not contain key, or
    // the loop would keep finding it.
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    return s;
}

// Runs the command in `cwd` with its output thrown away, timed from fork
// to exit. Called in a fresh small process (the "measure" mode), so that
// the child's peak resident size is the command's, not a copy of ours.
Run run_here(const std::vector<std::string>& argv, const std::string& cwd) {
    Run r;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // The child leaves with _exit, which skips the exit handlers and stdio buffers inherited
        // from the parent. The change of directory lets files with relative names land in the
        // tool's own work directory.
        if (chdir(cwd.c_str()) != 0) _exit(127);
        FILE* null = fopen("/dev/null", "w");
        if (null != nullptr) {
            // Standard output is the pipe to run_once at this point, so the tool's own text would
            // otherwise mix with the three numbers.
            dup2(fileno(null), 1);
            dup2(fileno(null), 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached if execvp fails; 127 is the shell's code for a command not found.
        _exit(127);
    }
    int status = 0;
    struct rusage use {};
    // Unlike waitpid, wait4 also hands back the resource usage of this child, whose ru_maxrss is
    // in KiB on Linux.
    wait4(pid, &status, 0, &use);
    r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    r.max_kb = use.ru_maxrss;
    // Death by a signal becomes 128 plus its number, as shells do: signal 9 gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// run_here in a fresh "lzpatch-compare measure" process.
Run run_once(const std::vector<std::string>& argv, const std::string& cwd) {
    Run r;
    // Stands unless a full result line arrives, so a failed pipe also counts as a failed run.
    r.status = 127;
    int fds[2];
    if (pipe(fds) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        std::vector<std::string> all = {"lzpatch-compare", "measure", cwd};
        all.insert(all.end(), argv.begin(), argv.end());
        std::vector<char*> args;
        for (const auto& a : all) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // Runs the very executable that is running now, wherever it was started from; the first
        // argument is just a label.
        execv("/proc/self/exe", args.data());
        _exit(127);
    }
    // The parent must close its write end, or the read loop below would wait for an end of file
    // that can't come.
    close(fds[1]);
    std::string text;
    char buf[256];
    // Reads to the end before waiting, so the child can't block on a full pipe while the parent
    // waits for it.
    for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // An exec failure leaves the text empty, the scan then doesn't yield 3 fields, and the run is
    // reported as 127.
    if (sscanf(text.c_str(), "%lf %ld %d", &r.ms, &r.max_kb, &r.status) != 3) r.status = 127;
    return r;
}

// The median of `runs` runs; `product` (if any) is removed before each.
Run run_median(const std::vector<std::string>& argv, const std::string& cwd, int runs, const std::string& product) {
    std::vector<double> ms;
    Run out;
    for (int i = 0; i < runs; ++i) {
        std::error_code ec;
        // Without this, a file left by an earlier run could pass for the product of a tool that
        // wrote nothing.
        if (!product.empty()) fs::remove(product, ec);
        const Run r = run_once(argv, cwd);
        // The first failing run ends the series, and its status goes to the caller in place of a
        // median.
        if (r.status != 0) return r;
        ms.push_back(r.ms);
        out.max_kb = std::max(out.max_kb, r.max_kb);
    }
    std::sort(ms.begin(), ms.end());
    // With an even count this takes the upper of the middle two: for 4 runs, the third fastest.
    // The index needs at least one run, which main checks.
    out.ms = ms[ms.size() / 2];
    return out;
}

struct Tool {
    std::string name, make, apply;
};

struct Result {
    bool ok = false;
    std::string why;
    uint64_t patch_bytes = 0;
    Run make, apply;
};

Result measure(const Tool& t, const std::string& old_path, const std::string& new_path, const fs::path& work, int runs) {
    Result res;
    // The directory is named after the tool, so tools need distinct names to keep their patches
    // apart.
    const fs::path dir = work / t.name;
    fs::create_directories(dir);
    const std::string patch = (dir / "patch").string(), out = (dir / "out").string();
    auto expand = [&](const std::string& cmd) {
        std::string s = fill(fill(fill(fill(cmd, "{old}", old_path), "{new}", new_path), "{patch}", patch), "{out}", out);
        return split_words(s);
    };
    // Leaves the patch of the last run in place; the apply runs read it, and so does the --same-as
    // check in run_all.
    res.make = run_median(expand(t.make), dir.string(), runs, patch);
    if (res.make.status != 0) {
        res.why = "make failed (" + std::to_string(res.make.status) + ")";
        return res;
    }
    std::error_code ec;
    res.patch_bytes = fs::file_size(patch, ec);
    res.apply = run_median(expand(t.apply), dir.string(), runs, out);
    if (res.apply.status != 0) {
        res.why = "apply failed (" + std::to_string(res.apply.status) + ")";
        return res;
    }
    // Both files are read outside the timed runs, so the check doesn't affect the figures. It
    // covers the output of the last apply run.
    if (read_bytes(out) != read_bytes(new_path)) {
        res.why = "output differs from the new file";
        return res;
    }
    res.ok = true;
    // Drops the output, which is no longer needed, but keeps the patch for run_all.
    fs::remove(out, ec);
    return res;
}

std::string mib(long kb) {
    char b[32];
    snprintf(b, sizeof b, "%.1f", kb / 1024.0);
    return b;
}

std::string ratio(double a, double b) {
    // Guards the division: a zero time or size in the second operand prints a dash. Otherwise 3
    // against 2 prints 1.50x.
    if (b <= 0) return "-";
    char s[32];
    snprintf(s, sizeof s, "%.2fx", a / b);
    return s;
}

int run_all(const fs::path& dir, int runs, const std::vector<Tool>& tools, const std::vector<std::string>& files,
            const std::string& same_as) {
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> pairs;
    if (!files.empty()) {
        // Paths are made absolute because the tools run in another directory. With --files, DIR
        // isn't read.
        pairs.push_back({"--files", {fs::absolute(files[0]).string(), fs::absolute(files[1]).string()}});
    } else {
        std::vector<fs::path> names;
        for (const auto& e : fs::directory_iterator(dir)) {
            // Entries without an "old" file are passed over.
            if (fs::exists(e.path() / "old")) names.push_back(e.path());
        }
        const char* const order[] = {"library-rebuild", "header-tars", "edits-400",      "random-unrelated", "identical",
                                     "near-limit",      "scattered-1pct", "text-10k",   "packages"};
        auto rank = [&](const fs::path& p) {
            for (size_t i = 0; i < sizeof order / sizeof order[0]; ++i)
                if (p.filename() == order[i]) return i;
            // Unknown names rank behind the listed ones and are then sorted by path.
            return sizeof order / sizeof order[0];
        };
        std::sort(names.begin(), names.end(), [&](const fs::path& a, const fs::path& b) {
            return rank(a) != rank(b) ? rank(a) < rank(b) : a < b;
        });
        for (const auto& p : names) {
            pairs.push_back({p.filename().string(), {fs::absolute(p / "old").string(), fs::absolute(p / "new").string()}});
        }
    }

    printf("| pair | old / new bytes | tool | patch bytes | make ms | apply ms | make MiB | apply MiB |\n");
    printf("|---|---|---|---:|---:|---:|---:|---:|\n");
    int failures = 0;
    std::vector<std::string> identity;
    for (const auto& [name, paths] : pairs) {
        const fs::path work = fs::temp_directory_path() / ("lzpatch-compare-" + std::to_string(getpid())) / name;
        std::error_code ec;
        const std::string sizes =
            std::to_string(fs::file_size(paths.first, ec)) + " / " + std::to_string(fs::file_size(paths.second, ec));
        std::vector<Result> results;
        for (const Tool& t : tools) {
            // Results stay parallel to tools, failures included, so the loops below can use one
            // index for both.
            results.push_back(measure(t, paths.first, paths.second, work, runs));
            const Result& r = results.back();
            if (!r.ok) {
                ++failures;
                printf("| %s | %s | %s | %s | | | | |\n", name.c_str(), sizes.c_str(), t.name.c_str(), r.why.c_str());
            } else {
                printf("| %s | %s | %s | %llu | %.0f | %.1f | %s | %s |\n", name.c_str(), sizes.c_str(), t.name.c_str(),
                       static_cast<unsigned long long>(r.patch_bytes), r.make.ms, r.apply.ms, mib(r.make.max_kb).c_str(),
                       mib(r.apply.max_kb).c_str());
            }
            // Shows each row as soon as it is measured, even when the output goes to a file.
            fflush(stdout);
        }
        // Ratios of every lzpatch tool to every peer, and of every other
        // lzpatch tool (the best encoder) to the first.
        for (size_t a = 0; a < tools.size(); ++a) {
            // rfind from position 0 tests whether the name starts with "lzpatch".
            if (tools[a].name.rfind("lzpatch", 0) != 0 || !results[a].ok) continue;
            for (size_t b = 0; b < tools.size(); ++b) {
                const bool peer = tools[b].name.rfind("lzpatch", 0) != 0;
                // For the tools lzpatch, lzpatch-best and other, this prints lzpatch / other,
                // lzpatch-best / lzpatch and lzpatch-best / other. A failed tool has no figures
                // and is left out.
                if (!(peer || (b == 0 && a != 0)) || !results[b].ok) continue;
                const Result &x = results[a], &y = results[b];
                printf("| %s | | %s / %s | %s | %s | %s | %s | %s |\n", name.c_str(), tools[a].name.c_str(),
                       tools[b].name.c_str(), ratio(double(x.patch_bytes), double(y.patch_bytes)).c_str(),
                       ratio(x.make.ms, y.make.ms).c_str(), ratio(x.apply.ms, y.apply.ms).c_str(),
                       ratio(double(x.make.max_kb), double(y.make.max_kb)).c_str(),
                       ratio(double(x.apply.max_kb), double(y.apply.max_kb)).c_str());
            }
        }
        // Needs the first tool's patch on disk, so it is skipped when that tool failed.
        if (!same_as.empty() && results[0].ok) {
            const fs::path other = work / "same-as";
            fs::create_directories(other);
            const Tool again{"same-as", fill(tools[0].make, split_words(tools[0].make)[0], same_as), ""};
            // A directory of its own keeps the second patch from overwriting the first, which it
            // is compared with.
            const std::string patch = (other / "patch").string();
            std::string cmd = fill(fill(fill(again.make, "{old}", paths.first), "{new}", paths.second), "{patch}", patch);
            const Run r = run_once(split_words(cmd), other.string());
            const bool same = r.status == 0 && read_bytes(patch) == read_bytes((work / tools[0].name / "patch").string());
            identity.push_back(name + ": " + (same ? "identical" : "DIFFERENT"));
            failures += same ? 0 : 1;
        }
        // Removes the whole per-process directory, patches included, so it has to come after the
        // comparison above.
        fs::remove_all(work.parent_path(), ec);
    }
    if (!identity.empty()) {
        printf("\n%s patches against %s:\n", tools[0].name.c_str(), same_as.c_str());
        for (const auto& s : identity) printf("  %s\n", s.c_str());
    }
    return failures == 0 ? 0 : 1;
}

int usage() {
    fprintf(stderr,
            "usage: lzpatch-compare inputs DIR [--quick] [--sample PROGRAM]\n"
            "       lzpatch-compare run DIR RUNS NAME=MAKE|APPLY... [--files OLD NEW] [--same-as MAKE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string mode = argv[1];
    const fs::path dir = argv[2];
    // The internal mode used by run_once: DIR is the directory to run in, and the rest is the
    // command.
    if (mode == "measure" && argc >= 4) {
        const Run r = run_here(std::vector<std::string>(argv + 3, argv + argc), dir.string());
        // run_once scans this line, so the order and types of the fields must match its format
        // there.
        printf("%.3f %ld %d\n", r.ms, r.max_kb, r.status);
        return 0;
    }
    if (mode == "inputs") {
        bool quick = false;
        std::string sample;
        for (int i = 3; i < argc; ++i) {
            if (strcmp(argv[i], "--quick") == 0) {
                quick = true;
            } else if (strcmp(argv[i], "--sample") == 0 && i + 1 < argc) {
                sample = argv[++i];
            } else {
                return usage();
            }
        }
        fs::create_directories(dir);
        return make_inputs(dir, quick, sample);
    }
    if (mode != "run" || argc < 5) return usage();
    // atoi gives 0 for text that is no number, which the check for runs < 1 below turns away.
    const int runs = atoi(argv[3]);
    std::vector<Tool> tools;
    std::vector<std::string> files;
    std::string same_as;
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--files" && i + 2 < argc) {
            files = {argv[i + 1], argv[i + 2]};
            i += 2;
        } else if (a == "--same-as" && i + 1 < argc) {
            same_as = argv[++i];
        } else {
            // The first "=" ends the name and the first "|" ends the make command. For "a=mk x=1
            // {old}|ap {patch}" the name is a and the make command is "mk x=1 {old}". A later "="
            // or "|" belongs to a command.
            const size_t eq = a.find('='), bar = a.find('|');
            if (eq == std::string::npos || bar == std::string::npos || bar < eq) return usage();
            tools.push_back({a.substr(0, eq), a.substr(eq + 1, bar - eq - 1), a.substr(bar + 1)});
        }
    }
    if (runs < 1 || tools.empty()) return usage();
    return run_all(dir, runs, tools, files, same_as);
}
