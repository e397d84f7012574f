/*
 * Pins the bytes pad_fill writes for two fixed seeds, and checks that a pad depends on its seed
 * and length alone. The last test covers time_seed, the clock-based source of seeds.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "common/pad.h"
#include "tests/support/files.h"

TEST(Pad, KnownSeeds) {
    struct Case {
        uint32_t seed;
        Bytes expected;
    };
    const Case cases[] = {
        {0, {0x26, 0x27, 0xF6, 0x85, 0x97, 0x15, 0xAD, 0x1D}},
        {1, {0x29, 0x23, 0xBE, 0x84, 0xE1, 0x6C, 0xD6, 0xAE}},
    };
    for (const auto& c : cases) {
        Bytes pad(8);
        pad_fill(pad.data(), c.seed, 8);
        EXPECT_EQ(pad, c.expected) << "seed " << c.seed;
    }
}

TEST(Pad, EverySeedingStartsAfresh) {
    Bytes first(8192), other(100), second(8192);
    pad_fill(first.data(), 12345, 8192);
    // A different seed in between would disturb the third fill if the generator kept state from
    // one call to the next.
    pad_fill(other.data(), 99, 100);
    pad_fill(second.data(), 12345, 8192);
    EXPECT_EQ(first, second);
    // A shorter pad is the head of a longer one.
    Bytes head(10);
    pad_fill(head.data(), 12345, 10);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), first.begin()));
}

TEST(Pad, ZeroLengthWritesNothing) {
    uint8_t guard = 0x5A;
    pad_fill(&guard, 0, 0);
    EXPECT_EQ(guard, 0x5A);
}

TEST(Pad, TimeSeedIsTheCurrentTime) {
    // Reading the clock on both sides keeps the test right when a second ticks over during the
    // call.
    uint32_t before = static_cast<uint32_t>(time(nullptr));
    uint32_t seed = time_seed();
    uint32_t after = static_cast<uint32_t>(time(nullptr));
    EXPECT_LE(before, seed);
    EXPECT_LE(seed, after);
}
