// ByteStream: a growable in-memory byte buffer with one read/write cursor.
//
// Invariant after every operation: position <= size <= capacity. A record
// of all zeros is a valid empty stream. Capacity grows and shrinks in
// steps of 4096 bytes: growth rounds up to the next multiple of 4096, and a
// shrink reallocates only when 4096 or more bytes would be given back.
// Sizes are 32-bit: a resize or write whose end or rounded capacity would
// pass 0xFFFFFFFF fails like a failed reallocation. A failed reallocation
// leaves the stream exactly as it was; it shows only in the returned count.
// The buffer comes from the C allocator; bs_detach hands it to the caller,
// who releases it with free().
#pragma once
#include <cstdint>

struct ByteStream {
    uint8_t* data;
    uint32_t size;
    uint32_t position;
    uint32_t capacity;
};

void bs_init(ByteStream* s);
// Takes over `buffer` (len bytes) without copying; the earlier buffer, if
// any, is not released.
void bs_attach(ByteStream* s, uint8_t* buffer, uint32_t len);
uint8_t* bs_detach(ByteStream* s);
void bs_free(ByteStream* s);
// Returns the size in force afterwards: n, or the old size on failure.
uint32_t bs_resize(ByteStream* s, uint32_t n);
// Writes at the cursor, growing as needed. Returns len, or 0 when nothing
// was written.
uint32_t bs_write(ByteStream* s, const void* src, uint32_t len);
// Copies at most what is left behind the cursor; returns the count.
uint32_t bs_read(ByteStream* s, void* dst, uint32_t len);
// origin 0: start, 1: current position, 2: end. Clamped to 0..size.
uint32_t bs_seek(ByteStream* s, int32_t offset, int32_t origin);
uint32_t bs_size(const ByteStream* s);
uint32_t bs_tell(const ByteStream* s);
void bs_rewind(ByteStream* s);
