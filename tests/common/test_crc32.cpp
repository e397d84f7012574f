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
