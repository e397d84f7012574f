/*
 * Checks the growable byte stream through its functions and by looking straight at its fields. The
 * tests pin down how capacity follows size, how the cursor moves with writes, seeks and resizes,
 * and who owns the buffer after attach and detach. Two further tests make allocations fail or push
 * sizes to the 32-bit limit and expect the stream to keep its old state.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "common/byte_stream.h"
#include "tests/support/fail_alloc.h"
#include "tests/support/files.h"

namespace {

// Frees the buffer even when an ASSERT leaves the test early. The stream starts zeroed, which the
// tests use in place of bs_init.
struct Stream {
    ByteStream s{};
    ~Stream() { bs_free(&s); }
};

void expect_fields(const ByteStream& s, uint32_t size, uint32_t position, uint32_t capacity) {
    EXPECT_EQ(s.size, size);
    EXPECT_EQ(s.position, position);
    EXPECT_EQ(s.capacity, capacity);
}

}  // namespace

TEST(ByteStream, NewStreamIsEmpty) {
    Stream st;
    bs_init(&st.s);
    uint8_t b;
    EXPECT_EQ(bs_size(&st.s), 0u);
    EXPECT_EQ(bs_tell(&st.s), 0u);
    EXPECT_EQ(bs_read(&st.s, &b, 1), 0u);
    EXPECT_EQ(st.s.data, nullptr);
}

TEST(ByteStream, CapacityGrowsInSteps) {
    Stream st;
    uint8_t b = 7;
    EXPECT_EQ(bs_write(&st.s, &b, 1), 1u);
    expect_fields(st.s, 1, 1, 4096);
    EXPECT_EQ(bs_resize(&st.s, 4096), 4096u);
    EXPECT_EQ(st.s.capacity, 4096u);
    // One byte more than 4096 takes a second step, to 8192, and the byte written earlier has to
    // survive the move.
    EXPECT_EQ(bs_resize(&st.s, 4097), 4097u);
    EXPECT_EQ(st.s.capacity, 8192u);
    EXPECT_EQ(st.s.data[0], 7);
}

TEST(ByteStream, ShrinkReallocatesOnlyWhenGivingBack4096OrMore) {
    Stream st;
    ASSERT_EQ(bs_resize(&st.s, 8192), 8192u);
    EXPECT_EQ(bs_resize(&st.s, 4097), 4097u);
    EXPECT_EQ(st.s.capacity, 8192u);  // 4095 would be given back
    EXPECT_EQ(bs_resize(&st.s, 4096), 4096u);
    EXPECT_EQ(st.s.capacity, 4096u);
}

TEST(ByteStream, ResizeEdges) {
    Stream st;
    ASSERT_EQ(bs_resize(&st.s, 100), 100u);
    // Placed between the sizes 100 and 50, so that the second resize has to pull the cursor back.
    st.s.position = 80;
    uint8_t* data = st.s.data;
    EXPECT_EQ(bs_resize(&st.s, 100), 100u);  // same size: nothing changes
    EXPECT_EQ(st.s.data, data);
    EXPECT_EQ(bs_resize(&st.s, 50), 50u);  // below the cursor
    EXPECT_EQ(st.s.position, 50u);
    EXPECT_EQ(bs_resize(&st.s, 0), 0u);
    expect_fields(st.s, 0, 0, 0);
    EXPECT_EQ(st.s.data, nullptr);
}

TEST(ByteStream, AttachedCapacityNeedNotBeAMultipleOf4096) {
    Stream st;
    auto* buf = static_cast<uint8_t*>(malloc(5));
    memcpy(buf, "hello", 5);
    bs_attach(&st.s, buf, 5);
    expect_fields(st.s, 5, 0, 5);
    // Giving back 2 bytes is too little to reallocate, so the odd capacity of 5 stays. Growing to
    // 6 then rounds up to a full 4096.
    EXPECT_EQ(bs_resize(&st.s, 3), 3u);
    EXPECT_EQ(st.s.capacity, 5u);
    EXPECT_EQ(bs_resize(&st.s, 6), 6u);
    EXPECT_EQ(st.s.capacity, 4096u);
    EXPECT_EQ(memcmp(st.s.data, "hel", 3), 0);

    auto* other = static_cast<uint8_t*>(malloc(5));
    // A plain ByteStream, not the freeing wrapper: detach hands the buffer back, and the test
    // frees it itself.
    ByteStream s2{};
    bs_attach(&s2, other, 5);
    EXPECT_EQ(bs_detach(&s2), other);
    expect_fields(s2, 0, 0, 0);
    EXPECT_EQ(s2.data, nullptr);
    free(other);
}

TEST(ByteStream, ReadWriteAndOverwrite) {
    Stream st;
    const Bytes ten = bytes_of("0123456789");
    ASSERT_EQ(bs_write(&st.s, ten.data(), 10), 10u);
    bs_seek(&st.s, 2, 0);
    // Overwrites bytes 2 to 5, so the cursor ends at 6 while the size stays 10. The write at 8
    // further down passes the end and raises the size to 12.
    ASSERT_EQ(bs_write(&st.s, "abcd", 4), 4u);
    expect_fields(st.s, 10, 6, 4096);
    EXPECT_EQ(memcmp(st.s.data, "01abcd6789", 10), 0);
    bs_seek(&st.s, 8, 0);
    ASSERT_EQ(bs_write(&st.s, "wxyz", 4), 4u);
    EXPECT_EQ(st.s.size, 12u);
    EXPECT_EQ(bs_write(&st.s, "q", 0), 0u);  // zero bytes: the cursor stays
    EXPECT_EQ(st.s.position, 12u);

    Stream big;
    Bytes hundred(100, 1);
    ASSERT_EQ(bs_write(&big.s, hundred.data(), 100), 100u);
    bs_seek(&big.s, 70, 0);
    Bytes out(100);
    // 100 bytes with the cursor at 70 leave 30 to read; asking for more gives a short count.
    EXPECT_EQ(bs_read(&big.s, out.data(), 100), 30u);
    EXPECT_EQ(big.s.position, big.s.size);
    EXPECT_EQ(bs_read(&big.s, out.data(), 100), 0u);
    bs_rewind(&big.s);
    EXPECT_EQ(bs_tell(&big.s), 0u);
    EXPECT_EQ(bs_read(&big.s, out.data(), 0), 0u);
}

TEST(ByteStream, SeekClamps) {
    Stream st;
    ASSERT_EQ(bs_write(&st.s, "abcdefgh", 8), 8u);
    struct Case {
        uint32_t from;
        int32_t offset, origin;
        uint32_t expected;
    };
    // Origins 0, 1 and 2 count from the start, the cursor and the end of 8 bytes. From 4, an
    // offset of -10 gives -6 and is held at 0; an offset of 100 is held at 8. Origin 5 is none of
    // these, and the result 2 shows that it counts neither from the cursor, which would give 4,
    // nor from the end.
    const Case cases[] = {
        {3, -5, 0, 0}, {4, -10, 1, 0}, {4, 2, 1, 6},  {4, 100, 1, 8}, {0, 0, 2, 8},
        {0, -3, 2, 5}, {0, -9, 2, 0},  {0, 10, 0, 8}, {2, 2, 5, 2},   {4, -4, 1, 0},
    };
    for (const auto& c : cases) {
        st.s.position = c.from;
        EXPECT_EQ(bs_seek(&st.s, c.offset, c.origin), c.expected)
            << "from " << c.from << " seek(" << c.offset << ", " << c.origin << ")";
        EXPECT_EQ(st.s.position, c.expected);
    }
    Stream small;
    ASSERT_EQ(bs_write(&small.s, "abc", 3), 3u);
    EXPECT_EQ(bs_seek(&small.s, 10, 0), 3u);
}

TEST(ByteStream, FailedReallocationLeavesTheStreamAsItWas) {
    Stream st;
    Bytes big(9000, 9);
    ASSERT_EQ(bs_write(&st.s, big.data(), 5000), 5000u);  // capacity 8192
    // A pattern at the front shows later that the contents survived as well as the fields.
    memcpy(st.s.data, "abcdef", 6);
    st.s.position = 3;
    const ByteStream before = st.s;
    {
        AllocFailureGuard fail({0, -1, 0});
        // Writing 9000 bytes at cursor 3 needs 9003, more than the capacity of 8192.
        EXPECT_EQ(bs_write(&st.s, big.data(), 9000), 0u);  // growth
        EXPECT_EQ(bs_resize(&st.s, 10), 5000u);             // shrink
        // Shows that both calls really reached the allocator; otherwise the shrink could have
        // passed without trying.
        EXPECT_EQ(alloc_failure_failed(), 2);
    }
    EXPECT_EQ(st.s.data, before.data);
    expect_fields(st.s, before.size, before.position, before.capacity);
    EXPECT_EQ(memcmp(st.s.data, "abcdef", 6), 0);
}

TEST(ByteStream, SizesNeverWrapPast32Bits) {
    Stream st;
    ASSERT_EQ(bs_write(&st.s, "abcd", 4), 4u);
    const ByteStream before = st.s;
    // 0xFFFFF001 would round to a capacity of 2^32: refused like a failed
    // reallocation, without asking the allocator.
    AllocFailureGuard watch({0, 0, 0});
    EXPECT_EQ(bs_resize(&st.s, 0xFFFFF001u), 4u);
    EXPECT_EQ(alloc_failure_seen(), 0);
    // A write whose end passes 0xFFFFFFFF: nothing written.
    uint8_t byte = 1;
    st.s.position = 2;
    // The end would be 2 + 0xFFFFFFFF, which wraps to 1 in 32 bits. The call has to refuse before
    // it copies, as the source holds a single byte.
    EXPECT_EQ(bs_write(&st.s, &byte, 0xFFFFFFFFu), 0u);
    EXPECT_EQ(st.s.data, before.data);
    expect_fields(st.s, 4, 2, before.capacity);
}
