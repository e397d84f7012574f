/*
 * Checks path comparison and link resolution against real files, symbolic links and hard links
 * made in a scratch directory. Comparison goes by the file reached, or by the place a missing file
 * would take, not by spelling. The functions that return a path hand over a heap string, which the
 * tests free.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "common/path.h"
#include "tests/support/files.h"

TEST(Path, SameFile) {
    ScratchDir dir;
    write_file(dir.file("a"), bytes_of("a"));
    write_file(dir.file("b"), bytes_of("b"));
    // A relative link target counts from the directory of the link, so "a" here means the scratch
    // file and not one in the working directory.
    ASSERT_EQ(symlink("a", dir.file("link").c_str()), 0);
    ASSERT_EQ(link(dir.file("a").c_str(), dir.file("hard").c_str()), 0);
    ASSERT_EQ(symlink("missing", dir.file("dangling").c_str()), 0);
    struct Case {
        std::string x, y;
        bool same;
    };
    const std::string d = dir.path();
    const Case cases[] = {
        {d + "/a", d + "/a", true},
        {d + "/a", d + "/./a", true},
        {d + "/a", d + "/link", true},
        {d + "/a", d + "/hard", true},
        {d + "/a", d + "/b", false},
        {d + "/a", d + "/missing", false},            // one exists, one does not
        {d + "/missing", d + "/./missing", true},     // neither exists: the same place
        {d + "/dangling", d + "/missing", true},      // a link to where the file would be
        {d + "/missing", d + "/other", false},
        {d + "/no/dir/x", d + "/no/dir/x", false},    // no such directory: nothing to compare
    };
    for (const auto& c : cases)
        EXPECT_EQ(path_same_file(c.x.c_str(), c.y.c_str()), c.same) << c.x << " vs " << c.y;
}

TEST(Path, ResolveLinks) {
    ScratchDir dir;
    // Nothing is created at sub/target: resolving follows l2 to l1 to that name, joins it to the
    // directory of l1, and does not need the file to exist.
    ASSERT_EQ(symlink("sub/target", dir.file("l1").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("l1").c_str(), dir.file("l2").c_str()), 0);
    char* r = path_resolve_links(dir.file("l2").c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r), dir.path() + "/sub/target");
    free(r);
    ASSERT_EQ(symlink("loop", dir.file("loop").c_str()), 0);
    EXPECT_EQ(path_resolve_links(dir.file("loop").c_str()), nullptr);
    char* plain = path_resolve_links("plain/name");
    EXPECT_STREQ(plain, "plain/name");
    free(plain);
    char* dirpart = path_directory("name");
    EXPECT_STREQ(dirpart, ".");
    free(dirpart);
    dirpart = path_directory("/top");
    EXPECT_STREQ(dirpart, "/");
    free(dirpart);
}
