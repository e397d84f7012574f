/*
 * Makes patches between two files on disk and checks what comes out: the status, the header
 * fields, the printed messages, the patch bytes and the result of applying it. Each test builds a
 * MakeFixture, which writes an old and a new file into a scratch directory and makes that the
 * current directory. A run refuses bad names first, then encodes, writes the patch and last
 * unpacks it again into "difftest.tmp". The failure tests stop a run at one of these stages, by a
 * planted file, a file size limit or a refused allocation, and check that nothing belonging to the
 * user was touched.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/fail_alloc.h"
#include "tests/support/package_builder.h"
#include "tests/patch/patch_fixture.h"
#include "patch/patch_apply.h"
#include "patch/patch_make.h"
#include "patch/status.h"

namespace {

// Messages written to a memory stream.
struct Messages {
    // The stream's initializer takes the addresses of buf and len, so both must be declared before
    // it and keep their place for the object's life; a copied or moved Messages would leave the
    // stream writing to the old members.
    char* buf = nullptr;
    size_t len = 0;
    FILE* stream = open_memstream(&buf, &len);
    ~Messages() {
        // Closing comes before the free, because fclose still flushes into the buffer and may
        // reallocate it.
        if (stream) fclose(stream);
        free(buf);
    }
    std::string text() {
        // A memory stream brings buf and len up to date only on a flush or close, so without this
        // the string could miss the latest output.
        fflush(stream);
        return std::string(buf, len);
    }
};

// Runs the body with the scratch directory as the current directory, where
// the self-test writes its scratch file.
struct InDirectory {
    char previous[4096];
    explicit InDirectory(const std::string& dir) {
        // The old directory is saved before the change, and the destructor goes back to it, so one
        // test's relative names don't leak into the next.
        EXPECT_NE(getcwd(previous, sizeof previous), nullptr);
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~InDirectory() { EXPECT_EQ(chdir(previous), 0); }
};

struct MakeFixture {
    ScratchDir dir;
    // Declared after dir, so it is built once the directory exists and destroyed first: the
    // process has left the directory by the time dir goes.
    InDirectory cd{dir.path()};
    Bytes old_data = sample_old(30000, 11);
    Bytes new_data = sample_edit(old_data, 12);
    // Differs from the old file's trailer (0x90 against 0x10), so a patch that carried the wrong
    // one would show up in the comparisons.
    Bytes new_trailer = PatchRecipe::trailer_bytes(0x10);
    std::string old_path = dir.file("old.bin"), new_path = dir.file("new.bin"),
                patch_path = dir.file("p.patch");
    MakeFixture() {
        write_file(old_path, with_trailer(old_data, PatchRecipe::trailer_bytes(0x90)));
        write_file(new_path, with_trailer(new_data, new_trailer));
    }
    // Reads the paths at the time of the call, so a test may change them or rewrite the files
    // between two calls. A null stream runs without collecting any messages.
    int32_t make(uint32_t seed, FILE* messages = nullptr) {
        return patch_make_seeded(old_path.c_str(), new_path.c_str(), patch_path.c_str(), seed,
                                 messages);
    }
};

}  // namespace

TEST(PatchMake, MakesAPatchThatApplies) {
    MakeFixture f;
    ASSERT_EQ(f.make(42), PATCH_OK);
    EXPECT_FALSE(file_exists(f.dir.file("difftest.tmp")));
    Bytes patch = read_file(f.patch_path);
    PatchHeader h = patch_header_of(patch);
    EXPECT_EQ(patch.size(), PATCH_HEADER_SIZE + h.payload_len);
    EXPECT_EQ(h.pad_seed, 42u);
    EXPECT_EQ(h.pad_len, PAD_SIZE);
    EXPECT_EQ(h.old_len, f.old_data.size());
    EXPECT_EQ(h.old_len_copy, h.old_len);
    EXPECT_EQ(h.new_len, f.new_data.size());
    EXPECT_EQ(h.reserved, 0u);
    EXPECT_EQ(h.new_is_package, 0u);
    EXPECT_EQ(Bytes(h.trailer, h.trailer + 64), f.new_trailer);

    // The same bytes as a patch built by hand with the same choices.
    PatchRecipe recipe;
    // The recipe takes the bare data and the trailer apart, while the files on disk hold the two
    // joined; equal patches therefore also show that the trailer was split off correctly.
    recipe.old_data = f.old_data;
    recipe.new_data = f.new_data;
    recipe.seed = 42;
    recipe.trailer = f.new_trailer;
    EXPECT_EQ(patch, build_patch(recipe));

    const std::string out = f.dir.file("out.bin");
    ASSERT_EQ(patch_apply(f.old_path.c_str(), f.patch_path.c_str(), out.c_str()), PATCH_OK);
    EXPECT_EQ(read_file(out), with_trailer(f.new_data, f.new_trailer));
}

TEST(PatchMake, Messages) {
    MakeFixture f;
    Messages m;
    ASSERT_EQ(f.make(7, m.stream), PATCH_OK);
    const std::string text = m.text();
    const PatchHeader h = patch_header_of(read_file(f.patch_path));
    // The progress total counts old data, pad and new data, without the two 64-byte trailers.
    const uint32_t total = static_cast<uint32_t>(f.old_data.size() + f.new_data.size() + 8192);
    // The banner, progress lines ending in \r, then the stages.
    ASSERT_EQ(text.rfind("Processing data...\n", 0), 0u) << text;
    size_t stage = text.find("\nPacking layer 2... ");
    ASSERT_NE(stage, std::string::npos);
    // The banner with its newline is 19 characters long, and stage points at the newline before
    // "Packing", so this range holds the progress lines and nothing else.
    std::string lines = text.substr(19, stage - 19);
    std::vector<std::string> progress;
    // Cuts the range at each \r. Text left over after the last \r fails the assertion, so a
    // progress line without its ending can't slip through.
    for (size_t at = 0; at < lines.size();) {
        size_t cr = lines.find('\r', at);
        ASSERT_NE(cr, std::string::npos) << lines.substr(at);
        progress.push_back(lines.substr(at, cr - at));
        at = cr + 1;
    }
    ASSERT_GE(progress.size(), 3u);
    const std::string of_total = " (of " + std::to_string(total) + " total) :: Wrt: ";
    EXPECT_EQ(progress.front(), "Rdt: 0" + of_total + "0");
    EXPECT_EQ(progress.back(), "Rdt: " + std::to_string(total) + of_total + std::to_string(h.delta_len));
    for (const auto& line : progress) EXPECT_NE(line.find(of_total), std::string::npos) << line;

    uint32_t layer2_len = 0;
    // The return value 1 only proves that the number was read; the text that follows it is
    // compared exactly by the tail check below.
    ASSERT_EQ(sscanf(text.c_str() + stage, "\nPacking layer 2... Ok [NewSize: %u]\n", &layer2_len), 1);
    // Layer 2 is kept only when it is strictly smaller. With a delta of 9000 bytes, a layer 2 of
    // 8999 gives flag 1 and a payload of 8999, but one of 9000 gives flag 0 and the delta itself
    // as payload.
    EXPECT_EQ(h.layer2_used, layer2_len < h.delta_len ? 1u : 0u);
    EXPECT_EQ(h.payload_len, h.layer2_used ? layer2_len : h.delta_len);
    const std::string tail = "Ok [NewSize: " + std::to_string(layer2_len) + "]\n\nTest unpacking... Ok\n";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(PatchMake, IdenticalInputsGiveAPayloadOfAboutTheSizeOfThePad) {
    MakeFixture f;
    write_file(f.new_path, with_trailer(f.old_data, f.new_trailer));
    ASSERT_EQ(f.make(1), PATCH_OK);
    const PatchHeader h = patch_header_of(read_file(f.patch_path));
    // The new data is one long match, so what remains is mainly the 8192 pad bytes, which this
    // encoder has to store nearly whole.
    EXPECT_GT(h.payload_len, 8000u);
    EXPECT_LT(h.payload_len, 10000u);
}

TEST(PatchMake, TwoSeedsGiveTwoPatchesThatBothApply) {
    MakeFixture f;
    ASSERT_EQ(f.make(1000), PATCH_OK);
    Bytes first = read_file(f.patch_path);
    ASSERT_EQ(f.make(1001), PATCH_OK);
    Bytes second = read_file(f.patch_path);
    EXPECT_NE(first, second);
    const std::string p1 = f.dir.file("first.patch"), out = f.dir.file("out");
    // The second run has overwritten patch_path, so the first patch gets a file of its own before
    // both are applied.
    write_file(p1, first);
    for (const std::string& p : {p1, f.patch_path}) {
        ASSERT_EQ(patch_apply(f.old_path.c_str(), p.c_str(), out.c_str()), PATCH_OK);
        EXPECT_EQ(read_file(out), with_trailer(f.new_data, f.new_trailer));
    }
    // And the same seed gives the same patch.
    ASSERT_EQ(f.make(1000), PATCH_OK);
    EXPECT_EQ(read_file(f.patch_path), first);
}

TEST(PatchMake, TheWindowLimit) {
    SKIP_IF_SANITIZED();
    MakeFixture f;
    // old + new + 8192 = 16777216 is accepted; one byte more is not.
    const size_t old_len = 8000000, new_len = 16777216 - 8192 - old_len;
    Bytes old_data = random_bytes(old_len, 5);
    Bytes new_data = sample_edit(old_data, 6);
    new_data.resize(new_len, 'x');
    write_file(f.old_path, with_trailer(old_data, f.new_trailer));
    write_file(f.new_path, with_trailer(new_data, f.new_trailer));
    ASSERT_EQ(f.make(3), PATCH_OK);
    new_data.push_back('y');
    write_file(f.new_path, with_trailer(new_data, f.new_trailer));
    // The accepted patch is removed first; otherwise the last check would find it and could not
    // tell whether the refused call had written anything.
    remove(f.patch_path.c_str());
    Messages m;
    EXPECT_EQ(f.make(3, m.stream), PATCH_ERR_TOO_LARGE);
    EXPECT_EQ(m.text(), "");
    EXPECT_FALSE(file_exists(f.patch_path));
}

TEST(PatchMake, TheWindowLimitIsCheckedBeforeTheWorkArea) {
    MakeFixture f;
    // This is 16739025 bytes, which makes a window of 16777217. The new file with its trailer
    // still stays below the guard's 16 MiB threshold, so reading it isn't counted, while a work
    // area for the window would be.
    Bytes big(16777216 - 8192 - f.old_data.size() + 1, 'z');
    write_file(f.new_path, with_trailer(big, f.new_trailer));
    AllocFailureGuard watch({0, 0, size_t{16} << 20});  // counts the large requests
    EXPECT_EQ(f.make(3), PATCH_ERR_TOO_LARGE);
    EXPECT_EQ(alloc_failure_seen(), 0);
}

TEST(PatchMake, Failures) {
    struct Case {
        const char* name;
        int32_t status;
        std::function<void(MakeFixture&)> change;
    };
    // Statuses are written as numbers, which pins their values as well as their names. The cases
    // in which two paths meet in one file use other spellings and links, so a plain comparison of
    // the path strings would not catch them.
    const Case cases[] = {
        {"old file missing", -3, [](MakeFixture& f) { remove(f.old_path.c_str()); }},
        {"new file missing", -3, [](MakeFixture& f) { remove(f.new_path.c_str()); }},
        {"new file of 64 bytes", -5, [](MakeFixture& f) { write_file(f.new_path, Bytes(64, 1)); }},
        {"patch path in no directory", -3,
         [](MakeFixture& f) { f.patch_path = f.dir.file("no/such/p.patch"); }},
        {"the patch is the scratch file", -3, [](MakeFixture& f) { f.patch_path = "difftest.tmp"; }},
        {"the patch is the scratch file by another name", -3,
         [](MakeFixture& f) { f.patch_path = f.dir.file("./difftest.tmp"); }},
        {"the old file is the scratch file", -3,
         [](MakeFixture& f) {
             // A failed ASSERT returns from this lambda alone; the loop still goes on to make the
             // patch, with the failure recorded.
             ASSERT_EQ(rename(f.old_path.c_str(), f.dir.file("difftest.tmp").c_str()), 0);
             f.old_path = "difftest.tmp";
         }},
        {"the patch is the old file", -3, [](MakeFixture& f) { f.patch_path = f.old_path; }},
        {"the patch is the new file by a link", -3,
         [](MakeFixture& f) {
             // The target of a symbolic link is resolved from the link's own directory, so
             // "new.bin" means the new file beside it.
             ASSERT_EQ(symlink("new.bin", f.dir.file("new-link").c_str()), 0);
             f.patch_path = f.dir.file("new-link");
         }},
        {"the new file is a link to the scratch file", -3,
         [](MakeFixture& f) {
             // The new file's content now lives under the scratch name and is reached through the
             // link, so a self-test writing there would destroy an input.
             ASSERT_EQ(rename(f.new_path.c_str(), f.dir.file("difftest.tmp").c_str()), 0);
             ASSERT_EQ(symlink("difftest.tmp", f.new_path.c_str()), 0);
         }},
    };
    for (const auto& c : cases) {
        MakeFixture f;
        c.change(f);
        // Empty stands for a missing old file, and the comparison after the call is then skipped.
        Bytes old_before = file_exists(f.old_path) ? read_file(f.old_path) : Bytes();
        // A patch path that names an input already exists: it must be kept.
        const bool patch_exists = file_exists(f.patch_path);
        const Bytes patch_before = patch_exists ? read_file(f.patch_path) : Bytes();
        Messages m;
        EXPECT_EQ(f.make(5, m.stream), c.status) << c.name;
        if (patch_exists) {
            EXPECT_EQ(read_file(f.patch_path), patch_before) << c.name;
        } else {
            EXPECT_FALSE(file_exists(f.patch_path)) << c.name;
        }
        if (!old_before.empty()) {
            EXPECT_EQ(read_file(f.old_path), old_before) << c.name;
        }
        // Looser than asking for no text at all: a case may fail after the banner, but must never
        // get as far as the self-test.
        EXPECT_EQ(m.text().find("Test unpacking"), std::string::npos) << c.name;
    }
    EXPECT_EQ(patch_make(nullptr, "n", "p"), -1);
}

TEST(PatchMake, AFailedWriteKeepsTheOldPatch) {
    MakeFixture f;
    write_file(f.patch_path, bytes_of("an older patch"));
    int32_t status;
    {
        // The patch carries the pad and so can't fit into 1024 bytes. The braces lift the limit
        // before the checks run.
        FileSizeLimit limit(1024);
        status = f.make(9);
    }
    EXPECT_EQ(status, PATCH_ERR_FILE);
    EXPECT_EQ(read_file(f.patch_path), bytes_of("an older patch"));
}

TEST(PatchMake, AFailedSelfTestKeepsThePatch) {
    MakeFixture f;
    // The patch (a few KB) fits under the limit; the 30 KB self-test output
    // does not, so the self-test fails after the patch is written.
    Messages m;
    int32_t status;
    {
        FileSizeLimit limit(16000);
        status = f.make(9, m.stream);
    }
    EXPECT_EQ(status, PATCH_ERR_FILE);
    EXPECT_TRUE(file_exists(f.patch_path));
    // The scratch file is removed even when the self-test fails, whereas the finished patch stays.
    EXPECT_FALSE(file_exists(f.dir.file("difftest.tmp")));
    const std::string text = m.text();
    const std::string tail = "\nTest unpacking... Error: -3\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// Whatever stands at "difftest.tmp" before the call is refused (-3) before
// anything is written, and left exactly as it was: a user's own file, a
// directory, a link to a file of the user's, a dangling link.
TEST(PatchMake, AnExistingScratchNameIsRefusedAndKept) {
    struct Case {
        const char* name;
        std::function<void(MakeFixture&)> plant;
    };
    const Case cases[] = {
        {"the user's own file", [](MakeFixture& f) { write_file(f.dir.file("difftest.tmp"), bytes_of("notes")); }},
        {"a directory", [](MakeFixture& f) { ASSERT_EQ(mkdir(f.dir.file("difftest.tmp").c_str(), 0700), 0); }},
        {"a link to a precious file",
         [](MakeFixture& f) {
             write_file(f.dir.file("precious"), bytes_of("keep me"));
             ASSERT_EQ(symlink("precious", f.dir.file("difftest.tmp").c_str()), 0);
         }},
        {"a dangling link",
         [](MakeFixture& f) { ASSERT_EQ(symlink("planted", f.dir.file("difftest.tmp").c_str()), 0); }},
    };
    for (const auto& c : cases) {
        MakeFixture f;
        c.plant(f);
        struct stat before;
        // lstat looks at the name itself. stat would follow the links, describe the precious file
        // in one case and fail outright on the dangling link.
        ASSERT_EQ(lstat(f.dir.file("difftest.tmp").c_str(), &before), 0);
        Messages m;
        EXPECT_EQ(f.make(5, m.stream), PATCH_ERR_FILE) << c.name;
        EXPECT_FALSE(file_exists(f.patch_path)) << c.name;
        EXPECT_EQ(m.text(), "") << c.name;  // refused before the encoding
        struct stat after;
        ASSERT_EQ(lstat(f.dir.file("difftest.tmp").c_str(), &after), 0) << c.name;
        // The same inode and mode show that the entry was not deleted and made anew, which a look
        // at the content alone could miss.
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
        EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
        // True for the user's own file only, since lstat reports a link as a link even when its
        // target is a regular file.
        if (S_ISREG(before.st_mode)) {
            EXPECT_EQ(read_file(f.dir.file("difftest.tmp")), bytes_of("notes"));
        }
        if (file_exists(f.dir.file("precious"))) {
            EXPECT_EQ(read_file(f.dir.file("precious")), bytes_of("keep me"));
        }
        // Opening the dangling link for writing without exclusive creation would have created its
        // target, so this name must not appear.
        EXPECT_FALSE(file_exists(f.dir.file("planted"))) << c.name;
    }
}

// A name planted while the encoder runs (after the first look) is still
// never written through: the exclusive create refuses it, and the patch is
// not written.
TEST(PatchMake, AScratchNamePlantedDuringTheEncodingIsRefused) {
    MakeFixture f;
    write_file(f.dir.file("precious"), bytes_of("keep me"));
    // The callback captures nothing, so its state travels through the user pointer. The record has
    // to outlive the call, and does, being a local of the test.
    struct Plant {
        std::string link, target;
        bool done = false;
    } plant{f.dir.file("difftest.tmp"), "precious"};
    PatchMakeOptions options{};
    options.seed = 3;
    options.progress = [](uint64_t, uint64_t, void* user) {
        auto* p = static_cast<Plant*>(user);
        // Plants the link on the first progress report; later reports skip it once it has
        // succeeded, but a failed attempt is repeated.
        if (!p->done) p->done = symlink(p->target.c_str(), p->link.c_str()) == 0;
    };
    options.progress_user = &plant;
    PatchMakeStep step = MAKE_STEP_NONE;
    EXPECT_EQ(patch_make_with(f.old_path.c_str(), f.new_path.c_str(), f.patch_path.c_str(), &options, &step),
              PATCH_ERR_FILE);
    // Shows that the callback really ran, so the refusal is due to the planted link and not to
    // some earlier failure.
    EXPECT_TRUE(plant.done);
    EXPECT_EQ(step, MAKE_STEP_SCRATCH);
    EXPECT_FALSE(file_exists(f.patch_path));
    EXPECT_EQ(read_file(f.dir.file("precious")), bytes_of("keep me"));
    struct stat st;
    ASSERT_EQ(lstat(f.dir.file("difftest.tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(PatchMake, AnEncoderAllocationFailurePrintsNothing) {
    // The whole window for this pair is under 70 KB, far below the 1 MiB threshold, so the guard
    // hits the finder's tables. Their failure is reported as PATCH_ERR_DATA, not as
    // PATCH_ERR_MEMORY, and even the banner is held back.
    MakeFixture f;
    Messages m;
    {
        // The match finder's tables take 1 MiB and more each (its key
        // tables exactly 1 MiB + 64 bytes); nothing else for this pair does.
        AllocFailureGuard fail({0, -1, size_t{1} << 20});
        EXPECT_EQ(f.make(9, m.stream), PATCH_ERR_DATA);
    }
    EXPECT_EQ(m.text(), "");
    EXPECT_FALSE(file_exists(f.patch_path));
}

TEST(PatchMake, PackagesAreUnpackedThenPackedAgain) {
    MakeFixture f;
    TestPackage old_pkg;
    old_pkg.items = {compressed_item(sample_old(6000, 31), 0, 3), empty_item(),
                     compressed_item(sample_old(9000, 32), 256), compressed_item(bytes_of("opaque"), 7)};
    old_pkg.trailer = PatchRecipe::trailer_bytes(0x55);
    TestPackage new_pkg = old_pkg;
    // Calling sample_old again with the same size and seed gives the old item's content, so the
    // edit is a true change of it. Items 1 and 3 stay equal in both packages.
    new_pkg.items[0] = compressed_item(sample_edit(sample_old(6000, 31), 33), 0, 3);
    new_pkg.items[2] = compressed_item(sample_edit(sample_old(9000, 32), 34), 256);
    new_pkg.trailer = PatchRecipe::trailer_bytes(0x66);
    // Our own packer wrote the new package: patching gives it back byte for byte.
    const Bytes new_file = build_package(new_pkg).bytes;
    write_file(f.old_path, build_package(old_pkg).bytes);
    write_file(f.new_path, new_file);
    ASSERT_EQ(f.make(77), PATCH_OK);
    const PatchHeader h = patch_header_of(read_file(f.patch_path));
    EXPECT_EQ(h.new_is_package, 1u);

    const std::string out = f.dir.file("out.pkg");
    ASSERT_EQ(patch_apply(f.old_path.c_str(), f.patch_path.c_str(), out.c_str()), PATCH_OK);
    const Bytes written = read_file(out);
    EXPECT_EQ(written, new_file);
    EXPECT_TRUE(std::equal(written.end() - 64, written.end(), new_pkg.trailer.begin()));
}

TEST(PatchMake, ALayer2EncoderOutOfMemoryKeepsItsOwnStatus) {
    // Failing the large allocations from the n-th on: past layer 1's, the
    // layer-2 encoder fails, says "Error" and its -3 comes back unchanged.
    // Earlier ones fail layer 1 (-5, nothing printed) or a buffer (-2), or
    // only the finder's optional index (the patch is made all the same).
    MakeFixture f;
    bool saw_layer2 = false;
    // Each pass lets one more large allocation through before the failures begin. The bound of 200
    // only keeps the loop finite; it normally ends at the break.
    for (long skip = 0; skip < 200; ++skip) {
        SCOPED_TRACE(skip);
        Messages m;
        int32_t status;
        long failed;
        {
            AllocFailureGuard fail({skip, -1, size_t{1} << 20});
            status = f.make(5, m.stream);
            failed = alloc_failure_failed();
        }
        // No request was refused, so skip has passed the last large allocation and the run must
        // have succeeded.
        if (failed == 0) {
            EXPECT_EQ(status, PATCH_OK);
            break;
        }
        // The text is checked too, because -3 is also the value of PATCH_ERR_FILE and the status
        // alone would not tell the two apart.
        if (status == PATCH_ERR_LAYER2_NO_MEMORY && m.text().find("\nPacking layer 2... Error\n") != std::string::npos) {
            saw_layer2 = true;
            // The fixture is shared by all passes, so this also relies on no earlier pass having
            // made a patch.
            EXPECT_FALSE(file_exists(f.patch_path));
        } else {
            EXPECT_TRUE(status == PATCH_OK || status == PATCH_ERR_DATA || status == PATCH_ERR_MEMORY) << status;
        }
    }
    // Without this the test would pass even if no pass ever failed inside layer 2.
    EXPECT_TRUE(saw_layer2);
}
