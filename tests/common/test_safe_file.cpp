#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/safe_file.h"
#include "tests/support/files.h"

namespace {

// Names in `dir` other than the ones given: leftovers of a failed write.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

}  // namespace

TEST(SafeFile, CreatesWithThePlainCreateMode) {
    ScratchDir dir;
    const std::string out = dir.file("new.bin");
    const Bytes data = random_bytes(10000, 1);
    ASSERT_EQ(safe_file_write_all(out.c_str(), data.data(), data.size()), 0);
    EXPECT_EQ(read_file(out), data);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(mode_of(out), 0666 & ~mask);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"new.bin"});
}

TEST(SafeFile, ReplacesKeepingTheMode) {
    ScratchDir dir;
    const std::string out = dir.file("old.bin");
    write_file(out, bytes_of("old contents"));
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    ASSERT_EQ(safe_file_write_all(out.c_str(), "new", 3), 0);
    EXPECT_EQ(read_file(out), bytes_of("new"));
    EXPECT_EQ(mode_of(out), 0640u);
}

TEST(SafeFile, ASymbolicLinkStaysALink) {
    ScratchDir dir;
    std::filesystem::create_directory(dir.file("real"));
    const std::string target = dir.file("real/data.bin");
    write_file(target, bytes_of("before"));
    ASSERT_EQ(symlink("real/data.bin", dir.file("link").c_str()), 0);
    ASSERT_EQ(safe_file_write_all(dir.file("link").c_str(), "after", 5), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link")));
    EXPECT_EQ(read_file(target), bytes_of("after"));
    EXPECT_EQ(entries(dir.file("real")), std::vector<std::string>{"data.bin"});

    // A dangling link: the file it names is created.
    ASSERT_EQ(symlink("real/fresh.bin", dir.file("dangling").c_str()), 0);
    ASSERT_EQ(safe_file_write_all(dir.file("dangling").c_str(), "x", 1), 0);
    EXPECT_EQ(read_file(dir.file("real/fresh.bin")), bytes_of("x"));
}

TEST(SafeFile, AbortLeavesTheTargetAsItWas) {
    ScratchDir dir;
    const std::string out = dir.file("keep.bin");
    write_file(out, bytes_of("precious"));
    SafeFile f;
    ASSERT_EQ(safe_file_open(&f, out.c_str()), 0);
    ASSERT_EQ(safe_file_write(&f, "partial", 7), 0);
    safe_file_abort(&f);
    EXPECT_EQ(read_file(out), bytes_of("precious"));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"keep.bin"});
}

TEST(SafeFile, AFailedWriteLeavesTheTargetAsItWas) {
    ScratchDir dir;
    const std::string out = dir.file("keep.bin");
    write_file(out, bytes_of("precious"));
    // A file size limit makes the write fail part-way (EFBIG).
    const Bytes big(100000, 7);
    SafeFile f;
    int32_t opened, wrote = -2, wrote_again = -2, committed = -2;
    {
        FileSizeLimit limit(4096);
        opened = safe_file_open(&f, out.c_str());
        if (opened == 0) {
            wrote = safe_file_write(&f, big.data(), big.size());
            wrote_again = safe_file_write(&f, "x", 1);
            committed = safe_file_commit(&f);
        }
    }
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(wrote, -1);
    EXPECT_EQ(wrote_again, -1);  // a failure sticks
    EXPECT_EQ(committed, -1);
    EXPECT_EQ(read_file(out), bytes_of("precious"));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"keep.bin"});
}

TEST(SafeFile, MissingDirectoryFailsWithoutLeftovers) {
    ScratchDir dir;
    const std::string out = dir.file("no/such/dir/file.bin");
    EXPECT_EQ(safe_file_write_all(out.c_str(), "x", 1), -1);
    EXPECT_FALSE(file_exists(out));
    EXPECT_TRUE(entries(dir.path()).empty());
    EXPECT_EQ(safe_file_write_all(nullptr, "x", 1), -1);
    EXPECT_EQ(safe_file_write_all("", "x", 1), -1);
}

TEST(SafeFile, APipeIsWrittenInPlace) {
    ScratchDir dir;
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Bytes received;
    std::thread reader([&] { received = read_file(fifo); });
    const Bytes data = random_bytes(200000, 5);
    EXPECT_EQ(safe_file_write_all(fifo.c_str(), data.data(), data.size()), 0);
    reader.join();
    EXPECT_EQ(received, data);
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}
