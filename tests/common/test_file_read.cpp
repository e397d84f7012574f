// The file reader: the whole file in one go, zero-filled room behind it,
// and its statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/file_read.h"
#include "tests/support/fail_alloc.h"
#include "tests/support/files.h"

namespace {

// True for an empty range as well.
bool all_zero(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

}  // namespace

TEST(FileRead, TheWholeFileWithItsRoom) {
    ScratchDir dir;
    // Covers an empty file, a single byte, one byte less than 4096 and a file of many blocks. The
    // seed depends on the size, and each round overwrites the same file.
    for (size_t n : {size_t{0}, size_t{1}, size_t{4095}, size_t{70000}}) {
        SCOPED_TRACE(n);
        const Bytes content = random_bytes(n, static_cast<uint32_t>(n) + 1);
        write_file(dir.file("f"), content);
        ReadFile file;
        ASSERT_EQ(file_open_read(&file, dir.file("f").c_str()), FILE_READ_OK);
        EXPECT_EQ(file.size, n);
        uint8_t* data = nullptr;
        size_t capacity = 0;
        ASSERT_EQ(file_read_alloc(&file, 100, 16, &data, &capacity), FILE_READ_OK);
        EXPECT_EQ(file.fd, -1);  // closed
        // The room asked for comes on top of the content, so the empty file still gets 100 bytes.
        EXPECT_EQ(capacity, n + 100);
        EXPECT_EQ(Bytes(data, data + n), content);
        EXPECT_TRUE(all_zero(data + n, 100));
        free(data);

        uint32_t size = 0;
        ASSERT_EQ(file_read_whole(dir.file("f").c_str(), 0, &data, &size), FILE_READ_OK);
        EXPECT_EQ(size, n);
        // A caller can therefore tell success from failure by the status and free the pointer in
        // either case of size.
        EXPECT_NE(data, nullptr);  // also for an empty file
        EXPECT_EQ(Bytes(data, data + n), content);
        free(data);
    }
}

TEST(FileRead, ToTheCallersMemory) {
    ScratchDir dir;
    const Bytes content = random_bytes(5000, 9);
    write_file(dir.file("f"), content);
    ReadFile file;
    ASSERT_EQ(file_open_read(&file, dir.file("f").c_str()), FILE_READ_OK);
    // The filler on both sides of the target shows any byte written outside it.
    Bytes area(6000, 0xEE);
    ASSERT_EQ(file_read_to(&file, area.data() + 10), FILE_READ_OK);
    EXPECT_EQ(Bytes(area.begin() + 10, area.begin() + 5010), content);
    EXPECT_EQ(area[9], 0xEE);
    EXPECT_EQ(area[5010], 0xEE);  // nothing past the file's size
}

TEST(FileRead, Failures) {
    ScratchDir dir;
    uint8_t* data = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(file_read_whole(dir.file("missing").c_str(), 0, &data, &size), FILE_READ_CANNOT_OPEN);
#if defined(_WIN32)
    EXPECT_EQ(file_read_whole(dir.path().c_str(), 0, &data, &size), FILE_READ_CANNOT_OPEN);  // a directory
#else
    EXPECT_EQ(file_read_whole(dir.path().c_str(), 0, &data, &size), FILE_READ_CANNOT_READ);  // a directory

    // A file that shrank between the two steps ends early (an open file
    // cannot be renamed over or cut on Windows).
    write_file(dir.file("f"), Bytes(1000, 1));
    ReadFile file;
    ASSERT_EQ(file_open_read(&file, dir.file("f").c_str()), FILE_READ_OK);
    write_file(dir.file("g"), Bytes(10, 1));
    // The name now leads to the 10-byte file, but the open descriptor still belongs to the old
    // one, so all 1000 bytes can be read.
    ASSERT_EQ(rename(dir.file("g").c_str(), dir.file("f").c_str()), 0);  // the open file is unchanged
    Bytes area(1000);
    EXPECT_EQ(file_read_to(&file, area.data()), FILE_READ_OK);
    ASSERT_EQ(file_open_read(&file, dir.file("f").c_str()), FILE_READ_OK);
    // The size noted at opening was 10; after the cut the data ends at 4, six bytes short.
    std::filesystem::resize_file(dir.file("f"), 4);
    EXPECT_EQ(file_read_to(&file, area.data()), FILE_READ_CANNOT_READ);
    // The file is closed on failure too, so a caller has nothing to clean up.
    EXPECT_EQ(file.fd, -1);
#endif
}

// Of the two room arguments the first may be given up when memory is short, while the second has
// to be met.
TEST(FileRead, TheRoomIsAWishTheMinimumIsNot) {
    ScratchDir dir;
    write_file(dir.file("f"), Bytes(3000, 7));
    uint8_t* data = nullptr;
    size_t capacity = 0;
    ReadFile file;
    {
        // The large buffer fails; the one with the minimum room does not.
        AllocFailureGuard fail({0, -1, 100000});
        ASSERT_EQ(file_open_read(&file, dir.file("f").c_str()), FILE_READ_OK);
        ASSERT_EQ(file_read_alloc(&file, 200000, 16, &data, &capacity), FILE_READ_OK);
    }
    // 3000 bytes of content plus the minimum of 16; the full wish would have been 203000.
    EXPECT_EQ(capacity, 3016u);
    EXPECT_EQ(Bytes(data, data + 3000), Bytes(3000, 7));
    EXPECT_TRUE(all_zero(data + 3000, 16));
    free(data);
    {
        AllocFailureGuard fail({0, -1, 0});
        ASSERT_EQ(file_open_read(&file, dir.file("f").c_str()), FILE_READ_OK);
        // Here the smaller request fails as well, so nothing is left to fall back to.
        EXPECT_EQ(file_read_alloc(&file, 200000, 16, &data, &capacity), FILE_READ_NO_MEMORY);
        EXPECT_EQ(file.fd, -1);
    }
}
