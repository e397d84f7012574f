// BitWriter: packs control bits into words (8, 16 or 32 bits) that are
// interleaved with whole bytes in one output area, as the delta stream
// lays them out.
//
// A word takes its place at the current end of the output when its first
// bit is put; bytes put while it is open follow its slot. Bits enter the
// accumulator at the bottom, so the first bit of a word ends up highest. A
// full word is stored (least significant byte first) only when the next
// bit arrives or at bits_flush; until then its slot keeps what the output
// area held. The writer never checks the end of the output area: its
// caller provides enough room.
#pragma once
#include <cstdint>

struct BitWriter {
    uint32_t bit_acc;     // bits of the open word so far, the first one highest
    uint32_t bit_count;   // bits in the open word (0: none open)
    uint32_t byte_order;  // always 0: little-endian words
    uint32_t word_bits;   // 8, 16 or 32
    uint32_t word_bytes;  // word_bits / 8
    uint8_t* word_slot;   // where the open word will be stored; null when none is open
    uint8_t* out_pos;     // the next free output byte
};

// byte_order: -1 keeps it, 0 sets little-endian, anything else returns -1.
// width: -1 keeps it, 8/16/32 sets it, anything else returns -1. On
// success the accumulator, count, slot and out_pos are cleared and 0 is
// returned; the caller then points out_pos at its output area.
int32_t bits_configure(BitWriter* w, int32_t byte_order, int32_t width);

// Puts one control bit (0 or 1).
void bits_put(BitWriter* w, uint32_t bit);

// Puts one whole byte at the end of the output, behind any open word's slot.
void bits_put_byte(BitWriter* w, uint8_t byte);

// Completes an open word with `filler` bits and stores it; afterwards no
// word is open. Writes nothing when no word is open.
void bits_flush(BitWriter* w, uint32_t filler);
