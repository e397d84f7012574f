// The public interface (include/lzpatch.h): the buffer forms against the
// file forms and the cores, every documented status, ownership on every
// path, and the options record.
#include "include/lzpatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <algorithm>
#include <ctime>
#include <iterator>

#include "common/byte_stream.h"
#include "package/package_status.h"
#include "package/rebuilder.h"
#include "package/transcoder.h"
#include "patch/patch_make.h"
#include "tests/package/test_rebuild_images.h"
#include "tests/patch/patch_fixture.h"
#include "tests/support/fail_alloc.h"
#include "tests/support/package_builder.h"

namespace {

// A buffer handed out by the library, released with lzpatch_free.
struct Out {
    uint8_t* data = reinterpret_cast<uint8_t*>(1);  // the library must clear it
    // Not zero, so that a length the library forgot to clear shows up in empty().
    size_t len = 12345;
    // The starting value 1 is a marker, not an allocation, so it is replaced by null when no
    // library call has overwritten it.
    ~Out() { lzpatch_free(data == reinterpret_cast<uint8_t*>(1) ? nullptr : data); }
    // Returns a copy, which stays valid after this object has released the buffer.
    Bytes bytes() const { return data != nullptr ? Bytes(data, data + len) : Bytes(); }
    bool empty() const { return data == nullptr && len == 0; }
};

int32_t apply_buffer(const Bytes& old_file, const Bytes& patch, Out* out) {
    return lzpatch_apply_buffer(old_file.data(), old_file.size(), patch.data(), patch.size(),
                                &out->data, &out->len);
}

// Starts from the library's defaults and fixes the seed, so that two makes from the same inputs
// can be compared byte for byte.
lzpatch_make_options seeded(uint32_t seed) {
    lzpatch_make_options o;
    lzpatch_make_options_init(&o);
    o.use_seed = 1;
    o.seed = seed;
    return o;
}

int32_t make_buffer(const Bytes& old_file, const Bytes& new_file, const lzpatch_make_options* o,
                    Out* out) {
    return lzpatch_make_buffer(old_file.data(), old_file.size(), new_file.data(), new_file.size(), o,
                               &out->data, &out->len);
}

// A package file whose first item has the given content.
Bytes package_file(const Bytes& content, uint8_t trailer_first) {
    TestPackage p;
    // Both items are compressed, so the library has to unpack such a file before it works on the
    // contents.
    p.items = {compressed_item(content, 0, 2), compressed_item(bytes_of("second item"), 9)};
    p.trailer = PatchRecipe::trailer_bytes(trailer_first);
    return build_package(p).bytes;
}

// Old and new files, plain and packaged, and a patch between each pair.
struct Pairs {
    // Must stay the first member: members are initialized in the order of declaration, and the two
    // plain files below are built from it.
    Bytes old_data = sample_old(20000, 5);
    // Old and new files get different trailers, so an output that carried the old trailer over
    // would not equal the new file.
    Bytes old_plain = with_trailer(old_data, PatchRecipe::trailer_bytes(0x90));
    Bytes new_plain = with_trailer(sample_edit(old_data, 6), PatchRecipe::trailer_bytes(0x10));
    Bytes old_package = package_file(sample_old(5000, 7), 0x30);
    Bytes new_package = package_file(sample_edit(sample_old(5000, 7), 8), 0x50);
};

// Built at the first call and shared by the tests after that. It is const, so a test that needs a
// damaged file changes a copy.
const Pairs& pairs() {
    static const Pairs p;
    return p;
}

// A failed make is recorded but does not end the test, because the fatal ASSERT macros need a
// function that returns void. The caller then goes on with empty bytes.
Bytes made(const Bytes& old_file, const Bytes& new_file, uint32_t seed) {
    lzpatch_make_options o = seeded(seed);
    Out out;
    EXPECT_EQ(make_buffer(old_file, new_file, &o, &out), LZPATCH_OK);
    return out.bytes();
}

}  // namespace

// The buffer form gives the file form's status and output for the same
// bytes; a failure hands out nothing and writes no output file.
TEST(PublicApi, ApplyBufferMatchesApplyFile) {
    const Pairs& p = pairs();
    const Bytes plain_patch = made(p.old_plain, p.new_plain, 3);
    const Bytes package_patch = made(p.old_package, p.new_package, 4);
    Bytes damaged = plain_patch;
    // Flips one bit in the payload and leaves the header alone, so the stored checksum no longer
    // fits.
    damaged[PATCH_HEADER_SIZE + 5] ^= 1;
    Bytes reserved = plain_patch;
    // Sets a byte inside the header's reserved word, which has a status of its own, apart from
    // general corruption.
    reserved[56] = 1;
    Bytes other_old = p.old_plain;
    // This change lies in the old data and must be refused. The one below hits the last trailer
    // byte and must still apply, because the old file's trailer takes no part in the match.
    other_old[100] ^= 1;
    Bytes other_trailer = p.old_plain;
    other_trailer.back() ^= 1;
    TestPackage inconsistent;
    inconsistent.items = {compressed_item(bytes_of("abcdef"))};
    inconsistent.trailer = PatchRecipe::trailer_bytes(1);
    // An impossible size in the item table is reported as a descriptor error; the flipped hash bit
    // further down is reported as a package error.
    inconsistent.edit = [](PackageHeader&, std::vector<PackageItem>& d) { d[0].unpacked_size = 0; };
    TestPackage broken;
    broken.items = {compressed_item(bytes_of("abcdef"))};
    broken.trailer = PatchRecipe::trailer_bytes(1);
    broken.edit = [](PackageHeader&, std::vector<PackageItem>& d) { d[0].hash ^= 1; };

    // Some cases fix the order of checks. The two bad old packages come with a patch made for
    // another file, yet the package error wins over a wrong old file. Likewise 300 bytes of 'x'
    // fail on the reserved word and not as corrupt, while 300 zero bytes, whose reserved word is
    // clear, are corrupt.
    struct Case {
        const char* name;
        Bytes old_file, patch;
        int32_t status;
        Bytes output;
    } cases[] = {
        {"plain pair", p.old_plain, plain_patch, LZPATCH_OK, p.new_plain},
        {"old trailer differs", other_trailer, plain_patch, LZPATCH_OK, p.new_plain},
        {"package pair", p.old_package, package_patch, LZPATCH_OK, p.new_package},
        {"payload damaged", p.old_plain, damaged, LZPATCH_ERR_CORRUPT, {}},
        {"reserved word", p.old_plain, reserved, LZPATCH_ERR_RESERVED, {}},
        {"patch of 128 bytes", p.old_plain, Bytes(plain_patch.begin(), plain_patch.begin() + 128),
         LZPATCH_ERR_CORRUPT, {}},
        {"patch cut short", p.old_plain, Bytes(plain_patch.begin(), plain_patch.end() - 1),
         LZPATCH_ERR_CORRUPT, {}},
        {"not a patch", p.old_plain, Bytes(300, 0), LZPATCH_ERR_CORRUPT, {}},
        {"not a patch, reserved word set", p.old_plain, Bytes(300, 'x'), LZPATCH_ERR_RESERVED, {}},
        {"wrong old file", other_old, plain_patch, LZPATCH_ERR_WRONG_OLD, {}},
        {"wrong old length", p.new_plain, plain_patch, LZPATCH_ERR_WRONG_OLD, {}},
        {"old of 64 bytes", Bytes(64, 1), plain_patch, LZPATCH_ERR_DATA, {}},
        {"empty old", Bytes(), plain_patch, LZPATCH_ERR_DATA, {}},
        {"old package inconsistent", build_package(inconsistent).bytes, plain_patch,
         LZPATCH_ERR_DESCRIPTOR, {}},
        {"old package damaged", build_package(broken).bytes, plain_patch, LZPATCH_ERR_PACKAGE, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own directory, so an output file left by one case cannot be taken for
        // that of the next.
        ScratchDir dir;
        const std::string old_path = dir.file("old"), patch_path = dir.file("patch"),
                          out_path = dir.file("out");
        write_file(old_path, c.old_file);
        write_file(patch_path, c.patch);
        EXPECT_EQ(lzpatch_apply_file(old_path.c_str(), patch_path.c_str(), out_path.c_str()), c.status);
        Out out;
        // A vector's data() may be null when empty: the empty old file needs a pointer.
        const uint8_t none = 0;
        // With a valid pointer and length 0, the empty old file is refused as bad data; a null
        // pointer would give LZPATCH_ERR_ARGS and break the match with the file form.
        EXPECT_EQ(lzpatch_apply_buffer(c.old_file.empty() ? &none : c.old_file.data(),
                                       c.old_file.size(), c.patch.data(), c.patch.size(), &out.data,
                                       &out.len),
                  c.status);
        if (c.status == LZPATCH_OK) {
            EXPECT_EQ(out.bytes(), c.output);
            EXPECT_EQ(read_file(out_path), c.output);
        } else {
            EXPECT_TRUE(out.empty());
            EXPECT_FALSE(file_exists(out_path));
        }
    }
}

TEST(PublicApi, NullArgumentsAreRefused) {
    const Pairs& p = pairs();
    const uint8_t* b = p.old_plain.data();
    const size_t n = p.old_plain.size();
    // Both outputs start with values other than null and 0, so the first call shows that they are
    // cleared even when the arguments are refused.
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    size_t len = 7;
    EXPECT_EQ(lzpatch_apply_buffer(nullptr, 0, b, n, &out, &len), LZPATCH_ERR_ARGS);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(lzpatch_apply_buffer(b, n, nullptr, 0, &out, &len), LZPATCH_ERR_ARGS);
    // From here on a call to the apply and make functions has one null that is not allowed, so the
    // refusal can be traced to it. The null options passed to the make calls are valid and mean
    // the defaults.
    EXPECT_EQ(lzpatch_apply_buffer(b, n, b, n, nullptr, &len), LZPATCH_ERR_ARGS);
    EXPECT_EQ(lzpatch_apply_buffer(b, n, b, n, &out, nullptr), LZPATCH_ERR_ARGS);
    EXPECT_EQ(lzpatch_apply_file(nullptr, "p", "o"), LZPATCH_ERR_ARGS);
    EXPECT_EQ(lzpatch_make_buffer(nullptr, 0, b, n, nullptr, &out, &len), LZPATCH_ERR_ARGS);
    EXPECT_EQ(lzpatch_make_buffer(b, n, nullptr, 0, nullptr, &out, &len), LZPATCH_ERR_ARGS);
    EXPECT_EQ(lzpatch_make_buffer(b, n, b, n, nullptr, nullptr, &len), LZPATCH_ERR_ARGS);
    EXPECT_EQ(lzpatch_make_file("o", nullptr, "p", nullptr), LZPATCH_ERR_ARGS);
    EXPECT_EQ(lzpatch_package_unpack(nullptr, 5, &out, &len), LZPATCH_PKG_BAD_ARGUMENT);
    EXPECT_EQ(lzpatch_package_pack(b, n, nullptr, nullptr, &len), LZPATCH_PKG_BAD_ARGUMENT);
    // The null trailer is permitted here; it is the length of 0 that gets refused.
    EXPECT_EQ(lzpatch_package_rebuild(b, 0, nullptr, &out, &len), LZPATCH_PKG_BAD_ARGUMENT);
    EXPECT_EQ(out, nullptr);
    // Releasing null must do nothing; the destructor of Out relies on it after failed calls.
    lzpatch_free(nullptr);
}

// With a seed, the buffer form, the file form and the patch tool's own
// maker write the same bytes, and the patch rebuilds the new file.
TEST(PublicApi, MakeFormsAgreeWithThePatchTool) {
    const Pairs& p = pairs();
    for (bool package : {false, true}) {
        // The trace names the pair, since both rounds run the same checks.
        SCOPED_TRACE(package ? "package pair" : "plain pair");
        const Bytes& old_file = package ? p.old_package : p.old_plain;
        const Bytes& new_file = package ? p.new_package : p.new_plain;
        ScratchDir dir;
        const std::string old_path = dir.file("old"), new_path = dir.file("new"),
                          tool_path = dir.file("tool.patch"), api_path = dir.file("api.patch");
        write_file(old_path, old_file);
        write_file(new_path, new_file);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);  // where the tool's self-test writes
        ASSERT_EQ(patch_make_seeded(old_path.c_str(), new_path.c_str(), tool_path.c_str(), 77, nullptr),
                  0);
        // The working directory belongs to the whole process, so it is put back before anything
        // else runs.
        ASSERT_EQ(chdir(cwd), 0);
        const lzpatch_make_options o = seeded(77);
        ASSERT_EQ(lzpatch_make_file(old_path.c_str(), new_path.c_str(), api_path.c_str(), &o),
                  LZPATCH_OK);
        // The seed must be the same 77 in all three makes: it goes into the header and generates
        // the pad, so another seed would change the bytes.
        const Bytes patch = made(old_file, new_file, 77);
        EXPECT_EQ(patch, read_file(tool_path));
        EXPECT_EQ(patch, read_file(api_path));
        // The header flag tells whether the new file is a package.
        EXPECT_EQ(patch_header_of(patch).new_is_package, package ? 1u : 0u);
        Out out;
        ASSERT_EQ(apply_buffer(old_file, patch, &out), LZPATCH_OK);
        EXPECT_EQ(out.bytes(), new_file);
        // The tool's self-test writes in the directory entered above; its temporary file must be
        // gone afterwards.
        EXPECT_FALSE(file_exists(dir.file("difftest.tmp")));
    }
}

TEST(PublicApi, MakeOptions) {
    const Pairs& p = pairs();
    lzpatch_make_options defaults;
    // Filled with a pattern first, so a field that the init function leaves untouched cannot look
    // like a zero default.
    memset(&defaults, 0xAB, sizeof defaults);
    lzpatch_make_options_init(&defaults);
    EXPECT_EQ(defaults.size, sizeof(lzpatch_make_options));
    EXPECT_EQ(defaults.encoder, LZPATCH_ENCODER_REFERENCE);
    EXPECT_EQ(defaults.use_seed, 0);
    EXPECT_EQ(defaults.progress, nullptr);
    EXPECT_EQ(defaults.progress_user, nullptr);

    // Null options and the best encoder both make patches that apply; the
    // time seed lands in the header.
    const uint32_t before = static_cast<uint32_t>(time(nullptr));
    lzpatch_make_options best = seeded(9);
    best.encoder = LZPATCH_ENCODER_BEST;
    // The casts give both entries one pointer type; a bare nullptr beside a non-const pointer
    // would not let the list's type be deduced.
    for (const lzpatch_make_options* o : {static_cast<const lzpatch_make_options*>(nullptr),
                                          static_cast<const lzpatch_make_options*>(&best)}) {
        Out patch, rebuilt;
        ASSERT_EQ(make_buffer(p.old_plain, p.new_plain, o, &patch), LZPATCH_OK);
        ASSERT_EQ(apply_buffer(p.old_plain, patch.bytes(), &rebuilt), LZPATCH_OK);
        EXPECT_EQ(rebuilt.bytes(), p.new_plain);
        const uint32_t seed = patch_header_of(patch.bytes()).pad_seed;
        if (o == nullptr) {
            // Without options the seed comes from the clock during the make, so it must lie
            // between the time noted before the loop and the time now.
            EXPECT_GE(seed, before);
            EXPECT_LE(seed, static_cast<uint32_t>(time(nullptr)));
        } else {
            EXPECT_EQ(seed, 9u);
        }
    }

    struct Bad {
        const char* name;
        // A plain function pointer is enough, as the lambdas below capture nothing.
        void (*spoil)(lzpatch_make_options*);
    } bad[] = {
        {"size 0", [](lzpatch_make_options* o) { o->size = 0; }},
        {"size of an unknown older record", [](lzpatch_make_options* o) { o->size = sizeof(size_t); }},
        {"unknown encoder", [](lzpatch_make_options* o) { o->encoder = 2; }},
        {"negative encoder", [](lzpatch_make_options* o) { o->encoder = -1; }},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        // Each case starts from a valid record and spoils one field, so that field alone can cause
        // the refusal.
        lzpatch_make_options o = seeded(1);
        b.spoil(&o);
        Out out;
        EXPECT_EQ(make_buffer(p.old_plain, p.new_plain, &o, &out), LZPATCH_ERR_ARGS);
        EXPECT_TRUE(out.empty());
        ScratchDir dir;
        write_file(dir.file("old"), p.old_plain);
        // Both inputs are a readable file of valid size, which leaves the options as the reason
        // for the refusal. No patch file may appear.
        EXPECT_EQ(lzpatch_make_file(dir.file("old").c_str(), dir.file("old").c_str(),
                                    dir.file("p").c_str(), &o),
                  LZPATCH_ERR_ARGS);
        EXPECT_FALSE(file_exists(dir.file("p")));
    }

    // A record from a newer caller is accepted; its fields behind ours are
    // not read.
    struct Newer {
        // Must come first, so that a pointer to it is also the start of the larger record.
        lzpatch_make_options known;
        uint64_t later_field;
    } newer{seeded(9), ~uint64_t{0}};
    // The size field tells the library how large the caller's record is. The extra field holds all
    // ones, and the patch must still equal the one made from an ordinary record with the same
    // seed.
    newer.known.size = sizeof newer;
    Out a, b;
    lzpatch_make_options nine = seeded(9);
    ASSERT_EQ(make_buffer(p.old_plain, p.new_plain, &newer.known, &a), LZPATCH_OK);
    ASSERT_EQ(make_buffer(p.old_plain, p.new_plain, &nine, &b), LZPATCH_OK);
    EXPECT_EQ(a.bytes(), b.bytes());
}

TEST(PublicApi, ProgressRunsFromZeroToTheTotal) {
    const Pairs& p = pairs();
    struct Seen {
        std::vector<uint64_t> done;
        // A set, so it ends with a single element if the total was the same in every call.
        std::set<uint64_t> totals;
    } seen;
    lzpatch_make_options o = seeded(2);
    // The callback is a plain function pointer and cannot capture; the user pointer carries the
    // record to fill.
    o.progress = [](uint64_t done, uint64_t total, void* user) {
        auto* s = static_cast<Seen*>(user);
        s->done.push_back(done);
        s->totals.insert(total);
    };
    o.progress_user = &seen;
    Out out;
    ASSERT_EQ(make_buffer(p.old_plain, p.new_plain, &o, &out), LZPATCH_OK);
    // The work is old data, pad and new data without the two 64-byte trailers: 20000 + 8192 +
    // 19990 = 48182 here.
    const uint64_t total = p.old_plain.size() + p.new_plain.size() - 2 * 64 + 8192;
    // Must be an ASSERT, since front() and back() below need a filled vector. Two calls are the
    // least that can report both zero and the total.
    ASSERT_GE(seen.done.size(), 2u);
    EXPECT_EQ(seen.totals, std::set<uint64_t>{total});
    EXPECT_EQ(seen.done.front(), 0u);
    EXPECT_EQ(seen.done.back(), total);
    // Equal neighbours count as sorted, so progress may repeat a value but not go back.
    EXPECT_TRUE(std::is_sorted(seen.done.begin(), seen.done.end()));
}

TEST(PublicApi, MakeFailures) {
    const Pairs& p = pairs();
    const lzpatch_make_options o = seeded(1);
    // 16 MiB of old and new data with the pad is the most (the patch
    // tool's tests make a patch of exactly that); one byte more is too large.
    const size_t limit = (16u << 20) - 8192;
    // Each file is half the limit plus its 64-byte trailer, and the second has one byte more. The
    // data alone comes to 8384512 + 8384513 = 16769025 bytes, one above the limit of 16769024.
    const Bytes big_old(limit / 2 + 64, 3);
    const Bytes over(limit - limit / 2 + 64 + 1, 4);
    struct Case {
        const char* name;
        Bytes old_file, new_file;
        int32_t status;
    } cases[] = {
        {"inputs beyond the window", big_old, over, LZPATCH_ERR_TOO_LARGE},
        {"old of 64 bytes", Bytes(64, 1), p.new_plain, LZPATCH_ERR_DATA},
        {"new of 64 bytes", p.old_plain, Bytes(64, 1), LZPATCH_ERR_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Out out;
        EXPECT_EQ(make_buffer(c.old_file, c.new_file, &o, &out), c.status);
        EXPECT_TRUE(out.empty());
        ScratchDir dir;
        write_file(dir.file("old"), c.old_file);
        write_file(dir.file("new"), c.new_file);
        // A file already stands at the patch path; a refused make must leave its content alone and
        // not truncate it early.
        write_file(dir.file("p"), bytes_of("kept"));
        EXPECT_EQ(lzpatch_make_file(dir.file("old").c_str(), dir.file("new").c_str(),
                                    dir.file("p").c_str(), &o),
                  c.status);
        EXPECT_EQ(read_file(dir.file("p")), bytes_of("kept"));
    }
    ScratchDir dir;
    write_file(dir.file("old"), p.old_plain);
    // An input that does not exist and, below, a patch path in a directory that does not exist
    // both count as file errors.
    EXPECT_EQ(lzpatch_make_file(dir.file("missing").c_str(), dir.file("old").c_str(),
                                dir.file("p").c_str(), &o),
              LZPATCH_ERR_FILE);
    EXPECT_EQ(lzpatch_make_file(dir.file("old").c_str(), dir.file("old").c_str(),
                                dir.file("no/such/dir/p").c_str(), &o),
              LZPATCH_ERR_FILE);
    EXPECT_FALSE(file_exists(dir.file("p")));
    // A patch path naming an input is refused before anything is written.
    write_file(dir.file("new"), p.new_plain);
    EXPECT_EQ(lzpatch_make_file(dir.file("old").c_str(), dir.file("new").c_str(),
                                dir.file("old").c_str(), &o),
              LZPATCH_ERR_FILE);
    EXPECT_EQ(lzpatch_make_file(dir.file("old").c_str(), dir.file("new").c_str(),
                                dir.file("new").c_str(), &o),
              LZPATCH_ERR_FILE);
    // Both inputs must still hold their bytes after the two refused calls that named them as the
    // output.
    EXPECT_EQ(read_file(dir.file("old")), p.old_plain);
    EXPECT_EQ(read_file(dir.file("new")), p.new_plain);
}

// Every allocation that fails on the way ends in a status and hands out
// nothing (the sanitizer build sees any leak).
TEST(PublicApi, AllocationFailuresHandOutNothing) {
    const Pairs& p = pairs();
    // Made before any failure is armed, so its own allocations do not count. The package pair
    // takes the path that also unpacks the old file and packs the new one.
    const Bytes patch = made(p.old_package, p.new_package, 4);
    // Each round moves the failure one allocation further along. The loop has no fixed end: it
    // stops at the first round in which no allocation failed, and that round must give the
    // complete result.
    for (long skip = 0;; ++skip) {
        SCOPED_TRACE(skip);
        Out out;
        int32_t status;
        long failed;
        {
            // The guard covers just the call and the reading of its counter. The checks come after
            // its scope, because the test framework allocates too and must not be hit.
            AllocFailureGuard guard({skip, 1, 0});
            status = apply_buffer(p.old_package, patch, &out);
            failed = alloc_failure_failed();
        }
        if (failed == 0) {
            EXPECT_EQ(status, LZPATCH_OK);
            EXPECT_EQ(out.bytes(), p.new_package);
            break;
        }
        // Two statuses are possible, because running out of memory inside the package code is
        // reported as a package error and elsewhere as a memory error.
        EXPECT_TRUE(status == LZPATCH_ERR_MEMORY || status == LZPATCH_ERR_PACKAGE) << status;
        EXPECT_TRUE(out.empty());
    }
}

// The package operations hand out what the package cores make, with the
// trailer behind a packed file.
TEST(PublicApi, PackageOperations) {
    using rebuild_test::image_of;
    using rebuild_test::records_of;
    using rebuild_test::text_item;
    const Bytes trailer = PatchRecipe::trailer_bytes(0x21);
    // Serves as the expected trailer and also as a marker: in the loop below its address means
    // that null is passed, and a null trailer must come out as 64 zero bytes.
    const Bytes zeros(64, 0);
    const Bytes& file = pairs().old_package;

    Out image;
    // The image stays owned by this object and is the input for the packing below, so it must live
    // to the end of the test.
    ASSERT_EQ(lzpatch_package_unpack(file.data(), file.size(), &image.data, &image.len), LZPATCH_OK);
    {
        ScratchDir dir;
        write_file(dir.file("pkg"), file);
        uint8_t* loaded = nullptr;
        uint32_t loaded_len = 0;
        // The loaded buffer comes from the package code and goes back through package_release, not
        // lzpatch_free.
        ASSERT_EQ(package_load(dir.file("pkg").c_str(), &loaded, &loaded_len), PKG_OK);
        EXPECT_EQ(image.bytes(), Bytes(loaded, loaded + loaded_len));
        package_release(loaded);
    }
    ByteStream core{};
    // The core's stream has no trailer; the public function is expected to give these bytes with
    // 64 more behind them.
    ASSERT_EQ(package_pack(image.data, static_cast<uint32_t>(image.len), &core), PKG_OK);
    // Copied out before the stream is freed, as the loop below compares against it twice.
    const Bytes packed_core(core.data, core.data + core.size);
    bs_free(&core);
    for (const Bytes* t : {&trailer, &zeros}) {
        Out packed;
        ASSERT_EQ(lzpatch_package_pack(image.data, image.len, t == &zeros ? nullptr : t->data(),
                                       &packed.data, &packed.len),
                  LZPATCH_OK);
        Bytes expected = packed_core;
        expected.insert(expected.end(), t->begin(), t->end());
        EXPECT_EQ(packed.bytes(), expected);
        // Unpacking the packed file again must lead back to the same image, whichever trailer it
        // carries.
        Out again;
        ASSERT_EQ(lzpatch_package_unpack(packed.data, packed.len, &again.data, &again.len), LZPATCH_OK);
        EXPECT_EQ(again.bytes(), image.bytes());
    }

    // An image that gives the rebuild something to do; its expected result comes from the core,
    // with the trailer appended by hand.
    const Bytes rebuildable = image_of({{0, 2, 1, records_of(2, {{0, 0}})}, text_item("t")});
    ByteStream rebuilt_core{};
    ASSERT_EQ(package_rebuild_to_stream(rebuildable.data(), static_cast<uint32_t>(rebuildable.size()),
                                        &rebuilt_core),
              PKG_OK);
    Bytes rebuilt_expected(rebuilt_core.data, rebuilt_core.data + rebuilt_core.size);
    bs_free(&rebuilt_core);
    rebuilt_expected.insert(rebuilt_expected.end(), trailer.begin(), trailer.end());
    // Packed with a null trailer, so the rebuild below must take its trailer from the argument and
    // not from its input.
    Out packed_rebuildable;
    ASSERT_EQ(lzpatch_package_pack(rebuildable.data(), rebuildable.size(), nullptr,
                                   &packed_rebuildable.data, &packed_rebuildable.len),
              LZPATCH_OK);
    // The plain image and its packed form must rebuild to the same bytes, so packed input has to
    // be unpacked on the way.
    for (const Bytes& input : {rebuildable, packed_rebuildable.bytes()}) {
        Out rebuilt;
        ASSERT_EQ(lzpatch_package_rebuild(input.data(), input.size(), trailer.data(), &rebuilt.data,
                                          &rebuilt.len),
                  LZPATCH_OK);
        EXPECT_EQ(rebuilt.bytes(), rebuilt_expected);
    }
}

TEST(PublicApi, PackageFailures) {
    TestPackage nothing_compressed;
    nothing_compressed.items = {plain_item(bytes_of("abcdef"))};
    // Uncompressed, with a wrong hash: this is the input for packing. The version with a
    // compressed item below is for unpacking and rebuilding, where the damage must be found while
    // the item is unpacked.
    TestPackage damaged = nothing_compressed;
    damaged.edit = [](PackageHeader&, std::vector<PackageItem>& d) { d[0].hash ^= 1; };
    TestPackage damaged_packed;
    damaged_packed.items = {compressed_item(bytes_of("abcdef"))};
    damaged_packed.edit = damaged.edit;
    TestPackage inconsistent;
    inconsistent.items = {compressed_item(bytes_of("abcdef"))};
    inconsistent.edit = [](PackageHeader&, std::vector<PackageItem>& d) { d[0].stored_size = 0; };
    TestPackage packed;
    packed.items = {compressed_item(bytes_of("abcdef"))};
    const Bytes not_a_package(300, 'x');

    enum Op { UNPACK, PACK, REBUILD };
    // Input that is no package, or is already in the form asked for, gives
    // LZPATCH_PKG_NOTHING_TO_DO and no copy of the input. Empty input is a bad argument instead.
    struct Case {
        const char* name;
        Op op;
        Bytes input;
        int32_t status;
    } cases[] = {
        {"unpack: not a package", UNPACK, not_a_package, LZPATCH_PKG_NOTHING_TO_DO},
        {"unpack: nothing compressed", UNPACK, build_package(nothing_compressed).bytes,
         LZPATCH_PKG_NOTHING_TO_DO},
        {"unpack: hash differs", UNPACK, build_package(damaged_packed).bytes, LZPATCH_PKG_DAMAGED},
        {"unpack: inconsistent", UNPACK, build_package(inconsistent).bytes, LZPATCH_PKG_INCONSISTENT},
        {"unpack: empty", UNPACK, Bytes(), LZPATCH_PKG_BAD_ARGUMENT},
        {"pack: not a package", PACK, not_a_package, LZPATCH_PKG_NOTHING_TO_DO},
        {"pack: packed already", PACK, build_package(packed).bytes, LZPATCH_PKG_NOTHING_TO_DO},
        {"pack: hash differs", PACK, build_package(damaged).bytes, LZPATCH_PKG_DAMAGED},
        {"pack: empty", PACK, Bytes(), LZPATCH_PKG_BAD_ARGUMENT},
        {"rebuild: not a package", REBUILD, not_a_package, LZPATCH_PKG_NOTHING_TO_DO},
        {"rebuild: nothing to collect", REBUILD, build_package(nothing_compressed).bytes,
         LZPATCH_PKG_NOTHING_TO_DO},
        {"rebuild: packed and damaged", REBUILD, build_package(damaged_packed).bytes,
         LZPATCH_PKG_DAMAGED},
        {"rebuild: empty", REBUILD, Bytes(), LZPATCH_PKG_BAD_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives empty input a valid address, so that its length of 0 is what gets refused and not
        // a null pointer.
        const uint8_t none = 0;
        const uint8_t* in = c.input.empty() ? &none : c.input.data();
        Out out;
        int32_t status = c.op == UNPACK ? lzpatch_package_unpack(in, c.input.size(), &out.data, &out.len)
                         : c.op == PACK
                             ? lzpatch_package_pack(in, c.input.size(), nullptr, &out.data, &out.len)
                             : lzpatch_package_rebuild(in, c.input.size(), nullptr, &out.data, &out.len);
        EXPECT_EQ(status, c.status);
        // Nothing to do is treated like the failures here: the caller gets a null buffer and a
        // length of 0.
        EXPECT_TRUE(out.empty());
    }
}

// Every status a function can return has a name of its own that starts
// with its constant's name; anything else is unknown.
TEST(PublicApi, StatusNames) {
    // A new public status needs a line here, or its name goes unchecked.
    const struct {
        int32_t status;
        const char* name;
    } known[] = {
        {LZPATCH_OK, "LZPATCH_OK"},
        {LZPATCH_ERR_ARGS, "LZPATCH_ERR_ARGS"},
        {LZPATCH_ERR_MEMORY, "LZPATCH_ERR_MEMORY"},
        {LZPATCH_ERR_FILE, "LZPATCH_ERR_FILE"},
        {LZPATCH_ERR_TOO_LARGE, "LZPATCH_ERR_TOO_LARGE"},
        {LZPATCH_ERR_DATA, "LZPATCH_ERR_DATA"},
        {LZPATCH_ERR_CORRUPT, "LZPATCH_ERR_CORRUPT"},
        {LZPATCH_ERR_RESERVED, "LZPATCH_ERR_RESERVED"},
        {LZPATCH_ERR_PACKAGE, "LZPATCH_ERR_PACKAGE"},
        {LZPATCH_ERR_WRONG_OLD, "LZPATCH_ERR_WRONG_OLD"},
        {LZPATCH_ERR_DESCRIPTOR, "LZPATCH_ERR_DESCRIPTOR"},
        {LZPATCH_PKG_BAD_ARGUMENT, "LZPATCH_PKG_BAD_ARGUMENT"},
        {LZPATCH_PKG_NOTHING_TO_DO, "LZPATCH_PKG_NOTHING_TO_DO"},
        {LZPATCH_PKG_NO_MEMORY, "LZPATCH_PKG_NO_MEMORY"},
        {LZPATCH_PKG_DAMAGED, "LZPATCH_PKG_DAMAGED"},
        {LZPATCH_PKG_INCONSISTENT, "LZPATCH_PKG_INCONSISTENT"},
    };
    std::set<std::string> names;
    for (const auto& k : known) {
        const std::string name = lzpatch_status_name(k.status);
        // Searching from the end with position 0 can match at the start alone, which makes this a
        // test for a prefix. The colon and space keep a constant from matching a longer name that
        // begins the same way.
        EXPECT_EQ(name.rfind(std::string(k.name) + ": ", 0), 0u) << name;
        names.insert(name);
    }
    // The set drops duplicates, so equal counts mean that no two statuses share a text.
    EXPECT_EQ(names.size(), std::size(known));
    // Values without a constant, including both ends of the int32_t range, must all give the same
    // fallback text and not a null pointer.
    for (int32_t other : {-10, -12, 4, 6, 19, 21, INT32_MIN, INT32_MAX})
        EXPECT_STREQ(lzpatch_status_name(other), "unknown status");
}

// Makes, applies and packs of different pairs on several threads at once
// give what a lone run gives.
TEST(PublicApi, ThreadsAtOnceGiveTheLoneResults) {
    const Pairs& p = pairs();
    struct Job {
        // These point into the shared pairs, which are only read; each run writes its results into
        // its own job, so the threads have no written data in common.
        const Bytes *old_file, *new_file;
        uint32_t seed;
        Bytes patch, output, unpacked;
    };
    auto run = [](Job* j) {
        j->patch = made(*j->old_file, *j->new_file, j->seed);
        Out out, image;
        EXPECT_EQ(apply_buffer(*j->old_file, j->patch, &out), LZPATCH_OK);
        j->output = out.bytes();
        // The status is ignored because the plain jobs have nothing to unpack; their result is
        // empty, and it is compared like the others.
        lzpatch_package_unpack(j->new_file->data(), j->new_file->size(), &image.data, &image.len);
        j->unpacked = image.bytes();
    };
    std::vector<Job> lone, together;
    // Jobs 0 and 2 take the plain pair, 1 and 3 the package pair. The seeds 100 to 103 differ, so
    // even two jobs on the same pair make different patches.
    for (uint32_t k = 0; k < 4; ++k) {
        const bool package = k % 2 == 1;
        lone.push_back({package ? &p.old_package : &p.old_plain,
                        package ? &p.new_package : &p.new_plain, 100 + k, {}, {}, {}});
    }
    // Copied before any job has run, so the threaded jobs start with empty results and cannot pass
    // on those of the lone runs.
    together = lone;
    for (Job& j : lone) run(&j);
    std::vector<std::thread> threads;
    // Each thread keeps a pointer into the vector, which must therefore not grow until the threads
    // are joined.
    for (Job& j : together) threads.emplace_back(run, &j);
    // All threads must have finished before their results are read below.
    for (std::thread& t : threads) t.join();
    for (size_t k = 0; k < lone.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(together[k].patch, lone[k].patch);
        // Compared with the real new file and not with the lone output, so a mistake common to
        // both runs would show as well.
        EXPECT_EQ(together[k].output, *lone[k].new_file);
        EXPECT_EQ(together[k].unpacked, lone[k].unpacked);
    }
}

TEST(PublicApi, Version) { EXPECT_STREQ(lzpatch_version(), LZPATCH_PROJECT_VERSION); }
