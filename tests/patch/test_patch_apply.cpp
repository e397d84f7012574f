/*
 * Runs the patch applier over files in a scratch directory and over memory buffers, and compares
 * status, cause and output bytes with what the recipe behind the patch predicts. Tests that use
 * ApplyFixture bend its patch, recipe or old file and then apply; the patch stays in memory until
 * apply() or the test itself writes it out. The output path starts out holding "precious", which
 * is how a failed run is shown to have left an existing file alone. Allocation and file size
 * failures come from scoped guards, so block boundaries decide which calls they affect.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/crc32.h"
#include "tests/support/fail_alloc.h"
#include "tests/patch/patch_fixture.h"
#include "patch/patch_apply.h"
#include "patch/status.h"
#include "delta/delta_decode.h"

namespace {

// Differs from the trailer that the variants test writes with trailer_bytes(1); the old data in
// front of it stays the same there, and the patch must still apply.
const Bytes kOldTrailer = PatchRecipe::trailer_bytes(0xA0);

// An old file, a patch for it and an output path that already holds a file,
// all in a scratch directory.
struct ApplyFixture {
    // Has to stay the first member: the path initialisers below call dir.file(), and members are
    // initialised in declaration order.
    ScratchDir dir;
    PatchRecipe recipe;
    std::string old_path = dir.file("old.bin");
    std::string patch_path = dir.file("fix.patch");
    std::string out_path = dir.file("out.bin");
    Bytes patch;
    // When false, apply() skips the write, and the patch path names no file in the fresh
    // directory.
    bool write_patch = true;

    // The recipe must hold both data sets before build_patch() runs. The old file on disk gets a
    // trailer that recipe.old_data does not contain, so a case that replaces the old file has to
    // add one itself.
    ApplyFixture() {
        recipe.old_data = sample_old(20000, 1);
        recipe.new_data = sample_edit(recipe.old_data, 2);
        write_file(old_path, with_trailer(recipe.old_data, kOldTrailer));
        write_file(out_path, bytes_of("precious"));
        patch = build_patch(recipe);
    }
    // Writes the patch on each call, so edits made to f.patch in memory take effect. Tests that
    // call patch_apply() directly have to write the file first.
    int32_t apply(PatchCause* cause = nullptr) {
        if (write_patch) write_file(patch_path, patch);
        return patch_apply_with_cause(old_path.c_str(), patch_path.c_str(), out_path.c_str(), cause);
    }
    // Computed from the recipe as it is now. A case that changes recipe.new_data must also rebuild
    // the patch, or the expectation and the patch no longer belong together.
    Bytes expected_output() const { return with_trailer(recipe.new_data, recipe.trailer); }
};

}  // namespace

// The trailer in the output comes from the patch header and is not carried over from the old file.
TEST(PatchApply, RebuildsTheNewFileWithItsTrailer) {
    ApplyFixture f;
    ASSERT_EQ(f.apply(), PATCH_OK);
    Bytes out = read_file(f.out_path);
    EXPECT_EQ(out, f.expected_output());
    // The output's last 64 bytes are header bytes 64..127.
    EXPECT_TRUE(std::equal(out.end() - 64, out.end(), f.patch.begin() + 64));
}

TEST(PatchApply, AcceptedVariants) {
    struct Case {
        const char* name;
        std::function<void(ApplyFixture&)> change;
    };
    const Case cases[] = {
        {"extra bytes behind the payload", [](ApplyFixture& f) { f.patch.push_back(0x77); }},
        {"old file differs only in its trailer",
         [](ApplyFixture& f) {
             // Same data with another trailer still applies, so the old file's length and CRC
             // checks cannot cover its trailer.
             write_file(f.old_path, with_trailer(f.recipe.old_data, PatchRecipe::trailer_bytes(1)));
         }},
        {"old_len_copy is ignored",
         [](ApplyFixture& f) {
             PatchHeader h = patch_header_of(f.patch);
             // Differs from the length of the old data the patch was built for; were this field
             // compared, the case would fail as an old file mismatch.
             h.old_len_copy = 12345;
             set_header(f.patch, h);
         }},
        {"layer 2 not used",
         [](ApplyFixture& f) {
             f.recipe.layer2 = 0;
             f.patch = build_patch(f.recipe);
             // Confirms that the recipe setting reached the header, as the case would otherwise
             // pass without testing the path. An ASSERT inside a lambda leaves just the lambda;
             // the loop below still goes on to apply the patch.
             ASSERT_EQ(patch_header_of(f.patch).layer2_used, 0u);
         }},
        {"layer 2 flag any non-zero value",
         [](ApplyFixture& f) {
             // The payload is built with layer 2 first, so that the altered flag still describes
             // it truthfully.
             f.recipe.layer2 = 1;
             f.patch = build_patch(f.recipe);
             PatchHeader h = patch_header_of(f.patch);
             h.layer2_used = 7;
             set_header(f.patch, h);
         }},
        {"a pad of 1000 bytes",
         [](ApplyFixture& f) {
             f.recipe.pad_len = 1000;
             f.patch = build_patch(f.recipe);
         }},
        {"no pad at all",
         [](ApplyFixture& f) {
             // What the stream leaves out behind the old data must then be
             // bytes the zero-filled work area already holds: a run of zeros.
             f.recipe.pad_len = 0;
             f.recipe.new_data.insert(f.recipe.new_data.begin(), 64, 0);
             f.patch = build_patch(f.recipe);
             // A start offset of zero would mean that the stream left nothing out, and the case
             // would not exercise the zero-filled area.
             ASSERT_GT(patch_header_of(f.patch).start_offset, 0u);
         }},
        {"an empty new file",
         [](ApplyFixture& f) {
             // The expected output is then the 64-byte trailer alone.
             f.recipe.new_data.clear();
             f.patch = build_patch(f.recipe);
         }},
    };
    for (const auto& c : cases) {
        // A new fixture for each case, since the changes alter files, recipe and patch in place.
        ApplyFixture f;
        c.change(f);
        EXPECT_EQ(f.apply(), PATCH_OK) << c.name;
        EXPECT_EQ(read_file(f.out_path), f.expected_output()) << c.name;
    }
}

TEST(PatchApply, Statuses) {
    // With the cause that tells the causes of a shared number apart (none
    // where a number has one cause here).
    struct Case {
        const char* name;
        int32_t status;
        std::function<void(ApplyFixture&)> change;
        // Comes last and has a default, so rows without a cause can leave it out and still demand
        // that PATCH_CAUSE_NONE is reported.
        PatchCause cause = PATCH_CAUSE_NONE;
    };
    // Turns an edit of the header into a case change: read the header, edit it, put it back. The
    // inner lambda captures edit by value because it outlives this call.
    auto edit_header = [](std::function<void(PatchHeader&)> edit) {
        return [edit](ApplyFixture& f) {
            PatchHeader h = patch_header_of(f.patch);
            edit(h);
            set_header(f.patch, h);
        };
    };
    // Rebuilds the patch with layer 2, then edits the unpacked payload and puts it back. The patch
    // must still get past the payload check, since the rows using this expect causes from the
    // layer 2 decoder.
    auto edit_layer2 = [](std::function<void(Bytes&)> edit) {
        return [edit](ApplyFixture& f) {
            f.recipe.layer2 = 1;
            f.patch = build_patch(f.recipe);
            Bytes plain = plain_payload(f.patch);
            edit(plain);
            set_plain_payload(f.patch, plain);
        };
    };
    // The statuses are plain numbers, so a renumbered constant shows up here. Several failures
    // share one: -5 stands for short input, a layer 1 decode failure and a truncated layer 2, and
    // there the cause decides. Rows with two faults pin down the order of the checks. The two rows
    // beyond 32 bits use lengths that would wrap when added up: 0xFFFFFFF0 plus 16 is already
    // 2^32.
    const Case cases[] = {
        {"old file missing", -3, [](ApplyFixture& f) { remove(f.old_path.c_str()); }},
        {"old file of 64 bytes", -5,
         [](ApplyFixture& f) { write_file(f.old_path, Bytes(64, 1)); }, PATCH_CAUSE_SHORT_INPUT},
        {"empty old file", -5, [](ApplyFixture& f) { write_file(f.old_path, Bytes()); },
         PATCH_CAUSE_SHORT_INPUT},
        {"patch missing", -3, [](ApplyFixture& f) { f.write_patch = false; }},
        {"patch of exactly 128 bytes", -6, [](ApplyFixture& f) { f.patch.resize(128); }},
        {"reserved word set, magic wrong too", -7,
         edit_header([](PatchHeader& h) {
             // Both faults are present; -7 instead of -6 shows that the reserved word is judged
             // before the magic.
             h.reserved = 1;
             h.magic[0] = 'X';
         })},
        {"magic wrong", -6, edit_header([](PatchHeader& h) { h.magic[3] = 'X'; })},
        {"payload cut short", -6, [](ApplyFixture& f) { f.patch.pop_back(); }},
        {"one payload byte flipped", -6, [](ApplyFixture& f) { f.patch[200] ^= 1; }},
        {"flipped payload byte before a wrong old file", -6,
         [](ApplyFixture& f) {
             // The old file written next would give -9 by itself. Expecting -6 fixes the order:
             // payload damage is reported before the old file is compared.
             f.patch[200] ^= 1;
             write_file(f.old_path, with_trailer(Bytes(100, 0), kOldTrailer));
         }},
        {"old file of another length", -9,
         [](ApplyFixture& f) {
             Bytes other = f.recipe.old_data;
             // The extra byte goes in before the trailer, so it counts as data. The CRC would
             // differ too, but the cause must name the length.
             other.push_back(0);
             write_file(f.old_path, with_trailer(other, kOldTrailer));
         },
         PATCH_CAUSE_OLD_LENGTH},
        {"old file of the same length, another byte", -9,
         [](ApplyFixture& f) {
             Bytes other = f.recipe.old_data;
             // Flipping a bit keeps the length equal, so the CRC is left to notice the difference.
             other[5000] ^= 0x20;
             write_file(f.old_path, with_trailer(other, kOldTrailer));
         },
         PATCH_CAUSE_OLD_CRC},
        {"delta CRC wrong", -6, edit_header([](PatchHeader& h) { h.delta_crc ^= 1; })},
        {"new CRC wrong", -6, edit_header([](PatchHeader& h) { h.new_crc ^= 1; })},
        {"new length one more", -6, edit_header([](PatchHeader& h) { h.new_len += 1; })},
        {"new length one less: the stream passes the work area", -5, edit_header([](PatchHeader& h) { h.new_len -= 1; }),
         PATCH_CAUSE_LAYER1_DECODE},
        {"start offset beyond the work area", -5,
         edit_header([](PatchHeader& h) { h.start_offset = h.pad_len + h.new_len + 1; }), PATCH_CAUSE_LAYER1_DECODE},
        {"start offset far beyond", -5, edit_header([](PatchHeader& h) { h.start_offset = 0xFFFFFFF0u; }),
         PATCH_CAUSE_LAYER1_DECODE},
        {"work area beyond 32 bits", -6, edit_header([](PatchHeader& h) { h.new_len = 0xFFFFFFFFu; })},
        {"pad beyond 32 bits", -6, edit_header([](PatchHeader& h) { h.pad_len = 0xFFFFFFF0u; })},
        {"without layer 2, payload and delta lengths differ", -6,
         [](ApplyFixture& f) {
             f.recipe.layer2 = 0;
             f.patch = build_patch(f.recipe);
             PatchHeader h = patch_header_of(f.patch);
             // Without layer 2 the payload is the delta stream, so the two lengths must be equal;
             // one more is enough to be refused.
             h.delta_len += 1;
             set_header(f.patch, h);
         }},
        {"layer 2 decodes to another length", -6,
         [](ApplyFixture& f) {
             f.recipe.layer2 = 1;
             f.patch = build_patch(f.recipe);
             PatchHeader h = patch_header_of(f.patch);
             // The decoder finishes normally but yields one byte less than the header promises: -6
             // without a cause. The row that lowers delta_len by one instead makes the decoder run
             // out of room, which is also -6 but has its own cause.
             h.delta_len += 1;
             set_header(f.patch, h);
         }},
        {"layer 2 with a byte left over (its own status)", -9,
         edit_layer2([](Bytes& plain) { plain.push_back(0); }), PATCH_CAUSE_LAYER2_LEFTOVER},
        {"layer 2 cut short (its own status)", -5, edit_layer2([](Bytes& plain) { plain.pop_back(); }),
         PATCH_CAUSE_LAYER2_TRUNCATED},
        {"layer 2 decodes past the layer-1 length (its own status)", -6,
         [](ApplyFixture& f) {
             f.recipe.layer2 = 1;
             f.patch = build_patch(f.recipe);
             PatchHeader h = patch_header_of(f.patch);
             h.delta_len -= 1;
             set_header(f.patch, h);
         },
         PATCH_CAUSE_LAYER2_OUT_OF_BOUNDS},
        {"new file packed again but not a package", -8,
         edit_header([](PatchHeader& h) { h.new_is_package = 1; })},
    };
    for (const auto& c : cases) {
        ApplyFixture f;
        c.change(f);
        PatchCause cause = PATCH_CAUSE_OLD_CRC;  // overwritten on every path
        EXPECT_EQ(f.apply(&cause), c.status) << c.name;
        EXPECT_EQ(cause, c.cause) << c.name;
        // Runs again on the same files, this time without a cause, and must give the same status.
        // The output is checked after both runs, so neither may have touched it.
        EXPECT_EQ(patch_apply(f.old_path.c_str(), f.patch_path.c_str(), f.out_path.c_str()), c.status) << c.name;
        EXPECT_EQ(read_file(f.out_path), bytes_of("precious")) << c.name << ": output touched";
    }
}

// A missing file gives -3, so -1 here means that null arguments are refused before a file is
// opened.
TEST(PatchApply, AbsentPaths) {
    EXPECT_EQ(patch_apply(nullptr, "p", "o"), -1);
    EXPECT_EQ(patch_apply("o", nullptr, "o"), -1);
    EXPECT_EQ(patch_apply("o", "p", nullptr), -1);
}

// With the old file as output, this passes only if what the patch needs from the old data has been
// read before that file is replaced.
TEST(PatchApply, InPlace) {
    ApplyFixture f;
    write_file(f.patch_path, f.patch);
    ASSERT_EQ(patch_apply(f.old_path.c_str(), f.patch_path.c_str(), f.old_path.c_str()), PATCH_OK);
    EXPECT_EQ(read_file(f.old_path), f.expected_output());
}

TEST(PatchApply, AllocationFailuresAreReported) {
    ApplyFixture f;
    write_file(f.patch_path, f.patch);
    // Every allocation at least as large as the work area fails: the work
    // area is the first of them.
    const PatchHeader h = patch_header_of(f.patch);
    // The first operand is widened to size_t so that the sum is not formed in the header's
    // narrower type. The parts are old data, pad, new data and 16 bytes more.
    size_t work = size_t{h.old_len} + h.pad_len + h.new_len + 16;
    // Whichever allocation fails, the run either fails and leaves the
    // output as it was, or (a best-effort step) succeeds completely.
    for (long skip = 0;; ++skip) {
        // Lets skip allocations through, then fails one of any size. If a run makes N allocations,
        // skip 0 to N-1 each hit a different one and skip N hits none.
        AllocFailureGuard fail({skip, 1, 0});
        int32_t status = patch_apply(f.old_path.c_str(), f.patch_path.c_str(), f.out_path.c_str());
        Bytes out = read_file(f.out_path);
        bool untouched = out == bytes_of("precious");
        if (status == PATCH_OK) {
            EXPECT_EQ(out, f.expected_output()) << "allocation " << skip;
            // Puts the old content back so that the next round again starts from an output whose
            // survival can be checked.
            write_file(f.out_path, bytes_of("precious"));
        } else {
            EXPECT_TRUE(untouched) << "allocation " << skip << ", status " << status;
        }
        // No allocation failed, so skip has passed the last one and all of them have been tried.
        if (alloc_failure_failed() == 0) break;
    }
    {
        // A fail count of -1 sets no limit, so each request of at least work bytes is refused,
        // including a retry.
        AllocFailureGuard fail({0, -1, work});
        EXPECT_EQ(patch_apply(f.old_path.c_str(), f.patch_path.c_str(), f.out_path.c_str()),
                  PATCH_ERR_MEMORY);
    }
}

TEST(PatchApply, ADeltaLengthThePayloadCannotBackIsRefusedWithoutAllocating) {
    // Without layer 2 the payload is the delta stream itself: a larger
    // delta_len is damage, found before anything of that size is asked for.
    ApplyFixture f;
    f.recipe.layer2 = 0;
    f.patch = build_patch(f.recipe);
    PatchHeader h = patch_header_of(f.patch);
    h.delta_len = 0xFFFFFFF0u;
    set_header(f.patch, h);
    write_file(f.patch_path, f.patch);
    AllocFailureGuard fail({0, -1, size_t{0xFFFFFFF0u}});
    EXPECT_EQ(patch_apply(f.old_path.c_str(), f.patch_path.c_str(), f.out_path.c_str()),
              PATCH_ERR_CORRUPT);
    // Requests that reach the size threshold are counted even if they are made to fail, so zero
    // means that none was attempted.
    EXPECT_EQ(alloc_failure_seen(), 0);
}

#if !defined(_WIN32)  // no file size limit there
TEST(PatchApply, AFailedWriteKeepsTheExistingOutput) {
    // A file size limit below the output's size makes the write fail.
    ApplyFixture f;
    write_file(f.patch_path, f.patch);
    int32_t status;
    {
        // Covers just the apply call. The patch file is written before the limit starts, and the
        // checks run after it has been lifted.
        FileSizeLimit limit(8192);
        status = patch_apply(f.old_path.c_str(), f.patch_path.c_str(), f.out_path.c_str());
    }
    EXPECT_EQ(status, PATCH_ERR_FILE);
    EXPECT_EQ(read_file(f.out_path), bytes_of("precious"));
}
#endif

TEST(PatchApplyImage, WorksOnBuffers) {
    PatchRecipe recipe;
    recipe.old_data = sample_old(5000, 3);
    recipe.new_data = sample_edit(recipe.old_data, 4);
    Bytes patch = build_patch(recipe);
    // Leaves 16 bytes behind the payload; the size passed to the call does not include them.
    patch.resize(patch.size() + 16);
    // Comes from malloc because the call takes the buffer over; the test itself releases nothing
    // but the result.
    auto* old_copy = static_cast<uint8_t*>(malloc(recipe.old_data.size()));
    memcpy(old_copy, recipe.old_data.data(), recipe.old_data.size());
    PatchResult result{};
    ASSERT_EQ(patch_apply_image(old_copy, static_cast<uint32_t>(recipe.old_data.size()), patch.data(),
                                patch.size() - 16, &result),
              PATCH_OK);
    // The new data lies inside the work area at new_offset, so it has to be copied out before
    // patch_result_free().
    EXPECT_EQ(Bytes(result.work + result.new_offset, result.work + result.new_offset + result.new_len),
              recipe.new_data);
    patch_result_free(&result);
}

TEST(PatchApplyIn, TheWorkAreaIsMadeInTheOldBufferWhenItHasTheRoom) {
    PatchRecipe recipe;
    recipe.old_data = sample_old(5000, 3);
    recipe.new_data = sample_edit(recipe.old_data, 4);
    Bytes patch = build_patch(recipe);
    const size_t patch_size = patch.size();
    const PatchHeader h = patch_header_of(patch);
    const size_t work = size_t{h.old_len} + h.pad_len + h.new_len + 16;
    // The room is what must follow the old data, without the 16 extra bytes: old_len + room + 16
    // equals work.
    EXPECT_EQ(patch_work_room(patch.data(), patch_size), size_t{h.pad_len} + h.new_len);
    // An exact fit, a fit with space to spare, and one byte too few.
    for (size_t capacity : {work, work + 100, work - 1}) {
        SCOPED_TRACE(capacity);
        Bytes image = patch;
        image.resize(patch_size + 16);
        // calloc leaves zeros behind the old data, like the zero-filled work area that a stream
        // may rely on for bytes it leaves out.
        auto* old_buf = static_cast<uint8_t*>(calloc(capacity, 1));
        memcpy(old_buf, recipe.old_data.data(), recipe.old_data.size());
        PatchResult result{};
        ASSERT_EQ(patch_apply_in(old_buf, static_cast<uint32_t>(recipe.old_data.size()), capacity, image.data(),
                                 patch_size, &result),
                  PATCH_OK);
        // One byte short must still succeed, but in a buffer other than the caller's.
        EXPECT_EQ(result.work == old_buf, capacity >= work);
        EXPECT_EQ(Bytes(result.work + result.new_offset, result.work + result.new_offset + result.new_len),
                  recipe.new_data);
        patch_result_free(&result);
    }
    // A patch refused before the old data is looked at asks for no room.
    Bytes reserved = patch;
    reserved[56] = 1;
    EXPECT_EQ(patch_work_room(reserved.data(), patch_size), 0u);
    // A header with no payload behind it is refused, so it asks for no room either.
    EXPECT_EQ(patch_work_room(patch.data(), PATCH_HEADER_SIZE), 0u);
    EXPECT_EQ(patch_work_room(patch.data(), patch_size - 1), 0u);  // the payload cut off
}

TEST(PatchApply, APlainOldFileIsReadStraightIntoTheWorkArea) {
    // One allocation as large as the old data: the buffer the old file is
    // read into, which becomes the work area (no second read, no copy).
    ApplyFixture f;
    write_file(f.patch_path, f.patch);
    // Keeps the count below meaningful: a patch as large as the old data would reach the threshold
    // when read and be counted too.
    ASSERT_LT(f.patch.size(), f.recipe.old_data.size());
    long seen = 0;
    {
        AllocFailureGuard watch({0, 0, f.recipe.old_data.size()});  // counts, fails nothing
        ASSERT_EQ(patch_apply(f.old_path.c_str(), f.patch_path.c_str(), f.out_path.c_str()), PATCH_OK);
        // Read while the guard is still in scope; the expectations come after the block, so their
        // own allocations are not counted.
        seen = alloc_failure_seen();
    }
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(read_file(f.out_path), f.expected_output());
}

TEST(PatchApply, Layer2StatusesKeepTheirNumbers) {
    struct Case {
        int32_t delta_status, status;
        PatchCause cause;
    };
    const Case cases[] = {
        {DELTA_OK, PATCH_OK, PATCH_CAUSE_NONE},
        {DELTA_TRAILING_BYTES, -9, PATCH_CAUSE_LAYER2_LEFTOVER},
        {DELTA_TRUNCATED, -5, PATCH_CAUSE_LAYER2_TRUNCATED},
        {DELTA_OUT_OF_BOUNDS, -6, PATCH_CAUSE_LAYER2_OUT_OF_BOUNDS},
    };
    for (const Case& c : cases) {
        // Preset to a cause that no row expects, so a call that fails to write one is noticed,
        // even in the DELTA_OK row where PATCH_CAUSE_NONE must be stored.
        PatchCause cause = PATCH_CAUSE_OLD_CRC;
        EXPECT_EQ(patch_status_of_layer2(c.delta_status, &cause), c.status) << c.delta_status;
        EXPECT_EQ(cause, c.cause) << c.delta_status;
    }
}
