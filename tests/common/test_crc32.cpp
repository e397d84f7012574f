#include <gtest/gtest.h>

#include "common/crc32.h"
#include "tests/support/files.h"

TEST(Crc32, KnownValues) {
    const Bytes digits = bytes_of("123456789");
    EXPECT_EQ(crc32_of(digits.data(), 9), 0xCBF43926u);
    EXPECT_EQ(crc32_of(nullptr, 0), 0u);
    EXPECT_EQ(crc32_update(nullptr, 0, 0x12345678u), 0x12345678u);
    // The bytes 00..FF and a long run of zeros, checked against values from
    // the standard form.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(crc32_of(all.data(), 256), 0x29058C73u);
    Bytes zeros(4096, 0);
    EXPECT_EQ(crc32_of(zeros.data(), 4096), 0xC71C0011u);
}

TEST(Crc32, FastFormEqualsBytewiseAtEveryLengthAndAlignment) {
    const Bytes data = random_bytes(4096 + 64, 7);
    for (uint32_t start = 0; start < 17; ++start)
        for (uint32_t len = 0; len < 300; ++len)
            ASSERT_EQ(crc32_update(data.data() + start, len, 0xFFFFFFFFu),
                      crc32_update_bytewise(data.data() + start, len, 0xFFFFFFFFu))
                << "start " << start << " len " << len;
    EXPECT_EQ(crc32_update(data.data(), 4096, 0xA5A5A5A5u),
              crc32_update_bytewise(data.data(), 4096, 0xA5A5A5A5u));
}

TEST(Crc32, ChainedUpdatesEqualOneCall) {
    const Bytes data = random_bytes(1000, 3);
    uint32_t crc = crc32_update(data.data(), 333, 0xFFFFFFFFu);
    crc = crc32_update(data.data() + 333, 667, crc);
    EXPECT_EQ(crc, crc32_update(data.data(), 1000, 0xFFFFFFFFu));
}

// The carry-less multiply form (where the processor has it) and the table
// form against the bytewise reference: every length up to 1100 (the fold
// paths of 64 and 16 bytes and their tails), every alignment in 16, and
// large regions with running values other than the start value.
TEST(Crc32, EveryFormEqualsBytewise) {
    const Bytes data = random_bytes((1 << 20) + 64, 11);
    const bool clmul = crc32_clmul_available();
    for (uint32_t start = 0; start < 16; ++start)
        for (uint32_t len = 0; len < 1100; ++len) {
            const uint32_t expect = crc32_update_bytewise(data.data() + start, len, 0xFFFFFFFFu);
            ASSERT_EQ(crc32_update_tables(data.data() + start, len, 0xFFFFFFFFu), expect) << start << " " << len;
            if (clmul) {
                ASSERT_EQ(crc32_update_clmul(data.data() + start, len, 0xFFFFFFFFu), expect) << start << " " << len;
            }
        }
    for (const uint32_t seed : {0u, 0xFFFFFFFFu, 0x12345678u})
        for (const uint32_t len : {1u << 20, (1u << 20) - 1, 65536u + 48}) {
            const uint32_t expect = crc32_update_bytewise(data.data() + 3, len, seed);
            EXPECT_EQ(crc32_update(data.data() + 3, len, seed), expect) << len;
            EXPECT_EQ(crc32_update_tables(data.data() + 3, len, seed), expect) << len;
            if (clmul) {
                EXPECT_EQ(crc32_update_clmul(data.data() + 3, len, seed), expect) << len;
            }
        }
    // Zeros and all-ones, where a wrong constant shows at once.
    for (const uint8_t fill : {uint8_t{0}, uint8_t{0xFF}}) {
        const Bytes run(5000, fill);
        EXPECT_EQ(crc32_update(run.data(), 5000, 0xFFFFFFFFu), crc32_update_bytewise(run.data(), 5000, 0xFFFFFFFFu));
    }
}
