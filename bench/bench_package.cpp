// Package transcoding throughput: unpack and pack of a package of about
// 4 MiB of mixed items (text, fixed-size records, COFF-like binary with
// zero runs, random bytes), MB/s of unpacked image.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/byte_stream.h"
#include "package/package_format.h"
#include "package/package_status.h"
#include "package/transcoder.h"

namespace {

// Builds an unpacked package image in memory, then times package_pack on it and package_transcode
// on its packed form. One random state runs from make_image through item_content, so a changed
// draw in one item shifts the contents and sizes of the later ones. make_image reserves the header
// and item table first, appends the contents while filling in table entries, and writes the header
// last, when the total size is known. BM_Unpack packs once before its timed loop, and both
// benchmarks count bytes of the unpacked image.
uint32_t next(uint32_t* x) {
    *x ^= *x << 13;
    *x ^= *x >> 17;
    *x ^= *x << 5;
    return *x;
}

// Appends pieces of the chosen kind until n is reached, then cuts the overshoot. The caller's
// random state moves on by a number of draws that depends on kind and n.
std::vector<uint8_t> item_content(int kind, size_t n, uint32_t* x) {
    static const char* words[] = {"package ", "item ", "the ", "stream ", "flag ", "word ", "of ",
                                  "and ", "block ", "window ", "match\n", "header ", "table "};
    std::vector<uint8_t> b;
    while (b.size() < n) {
        switch (kind) {
            case 0: {  // text
                // The modulus must equal the number of entries in words.
                const char* w = words[next(x) % 13];
                b.insert(b.end(), w, w + strlen(w));
                break;
            }
            case 1: {  // 34-byte records: a counter, a few small fields, padding
                uint8_t r[34] = {};
                uint32_t v = static_cast<uint32_t>(b.size() / 34);
                memcpy(r, &v, 4);
                r[8] = static_cast<uint8_t>(next(x) & 7);
                r[16] = 0xFF;
                r[17] = 0xFF;
                b.insert(b.end(), r, r + 34);
                break;
            }
            case 2: {  // code-like: short random stretches between zero runs
                for (uint32_t k = next(x) % 24; k > 0; --k) b.push_back(static_cast<uint8_t>(next(x)));
                b.insert(b.end(), next(x) % 12, 0);
                break;
            }
            default: b.push_back(static_cast<uint8_t>(next(x)));  // random
        }
    }
    b.resize(n);
    return b;
}

// An unpacked image of 40 items, about 4 MiB: mostly text, records and
// code-like items, one in eight random.
std::vector<uint8_t> make_image() {
    // Repeated over 40 items this gives 15 text, 10 record, 10 code-like and 5 random ones.
    static const int kinds[8] = {0, 1, 2, 3, 0, 1, 2, 0};
    uint32_t x = 88172645u;
    std::vector<std::vector<uint8_t>> items;
    // Sizes run from 20000 to 189999 bytes, about 105000 on average.
    for (int k = 0; k < 40; ++k) items.push_back(item_content(kinds[k % 8], 20000 + (next(&x) % 170000), &x));
    uint32_t n = static_cast<uint32_t>(items.size());
    // Header and table are zero-filled up front, so the first item's content starts right behind
    // the last table entry.
    std::vector<uint8_t> image(PACKAGE_HEADER_SIZE + n * PACKAGE_ITEM_SIZE);
    PackageHeader h;
    package_header_from_bytes(&h, image.data());
    memcpy(h.magic, package_magic, 4);
    for (uint32_t k = 0; k < n; ++k) {
        PackageItem d;
        memset(&d, 0, sizeof d);
        d.category = static_cast<uint16_t>(k % 3);
        // Taken before the append below, so it is the position where this item's bytes will start.
        d.offset = static_cast<uint32_t>(image.size());
        // Equal sizes, because the content goes into the image as it is, uncompressed.
        d.stored_size = d.unpacked_size = static_cast<uint32_t>(items[k].size());
        d.hash = item_hash(items[k].data(), d.stored_size);
        // image.data() is fetched anew for every item because the insert below may move the
        // buffer.
        package_item_to_bytes(&d, image.data() + PACKAGE_HEADER_SIZE + k * PACKAGE_ITEM_SIZE);
        image.insert(image.end(), items[k].begin(), items[k].end());
    }
    h.table_offset = PACKAGE_HEADER_SIZE;
    h.item_count = n;
    h.total_size = static_cast<uint32_t>(image.size());
    // Comes after the last field is set and before the header is written over the zeros at the
    // front.
    package_header_seal(&h);
    package_header_to_bytes(&h, image.data());
    return image;
}

void BM_Pack(benchmark::State& state) {
    auto image = make_image();
    size_t packed_size = 0;
    for (auto _ : state) {
        ByteStream out;
        if (package_pack(image.data(), static_cast<uint32_t>(image.size()), &out) != PKG_OK) {
            state.SkipWithError("pack failed");
            break;
        }
        packed_size = out.size;
        bs_free(&out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.size()));
    state.counters["image_bytes"] = static_cast<double>(image.size());
    state.counters["packed_bytes"] = static_cast<double>(packed_size);
}

void BM_Unpack(benchmark::State& state) {
    auto image = make_image();
    ByteStream packed;
    package_pack(image.data(), static_cast<uint32_t>(image.size()), &packed);
    // Passes read through this copy; bs_free at the end is called on packed alone.
    ByteStream in = packed;
    for (auto _ : state) {
        ByteStream out;
        bs_init(&out);
        if (package_transcode(in, &out, 0) != PKG_OK) {
            state.SkipWithError("unpack failed");
            break;
        }
        benchmark::DoNotOptimize(out.data);
        bs_free(&out);
    }
    bs_free(&packed);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.size()));
}

}  // namespace

BENCHMARK(BM_Pack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unpack)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
