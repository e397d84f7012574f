// Unpacking and packing whole packages, and the entry points the patch
// tool uses around them. Statuses are those of package/package_status.h.
//
// package_transcode reads a package (standard or short layout) from
// `input` and builds a fresh image in the standard layout in `output`: the
// header, the item table at 198, then the stored bytes of the non-empty
// items one after another in table order. Mode 0 unpacks (every compressed
// item is decoded; the package must have a compressed item, else 2); mode 1
// packs (every non-empty item is block-LZ-compressed and XORed with its byte
// index; a non-empty item already compressed gives 2). An empty item (both
// sizes 0) goes out exactly as read, its offset, hash and compressed flag
// included; its flag is ignored by the pack-mode test, since it holds no
// bytes. total_size is the image length, plus 64 for the trailer in pack
// mode. Checks, in this order: fewer than 198 bytes or no magic (2); every
// descriptor within the input (5); the mode test (2); then item by item:
// exactly one size 0 (20), stored bytes within the input (5), their hash
// (5), a compressed item decoding to exactly unpacked_size bytes (5), and in
// pack mode stored_size == unpacked_size (5).
//
// Hostile input: every offset + size is computed in 64 bits, nothing is read
// outside the input and no allocation size wraps. Descriptors may share
// stored bytes; the budget of package/item_spans.h bounds the output to
// what the input's own bytes can decode to (5 beyond it, checked before an
// item's bytes are hashed and again before they are decoded or
// compressed), and each distinct span is hashed once and each distinct
// content decoded or compressed once, later descriptors copying its output
// (the same bytes converting them again would give). An image that would
// reach 4 GiB ends in 3, as does any failed allocation. A mode other than 0
// packs. `input` is taken by value and only read; `output` must be passed
// empty and is set up here. On failure `output` holds a partial image that
// the caller releases with bs_free and does not use. All state lives in
// the call: transcodings of different streams may run on several threads at
// once.
//
// package_load and package_release: package/package_registry.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/byte_stream.h"
#include "package/package_registry.h"

int32_t package_transcode(ByteStream input, ByteStream* output, int32_t mode);

// Unpacks the package held in file[0, length) (only read): on 0, *image is
// a new buffer (the caller's, free()) holding the unpacked image,
// *image_len its length, and `room` zero bytes behind it. Statuses those of
// package_transcode in unpack mode (2: not a package, or nothing to unpack),
// 1 for a null argument, 3 also when the room cannot be added; on failure
// nothing is handed out.
int32_t package_unpack(const uint8_t* file, uint32_t length, size_t room, uint8_t** image,
                       uint32_t* image_len);

// Packs the image in data[0, length) (only read) into *out, which the caller
// passes empty and releases with bs_free. 1 for a null argument or length 0,
// else the status of package_transcode in pack mode; on failure *out is
// empty.
int32_t package_pack(const uint8_t* data, uint32_t length, ByteStream* out);

// package_pack, then writes the packed image to `path` the safe way
// (common/safe_file.h): 4 when it cannot be written in full, a failed close
// included, and then the file at `path` is left as it was. 1 for a null
// argument or length 0 (no file is touched); a packing failure is returned
// unchanged and no file is touched either.
int32_t package_write_packed(const uint8_t* data, uint32_t length, const char* path);

// Writes a finished package held in `image` to `path` the safe way and
// releases the stream: 0, or 4 (the file at `path` is then left as it was).
int32_t package_write_stream(ByteStream* image, const char* path);
