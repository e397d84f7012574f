// The package rebuilder: reads an unpacked package image and writes a new
// packed package in which the items of each category 0..2 and subtype
// 0..7 are merged into one (rebuild_collect.h), the private names of the
// COFF objects are stripped, and the text comes last.
//
// The new file has the standard layout: the image's first 198 bytes as
// header, with the rebuild marks 3, 0, 0, 3, 8; the item table at 198;
// then one block-LZ-compressed, XORed item per merged table that has a
// record total and holds bytes, in category-then-subtype order; then the
// text item (category 256, subtype 0), always when text was collected,
// even if its record total is 0, since the records point into it. Its
// total_size counts the 64 trailer bytes that callers append behind it,
// and the header is sealed. A table whose record total is non-zero but
// which received no bytes has no content to write and gets no item.
//
// Statuses (package_status.h): 1 for a null image or path or a zero
// length; 2 when the image is shorter than the header, lacks the magic at
// offset 128 (the short layout is not taken here), or collects nothing
// (package_collect: no text item, no category-0 record, a failed
// collection); 3 when memory runs out, the encoder fails or the file would
// reach 4 GiB; 4 when the file cannot be written. On any status but 0 no
// file is created and an existing file at the path is left as it was: the
// file is written beside it and renamed over it only once complete.
//
// The image is only read. The rebuild tables belong to the call (fresh at
// its start, released at its end on every path), so rebuilds may run on
// several threads at once.
#pragma once
#include <cstdint>

#include "common/byte_stream.h"

int32_t package_rebuild(const uint8_t* image, uint32_t length, const char* path);

// The same rebuild into memory: `out` (passed empty) holds the whole new
// file on 0, and nothing on any other status. Never returns 4.
int32_t package_rebuild_to_stream(const uint8_t* image, uint32_t length, ByteStream* out);
