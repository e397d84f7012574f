#include "common/crc32.h"

#include "common/le.h"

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

uint32_t crc32_update(const uint8_t* data, uint32_t len, uint32_t crc) {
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
