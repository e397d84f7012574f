// Test-side models of the block LZ layout, independent of the product's
// coder: a writer that lays out any codes (those the encoder never writes
// included) and a reader that lists the codes of a stream with the output
// position each one starts at.
#pragma once
#include <cstdint>
#include <vector>

#include "tests/support/files.h"

// Lays out codes: each code's flag bits first, then its data bytes; a full
// word goes out with the bytes gathered behind it.
class StreamModel {
public:
    StreamModel& literal(uint8_t b) { return code({1}, {b}); }
    // Short match: bits 0 0 h l, byte B (distance 256 - B).
    StreamModel& short_match(uint32_t length, uint8_t b) {
        uint32_t v = length - 2;
        return code({0, 0, (v >> 1) & 1, v & 1}, {b});
    }
    // Long form with the raw data bytes (B1 & 7 != 0: two bytes, else three).
    StreamModel& long_form(std::vector<uint8_t> bytes) { return code({0, 1}, bytes); }
    StreamModel& match(uint32_t length, uint32_t distance) {
        uint32_t m = 65536 - distance;
        if (length <= 9) return long_form({uint8_t(m), uint8_t(((m >> 5) & 0xF8) | (length - 2))});
        return long_form({uint8_t(m), uint8_t((m >> 5) & 0xF8), uint8_t(length - 1)});
    }
    StreamModel& filler() { return long_form({0xFF, 0x00, 0x01}); }
    StreamModel& end() { return long_form({0xFF, 0x00, 0x00}); }
    Bytes finish() {
        Bytes out = stream_;
        out.push_back(uint8_t(word_));
        out.push_back(uint8_t(word_ >> 8));
        out.insert(out.end(), pending_.begin(), pending_.end());
        return out;
    }

private:
    StreamModel& code(std::vector<uint32_t> bits, std::vector<uint8_t> bytes) {
        for (uint32_t b : bits) {
            word_ |= b << count_;
            if (++count_ == 16) {
                stream_.push_back(uint8_t(word_));
                stream_.push_back(uint8_t(word_ >> 8));
                stream_.insert(stream_.end(), pending_.begin(), pending_.end());
                pending_.clear();
                word_ = 0;
                count_ = 0;
            }
        }
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    Bytes stream_;
    Bytes pending_;
    uint32_t word_ = 0;
    uint32_t count_ = 0;
};

struct Code {
    uint32_t position;  // output position where the code starts
    uint32_t length;    // 1 for a literal
    uint32_t distance;  // 0 for a literal
    bool is_short;
};

// The codes of a well-formed stream up to its end code (fillers skipped).
inline std::vector<Code> parse_codes(const Bytes& s) {
    std::vector<Code> codes;
    size_t in = 2;
    uint32_t word = s[0] | (s[1] << 8);
    uint32_t left = 16;
    uint32_t pos = 0;
    auto bit = [&]() {
        uint32_t b = word & 1;
        if (--left == 0) {
            word = s[in] | (s[in + 1] << 8);
            in += 2;
            left = 16;
        } else {
            word >>= 1;
        }
        return b;
    };
    for (;;) {
        if (bit()) {
            codes.push_back({pos, 1, 0, false});
            ++in;
            ++pos;
            continue;
        }
        if (!bit()) {
            uint32_t h = bit(), l = bit();
            uint32_t length = 2 + 2 * h + l;
            codes.push_back({pos, length, 256u - s[in++], true});
            pos += length;
            continue;
        }
        uint32_t b0 = s[in++], b1 = s[in++];
        uint32_t distance = 8192 - ((b1 >> 3) * 256 + b0);
        uint32_t length = (b1 & 7) + 2;
        if ((b1 & 7) == 0) {
            uint32_t b2 = s[in++];
            if (b2 == 0) return codes;
            if (b2 == 1) continue;
            length = b2 + 1;
        }
        codes.push_back({pos, length, distance, false});
        pos += length;
    }
}

// The code that starts at output position `pos` (length 0 when none does).
inline Code code_at(const std::vector<Code>& codes, uint32_t pos) {
    for (const Code& c : codes)
        if (c.position == pos) return c;
    return {pos, 0, 0, false};
}
