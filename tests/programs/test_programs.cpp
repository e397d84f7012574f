// The programs as a user runs them: real command lines, exit statuses,
// what they print and what they leave on disk.
#include <gtest/gtest.h>

#include "tests/support/run.h"
#include "tests/patch/patch_fixture.h"

namespace {

const std::string kBin = LZPATCH_BIN_DIR;
const std::string kApply = kBin + "/lzpatch";
const std::string kMake = kBin + "/lzpatch-make";

struct Files {
    ScratchDir dir;
    Bytes old_data = sample_old(12000, 21);
    Bytes new_data = sample_edit(old_data, 22);
    std::string old_path = dir.file("old.bin"), new_path = dir.file("new.bin"),
                patch_path = dir.file("p.patch"), out_path = dir.file("out.bin");
    Files() {
        write_file(old_path, with_trailer(old_data, PatchRecipe::trailer_bytes(1)));
        write_file(new_path, with_trailer(new_data, PatchRecipe::trailer_bytes(2)));
    }
    RunResult make(std::vector<std::string> args, RunOptions options = {}) {
        options.cwd = dir.path();
        return run_program(kMake, args, options);
    }
};

}  // namespace

TEST(Lzpatch, WrongArgumentCountsPrintNothingAndExit255) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"a"}, {"a", "b"}, {"a", "b", "c", "d"}, {"--help"}}) {
        RunResult r = run_program(kApply, args);
        EXPECT_EQ(r.exit_code, 255) << args.size() << " arguments";
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Lzpatch, AppliesSilentlyAndReportsFailures) {
    Files f;
    ASSERT_EQ(f.make({"-q", "--seed", "5", f.old_path, f.new_path, f.patch_path}).exit_code, 0);
    RunResult ok = run_program(kApply, {f.old_path, f.patch_path, f.out_path});
    EXPECT_EQ(ok.exit_code, 0);
    EXPECT_EQ(ok.out, "");
    EXPECT_EQ(read_file(f.out_path), with_trailer(f.new_data, PatchRecipe::trailer_bytes(2)));

    // The wrong old file: -9, which a parent sees as 247.
    RunResult wrong = run_program(kApply, {f.new_path, f.patch_path, f.dir.file("x")});
    EXPECT_EQ(wrong.exit_code, 247);
    EXPECT_EQ(wrong.out, "\nProcessing error: -9\n");
    EXPECT_EQ(wrong.err, "");
    EXPECT_FALSE(file_exists(f.dir.file("x")));
}

TEST(LzpatchMake, PrintsWhatPatchMakingPrints) {
    Files f;
    RunResult r = f.make({"--seed", "1", f.old_path, f.new_path, f.patch_path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Processing data...\nRdt: 0 (of ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\r\nPacking layer 2... Ok [NewSize: "), std::string::npos);
    const std::string tail = "]\n\nTest unpacking... Ok\n";
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(file_exists(f.dir.file("difftest.tmp")));
}

TEST(LzpatchMake, QuietPrintsNothing) {
    Files f;
    RunResult r = f.make({"-q", f.old_path, f.new_path, f.patch_path});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    RunResult bad = f.make({"-q", f.dir.file("missing"), f.new_path, f.patch_path});
    EXPECT_EQ(bad.exit_code, 253);  // -3
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("cannot be opened"), std::string::npos) << bad.err;
}

TEST(LzpatchMake, Seeds) {
    Files f;
    auto seed_of = [&](const std::vector<std::string>& args, RunOptions options) {
        RunResult r = f.make(args, options);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return patch_header_of(read_file(f.patch_path)).pad_seed;
    };
    RunOptions no_epoch;
    no_epoch.unset_env = {"SOURCE_DATE_EPOCH"};
    RunOptions epoch;
    epoch.set_env = {{"SOURCE_DATE_EPOCH", "1700000000"}};
    const std::vector<std::string> paths = {f.old_path, f.new_path, f.patch_path};
    auto with = [&](std::vector<std::string> front) {
        front.insert(front.end(), paths.begin(), paths.end());
        return front;
    };
    EXPECT_EQ(seed_of(with({"-q", "--seed", "4294967295"}), no_epoch), 4294967295u);
    EXPECT_EQ(seed_of(with({"-q", "--seed", "3"}), epoch), 3u);  // the option wins
    EXPECT_EQ(seed_of(with({"-q"}), epoch), 1700000000u);
    uint32_t before = static_cast<uint32_t>(time(nullptr));
    uint32_t now = seed_of(with({"-q"}), no_epoch);
    EXPECT_GE(now, before);
    EXPECT_LE(now, static_cast<uint32_t>(time(nullptr)));

    Bytes first = read_file(f.patch_path);
    seed_of(with({"-q"}), epoch);
    Bytes a = read_file(f.patch_path);
    seed_of(with({"-q"}), epoch);
    EXPECT_EQ(read_file(f.patch_path), a);  // reproducible
}

TEST(LzpatchMake, UsageErrors) {
    Files f;
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    };
    const Case cases[] = {
        {{}, {}},
        {{"a", "b"}, {}},
        {{"a", "b", "c", "d"}, {}},
        {{"--seed"}, {}},
        {{"--seed", "-1", "a", "b", "c"}, {}},
        {{"--seed", "4294967296", "a", "b", "c"}, {}},
        {{"--seed", "12x", "a", "b", "c"}, {}},
        {{"--bogus", "a", "b", "c"}, {}},
        {{"a", "b", "c"}, {{"SOURCE_DATE_EPOCH", "12.5"}}},
        {{"a", "b", "c"}, {{"SOURCE_DATE_EPOCH", ""}}},
        {{"a", "b", "c"}, {{"SOURCE_DATE_EPOCH", "soon"}}},
    };
    for (const auto& c : cases) {
        RunOptions options;
        options.set_env = c.env;
        RunResult r = f.make(c.args, options);
        EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("usage: lzpatch-make"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(file_exists(f.dir.file("c")));
}

TEST(LzpatchMake, HelpAndVersion) {
    RunResult help = run_program(kMake, {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.rfind("usage: lzpatch-make", 0), 0u);
    EXPECT_NE(help.out.find("--seed N"), std::string::npos);
    RunResult version = run_program(kMake, {"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.rfind("lzpatch-make ", 0), 0u);
}
