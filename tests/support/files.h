// File helpers for tests: a private scratch directory per test and whole-file
// reads and writes.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A fresh empty directory, removed with its contents when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_file(const std::string& path, const Bytes& bytes);
Bytes read_file(const std::string& path);
bool file_exists(const std::string& path);
// The names in `dir` (hidden ones too), sorted: to see what a run left behind.
std::vector<std::string> names_in(const std::string& dir);

#if !defined(_WIN32)
// While it lives, no file can grow beyond `bytes` (writes past it fail with
// EFBIG instead of raising SIGXFSZ): a way to make a write fail part-way.
class FileSizeLimit {
public:
    explicit FileSizeLimit(unsigned long bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    unsigned long old_cur_;
    void (*old_handler_)(int);
};
#endif

// Deterministic pseudo-random bytes (xorshift), for test inputs.
Bytes random_bytes(size_t n, uint32_t seed);
// The parts one after the other.
Bytes joined(std::initializer_list<Bytes> parts);
Bytes bytes_of(const std::string& text);

// n bytes of text made of the `count` words, the i-th word picked by byte
// i of random_bytes(n, seed): matches of every length and distance.
Bytes vocabulary_text(size_t n, uint32_t seed, const char* const* words, size_t count);
template <size_t N>
Bytes vocabulary_text(size_t n, uint32_t seed, const char* const (&words)[N]) {
    return vocabulary_text(n, seed, words, N);
}

// Skips the current test in the sanitizer build (for inputs that are slow
// there, such as 16 MiB cases).
#if defined(LZPATCH_SANITIZED)
#define SKIP_IF_SANITIZED() GTEST_SKIP() << "slow under the sanitizers; runs in the optimised build"
#else
#define SKIP_IF_SANITIZED() \
    do {                    \
    } while (0)
#endif
