// Reference block LZ encoder for differential tests: the encoder's
// algorithm step by step (single-byte chains walked without limit, the
// 17664-byte buffer sliding by 8192), with none of the product's shortcuts.
// It reads a whole input vector and returns the plain stream (key 0).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Encodes greedily: each step takes the longest match of up to 256 bytes at a distance of up to
// 8192, or a literal when no match pays. Flag bits gather in word and data bytes in pending; group
// writes both once sixteen bits are in, so a code whose bits straddle two words has its bytes
// behind the second. head and chain link positions holding the same byte value, and must shift
// together with buf, fill and i.
inline std::vector<uint8_t> block_lz_reference(const std::vector<uint8_t>& input) {
    std::vector<uint8_t> stream;
    uint32_t word = 0;
    uint32_t count = 0;
    std::vector<uint8_t> pending;
    auto group = [&](uint32_t w) {
        stream.push_back(uint8_t(w));
        stream.push_back(uint8_t(w >> 8));
        stream.insert(stream.end(), pending.begin(), pending.end());
        pending.clear();
        count = 0;
    };
    auto bit = [&](uint32_t b) {
        // Bits enter at the top, so after sixteen shifts the first one is lowest and the previous
        // word's bits are gone.
        word = ((word >> 1) | (b << 15)) & 0xFFFF;
        if (++count == 16) group(word);
    };

    std::vector<uint8_t> buf(17664);
    std::vector<int32_t> head(256, -1);
    std::vector<int32_t> chain(17664, -1);
    size_t total_in = 0;
    auto refill = [&](int32_t at, int32_t room) {
        int32_t got = 0;
        while (got < room && total_in < input.size()) buf[at + got++] = input[total_in++];
        return got;
    };
    int32_t fill = refill(0, 17664);
    auto enter = [&](int32_t p) {
        chain[p] = head[buf[p]];
        head[buf[p]] = p;
    };
    if (fill > 0) {
        enter(0);
        bit(1);
        pending.push_back(buf[0]);
        for (int32_t i = 1; i < fill; ++i) {
            enter(i);
            int32_t max_len = fill - i < 256 ? fill - i : 256;
            int32_t low = i > 8192 ? i - 8192 : 0;
            int32_t best_len = 0, best_dist = 0;
            // i is already entered, so chain[i] is the nearest earlier position with the same
            // byte; the -1 at a chain's end is below low.
            for (int32_t c = chain[i]; c >= low; c = chain[c]) {
                // A candidate that differs at best_len cannot be longer.
                if (buf[c + best_len] != buf[i + best_len]) continue;
                int32_t len = 1;
                while (len < max_len && buf[i + len] == buf[c + len]) ++len;
                // Strictly longer, so the nearest of equally long matches wins.
                if (len > best_len) {
                    best_len = len;
                    best_dist = i - c;
                    if (len >= max_len) break;
                }
            }
            uint32_t m = 65536 - uint32_t(best_dist);
            uint32_t l = uint32_t(best_len);
            if (best_len < 2 || (best_len == 2 && best_dist > 255)) {
                bit(1);
                pending.push_back(buf[i]);
                best_len = 1;
            } else if (best_len <= 5 && best_dist <= 255) {
                bit(0), bit(0), bit(((l - 2) >> 1) & 1), bit((l - 2) & 1);
                pending.push_back(uint8_t(m));
            } else if (best_len <= 9) {
                bit(0), bit(1);
                pending.push_back(uint8_t(m));
                // Distance 300, length 7: m is 0xFED4, giving the bytes D4 F5.
                pending.push_back(uint8_t(((m >> 5) & 0xF8) | (l - 2)));
            } else {
                bit(0), bit(1);
                pending.push_back(uint8_t(m));
                // Zero low bits announce a third byte, here 9 to 255, clear of the 0 that marks
                // the end.
                pending.push_back(uint8_t((m >> 5) & 0xF8));
                pending.push_back(uint8_t(l - 1));
            }
            for (int32_t k = i + 1; k < i + best_len; ++k) enter(k);
            i += best_len - 1;
            // The next position keeps its full 8192 bytes of history after the slide.
            if (i > 16384) {
                for (int32_t& v : head) v = v >= 8192 ? v - 8192 : -1;
                for (int32_t j = 8192; j < fill; ++j) {
                    buf[j - 8192] = buf[j];
                    chain[j - 8192] = chain[j] >= 8192 ? chain[j] - 8192 : -1;
                }
                fill -= 8192;
                i -= 8192;
                fill += refill(fill, 17664 - fill);
            }
        }
    }
    bit(0), bit(1);
    pending.insert(pending.end(), {0xFF, 0x00, 0x00});
    // Moves a partial word's bits down to bit 0; empty input gives 02 00 FF 00 00.
    group(count == 0 ? 0 : word >> (16 - count));
    return stream;
}
