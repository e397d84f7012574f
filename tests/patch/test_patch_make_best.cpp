// Patches made with the best encoder: they apply, start behind the pad,
// are smaller than the reference encoder's, and reach beyond 16 MiB.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "patch/best_layers.h"
#include "patch/patch_apply.h"
#include "patch/patch_make.h"
#include "patch/status.h"
#include "tests/patch/patch_fixture.h"
#include "tests/support/fail_alloc.h"

namespace {

uint8_t* heap_copy(const Bytes& b) {
    auto* p = static_cast<uint8_t*>(malloc(b.size() + 16));
    if (!b.empty()) memcpy(p, b.data(), b.size());
    return p;
}

struct Made {
    int32_t status;
    Bytes patch;
};

Made make(const Bytes& old_data, const Bytes& new_data, int32_t encoder, uint32_t seed = 7) {
    PatchMakeOptions options{};
    options.seed = seed;
    options.encoder = encoder;
    const Bytes trailer = PatchRecipe::trailer_bytes(0x20);
    uint8_t* patch = nullptr;
    uint32_t patch_len = 0;
    const int32_t status =
        patch_create(heap_copy(old_data), static_cast<uint32_t>(old_data.size()), heap_copy(new_data),
                     static_cast<uint32_t>(new_data.size()), 0, trailer.data(), &options, &patch, &patch_len);
    Made m{status, {}};
    if (status == PATCH_OK) {
        m.patch.assign(patch, patch + patch_len);
        free(patch);
    }
    return m;
}

// Applies on buffers and returns the new data (empty on failure).
Bytes apply(const Bytes& old_data, Bytes patch, int32_t* status) {
    PatchResult result{};
    *status = patch_apply_image(heap_copy(old_data), static_cast<uint32_t>(old_data.size()), patch.data(),
                                patch.size(), &result);
    if (*status != PATCH_OK) return {};
    Bytes out(result.work + result.new_offset, result.work + result.new_offset + result.new_len);
    patch_result_free(&result);
    return out;
}

TEST(PatchMakeBest, PatchesApplyStartBehindThePadAndAreSmaller) {
    struct Case {
        const char* name;
        Bytes old_data, new_data;
        size_t most;  // bytes the best patch may take
    };
    const Bytes old_data = sample_old(200000, 3);
    const Bytes same = random_bytes(1 << 20, 4);
    const Bytes small_text = sample_old(10240, 5);
    const Case cases[] = {
        {"edited", old_data, sample_edit(old_data, 6), 0},
        {"identical 1 MiB", same, same, 250},
        {"10 KiB with edits", small_text, sample_edit(small_text, 7), 250 + 128},
        {"new data only", random_bytes(100, 8), random_bytes(5000, 9), 5000 * 9 / 8 + 200},
        {"one byte of new data", random_bytes(100, 10), Bytes{0x42}, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Made best = make(c.old_data, c.new_data, PATCH_ENCODER_BEST);
        const Made ref = make(c.old_data, c.new_data, PATCH_ENCODER_REFERENCE);
        ASSERT_EQ(best.status, PATCH_OK);
        ASSERT_EQ(ref.status, PATCH_OK);
        const PatchHeader h = patch_header_of(best.patch);
        EXPECT_EQ(h.start_offset, PAD_SIZE);
        EXPECT_EQ(h.pad_len, PAD_SIZE);
        EXPECT_LT(best.patch.size(), ref.patch.size());
        if (c.most != 0) {
            EXPECT_LE(best.patch.size(), c.most);
        }
        int32_t status = 1;
        EXPECT_TRUE(apply(c.old_data, best.patch, &status) == c.new_data);
        EXPECT_EQ(status, PATCH_OK);
    }
}

TEST(PatchMakeBest, TheReferenceEncoderIsUnchangedByTheChoice) {
    // The default record is the reference encoder; its patch is the same
    // as patch_make_seeded's path gives (pinned byte for byte elsewhere).
    const Bytes old_data = sample_old(50000, 11);
    const Bytes new_data = sample_edit(old_data, 12);
    const Made a = make(old_data, new_data, PATCH_ENCODER_REFERENCE);
    const Made b = make(old_data, new_data, PATCH_ENCODER_REFERENCE);
    ASSERT_EQ(a.status, PATCH_OK);
    EXPECT_TRUE(a.patch == b.patch);
    EXPECT_LT(patch_header_of(a.patch).start_offset, PAD_SIZE);
}

TEST(PatchMakeBest, TheWindowLimitIsCheckedBeforeAnyAllocation) {
    // Lengths beyond the limit are refused before the buffers are read.
    struct Case {
        int32_t encoder;
        uint64_t total;  // old + pad + new
        int32_t status;
    };
    const Case cases[] = {
        {PATCH_ENCODER_REFERENCE, PATCH_WINDOW + 1ull, PATCH_ERR_TOO_LARGE},
        {PATCH_ENCODER_BEST, PATCH_BEST_WINDOW + 1ull, PATCH_ERR_TOO_LARGE},
        {PATCH_ENCODER_BEST, 0xFFFFFFFFull + 8192, PATCH_ERR_TOO_LARGE},
    };
    for (const Case& c : cases) {
        PatchMakeOptions options{};
        options.encoder = c.encoder;
        const Bytes trailer = PatchRecipe::trailer_bytes(0);
        uint8_t* patch = nullptr;
        uint32_t patch_len = 0;
        const uint32_t old_len = 1000;
        const uint32_t new_len = static_cast<uint32_t>(c.total - PAD_SIZE - old_len);
        AllocFailureGuard watch({0, 0, size_t{1} << 20});  // counts the large requests
        EXPECT_EQ(patch_create(static_cast<uint8_t*>(malloc(16)), old_len, static_cast<uint8_t*>(malloc(16)), new_len,
                               0, trailer.data(), &options, &patch, &patch_len),
                  c.status);
        EXPECT_EQ(alloc_failure_seen(), 0);
    }
}

TEST(PatchMakeBest, BeyondSixteenMebibytes) {
    SKIP_IF_SANITIZED();
    // A 20 MiB old file; the new data copies 3 MiB from its start (an
    // offset above 16 MiB, a match above 1 MiB) and more from its middle:
    // a work area of 25 MiB.
    const Bytes old_data = random_bytes(20u << 20, 21);
    Bytes new_data(old_data.begin(), old_data.begin() + (3 << 20));
    const Bytes fresh = random_bytes(1000, 22);
    new_data.insert(new_data.end(), fresh.begin(), fresh.end());
    new_data.insert(new_data.end(), old_data.begin() + (10 << 20), old_data.begin() + (12 << 20));
    const Made best = make(old_data, new_data, PATCH_ENCODER_BEST);
    ASSERT_EQ(best.status, PATCH_OK);
    const PatchHeader h = patch_header_of(best.patch);
    EXPECT_EQ(h.old_len, old_data.size());
    EXPECT_EQ(h.new_len, new_data.size());
    EXPECT_LT(best.patch.size(), 128u + 1000 * 9 / 8 + 200);
    int32_t status = 1;
    EXPECT_TRUE(apply(old_data, best.patch, &status) == new_data);
    EXPECT_EQ(status, PATCH_OK);
    // The reference encoder refuses the pair.
    EXPECT_EQ(make(old_data, new_data, PATCH_ENCODER_REFERENCE).status, PATCH_ERR_TOO_LARGE);
}

}  // namespace
