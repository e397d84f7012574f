/*
 * Checks that a safe write either puts the complete new contents in place or leaves the target and
 * its directory as they were. A write runs as open, any number of writes, then commit or abort;
 * safe_file_write_all does it in one call. Most tests finish by listing the directory, since a
 * forgotten temporary file would show there. The rest covers what a replacement must preserve:
 * mode, owner, links and special files.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <cerrno>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/safe_file.h"
#include "tests/support/files.h"

namespace {

// Names in `dir`: leftovers of a failed write show here.
std::vector<std::string> entries(const std::string& dir) { return names_in(dir); }

// Follows symbolic links, as stat does. The mask drops the file type and keeps the permission,
// set-id and sticky bits.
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
    // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
    // of 022 the expected mode is 0644.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(mode_of(out), 0666 & ~mask);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"new.bin"});
}

TEST(SafeFile, ReplacesKeepingTheMode) {
    ScratchDir dir;
    const std::string out = dir.file("old.bin");
    write_file(out, bytes_of("old contents"));
    // 0640 is not what a new file gets under the common mask 022 (0644), so a mode that was not
    // carried over shows.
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
    // The listing is of the directory that holds the target, not the one that holds the link,
    // because a leftover beside the real file would be here.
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
    // -2 is none of the results expected here, so a step that never ran cannot pass for one that
    // failed.
    int32_t opened, wrote = -2, wrote_again = -2, committed = -2;
    {
        // The limit of 4096 bytes is far below the 100000 to be written. The results are stored
        // and checked after the limit has ended.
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
    // Commit after a failed write reports the failure and also tidies up: no abort follows, yet
    // the listing below finds no leftover.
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
    // A null path and an empty one are reported as ordinary failures.
    EXPECT_EQ(safe_file_write_all(nullptr, "x", 1), -1);
    EXPECT_EQ(safe_file_write_all("", "x", 1), -1);
}

TEST(SafeFile, APipeIsWrittenInPlace) {
    ScratchDir dir;
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Bytes received;
    // The reader needs its own thread: opening a pipe for writing waits for a reader, and 200000
    // bytes are more than a pipe holds by default on Linux, so it must be drained during the
    // write.
    std::thread reader([&] { received = read_file(fifo); });
    const Bytes data = random_bytes(200000, 5);
    EXPECT_EQ(safe_file_write_all(fifo.c_str(), data.data(), data.size()), 0);
    // Join before the comparison, since received belongs to the reader thread until it ends.
    reader.join();
    EXPECT_EQ(received, data);
    struct stat st;
    // lstat looks at the name itself: a rename over it would have left a regular file in place of
    // the pipe.
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A target the process could not write with a plain open is refused, not
// replaced through the writable directory: a read-only file, a file of
// another user. Checked as an unprivileged user (a child process drops to
// nobody when the tests run as root, for whom every file is writable).
TEST(SafeFile, ATargetThatAPlainWriteCouldNotChangeIsRefused) {
    ScratchDir dir;
    // Open to all, so that the child could create and rename files here. The refusal must then
    // come from the mode of the file and not from the directory.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string out = dir.file("readonly.bin");
    write_file(out, bytes_of("keep"));
    ASSERT_EQ(chmod(out.c_str(), 0444), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first, because a process that has given up root may no longer change it.
        // Exit code 10 means the drop failed, 11 a wrong result or errno.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
        errno = 0;
        int32_t status = safe_file_write_all(out.c_str(), "new", 3);
        // _exit ends the child without running the destructors and exit handlers it shares with
        // the parent, which still needs the scratch directory.
        _exit(status == -1 && errno == EACCES ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(out), bytes_of("keep"));
    EXPECT_EQ(mode_of(out), 0444u);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"readonly.bin"});

    // A directory is refused too.
    std::filesystem::create_directory(dir.file("sub"));
    EXPECT_EQ(safe_file_write_all(dir.file("sub").c_str(), "x", 1), -1);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("sub")));
}

TEST(SafeFile, NoReplaceKeepsAnExistingTarget) {
    ScratchDir dir;
    const std::string out = dir.file("there.bin");
    write_file(out, bytes_of("first"));
    // The 1 forbids replacing; the null means there is no file to take a mode from.
    SafeFileOptions options{nullptr, 1};
    SafeFile f;
    errno = 0;
    EXPECT_EQ(safe_file_open_with(&f, out.c_str(), &options), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(f.error, EEXIST);
    EXPECT_EQ(read_file(out), bytes_of("first"));

    // A target that appears while the file is written is not replaced either.
    const std::string late = dir.file("late.bin");
    // The name is still free, so open succeeds. The refusal has to come from commit, which must
    // look again instead of relying on what open found.
    ASSERT_EQ(safe_file_open_with(&f, late.c_str(), &options), 0);
    ASSERT_EQ(safe_file_write(&f, "mine", 4), 0);
    write_file(late, bytes_of("theirs"));
    EXPECT_EQ(safe_file_commit(&f), -1);
    EXPECT_EQ(read_file(late), bytes_of("theirs"));
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"late.bin", "there.bin"}));

    // The same SafeFile serves again after a failed commit, and the option does not hinder a name
    // that stays free.
    ASSERT_EQ(safe_file_open_with(&f, dir.file("free.bin").c_str(), &options), 0);
    ASSERT_EQ(safe_file_write(&f, "ok", 2), 0);
    EXPECT_EQ(safe_file_commit(&f), 0);
    EXPECT_EQ(read_file(dir.file("free.bin")), bytes_of("ok"));
}

TEST(SafeFile, ANewFileTakesTheModeOfTheFileItComesFrom) {
    ScratchDir dir;
    const std::string old_file = dir.file("tool");
    write_file(old_file, bytes_of("#!/bin/sh\n"));
    ASSERT_EQ(chmod(old_file.c_str(), 0755), 0);
    // A fixed mask makes the outcome independent of the caller: a plain create would give 0644, so
    // 0755 can only come from the old file. The earlier mask returns at the end.
    mode_t mask = umask(022);
    SafeFileOptions options{old_file.c_str(), 0};
    SafeFile f;
    ASSERT_EQ(safe_file_open_with(&f, dir.file("tool.new").c_str(), &options), 0);
    // Committing without a write is allowed; the mode is all that matters here.
    EXPECT_EQ(safe_file_commit(&f), 0);
    EXPECT_EQ(mode_of(dir.file("tool.new")), 0755u);
    // An existing target keeps its own mode.
    write_file(dir.file("kept"), bytes_of("x"));
    ASSERT_EQ(chmod(dir.file("kept").c_str(), 0600), 0);
    ASSERT_EQ(safe_file_open_with(&f, dir.file("kept").c_str(), &options), 0);
    EXPECT_EQ(safe_file_commit(&f), 0);
    EXPECT_EQ(mode_of(dir.file("kept")), 0600u);
    umask(mask);
}

// While a file is being written, no new name stands in the directory (where
// the system has unnamed files), so a kill leaves nothing behind; a
// replaced file is a new file, and other hard links keep the old contents.
TEST(SafeFile, NothingNamedWhileWritingAndHardLinksKeepTheOldContents) {
    ScratchDir dir;
    const std::string out = dir.file("data.bin");
    write_file(out, bytes_of("old"));
    ASSERT_EQ(link(out.c_str(), dir.file("other-name").c_str()), 0);
    SafeFile f;
    ASSERT_EQ(safe_file_open(&f, out.c_str()), 0);
    ASSERT_EQ(safe_file_write(&f, "new", 3), 0);
    // Which branch runs depends on the system and on the file system of the scratch directory, so
    // both are accepted.
    if (f.unnamed) {
        EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"data.bin", "other-name"}));
    } else {
        EXPECT_EQ(entries(dir.path()).size(), 3u);  // the hidden new name
    }
    ASSERT_EQ(safe_file_commit(&f), 0);
    EXPECT_EQ(read_file(out), bytes_of("new"));
    EXPECT_EQ(read_file(dir.file("other-name")), bytes_of("old"));
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"data.bin", "other-name"}));
}

TEST(SafeFile, AFailedWriteKeepsItsReason) {
    ScratchDir dir;
    SafeFile f;
    const Bytes big(100000, 7);
    int32_t committed;
    {
        FileSizeLimit limit(4096);
        ASSERT_EQ(safe_file_open(&f, dir.file("big").c_str()), 0);
        // The result is ignored on purpose: a caller may check commit alone and must still learn
        // of the failure and its first reason.
        safe_file_write(&f, big.data(), big.size());
        committed = safe_file_commit(&f);
    }
    EXPECT_EQ(committed, -1);
    EXPECT_EQ(f.error, EFBIG);
    EXPECT_EQ(errno, EFBIG);
}

TEST(SafeFile, ScratchFilesAreNewAndPrivate) {
    ScratchDir dir;
    const std::string beside = dir.file("p.patch");
    char* a = nullptr;
    char* b = nullptr;
    // Both calls get the same path and suffix, so the differing part must come from the function
    // itself.
    int fa = safe_file_create_scratch(beside.c_str(), ".test", &a);
    int fb = safe_file_create_scratch(beside.c_str(), ".test", &b);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    EXPECT_STRNE(a, b);
    // rfind with position 0 tests for a prefix: a dot, the base name, the suffix, another dot,
    // then the unique part.
    EXPECT_EQ(std::string(a).rfind(dir.file(".p.patch.test."), 0), 0u) << a;
    EXPECT_EQ(mode_of(a), 0600u);
    close(fa);
    close(fb);
    // Closing does not remove a scratch file. The caller unlinks it and frees the name.
    unlink(a);
    unlink(b);
    free(a);
    free(b);
    EXPECT_EQ(safe_file_create_scratch(dir.file("no/such/p").c_str(), ".test", &a), -1);
}

// A replaced file keeps its owner and group where the process may set them
// (as root here; elsewhere only the user's own files can be replaced).
TEST(SafeFile, AReplacedFileKeepsItsOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may hand a file to another owner";
    ScratchDir dir;
    const std::string out = dir.file("theirs.bin");
    write_file(out, bytes_of("old"));
    ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    ASSERT_EQ(safe_file_write_all(out.c_str(), "new", 3), 0);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(out), bytes_of("new"));
}
