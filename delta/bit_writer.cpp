/*
 * Builds words in bit_acc while word_slot remembers the gap left for them in the output, so bits
 * and whole bytes can interleave. A full word waits in bit_acc for the next bit, so a stream that
 * ends without bits_flush lacks its last word.
 */
#include "delta/bit_writer.h"

namespace {

void store_word(BitWriter* w) {
    for (uint32_t i = 0; i < w->word_bytes; ++i) {
        w->word_slot[i] = static_cast<uint8_t>(w->bit_acc >> (8 * i));
    }
}

void open_word(BitWriter* w) {
    w->word_slot = w->out_pos;
    w->out_pos += w->word_bytes;
}

}  // namespace

int32_t bits_configure(BitWriter* w, int32_t byte_order, int32_t width) {
    if (byte_order == 0) {
        w->byte_order = 0;
    } else if (byte_order != -1) {
        return -1;
    }
    if (width == 8 || width == 16 || width == 32) {
        w->word_bits = static_cast<uint32_t>(width);
        w->word_bytes = static_cast<uint32_t>(width) / 8;
    } else if (width != -1) {
        return -1;
    }
    w->bit_acc = 0;
    w->bit_count = 0;
    w->word_slot = nullptr;
    w->out_pos = nullptr;
    return 0;
}

void bits_put(BitWriter* w, uint32_t bit) {
    if (w->bit_count < w->word_bits) {
        if (w->bit_count == 0) open_word(w);
        w->bit_acc = 2 * w->bit_acc + bit;
        ++w->bit_count;
    } else {
        // Stored first, because open_word overwrites word_slot and the finished word would lose
        // its place.
        store_word(w);
        open_word(w);
        w->bit_acc = bit;
        w->bit_count = 1;
    }
}

void bits_put_byte(BitWriter* w, uint8_t byte) {
    *w->out_pos++ = byte;
}

void bits_flush(BitWriter* w, uint32_t filler) {
    // With 8-bit words, the bits 1, 0, 1 and filler 0 give 0xA0.
    if (w->word_slot != nullptr && w->bit_count > 0) {
        while (w->bit_count < w->word_bits) bits_put(w, filler);
        store_word(w);
        w->bit_count = 0;
    }
    w->word_slot = nullptr;
}
