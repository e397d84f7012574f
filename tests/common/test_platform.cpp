// The platform layer and the safe writer where they must agree on every
// system (these tests also run on Windows): replacing an existing file in
// one step, refusing to replace, exclusive creation, file information,
// the sizes and advice for buffers that are filled whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/path.h"
#include "common/platform.h"
#include "common/safe_file.h"
#include "tests/support/files.h"

namespace {


}  // namespace

TEST(Platform, ExclusiveCreateNeverOpensAnExistingFile) {
    ScratchDir dir;
    const std::string path = dir.file("x");
    int fd = platform_create_exclusive(path.c_str(), 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(platform_write_all(fd, "abc", 3));
    EXPECT_TRUE(platform_close(fd));
    errno = 0;
    EXPECT_EQ(platform_create_exclusive(path.c_str(), 0600), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(path), bytes_of("abc"));
}

TEST(Platform, RenameReplacesOrRefuses) {
    ScratchDir dir;
    write_file(dir.file("a"), bytes_of("A"));
    write_file(dir.file("b"), bytes_of("B"));
    write_file(dir.file("c"), bytes_of("C"));
    EXPECT_TRUE(platform_rename_replace(dir.file("a").c_str(), dir.file("b").c_str()));
    EXPECT_EQ(read_file(dir.file("b")), bytes_of("A"));
    errno = 0;
    EXPECT_FALSE(platform_rename_no_replace(dir.file("c").c_str(), dir.file("b").c_str()));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(dir.file("b")), bytes_of("A"));
    EXPECT_TRUE(platform_rename_no_replace(dir.file("c").c_str(), dir.file("d").c_str()));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"b", "d"}));
}

TEST(Platform, FileInformation) {
    ScratchDir dir;
    write_file(dir.file("f"), bytes_of("data"));
    PlatformFileInfo info;
    ASSERT_TRUE(platform_file_info(dir.file("f").c_str(), true, &info));
    EXPECT_TRUE(info.exists);
    EXPECT_TRUE(info.is_regular);
    EXPECT_FALSE(info.is_directory);
    ASSERT_TRUE(platform_file_info(dir.path().c_str(), true, &info));
    EXPECT_TRUE(info.is_directory);
    ASSERT_TRUE(platform_file_info(dir.file("none").c_str(), true, &info));
    EXPECT_FALSE(info.exists);
    EXPECT_TRUE(platform_may_write(dir.file("f").c_str()));
    EXPECT_TRUE(path_same_file(dir.file("f").c_str(), (dir.path() + "/./f").c_str()));
    EXPECT_FALSE(path_same_file(dir.file("f").c_str(), dir.file("g").c_str()));
    EXPECT_EQ(std::string(path_base_name("a/b/c.bin")), "c.bin");
}

// The safe writer's main road on every system: a new file, a replaced
// file (also the file being read: in place), an aborted write, a refusal.
TEST(Platform, SafeFileRoundTrip) {
    ScratchDir dir;
    const std::string out = dir.file("out.bin");
    const Bytes first = random_bytes(70000, 1), second = random_bytes(50000, 2);
    ASSERT_EQ(safe_file_write_all(out.c_str(), first.data(), first.size()), 0);
    EXPECT_EQ(read_file(out), first);
    ASSERT_EQ(safe_file_write_all(out.c_str(), second.data(), second.size()), 0);
    EXPECT_EQ(read_file(out), second);

    SafeFile f;
    ASSERT_EQ(safe_file_open(&f, out.c_str()), 0);
    ASSERT_EQ(safe_file_write(&f, "partial", 7), 0);
    safe_file_abort(&f);
    EXPECT_EQ(read_file(out), second);

    SafeFileOptions keep{nullptr, 1};
    EXPECT_EQ(safe_file_open_with(&f, out.c_str(), &keep), -1);
    EXPECT_EQ(f.error, EEXIST);
    EXPECT_EQ(safe_file_write_all(dir.file("no/such/x").c_str(), "x", 1), -1);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.bin"});

    char* name = nullptr;
    int fd = safe_file_create_scratch(out.c_str(), ".test", &name);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(platform_close(fd));
    EXPECT_TRUE(platform_remove(name));
    free(name);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.bin"});
}

// Sizes for buffers that are filled whole: unchanged below 1 MiB, else the
// next whole number of 2 MiB pages less 4 KiB (on Linux), never less than
// asked; and the advice leaves the bytes as they are, at every alignment
// and length around the page sizes.
TEST(Platform, FilledSizesAndAdvice) {
    const size_t k = 1024, m = 1024 * 1024;
    EXPECT_EQ(platform_filled_size(0), 0u);
    EXPECT_EQ(platform_filled_size(m - 1), m - 1);
    EXPECT_EQ(platform_filled_size(SIZE_MAX), SIZE_MAX);
#if defined(__linux__)
    const struct {
        size_t bytes, filled;
    } table[] = {
        {m, 2 * m - 4 * k},         {2 * m - 4 * k, 2 * m - 4 * k},     {2 * m - 4 * k + 1, 4 * m - 4 * k},
        {2 * m, 4 * m - 4 * k},     {5 * m + 3, 6 * m - 4 * k},         {16 * m, 18 * m - 4 * k},
    };
    for (const auto& row : table) EXPECT_EQ(platform_filled_size(row.bytes), row.filled) << row.bytes;
#endif
    for (size_t bytes : {m, 2 * m - 4 * k, 2 * m, 3 * m + 17}) {
        const size_t asked = platform_filled_size(bytes);
        ASSERT_GE(asked, bytes);
        auto* p = static_cast<uint8_t*>(calloc(asked, 1));
        ASSERT_NE(p, nullptr);
        for (size_t skip : {size_t{0}, size_t{1}, 4 * k - 1, 4 * k, 64 * k}) {
            errno = 0;
            platform_advise_filled(p + skip, asked - skip);
            platform_advise_filled(p + skip, bytes - skip);
            EXPECT_EQ(errno, 0);
        }
        EXPECT_TRUE(std::all_of(p, p + asked, [](uint8_t b) { return b == 0; })) << bytes;
        memset(p, 0x5A, asked);
        platform_advise_filled(p, asked);
        EXPECT_TRUE(std::all_of(p, p + asked, [](uint8_t b) { return b == 0x5A; })) << bytes;
        free(p);
    }
}
