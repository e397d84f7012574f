/*
 * Keeps a byte buffer and its cursor together, with bs_resize as the one place that reallocates.
 * Writes go through it when they run past the end, while reads and seeks stay within the current
 * size. A stream must be zeroed, initialised or attached before other calls, because resizing and
 * freeing act on whatever pointer it holds.
 */
#include "common/byte_stream.h"

#include <cstdlib>
#include <cstring>

void bs_init(ByteStream* s) {
    s->data = nullptr;
    s->size = 0;
    s->position = 0;
    s->capacity = 0;
}

void bs_attach(ByteStream* s, uint8_t* buffer, uint32_t len) {
    s->data = buffer;
    s->size = len;
    s->capacity = len;
    s->position = 0;
}

uint8_t* bs_detach(ByteStream* s) {
    uint8_t* data = s->data;
    bs_init(s);
    return data;
}

void bs_free(ByteStream* s) {
    free(s->data);
    bs_init(s);
}

// Size 0 releases the buffer, so data becomes null and the cursor returns to 0. Bytes gained by
// growing are not cleared.
uint32_t bs_resize(ByteStream* s, uint32_t n) {
    if (n == 0) {
        bs_free(s);
        return 0;
    }
    if (n == s->size) return n;
    bool grows = n > s->capacity;
    // With capacity 8192, shrinking to 4096 reallocates, while 4097 would free only 4095 bytes and
    // keeps the block.
    bool gives_back = n < s->capacity && s->capacity - n > 4095;
    if (grows || gives_back) {
        // Subtracting 1 first keeps exact multiples in place: 4096 stays 4096, and 4097 becomes
        // 8192.
        uint64_t capacity = ((static_cast<uint64_t>(n) - 1) & ~uint64_t{0xFFF}) + 4096;
        if (capacity > UINT32_MAX) return s->size;
        auto* data = static_cast<uint8_t*>(realloc(s->data, capacity));
        if (data == nullptr) return s->size;
        s->data = data;
        s->capacity = static_cast<uint32_t>(capacity);
    }
    s->size = n;
    if (s->position > n) s->position = n;
    return n;
}

uint32_t bs_write(ByteStream* s, const void* src, uint32_t len) {
    if (len == 0) return 0;
    uint64_t end = static_cast<uint64_t>(s->position) + len;
    if (end > s->size) {
        if (end > UINT32_MAX) return 0;
        // A failed resize returns the old size, which is below end here, so the mismatch reveals
        // it.
        if (bs_resize(s, static_cast<uint32_t>(end)) != end) return 0;
    }
    // The source must lie outside this stream's buffer, which the resize may have moved.
    memcpy(s->data + s->position, src, len);
    s->position += len;
    return len;
}

uint32_t bs_read(ByteStream* s, void* dst, uint32_t len) {
    // Cannot wrap, because position never exceeds size.
    uint32_t left = s->size - s->position;
    if (left == 0 || len == 0) return 0;
    uint32_t k = len < left ? len : left;
    memcpy(dst, s->data + s->position, k);
    s->position += k;
    return k;
}

uint32_t bs_seek(ByteStream* s, int32_t offset, int32_t origin) {
    // Sums are taken as signed 32-bit values; the wrap is done on unsigned
    // operands so that it is defined.
    auto signed_sum = [](uint32_t base, int32_t off) {
        return static_cast<int32_t>(base + static_cast<uint32_t>(off));
    };
    switch (origin) {
        case 0:
            s->position = offset < 0 ? 0 : static_cast<uint32_t>(offset);
            break;
        case 1:
        case 2: {
            int32_t t = signed_sum(origin == 1 ? s->position : s->size, offset);
            if (t <= 0) {
                s->position = 0;
                return 0;
            }
            s->position = static_cast<uint32_t>(t);
            break;
        }
        default:
            break;
    }
    // Seeking past the end never grows the stream: at position 4 of 10, moving by 20 stops at 10.
    if (s->position > s->size) s->position = s->size;
    return s->position;
}

uint32_t bs_size(const ByteStream* s) { return s->size; }

uint32_t bs_tell(const ByteStream* s) { return s->position; }

void bs_rewind(ByteStream* s) { s->position = 0; }
