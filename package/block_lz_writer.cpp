#include "package/block_lz_writer.h"

void block_lz_write_group(BlockLzWriter* w, uint16_t word) {
    uint8_t group[2 + sizeof w->pending];
    uint32_t len = 2u + w->pending_count;
    put_le16(group, word);
    memcpy(group + 2, w->pending, w->pending_count);
    if (w->key != 0)
        for (uint32_t k = 0; k < len; ++k) group[k] ^= w->key;
    if (bs_write(w->out, group, len) != len) w->failed = true;
    else w->total_out += len;
    w->pending_count = 0;
    w->flag_count = 0;
}

