// The programs as a user runs them: real command lines, exit statuses,
// what they print and what they leave on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

#include "tests/support/package_builder.h"
#include "tests/support/run.h"
#include "tests/patch/patch_fixture.h"
#include "tests/programs/program_fixture.h"

namespace {

// Runs the built lzpatch and lzpatch-make as child processes and checks exit codes, both output
// streams and the files left on disk. The tests that need plain inputs take them from a Files
// fixture, whose scratch folder is also where its make() runs lzpatch-make; a patch made there is
// then fed to lzpatch. Failure statuses are negative, and a parent sees just their low eight bits,
// so -3 arrives as 256 - 3 = 253. A setup step that later checks depend on uses ASSERT, which ends
// the test, while independent checks use EXPECT.
const std::string kBin = LZPATCH_BIN_DIR;
const std::string kApply = kBin + "/lzpatch";
const std::string kMake = kBin + "/lzpatch-make";

// A scratch folder with a plain old file and an edited new one. Members are initialised in the
// order they are declared, so `dir` must stay ahead of the paths and `old_data` ahead of
// `new_data`. `patch_path` and `out_path` are just names: the constructor creates neither file.
// The two inputs carry different trailers, so a test can tell which one ended up in an output.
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
    // Runs lzpatch-make inside the scratch folder, replacing any cwd the caller set, so stray
    // files land where the tests list names. `options` is a copy, so the caller's struct stays as
    // it was.
    RunResult make(std::vector<std::string> args, RunOptions options = {}) {
        options.cwd = dir.path();
        return run_program(kMake, args, options);
    }
};

// umask can be read only by setting it, so this sets 0 and puts the old mask back at once. The
// mask belongs to the whole process: a file created by another thread between the two calls would
// get the wrong permissions.
mode_t current_umask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

}  // namespace

// A wrong argument count is still -1 (255 to a shell) with nothing on
// standard output; the usage goes to standard error.
TEST(Lzpatch, WrongArgumentCountsPrintTheUsageAndExit255) {
    // Three arguments are the valid count and so are absent here. "--help" with three more makes
    // four, which must count as a wrong number and not as a request for help; "-x" is a lone
    // argument that is neither help nor version.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"a"}, {"a", "b"}, {"a", "b", "c", "d"}, {"--help", "a", "b", "c"}, {"-x"}}) {
        RunResult r = run_program(kApply, args);
        EXPECT_EQ(r.exit_code, 255) << args.size() << " arguments";
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("usage: lzpatch OLD PATCH OUT\n"), std::string::npos) << r.err;
    }
}

TEST(Lzpatch, HelpAndVersionAsTheOnlyArgument) {
    for (const char* arg : {"--help", "-h"}) {
        RunResult r = run_program(kApply, {arg});
        EXPECT_EQ(r.exit_code, 0) << arg;
        // rfind with position 0 can match only at the very start, so a result of 0 means "begins
        // with". The same idiom checks prefixes in the tests below.
        EXPECT_EQ(r.out.rfind("usage: lzpatch OLD PATCH OUT\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("-11"), std::string::npos);  // the statuses are listed
        EXPECT_EQ(r.err, "");
    }
    for (const char* arg : {"--version", "-V"}) {
        RunResult r = run_program(kApply, {arg});
        EXPECT_EQ(r.exit_code, 0) << arg;
        EXPECT_EQ(r.out, std::string("lzpatch ") + LZPATCH_VERSION_TEXT + "\n");
    }
}

TEST(Lzpatch, AppliesSilentlyAndReportsFailures) {
    Files f;
    ASSERT_EQ(f.make({"-q", "--seed", "5", f.old_path, f.new_path, f.patch_path}).exit_code, 0);
    RunResult ok = run_program(kApply, {f.old_path, f.patch_path, f.out_path});
    EXPECT_EQ(ok.exit_code, 0);
    EXPECT_EQ(ok.out, "");
    EXPECT_EQ(ok.err, "");
    // The trailer must be number 2, the new file's, which travels in the patch; copying the old
    // file's trailer 1 would fail here.
    EXPECT_EQ(read_file(f.out_path), with_trailer(f.new_data, PatchRecipe::trailer_bytes(2)));

    // The wrong old file: -9, which a parent sees as 247.
    RunResult wrong = run_program(kApply, {f.new_path, f.patch_path, f.dir.file("x")});
    EXPECT_EQ(wrong.exit_code, 247);
    EXPECT_EQ(wrong.out, "\nProcessing error: -9\n");
    EXPECT_EQ(wrong.err, "lzpatch: " + f.new_path + ": the old file is already the patched version\n");
    EXPECT_FALSE(file_exists(f.dir.file("x")));
}

// Every failure: the same status and "Processing error" line as ever, and
// one line on standard error that names the file and says why.
TEST(Lzpatch, NamesTheFileAndTheReason) {
    Files f;
    ASSERT_EQ(f.make({"-q", "--seed", "5", f.old_path, f.new_path, f.patch_path}).exit_code, 0);
    // Bytes 56 to 59 hold the reserved word. With all four zero, the random file gets past that
    // check and is refused with -6; setting byte 57 to 1 below turns the answer into -7. Both must
    // read as "is not a patch".
    Bytes not_a_patch = random_bytes(500, 3);
    not_a_patch[56] = not_a_patch[57] = 0;
    not_a_patch[58] = not_a_patch[59] = 0;
    write_file(f.dir.file("random"), not_a_patch);
    not_a_patch[57] = 1;
    write_file(f.dir.file("random-reserved"), not_a_patch);
    Bytes cut = read_file(f.patch_path);
    cut.resize(cut.size() - 10);
    write_file(f.dir.file("cut.patch"), cut);
    Bytes other = f.old_data;
    // One flipped bit keeps the length equal, so only a check of the contents can tell this file
    // from the right old one.
    other[7] ^= 1;
    write_file(f.dir.file("other"), with_trailer(other, PatchRecipe::trailer_bytes(1)));
    std::filesystem::create_directory(f.dir.file("folder"));
    // The last 64 bytes of an input are its trailer, so a file of exactly 64 bytes has no data
    // left. This is the longest file that gets the "or shorter" message.
    write_file(f.dir.file("tiny"), Bytes(64, 1));
    struct Case {
        // `args` are OLD, PATCH and OUT in that order. `file` is the path that the message must
        // begin with, and `says` need only occur somewhere in it.
        std::vector<std::string> args;
        int status;
        std::string file, says;
    };
    const std::string& o = f.old_path;
    const std::string p = f.patch_path, out = f.out_path;
    const Case cases[] = {
        {{o, f.dir.file("p.typo"), out}, -3, f.dir.file("p.typo"), "no such file or directory"},
        {{f.dir.file("folder"), p, out}, -3, f.dir.file("folder"), "is a directory"},
        {{f.dir.file("tiny"), p, out}, -5, f.dir.file("tiny"), "is 64 bytes long or shorter"},
        {{o, f.dir.file("random"), out}, -6, f.dir.file("random"), "is not a patch"},
        {{o, f.dir.file("random-reserved"), out}, -7, f.dir.file("random-reserved"), "is not a patch"},
        {{o, f.dir.file("cut.patch"), out}, -6, f.dir.file("cut.patch"), "the patch is cut off"},
        {{f.dir.file("other"), p, out}, -9, f.dir.file("other"),
         "is not the file this patch was made for: same length, other contents"},
        {{f.new_path, p, out}, -9, f.new_path, "the old file is already the patched version"},
        {{o, p, f.dir.file("no/such/out")}, -3, f.dir.file("no/such/out"),
         "cannot be written: its folder does not exist"},
        {{o, p, f.dir.file("folder")}, -3, f.dir.file("folder"), "is a directory"},
    };
    for (const auto& c : cases) {
        RunResult r = run_program(kApply, c.args);
        // Masking gives the value a parent process sees: -6 becomes 250, -7 becomes 249.
        EXPECT_EQ(r.exit_code, c.status & 0xff) << c.says;
        EXPECT_EQ(r.out, "\nProcessing error: " + std::to_string(c.status) + "\n");
        EXPECT_EQ(r.err.rfind("lzpatch: " + c.file + ": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // No run in this test may create `out`, so a file left by one case would also fail the
        // cases after it.
        EXPECT_FALSE(file_exists(out)) << c.says;
    }

    // A write that runs out of room names the reason from the system.
    {
        // 4096 bytes is well below the 12 KB or so of output, so the apply gets as far as writing
        // and fails there. The patch was made earlier, outside the limit.
        FileSizeLimit limit(4096);
        RunResult r = run_program(kApply, {o, p, out});
        EXPECT_EQ(r.exit_code, 253);
        EXPECT_EQ(r.err, "lzpatch: " + out + ": cannot be written: the file would be larger than allowed\n");
    }
    // The part written before the limit struck must be gone too.
    EXPECT_FALSE(file_exists(out));
}

// An existing OUT that the user could not write is refused (-3) and kept;
// a new OUT takes the old file's permission bits.
TEST(Lzpatch, OutputPermissions) {
    Files f;
    ASSERT_EQ(f.make({"-q", "--seed", "5", f.old_path, f.new_path, f.patch_path}).exit_code, 0);
    // With the folder open to everybody, the other user could create or replace files in it. The
    // refusal must therefore come from the 0444 mode of OUT itself, even though a rename over it
    // would be allowed.
    ASSERT_EQ(chmod(f.dir.path().c_str(), 0777), 0);
    write_file(f.out_path, bytes_of("read-only"));
    ASSERT_EQ(chmod(f.out_path.c_str(), 0444), 0);
    RunOptions nobody;
    // Root ignores permission bits, so when the tests run as root the program has to run as
    // another user for 0444 to mean anything.
    nobody.unprivileged = true;
    RunResult r = run_program(kApply, {f.old_path, f.patch_path, f.out_path}, nobody);
    // Exit 127 is taken as "the program could not be started". It leads to a skip only for root,
    // where the switch of user explains it; for anyone else it fails the check below.
    if (r.exit_code == 127 && geteuid() == 0) GTEST_SKIP() << "the build folder is closed to the user nobody";
    EXPECT_EQ(r.exit_code, 253);
    EXPECT_EQ(r.out, "\nProcessing error: -3\n");
    EXPECT_EQ(r.err, "lzpatch: " + f.out_path + ": cannot be written: permission denied\n");
    EXPECT_EQ(read_file(f.out_path), bytes_of("read-only"));

    // The old file's mode is changed only now, after the refusal, because 0750 would keep the
    // other user from reading it.
    ASSERT_EQ(chmod(f.old_path.c_str(), 0750), 0);
    const std::string fresh = f.dir.file("fresh.bin");
    ASSERT_EQ(run_program(kApply, {f.old_path, f.patch_path, fresh}).exit_code, 0);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // The old file's bits pass through the umask: 0750 stays 0750 under 022, but becomes 0700
    // under 077.
    EXPECT_EQ(st.st_mode & 0777, 0750u & ~current_umask());
}

// -v prints the stage lines of patch making on standard output, as ever.
TEST(LzpatchMake, VerbosePrintsWhatPatchMakingPrints) {
    Files f;
    RunResult r = f.make({"-v", "--seed", "1", f.old_path, f.new_path, f.patch_path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Processing data...\nRdt: 0 (of ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\r\nPacking layer 2... Ok [NewSize: "), std::string::npos);
    // Compared with the exact end of the output, so nothing may be printed after the self-test's
    // "Ok" line.
    const std::string tail = "]\n\nTest unpacking... Ok\n";
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_EQ(r.err.rfind("lzpatch-make: wrote " + f.patch_path + ": ", 0), 0u) << r.err;
    EXPECT_FALSE(file_exists(f.dir.file("difftest.tmp")));
}

// Without -v: no counter, no stage lines; off a terminal no progress bar;
// one summary line on standard error.
TEST(LzpatchMake, ASummaryLineAndNoCounter) {
    Files f;
    RunResult r = f.make({"--seed", "1", f.old_path, f.new_path, f.patch_path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const Bytes patch = read_file(f.patch_path);
    // The size comes from the patch on disk, so the summary must report what was really written.
    const std::string expected = "lzpatch-make: wrote " + f.patch_path + ": " + std::to_string(patch.size()) +
                                 " bytes, ";
    EXPECT_EQ(r.err.rfind(expected, 0), 0u) << r.err;
    // The percentage refers to the whole new file, so the 64 trailer bytes are added to the data
    // size.
    EXPECT_NE(r.err.find("% of the new file (" + std::to_string(f.new_data.size() + 64) +
                         " bytes), reference encoder, "),
              std::string::npos)
        << r.err;
    // The counter and the progress bar both work by carriage returns, so the absence of any '\r'
    // shows that neither was drawn.
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST(LzpatchMake, AProgressBarOnATerminal) {
    if (!terminal_available()) GTEST_SKIP() << "no pseudo-terminal on this machine";
    Files f;
    RunOptions terminal;
    // Only standard error is put on the terminal. Standard output stays separate, so the check
    // that it is empty still means something.
    terminal.err_on_terminal = true;
    RunResult r = f.make({"--seed", "1", f.old_path, f.new_path, f.patch_path}, terminal);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("\rlzpatch-make: encoding [", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("%  "), std::string::npos) << r.err;
    // The match stops before the last digit of the time, which can differ from run to run.
    EXPECT_NE(r.err.find(" MB/s  0:0"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("lzpatch-make: wrote "), std::string::npos) << r.err;
    // -q: nothing at all, even on a terminal.
    RunResult quiet = f.make({"-q", "-f", f.old_path, f.new_path, f.patch_path}, terminal);
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.err, "");
}

TEST(LzpatchMake, QuietPrintsNothing) {
    Files f;
    RunResult r = f.make({"-q", f.old_path, f.new_path, f.patch_path});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // PATCH exists by now and -f is not given, which would also end in 253. The text is what shows
    // that the missing old file was reported, and that -q does not silence errors.
    RunResult bad = f.make({"-q", f.dir.file("missing"), f.new_path, f.patch_path});
    EXPECT_EQ(bad.exit_code, 253);  // -3
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("cannot be opened"), std::string::npos) << bad.err;
}

// The seed is read back from the header of the patch. It comes from --seed if given, else from
// SOURCE_DATE_EPOCH, else from the clock.
TEST(LzpatchMake, Seeds) {
    Files f;
    auto seed_of = [&](const std::vector<std::string>& args, RunOptions options) {
        RunResult r = f.make(args, options);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return patch_header_of(read_file(f.patch_path)).pad_seed;
    };
    RunOptions no_epoch;
    // Removed explicitly, because a build environment may have set it and the child would inherit
    // it, which would spoil the clock case below.
    no_epoch.unset_env = {"SOURCE_DATE_EPOCH"};
    RunOptions epoch;
    epoch.set_env = {{"SOURCE_DATE_EPOCH", "1700000000"}};
    const std::vector<std::string> paths = {f.old_path, f.new_path, f.patch_path};
    // Puts the given options first, then -f, then the three paths. Without -f every call after the
    // first would be refused, since they all write the same PATCH.
    auto with = [&](std::vector<std::string> front) {
        front.push_back("-f");  // the same PATCH made again
        front.insert(front.end(), paths.begin(), paths.end());
        return front;
    };
    // 4294967295 is the largest 32-bit value and must survive unchanged; UsageErrors has the next
    // number up, which is refused.
    EXPECT_EQ(seed_of(with({"-q", "--seed", "4294967295"}), no_epoch), 4294967295u);
    EXPECT_EQ(seed_of(with({"-q", "--seed", "3"}), epoch), 3u);  // the option wins
    EXPECT_EQ(seed_of(with({"-q"}), epoch), 1700000000u);
    // The clock is read before and after the run, and the seed must lie between the two. An exact
    // comparison would fail whenever a second ticks over during the make.
    uint32_t before = static_cast<uint32_t>(time(nullptr));
    uint32_t now = seed_of(with({"-q"}), no_epoch);
    EXPECT_GE(now, before);
    EXPECT_LE(now, static_cast<uint32_t>(time(nullptr)));

    Bytes first = read_file(f.patch_path);
    // Two runs with the same inputs and the same epoch must give identical files, header and pad
    // included.
    seed_of(with({"-q"}), epoch);
    Bytes a = read_file(f.patch_path);
    seed_of(with({"-q"}), epoch);
    EXPECT_EQ(read_file(f.patch_path), a);  // reproducible
}

// A bad command line exits with 2, apart from the 253 of a file error. No files "a" and "b" exist
// in the scratch folder, so in the cases with a bad seed or epoch the 2 also shows that these
// values are checked before any input is opened.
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
    // "c" is the PATCH argument of these cases, relative to the scratch folder in which make()
    // runs.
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

namespace {


}  // namespace

// The user's own difftest.tmp in the current folder is never touched; the
// self-test's scratch file is private and gone afterwards.
TEST(LzpatchMake, LeavesTheUsersFilesAlone) {
    Files f;
    // Same name as the scratch file of the self-test inside the library, placed in the folder
    // where the program runs, so a self-test using that name there would overwrite it.
    write_file(f.dir.file("difftest.tmp"), bytes_of("notes\n"));
    RunResult r = f.make({"-q", f.old_path, f.new_path, f.patch_path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(f.dir.file("difftest.tmp")), bytes_of("notes\n"));
    // The full listing is compared, so a leftover under any listed name fails, not just an
    // expected one.
    EXPECT_EQ(names_in(f.dir.path()), (std::vector<std::string>{"difftest.tmp", "new.bin", "old.bin", "p.patch"}));
    EXPECT_EQ(run_program(kApply, {f.old_path, f.patch_path, f.out_path}).exit_code, 0);
}

// What would lose a file or fail only at the end is refused before any
// work (no stage line printed, -v shows it) and leaves every file as it was.
TEST(LzpatchMake, RefusesBeforeAnyWork) {
    Files f;
    write_file(f.patch_path, bytes_of("an older patch"));
    // A second name for the same file. Comparing path strings would miss it, so the program has to
    // recognise the file itself.
    ASSERT_EQ(link(f.old_path.c_str(), f.dir.file("old-link").c_str()), 0);
    // A relative target is resolved from the folder that holds the link, so this points at the new
    // file whatever the current folder is.
    ASSERT_EQ(symlink("new.bin", f.dir.file("new-symlink").c_str()), 0);
    const Bytes old_file = read_file(f.old_path), new_file = read_file(f.new_path);
    struct Case {
        std::vector<std::string> args;
        std::string file, says;
    };
    // -f is present in the symlink and directory cases to show that it permits replacing an older
    // patch but never an input or a folder. It also stands between the paths, so options need not
    // come first.
    const Case cases[] = {
        {{f.old_path, f.new_path, f.old_path}, f.old_path, "PATCH is the old file"},
        {{f.old_path, f.new_path, f.dir.file("old-link")}, f.dir.file("old-link"), "PATCH is the old file"},
        {{f.old_path, f.new_path, "-f", f.dir.file("new-symlink")}, f.dir.file("new-symlink"), "PATCH is the new file"},
        {{f.old_path, f.new_path, f.patch_path}, f.patch_path, "already exists (-f replaces it)"},
        {{f.old_path, f.new_path, f.dir.file("no/such/p")}, f.dir.file("no/such/p"), "cannot be written: its folder does not exist"},
        {{f.old_path, f.new_path, "-f", f.dir.path()}, f.dir.path(), "is a directory"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-v"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = f.make(args);
        EXPECT_EQ(r.exit_code, 253) << c.says;
        EXPECT_EQ(r.out, "") << c.says;  // not even "Processing data..."
        // Only the two kinds of "PATCH is ..." message get the extra ending, for example "PATCH is
        // the old file: refusing to overwrite an input". The whole line is compared, so nothing
        // else may be printed.
        EXPECT_EQ(r.err, "lzpatch-make: " + c.file + ": " + c.says +
                             (c.says.rfind("PATCH is", 0) == 0 ? ": refusing to overwrite an input" : "") + "\n");
        EXPECT_EQ(read_file(f.old_path), old_file);
        EXPECT_EQ(read_file(f.new_path), new_file);
        EXPECT_EQ(read_file(f.patch_path), bytes_of("an older patch"));
    }
    // The counterpart of the "already exists" case: the same command with -f goes through and its
    // patch applies.
    RunResult forced = f.make({"-q", "-f", f.old_path, f.new_path, f.patch_path});
    EXPECT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_EQ(run_program(kApply, {f.old_path, f.patch_path, f.out_path}).exit_code, 0);
}

// In a folder the user may not write, the make fails at once (not after the
// encoding) and leaves nothing.
TEST(LzpatchMake, AnUnwritableFolderFailsAtOnce) {
    Files f;
    // 0555 still lets the other user enter the folder and read the inputs, so the only thing that
    // can fail is creating the patch.
    ASSERT_EQ(chmod(f.dir.path().c_str(), 0555), 0);
    RunOptions nobody;
    nobody.unprivileged = true;
    // make() is bypassed here, so the folder has to be set by hand for the relative names to
    // resolve. The message then shows "p.patch" just as it was typed.
    nobody.cwd = f.dir.path();
    RunResult r = run_program(kMake, {"-v", "old.bin", "new.bin", "p.patch"}, nobody);
    if (r.exit_code == 127 && geteuid() == 0) GTEST_SKIP() << "the build folder is closed to the user nobody";
    EXPECT_EQ(r.exit_code, 253);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lzpatch-make: p.patch: cannot be written: permission denied\n");
    EXPECT_EQ(names_in(f.dir.path()), (std::vector<std::string>{"new.bin", "old.bin"}));
    // Entries can be removed only from a writable folder, so the permission must return before the
    // scratch folder is cleaned up.
    ASSERT_EQ(chmod(f.dir.path().c_str(), 0700), 0);
}

// A failed self-test writes no patch and keeps the one that stood there;
// one that passes replaces it, and leaves nothing else behind. With both
// encoders.
TEST(LzpatchMake, AFailedSelfTestWritesNothing) {
    for (const bool best : {false, true}) {
        SCOPED_TRACE(best ? "best encoder" : "reference encoder");
        Files f;
        write_file(f.patch_path, bytes_of("an older patch"));
        // -f is needed because an older patch already stands at PATCH; without it the run would be
        // refused before reaching the self-test. The fixed seed makes the later runs comparable.
        std::vector<std::string> args = {"-f", "--seed", "3", f.old_path, f.new_path, f.patch_path};
        if (best) args.insert(args.begin(), "--best");
        RunResult r;
        {
            // The patch (a few KB) would fit; the 12 KB self-test output does not.
            FileSizeLimit limit(6000);
            r = f.make(args);
        }
        EXPECT_EQ(r.exit_code, 253);
        EXPECT_EQ(r.err, "lzpatch-make: " + f.patch_path +
                             ": the new patch failed its self-test (a file cannot be opened, read or written: the "
                             "file would be larger than allowed); nothing was written\n");
        // Even with -f the older patch may be replaced only once the new one has passed its
        // self-test.
        EXPECT_EQ(read_file(f.patch_path), bytes_of("an older patch"));
        EXPECT_EQ(names_in(f.dir.path()), (std::vector<std::string>{"new.bin", "old.bin", "p.patch"}));

        // The same command outside the size limit, with the summary line silenced.
        args.insert(args.begin(), "-q");
        ASSERT_EQ(f.make(args).exit_code, 0);
        const Bytes replaced = read_file(f.patch_path);
        // PATCH is the last argument, so this sends the patch to standard output while the seed
        // and the encoder stay the same.
        args.back() = "-";
        EXPECT_TRUE(bytes_of(f.make(args).out) == replaced);  // the whole patch, as made anew
        EXPECT_EQ(names_in(f.dir.path()), (std::vector<std::string>{"new.bin", "old.bin", "p.patch"}));
        ASSERT_EQ(run_program(kApply, {f.old_path, f.patch_path, f.out_path}).exit_code, 0);
        EXPECT_TRUE(read_file(f.out_path) == read_file(f.new_path));
    }
}

// PATCH "-" writes the patch to standard output: the same bytes as a file.
TEST(LzpatchMake, PatchToStandardOutput) {
    Files f;
    ASSERT_EQ(f.make({"-q", "--seed", "7", f.old_path, f.new_path, f.patch_path}).exit_code, 0);
    // -v is the hard case: stage lines normally go to standard output, where they would end up in
    // the middle of the patch. The byte comparison below would catch a single stray character.
    RunResult r = f.make({"-v", "--seed", "7", f.old_path, f.new_path, "-"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(bytes_of(r.out), read_file(f.patch_path));
    EXPECT_NE(r.err.find("Test unpacking... Ok\n"), std::string::npos);  // stage lines moved to stderr
    EXPECT_NE(r.err.find("wrote the patch to standard output"), std::string::npos);
    EXPECT_EQ(names_in(f.dir.path()), (std::vector<std::string>{"new.bin", "old.bin", "p.patch"}));
}

// On a terminal, an apply that packs a package again shows a bar on
// standard error and clears it; off a terminal, and for a small plain
// file, nothing is drawn.
TEST(Lzpatch, AProgressBarOnATerminalForPackages) {
    if (!terminal_available()) GTEST_SKIP() << "no pseudo-terminal on this machine";
    ScratchDir dir;
    make_package_patch(dir, kMake);
    // An ASSERT that fails inside the helper returns only from the helper, so the test has to look
    // for the failure itself and stop.
    if (HasFatalFailure()) return;
    RunOptions options;
    options.cwd = dir.path();
    options.err_on_terminal = true;
    RunResult r = run_program(kApply, {"old.pkg", "p", "out.pkg"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("\rlzpatch: applying [", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("100%"), std::string::npos) << r.err;
    // Ending in '\r' leaves the cursor at the start of the line, ready for whatever is printed
    // next.
    EXPECT_EQ(r.err.back(), '\r');  // the line is cleared at the end
    // Packed again: the same contents as the new package (lzpatch-info says "already patched").
    EXPECT_EQ(run_program(kBin + "/lzpatch-info", {dir.file("p"), dir.file("out.pkg")}).exit_code, 1);

    // The same apply of the same package, with only the terminal taken away, must leave standard
    // error empty.
    options.err_on_terminal = false;
    EXPECT_EQ(run_program(kApply, {"old.pkg", "p", "out2.pkg"}, options).err, "");
    Files f;
    ASSERT_EQ(f.make({"-q", f.old_path, f.new_path, f.patch_path}).exit_code, 0);
    RunOptions terminal;
    // The reverse case: the terminal is there, but a plain file of about 12 KB must draw no bar.
    terminal.err_on_terminal = true;
    EXPECT_EQ(run_program(kApply, {f.old_path, f.patch_path, f.out_path}, terminal).err, "");
}

// --best: the same format (lzpatch applies it), a smaller patch than the
// reference encoder's, named in the summary line.
TEST(LzpatchMake, BestMakesASmallerPatchThatApplies) {
    Files f;
    RunResult ref = f.make({"-q", "--seed", "1", f.old_path, f.new_path, f.patch_path});
    ASSERT_EQ(ref.exit_code, 0) << ref.err;
    const size_t ref_size = read_file(f.patch_path).size();
    const std::string best_path = f.dir.file("best.patch");
    // Inputs and seed match the first run, so the encoder alone accounts for the difference in
    // size. A separate PATCH name keeps both files and needs no -f.
    RunResult best = f.make({"--best", "--seed", "1", f.old_path, f.new_path, best_path});
    ASSERT_EQ(best.exit_code, 0) << best.err;
    EXPECT_NE(best.err.find("best encoder"), std::string::npos) << best.err;
    // Requires a saving of more than 8000 bytes: against a reference patch of 20000, the best one
    // may have at most 11999. Adding on the left avoids ref_size - 8000, which would wrap around
    // to a huge unsigned number for a small reference patch.
    EXPECT_LT(read_file(best_path).size() + 8000, ref_size);
    ASSERT_EQ(run_program(kApply, {f.old_path, best_path, f.out_path}).exit_code, 0);
    EXPECT_TRUE(read_file(f.out_path) == read_file(f.new_path));
    RunResult help = run_program(kMake, {"--help"});
    EXPECT_NE(help.out.find("--best"), std::string::npos);
}
