#include "tests/support/files.h"

#include <algorithm>
#include <csignal>
#if defined(_WIN32)
#include <process.h>
#endif
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#if defined(_WIN32)
// The process id keeps test programs that run at the same time apart, and the static counter keeps
// the objects within one process apart.
ScratchDir::ScratchDir() {
    // No mkdtemp: a fresh name under the temporary folder, created anew.
    static unsigned counter = 0;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::filesystem::path dir =
            base / ("lzpatch-test-" + std::to_string(_getpid()) + "-" + std::to_string(++counter));
        std::error_code ec;
        // create_directory returns false for a folder that already exists, so a name left by an
        // earlier run is passed over and not shared.
        if (std::filesystem::create_directory(dir, ec)) {
            path_ = dir.generic_string();
            return;
        }
    }
    throw std::runtime_error("cannot create a scratch folder");
}
#else
ScratchDir::ScratchDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/lzpatch-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own
    // terminating zero.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}
#endif

ScratchDir::~ScratchDir() {
    // With an error_code a failed removal is ignored; the other overload would throw from a
    // destructor and end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes random_bytes(size_t n, uint32_t seed) {
    Bytes out(n);
    // Xorshift never leaves zero, so seed 0 is replaced; otherwise the output would be all zeros.
    // Each byte depends only on the seed and its position, so a shorter result is a prefix of a
    // longer one.
    uint32_t x = seed ? seed : 0x9E3779B9u;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// `count` must not be zero. One random byte picks each word, so only the first 256 words can
// occur. The last word is cut to fit: for n = 5 and the single word "abc", two copies make 6 bytes
// and the resize leaves "abcab".
Bytes vocabulary_text(size_t n, uint32_t seed, const char* const* words, size_t count) {
    const Bytes r = random_bytes(n, seed);
    Bytes b;
    for (size_t i = 0; b.size() < n; ++i) {
        const std::string w = words[r[i % n] % count];
        b.insert(b.end(), w.begin(), w.end());
    }
    b.resize(n);
    return b;
}

#if !defined(_WIN32)
FileSizeLimit::FileSizeLimit(unsigned long bytes) {
    // The signal is ignored before the limit drops, since its default action would kill the
    // process. Both settings hold for the whole process, and child programs inherit them.
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("getrlimit failed");
    old_cur_ = limit.rlim_cur;
    // Only the soft limit changes. The hard limit stays, so the destructor can raise the soft one
    // again without privileges.
    limit.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
}

FileSizeLimit::~FileSizeLimit() {
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    // The limit goes back before the handler does, so no write can meet the low limit with the
    // signal active again.
    limit.rlim_cur = old_cur_;
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, old_handler_);
}
#endif
