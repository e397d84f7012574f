/*
 * Feeds each code of the greedy parse straight to the group writer, so no list of codes is held in
 * between.
 */
#include "package/block_lz_encoder.h"

#include "package/block_lz_parse.h"
#include "package/block_lz_writer.h"

uint32_t block_lz_compress(ByteStream* in, ByteStream* out, uint32_t in_len, uint8_t key) {
    BlockLzWriter w;
    block_lz_writer_init(&w, out, key);
    BlockLzParser parser;
    if (!block_lz_parser_open(&parser, in, in_len, 0, 0)) return 0;
    // The first byte is always a literal: nothing lies before it.
    block_lz_parse(&parser, UINT32_MAX, [&w](const BlockLzCode& code) {
        if (code.length == 1) block_lz_put_literal(&w, code.literal);
        else block_lz_put_match(&w, code.length, code.distance);
        return !w.failed;
    });
    block_lz_parser_close(&parser);
    // Finishing writes the end code and may itself fail, so the flag is tested again before the
    // length is returned.
    if (!w.failed) block_lz_writer_finish(&w);
    return w.failed ? 0 : w.total_out;
}
