// Block LZ coding of several inputs on several threads, the large ones cut
// into pieces that are parsed at the same time: every stream is byte for
// byte the one block_lz_compress writes for the input (key 0), whatever
// the number of threads and the size of the pieces.
//
// The encoder's parse is greedy and the code at a position depends only on
// the input and that position (package/block_lz_parse.h). Each piece is
// parsed from its own first byte on (the 8192 bytes before it in view) a
// little past its end; the stream is then laid out in order, following the
// parse of a piece as long as it runs and moving on to the next piece's at
// the first position where both have a code: from there on they are the
// same codes. Where the two parses never meet (a run of full-length
// matches across the whole piece), the emitting thread parses that stretch
// itself, so the worst case is the work of one thread.
//
// block_lz_compress_jobs codes every job on `threads` threads (the calling
// one included; fewer when threads cannot be started, one for 0 or 1) and
// returns when all are done. Inputs longer than `piece_bytes` are cut into
// pieces of that size (at least 256; 0 cuts nothing). Each job's `out` is set up here; on
// return it holds the stream and `written` its length, or `written` is 0
// when memory ran out (`out` is then to be released and not used). The
// caller releases every `out` with bs_free. All state lives in the call.
#pragma once
#include <cstdint>

#include "common/byte_stream.h"

struct BlockLzJob {
    const uint8_t* data;  // the input, only read
    uint32_t size;
    ByteStream out;
    uint32_t written;
    uint32_t parsed_again;  // bytes the emitting thread parsed where two pieces' parses did not meet
};

void block_lz_compress_jobs(BlockLzJob* jobs, uint32_t count, uint32_t threads, uint32_t piece_bytes);
