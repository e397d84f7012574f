// Patch sets: the format byte by byte, making from two trees, applying
// (checks, staging, the journal), interruptions at every step, hostile
// sets and paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "common/crc32.h"
#include "common/le.h"
#include "patch/patch_header.h"
#include "patch/patch_set_apply.h"
#include "patch/patch_set_format.h"
#include "patch/patch_set_journal.h"
#include "patch/patch_set_make.h"
#include "tests/support/files.h"
#include "tests/support/trees.h"

namespace {

namespace fs = std::filesystem;

// Lines of words: text that compresses like source code does.
std::string text(size_t n, uint32_t seed) {
    // There must be at least 16 words here, because the loop below picks one with x % 16.
    static const char* words[] = {"int", "return", "static", "const", "struct", "value", "count", "if",
                                  "for", "(i = 0;", "while", "char*", "buffer", "length", "{", "}"};
    std::string out;
    // The shifts below are a 32-bit xorshift, which stays at 0 forever once its state is 0. Adding
    // 1 gives seed 0 the state 1, so it still produces varied words. The same n and seed give the
    // same text, which lets two layouts name equal files by repeating the call.
    uint32_t x = seed * 2654435761u + 1;
    while (out.size() < n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out += words[x % 16];
        out += (x >> 8) % 7 == 0 ? "\n" : " ";
    }
    // The loop may overshoot by part of a word, so the cut makes the length exactly n. With n = 0
    // the loop does not run and the result is empty.
    out.resize(n);
    return out;
}

// Pseudo-random bytes hardly compress, so a small patch or copy of such a file has to come from
// matching it with an old file, not from compressing it well.
std::string noise(size_t n, uint32_t seed) {
    Bytes b = random_bytes(n, seed);
    return std::string(b.begin(), b.end());
}

// Overwrites half of insert's length at `at` and inserts the rest, so everything after the edit
// shifts. The 28-byte phrase used for a/big.bin replaces 14 bytes and turns 100000 bytes into
// 100014. substr throws std::out_of_range if `at` plus half the insert lies past the end, so an
// edit has to fit within the file.
std::string edited(std::string s, size_t at, const std::string& insert) {
    return s.substr(0, at) + insert + s.substr(at + insert.size() / 2);
}

// Every kind of entry between two trees.
TreeLayout old_layout() {
    // In a layout the value "d" means a directory, a value starting with "l:" is a symbolic link
    // to what follows, and other values are file contents. A file holding just the letter d can't
    // be written this way.
    TreeLayout t;
    t.items = {
        {"a", "d"},
        {"a/same.txt", text(3000, 1)},
        {"a/big.bin", noise(100000, 2)},
        {"a/gone.txt", text(500, 3)},
        {"a/mode.txt", text(400, 4)},
        {"old_dir", "d"},
        {"old_dir/x.txt", "x"},
        {"f_to_d", "plain file that becomes a directory"},
        {"d_to_f", "d"},
        {"d_to_f/y.txt", "y"},
        {"links", "d"},
        {"links/keep", "l:../a/same.txt"},
        {"links/change", "l:one"},
        {"links/gone", "l:x"},
        {"lf", "l:a"},
        {"moved_src.bin", noise(50000, 5)},
        {"renamed_old.bin", noise(60000, 6)},
    };
    return t;
}

// Entries are tied to the old tree by repeating the same generator arguments. noise(50000, 5)
// appears under a new name, so it can become a copy. noise(60000, 6) also moves but is edited, so
// it becomes a patch against another path. Changing a size or seed on one side alone changes the
// method that EveryKindOfEntry expects.
TreeLayout new_layout() {
    TreeLayout t;
    t.items = {
        {"a", "d"},
        {"a/same.txt", text(3000, 1)},
        {"a/big.bin", edited(noise(100000, 2), 5000, "a small change in the middle")},
        {"a/mode.txt", text(400, 4)},
        {"f_to_d", "d"},
        {"f_to_d/inner.txt", "inside"},
        {"d_to_f", "a file where a directory was"},
        {"links", "d"},
        {"links/keep", "l:../a/same.txt"},
        {"links/change", "l:two"},
        {"lf", "a file where a link was"},
        {"b", "d"},
        {"b/moved_dst.bin", noise(50000, 5)},
        {"b/renamed_new.bin", edited(noise(60000, 6), 100, "edited after the move")},
        {"b/added.txt", text(5000, 7)},
        {"empty", ""},
    };
    // The text of a/mode.txt is the same in both trees, so its entry differs in mode alone and
    // needs no data.
    t.modes = {{"a/mode.txt", 0600}, {"b", 0700}};
    return t;
}

struct Trees {
    // Members are initialized in order of declaration, and the paths below call scratch.file, so
    // scratch has to stay first.
    ScratchDir scratch;
    std::string old_dir = scratch.file("old"), new_dir = scratch.file("new"), work = scratch.file("work");
    Bytes set_bytes;
    PatchSet set;

    // threads 0: the set of the default trees, made once for all tests.
    explicit Trees(const TreeLayout& before = old_layout(), const TreeLayout& after = new_layout(), unsigned threads = 0) {
        // Both trees are built even when the set comes from the cache, because the tests compare
        // snapshots against old_dir and new_dir.
        make_tree(old_dir, before);
        make_tree(new_dir, after);
        static Bytes made_once;
        // The cache ignores the layouts passed in. A caller with its own trees must therefore give
        // a nonzero thread count, or it gets the default trees' set beside different directories.
        // If the first making fails and leaves the bytes empty, the next fixture tries again.
        if (threads == 0 && !made_once.empty()) {
            set_bytes = made_once;
        } else {
            SetMakeOptions options{};
            options.seed = 7;
            options.threads = threads == 0 ? 2 : threads;
            std::string failed;
            // A constructor can't use the ASSERT macros, since they return from the function on
            // failure, so a failed making is recorded here and the test body still runs.
            EXPECT_EQ(patch_set_make(old_dir, new_dir, options, &set_bytes, &failed), SET_OK) << failed;
            if (threads == 0) made_once = set_bytes;
        }
        std::string damage;
        EXPECT_EQ(patch_set_read(set_bytes.data(), set_bytes.size(), &set, &damage), SET_OK) << damage;
        // Applies run on this copy, so old_dir stays as the reference for rollbacks and for
        // resetting the work tree.
        copy_tree(old_dir, work);
    }
    const SetEntry& entry(const std::string& path) const {
        long i = patch_set_find(set.entries, path);
        // ASSERT macros don't compile in a function that returns a value. A missing path is
        // therefore recorded as a failure, and entry 0 is returned so that the reference is still
        // valid in a set that has entries.
        EXPECT_GE(i, 0) << path;
        return set.entries[static_cast<size_t>(i < 0 ? 0 : i)];
    }
    int32_t apply(SetApplyReport* report = nullptr, const SetApplyOptions& options = {}) {
        SetApplyReport ignored;
        return patch_set_apply(work, set, options, report != nullptr ? report : &ignored);
    }
};

// Entries for sets written by hand: something new at `path`.
SetEntry added_file(const std::string& path, uint32_t size = 0, uint32_t crc = 0) {
    SetEntry e{};
    e.path = path;
    e.before = {SET_NONE, 0, 0, 0};
    e.after = {SET_FILE, 0644, size, crc};
    e.method = SET_STORED;
    return e;
}

SetEntry added_dir(const std::string& path) {
    SetEntry e{};
    e.path = path;
    e.before = {SET_NONE, 0, 0, 0};
    e.after = {SET_DIR, 0755, 0, 0};
    e.method = SET_KEEP;
    return e;
}

// user points to the step limit. With a limit of 3, steps 1 and 2 return false and step 3 returns
// true, which ends the apply with SET_ERR_STOPPED.
bool stop_at(uint32_t done, void* user) { return done >= *static_cast<uint32_t*>(user); }

// Options that stop an apply after step *k.
SetApplyOptions stopping_after(uint32_t* k) {
    SetApplyOptions options;
    options.stop_after = stop_at;
    options.user = k;
    return options;
}

}  // namespace

// Dots matter when they make up a whole component, so "..a" and "a.." pass while "a/.." fails. The
// set's own working names are reserved at the root of the tree and free below it, as
// "x/.lzpatch-set-stage" shows. The longest path allowed is 4095 bytes, and the string with an
// embedded NUL is built with its length so that the zero byte is kept.
TEST(PatchSetPaths, OnlyPlainRelativePathsPass) {
    const struct {
        std::string path;
        bool ok;
    } cases[] = {
        {"a", true}, {"a/b/c.txt", true}, {"..a", true}, {"a..", true}, {".hidden/x", true},
        {"", false}, {"/etc/passwd", false}, {"..", false}, {"a/../b", false}, {"a/..", false},
        {".", false}, {"./a", false}, {"a//b", false}, {"a/", false}, {std::string("a\0b", 3), false},
        {".lzpatch-set-stage", false}, {".lzpatch-set-journal", false}, {".lzpatch-set-stage/n1", false},
        {"x/.lzpatch-set-stage", true}, {std::string(4095, 'a'), true}, {std::string(4096, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(patch_set_path_ok(c.path), c.ok) << c.path;
}

// A set that adds a directory and one file of three bytes in it, written
// out by hand.
TEST(PatchSetFormat, ByteExactExample) {
    const SetEntry d = added_dir("d");
    const SetEntry e = added_file("d/hi.txt", 3, crc32_of(reinterpret_cast<const uint8_t*>("hi\n"), 3));
    Bytes blob;
    // The block starts with the little-endian word 0x80000003: the length 3 in the low bits, and
    // the top bit set on this plain block.
    ASSERT_EQ(patch_set_store(reinterpret_cast<const uint8_t*>("hi\n"), 3, &blob), SET_OK);
    EXPECT_EQ(blob, (Bytes{0x03, 0x00, 0x00, 0x80, 'h', 'i', '\n'}));  // one block, stored plain
    Bytes out;
    ASSERT_EQ(patch_set_write({d, e}, {Bytes(), blob}, 0x01020304, &out), SET_OK);

    ASSERT_EQ(e.after.crc, 0xED6F7A7Au);  // CRC-32 of "hi\n"
    // This CRC-32 covers the 7 encoded bytes, while the entry's own covers the 3 bytes of the
    // finished file. The first can be checked when a set is read, the second once the file has
    // been decoded.
    const uint32_t data_crc = crc32_of(blob.data(), 7);
    // A row is 4 + 12 + 12 + 8 + 6 = 42 bytes. Because the state before is all zero, its XOR with
    // the state after leaves the after values readable: 0755 is 0x01ED, stored as ED 01.
    const Bytes rows[2] = {
        {0x00, 0x02, 0x00, 0x00,                              // nothing -> directory, kept; reserved
         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                  // before: mode, size, CRC-32
         0xED, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,            // after XOR before: 0755
         0, 0, 0, 0, 0, 0, 0, 0,                              // no data
         0x00, 0x00, 0x01, 0x00, 0x00, 0x00},                 // path: 0 shared, 1 more; no source
        {0x00, 0x01, 0x03, 0x00,                              // nothing -> file, stored
         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
         0xA4, 0x01, 0, 0, 0x03, 0, 0, 0, 0x7A, 0x7A, 0x6F, 0xED,  // 0644, 3 bytes, CRC-32
         0x07, 0, 0, 0, static_cast<uint8_t>(data_crc), static_cast<uint8_t>(data_crc >> 8),
         static_cast<uint8_t>(data_crc >> 16), static_cast<uint8_t>(data_crc >> 24),  // 7 bytes of data
         0x01, 0x00, 0x07, 0x00, 0x00, 0x00},                 // path: 1 shared ("d"), 7 more
    };
    // The fixed parts column by column: byte 0 of both, byte 1 of both, ...
    Bytes table;
    // The 2 rows of 42 bytes are written as 42 columns of 2, so the table begins 00 00 (both
    // before types), then 02 01 (both after types). The columns take 84 bytes.
    for (size_t j = 0; j < SET_ENTRY_FIXED_SIZE; ++j)
        for (const Bytes& row : rows) table.push_back(row[j]);
    // These 8 bytes are not one path but the unshared tails of both in a row: "d" from the first
    // entry and "/hi.txt" from the second. The second path takes its leading "d" from the one
    // before it. 84 + 8 gives the 92 checked below.
    for (char c : std::string("d/hi.txt")) table.push_back(static_cast<uint8_t>(c));
    ASSERT_EQ(table.size(), 92u);
    Bytes expect = {'L', 'Z', 'P', 'S', 1, 0, 0, 0,     // magic, version 1
                    0, 0, 0, 0,                          // flags: the table is stored plain
                    2, 0, 0, 0,                          // two entries
                    92, 0, 0, 0, 0, 0, 0, 0,             // table: 92 bytes, CRC-32
                    92, 0, 0, 0, 0, 0, 0, 0,             // decoded: 92 bytes, CRC-32
                    7, 0, 0, 0,                          // data region: 7 bytes
                    4, 3, 2, 1,                          // seed
                    0, 0, 0, 0};                         // header CRC-32
    // The two checksums are equal because the table is stored plain, so its stored and decoded
    // forms are the same 92 bytes.
    put_le32(expect.data() + 20, crc32_of(table.data(), 92));
    put_le32(expect.data() + 28, crc32_of(table.data(), 92));
    // This has to come last: it covers the first 40 bytes, which include the two table checksums
    // just filled in.
    put_le32(expect.data() + 40, crc32_of(expect.data(), 40));
    expect.insert(expect.end(), table.begin(), table.end());
    expect.insert(expect.end(), blob.begin(), blob.end());
    EXPECT_EQ(out, expect);

    PatchSet set;
    std::string damage;
    ASSERT_EQ(patch_set_read(out.data(), out.size(), &set, &damage), SET_OK) << damage;
    ASSERT_EQ(set.entries.size(), 2u);
    EXPECT_EQ(set.entries[1].path, "d/hi.txt");
    EXPECT_EQ(set.entries[1].after.mode, 0644u);
    EXPECT_EQ(set.entries[0].after.mode, 0755u);
    EXPECT_EQ(set.seed, 0x01020304u);
}

TEST(PatchSetFormat, StoredBlocksRoundTrip) {
    // The sizes cover no data, a single byte, a short block, exactly one full block, and a second
    // block of just 5 bytes. n also serves as the seed of the text.
    for (uint32_t n : {0u, 1u, 300u, SET_BLOCK_SIZE, SET_BLOCK_SIZE + 5}) {
        std::string data = text(n, n);
        Bytes blob;
        ASSERT_EQ(patch_set_store(reinterpret_cast<const uint8_t*>(data.data()), n, &blob), SET_OK);
        Bytes back;
        // The decoded data may arrive in several pieces, so the sink appends to the buffer behind
        // user instead of replacing it.
        auto sink = [](const uint8_t* b, uint32_t len, void* user) {
            static_cast<Bytes*>(user)->insert(static_cast<Bytes*>(user)->end(), b, b + len);
            return true;
        };
        ASSERT_EQ(patch_set_unstore(blob.data(), static_cast<uint32_t>(blob.size()), n, sink, &back), SET_OK) << n;
        EXPECT_EQ(std::string(back.begin(), back.end()), data) << n;
        // Small inputs are left out because the block prefix outweighs any saving; the 3 bytes in
        // ByteExactExample take 7.
        if (n >= SET_BLOCK_SIZE) {
            EXPECT_LT(blob.size(), n / 2) << n;
        }
        // One more or one fewer byte claimed: refused.
        Bytes ignored;
        EXPECT_EQ(patch_set_unstore(blob.data(), static_cast<uint32_t>(blob.size()), n + 1, sink, &ignored),
                  SET_ERR_DAMAGED);
    }
}

// A path whose type changes, such as f_to_d, is one entry with two types and not a removal plus an
// addition. SET_KEEP marks entries that carry no data, which includes removals, directories and a
// change of mode alone. Applying the set at the end shows that the entries also produce the new
// tree.
TEST(PatchSetMake, EveryKindOfEntry) {
    Trees t;
    struct Want {
        std::string path;
        uint8_t before, after, method;
        std::string source;
    };
    const Want wants[] = {
        {"a/same.txt", SET_FILE, SET_FILE, SET_KEEP, ""},
        {"a/big.bin", SET_FILE, SET_FILE, SET_PATCH, ""},
        {"a/gone.txt", SET_FILE, SET_NONE, SET_KEEP, ""},
        {"a/mode.txt", SET_FILE, SET_FILE, SET_KEEP, ""},
        {"old_dir", SET_DIR, SET_NONE, SET_KEEP, ""},
        {"f_to_d", SET_FILE, SET_DIR, SET_KEEP, ""},
        {"d_to_f", SET_DIR, SET_FILE, SET_STORED, ""},
        {"links/keep", SET_LINK, SET_LINK, SET_KEEP, ""},
        {"links/change", SET_LINK, SET_LINK, SET_TARGET, ""},
        {"links/gone", SET_LINK, SET_NONE, SET_KEEP, ""},
        {"lf", SET_LINK, SET_FILE, SET_STORED, ""},
        {"b/moved_dst.bin", SET_NONE, SET_FILE, SET_COPY, "moved_src.bin"},
        {"b/renamed_new.bin", SET_NONE, SET_FILE, SET_PATCH, "renamed_old.bin"},
        {"b/added.txt", SET_NONE, SET_FILE, SET_STORED, ""},
        {"empty", SET_NONE, SET_FILE, SET_STORED, ""},
    };
    for (const Want& w : wants) {
        const SetEntry& e = t.entry(w.path);
        EXPECT_EQ(e.before.type, w.before) << w.path;
        EXPECT_EQ(e.after.type, w.after) << w.path;
        EXPECT_EQ(e.method, w.method) << w.path;
        EXPECT_EQ(e.source, w.source) << w.path;
    }
    EXPECT_EQ(t.entry("a/mode.txt").before.mode, 0644u);
    EXPECT_EQ(t.entry("a/mode.txt").after.mode, 0600u);
    EXPECT_EQ(t.entry("b").after.mode, 0700u);
    // The moved-and-edited file is a patch against its old self, far
    // smaller than the file.
    EXPECT_LT(t.entry("b/renamed_new.bin").data_len, 12000u);
    // The set holds the union of both trees: 17 old paths plus 6 that exist in the new one alone.
    // Unchanged and removed paths count too, which is what lets an apply check files it does not
    // write.
    EXPECT_EQ(t.set.entries.size(), 23u);

    SetApplyReport report;
    ASSERT_EQ(t.apply(&report), SET_OK) << report.failed;
    EXPECT_EQ(report.state, SET_TREE_APPLIES);
    EXPECT_EQ(snapshot(t.work), snapshot(t.new_dir));
}

// The thread counts 1 and 4 are both nonzero, so each fixture really makes its set. With 0 the
// comparison could be between two copies of the cached bytes.
TEST(PatchSetMake, BytesDependOnlyOnTreesAndSeed) {
    Trees one(old_layout(), new_layout(), 1);
    Trees four(old_layout(), new_layout(), 4);
    EXPECT_EQ(one.set_bytes, four.set_bytes);
    SetMakeOptions options{};
    options.seed = 8;
    Bytes other;
    ASSERT_EQ(patch_set_make(one.old_dir, one.new_dir, options, &other, nullptr), SET_OK);
    EXPECT_NE(other, one.set_bytes);  // the patches carry their seed
}

// An entry is nothing, a file, a directory or a link, so a FIFO can't be described. The failing
// path is reported relative to the tree, as "pipe". A missing tree gives a different error,
// SET_ERR_FILE.
TEST(PatchSetMake, RefusesWhatNoSetHolds) {
    ScratchDir d;
    make_tree(d.file("old"), {});
    make_tree(d.file("new"), {{{"ok.txt", "x"}}, {}});
    ASSERT_EQ(mkfifo(d.file("new/pipe").c_str(), 0600), 0);
    Bytes set;
    std::string failed;
    EXPECT_EQ(patch_set_make(d.file("old"), d.file("new"), {}, &set, &failed), SET_ERR_ARGS);
    EXPECT_EQ(failed, "pipe");
    EXPECT_EQ(patch_set_make(d.file("old"), d.file("absent"), {}, &set, &failed), SET_ERR_FILE);
}

TEST(PatchSetApply, AlreadyAppliedWritesNothing) {
    Trees t;
    ASSERT_EQ(t.apply(), SET_OK);
    const auto after = snapshot(t.work);
    SetApplyReport report;
    ASSERT_EQ(t.apply(&report), SET_OK);
    EXPECT_EQ(report.state, SET_TREE_APPLIED);
    EXPECT_EQ(report.written, 0u);
    EXPECT_EQ(snapshot(t.work), after);
}

TEST(PatchSetApply, DryRunWritesNothing) {
    Trees t;
    const auto before = snapshot(t.work);
    SetApplyOptions options;
    options.dry_run = true;
    SetApplyReport report;
    ASSERT_EQ(t.apply(&report, options), SET_OK);
    EXPECT_EQ(report.state, SET_TREE_APPLIES);
    EXPECT_EQ(snapshot(t.work), before);
}

TEST(PatchSetApply, WrongFilesAreAllNamedAndNothingIsWritten) {
    struct Case {
        std::string what;
        std::function<void(const std::string&)> spoil;
        std::vector<std::string> named;
    };
    // Each case changes a fresh copy of the old tree and lists the paths to be reported, in path
    // order. A mismatch in a file the set leaves unchanged counts as well, and so does a stray
    // file in a directory that is to be removed.
    const Case cases[] = {
        {"one unchanged file edited", [](const std::string& w) { write_file(w + "/a/same.txt", bytes_of("other")); },
         {"a/same.txt"}},
        {"a patched file and a removed one edited",
         [](const std::string& w) {
             write_file(w + "/a/big.bin", bytes_of("other"));
             write_file(w + "/a/gone.txt", bytes_of("other"));
         },
         {"a/big.bin", "a/gone.txt"}},
        {"the source of a move missing", [](const std::string& w) { unlink((w + "/moved_src.bin").c_str()); },
         {"moved_src.bin"}},
        {"something where a new file goes",
         [](const std::string& w) { write_file(w + "/empty", bytes_of("in the way")); }, {"empty"}},
        {"a file the set does not know in a removed directory",
         [](const std::string& w) { write_file(w + "/old_dir/mine.txt", bytes_of("mine")); }, {"old_dir/mine.txt"}},
        {"a link where a directory was", [](const std::string& w) {
             // When "a" is a link, the link itself is reported along with the four files the set
             // expects below it, since none of them can be reached through a real directory.
             fs::remove_all(w + "/a");
             symlink("/tmp", (w + "/a").c_str());
         },
         {"a", "a/big.bin", "a/gone.txt", "a/mode.txt", "a/same.txt"}},
    };
    for (const Case& c : cases) {
        Trees t;
        c.spoil(t.work);
        // The snapshot is taken after the spoiling, so the comparison at the end shows what the
        // apply did and not what the case did.
        const auto before = snapshot(t.work);
        SetApplyReport report;
        EXPECT_EQ(t.apply(&report), SET_ERR_MISMATCH) << c.what;
        std::vector<std::string> named;
        for (const SetProblem& p : report.problems) named.push_back(p.path);
        // Comparing the whole list catches a missing name, an extra one and a changed order.
        EXPECT_EQ(named, c.named) << c.what;
        EXPECT_EQ(snapshot(t.work), before) << c.what;
    }
}

TEST(PatchSetApply, NeverGoesThroughALinkOutOfTheTree) {
    // The tree's "a" is a link to a directory outside that looks like the
    // old "a": nothing outside may be read as old or written.
    Trees t;
    ScratchDir outside;
    // The outside copy has the same contents as the old "a", so comparing contents alone would
    // find nothing wrong. The refusal has to come from noticing the link.
    copy_tree(t.old_dir + "/a", outside.file("a"));
    fs::remove_all(t.work + "/a");
    ASSERT_EQ(symlink(outside.file("a").c_str(), (t.work + "/a").c_str()), 0);
    const auto out_before = snapshot(outside.path());
    SetApplyReport report;
    EXPECT_EQ(t.apply(&report), SET_ERR_MISMATCH);
    ASSERT_FALSE(report.problems.empty());
    // Problem 0 is "a" itself, and problem 1 is a/big.bin, the first path below it.
    EXPECT_EQ(report.problems[1].what, "leads through a symbolic link");
    EXPECT_EQ(snapshot(outside.path()), out_before);
}

TEST(PatchSetApply, AStoredFileThatComesOutWrongLeavesTheTree) {
    // A set whose data is intact but whose file does not decode to its
    // CRC-32: found while staging, before anything is moved.
    const SetEntry e = added_file("x.txt", 3, 0x12345678);
    Bytes blob;
    patch_set_store(reinterpret_cast<const uint8_t*>("abc"), 3, &blob);
    Bytes bytes;
    ASSERT_EQ(patch_set_write({e}, {blob}, 0, &bytes), SET_OK);
    PatchSet set;
    // Reading succeeds because the blob matches the checksum made for its encoded bytes. The false
    // 0x12345678 is about the decoded file, which is not compared until the apply.
    ASSERT_EQ(patch_set_read(bytes.data(), bytes.size(), &set, nullptr), SET_OK);
    ScratchDir d;
    SetApplyReport report;
    EXPECT_EQ(patch_set_apply(d.path(), set, {}, &report), SET_ERR_DAMAGED);
    EXPECT_EQ(report.failed, "x.txt");
    EXPECT_TRUE(snapshot(d.path()).empty());
}

// Stopped after every step in turn, then run again: the tree ends new.
// Stopped after every step in turn, then rolled back: the tree ends old.
TEST(PatchSetApply, InterruptedAtEveryStepIsCompletedOrRolledBack) {
    Trees clean;
    SetApplyOptions count;
    struct Counter {
        // Returning false lets the run go on to its end, while the latest step number is kept.
        // After the apply, total therefore holds the number of the last step.
        static bool tick(uint32_t done, void* user) {
            *static_cast<uint32_t*>(user) = done;
            return false;
        }
    };
    uint32_t total = 0;
    count.stop_after = Counter::tick;
    count.user = &total;
    SetApplyReport report;
    ASSERT_EQ(clean.apply(&report, count), SET_OK);
    // 8 staged files, the journal, the moves, the mark and the clean-up.
    ASSERT_GT(total, 20u);
    const auto old_tree = snapshot(clean.old_dir), new_tree = snapshot(clean.new_dir);

    Trees t;
    // k stops at total - 1, so each run is cut short before its last step. The ASSERT on
    // SET_ERR_STOPPED relies on this.
    for (uint32_t k = 1; k < total; ++k) {
        for (bool roll_back : {false, true}) {
            // The previous round left the tree either new or old, so the work tree is built again
            // to give each round the same start.
            fs::remove_all(t.work);
            copy_tree(t.old_dir, t.work);
            SetApplyReport first;
            ASSERT_EQ(t.apply(&first, stopping_after(&k)), SET_ERR_STOPPED) << k;
            SetApplyReport second;
            if (roll_back) {
                // The rollback gets the tree but not the set, so whatever it needs must lie in the
                // tree itself. This holds up to the step before the last: old contents can't be
                // dropped for good any earlier.
                ASSERT_EQ(patch_set_roll_back(t.work, {}, &second), SET_OK) << k << " " << second.failed;
                EXPECT_EQ(snapshot(t.work), old_tree) << "rolled back after step " << k;
            } else {
                ASSERT_EQ(t.apply(&second), SET_OK) << k << " " << second.failed;
                EXPECT_EQ(snapshot(t.work), new_tree) << "resumed after step " << k;
            }
        }
    }
}

TEST(PatchSetApply, AnInterruptedRecoveryIsRecoveredToo) {
    Trees t;
    const auto new_tree = snapshot(t.new_dir);
    // With 8 files staged and then the journal written, both 12 and 18 stop the first apply after
    // the journal exists. The second apply then has something to recover and is stopped in turn
    // after 1 or 3 steps, and the third has to finish from that state.
    for (uint32_t first : {12u, 18u}) {
        for (uint32_t second : {1u, 3u}) {
            fs::remove_all(t.work);
            copy_tree(t.old_dir, t.work);
            SetApplyReport r;
            ASSERT_EQ(t.apply(&r, stopping_after(&first)), SET_ERR_STOPPED);
            ASSERT_EQ(t.apply(&r, stopping_after(&second)), SET_ERR_STOPPED);
            ASSERT_EQ(t.apply(&r), SET_OK) << r.failed;
            EXPECT_EQ(snapshot(t.work), new_tree) << first << " " << second;
        }
    }
}

// The second set is made with 2 threads because 0 would return the cached default set. Since its
// old and new trees are equal, the restored tree matches its target at once and the state is
// SET_TREE_APPLIED.
TEST(PatchSetApply, AnotherSetRollsAnInterruptedOneBack) {
    Trees t;
    uint32_t k = 15;
    SetApplyReport r;
    ASSERT_EQ(t.apply(&r, stopping_after(&k)), SET_ERR_STOPPED);
    // A set from the old tree to itself: applying it first undoes the
    // interrupted one, then finds the tree already as it wants it.
    Trees same(old_layout(), old_layout(), 2);
    SetApplyReport report;
    ASSERT_EQ(patch_set_apply(t.work, same.set, {}, &report), SET_OK) << report.failed;
    EXPECT_EQ(report.recovery, SET_RECOVERY_ROLLED_BACK);
    EXPECT_EQ(report.state, SET_TREE_APPLIED);
    EXPECT_EQ(snapshot(t.work), snapshot(t.old_dir));
}

TEST(PatchSetRead, DamageIsRefusedAndNamed) {
    Trees t;
    const Bytes& good = t.set_bytes;
    const SetEntry& big = t.entry("a/big.bin");
    // The data region is the last part of a set, so its start is found by counting back from the
    // end. An entry's data_offset is relative to that start.
    const size_t data_start = good.size() - t.set.data_len;
    struct Case {
        std::string what;
        std::function<void(Bytes&)> damage;
        std::string says;
    };
    // Each case should be caught by its own check. Changing byte 12 alters the entry count, yet
    // the header's CRC-32 has to report it before the count is used. Dropping or adding a byte at
    // the end leaves the header intact, so there the length comparison has to speak.
    const Case cases[] = {
        {"short", [](Bytes& b) { b.resize(20); }, "not a patch set"},
        {"magic", [](Bytes& b) { b[0] = 'X'; }, "not a patch set"},
        {"header", [](Bytes& b) { b[12] ^= 1; }, "the header does not match its CRC-32"},
        {"truncated", [](Bytes& b) { b.pop_back(); }, "the file's length is not what its header says"},
        {"longer", [](Bytes& b) { b.push_back(0); }, "the file's length is not what its header says"},
        {"table", [](Bytes& b) { b[SET_HEADER_SIZE + 3] ^= 0x10; }, "the entry table does not match its CRC-32"},
        {"an entry's data",
         [&](Bytes& b) { b[data_start + big.data_offset + 200] ^= 1; },
         "(a/big.bin): its data does not match its CRC-32"},
    };
    for (const Case& c : cases) {
        Bytes bad = good;
        c.damage(bad);
        PatchSet set;
        std::string damage;
        EXPECT_EQ(patch_set_read(bad.data(), bad.size(), &set, &damage), SET_ERR_DAMAGED) << c.what;
        // The expected text is searched for within the message, so other words may surround it.
        EXPECT_NE(damage.find(c.says), std::string::npos) << c.what << ": " << damage;
    }
}

// Sets that are intact but hostile: written with patch_set_write, which
// does not judge what it writes.
TEST(PatchSetRead, HostileEntriesAreRefused) {
    auto file_entry = [](const std::string& path) { return added_file(path); };
    auto dir_entry = [](const std::string& path) { return added_dir(path); };
    struct Case {
        std::string what;
        std::vector<SetEntry> entries;
        std::string says;
    };
    SetEntry huge = file_entry("huge");
    // No data comes with this entry, so the claimed size of almost 4 GiB has to be refused from
    // the numbers alone.
    huge.after.size = 0xFFFFFFF0u;  // thousands of blocks from no data
    SetEntry copy = file_entry("copy");
    copy.method = SET_COPY;
    copy.source = "absent";
    SetEntry link = file_entry("link");
    // The link claims a target of 3 bytes, but its blob is empty.
    link.after = {SET_LINK, 0, 3, 0};
    link.method = SET_TARGET;
    // Paths have to increase strictly, so one rule refuses both disorder and repeats. A parent
    // must be listed before its children and be a directory afterwards. The inner dot dot case
    // includes "a" so that a missing parent is not what gets it refused.
    const Case cases[] = {
        {"absolute", {file_entry("/etc/passwd")}, "its path is unsafe"},
        {"dot dot", {file_entry("../x")}, "its path is unsafe"},
        {"inner dot dot", {dir_entry("a"), file_entry("a/../../x")}, "its path is unsafe"},
        {"journal name", {file_entry(".lzpatch-set-journal")}, "its path is unsafe"},
        {"no parent", {file_entry("a/x")}, "its directory is not in the set"},
        {"parent is a file", {file_entry("a"), file_entry("a/x")}, "its directory is not a directory"},
        {"out of order", {file_entry("b"), file_entry("a")}, "out of order"},
        {"repeated", {file_entry("a"), file_entry("a")}, "out of order"},
        {"huge", {huge}, "its stored size is invalid"},
        {"copy of nothing", {copy}, "its source is not an old file"},
        {"link with a short target", {link}, "its link target is invalid"},
    };
    for (const Case& c : cases) {
        Bytes bytes;
        // The writer takes one blob per entry, and here all of them are empty.
        ASSERT_EQ(patch_set_write(c.entries, std::vector<Bytes>(c.entries.size()), 0, &bytes), SET_OK);
        PatchSet set;
        std::string damage;
        EXPECT_EQ(patch_set_read(bytes.data(), bytes.size(), &set, &damage), SET_ERR_DAMAGED) << c.what;
        EXPECT_NE(damage.find(c.says), std::string::npos) << c.what << ": " << damage;
    }
    // A table that claims to decode to far more than its size allows.
    Bytes bytes;
    ASSERT_EQ(patch_set_write({file_entry("a")}, {Bytes()}, 0, &bytes), SET_OK);
    put_le32(bytes.data() + 8, SET_FLAG_TABLE_CODED);
    put_le32(bytes.data() + 24, 0xFFFFFFF0u);
    // The header's checksum is made again after the two edits. Without this the set would be
    // refused for its CRC-32, and the length check would not be reached.
    put_le32(bytes.data() + 40, crc32_of(bytes.data(), 40));
    std::string damage;
    PatchSet set;
    EXPECT_EQ(patch_set_read(bytes.data(), bytes.size(), &set, &damage), SET_ERR_DAMAGED);
    EXPECT_EQ(damage, "the entry table's length is invalid");
}

TEST(PatchSetJournal, DamagedJournalIsNotRun) {
    Journal j{JOURNAL_MOVING, 5, {}};
    JournalStep s{};
    s.op = JOURNAL_MKDIR;
    s.path = "d";
    j.steps.push_back(s);
    Bytes bytes = journal_encode(j);
    Journal back;
    ASSERT_TRUE(journal_decode(bytes.data(), bytes.size(), &back));
    EXPECT_EQ(back.steps[0].path, "d");
    // Flipping one bit in every byte in turn shows that no position in the journal is left
    // unchecked, be it in the header, the steps or a checksum.
    for (size_t i = 0; i < bytes.size(); ++i) {
        Bytes bad = bytes;
        bad[i] ^= 0x40;
        EXPECT_FALSE(journal_decode(bad.data(), bad.size(), &back)) << i;
    }
    // This journal is encoded properly, so its bytes are consistent and the path alone is at
    // fault. Decoding has to refuse it, since running the step would create a directory outside
    // the tree.
    s.path = "../escape";
    j.steps[0] = s;
    bytes = journal_encode(j);
    EXPECT_FALSE(journal_decode(bytes.data(), bytes.size(), &back));
}

TEST(PatchSetApply, ATreeOfHundredsOfFiles) {
    TreeLayout before, after;
    for (int d = 0; d < 10; ++d) {
        const std::string dir = "dir" + std::to_string(d);
        before.items[dir] = "d";
        after.items[dir] = "d";
        for (int f = 0; f < 40; ++f) {
            const std::string path = dir + "/file" + std::to_string(f) + ".c";
            const std::string content = text(200 + 37 * f, d * 100 + f);
            before.items[path] = content;
            // k numbers the files from 0 to 399. Multiples of 29 are removed, 14 in all. Multiples
            // of 23 are edited, 17 in all, because k = 0 is a multiple of both and the removal is
            // tested first.
            const int k = d * 40 + f;
            if (k % 29 == 0) continue;  // removed
            after.items[path] = k % 23 == 0 ? edited(content, content.size() / 2, "/* fixed */") : content;
        }
    }
    after.items["dir3/new.h"] = text(900, 4242);
    Trees t(before, after, 3);
    // 10 directories, 400 files and the added dir3/new.h make 411. The removed files stay in the
    // count because a removal is an entry too.
    EXPECT_EQ(t.set.entries.size(), 411u);
    ASSERT_EQ(t.apply(), SET_OK);
    EXPECT_EQ(snapshot(t.work), snapshot(t.new_dir));
}
