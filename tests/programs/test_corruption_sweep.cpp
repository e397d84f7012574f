// Damaged patches through the real lzpatch: every header byte with several
// values, every truncation of a small patch, sampled payload bytes, for a
// plain pair and a package pair. Each run either refuses and leaves OUT
// exactly as it was (and nothing else behind), or writes the right output,
// or writes an output that differs only where a byte that no checksum
// covers says so (the trailer; the package flag cleared on a package pair,
// which writes the unpacked image). For every changed header byte,
// lzpatch-info PATCH OLD says "applies" exactly when lzpatch succeeds. The optimised build runs every case; the
// sanitizer build a sample.
#include <gtest/gtest.h>

#include <dirent.h>

#include <set>

#include "package/transcoder.h"
#include "tests/patch/patch_fixture.h"
#include "tests/support/package_builder.h"
#include "tests/support/run.h"

namespace {

const std::string kBin = LZPATCH_BIN_DIR;
const std::string kApply = kBin + "/lzpatch";
const std::string kInfo = kBin + "/lzpatch-info";

#if defined(LZPATCH_SANITIZED)
constexpr size_t kStep = 7;  // every 7th case
constexpr bool kAskInfo = false;
#else
constexpr size_t kStep = 1;
constexpr bool kAskInfo = true;
#endif

// Header bytes that no checksum covers.
bool uncovered(size_t at) {
    return (at >= 64 && at < 128) || (at >= 20 && at < 24) || (at >= 52 && at < 56);
}

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

struct Pair {
    std::string name;
    Bytes old_file;   // as on disk
    Bytes patch;      // intact
    Bytes expected;   // lzpatch's output for the intact patch
    Bytes new_image;  // the new data as the patch rebuilds it (unpacked image for a package)
};

struct Sweep {
    ScratchDir dir;
    const Pair& pair;
    std::string old_path = dir.file("old"), patch_path = dir.file("p.patch"), out_path = dir.file("out");
    std::set<std::string> before;
    size_t runs = 0;

    explicit Sweep(const Pair& p) : pair(p) {
        write_file(old_path, pair.old_file);
        write_file(out_path, bytes_of("precious"));
        write_file(patch_path, pair.patch);
        before = names_in(dir.path());
    }

    // Applies `patch`, which differs from the intact one at `at` (or is a
    // truncation when `at` is npos), and checks the outcome.
    void check(const Bytes& patch, size_t at, const std::string& what, bool ask_info = false) {
        ++runs;
        write_file(patch_path, patch);
        RunResult r = run_program(kApply, {old_path, patch_path, out_path});
        const Bytes out = read_file(out_path);
        EXPECT_EQ(names_in(dir.path()), before) << pair.name << ", " << what << ": files left behind";
        if (r.exit_code != 0) {
            ASSERT_EQ(out, bytes_of("precious")) << pair.name << ", " << what << ": refused, but OUT touched";
        } else {
            // What this patch's own header says the output is.
            PatchHeader h = patch_header_of(patch);
            Bytes trailer(patch.begin() + 64, patch.begin() + 128);
            Bytes same = with_trailer(Bytes(pair.expected.begin(), pair.expected.end() - 64), trailer);
            bool ok = out == same;
            if (!ok && h.new_is_package == 0 && patch_header_of(pair.patch).new_is_package != 0)
                ok = out == with_trailer(pair.new_image, trailer);  // written unpacked
            EXPECT_TRUE(ok) << pair.name << ", " << what << ": a wrong output";
            if (out != pair.expected) {
                EXPECT_TRUE(at != std::string::npos && uncovered(at))
                    << pair.name << ", " << what << ": a changed output from a covered byte";
            }
            write_file(out_path, bytes_of("precious"));
        }
        if (kAskInfo && ask_info) {
            RunResult info = run_program(kInfo, {patch_path, old_path});
            EXPECT_EQ(info.exit_code == 0, r.exit_code == 0)
                << pair.name << ", " << what << ": lzpatch-info exit " << info.exit_code << ", lzpatch exit "
                << r.exit_code;
        }
    }
};

Pair plain_pair(uint32_t pad_len) {
    PatchRecipe recipe;
    recipe.old_data = sample_old(3000, 31);
    recipe.new_data = sample_edit(recipe.old_data, 32);
    recipe.pad_len = pad_len;
    recipe.seed = 77;
    Pair p;
    p.name = "plain, pad " + std::to_string(pad_len);
    p.old_file = with_trailer(recipe.old_data, PatchRecipe::trailer_bytes(5));
    p.patch = build_patch(recipe);
    p.new_image = recipe.new_data;
    p.expected = with_trailer(recipe.new_data, recipe.trailer);
    return p;
}

Pair package_pair() {
    TestPackage old_pkg, new_pkg;
    const Bytes a = sample_old(2000, 41), b = sample_old(1500, 42);
    old_pkg.items = {compressed_item(a, 1, 0), compressed_item(b, 2, 3), plain_item(bytes_of("notes"), 256)};
    new_pkg.items = {compressed_item(sample_edit(a, 43), 1, 0), compressed_item(b, 2, 3),
                     plain_item(bytes_of("notes"), 256)};
    old_pkg.trailer = new_pkg.trailer = Bytes(64, 0x11);
    const Bytes old_file = build_package(old_pkg).bytes;
    const Bytes new_file = build_package(new_pkg).bytes;
    // The patch is made between the unpacked images, as lzpatch-make makes it.
    TestPackage old_img = old_pkg, new_img = new_pkg;
    for (auto* pkg : {&old_img, &new_img}) {
        for (auto& item : pkg->items) item.compressed = false;
        pkg->trailer.clear();
    }
    PatchRecipe recipe;
    recipe.old_data = build_package(old_img).bytes;
    recipe.new_data = build_package(new_img).bytes;
    recipe.new_is_package = 1;
    recipe.trailer = Bytes(new_file.end() - 64, new_file.end());
    recipe.pad_len = 1000;
    Pair p;
    p.name = "package";
    p.old_file = old_file;
    p.patch = build_patch(recipe);
    p.new_image = recipe.new_data;
    // Packed again by the packer (the same contents as the new package).
    ByteStream packed{};
    EXPECT_EQ(package_pack(recipe.new_data.data(), static_cast<uint32_t>(recipe.new_data.size()), &packed), 0);
    p.expected = with_trailer(Bytes(packed.data, packed.data + packed.size), recipe.trailer);
    bs_free(&packed);
    for (uint32_t k = 0; k < 3; ++k)
        EXPECT_EQ(content_of(p.expected, item_of(p.expected, k)), content_of(new_file, item_of(new_file, k)));
    return p;
}

void sweep_header(Sweep& s) {
    const Bytes& good = s.pair.patch;
    for (size_t at = 0; at < PATCH_HEADER_SIZE; at += kStep) {
        std::set<uint8_t> values = {static_cast<uint8_t>(good[at] ^ 0x01), static_cast<uint8_t>(good[at] ^ 0x80),
                                    0xFF};
        values.erase(good[at]);
        for (uint8_t v : values) {
            Bytes patch = good;
            patch[at] = v;
            s.check(patch, at, "header byte " + std::to_string(at) + " = " + std::to_string(v), true);
        }
    }
}

void sweep_payload(Sweep& s, size_t samples) {
    const Bytes& good = s.pair.patch;
    const size_t payload = good.size() - PATCH_HEADER_SIZE;
    for (size_t i = 0; i < samples; i += kStep) {
        size_t at = PATCH_HEADER_SIZE + (i * 7919) % payload;
        Bytes patch = good;
        patch[at] ^= static_cast<uint8_t>(1u << (i % 8));
        s.check(patch, at, "payload byte " + std::to_string(at));
    }
}

void sweep_truncations(Sweep& s, size_t step) {
    const Bytes& good = s.pair.patch;
    for (size_t len = 0; len < good.size(); len += step * kStep)
        s.check(Bytes(good.begin(), good.begin() + len), std::string::npos, "cut to " + std::to_string(len));
}

}  // namespace

TEST(CorruptionSweep, IntactPatchesApply) {
    for (const Pair& p : {plain_pair(1000), plain_pair(PAD_SIZE), package_pair()}) {
        Sweep s(p);
        RunResult r = run_program(kApply, {s.old_path, s.patch_path, s.out_path});
        ASSERT_EQ(r.exit_code, 0) << p.name << ": " << r.err;
        EXPECT_EQ(read_file(s.out_path), p.expected) << p.name;
    }
}

TEST(CorruptionSweep, PlainPair) {
    const Pair small = plain_pair(1000);
    Sweep s(small);
    sweep_header(s);
    sweep_truncations(s, 3);
    sweep_payload(s, 64);
    const Pair made = plain_pair(PAD_SIZE);  // the pad every maker writes
    Sweep t(made);
    sweep_payload(t, 64);
    sweep_truncations(t, 97);
}

TEST(CorruptionSweep, PackagePair) {
    const Pair p = package_pair();
    Sweep s(p);
    sweep_header(s);
    sweep_truncations(s, 13);
    sweep_payload(s, 64);
}
