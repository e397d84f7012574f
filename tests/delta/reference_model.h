// A plain model of the delta encoder for tests: the match finder written
// the direct way (byte-by-byte comparisons, std::vector tables), a
// brute-force longest-match oracle, and the encoder's parse on top of the
// model finder with its own bit packing. The product must produce exactly
// what this model produces; the model is slow and simple on purpose.
#pragma once
#if !defined(_WIN32)
#include <sys/mman.h>
#endif
#include <cstdlib>

#include <new>
#include <cstdint>
#include <vector>

#include "tests/support/files.h"

// A zero-filled array straight from mmap: pages never touched cost
// nothing (and no allocator clears or poisons them), so a model over a
// small input is cheap however large its tables are; the fuzz targets
// build one per input.
template <typename T>
struct ZeroedArray {
    T* p = nullptr;
    size_t n = 0;
    explicit ZeroedArray(size_t count) { assign(count, T{}); }
    ~ZeroedArray() { release(); }
    ZeroedArray(const ZeroedArray&) = delete;
    ZeroedArray& operator=(const ZeroedArray&) = delete;
    // `count` entries, every one `value`.
    void assign(size_t count, T value) {
        release();
#if defined(_WIN32)  // no mmap there: the C allocator's zeroed memory
        void* m = calloc(bytes(count), 1);
        if (m == nullptr) throw std::bad_alloc();
#else
        void* m = mmap(nullptr, bytes(count), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
#endif
        p = static_cast<T*>(m);
        n = count;
        if (value != T{})
            for (size_t i = 0; i < n; ++i) p[i] = value;
    }
    void release() {
#if defined(_WIN32)
        free(p);
#else
        if (p != nullptr) munmap(p, bytes(n));
#endif
        p = nullptr;
    }
    static size_t bytes(size_t count) { return (count != 0 ? count : 1) * sizeof(T); }
    T& operator[](size_t i) { return p[i]; }
    const T& operator[](size_t i) const { return p[i]; }
    T* begin() { return p; }
    T* end() { return p + n; }
    const T* begin() const { return p; }
    const T* end() const { return p + n; }
    bool operator==(const ZeroedArray& o) const {
        if (n != o.n) return false;
        for (size_t i = 0; i < n; ++i)
            if (p[i] != o.p[i]) return false;
        return true;
    }
};

struct ModelFinder {
    uint32_t n, f, ring_size;
    uint32_t chain_limit, stop_len;
    uint32_t found_len = 1, found_off = 0, found_pos = 0, avail = 0;
    int32_t cur_byte = 0;
    uint32_t fill_pos = 0, cur_pos = 0, drop_pos = 0, warmup_left = 0;
    const uint8_t* next;
    const uint8_t* end;
    const uint8_t* start;  // the first input byte
    unsigned resets = 0;
    ZeroedArray<uint8_t> ring;
    ZeroedArray<uint32_t> hash_head, hash_next, best_at, hash_count;
    ZeroedArray<uint32_t> pair_head;  // 1 + the newest position of each byte pair, 0 for none
    std::vector<uint32_t> counted;    // every key whose count changed from 0 since the set-up or reset

    ModelFinder(const uint8_t* in, size_t len, uint32_t window, uint32_t lookahead);
    // Puts a finder that has run to the end of its input (cur_byte -1)
    // into the state the constructor gives for these arguments, keeping
    // its two 2^24-entry key tables: building them anew takes nearly all
    // the time of a run over a small input (a fuzz target makes thousands
    // of runs). Only the counts that changed from 0 since the set-up or
    // the last reset (the keys in `counted`) are cleared. hash_head keeps
    // its old entries: a chain walk follows only as many entries as the
    // count says, so they are copied at most, never visited. Every 1024th
    // reset checks that all counts are 0 (abort otherwise).
    void reset(const uint8_t* in, size_t len, uint32_t window, uint32_t lookahead);
    // The whole state equal (the fuzz targets check reset against the
    // constructor with it).
    bool same_state(const ModelFinder& o) const;
    void find_best();
    void advance();
    void skip(uint32_t count);
    void drop_count(uint32_t key);  // one entry under `key` leaves
};

// The longest earlier occurrence of in[pos..] within `window` bytes back
// (distance 1..window, counting only positions >= 0), at most `avail`
// bytes long; the nearest among equally long ones. A match of 2 counts
// only from the nearest occurrence of the pair. Returns {len, off}, with
// len 1 when there is no match of 2 or more.
struct Match {
    uint32_t len, off;
};
Match brute_force_match(const uint8_t* in, size_t pos, uint32_t window, uint32_t avail);

// The stream's bit packing written out the plain way, with items by their
// parts: a length code as the stream carries it (bytes copied - 1, less one
// more beyond offset 1280).
struct ModelWriter {
    Bytes out;
    size_t slot = 0;
    int bits = 8;  // bits used in the flag byte at `slot`; 8: none open
    void bit(int b);
    void byte(uint8_t b) { out.push_back(b); }
    void prefix(uint32_t p);
    void gamma(uint32_t g);
    void literal(uint8_t b) {
        bit(1);
        byte(b);
    }
    void match_new(uint32_t off, uint32_t code);
    void match_last(uint32_t code);
    void length(uint32_t code);
    void end();
};

// The whole encoder over the model finder; status and stream as the
// product's delta_encode would give them.
struct ModelStream {
    int32_t status;
    Bytes stream;
    uint32_t start_offset;  // 0xFFFFFFFF when not written
};
ModelStream model_encode(const Bytes& in, uint32_t prefix_len);
// The same with the finder `mf` (one that has run to its end before), reset
// for the input (ModelFinder::reset) instead of a new one.
ModelStream model_encode(const Bytes& in, uint32_t prefix_len, ModelFinder* mf);
// The same parse with in[0, code_from) entered without a search and the
// first item at code_from, as delta_encode_behind makes it.
ModelStream model_encode_behind(const Bytes& in, uint32_t code_from);
// The window model_encode gives its finder for an input of `len` bytes.
uint32_t model_encode_window(size_t len);

// The items of a well-formed stream, in order, with the output position at
// which each begins (0 = the first byte behind the preloaded ones). Stops
// at the end marker; an empty result also for a malformed stream.
struct Item {
    uint64_t pos;
    bool match;
    uint32_t off;  // matches only
    uint32_t len;  // bytes produced
};
std::vector<Item> trace_items(const Bytes& stream);
