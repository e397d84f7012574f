// Small inputs that claim huge work, through the programs as a user runs
// them: each is refused, quickly and within 256 MiB, before the work is
// done. Each fixture is a case found by trying the programs as an attacker
// would. Set LZPATCH_BOUNDS_FIXTURES to a directory to keep the fixtures
// there (to measure another build against the same inputs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <cstring>

#include "common/crc32.h"
#include "patch/patch_header.h"
#include "tests/delta/reference_model.h"
#include "tests/patch/patch_fixture.h"
#include "tests/support/package_builder.h"
#include "tests/support/run.h"

namespace {

const std::string kBin = LZPATCH_BIN_DIR;
const std::string kApply = kBin + "/lzpatch";
const std::string kInfo = kBin + "/lzpatch-info";
const std::string kPkg = kBin + "/lzpatch-pkg";
const std::string kMake = kBin + "/lzpatch-make";
constexpr long kRssLimitKib = 256 * 1024;

uint32_t crc_of(const Bytes& b) { return crc32_of(b.data(), static_cast<uint32_t>(b.size())); }

// A literal, then a match at the last offset (1) of `code` + 1 bytes.
Bytes run_stream(uint32_t code) {
    ModelWriter w;
    w.literal('x');
    w.match_last(code);
    w.end();
    return w.out;
}

struct Bounds {
    ScratchDir dir;
    Bytes old_data = sample_old(3000, 5);
    std::string old_path = dir.file("public.bin"), out_path = dir.file("out.bin");
    Bounds() {
        keep("public.bin", with_trailer(old_data, PatchRecipe::trailer_bytes(9)));
        write_file(out_path, bytes_of("precious"));
    }
    // A header for the public old file: its length and CRC-32, the pad
    // every maker writes, the stream starting at the new data.
    PatchHeader header() const {
        PatchHeader h{};
        memcpy(h.magic, "DIFF", 4);
        h.old_len = h.old_len_copy = static_cast<uint32_t>(old_data.size());
        h.old_crc = crc_of(old_data);
        h.pad_seed = 7;
        h.pad_len = PAD_SIZE;
        h.start_offset = PAD_SIZE;
        return h;
    }
    // Writes the patch (header and plain payload, scrambled and sealed).
    std::string patch(const std::string& name, const PatchHeader& h, const Bytes& plain,
                      uint32_t pad_len_after = 0) {
        Bytes p(PATCH_HEADER_SIZE);
        set_header(p, h);
        set_plain_payload(p, plain);
        if (pad_len_after != 0) {  // the payload's CRC covers the stored bytes, not the pad
            PatchHeader changed = patch_header_of(p);
            changed.pad_len = pad_len_after;
            set_header(p, changed);
        }
        return keep(name, p);
    }
    std::string keep(const std::string& name, const Bytes& bytes) {
        write_file(dir.file(name), bytes);
        if (const char* to = getenv("LZPATCH_BOUNDS_FIXTURES")) write_file(std::string(to) + "/" + name, bytes);
        return dir.file(name);
    }
};

// Runs a program; its peak memory is checked in the optimised build (the
// sanitizers' own bookkeeping takes hundreds of megabytes).
RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {}) {
    RunResult r = run_program(program, args, options);
#if !defined(LZPATCH_SANITIZED)
    EXPECT_LT(r.max_rss_kib, kRssLimitKib) << program;
#endif
    return r;
}

}  // namespace

// Patches whose lengths the stream or the format cannot back: refused
// before the buffers they claim exist, by lzpatch and by lzpatch-info
// without OLD alike.
TEST(ResourceBounds, PatchesThatClaimGigabytes) {
    Bounds b;
    const Bytes huge = run_stream(0xFFFFFFFFu);  // 2^32 + 1 bytes from 16 stream bytes
    struct Case {
        const char* name;
        std::string patch;
        int apply_status;
        std::string info_says;
    };
    PatchHeader layer2 = b.header();  // layer 2 says 3.75 GiB of delta stream; the stream gives more
    layer2.layer2_used = 1;
    layer2.delta_len = 0xF0000000u;
    layer2.new_len = 0x0FFF0000u;
    PatchHeader layer1 = b.header();  // the delta stream itself fills any work area
    layer1.delta_len = static_cast<uint32_t>(huge.size());
    layer1.delta_crc = crc_of(huge);
    layer1.new_len = 0xFFFFFFFFu - layer1.old_len - layer1.pad_len;
    PatchHeader pad = b.header();  // a 4 GiB pad
    const Bytes ten(10, 0x55);
    pad.delta_len = 10;
    pad.delta_crc = crc_of(ten);
    pad.new_len = 1;
    const Case cases[] = {
        {"layer 2 of 16 bytes claims 3.75 GiB", b.patch("layer2.patch", layer2, huge), -6,
         "its layer 2 reaches outside its delta stream"},
        {"a delta stream of 16 bytes fills 4 GiB", b.patch("layer1.patch", layer1, huge), -5,
         "its delta stream does not decode"},
        {"a 4 GiB pad", b.patch("pad.patch", pad, ten, 0xFFFF0000u - 3000), -6,
         "its scramble pad is longer than any patch has"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult applied = run(kApply, {b.old_path, c.patch, b.out_path});
        EXPECT_EQ(applied.exit_code, c.apply_status & 0xFF);
        EXPECT_EQ(read_file(b.out_path), bytes_of("precious"));
        RunResult info = run(kInfo, {c.patch});
        EXPECT_EQ(info.exit_code, 4);
        EXPECT_NE(info.err.find(c.info_says), std::string::npos) << info.err;
        EXPECT_EQ(run(kInfo, {c.patch, b.old_path}).exit_code, 4);
    }
    EXPECT_EQ(read_file(b.dir.file("layer2.patch")).size(), 144u);
    EXPECT_EQ(read_file(b.dir.file("pad.patch")).size(), 138u);
}

// A patch whose layer 2 does decode to its claimed 3.75 GiB: what only
// decoding can check, so the memory limit decides, before anything of that
// size is allocated; the user sees why and how to raise it.
TEST(ResourceBounds, TheMemoryLimit) {
    Bounds b;
    PatchHeader h = b.header();
    h.layer2_used = 1;
    h.delta_len = 0xF0000000u;
    h.new_len = 100;
    const std::string patch = b.patch("limit.patch", h, run_stream(h.delta_len - 2));
    RunOptions low;
    low.set_env["LZPATCH_MEMORY_LIMIT"] = "256M";
    RunResult applied = run(kApply, {b.old_path, patch, b.out_path}, low);
    EXPECT_EQ(applied.exit_code, 254);
    EXPECT_EQ(applied.out, "\nProcessing error: -2\n");
    const uint64_t need = uint64_t{h.old_len} + h.pad_len + h.new_len + 16 + uint64_t{h.delta_len} + 16;
    EXPECT_NE(applied.err.find("needs " + std::to_string(need) + " bytes of memory, more than the limit of 268435456 bytes"),
              std::string::npos)
        << applied.err;
    EXPECT_NE(applied.err.find("LZPATCH_MEMORY_LIMIT"), std::string::npos);
    EXPECT_EQ(read_file(b.out_path), bytes_of("precious"));
    // The default admits no more than the largest patch a maker writes can
    // need (3.19 GiB), so this one is refused on any machine.
    EXPECT_EQ(run(kApply, {b.old_path, patch, b.out_path}).exit_code, 254);
    EXPECT_EQ(run(kInfo, {patch}).exit_code, 7);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--memory-limit", "256M", patch}, {patch, b.old_path, "--memory-limit", "256M"}}) {
        RunResult info = run(kInfo, args);
        EXPECT_EQ(info.exit_code, 7);
        EXPECT_NE(info.err.find("more than the limit of 268435456 bytes"), std::string::npos) << info.err;
    }
    // A limit that is no size is refused before anything is read.
    RunOptions wrong;
    wrong.set_env["LZPATCH_MEMORY_LIMIT"] = "lots";
    RunResult refused = run(kApply, {b.old_path, patch, b.out_path}, wrong);
    EXPECT_EQ(refused.exit_code, 255);
    EXPECT_NE(refused.err.find("LZPATCH_MEMORY_LIMIT=lots: not a size"), std::string::npos);
    EXPECT_EQ(run(kInfo, {"--memory-limit", "0", patch}).exit_code, 2);

    // Patches that lzpatch-make writes apply under a limit of their size.
    const std::string old_path = b.dir.file("a"), new_path = b.dir.file("b"), made = b.dir.file("made.patch");
    write_file(old_path, with_trailer(b.old_data, PatchRecipe::trailer_bytes(1)));
    write_file(new_path, with_trailer(sample_edit(b.old_data, 3), PatchRecipe::trailer_bytes(2)));
    RunOptions in_dir;
    in_dir.cwd = b.dir.path();
    ASSERT_EQ(run(kMake, {"-q", "--seed", "1", old_path, new_path, made}, in_dir).exit_code, 0);
    const PatchHeader mh = patch_header_of(read_file(made));
    const uint64_t made_need = uint64_t{mh.old_len} + mh.pad_len + mh.new_len + 16 + (mh.layer2_used ? mh.delta_len + 16 : 0);
    for (uint64_t limit : {made_need, made_need - 1}) {
        RunOptions options;
        options.set_env["LZPATCH_MEMORY_LIMIT"] = std::to_string(limit);
        EXPECT_EQ(run(kApply, {old_path, made, b.out_path}, options).exit_code, limit == made_need ? 0 : 254) << limit;
    }
}

// Header values that lzpatch refuses: lzpatch-info with OLD refuses them too.
TEST(ResourceBounds, InfoNeverApprovesWhatLzpatchRefuses) {
    Bounds b;
    const std::string old_path = b.dir.file("a"), new_path = b.dir.file("b"), made = b.dir.file("made.patch");
    const Bytes new_data = sample_edit(b.old_data, 3);
    write_file(old_path, with_trailer(b.old_data, PatchRecipe::trailer_bytes(1)));
    write_file(new_path, with_trailer(new_data, PatchRecipe::trailer_bytes(2)));
    RunOptions in_dir;
    in_dir.cwd = b.dir.path();
    ASSERT_EQ(run(kMake, {"-q", "--seed", "1", old_path, new_path, made}, in_dir).exit_code, 0);
    const Bytes good = read_file(made);
    struct Case {
        const char* name;
        std::function<void(PatchHeader&)> edit;
    };
    const Case cases[] = {
        {"start_offset 0xFFFFFFFF", [](PatchHeader& h) { h.start_offset = 0xFFFFFFFFu; }},
        {"start_offset 0x80000000", [](PatchHeader& h) { h.start_offset = 0x80000000u; }},
        {"start_offset beyond pad and new data", [](PatchHeader& h) { h.start_offset = h.pad_len + h.new_len + 1; }},
        {"new_len 0, its CRC fixed up", [](PatchHeader& h) { h.new_len = 0, h.new_crc = 0; }},
        {"new_len 0xFFFFFFFF, its CRC fixed up", [](PatchHeader& h) { h.new_len = 0xFFFFFFFFu, h.new_crc = 0; }},
        {"sizes whose sum overflows",
         [](PatchHeader& h) { h.new_len = 0xFFFFFFFFu - h.old_len - h.pad_len + 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes patch = good;
        PatchHeader h = patch_header_of(patch);
        c.edit(h);
        set_header(patch, h);
        const std::string path = b.keep("verdict.patch", patch);
        RunResult applied = run(kApply, {old_path, path, b.out_path});
        EXPECT_NE(applied.exit_code, 0);
        EXPECT_EQ(read_file(b.out_path), bytes_of("precious"));
        EXPECT_EQ(run(kInfo, {path, old_path}).exit_code, 4);
        EXPECT_EQ(run(kInfo, {path}).exit_code, 4);
    }
}

// Packages whose descriptors share stored bytes.
TEST(ResourceBounds, PackagesThatShareStoredBytes) {
    Bounds b;
    // 1000 descriptors on one stream of a 4 MiB run: an 85 KB file that
    // claims 4 GiB.
    const std::string bomb =
        b.keep("shared.pkg", shared_span_package(compressed_item(Bytes(4u << 20, 'x')), 1000, Bytes(64, 0)));
    EXPECT_LT(read_file(bomb).size(), 100000u);
    RunResult unpacked = run(kPkg, {"unpack", bomb, b.dir.file("img")});
    EXPECT_EQ(unpacked.exit_code, 4);
    EXPECT_FALSE(file_exists(b.dir.file("img")));
    EXPECT_EQ(run(kApply, {bomb, b.dir.file("any.patch"), b.out_path}).exit_code, 248);  // -8: the old file
    RunResult info = run(kPkg, {"info", bomb});
    EXPECT_EQ(info.exit_code, 4);
    EXPECT_NE((info.out + info.err).find("more than the file's bytes can decode to"), std::string::npos);

    // 10 000 descriptors on one stream of 1 MiB: hashed once, not 10 000 times.
    const std::string many =
        b.keep("many.pkg", shared_span_package(compressed_item(random_bytes(1u << 20, 4)), 10000, Bytes(64, 0)));
    EXPECT_EQ(run(kPkg, {"info", many}).exit_code, 4);

    // A patch whose new data is an image with one block in 100 000
    // descriptors: packing it would take minutes and 400 MB of output.
    PatchRecipe recipe;
    recipe.old_data = b.old_data;
    recipe.new_data = shared_span_package(plain_item(random_bytes(4096, 8)), 100000);
    recipe.new_is_package = 1;
    const std::string patch = b.keep("pack.patch", build_patch(recipe));
    EXPECT_LT(read_file(patch).size(), 20000u);
    RunResult applied = run(kApply, {b.old_path, patch, b.out_path});
    EXPECT_EQ(applied.exit_code, 248);  // -8: cannot be packed
    EXPECT_EQ(read_file(b.out_path), bytes_of("precious"));
    EXPECT_EQ(run(kInfo, {patch, b.old_path}).exit_code, 4);
}
