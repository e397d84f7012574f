#include "delta/delta_encode.h"

#include "delta/bit_writer.h"
#include "delta/delta_format.h"
#include "delta/match_finder.h"
#include "delta/stream_codes.h"

namespace {

// The state of one encoding.
struct DeltaEncoder {
    BitWriter writer;
    MatchFinder finder;
    uint32_t cur_len;             // the match found at the current position (< 2: none)
    uint32_t cur_off;
    uint32_t remaining;           // bytes from the current position on; 0 at the end
    const uint8_t* cur_input;     // the current position in the input
    uint32_t last_off;            // the decoder's last offset
    uint32_t bytes_read;          // positions consumed so far
    uint32_t bytes_written;       // output length, refreshed once per item
    uint64_t report_mark;         // the next progress threshold
    const ProgressHandler* progress;  // null when absent
    const uint8_t* out;
};

void report(const DeltaEncoder* e, uint32_t read, uint32_t written, int32_t kind) {
    if (e->progress != nullptr) e->progress->callback(read, written, kind, e->progress->user);
}

uint32_t written_so_far(const DeltaEncoder* e) {
    return static_cast<uint32_t>(e->writer.out_pos - e->out);
}

// Moves the match finder on (entering the rest of an accepted match without
// a search when skip > 0) and searches at the new position.
void find_next(DeltaEncoder* e, uint32_t this_len, uint32_t skip) {
    MatchFinder* mf = &e->finder;
    if (skip > 0) {
        mf_skip(mf, this_len - skip);
        e->bytes_read += this_len - skip + 1;
    } else {
        e->bytes_read += this_len;
    }
    mf->found_len = 1;
    mf_find_best(mf);
    e->cur_len = mf->found_len;
    e->cur_off = mf->found_off;
    mf_advance(mf);
    if (mf->cur_byte == -1) {
        e->remaining = 0;
        e->cur_len = 0;
    } else {
        e->remaining = mf->avail + 1;  // the bytes from the position just searched
    }
    e->cur_input = mf->in_cursor.next - e->remaining;
    if (e->progress != nullptr && e->bytes_read > e->report_mark) {
        report(e, e->bytes_read, e->bytes_written, PROGRESS_STEP);
        e->report_mark += PROGRESS_INTERVAL;
    }
}

// Estimated bits of a match, or -1 for one that would not be coded. These
// estimates, not the exact sizes, drive the look-ahead.
int32_t match_cost(const DeltaEncoder* e, uint32_t len, uint32_t off) {
    if (len < 2 || (len == 2 && off > NEAR_OFFSET_LIMIT)) return -1;
    int32_t bits;
    if (off == e->last_off) {
        bits = 3;
    } else {
        bits = 10;
        for (uint32_t x = (off - 1) >> 7; x != 0; x >>= 2) bits += 3;
    }
    bits += 2;
    uint32_t m = len - 2 - (off > NEAR_OFFSET_LIMIT ? 1 : 0);
    if (m <= 2) return bits;
    m -= 3;
    do {
        bits += 2;
        m >>= 1;
    } while (m != 0);
    return bits;
}

void emit_literals(DeltaEncoder* e, const uint8_t* start, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        bits_put(&e->writer, 1);
        bits_put_byte(&e->writer, start[i]);
    }
}

void emit_match(DeltaEncoder* e, uint32_t len, uint32_t off) {
    BitWriter* w = &e->writer;
    bits_put(w, 0);
    const uint32_t code = len - 1 - (off > NEAR_OFFSET_LIMIT ? 1 : 0);
    const uint32_t short_code = code <= SHORT_LENGTH_CODE_MAX ? code : 0;
    if (off == e->last_off) {
        delta_put_offset_prefix(w, 0);
        bits_put(w, short_code > 1);
    } else {
        delta_put_offset_prefix(w, ((off - 1) >> 7) + 1);
        bits_put_byte(w, static_cast<uint8_t>(((off - 1) & 0x7F) * 2 + (short_code <= 1 ? 1 : 0)));
    }
    bits_put(w, short_code & 1);
    if (code > SHORT_LENGTH_CODE_MAX) delta_put_gamma(w, code - 2);
    e->last_off = off;
}

bool is_literal(uint32_t len, uint32_t off) {
    return len < 2 || (len == 2 && off > NEAR_OFFSET_LIMIT);
}

// The parse. With `behind` set, the prefix is only entered (no search,
// no item) and the first item begins right behind it.
int32_t encode(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len, uint32_t prefix_len,
               uint32_t* start_offset, const ProgressHandler* progress, MfTables* tables, bool behind) {
    DeltaEncoder e{};
    e.progress = progress != nullptr && progress->callback != nullptr ? progress : nullptr;
    e.out = out;
    bool emitting = prefix_len == 0 || behind;
    uint32_t pending = 0;  // literals waiting in front of the next match
    const uint8_t* run_start = in;

    bits_configure(&e.writer, 0, 8);
    e.writer.out_pos = out;

    MatchFinder* mf = &e.finder;
    mf->window_size = delta_window_size(in_len);
    mf->lookahead_size = ENCODER_LOOKAHEAD;
    // The finder's sizes are the encoder's own and always valid, so its one
    // failure here is want of memory.
    if (mf_init_with(mf, InputCursor{in, in + in_len}, tables) != 0) {
        mf_free(mf);
        return DELTA_NO_MEMORY;
    }
    mf->chain_limit = CHAIN_LIMIT;
    mf->stop_len = STOP_LEN;

    report(&e, 0, 0, PROGRESS_START);
    e.last_off = DELTA_INITIAL_LAST_OFFSET;
    if (behind) {  // the prefix is entered, the first search is behind it
        mf_skip(mf, prefix_len);
        e.bytes_read = prefix_len;
    }
    find_next(&e, 0, 0);

    while (e.remaining > 0) {
        e.bytes_written = written_so_far(&e);
        const uint32_t m_len = e.cur_len;
        const uint32_t m_off = e.cur_off;
        if (pending == 0) run_start = e.cur_input;

        if (is_literal(m_len, m_off)) {
            ++pending;
            mf->chain_limit = CHAIN_LIMIT;
            find_next(&e, 1, 0);
            continue;
        }

        // Look ahead up to two positions for a match that is worth more
        // than this one; the positions passed over become literals.
        uint32_t ahead = 0;
        bool overtaken = false;
        if (m_len < LAZY_MAX_LEN && m_off != e.last_off) {
            const int64_t cost1 = match_cost(&e, m_len, m_off);
            const uint32_t max_ahead = m_len - 1 < LAZY_STEPS ? m_len - 1 : LAZY_STEPS;
            while (ahead < max_ahead && e.remaining > m_len) {
                mf->chain_limit = m_len >= CHAIN_CUT_LEN ? CHAIN_LIMIT / 4 : CHAIN_LIMIT;
                find_next(&e, 1, 0);
                ++ahead;
                if (e.cur_len < 2) continue;
                const int64_t cost2 = match_cost(&e, e.cur_len, e.cur_off);
                if (cost2 >= 0 &&
                    cost1 + 5 * (static_cast<int64_t>(ahead) + e.cur_len - m_len) > cost2 + 9 * static_cast<int64_t>(ahead)) {
                    overtaken = true;
                    break;
                }
            }
        }
        if (overtaken) {
            pending += ahead;
            continue;
        }

        // The match at run_start + pending stands. Items that begin at or
        // before the end of the prefix only feed the dictionary.
        if (!emitting && static_cast<uint64_t>(run_start - in) > prefix_len) {
            emitting = true;
            if (start_offset != nullptr) *start_offset = static_cast<uint32_t>(run_start - in) - prefix_len;
        }
        if (emitting) {
            emit_literals(&e, run_start, pending);
            emit_match(&e, m_len, m_off);
        }
        pending = 0;
        mf->chain_limit = CHAIN_LIMIT;
        find_next(&e, m_len, ahead + 1);
    }

    if (!emitting && in_len > prefix_len) {
        // Bytes follow the prefix but no item could start behind it.
        mf_free(mf);
        return DELTA_NOTHING_BEHIND_PREFIX;
    }
    if (emitting && pending > 0) emit_literals(&e, run_start, pending);

    bits_put(&e.writer, 0);
    delta_put_offset_prefix(&e.writer, END_MARKER_PREFIX);
    bits_put_byte(&e.writer, END_MARKER_BYTE);
    bits_flush(&e.writer, 0);

    *out_len = written_so_far(&e);
    report(&e, e.bytes_read, *out_len, PROGRESS_END);
    mf_free(mf);
    return 0;
}

}  // namespace

int32_t delta_encode(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len,
                     uint32_t prefix_len, uint32_t* start_offset, const ProgressHandler* progress) {
    return encode(in, in_len, out, out_len, prefix_len, start_offset, progress, nullptr, false);
}

int32_t delta_encode_with_tables(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len,
                                 uint32_t prefix_len, uint32_t* start_offset, const ProgressHandler* progress,
                                 MfTables* tables) {
    return encode(in, in_len, out, out_len, prefix_len, start_offset, progress, tables, false);
}

int32_t delta_encode_behind(const uint8_t* in, uint32_t in_len, uint32_t code_from, uint8_t* out,
                            uint32_t* out_len, MfTables* tables) {
    if (code_from > in_len) code_from = in_len;
    return encode(in, in_len, out, out_len, code_from, nullptr, nullptr, tables, true);
}
