// Block LZ writer: lays out the codes the encoder chose as the block LZ
// stream (flag words of 16 bits gathered from bit 0 up, each followed by
// the data bytes of the codes whose bits it holds), one bs_write per group
// into `out`, every byte XORed with `key` when it is not 0. Shared by the
// encoder that parses as it writes and by the one that parses ahead on
// several threads, so that both lay out the same codes the same way.
//
// block_lz_writer_finish puts the end code and the last group (written even
// without a flag bit; its bits moved down to start at bit 0). `failed` is
// set when a write cannot grow `out`; total_out counts only what reached it.
#pragma once
#include <cstdint>
#include <cstring>

#include "common/byte_stream.h"
#include "common/le.h"

struct BlockLzWriter {
    uint16_t flag_acc;
    uint8_t pending[34];  // a group never holds more than 24 data bytes
    uint8_t pending_count;
    uint8_t flag_count;
    uint8_t key;
    bool failed;
    uint32_t total_out;
    ByteStream* out;
};

inline void block_lz_writer_init(BlockLzWriter* w, ByteStream* out, uint8_t key) {
    memset(w, 0, sizeof *w);
    w->key = key;
    w->out = out;
}

// Writes the flag word and the pending bytes as one group (out of line:
// it is reached once every 16 flag bits).
void block_lz_write_group(BlockLzWriter* w, uint16_t word);

// Bits enter at the top and move down, so a word's first bit ends in bit 0.
inline void block_lz_put_bit(BlockLzWriter* w, uint32_t bit) {
    w->flag_acc = static_cast<uint16_t>((w->flag_acc >> 1) | (bit << 15));
    if (++w->flag_count == 16) block_lz_write_group(w, w->flag_acc);
}

inline void block_lz_put_byte(BlockLzWriter* w, uint8_t b) { w->pending[w->pending_count++] = b; }

inline void block_lz_put_literal(BlockLzWriter* w, uint8_t b) {
    block_lz_put_bit(w, 1);
    block_lz_put_byte(w, b);
}

// `count` literals at once: what as many block_lz_put_literal calls put.
inline void block_lz_put_literals(BlockLzWriter* w, const uint8_t* bytes, uint32_t count) {
    while (count > 0) {
        const uint32_t room = 16u - w->flag_count;  // bits until the word is full
        const uint32_t k = count < room ? count : room;
        w->flag_acc = static_cast<uint16_t>((static_cast<uint32_t>(w->flag_acc) >> k) | (((1u << k) - 1) << (16 - k)));
        if (k < room) {
            memcpy(w->pending + w->pending_count, bytes, k);
            w->pending_count = static_cast<uint8_t>(w->pending_count + k);
            w->flag_count = static_cast<uint8_t>(w->flag_count + k);
        } else {
            // The last literal's bit fills the word: its byte goes behind it.
            memcpy(w->pending + w->pending_count, bytes, k - 1);
            w->pending_count = static_cast<uint8_t>(w->pending_count + k - 1);
            block_lz_write_group(w, w->flag_acc);
            w->pending[w->pending_count++] = bytes[k - 1];
        }
        bytes += k;
        count -= k;
    }
}

// A match of `length` bytes (2..256) `distance` (1..8192) back: short for
// distance <= 255 and length <= 5, long otherwise.
inline void block_lz_put_match(BlockLzWriter* w, uint32_t length, uint32_t distance) {
    uint32_t m = 65536 - distance;  // 16-bit two's complement of -distance
    if (length <= 5 && distance <= 255) {
        block_lz_put_bit(w, 0);
        block_lz_put_bit(w, 0);
        block_lz_put_bit(w, ((length - 2) >> 1) & 1);
        block_lz_put_bit(w, (length - 2) & 1);
        block_lz_put_byte(w, static_cast<uint8_t>(m));
    } else if (length <= 9) {
        block_lz_put_bit(w, 0);
        block_lz_put_bit(w, 1);
        block_lz_put_byte(w, static_cast<uint8_t>(m));
        block_lz_put_byte(w, static_cast<uint8_t>(((m >> 5) & 0xF8) | (length - 2)));
    } else {
        block_lz_put_bit(w, 0);
        block_lz_put_bit(w, 1);
        block_lz_put_byte(w, static_cast<uint8_t>(m));
        block_lz_put_byte(w, static_cast<uint8_t>((m >> 5) & 0xF8));
        block_lz_put_byte(w, static_cast<uint8_t>(length - 1));
    }
}

inline void block_lz_writer_finish(BlockLzWriter* w) {
    block_lz_put_bit(w, 0);
    block_lz_put_bit(w, 1);
    block_lz_put_byte(w, 0xFF);
    block_lz_put_byte(w, 0x00);
    block_lz_put_byte(w, 0x00);
    if (!w->failed) block_lz_write_group(w, static_cast<uint16_t>(w->flag_acc >> (16 - w->flag_count)));
}
