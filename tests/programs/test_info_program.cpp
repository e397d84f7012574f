// lzpatch-info as a user runs it.
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/package_builder.h"
#include "tests/support/run.h"
#include "tests/patch/patch_fixture.h"
#include "tests/programs/program_fixture.h"

namespace {

const std::string kInfo = std::string(LZPATCH_BIN_DIR) + "/lzpatch-info";
const std::string kMake = std::string(LZPATCH_BIN_DIR) + "/lzpatch-make";

// Members are initialised in the order they are declared: `dir` has to come before the paths made
// from it, and old_data before the new_data edited from it.
struct Patched {
    ScratchDir dir;
    Bytes old_data = sample_old(9000, 41);
    Bytes new_data = sample_edit(old_data, 42);
    std::string old_path = dir.file("old.bin"), new_path = dir.file("new.bin"),
                patch_path = dir.file("fix.patch");
    // Old and new file get different trailers, so a test can tell from the output which of the two
    // the patch carries.
    Patched() {
        write_file(old_path, with_trailer(old_data, PatchRecipe::trailer_bytes(3)));
        write_file(new_path, with_trailer(new_data, PatchRecipe::trailer_bytes(4)));
        RunOptions options;
        options.cwd = dir.path();
        // EXPECT and not ASSERT, because a fatal assertion returns from its function and does not
        // compile in a constructor. The fixed seed makes the time that lzpatch-info shows
        // predictable.
        EXPECT_EQ(run_program(kMake, {"-q", "--seed", "86400", old_path, new_path, patch_path}, options).exit_code, 0);
    }
    RunResult info(const std::vector<std::string>& args) { return run_program(kInfo, args); }
};

// A patch for p's pair whose payload is layer 2, changed by `edit`.
Bytes with_layer2(const Patched& p, const std::function<void(Bytes&)>& edit) {
    PatchRecipe recipe;
    recipe.old_data = p.old_data;
    recipe.new_data = p.new_data;
    recipe.layer2 = 1;
    Bytes patch = build_patch(recipe);
    // The edit works on the plain form of the payload, and set_plain_payload puts the result back
    // into the patch. The edit may change the length, as the cases that add or drop a byte do.
    Bytes plain = plain_payload(patch);
    edit(plain);
    set_plain_payload(patch, plain);
    return patch;
}

}  // namespace

TEST(LzpatchInfo, ShowsTheHeader) {
    Patched p;
    RunResult r = p.info({p.patch_path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The expected checksum and new length are read from the patch just made, so the test does not
    // depend on what the sample data happens to give.
    const PatchHeader h = patch_header_of(read_file(p.patch_path));
    // Seed 86400 is one day in seconds, hence 1970-01-02. The bytes "04 05 06 07" come from the
    // new file's trailer, made with 4, where the old one was made with 3. The buffer of nine holds
    // eight hexadecimal digits and the closing null.
    for (const std::string& needle :
         {"CRC-32 0x" + [&] { char b[9]; snprintf(b, 9, "%08x", h.payload_crc); return std::string(b); }() + ": holds",
          std::string("9000 bytes"), std::to_string(h.new_len) + " bytes", std::string("1970-01-02 00:00:00 UTC"),
          std::string("written as a plain file"), std::string("04 05 06 07"), std::string("delta stream")})
        EXPECT_NE(r.out.find(needle), std::string::npos) << needle << "\n" << r.out;
}

TEST(LzpatchInfo, TellsWhichFileItIs) {
    Patched p;
    Bytes other = p.old_data;
    // One flipped bit keeps the length at 9000, so that only the CRC-32 can give this file away.
    other[100] ^= 1;
    const std::string same_length = p.dir.file("same-length"), shorter = p.dir.file("shorter"),
                      tiny = p.dir.file("tiny");
    write_file(same_length, with_trailer(other, PatchRecipe::trailer_bytes(3)));
    write_file(shorter, with_trailer(Bytes(other.begin(), other.end() - 1), PatchRecipe::trailer_bytes(3)));
    write_file(tiny, Bytes(10, 1));
    struct Case {
        std::string old_path;
        int exit_code;
        std::string says;
    };
    // The verdict is in the exit code: 0 for the right old file, 1 for one already patched, 5 for
    // a wrong one and 3 for one that cannot be opened.
    const Case cases[] = {
        {p.old_path, 0, "the patch applies to"},
        {p.new_path, 1, "is already the patched version"},
        {same_length, 5, "same length, but CRC-32"},
        {shorter, 5, "8999 bytes of data where the patch expects 9000"},
        {tiny, 5, "64 bytes long or shorter"},
        {p.dir.file("missing"), 3, "cannot be opened"},
    };
    for (const auto& c : cases) {
        RunResult r = p.info({p.patch_path, c.old_path});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.old_path;
        // The two streams are searched together, since some verdicts are normal output and others
        // are errors.
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << c.old_path << "\n" << r.out << r.err;
    }
}

TEST(LzpatchInfo, DamagedPatches) {
    Patched p;
    const Bytes good = read_file(p.patch_path);
    struct Case {
        const char* name;
        // A function, so each patch is built when its case runs; those made from `good` work on a
        // copy and leave it intact for the next.
        std::function<Bytes()> patch;
        std::string says;
    };
    const Case cases[] = {
        {"a flipped payload byte",
         [&] { Bytes b = good; b[300] ^= 4; return b; }, "its payload gives CRC-32"},
        {"cut off", [&] { return Bytes(good.begin(), good.end() - 10); }, "it is cut off"},
        {"no magic", [&] { Bytes b = good; b[0] = 'X'; return b; }, "does not begin with \"DIFF\""},
        {"reserved word set", [&] { Bytes b = good; b[56] = 1; return b; }, "reserved header word"},
        {"just a header", [&] { return Bytes(good.begin(), good.begin() + 128); }, "not a patch"},
        {"a wrong delta CRC",
         [&] {
             // The payload is untouched, so its own CRC-32 still holds and the mismatch appears
             // only in the delta stream.
             Bytes b = good;
             PatchHeader h = patch_header_of(b);
             h.delta_crc ^= 1;
             set_header(b, h);
             return b;
         },
         "the patch is damaged"},
        // Applying gives -9 for this one, as for a wrong old file; the
        // inspection tells them apart.
        {"layer 2 with a byte left over", [&] { return with_layer2(p, [](Bytes& l2) { l2.push_back(0); }); },
         "its layer 2 has bytes left over behind its end (status -9, not a wrong old file)"},
        {"layer 2 cut short", [&] { return with_layer2(p, [](Bytes& l2) { l2.pop_back(); }); },
         "its layer 2 is cut short"},
    };
    for (const auto& c : cases) {
        write_file(p.dir.file("bad.patch"), c.patch());
        // The old file is the right one in every case, so exit code 4 can only come from the
        // patch.
        RunResult r = p.info({p.dir.file("bad.patch"), p.old_path});
        EXPECT_EQ(r.exit_code, 4) << c.name;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
        // A search with rfind from position 0 finds the text only at the very start, so this
        // checks that the message begins with the program and the file.
        EXPECT_EQ(r.err.rfind("lzpatch-info: " + p.dir.file("bad.patch") + ": ", 0), 0u) << r.err;
    }
    EXPECT_EQ(p.info({p.dir.file("missing")}).exit_code, 3);
}

TEST(LzpatchInfo, UnpacksPackagesAsTheApplierDoes) {
    ScratchDir dir;
    make_package_patch(dir, kMake);
    // Without the patch the checks below would only add failures that hide the real one.
    if (HasFatalFailure()) return;
    // The new package in the place of OLD has to count as already patched, exit code 1, and the
    // old package has to be accepted, exit code 0.
    RunResult r = run_program(kInfo, {dir.file("p"), dir.file("new.pkg")});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("packed again as a package"), std::string::npos);
    EXPECT_NE(r.out.find("unpacked package"), std::string::npos);
    EXPECT_EQ(run_program(kInfo, {dir.file("p"), dir.file("old.pkg")}).exit_code, 0);
}

TEST(LzpatchInfo, Usage) {
    // No argument, one too many, and an unknown option.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"a", "b", "c"}, {"-x", "a"}}) {
        RunResult r = run_program(kInfo, args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find("usage: lzpatch-info PATCH [OLD]"), std::string::npos);
        // The usage text after an error goes to standard error alone; when asked for with --help,
        // the text goes to standard output with exit code 0.
        EXPECT_EQ(r.out, "");
    }
    RunResult help = run_program(kInfo, {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
    EXPECT_EQ(run_program(kInfo, {"--version"}).out.rfind("lzpatch-info ", 0), 0u);
}

// "-" reads the patch from standard input: the same verdicts as a file.
TEST(LzpatchInfo, ReadsThePatchFromStandardInput) {
    Patched p;
    const Bytes patch = read_file(p.patch_path);
    RunOptions piped;
    piped.input.assign(patch.begin(), patch.end());
    RunResult file = run_program(kInfo, {p.patch_path, p.old_path});
    RunResult in = run_program(kInfo, {"-", p.old_path}, piped);
    EXPECT_EQ(in.exit_code, 0) << in.err;
    EXPECT_NE(in.out.find("standard input, " + std::to_string(patch.size()) + " bytes"), std::string::npos) << in.out;
    // The first line names the source, a path or standard input, and so differs. From the first
    // line break on, both outputs have to be identical.
    EXPECT_EQ(in.out.substr(in.out.find('\n')), file.out.substr(file.out.find('\n')));
    EXPECT_EQ(run_program(kInfo, {"-", p.new_path}, piped).exit_code, 1);
    RunOptions short_input;
    // The right first four bytes and nothing more, so the input is refused for its length and not
    // for its beginning.
    short_input.input = "DIFF";
    RunResult bad = run_program(kInfo, {"-"}, short_input);
    EXPECT_EQ(bad.exit_code, 4);
    EXPECT_EQ(bad.err.rfind("lzpatch-info: standard input: not a patch", 0), 0u) << bad.err;
    for (const char* arg : {"-h", "-V"}) EXPECT_EQ(run_program(kInfo, {arg}).exit_code, 0) << arg;
}
