#include "package/block_lz_parse.h"

#include <cstdlib>
#include <cstring>

namespace {

inline int16_t rebase(int16_t v) { return v >= kBlockLzWindow ? static_cast<int16_t>(v - kBlockLzWindow) : -1; }

// Moves the buffer down by the window, remaps the chains (positions that
// fall out become -1) and refills the buffer behind what is left.
}  // namespace

void block_lz_slide(BlockLzParser* t) {
    // Locals, so that the stores below need not be taken for stores into *t.
    int16_t* const head = t->head;
    int16_t* const head3 = t->head3;
    int16_t* const chain = t->chain;
    int16_t* const chain3 = t->chain3;
    int32_t fill = t->fill;
    for (int32_t v = 0; v < 256; ++v) head[v] = rebase(head[v]);
    for (int32_t v = 0; v < t->hash3_size; ++v) head3[v] = rebase(head3[v]);
    memmove(t->buffer, t->buffer + kBlockLzWindow, static_cast<size_t>(fill - kBlockLzWindow));
    for (int32_t j = kBlockLzWindow; j < fill; ++j) chain[j - kBlockLzWindow] = rebase(chain[j]);
    for (int32_t j = kBlockLzWindow; j < fill; ++j) chain3[j - kBlockLzWindow] = rebase(chain3[j]);
    fill -= kBlockLzWindow;
    t->i -= kBlockLzWindow;
    t->base += kBlockLzWindow;
    uint32_t room = static_cast<uint32_t>(t->size - fill);
    uint32_t left = t->in_len - t->total_in;
    uint32_t got = bs_read(t->in, t->buffer + fill, room < left ? room : left);
    t->fill = fill + static_cast<int32_t>(got);
    t->total_in += got;
}

bool block_lz_parser_open(BlockLzParser* p, ByteStream* in, uint32_t in_len, uint32_t origin, uint32_t skip) {
    // One zero-filled block for all tables: a slide reads chain entries of
    // positions not yet entered (their values never matter).
    // The buffer never holds more than the input (it slides only when full).
    const int32_t size = in_len < static_cast<uint32_t>(kBlockLzBufferSize) ? static_cast<int32_t>(in_len) : kBlockLzBufferSize;
    int32_t bits = kBlockLzHash3MinBits;
    while (bits < kBlockLzHash3Bits && (int32_t{1} << bits) < size) ++bits;
    p->size = size;
    p->hash3_size = int32_t{1} << bits;
    p->hash3_shift = static_cast<uint32_t>(32 - bits);
    // Chain entries of the buffer size, rounded up to keep the tables aligned.
    const size_t entries = (static_cast<size_t>(size) + 7) & ~size_t{7};
    size_t table_bytes = entries + sizeof(int16_t) * (256 + entries + static_cast<size_t>(p->hash3_size) + entries);
    p->block = static_cast<uint8_t*>(calloc(table_bytes, 1));
    if (p->block == nullptr) return false;
    p->buffer = p->block;
    p->head = reinterpret_cast<int16_t*>(p->block + entries);
    p->chain = p->head + 256;
    p->head3 = p->chain + entries;
    p->chain3 = p->head3 + p->hash3_size;
    p->in = in;
    p->in_len = in_len;
    uint32_t first = static_cast<uint32_t>(size);
    p->fill = static_cast<int32_t>(bs_read(in, p->buffer, first));
    p->total_in = static_cast<uint32_t>(p->fill);
    p->base = origin;
    for (int32_t v = 0; v < 256; ++v) p->head[v] = -1;
    for (int32_t v = 0; v < p->hash3_size; ++v) p->head3[v] = -1;
    int32_t entered = static_cast<int32_t>(skip < static_cast<uint32_t>(kBlockLzWindow) ? skip : kBlockLzWindow);
    if (entered > p->fill) entered = p->fill;
    for (int32_t k = 0; k < entered; ++k) block_lz_enter(p, k, p->fill);
    p->i = entered;
    return true;
}

void block_lz_parser_close(BlockLzParser* p) {
    free(p->block);
    p->block = nullptr;
}
