#include "common/crc32.h"

#include "common/le.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define LZPATCH_CRC_CLMUL 1
#endif

namespace {

// kTable[0] is the standard byte table; kTable[k][i] is the CRC of byte i
// followed by k zero bytes, which lets the main loop fold 16 bytes at once.
struct CrcTables {
    uint32_t t[16][256];
};

constexpr CrcTables make_tables() {
    CrcTables tables{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        tables.t[0][i] = c;
    }
    for (int k = 1; k < 16; ++k)
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t prev = tables.t[k - 1][i];
            tables.t[k][i] = (prev >> 8) ^ tables.t[0][prev & 0xFF];
        }
    return tables;
}

constexpr CrcTables kTables = make_tables();
static_assert(kTables.t[0][1] == 0x77073096u, "CRC table entry 1");
static_assert(kTables.t[0][255] == 0x2D02EF8Du, "CRC table entry 255");

}  // namespace

uint32_t crc32_update_bytewise(const uint8_t* data, uint32_t len, uint32_t crc) {
    const auto& t0 = kTables.t[0];
    for (uint32_t i = 0; i < len; ++i) crc = (crc >> 8) ^ t0[(crc ^ data[i]) & 0xFF];
    return crc;
}

uint32_t crc32_update_tables(const uint8_t* data, uint32_t len, uint32_t crc) {
    const auto& t = kTables.t;
    while (len >= 16) {
        uint32_t a = le32(data) ^ crc;
        uint32_t b = le32(data + 4);
        uint32_t c = le32(data + 8);
        uint32_t d = le32(data + 12);
        crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
              t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
              t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
              t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
        data += 16;
        len -= 16;
    }
    return crc32_update_bytewise(data, len, crc);
}

#ifdef LZPATCH_CRC_CLMUL

bool crc32_clmul_available() {
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

namespace {

// Four 128-bit lanes are folded forward by 512 bits at a time, then into
// one lane, which is folded by 128 bits per 16 bytes, reduced to 64 bits and
// then, by Barrett reduction, to the 32-bit remainder. The constants are
// powers of x modulo the polynomial, in the bit-reflected domain: x^(512+32)
// and x^(512-32) for the four-lane fold, x^(128+32) and x^(128-32) for one
// lane, x^64 for the last fold; then the polynomial itself (with its x^32)
// and floor(x^64 / polynomial).
#define LZPATCH_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

LZPATCH_CLMUL_TARGET inline __m128i load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// x carried 128 bits (or 512, by k) forward and added to the next bits.
LZPATCH_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

LZPATCH_CLMUL_TARGET uint32_t clmul_blocks(const uint8_t* data, uint32_t len, uint32_t crc) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);

    __m128i x1 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(data + 16), x3 = load(data + 32), x4 = load(data + 48);
    data += 64;
    len -= 64;
    for (; len >= 64; data += 64, len -= 64) {
        x1 = fold(x1, k1k2, load(data));
        x2 = fold(x2, k1k2, load(data + 16));
        x3 = fold(x3, k1k2, load(data + 32));
        x4 = fold(x4, k1k2, load(data + 48));
    }
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    for (; len >= 16; data += 16, len -= 16) x1 = fold(x1, k3k4, load(data));

    // 128 bits to 64.
    __m128i x = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(_mm_and_si128(x, low32), k5, 0x00));
    // Barrett reduction to 32 bits.
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

}  // namespace

uint32_t crc32_update_clmul(const uint8_t* data, uint32_t len, uint32_t crc) {
    if (len >= 64) {
        const uint32_t blocks = len & ~15u;
        crc = clmul_blocks(data, blocks, crc);
        data += blocks;
        len -= blocks;
    }
    return crc32_update_tables(data, len, crc);
}

#else

bool crc32_clmul_available() {
    return false;
}

uint32_t crc32_update_clmul(const uint8_t* data, uint32_t len, uint32_t crc) {
    return crc32_update_tables(data, len, crc);
}

#endif

uint32_t crc32_update(const uint8_t* data, uint32_t len, uint32_t crc) {
    if (len >= 256 && crc32_clmul_available()) return crc32_update_clmul(data, len, crc);
    return crc32_update_tables(data, len, crc);
}
