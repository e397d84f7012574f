// lzpatch-pkg as a user runs it.
#include <gtest/gtest.h>


#include "package/transcoder.h"
#include "tests/support/package_builder.h"
#include "tests/support/run.h"
#include "tests/patch/patch_fixture.h"

namespace {

// Runs the built lzpatch-pkg program on real files in a scratch folder and checks its exit status,
// its messages and the bytes it writes. sample() describes a four-item package, PkgFiles builds it
// and puts it on disk, and the tests drive info, unpack, pack and rebuild on it. A test that needs
// the package makes its own PkgFiles, so it does not rely on files left by another test. The
// expected statuses keep failures apart: 1 for a file of the wrong kind, 2 for bad usage, 3 for a
// file that cannot be read or written, 4 for a damaged package.
const std::string kPkg = std::string(LZPATCH_BIN_DIR) + "/lzpatch-pkg";

// A package with records (two items of one subtype), a blob record with an
// extra block and text, as the rebuilder takes them.
TestPackage sample() {
    TestPackage p;
    Bytes records(34 * 3, 0);
    // The values step by 5 and wrap at 256, so the three 34-byte records start with 0, 170 and 84
    // and differ from each other.
    for (size_t i = 0; i < records.size(); ++i) records[i] = static_cast<uint8_t>(i * 5);
    Bytes blob = {40, 0, 0, 0, 8, 0, 0, 0};  // record_length 40, extra 8
    blob.insert(blob.end(), 8, 0xEE);
    Bytes body = bytes_of("the body of a blob record");
    // The text has 25 characters; taking 24 brings the record to the 40 bytes its head states: 8
    // of head, 8 extra, 24 of body. Change one of these sizes and the others have to follow.
    blob.insert(blob.end(), body.begin(), body.begin() + 24);
    TestItem r1 = compressed_item(records, 0, 3), r2 = compressed_item(records, 0, 3);
    r1.record_count = r2.record_count = 3;
    TestItem b = compressed_item(blob, 1, 0);
    b.record_count = 1;
    TestItem t = compressed_item(sample_old(2000, 9), 256, 0);
    t.record_count = 1;
    // The blob stands between the two record items, so a rebuild has to join items that are not
    // neighbours. The text comes last and is therefore item 3, the one the damage tests hit.
    p.items = {r1, b, r2, t};
    p.trailer = PatchRecipe::trailer_bytes(0x30);
    return p;
}


// Members are initialized in the order they are declared: dir has to come first because pkg asks
// it for a path. pkg_bytes stays in memory as the reference that tests copy, damage or compare
// with.
struct PkgFiles {
    ScratchDir dir;
    std::string pkg = dir.file("game.pkg");
    Bytes pkg_bytes = build_package(sample()).bytes;
    PkgFiles() { write_file(pkg, pkg_bytes); }
    RunResult run(const std::vector<std::string>& args) { return run_program(kPkg, args); }
};

}  // namespace

TEST(LzpatchPkg, Info) {
    PkgFiles f;
    RunResult r = f.run({"info", f.pkg});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const char* needle : {"standard (magic at 128)", "the file's length", "4 descriptors at offset 198",
                               "(holds)", "  sound"})
        EXPECT_NE(r.out.find(needle), std::string::npos) << needle << "\n" << r.out;

    Bytes damaged = f.pkg_bytes;
    // The trailer takes the last 64 bytes, so this is the fifth byte from the end of what stands
    // before it. Flipping one bit leaves the length alone and changes only the contents.
    damaged[damaged.size() - 64 - 5] ^= 1;  // inside the last item's stored bytes
    write_file(f.dir.file("damaged.pkg"), damaged);
    RunResult d = f.run({"info", f.dir.file("damaged.pkg")});
    EXPECT_EQ(d.exit_code, 4);
    EXPECT_NE(d.out.find("do not match its hash"), std::string::npos) << d.out;
    EXPECT_NE(d.err.find("the package is damaged: 1 item is not sound"), std::string::npos) << d.err;

    write_file(f.dir.file("plain"), Bytes(300, 'x'));
    RunResult plain = f.run({"info", f.dir.file("plain")});
    EXPECT_EQ(plain.exit_code, 1);
    EXPECT_NE(plain.err.find("not a package"), std::string::npos);
    EXPECT_EQ(f.run({"info", f.dir.file("missing")}).exit_code, 3);
}

TEST(LzpatchPkg, UnpackThenPackGivesThePackageBack) {
    PkgFiles f;
    const std::string image = f.dir.file("game.img"), again = f.dir.file("again.pkg");
    ASSERT_EQ(f.run({"unpack", f.pkg, image}).exit_code, 0);
    const Bytes img = read_file(image);
    EXPECT_EQ(header_of(img).total_size, img.size());
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(item_of(img, i).compressed, 0);
    // The package's own trailer comes from --trailer; without it, zeros.
    ASSERT_EQ(f.run({"pack", "--trailer", f.pkg, image, again}).exit_code, 0);
    // Equality of every byte asks more than a package that unpacks alike: pack has to compress and
    // lay out the items just as the test's package builder did.
    EXPECT_EQ(read_file(again), f.pkg_bytes);
    ASSERT_EQ(f.run({"pack", image, again}).exit_code, 0);
    const Bytes zero_trailer = read_file(again);
    // The second pack replaced again.pkg. Comparing the last 64 bytes and the rest separately
    // shows that leaving out --trailer changes the trailer and nothing else.
    EXPECT_EQ(Bytes(zero_trailer.end() - 64, zero_trailer.end()), Bytes(64, 0));
    EXPECT_EQ(Bytes(zero_trailer.begin(), zero_trailer.end() - 64), Bytes(f.pkg_bytes.begin(), f.pkg_bytes.end() - 64));
}

TEST(LzpatchPkg, RebuildMergesItems) {
    PkgFiles f;
    const std::string out = f.dir.file("rebuilt.pkg");
    RunResult r = f.run({"rebuild", f.pkg, out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Bytes rebuilt = read_file(out);
    const PackageHeader h = header_of(rebuilt);
    EXPECT_EQ(h.item_count, 3u);  // records (merged), blobs, text
    EXPECT_EQ(h.total_size, rebuilt.size());  // the trailer is behind it
    // 3 + 3 records, from r1 and r2.
    EXPECT_EQ(item_of(rebuilt, 0).record_count, 6u);
    // 40 bytes in sample() less the 8 extra ones.
    EXPECT_EQ(item_of(rebuilt, 1).unpacked_size, 32u);  // the blob without its extra block
    // It is a package lzpatch can unpack again.
    uint8_t* image = nullptr;
    uint32_t len = 0;
    // ASSERT leaves the test on failure, so package_release is reached only after a load that
    // returned 0.
    ASSERT_EQ(package_load(out.c_str(), &image, &len), 0);
    package_release(image);
    // An unpacked image rebuilds to the same package.
    ASSERT_EQ(f.run({"unpack", f.pkg, f.dir.file("img")}).exit_code, 0);
    // rebuild takes an unpacked image as well as a package, while unpack refuses such an image
    // with status 1.
    ASSERT_EQ(f.run({"rebuild", f.dir.file("img"), f.dir.file("from-image.pkg")}).exit_code, 0);
    EXPECT_EQ(read_file(f.dir.file("from-image.pkg")), rebuilt);
}

TEST(LzpatchPkg, FailuresWriteNothing) {
    PkgFiles f;
    Bytes damaged = f.pkg_bytes;
    // The same flipped bit as in the Info test. Messages count items from zero, so the damaged
    // fourth item is reported as item 3.
    damaged[damaged.size() - 64 - 5] ^= 1;
    write_file(f.dir.file("damaged.pkg"), damaged);
    write_file(f.dir.file("plain"), Bytes(300, 'x'));
    ASSERT_EQ(f.run({"unpack", f.pkg, f.dir.file("game.img")}).exit_code, 0);
    write_file(f.dir.file("keep"), bytes_of("keep me"));
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string says;
    };
    const Case cases[] = {
        {{"unpack", f.dir.file("damaged.pkg"), f.dir.file("keep")}, 4,
         "the package is damaged: item 3: its stored bytes do not match its hash"},
        {{"unpack", f.dir.file("plain"), f.dir.file("keep")}, 1, "nothing to unpack"},
        {{"unpack", f.dir.file("game.img"), f.dir.file("keep")}, 1, "nothing to unpack"},
        {{"unpack", f.dir.file("missing"), f.dir.file("keep")}, 3, "cannot be read"},
        {{"pack", f.pkg, f.dir.file("keep")}, 1, "packed already"},
        {{"pack", f.dir.file("plain"), f.dir.file("keep")}, 1, "cannot be packed"},
        {{"pack", "--trailer", f.dir.file("missing"), f.dir.file("game.img"), f.dir.file("keep")}, 3,
         "cannot be opened"},
        {{"rebuild", f.dir.file("damaged.pkg"), f.dir.file("keep")}, 4, "the package is damaged"},
        {{"rebuild", f.dir.file("plain"), f.dir.file("keep")}, 1, "nothing to rebuild"},
        {{"unpack", f.pkg, f.dir.file("no/such/dir/x")}, 3, "cannot be written"},
    };
    // Taken after the input files are in place, so the comparison in the loop also catches a
    // temporary file that a failed run leaves behind.
    const auto before = names_in(f.dir.path());
    for (const auto& c : cases) {
        RunResult r = f.run(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << testing::PrintToString(c.args) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << testing::PrintToString(c.args) << ": " << r.err;
        EXPECT_EQ(read_file(f.dir.file("keep")), bytes_of("keep me"));
        EXPECT_EQ(names_in(f.dir.path()), before) << testing::PrintToString(c.args);
    }
}

TEST(LzpatchPkg, Usage) {
    // The lists cover a missing command, too few and too many files, an unknown command, an
    // unknown option, --trailer given to unpack, and --trailer without its value.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"info"}, {"info", "a", "b"}, {"unpack", "a"}, {"frobnicate", "a"}, {"info", "-z", "a"},
             {"unpack", "--trailer", "t", "a", "b"}, {"pack", "--trailer"}}) {
        RunResult r = run_program(kPkg, args);
        EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(args);
        EXPECT_NE(r.err.find("usage: lzpatch-pkg info FILE"), std::string::npos) << r.err;
    }
    RunResult help = run_program(kPkg, {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("rebuild"), std::string::npos);
    // rfind with position 0 can match only at the very start, so a result of 0 means the output
    // begins with this text.
    EXPECT_EQ(run_program(kPkg, {"--version"}).out.rfind("lzpatch-pkg ", 0), 0u);
}
