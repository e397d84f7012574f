/*
 * Tests how an input file is split into data, a 64-byte trailer and a package flag, and which
 * status a refused file gets. The load helper runs load_input and copies its results into a plain
 * value; the first tests check that value against the files they wrote, and the later ones use it
 * as the expected answer for input_read, input_read_to and input_split_bytes. Those calls hand out
 * a buffer with zeroed room behind the data, which the test frees unless it lies in its own area.
 * The last test checks how lower-level statuses turn into patch statuses.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/package_builder.h"
#include "tests/patch/patch_fixture.h"
#include "patch/input.h"
#include "patch/status.h"
#include "package/package_status.h"

namespace {

struct Loaded {
    int32_t status = 0;
    Bytes data;
    // Starts at a value that is neither 0 nor 1, so a flag that was not written cannot pass for an
    // answer.
    int32_t is_package = -1;
    Bytes trailer;
    bool zero_tail = false;  // the 16 bytes behind the data are zero
};

Loaded load(const std::string& path) {
    Loaded r;
    uint8_t* data = nullptr;
    uint32_t len = 0;
    uint8_t trailer[TRAILER_SIZE] = {};
    r.status = load_input(path.c_str(), &data, &len, &r.is_package, trailer);
    // The buffer is read and freed after success alone; after a failure the other fields keep
    // their defaults and the status is what counts.
    if (r.status == 0) {
        r.data.assign(data, data + len);
        r.zero_tail = std::all_of(data + len, data + len + 16, [](uint8_t b) { return b == 0; });
        r.trailer.assign(trailer, trailer + TRAILER_SIZE);
        free(data);
    }
    return r;
}

TestPackage sample_package() {
    TestPackage p;
    // The first item is compressed, which is what makes the loader unpack the file; a test below
    // swaps it for a plain one to see the difference.
    p.items = {compressed_item(sample_old(3000, 1), 0, 2), plain_item(bytes_of("plain item"), 9)};
    p.trailer = PatchRecipe::trailer_bytes(0x70);
    return p;
}

}  // namespace

TEST(LoadInput, PlainFiles) {
    ScratchDir dir;
    // 65 bytes is the smallest accepted file: one byte of data and the 64-byte trailer.
    const Bytes file = random_bytes(65, 3);
    write_file(dir.file("65"), file);
    Loaded r = load(dir.file("65"));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.data, Bytes(file.begin(), file.begin() + 1));
    EXPECT_EQ(r.trailer, Bytes(file.begin() + 1, file.end()));
    EXPECT_EQ(r.is_package, 0);
    EXPECT_TRUE(r.zero_tail);

    // A file of 64 bytes would be all trailer with no data, so it gets the same status as an empty
    // one.
    write_file(dir.file("64"), Bytes(64, 1));
    write_file(dir.file("0"), Bytes());
    EXPECT_EQ(load(dir.file("64")).status, PATCH_ERR_DATA);
    EXPECT_EQ(load(dir.file("0")).status, PATCH_ERR_DATA);
    EXPECT_EQ(load(dir.file("missing")).status, PATCH_ERR_FILE);
    EXPECT_EQ(load(dir.path()).status, PATCH_ERR_FILE);  // a directory cannot be read
}

TEST(LoadInput, APackageIsUnpacked) {
    ScratchDir dir;
    const BuiltPackage built = build_package(sample_package());
    write_file(dir.file("p"), built.bytes);
    Loaded r = load(dir.file("p"));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.is_package, 1);
    EXPECT_EQ(r.trailer, PatchRecipe::trailer_bytes(0x70));  // the file's last 64 bytes as stored
    EXPECT_TRUE(r.zero_tail);
    ASSERT_GE(r.data.size(), 198u);
    // The image returned is consistent in itself: its header states the unpacked size, and item 0
    // is no longer marked compressed.
    EXPECT_EQ(header_of(r.data).total_size, r.data.size());
    EXPECT_EQ(content_of(r.data, item_of(r.data, 0)), sample_old(3000, 1));
    EXPECT_EQ(item_of(r.data, 0).compressed, 0);

    // The flag is optional.
    uint8_t* data = nullptr;
    uint32_t len = 0;
    uint8_t trailer[TRAILER_SIZE];
    ASSERT_EQ(load_input(dir.file("p").c_str(), &data, &len, nullptr, trailer), 0);
    free(data);
}

TEST(LoadInput, APackageWithNothingCompressedIsReadPlainly) {
    ScratchDir dir;
    TestPackage p = sample_package();
    // The content is the same but stored plain. With no compressed item left, the file counts as
    // plain data: the flag is 0 and the bytes come back as stored, less the trailer.
    p.items[0] = plain_item(sample_old(3000, 1), 0, 2);
    const Bytes file = build_package(p).bytes;
    write_file(dir.file("p"), file);
    Loaded r = load(dir.file("p"));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.is_package, 0);
    EXPECT_EQ(r.data, Bytes(file.begin(), file.end() - 64));
}

TEST(LoadInput, DamagedPackages) {
    ScratchDir dir;
    TestPackage inconsistent = sample_package();
    // A size that contradicts the rest of the table gives the descriptor status, whereas the
    // flipped hash bit below leaves the sizes alone and gives the general package status.
    inconsistent.edit = [](PackageHeader&, std::vector<PackageItem>& items) { items[1].stored_size = 0; };
    TestPackage damaged = sample_package();
    damaged.edit = [](PackageHeader&, std::vector<PackageItem>& items) { items[0].hash ^= 1; };
    write_file(dir.file("inconsistent"), build_package(inconsistent).bytes);
    write_file(dir.file("damaged"), build_package(damaged).bytes);
    EXPECT_EQ(load(dir.file("inconsistent")).status, PATCH_ERR_DESCRIPTOR);
    EXPECT_EQ(load(dir.file("damaged")).status, PATCH_ERR_PACKAGE);
}

TEST(FileSize, KeepsThePosition) {
    ScratchDir dir;
    write_file(dir.file("f"), Bytes(1000, 1));
    FILE* f = fopen(dir.file("f").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // 123 is neither the start nor the end, so measuring by a seek to the end or a rewind without
    // going back would show.
    ASSERT_EQ(fseek(f, 123, SEEK_SET), 0);
    EXPECT_EQ(file_size(f), 1000);
    EXPECT_EQ(ftell(f), 123);
    fclose(f);
}

namespace {

// Checks all the room behind the data up to capacity, not just the 16 bytes that load looks at.
bool zero_from(const LoadedInput& in) {
    return std::all_of(in.data + in.length, in.data + in.capacity, [](uint8_t b) { return b == 0; });
}

}  // namespace

TEST(InputRead, TheDataComesWithTheRoomAskedFor) {
    ScratchDir dir;
    const Bytes plain = with_trailer(sample_old(5000, 4), PatchRecipe::trailer_bytes(0x11));
    const BuiltPackage package = build_package(sample_package());
    write_file(dir.file("plain"), plain);
    write_file(dir.file("pkg"), package.bytes);
    for (const char* name : {"plain", "pkg"}) {
        SCOPED_TRACE(name);
        const Loaded expected = load(dir.file(name));
        ASSERT_EQ(expected.status, 0);
        InputFile input;
        ASSERT_EQ(input_open(&input, dir.file(name).c_str()), 0);
        LoadedInput in;
        // Asks for 30000 bytes of room; for the plain file, with 5000 bytes of data, capacity must
        // then be at least 5000 + 30000 + 16 = 35016.
        ASSERT_EQ(input_read(&input, 30000, &in), 0);
        EXPECT_EQ(Bytes(in.data, in.data + in.length), expected.data);
        EXPECT_EQ(Bytes(in.trailer, in.trailer + TRAILER_SIZE), expected.trailer);
        EXPECT_EQ(in.is_package, expected.is_package);
        // Widening length to size_t first keeps the sum from wrapping in 32 bits.
        EXPECT_GE(in.capacity, size_t{in.length} + 30000 + 16);
        EXPECT_TRUE(zero_from(in));  // the plain file's trailer is cleared too
        free(in.data);

        // The same from the file's bytes in memory.
        const Bytes file = read_file(dir.file(name));
        // This result has a buffer of its own, freed separately from the one input_read gave.
        LoadedInput mem;
        ASSERT_EQ(input_split_bytes(file.data(), file.size(), 30000, &mem), 0);
        EXPECT_EQ(Bytes(mem.data, mem.data + mem.length), expected.data);
        EXPECT_EQ(Bytes(mem.trailer, mem.trailer + TRAILER_SIZE), expected.trailer);
        EXPECT_EQ(mem.is_package, expected.is_package);
        EXPECT_GE(mem.capacity, size_t{mem.length} + 30000 + 16);
        EXPECT_TRUE(zero_from(mem));
        free(mem.data);
    }
    LoadedInput none;
    EXPECT_EQ(input_split_bytes(plain.data(), 64, 0, &none), PATCH_ERR_DATA);
}

TEST(InputRead, APlainFileStaysWhereItWasReadAPackageDoesNot) {
    ScratchDir dir;
    const Bytes plain = with_trailer(sample_old(5000, 4), PatchRecipe::trailer_bytes(0x11));
    write_file(dir.file("plain"), plain);
    write_file(dir.file("pkg"), build_package(sample_package()).bytes);
    Bytes area(20000, 0);
    InputFile input;
    LoadedInput in;
    ASSERT_EQ(input_open(&input, dir.file("plain").c_str()), 0);
    // Reading at offset 100 shows that the data lands exactly at the pointer passed in, and that
    // capacity is counted from there. The data stays in area, so it must not be freed.
    ASSERT_EQ(input_read_to(&input, area.data() + 100, area.size() - 100, &in), 0);
    EXPECT_EQ(in.data, area.data() + 100);
    EXPECT_EQ(in.length, 5000u);
    EXPECT_EQ(in.capacity, area.size() - 100);
    EXPECT_EQ(Bytes(area.begin() + 100, area.begin() + 5100), sample_old(5000, 4));
    EXPECT_TRUE(zero_from(in));

    ASSERT_EQ(input_open(&input, dir.file("pkg").c_str()), 0);
    ASSERT_EQ(input_read_to(&input, area.data() + 100, area.size() - 100, &in), 0);
    EXPECT_EQ(in.is_package, 1);
    // Unpacked data cannot stay where the packed file was read, so it comes in a buffer of its
    // own, which the test frees.
    EXPECT_NE(in.data, area.data() + 100);
    EXPECT_EQ(Bytes(in.data, in.data + in.length), load(dir.file("pkg")).data);
    EXPECT_TRUE(zero_from(in));
    free(in.data);

    // Too little room: read elsewhere, as input_read does.
    ASSERT_EQ(input_open(&input, dir.file("plain").c_str()), 0);
    // The file has 5000 + 64 = 5064 bytes, so 5063 is one too few.
    ASSERT_EQ(input_read_to(&input, area.data(), 5063, &in), 0);
    EXPECT_NE(in.data, area.data());
    EXPECT_EQ(Bytes(in.data, in.data + in.length), sample_old(5000, 4));
    free(in.data);
}

TEST(InputRead, OpenRefusesBeforeAnythingIsRead) {
    ScratchDir dir;
    write_file(dir.file("64"), Bytes(64, 1));
    InputFile input;
    EXPECT_EQ(input_open(&input, dir.file("64").c_str()), PATCH_ERR_DATA);
    EXPECT_EQ(input_open(&input, dir.file("missing").c_str()), PATCH_ERR_FILE);
    write_file(dir.file("65"), Bytes(65, 1));
    ASSERT_EQ(input_open(&input, dir.file("65").c_str()), 0);
    EXPECT_EQ(input_plain_length(&input), 1u);
    // No read follows this open, so the test closes the input itself and then checks that the
    // descriptor is marked closed.
    input_close(&input);
    EXPECT_EQ(input.file.fd, -1);
}

TEST(StatusMaps, EveryLowerStatusHasItsPatchStatus) {
    struct Case {
        int32_t from, to;
    };
    for (const Case& c : {Case{FILE_READ_OK, PATCH_OK}, Case{FILE_READ_CANNOT_OPEN, PATCH_ERR_FILE},
                          Case{FILE_READ_CANNOT_READ, PATCH_ERR_FILE}, Case{FILE_READ_TOO_LARGE, PATCH_ERR_FILE},
                          Case{FILE_READ_NO_MEMORY, PATCH_ERR_MEMORY}})
        EXPECT_EQ(patch_status_of_read(c.from), c.to) << c.from;
    // An inconsistent table alone keeps a status of its own. Running out of memory while unpacking
    // becomes PATCH_ERR_PACKAGE, unlike the same failure while reading a file, which maps to
    // PATCH_ERR_MEMORY above.
    for (const Case& c : {Case{PKG_OK, PATCH_OK}, Case{PKG_INCONSISTENT, PATCH_ERR_DESCRIPTOR},
                          Case{PKG_BAD_ARGUMENT, PATCH_ERR_PACKAGE}, Case{PKG_NO_MEMORY, PATCH_ERR_PACKAGE},
                          Case{PKG_FILE_ERROR, PATCH_ERR_PACKAGE}, Case{PKG_DAMAGED, PATCH_ERR_PACKAGE}})
        EXPECT_EQ(patch_status_of_unpack(c.from), c.to) << c.from;
}
