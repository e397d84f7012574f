// The programs' failure tables: the lookup in programs/cli, and, end to
// end, the rows of each program's table that the other program tests do not
// reach: the failure provoked, its exit status and its whole message.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "common/crc32.h"
#include "programs/cli.h"
#include "tests/patch/patch_fixture.h"
#include "tests/support/package_builder.h"
#include "tests/support/run.h"
#include "tests/support/trees.h"

namespace {

const std::string kBin = LZPATCH_BIN_DIR;

// --- The lookup ---

enum : int32_t { STEP_A = 1, STEP_B };
// Several rows can match one failure, so their order decides. Status -2 stands before the STEP_B
// row and takes that status from it, and the last row, open in all three keys, catches what is
// left.
const CliFailure kRows[] = {
    {STEP_A, -3, 7, 30, "a, -3, cause 7"},
    {STEP_A, -3, CLI_ANY, 31, "a, -3: {1}"},
    {CLI_ANY, -2, CLI_ANY, 32, "any step, -2"},
    {STEP_B, CLI_ANY, CLI_ANY, CLI_EXIT_IS_STATUS, "b: {2} of {1}{3}"},
    {CLI_ANY, CLI_ANY, CLI_ANY, 39, "the rest"},
};
const CliFailureTable kTable = cli_failure_table("prog", kRows);

TEST(CliFailureTable, TheFirstMatchingRowIsTheFailures) {
    struct Case {
        int32_t step, status, cause;
        size_t row;
    };
    // {STEP_B, -2, 0} fits rows 2, 3 and 4 and must give 2, the earliest. {STEP_A, -3, 8} misses
    // row 0 by its cause alone and drops to row 1. Step 99 is in no row, so only the last one
    // takes it.
    const Case cases[] = {
        {STEP_A, -3, 7, 0},  {STEP_A, -3, 0, 1}, {STEP_A, -3, 8, 1}, {STEP_A, -2, 7, 2},
        {STEP_B, -2, 0, 2},  {STEP_B, -3, 7, 3}, {STEP_A, -5, 0, 4}, {99, -3, 7, 4},
    };
    // The comparison is by address: the lookup has to return a pointer into kRows itself, not to a
    // copy of the row.
    for (const Case& c : cases)
        EXPECT_EQ(cli_failure_find(kTable, c.step, c.status, c.cause), &kRows[c.row])
            << c.step << " " << c.status << " " << c.cause;
    // Row 3 has CLI_EXIT_IS_STATUS in place of an exit number, so -9 passes through, while row 1
    // gives its fixed 31 whatever the status.
    EXPECT_EQ(cli_failure_exit(kRows[3], -9), -9);  // the status itself
    EXPECT_EQ(cli_failure_exit(kRows[1], -9), 31);
}

TEST(CliFailureTable, DetailsFillTheirPlaces) {
    // Places count from 1 and may stand in any order: the text has {2} before {1}, so "y" is
    // printed ahead of "x".
    EXPECT_EQ(cli_failure_text(kRows[3], {"x", "y", "!"}), "b: y of x!");
    EXPECT_EQ(cli_failure_text(kRows[3], {"x"}), "b:  of x");  // a missing detail is empty
    EXPECT_EQ(cli_failure_text(kRows[0], {"x"}), "a, -3, cause 7");
    // Only {1}, {2} and {3} are places. {0}, {4}, {12} and the unclosed "{1 " stay as they are
    // written, and the scan still has to find the real {1} after them.
    const CliFailure braces = {0, 0, 0, 0, "{0} {4} {1 {12} {1}}"};
    EXPECT_EQ(cli_failure_text(braces, {"a"}), "{0} {4} {1 {12} a}");
    // The largest 64-bit value, 2^64 - 1, must come out unsigned and with all its digits; the
    // hexadecimal form is padded to eight digits.
    EXPECT_EQ(cli_decimal(18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(cli_hex32(0xbeef), "0x0000beef");
}

// --- The programs ---

// Every bad input of the cases below, in one folder (named relative to it,
// as the messages name them).
struct Inputs {
    ScratchDir dir;
    // Runs every program inside `dir`, which is why the expected messages can hold bare names such
    // as "old.bin" and not a path that changes from run to run.
    RunOptions here;
    Inputs() {
        here.cwd = dir.path();
        const Bytes old_data = sample_old(12000, 21), new_data = sample_edit(old_data, 22);
        // The programs count the data without its 64-byte trailer, so this file has 12000 bytes of
        // data, and shorter.bin below has 11999 under the same trailer.
        put("old.bin", with_trailer(old_data, PatchRecipe::trailer_bytes(1)));
        put("new.bin", with_trailer(new_data, PatchRecipe::trailer_bytes(2)));
        put("shorter.bin", with_trailer(Bytes(old_data.begin(), old_data.end() - 1), PatchRecipe::trailer_bytes(1)));
        // The two boundary lengths: 64 bytes is a trailer with no data before it, and 128 bytes is
        // a patch header with no payload behind it. Both must be refused as too short.
        put("tiny", Bytes(64, 1));
        put("hdr", Bytes(128, 'D'));
        put("plain", Bytes(300, 'x'));
        put("empty", Bytes());
        put("short-trailer", bytes_of("short"));
        // Serves both as a path that cannot be read as a file and, being empty, as an old tree in
        // which everything is missing.
        std::filesystem::create_directory(dir.file("folder"));

        PatchRecipe recipe;
        recipe.old_data = old_data;
        recipe.new_data = new_data;
        // Without layer 2 the plain payload is the delta stream itself, which the undecodable
        // patch below relies on when it changes the stream directly.
        recipe.layer2 = 0;
        const Bytes patch = build_patch(recipe);
        put("p.patch", patch);
        // Offset 300 lies behind the 128-byte header, so this changes the payload and leaves the
        // header's checksums as they were.
        edit("flip.patch", patch, [](Bytes& b, PatchHeader&) { b[300] ^= 4; });
        edit("reserved.patch", patch, [](Bytes&, PatchHeader& h) { h.reserved = 1; });
        edit("pad-long.patch", patch, [](Bytes&, PatchHeader& h) { h.pad_len = 0xFFFFFF; });
        // This length is 16 below 2^32, so adding the 12000 bytes of old data already passes what
        // 32 bits can hold.
        edit("huge.patch", patch, [](Bytes&, PatchHeader& h) { h.new_len = 0xFFFFFFF0u; });
        // The stream still decodes to the original length, one byte less than the header now
        // promises.
        edit("longer.patch", patch, [](Bytes&, PatchHeader& h) { h.new_len += 1; });
        // Nothing in the patch alone contradicts this value; it shows only when the patch is
        // applied to old.bin and the result is summed.
        edit("new-crc.patch", patch, [](Bytes&, PatchHeader& h) { h.new_crc ^= 1; });
        // The new data is a plain sample and not a package image, so rebuilding it works and the
        // packing that follows fails.
        edit("package-flag.patch", patch, [](Bytes&, PatchHeader& h) { h.new_is_package = 1; });
        {
            // A delta stream that does not decode, under a CRC-32 that holds.
            Bytes b = patch;
            Bytes stream = plain_payload(b);
            // The damage starts 7/40 of the way in, so a stream of 400 bytes has bytes 70 to 85
            // overwritten. The 16 bytes fit for any stream of at least 19 bytes.
            const size_t at = 7 * stream.size() / 40;
            for (size_t i = at; i < at + 16; ++i) stream[i] = 0xFF;
            set_plain_payload(b, stream);
            // The header is read only after the payload has been put back, so that set_header does
            // not restore fields from before that change. The new delta CRC then lets the patch
            // get past the checksum and fail in the decoder.
            PatchHeader h = patch_header_of(b);
            h.delta_crc = crc32_of(stream.data(), static_cast<uint32_t>(stream.size()));
            set_header(b, h);
            put("undecodable.patch", b);
        }
        // The same recipe again, now with a payload that has to be decoded once to give the delta
        // stream.
        recipe.layer2 = 1;
        const Bytes layer2 = build_patch(recipe);
        // Layer 2 itself stays intact here; what it decodes to no longer matches the delta CRC.
        edit("layer2-crc.patch", layer2, [](Bytes&, PatchHeader& h) { h.delta_crc ^= 1; });
        {
            Bytes b = layer2;
            Bytes l2 = plain_payload(b);
            // XOR with a value other than 0 changes each of the 20 bytes, whatever they held. The
            // header is not edited by hand in this case.
            for (size_t i = 20; i < 40; ++i) l2[i] ^= 0xA5;
            set_plain_payload(b, l2);
            put("layer2-outside.patch", b);
        }

        TestPackage pkg;
        pkg.items = {compressed_item(sample_old(4000, 7), 0, 2)};
        pkg.trailer = PatchRecipe::trailer_bytes(0);
        const Bytes package = build_package(pkg).bytes;
        Bytes damaged = package;
        // Flips one bit in the fifth byte before the 64-byte trailer, near the end of the
        // package's own data, and leaves the trailer alone.
        damaged[damaged.size() - 64 - 5] ^= 1;
        put("damaged.pkg", damaged);
        TestPackage inconsistent = pkg;
        // The edit hook changes the descriptor that the builder would have written: the unpacked
        // size becomes 0 while the packed size does not, and a valid item has both or neither at
        // 0.
        inconsistent.edit = [](PackageHeader&, std::vector<PackageItem>& items) { items[0].unpacked_size = 0; };
        put("inconsistent.pkg", build_package(inconsistent).bytes);
        TestPackage cut = pkg;
        // The count claims 5000 descriptors in a file with room for 34, the number that the unpack
        // message below reports.
        cut.edit = [](PackageHeader& h, std::vector<PackageItem>&) { h.item_count = 5000; };
        put("cut-table.pkg", build_package(cut).bytes);
        TestPackage image;
        // Its item is stored uncompressed, as pack takes it, so the case that uses this file gets
        // as far as writing its output.
        image.items = {plain_item(sample_old(3000, 3), 0, 1)};
        put("image.pkg", build_package(image).bytes);
    }
    void put(const std::string& name, const Bytes& bytes) const { write_file(dir.file(name), bytes); }
    // Takes the patch by value, so the intact one can serve for the next edit. The header is
    // written back last: a change to a header field has to go through the PatchHeader, because one
    // made in the bytes would be overwritten.
    template <typename Edit>
    void edit(const std::string& name, Bytes bytes, Edit change) const {
        PatchHeader h = patch_header_of(bytes);
        change(bytes, h);
        set_header(bytes, h);
        put(name, bytes);
    }
};

struct Case {
    std::vector<std::string> args;
    // A negative status arrives as its low eight bits: -11 becomes 256 - 11 = 245, and -3 becomes
    // 253.
    int exit_code;  // as the shell sees it
    // Compared as a whole, so an extra line on standard error fails the case too.
    std::string err;
    // Left empty, it means that standard output is not compared, not that it has to be empty.
    std::string out = {};  // checked when given
    std::map<std::string, std::string> env = {};
};

void expect_cases(const Inputs& in, const std::string& program, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // A fresh copy for each case, so that one case's environment does not reach the next.
        RunOptions options = in.here;
        options.set_env = c.env;
        RunResult r = run_program(kBin + "/" + program, c.args, options);
        const std::string what = program + " " + testing::PrintToString(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << what << "\n" << r.err;
        EXPECT_EQ(r.err, c.err) << what;
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out) << what;
        }
    }
}

// The line that lzpatch prints on standard output besides its message. It shows the signed status,
// so a case pairs -11 here with exit code 245.
std::string processing_error(int status) { return "\nProcessing error: " + std::to_string(status) + "\n"; }

}  // namespace

TEST(FailureTables, Lzpatch) {
    Inputs in;
    // Different causes share a status: -6 stands for a file that is too short, an overlong pad,
    // impossible lengths and a failed checksum. Only the message tells them apart, so it is
    // compared in full.
    const std::vector<Case> cases = {
        {{"inconsistent.pkg", "p.patch", "out"}, 245,
         "lzpatch: inconsistent.pkg: is a package with an inconsistent item descriptor\n", processing_error(-11)},
        {{"damaged.pkg", "p.patch", "out"}, 248,
         "lzpatch: damaged.pkg: is a package that cannot be unpacked: it is damaged\n", processing_error(-8)},
        {{"old.bin", "folder", "out"}, 253, "lzpatch: folder: is a directory\n", processing_error(-3)},
        {{"old.bin", "hdr", "out"}, 250, "lzpatch: hdr: is not a patch: no longer than a patch header (128 bytes)\n",
         processing_error(-6)},
        {{"old.bin", "reserved.patch", "out"}, 249,
         "lzpatch: reserved.patch: is not a patch this program can apply: its reserved header word is not 0\n",
         processing_error(-7)},
        {{"old.bin", "pad-long.patch", "out"}, 250,
         "lzpatch: pad-long.patch: the patch is damaged: its scramble pad is longer than any patch has\n",
         processing_error(-6)},
        {{"old.bin", "huge.patch", "out"}, 250,
         "lzpatch: huge.patch: the patch is damaged: its lengths do not fit a 32-bit work area\n", processing_error(-6)},
        {{"old.bin", "flip.patch", "out"}, 250, "lzpatch: flip.patch: the patch is damaged: a checksum does not match\n",
         processing_error(-6)},
        {{"old.bin", "undecodable.patch", "out"}, 251,
         "lzpatch: undecodable.patch: the patch is damaged: its delta does not decode\n", processing_error(-5)},
        {{"shorter.bin", "p.patch", "out"}, 247,
         "lzpatch: shorter.bin: is not the file this patch was made for: 11999 bytes of data where the patch expects "
         "12000\n",
         processing_error(-9)},
        {{"old.bin", "package-flag.patch", "out"}, 248, "lzpatch: out: the new data cannot be packed as a package\n",
         processing_error(-8)},
    };
    expect_cases(in, "lzpatch", cases);
    // No refusal may leave an output, not even the package-flag case, which fails only once the
    // new data is there to be packed.
    EXPECT_FALSE(file_exists(in.dir.file("out")));
}

TEST(FailureTables, LzpatchInfo) {
    Inputs in;
    // Builds the message for a named file. The memory-limit case spells its message out because
    // that one begins with the variable and not with a file.
    auto says = [](const std::string& file, const std::string& what) { return "lzpatch-info: " + file + ": " + what + "\n"; };
    // Exit codes here are small positive numbers: 3 for an unreadable file, 4 for a damaged patch,
    // 6 for an old package that cannot be used. The last two patches are given old.bin as well,
    // since their damage shows only when they are applied.
    const std::vector<Case> cases = {
        {{"p.patch"}, 2,
         "lzpatch-info: LZPATCH_MEMORY_LIMIT=much: not a size in bytes (a number, optionally followed by K, M or G)\n",
         "", {{"LZPATCH_MEMORY_LIMIT", "much"}}},
        {{"folder"}, 3, says("folder", "cannot be opened or read")},
        {{"pad-long.patch"}, 4, says("pad-long.patch", "the patch is damaged: its scramble pad is longer than any patch has")},
        {{"huge.patch"}, 4, says("huge.patch", "the patch is damaged: its lengths do not fit a 32-bit work area")},
        {{"longer.patch"}, 4,
         says("longer.patch", "the patch is damaged: its delta stream decodes to another length than the new file's")},
        {{"undecodable.patch"}, 4, says("undecodable.patch", "the patch is damaged: its delta stream does not decode")},
        {{"layer2-crc.patch"}, 4,
         says("layer2-crc.patch", "the patch is damaged: its layer 2 does not decode to its delta stream")},
        {{"layer2-outside.patch"}, 4,
         says("layer2-outside.patch", "the patch is damaged: its layer 2 reaches outside its delta stream")},
        {{"p.patch", "inconsistent.pkg"}, 6, says("inconsistent.pkg", "is a package with an inconsistent item descriptor")},
        {{"p.patch", "damaged.pkg"}, 6, says("damaged.pkg", "is a package that cannot be unpacked: it is damaged")},
        {{"new-crc.patch", "old.bin"}, 4,
         says("new-crc.patch", "the patch is damaged: applied to this old file it does not give the new data")},
        {{"package-flag.patch", "old.bin"}, 4,
         says("package-flag.patch", "the patch is damaged: its new data cannot be packed as a package")},
    };
    expect_cases(in, "lzpatch-info", cases);
}

TEST(FailureTables, LzpatchMake) {
    Inputs in;
    // Two inputs of 9 MiB make 18 MiB, over the 16 MiB window that holds without --best, though
    // each would fit alone. Their last 64 bytes count as the trailer.
    Bytes big(9u << 20, 1);
    in.put("big-old", big);
    // One byte makes the two files differ, so the case is not one of identical inputs.
    big[100] = 2;
    in.put("big-new", big);
    // Exit codes are low bytes of negative statuses again: 251 is -5, 252 is -4 and 253 is -3.
    const std::vector<Case> cases = {
        {{"-q", "tiny", "new.bin", "x"}, 251,
         "lzpatch-make: tiny: is 64 bytes long or shorter: every input ends in a 64-byte trailer\n"},
        {{"-q", "old.bin", "inconsistent.pkg", "x"}, 245,
         "lzpatch-make: inconsistent.pkg: is a package with an inconsistent item descriptor\n"},
        {{"-q", "damaged.pkg", "new.bin", "x"}, 248,
         "lzpatch-make: damaged.pkg: is a package that cannot be unpacked: it is damaged\n"},
        {{"-q", "big-old", "big-new", "x"}, 252,
         "lzpatch-make: old and new data together exceed the window (16 MiB; 1.5 GiB with --best)\n"},
        // PATCH -: the self-test's scratch file goes to TMPDIR.
        {{"-q", "old.bin", "new.bin", "-"}, 253,
         "lzpatch-make: /nonexistent/lzpatch-make: the self-test's scratch file cannot be created beside it: no such "
         "file or directory\n",
         "", {{"TMPDIR", "/nonexistent"}}},
    };
    expect_cases(in, "lzpatch-make", cases);
    EXPECT_FALSE(file_exists(in.dir.file("x")));
}

TEST(FailureTables, LzpatchPkg) {
    Inputs in;
    // The same cut table gives two messages, as only unpack adds how many descriptors fit. The
    // rebuild case also names a damaged package, but the five-byte trailer file has to be the
    // failure reported.
    const std::vector<Case> cases = {
        {{"info", "cut-table.pkg"}, 4,
         "lzpatch-pkg: cut-table.pkg: the package is damaged: its item table runs past the end of the file\n"},
        {{"unpack", "cut-table.pkg", "x"}, 4,
         "lzpatch-pkg: cut-table.pkg: the package is damaged: its item table runs past the end of the file (34 of "
         "5000 descriptors)\n"},
        {{"unpack", "inconsistent.pkg", "x"}, 4,
         "lzpatch-pkg: inconsistent.pkg: the package is damaged: item 0: only one of its two sizes is 0\n"},
        {{"pack", "empty", "x"}, 1, "lzpatch-pkg: empty: is empty\n"},
        {{"rebuild", "--trailer", "short-trailer", "damaged.pkg", "x"}, 3,
         "lzpatch-pkg: short-trailer: is shorter than a 64-byte trailer\n"},
        {{"pack", "image.pkg", "no/such/x"}, 3, "lzpatch-pkg: no/such/x: cannot be written\n"},
    };
    expect_cases(in, "lzpatch-pkg", cases);
    EXPECT_FALSE(file_exists(in.dir.file("x")));
}

TEST(FailureTables, LzpatchSet) {
    Inputs in;
    // Between the trees "a" changes, "b" is added, and "d" and "d/t" stay the same. That is why
    // extracting "d/t" finds nothing stored, and why an empty folder lacks exactly the three old
    // entries "a", "d" and "d/t".
    make_tree(in.dir.file("o"), {{{"d", "d"}, {"d/t", "hi\n"}, {"a", "old contents\n"}}, {}});
    make_tree(in.dir.file("n"), {{{"d", "d"}, {"d/t", "hi\n"}, {"a", "new contents\n"}, {"b", "added\n"}}, {}});
    std::filesystem::create_directory(in.dir.file("f1"));
    std::filesystem::create_directory(in.dir.file("f2"));
    // A named pipe is none of the kinds a set can hold. The tree f1 stays empty, so the pipe is
    // the only thing to report.
    ASSERT_EQ(mkfifo(in.dir.file("f2/pipe").c_str(), 0600), 0);
    // The cases below read s.set, so the test stops here if it cannot be made.
    ASSERT_EQ(run_program(kBin + "/lzpatch-set", {"make", "-q", "o", "n", "s.set"}, in.here).exit_code, 0);
    const std::vector<Case> cases = {
        {{"info", "plain"}, 4, "lzpatch-set: plain: damaged patch set: not a patch set\n"},
        {{"make", "-q", "missing", "n", "x"}, 3, "lzpatch-set: missing: cannot be read\n"},
        {{"make", "-q", "f1", "f2", "x"}, 8,
         "lzpatch-set: pipe: is not a file, directory or symbolic link, or its name cannot be in a set\n"},
        {{"make", "-q", "o", "n", "no/such/x"}, 3, "lzpatch-set: no/such/x: cannot be written\n"},
        {{"extract", "s.set", "absent", "x"}, 1, "lzpatch-set: absent: no such entry in the set\n"},
        {{"extract", "s.set", "d/t", "x"}, 1, "lzpatch-set: d/t: has nothing stored (unchanged)\n"},
        {{"info", "s.set", "n"}, 1, "", "n: already the new version\n"},
        {{"apply", "folder", "s.set"}, 5,
         "lzpatch-set: folder is not the old version; 3 file(s) stand in the way:\n  a: is missing\n  d: is missing (a "
         "directory)\n  d/t: is missing\n"},
    };
    for (Case c : cases) {
        // With a tree as third argument, info prints its listing before the verdict. expect_cases
        // compares the whole of standard output, so this case is run here and only the end is
        // compared.
        if (c.args[0] == "info" && c.args.size() == 3) {
            // The verdict is the last line of what info prints.
            RunResult r = run_program(kBin + "/lzpatch-set", c.args, in.here);
            EXPECT_EQ(r.exit_code, c.exit_code);
            EXPECT_EQ(r.err, "");
            // The sizes are unsigned: with a shorter output the subtraction below would wrap and
            // substr would throw, so the test has to stop first.
            ASSERT_GE(r.out.size(), c.out.size());
            EXPECT_EQ(r.out.substr(r.out.size() - c.out.size()), c.out);
        } else {
            expect_cases(in, "lzpatch-set", {c});
        }
    }
    EXPECT_FALSE(file_exists(in.dir.file("x")));
}
