// Patches made with the best encoder: they apply, start behind the pad,
// are smaller than the reference encoder's, and reach beyond 16 MiB.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "delta/delta_decode.h"
#include "delta/delta_encode.h"
#include "delta/optimal_encode.h"
#include "patch/best_layers.h"
#include "patch/patch_apply.h"
#include "patch/patch_make.h"
#include "patch/status.h"
#include "tests/patch/patch_fixture.h"
#include "tests/support/fail_alloc.h"

namespace {

// The copies come from malloc and are handed over to patch_create or patch_apply_image; the
// helpers here do not free them afterwards. The 16 extra bytes also keep the request above zero
// for empty data.
uint8_t* heap_copy(const Bytes& b) {
    auto* p = static_cast<uint8_t*>(malloc(b.size() + 16));
    // An empty vector may return a null pointer, which memcpy must not be given even for a length
    // of zero.
    if (!b.empty()) memcpy(p, b.data(), b.size());
    return p;
}

// The patch stays empty unless the status is PATCH_OK.
struct Made {
    int32_t status;
    Bytes patch;
};

Made make(const Bytes& old_data, const Bytes& new_data, int32_t encoder, uint32_t seed = 7) {
    // The braces zero the fields that are not set here, so no progress callback is installed.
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
    // Only a successful call leaves a patch to take over: it is copied into the vector and then
    // released with free.
    if (status == PATCH_OK) {
        m.patch.assign(patch, patch + patch_len);
        free(patch);
    }
    return m;
}

// Applies on buffers and returns the new data (empty on failure).
Bytes apply(const Bytes& old_data, Bytes patch, int32_t* status) {
    // The patch parameter is a copy, so whatever the call does with these bytes stays out of the
    // caller's patch.
    PatchResult result{};
    *status = patch_apply_image(heap_copy(old_data), static_cast<uint32_t>(old_data.size()), patch.data(),
                                patch.size(), &result);
    // Empty new data returns the same empty vector as a failure does, so callers have to look at
    // the status as well.
    if (*status != PATCH_OK) return {};
    // The new data is a range inside the work area, so it must be copied out before the result is
    // freed.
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
    // A limit of 0 means that only the comparison with the reference encoder applies. Random new
    // data can't be matched, so it is allowed nine bits a byte: 5000 bytes give 5625, plus 200 for
    // the rest, 5825 in all.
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
        // Coding starts after the pad, so the pad's bytes cost nothing in the stream. That is how
        // a patch for one new byte can stay within 200 bytes.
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

// Letters of a small alphabet, and a copy with a few small edits: pairs on
// which the reference parse is sometimes a byte shorter than the optimal one.
Bytes letters(size_t n, uint32_t alphabet, uint32_t seed) {
    Bytes b = random_bytes(n, seed);
    // Folds each random byte into the alphabet: with 14 letters, 200 % 14 is 4, which gives 'e'.
    for (uint8_t& x : b) x = static_cast<uint8_t>('a' + x % alphabet);
    return b;
}

Bytes letters_edited(const Bytes& base, uint32_t alphabet, uint32_t seed) {
    // Each edit takes its choices from separate groups of eight bytes: two for the position, then
    // one each for the kind, the insert length, the inserted letter and the erase length. The same
    // seed therefore always gives the same edits.
    const Bytes r = random_bytes(64, seed);
    Bytes b = base;
    for (int k = 0; k < 8; ++k) {
        // The size is taken anew for each edit, because earlier ones have changed it. Eight erases
        // remove at most 64 bytes, so a base of 500 or more never shrinks to zero here.
        const size_t at = (r[k] * 977u + r[k + 8] * 31u) % b.size();
        switch (r[k + 16] % 3) {
            case 0: b.insert(b.begin() + static_cast<long>(at), 1 + r[k + 24] % 8, static_cast<uint8_t>('a' + r[k + 32] % alphabet)); break;
            // Removes one to eight bytes, cut off at the end of the data.
            case 1: b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(std::min(b.size(), at + 1 + r[k + 40] % 8))); break;
            // Steps to the next letter and wraps around, so with two letters or more the byte
            // really changes: with two, 'b' becomes (1 + 1) % 2 = 0, which is 'a'.
            default: b[at] = static_cast<uint8_t>('a' + (b[at] - 'a' + 1) % alphabet);
        }
    }
    return b;
}

TEST(PatchMakeBest, Layer1IsTheOptimalStreamBehindThePad) {
    struct Case {
        const char* name;
        Bytes old_data, new_data;
    };
    std::vector<Case> cases;
    for (const uint32_t seed : {222u, 669u, 1038u, 1205u}) {
        // Seed 222 gives 2 + 12 = 14 letters and a base of 500 + 1554 = 2054 bytes; seed 1205
        // gives 3 letters and 2935 bytes.
        const uint32_t alphabet = 2 + seed % 14;
        const Bytes base = letters(500 + seed * 7 % 3000, alphabet, seed);
        cases.push_back({"letters", base, letters_edited(base, alphabet, seed + 5000)});
    }
    const Bytes sample = sample_old(200000, 31);
    cases.push_back({"edited sample", sample, sample_edit(sample, 32)});
    cases.push_back({"no new data", sample, {}});
    // The new data is 252953 bytes long, which brings old data, pad and new data to 262145, one
    // byte past 2^18.
    cases.push_back({"long run of one byte", random_bytes(1000, 33), Bytes((1u << 18) - 1000 - PAD_SIZE + 1, 'z')});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lays out old data, pad and new data in one buffer. Everything before code_from is there
        // only to be copied from; the stream describes what follows.
        Bytes work = c.old_data;
        const Bytes pad = random_bytes(PAD_SIZE, 34);
        work.insert(work.end(), pad.begin(), pad.end());
        work.insert(work.end(), c.new_data.begin(), c.new_data.end());
        const uint32_t total = static_cast<uint32_t>(work.size());
        const uint32_t old_len = static_cast<uint32_t>(c.old_data.size());
        const uint32_t code_from = old_len + PAD_SIZE;
        const uint32_t new_len = total - code_from;

        Bytes optimal(static_cast<size_t>(delta_optimal_max_len(new_len)));
        uint32_t optimal_len = 0;
        // The expected stream comes from calling the optimal encoder directly with code_from as
        // its start, so best_layer1 has to match it byte for byte, not just in length.
        ASSERT_EQ(delta_encode_optimal(work.data(), total, code_from, optimal.data(), &optimal_len, nullptr), 0);
        optimal.resize(optimal_len);

        Bytes out(static_cast<size_t>(best_layer1_room(new_len)));
        uint32_t out_len = 0, start_offset = 0;
        ASSERT_EQ(best_layer1(work.data(), total, old_len, PAD_SIZE, out.data(), &out_len, &start_offset, nullptr), 0);
        out.resize(out_len);
        EXPECT_TRUE(out == optimal) << out.size() << " bytes, optimal " << optimal.size();
        EXPECT_EQ(start_offset, PAD_SIZE);
        // Only the part before code_from is filled in. The rest starts as zeros, so the final
        // comparison shows that the decoder produced the new data itself.
        Bytes dst(work.size());
        memcpy(dst.data(), work.data(), code_from);
        // Goes in as the size of the whole buffer and comes back as the number of bytes decoded.
        uint32_t len = total;
        ASSERT_EQ(delta_decode(out.data(), out_len, dst.data(), &len, old_len, PAD_SIZE), 0);
        EXPECT_EQ(len, new_len);
        EXPECT_TRUE(dst == work);

        // The patch carries that layer 1 and applies.
        const Made best = make(c.old_data, c.new_data, PATCH_ENCODER_BEST);
        ASSERT_EQ(best.status, PATCH_OK);
        int32_t status = 1;
        EXPECT_TRUE(apply(c.old_data, best.patch, &status) == c.new_data);
        EXPECT_EQ(status, PATCH_OK);
    }
}

TEST(PatchMakeBest, Layer1ReportsAFailedAllocation) {
    // With every allocation failing, the optimal encoder's first table is
    // refused before any thread starts.
    for (const uint32_t new_len : {1000u, 1u << 18}) {
        SCOPED_TRACE(new_len);
        const Bytes work(1000 + PAD_SIZE + new_len, 'q');
        Bytes out(static_cast<size_t>(best_layer1_room(new_len)));
        // The value 77 is a marker: finding it again after the call shows that a failure leaves
        // both outputs alone.
        uint32_t out_len = 77, start_offset = 77;
        int32_t status;
        {
            // A threshold of 0 makes every request fail, so the buffers are set up before the
            // guard and the checks wait until it is gone.
            AllocFailureGuard fail({0, -1, 0});
            status = best_layer1(work.data(), static_cast<uint32_t>(work.size()), 1000, PAD_SIZE, out.data(), &out_len,
                                 &start_offset, nullptr);
        }
        EXPECT_EQ(status, DELTA_NO_MEMORY);
        EXPECT_EQ(out_len, 77u);
        EXPECT_EQ(start_offset, 77u);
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
    // The reference stream starts inside the pad, unlike the best encoder's, which starts exactly
    // at its end.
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
        // In the last case this is 4294966295, which still fits 32 bits, but the sum with old data
        // and pad does not: added in 32 bits it would wrap to 8191 and look small enough.
        const uint32_t new_len = static_cast<uint32_t>(c.total - PAD_SIZE - old_len);
        AllocFailureGuard watch({0, 0, size_t{1} << 20});  // counts the large requests
        // The buffers hold 16 bytes whatever lengths are claimed, so the refusal must come from
        // the lengths alone; reading the data would run past the end.
        EXPECT_EQ(patch_create(static_cast<uint8_t*>(malloc(16)), old_len, static_cast<uint8_t*>(malloc(16)), new_len,
                               0, trailer.data(), &options, &patch, &patch_len),
                  c.status);
        EXPECT_EQ(alloc_failure_seen(), 0);
    }
}

TEST(PatchMakeBest, Layer2IsMadeWhereItsSamplesShowItMayPay) {
    SKIP_IF_SANITIZED();
    // Random data (an update of compressed files) gives a layer 1 that
    // layer 2 lengthens by about 9%; from 1 MiB on its samples tell so and
    // layer 2 is not made. Where part of layer 1 repeats, it is.
    struct Case {
        const char* name;
        Bytes layer1;
        bool may_pay;
        int shorter;  // layer 2 against layer 1: -1 shorter, 0 not made, 1 longer
    };
    const uint32_t mib = 1u << 20;
    Bytes mixed = random_bytes(3 * mib / 2, 41);
    const Bytes repeats = letters(3 * mib / 8, 4, 42);
    std::copy(repeats.begin(), repeats.end(), mixed.end() - static_cast<long>(repeats.size()));
    const Case cases[] = {
        {"random", random_bytes(3 * mib / 2, 43), false, 0},
        {"random, shorter than the samples start at", random_bytes(mib - 1, 44), true, 1},
        {"random with repeats in its last quarter", mixed, true, -1},
        {"repeats", letters(3 * mib / 2, 4, 45), true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t len = static_cast<uint32_t>(c.layer1.size());
        bool may_pay = !c.may_pay;
        ASSERT_EQ(best_layer2_may_pay(c.layer1.data(), len, &may_pay), 0);
        EXPECT_EQ(may_pay, c.may_pay);
        Bytes out(static_cast<size_t>(best_layer2_room(len)));
        uint32_t out_len = 0;
        ASSERT_EQ(best_layer2(c.layer1.data(), len, out.data(), &out_len), 0);
        EXPECT_EQ(out_len < len ? -1 : out_len == len ? 0 : 1, c.shorter) << out_len << " of " << len;
        if (c.shorter == 0) continue;
        Bytes dst(len);
        uint32_t dst_len = len;
        ASSERT_EQ(delta_decode(out.data(), out_len, dst.data(), &dst_len, 0, 0), 0);
        EXPECT_EQ(dst_len, len);
        EXPECT_TRUE(dst == c.layer1);
    }
}

TEST(PatchMakeBest, BeyondSixteenMebibytes) {
    SKIP_IF_SANITIZED();
    // A 20 MiB old file; the new data copies 3 MiB from its start (an
    // offset above 16 MiB, a match above 1 MiB) and more from its middle:
    // a work area of 25 MiB.
    const Bytes old_data = random_bytes(20u << 20, 21);
    // With the pad in between, the distance back to this copy's source is 20 MiB + 8192 bytes.
    Bytes new_data(old_data.begin(), old_data.begin() + (3 << 20));
    const Bytes fresh = random_bytes(1000, 22);
    new_data.insert(new_data.end(), fresh.begin(), fresh.end());
    new_data.insert(new_data.end(), old_data.begin() + (10 << 20), old_data.begin() + (12 << 20));
    const Made best = make(old_data, new_data, PATCH_ENCODER_BEST);
    ASSERT_EQ(best.status, PATCH_OK);
    const PatchHeader h = patch_header_of(best.patch);
    EXPECT_EQ(h.old_len, old_data.size());
    EXPECT_EQ(h.new_len, new_data.size());
    // This comes to 1453 bytes, which pays for the 1000 fresh bytes and little more. The 5 MiB of
    // copied random data can't be compressed, so missing even part of a long match would break the
    // limit.
    EXPECT_LT(best.patch.size(), 128u + 1000 * 9 / 8 + 200);
    int32_t status = 1;
    EXPECT_TRUE(apply(old_data, best.patch, &status) == new_data);
    EXPECT_EQ(status, PATCH_OK);
    // The reference encoder refuses the pair.
    EXPECT_EQ(make(old_data, new_data, PATCH_ENCODER_REFERENCE).status, PATCH_ERR_TOO_LARGE);
}

}  // namespace
