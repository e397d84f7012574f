// lzpatch-set as a user runs it.
#include <gtest/gtest.h>

#include <filesystem>

#include "patch/patch_set_apply.h"
#include "patch/patch_set_format.h"
#include "tests/support/files.h"
#include "tests/support/run.h"
#include "tests/support/trees.h"

namespace {

namespace fs = std::filesystem;

const std::string kSet = std::string(LZPATCH_BIN_DIR) + "/lzpatch-set";
const std::string kApply = std::string(LZPATCH_BIN_DIR) + "/lzpatch";

// The same seed gives the same bytes, which lets two trees hold one file under different names:
// noise(3000, 2) is old.txt in the old tree and docs/moved.txt in the new one.
std::string noise(size_t n, uint32_t seed) {
    Bytes b = random_bytes(n, seed);
    return std::string(b.begin(), b.end());
}

// The old and new trees a set is made from, plus a working copy of the old one to apply it to. `d`
// must stay the first member, since the paths after it are built from it and members are
// initialised in order of declaration.
struct Sets {
    ScratchDir d;
    std::string old_dir = d.file("old"), new_dir = d.file("new"), work = d.file("work"), set = d.file("up.set");
    std::string big = noise(40000, 1);
    Sets() {
        std::string changed = big;
        // Eight bytes replace eight, so data.bin keeps its 40000 bytes and differs only from 20000
        // to 20007. That makes it the changed file, which the set carries as a patch.
        changed.replace(20000, 8, "CHANGED!");
        make_tree(old_dir, {{{"docs", "d"}, {"docs/readme.txt", "read me\n"}, {"data.bin", big},
                             {"gone.txt", "gone\n"}, {"old.txt", noise(3000, 2)}}, {}});
        // Against the old tree this gives one case of each kind: docs/readme.txt is kept, data.bin
        // is changed, gone.txt is removed, added.txt and link are new, and docs/moved.txt has the
        // content of the vanished old.txt, so it counts as a move.
        make_tree(new_dir, {{{"docs", "d"}, {"docs/readme.txt", "read me\n"}, {"data.bin", changed},
                             {"added.txt", "new\n"}, {"docs/moved.txt", noise(3000, 2)}, {"link", "l:docs"}}, {}});
        // Applies change only this copy, so old_dir stays usable as the input for `make`, as the
        // reference for snapshots and as the source of a fresh copy.
        copy_tree(old_dir, work);
    }
    // The extra options go between the subcommand and the three paths. Each call writes to the
    // same `set` path, so a test that compares two sets must read the first before it makes the
    // second.
    RunResult make(std::vector<std::string> extra = {}, const RunOptions& options = {}) {
        std::vector<std::string> args = {"make", "-q"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {old_dir, new_dir, set});
        return run_program(kSet, args, options);
    }
};

}  // namespace

TEST(LzpatchSet, MakeInfoApplyAndAlreadyApplied) {
    Sets s;
    ASSERT_EQ(s.make({"--seed", "5"}).exit_code, 0);
    RunResult info = run_program(kSet, {"info", s.set});
    EXPECT_EQ(info.exit_code, 0) << info.err;
    for (const char* needle : {"patched", "added, stored", "removed file", "added link", "docs/moved.txt <- old.txt"})
        EXPECT_NE(info.out.find(needle), std::string::npos) << needle << "\n" << info.out;

    // The dry run and `info` come before the real apply because they need the tree at its old
    // version; the snapshot shows that the dry run wrote nothing.
    const auto before = snapshot(s.work);
    RunResult dry = run_program(kSet, {"apply", "--dry-run", s.work, s.set});
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_EQ(snapshot(s.work), before);
    EXPECT_EQ(run_program(kSet, {"info", s.set, s.work}).exit_code, 0);

    RunResult apply = run_program(kSet, {"apply", s.work, s.set});
    EXPECT_EQ(apply.exit_code, 0) << apply.err;
    EXPECT_EQ(snapshot(s.work), snapshot(s.new_dir));
    RunResult again = run_program(kSet, {"apply", s.work, s.set});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_NE(again.out.find("already the new version; nothing written"), std::string::npos) << again.out;
    // With a folder, the exit code of `info` tells the state of the tree: 0 above, while the set
    // could still be applied, and 1 here, once the tree is already new.
    EXPECT_EQ(run_program(kSet, {"info", s.set, s.work}).exit_code, 1);
}

TEST(LzpatchSet, AnExtractedPatchAppliesWithLzpatch) {
    Sets s;
    ASSERT_EQ(s.make().exit_code, 0);
    const std::string patch = s.d.file("data.patch"), out = s.d.file("data.out");
    // data.bin is stored as a patch, so what `extract` writes is an ordinary patch file that
    // lzpatch takes with the old data.bin.
    ASSERT_EQ(run_program(kSet, {"extract", s.set, "data.bin", patch}).exit_code, 0);
    RunResult r = run_program(kApply, {s.old_dir + "/data.bin", patch, out});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(read_file(out), read_file(s.new_dir + "/data.bin"));
    // A stored file comes out whole; a kept one has nothing stored.
    ASSERT_EQ(run_program(kSet, {"extract", s.set, "added.txt", out}).exit_code, 0);
    EXPECT_EQ(read_file(out), bytes_of("new\n"));
    // A kept file is known to the set but has no data in it, and it ends with the same exit code 1
    // as a name the set does not have.
    EXPECT_EQ(run_program(kSet, {"extract", s.set, "docs/readme.txt", out}).exit_code, 1);
    EXPECT_EQ(run_program(kSet, {"extract", s.set, "absent", out}).exit_code, 1);
}

TEST(LzpatchSet, TheSameSetWhateverTheThreads) {
    Sets s;
    RunOptions epoch;
    // The first set gets its seed from the environment and the second from --seed, both 77. Equal
    // bytes therefore show two things at once: the variable stands in for the option, and one
    // thread or three makes no difference.
    epoch.set_env["SOURCE_DATE_EPOCH"] = "77";
    ASSERT_EQ(s.make({"-j", "1"}, epoch).exit_code, 0);
    const Bytes one = read_file(s.set);
    ASSERT_EQ(s.make({"-j", "3", "--seed", "77"}).exit_code, 0);
    EXPECT_EQ(read_file(s.set), one);
    ASSERT_EQ(s.make({"--best", "--seed", "77"}).exit_code, 0);
    EXPECT_LT(read_file(s.set).size(), one.size());  // the best encoder codes no pad
}

TEST(LzpatchSet, AWrongFileIsNamedAndNothingWritten) {
    Sets s;
    ASSERT_EQ(s.make().exit_code, 0);
    // docs/readme.txt is the same in both trees, so the set has nothing to write there. The
    // refusal shows that kept files are checked too, and that the check comes before data.bin or
    // the moves are touched.
    write_file(s.work + "/docs/readme.txt", bytes_of("edited by hand\n"));
    const auto before = snapshot(s.work);
    RunResult r = run_program(kSet, {"apply", s.work, s.set});
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_NE(r.err.find("docs/readme.txt: differs from the old version"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(s.work), before);
    EXPECT_EQ(run_program(kSet, {"info", s.set, s.work}).exit_code, 5);
}

TEST(LzpatchSet, ADamagedSetIsRefusedByEntry) {
    Sets s;
    ASSERT_EQ(s.make().exit_code, 0);
    Bytes bytes = read_file(s.set);
    // Flipping one bit leaves the file's length as it was, and a CRC-32 detects any single-bit
    // error.
    bytes[bytes.size() - 30] ^= 1;  // inside the last entry's data
    write_file(s.set, bytes);
    const auto before = snapshot(s.work);
    RunResult r = run_program(kSet, {"apply", s.work, s.set});
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_NE(r.err.find("its data does not match its CRC-32"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(data.bin)"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(s.work), before);
}

// The interruption is made in this process through the library's stop_after hook, so it falls at
// an exact step. The program is then run as a separate process and has only what the stopped apply
// left on disk to go by.
TEST(LzpatchSet, AnInterruptedApplyIsFinishedByTheNextOne) {
    Sets s;
    ASSERT_EQ(s.make().exit_code, 0);
    Bytes bytes = read_file(s.set);
    PatchSet set;
    ASSERT_EQ(patch_set_read(bytes.data(), bytes.size(), &set, nullptr), SET_OK);
    uint32_t stop = 6;  // inside the moves
    SetApplyOptions options;
    // The hook gets its limit through `user`: with stop at 6 it returns false for 5 steps done and
    // true from 6 on. `stop` has to outlive both calls of patch_set_apply below, as `options`
    // keeps its address.
    options.stop_after = [](uint32_t done, void* user) { return done >= *static_cast<uint32_t*>(user); };
    options.user = &stop;
    SetApplyReport report;
    ASSERT_EQ(patch_set_apply(s.work, set, options, &report), SET_ERR_STOPPED);
    RunResult r = run_program(kSet, {"apply", s.work, s.set});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("an interrupted apply of this set was completed"), std::string::npos) << r.out;
    EXPECT_EQ(snapshot(s.work), snapshot(s.new_dir));

    // Interrupted again, then a set for the other way round: the first is
    // undone, then the second finds the tree already where it leads.
    fs::remove_all(s.work);
    // The completed apply above left the tree at the new version, so a second interruption needs a
    // fresh copy of the old one.
    copy_tree(s.old_dir, s.work);
    ASSERT_EQ(patch_set_apply(s.work, set, options, &report), SET_ERR_STOPPED);
    const std::string back = s.d.file("back.set");
    // The trees are swapped, so this set leads from new to old and its target is exactly the state
    // that the rollback restores.
    ASSERT_EQ(run_program(kSet, {"make", "-q", s.new_dir, s.old_dir, back}).exit_code, 0);
    r = run_program(kSet, {"apply", s.work, back});
    EXPECT_NE(r.out.find("an interrupted apply was rolled back"), std::string::npos) << r.out;
    EXPECT_EQ(snapshot(s.work), snapshot(s.old_dir));
}

TEST(LzpatchSet, Usage) {
    // Exit code 2 stands for a bad command line: no or an unknown subcommand, missing paths, zero
    // threads, or an option of `make` given to `info`. A well-formed command whose set cannot be
    // opened gives 3 instead.
    const struct {
        std::vector<std::string> args;
        int exit_code;
    } cases[] = {
        {{}, 2}, {{"frobnicate"}, 2}, {{"apply", "dir"}, 2}, {{"make", "-j", "0", "a", "b", "c"}, 2},
        {{"info", "--best", "x"}, 2}, {{"--help"}, 0}, {{"info", "/nonexistent/set"}, 3},
    };
    for (const auto& c : cases) EXPECT_EQ(run_program(kSet, c.args).exit_code, c.exit_code) << c.args.size();
}
