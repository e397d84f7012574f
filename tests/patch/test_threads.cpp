// The library on several threads at once: makes and applies of different
// pairs (plain files and packages), packages unpacked through the shared
// registry and rebuilt, all at the same time, each result compared byte for
// byte with the same job run alone. scripts/test also builds and runs this
// program under ThreadSanitizer (build/tsan), which reports any access to
// shared memory that is not ordered.
//
// Patches are made with patch_create on the inputs as load_input reads them
// (the file-level patch_make self-tests through one scratch file in the
// current directory, which threads would share).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "package/package_registry.h"
#include "package/rebuilder.h"
#include "patch/input.h"
#include "patch/patch_apply.h"
#include "patch/patch_make.h"
#include "patch/status.h"
#include "tests/patch/patch_fixture.h"
#include "tests/support/package_builder.h"

namespace {

struct Pair {
    std::string old_path, new_path;
};

// What one pass over every job yields; compared as a whole.
struct Results {
    std::vector<int32_t> statuses;
    std::vector<Bytes> outputs;

    bool operator==(const Results& o) const { return statuses == o.statuses && outputs == o.outputs; }
};

Bytes make_patch(const Pair& pair, uint32_t seed, int32_t* status) {
    uint8_t trailer[TRAILER_SIZE];
    int32_t is_package = 0;
    uint8_t *old_data = nullptr, *new_data = nullptr;
    uint32_t old_len = 0, new_len = 0;
    *status = load_input(pair.old_path.c_str(), &old_data, &old_len, &is_package, trailer);
    if (*status != PATCH_OK) return {};
    *status = load_input(pair.new_path.c_str(), &new_data, &new_len, &is_package, trailer);
    if (*status != PATCH_OK) {
        free(old_data);
        return {};
    }
    PatchMakeOptions options{};
    options.seed = seed;
    uint8_t* patch = nullptr;
    uint32_t patch_len = 0;
    *status = patch_create(old_data, old_len, new_data, new_len, static_cast<uint32_t>(is_package), trailer,
                           &options, &patch, &patch_len);
    if (*status != PATCH_OK) return {};
    Bytes out(patch, patch + patch_len);
    free(patch);
    return out;
}

class Jobs {
public:
    explicit Jobs(const ScratchDir& dir) : dir_(dir) {
        // Plain pairs of two shapes, a package pair, and a plain old file
        // whose new version is a package.
        Bytes text = sample_old(40000, 1);
        add_pair("text", with_trailer(text, PatchRecipe::trailer_bytes(1)),
                 with_trailer(sample_edit(text, 2), PatchRecipe::trailer_bytes(2)));
        Bytes noise = random_bytes(30000, 7);
        Bytes noise_edit = noise;
        for (size_t at = 0; at < noise_edit.size(); at += 1500) noise_edit[at] ^= 0x5A;
        add_pair("noise", with_trailer(noise, PatchRecipe::trailer_bytes(3)),
                 with_trailer(noise_edit, PatchRecipe::trailer_bytes(4)));
        Bytes pkg_old = package_file(sample_old(20000, 3), 5);
        Bytes pkg_new = package_file(sample_edit(sample_old(20000, 3), 4), 6);
        add_pair("pkg", pkg_old, pkg_new);
        add_pair("mixed", with_trailer(sample_old(15000, 9), PatchRecipe::trailer_bytes(7)), pkg_new);
        // The patches to apply, made once beforehand.
        for (size_t k = 0; k < pairs_.size(); ++k) {
            int32_t status = 0;
            Bytes patch = make_patch(pairs_[k], static_cast<uint32_t>(100 + k), &status);
            EXPECT_EQ(status, PATCH_OK) << k;
            patches_.push_back(dir_.file("patch" + std::to_string(k)));
            write_file(patches_.back(), patch);
        }
        // A package image to rebuild.
        rebuild_image_ = build_package(rebuild_package()).bytes;
    }

    // Every job once, starting at job `first`; outputs go to files named
    // after `who`.
    Results run(const std::string& who, size_t first) const {
        const size_t count = pairs_.size() * 2 + 2;
        Results r;
        r.statuses.resize(count);
        r.outputs.resize(count);
        for (size_t n = 0; n < count; ++n) {
            size_t job = (first + n) % count;
            r.outputs[job] = run_job(who, job, &r.statuses[job]);
        }
        return r;
    }

private:
    void add_pair(const std::string& name, const Bytes& old_file, const Bytes& new_file) {
        Pair p{dir_.file(name + ".old"), dir_.file(name + ".new")};
        write_file(p.old_path, old_file);
        write_file(p.new_path, new_file);
        pairs_.push_back(p);
    }

    static Bytes package_file(const Bytes& content, uint8_t trailer) {
        TestPackage p;
        p.items = {compressed_item(content, 0, 2), plain_item(bytes_of("plain item"), 9),
                   compressed_item(sample_old(3000, trailer), 1, 3)};
        p.trailer = PatchRecipe::trailer_bytes(trailer);
        return build_package(p).bytes;
    }

    static TestPackage rebuild_package() {
        TestPackage p;
        Bytes records(34 * 3);
        for (size_t k = 0; k < records.size(); ++k) records[k] = static_cast<uint8_t>(k * 7);
        TestItem recs = plain_item(records, 0, 3);
        recs.record_count = 3;
        TestItem text = plain_item(bytes_of("the text of the package"), 256, 0);
        text.record_count = 1;
        p.items = {recs, text};
        return p;
    }

    Bytes run_job(const std::string& who, size_t job, int32_t* status) const {
        const size_t pairs = pairs_.size();
        if (job < pairs) return make_patch(pairs_[job], static_cast<uint32_t>(100 + job), status);
        if (job < 2 * pairs) {
            size_t k = job - pairs;
            std::string out = dir_.file(who + ".out" + std::to_string(k));
            *status = patch_apply(pairs_[k].old_path.c_str(), patches_[k].c_str(), out.c_str());
            return *status == PATCH_OK ? read_file(out) : Bytes();
        }
        if (job == 2 * pairs) {  // through the shared registry
            uint8_t* image = nullptr;
            uint32_t length = 0;
            *status = package_load(pairs_[2].old_path.c_str(), &image, &length);
            if (*status != 0) return {};
            Bytes out(image, image + length);
            *status = package_release(image);
            return out;
        }
        ByteStream out;
        *status = package_rebuild_to_stream(rebuild_image_.data(), static_cast<uint32_t>(rebuild_image_.size()),
                                            &out);
        Bytes bytes(out.data, out.data + out.size);
        bs_free(&out);
        return bytes;
    }

    const ScratchDir& dir_;
    std::vector<Pair> pairs_;
    std::vector<std::string> patches_;
    Bytes rebuild_image_;
};

// The data and the trailer as load_input yields them.
Bytes loaded(const std::string& path) {
    uint8_t* data = nullptr;
    uint32_t len = 0;
    uint8_t trailer[TRAILER_SIZE];
    if (load_input(path.c_str(), &data, &len, nullptr, trailer) != PATCH_OK) return {};
    Bytes out(data, data + len);
    out.insert(out.end(), trailer, trailer + TRAILER_SIZE);
    free(data);
    return out;
}

}  // namespace

TEST(Threads, EveryJobGivesOnManyThreadsWhatItGivesAlone) {
    ScratchDir dir;
    Jobs jobs(dir);
    const Results alone = jobs.run("alone", 0);
    for (size_t k = 0; k < alone.statuses.size(); ++k) {
        EXPECT_EQ(alone.statuses[k], 0) << "job " << k;
        EXPECT_FALSE(alone.outputs[k].empty()) << "job " << k;
    }
    // The applies rebuild the new files: the plain ones byte for byte, the
    // packages (packed anew) to the same unpacked image and trailer.
    static const char* const names[] = {"text", "noise", "pkg", "mixed"};
    for (size_t k = 0; k < 4; ++k) {
        std::string expected = dir.file(std::string(names[k]) + ".new");
        std::string got = dir.file("check");
        write_file(got, alone.outputs[4 + k]);
        EXPECT_EQ(loaded(got), loaded(expected)) << names[k];
        if (k < 2) {
            EXPECT_EQ(alone.outputs[4 + k], read_file(expected)) << names[k];
        }
    }

    const size_t threads = 4, rounds = 1;
    std::vector<std::vector<Results>> seen(threads, std::vector<Results>(rounds));
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (size_t r = 0; r < rounds; ++r)
                seen[t][r] = jobs.run("t" + std::to_string(t), t * 3 + r);
        });
    }
    for (auto& th : pool) th.join();
    for (size_t t = 0; t < threads; ++t)
        for (size_t r = 0; r < rounds; ++r) EXPECT_TRUE(seen[t][r] == alone) << "thread " << t << " round " << r;
}
