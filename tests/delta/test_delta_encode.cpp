#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "delta/delta_decode.h"
#include "delta/delta_encode.h"
#include "tests/support/fail_alloc.h"
#include "tests/support/files.h"

namespace {

struct Call {
    uint32_t read, written;
    int32_t kind;
    bool operator==(const Call& o) const { return read == o.read && written == o.written && kind == o.kind; }
};

std::ostream& operator<<(std::ostream& os, const Call& c) {
    return os << "(" << c.read << ", " << c.written << ", " << c.kind << ")";
}

void record(uint32_t read, uint32_t written, int32_t kind, void* user) {
    static_cast<std::vector<Call>*>(user)->push_back({read, written, kind});
}

struct Encoded {
    int32_t status = 0;
    Bytes stream;
    uint32_t start_offset = 0xDEADBEEF;
    std::vector<Call> calls;
};

Encoded encode(const Bytes& in, uint32_t prefix_len = 0) {
    Encoded r;
    r.stream.assign(delta_max_encoded_len(static_cast<uint32_t>(in.size())) + 16, 0);
    ProgressHandler progress{record, &r.calls};
    uint32_t out_len = 0xFFFFFFFF;
    r.status = delta_encode(in.data(), static_cast<uint32_t>(in.size()), r.stream.data(), &out_len, prefix_len,
                            &r.start_offset, &progress);
    r.stream.resize(r.status == 0 ? out_len : 0);
    return r;
}

Bytes repeat(const std::string& s, size_t times) {
    std::string r;
    for (size_t i = 0; i < times; ++i) r += s;
    return bytes_of(r);
}

}  // namespace

TEST(DeltaEncode, ExactStreams) {
    const struct {
        const char* name;
        Bytes in;
        Bytes stream;
    } table[] = {
        {"empty", {}, {0x09, 0x24, 0x92, 0x49, 0x2A, 0xFF}},
        {"a", bytes_of("a"), {0x84, 0x61, 0x92, 0x49, 0x24, 0x95, 0xFF}},
        {"aaaa", bytes_of("aaaa"), {0x98, 0x61, 0x24, 0x92, 0x49, 0x24, 0xA8, 0xFF}},
        {"abc x4", repeat("abc", 4), {0xED, 0x61, 0x62, 0x63, 0x05, 0x21, 0x24, 0x92, 0x49, 0x25, 0x40, 0xFF}},
        {"5000 zeros", Bytes(5000, 0), {0x90, 0x00, 0x2A, 0x00, 0x84, 0x24, 0x92, 0x49, 0x24, 0xA8, 0xFF}},
    };
    for (const auto& row : table) {
        const Encoded r = encode(row.in);
        EXPECT_EQ(r.status, 0) << row.name;
        EXPECT_EQ(r.stream, row.stream) << row.name;
        EXPECT_EQ(r.start_offset, 0xDEADBEEFu) << row.name;  // no prefix: not written
    }
}

TEST(DeltaEncode, ProgressCalls) {
    EXPECT_EQ(encode({}).calls, (std::vector<Call>{{0, 0, -1}, {0, 6, 4}}));
    EXPECT_EQ(encode(Bytes(5000, 0)).calls, (std::vector<Call>{{0, 0, -1}, {1, 0, 3}, {5000, 0, 3}, {5000, 11, 4}}));
}
