#include "delta/optimal_encode.h"

#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/platform.h"
#include "delta/bit_writer.h"
#include "delta/delta_costs.h"
#include "delta/delta_format.h"
#include "delta/match_length.h"
#include "delta/stream_codes.h"
#include "delta/match_blocks.h"
#include "delta/tree_finder.h"

namespace {

// Positions parsed together; the parse of a chunk ends in the cheapest
// arrival at its end (or in front of a long match).
constexpr uint32_t kChunk = 1u << 14;
constexpr uint32_t kSpan = kChunk + TREE_MATCH_LEN + 1;
constexpr uint32_t kReportStep = 1u << 20;
constexpr uint8_t kNoSlot = 0xFF;
// All tables together up to this size are one allocation.
constexpr uint64_t kOneAllocation = uint64_t{64} << 20;
constexpr size_t kLargePage = size_t{2} << 20;

// One way to arrive at a position: its cost from the chunk's start, the
// last offset it leaves, and the item that arrives (off 0: len literals).
struct Arrival {
    uint32_t cost;
    uint32_t last_off;
    uint32_t from;  // position of the item's start, from the chunk's start
    uint32_t len;
    uint32_t off;
    uint8_t from_slot;
    uint8_t saves;  // last_offset_saves(last_off)
};

struct Item {
    uint32_t len;
    uint32_t off;  // 0: `len` literals
};

struct Parser {
    const uint8_t* in;
    uint64_t n;
    MatchBlocks blocks;
    const MatchBlock* block;  // the block being parsed
    Arrival* slots;  // OPTIMAL_STATES per position of the chunk
    uint8_t* counts;
    uint32_t* least;  // per position of the chunk: the cheapest arrival's cost so far
    Item* path;
    TreeMatch matches[TREE_MAX_MATCHES + 1 + MATCH_RECENT];
    BitWriter writer;
    uint8_t* out;
    uint32_t last_off;  // as the writer has left it
    const ProgressHandler* progress;
    uint64_t report_mark;
    bool stepwise;  // every position on its own (no quiet runs crossed at once)
    uint8_t* tables;  // the one block of memory of all tables, or null (each its own allocation)
};

// The parse's arrays when they are allocations of their own.
void free_parser(Parser& p) {
    if (p.tables != nullptr) return;
    free(p.slots);
    free(p.counts);
    free(p.least);
    free(p.path);
}

inline size_t line_up(size_t bytes) {
    return (bytes + 63) & ~size_t{63};
}

void report(Parser& p, uint64_t done) {
    if (p.progress == nullptr || p.progress->callback == nullptr || done < p.report_mark) return;
    p.report_mark = done + kReportStep;
    p.progress->callback(static_cast<uint32_t>(done), static_cast<uint32_t>(p.writer.out_pos - p.out),
                         PROGRESS_STEP, p.progress->user);
}

void emit_match(Parser& p, uint32_t len, uint32_t off) {
    delta_write_match(&p.writer, &p.last_off, len, off);
}

// What a last offset saves a match over coding the same offset anew.
inline uint32_t last_offset_saves(uint32_t last_off) {
    return delta_new_offset_match_bits(3, last_off) - delta_last_offset_match_bits(3, last_off);
}

// Offers an arrival at chunk position j: it replaces the one with the same
// last offset when cheaper, else takes a free slot, else the dearest one
// when cheaper than it. An arrival dearer than the cheapest one so far by
// at least what its last offset saves (`saves`) is not kept: whatever
// follows it, the cheapest one does as well with a new offset.
inline void offer(Parser& p, uint32_t j, uint32_t cost, uint32_t last_off, uint32_t saves, uint32_t from,
                  uint8_t from_slot, uint32_t len, uint32_t off) {
    uint32_t& least = p.least[j];
    if (cost >= least && cost - least >= saves) return;
    if (cost < least) least = cost;
    Arrival* a = &p.slots[size_t{j} * OPTIMAL_STATES];
    uint8_t& count = p.counts[j];
    for (uint32_t t = 0; t < count; ++t) {
        if (a[t].last_off == last_off) {
            if (cost < a[t].cost) a[t] = {cost, last_off, from, len, off, from_slot, static_cast<uint8_t>(saves)};
            return;
        }
    }
    if (count < OPTIMAL_STATES) {
        a[count++] = {cost, last_off, from, len, off, from_slot, static_cast<uint8_t>(saves)};
        return;
    }
    uint32_t worst = 0;  // the first of the dearest
    for (uint32_t t = 1; t < OPTIMAL_STATES; ++t)
        if (a[t].cost > a[worst].cost) worst = t;
    if (cost < a[worst].cost) a[worst] = {cost, last_off, from, len, off, from_slot, static_cast<uint8_t>(saves)};
}

// A run of `run` literals from each arrival at i not passed over, to
// i + run, in slot order. Where nothing has arrived yet, offer would take
// them all as they are (their last offsets differ, and none is dearer than
// the cheapest by what its last offset saves): they are copied.
void offer_literals(Parser& p, uint32_t i, uint32_t run, uint32_t states, const bool* passed) {
    const Arrival* here = &p.slots[size_t{i} * OPTIMAL_STATES];
    const uint32_t j = i + run;
    const uint32_t add = run * DELTA_LITERAL_BITS;
    if (p.counts[j] == 0) {
        Arrival* a = &p.slots[size_t{j} * OPTIMAL_STATES];
        uint32_t n = 0;
        for (uint32_t s = 0; s < states; ++s)
            if (!passed[s])
                a[n++] = {here[s].cost + add, here[s].last_off, i, run, 0, static_cast<uint8_t>(s), here[s].saves};
        p.counts[j] = static_cast<uint8_t>(n);
        p.least[j] = p.least[i] + add;
        return;
    }
    for (uint32_t s = 0; s < states; ++s)
        if (!passed[s])
            offer(p, j, here[s].cost + add, here[s].last_off, here[s].saves, i, static_cast<uint8_t>(s), run, 0);
}

uint32_t cheapest(const Parser& p, uint32_t j) {
    const Arrival* a = &p.slots[size_t{j} * OPTIMAL_STATES];
    uint32_t best = 0;
    for (uint32_t t = 1; t < p.counts[j]; ++t)
        if (a[t].cost < a[best].cost) best = t;
    return best;
}

// What a long match that stops `shortfall` bytes before the longest one
// is charged for the bytes it leaves: literals, at most about the price of
// another match.
inline uint64_t long_shortfall_bits(uint64_t shortfall) {
    const uint64_t literals = shortfall * DELTA_LITERAL_BITS;
    return literals < 40 ? literals : 40;
}

// Writes the items of the path that ends in slot `slot` at chunk position
// `end`; leaves p.last_off as the path leaves it.
void emit_path(Parser& p, uint64_t base, uint32_t end, uint32_t slot) {
    uint32_t count = 0;
    uint32_t j = end;
    while (j > 0) {
        const Arrival& a = p.slots[size_t{j} * OPTIMAL_STATES + slot];
        p.path[count++] = {a.len, a.off};
        j = a.from;
        slot = a.from_slot;
    }
    uint64_t pos = base;
    while (count > 0) {
        const Item& item = p.path[--count];
        if (item.off == 0) {
            delta_write_literals(&p.writer, p.in + pos, item.len);
        } else {
            emit_match(p, item.len, item.off);
        }
        pos += item.len;
    }
}

// The candidates of a position: the near pair, then the tree's matches.
uint32_t candidates(Parser& p, uint64_t pos) {
    uint32_t count = 0;
    const uint32_t near = match_block_near_pair(p.block, pos);
    if (near != 0) p.matches[count++] = {2, near};
    uint32_t found = 0;
    const TreeMatch* tree = match_block_at(p.block, pos, &found);
    if (found > 0) memcpy(p.matches + count, tree, found * sizeof(TreeMatch));
    return count + found;
}

// Adds the match (len, off) to the `count` candidates at m (lengths and
// offsets both increasing: each the nearest known for the lengths from the
// one before it up to its own) unless one as long is as near; drops those it
// makes useless. Returns the new count (room: one more than count).
uint32_t add_candidate(TreeMatch* m, uint32_t count, uint32_t len, uint32_t off) {
    uint32_t at = 0;  // the first candidate at least as long
    while (at < count && m[at].len < len) ++at;
    if (at < count && m[at].offset <= off) return count;  // as long and as near
    uint32_t from = at;  // shorter ones as far or farther go
    while (from > 0 && m[from - 1].offset >= off) --from;
    const uint32_t keep_to = at < count && m[at].len == len ? at + 1 : at;  // an equally long one goes too
    memmove(m + from + 1, m + keep_to, (count - keep_to) * sizeof(TreeMatch));
    m[from] = {len, off};
    return count - (keep_to - from) + 1;
}

// The last offsets of the arrivals not passed over, for quiet_at.
struct LastOffsets {
    uint32_t off[OPTIMAL_STATES];
    uint32_t count;
};

LastOffsets last_offsets(const Arrival* here, uint32_t states, const bool* passed) {
    LastOffsets l;
    l.count = 0;
    for (uint32_t s = 0; s < states; ++s)
        if (!passed[s]) l.off[l.count++] = here[s].last_off;
    return l;
}

inline uint32_t load16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// Whether position `pos` offers nothing but literals from arrivals with
// the last offsets `l`: no candidate of the finder, no recent one of three
// bytes, no last offset whose shortest match is there.
bool quiet_at(const Parser& p, uint64_t pos, const LastOffsets& l) {
    const MatchBlock* m = p.block;
    const uint64_t i = pos - m->start;
    if (m->near_pair[i] != 0 || (m->group_of[i] < MATCH_GROUPS && m->found[i] != 0)) return false;
    const uint64_t rest = p.n - pos;
    if (rest < 2) return true;  // no match fits
    const uint8_t* cur = p.in + pos;
    const uint32_t two = load16(cur);
    for (uint32_t k = 0; k < MATCH_RECENT; ++k) {
        const uint32_t off = m->recent[k][i];
        if (off != 0 && off <= pos && rest >= 3 && load16(cur - off) == two && (cur - off)[2] == cur[2]) return false;
    }
    for (uint32_t s = 0; s < l.count; ++s) {
        const uint32_t lo = l.off[s];
        if (lo > pos || load16(cur - lo) != two) continue;
        if (lo <= NEAR_OFFSET_LIMIT || (rest >= 3 && (cur - lo)[2] == cur[2])) return false;  // 2 bytes near, 3 far
    }
    return true;
}

// Parses and writes one chunk from `base` (positions before `limit`, the
// end of the current block); returns where the next begins.
uint64_t parse_chunk(Parser& p, uint64_t base, uint64_t limit) {
    const uint64_t left = p.n - base;
    const uint64_t room = limit - base;
    const uint32_t chunk = room < kChunk ? static_cast<uint32_t>(room) : kChunk;
    const uint64_t span = left < kSpan ? left + 1 : kSpan;
    memset(p.counts, 0, span);
    memset(p.least, 0xFF, span * sizeof(uint32_t));
    p.least[0] = 0;
    p.slots[0] = {0, p.last_off, 0, 0, 0, kNoSlot, static_cast<uint8_t>(last_offset_saves(p.last_off))};
    p.counts[0] = 1;

    for (uint32_t i = 0; i < chunk; ++i) {
        const uint64_t pos = base + i;
        const uint64_t rest = p.n - pos;
        uint32_t found = candidates(p, pos);
        const Arrival* here = &p.slots[size_t{i} * OPTIMAL_STATES];
        const uint32_t states = p.counts[i];
        // An arrival dearer than the cheapest one by at least what its last
        // offset saves (a new offset's bits beyond a last-offset match's)
        // is passed over: the cheapest one with a new-offset match to the
        // same offset does as well.
        const uint32_t least_cost = p.least[i];
        bool passed[OPTIMAL_STATES];
        uint32_t saves[OPTIMAL_STATES];
        for (uint32_t s = 0; s < states; ++s) {
            saves[s] = here[s].saves;
            passed[s] = here[s].cost - least_cost >= saves[s];
        }

        // A quiet position (only literals leave it): along it and the quiet
        // positions behind it that nothing else arrives at, every arrival
        // takes literal after literal, the set of arrivals unchanged (none
        // is passed over that was not here). The run is crossed at once: an
        // arrival of a literal run at its end for each, offered in the
        // order the literals one at a time would offer them.
        if (!p.stepwise && found == 0) {
            const LastOffsets l = last_offsets(here, states, passed);
            if (quiet_at(p, pos, l)) {
                uint32_t j = i + 1;
                while (j < chunk && p.counts[j] == 0 && quiet_at(p, base + j, l)) ++j;
                offer_literals(p, i, j - i, states, passed);
                i = j - 1;
                continue;
            }
        }

        // A long match (found by the tree or at a last offset) ends the
        // chunk here and is taken whole.
        uint64_t long_len = 0;
        const uint32_t b = cheapest(p, i);  // no offer changes the arrivals here
        uint32_t long_off = 0, long_slot = b;
        if (found > 0 && p.matches[found - 1].len == TREE_MATCH_LEN) {
            long_off = p.matches[found - 1].offset;
            long_len = TREE_MATCH_LEN + delta_agree(p.in + pos + TREE_MATCH_LEN, p.in + pos + TREE_MATCH_LEN - long_off,
                                              rest - TREE_MATCH_LEN);
        }
        // The recent candidates: each nearer than the tree's matches of its
        // length (when it is as long); a long one is taken when it goes on
        // further than the tree's (or as far from nearer). A match at a
        // last offset still wins as below.
        uint32_t recent_off[MATCH_RECENT];
        uint32_t recent_len[MATCH_RECENT];
        for (uint32_t k = 0; k < MATCH_RECENT; ++k) {
            const uint32_t off = match_block_recent(p.block, k, pos);
            recent_off[k] = off;
            recent_len[k] = 0;
            if (off == 0 || off > pos) continue;
            const uint64_t limit = rest < TREE_MATCH_LEN ? rest : TREE_MATCH_LEN;
            recent_len[k] = static_cast<uint32_t>(delta_agree(p.in + pos, p.in + pos - off, limit));
            if (recent_len[k] == TREE_MATCH_LEN && off != long_off) {
                const uint64_t full = TREE_MATCH_LEN + delta_agree(p.in + pos + TREE_MATCH_LEN,
                                                                   p.in + pos + TREE_MATCH_LEN - off,
                                                                   rest - TREE_MATCH_LEN);
                if (full > long_len || (full == long_len && off < long_off)) {
                    long_len = full;
                    long_off = off;
                    long_slot = b;
                }
            }
        }
        // Long matches at a last offset: each from its own arrival. Of all
        // the long ones, the one taken costs least with its arrival, a
        // shorter one charged for the bytes it leaves to the next item.
        uint64_t rep_full[OPTIMAL_STATES];
        uint32_t rep_len[OPTIMAL_STATES];
        uint64_t longest = long_len;
        for (uint32_t s = 0; s < states; ++s) {
            const uint32_t lo = here[s].last_off;
            rep_len[s] = 0;
            rep_full[s] = 0;
            if (lo > pos || passed[s]) continue;
            const uint64_t limit = rest < TREE_MATCH_LEN ? rest : TREE_MATCH_LEN;
            rep_len[s] = static_cast<uint32_t>(delta_agree(p.in + pos, p.in + pos - lo, limit));
            if (rep_len[s] == TREE_MATCH_LEN) {
                rep_full[s] = TREE_MATCH_LEN + delta_agree(p.in + pos + TREE_MATCH_LEN, p.in + pos + TREE_MATCH_LEN - lo,
                                                           rest - TREE_MATCH_LEN);
                if (rep_full[s] > longest) longest = rep_full[s];
            }
        }
        if (longest > 0) {
            uint64_t best_price = UINT64_MAX;
            if (long_len > 0)
                best_price = uint64_t{here[long_slot].cost} +
                             delta_new_offset_match_bits(static_cast<uint32_t>(long_len), long_off) +
                             long_shortfall_bits(longest - long_len);
            for (uint32_t s = 0; s < states; ++s) {
                if (rep_full[s] == 0) continue;
                const uint64_t price = uint64_t{here[s].cost} +
                                       delta_last_offset_match_bits(static_cast<uint32_t>(rep_full[s]), here[s].last_off) +
                                       long_shortfall_bits(longest - rep_full[s]);
                if (price < best_price || (price == best_price && rep_full[s] > long_len)) {
                    best_price = price;
                    long_len = rep_full[s];
                    long_off = here[s].last_off;
                    long_slot = s;
                }
            }
        }
        if (long_len > 0) {
            emit_path(p, base, i, long_slot);
            emit_match(p, static_cast<uint32_t>(long_len), long_off);
            return pos + long_len;
        }

        // Literals and last-offset matches from every arrival (the literals
        // all go to i + 1, the matches further).
        offer_literals(p, i, 1, states, passed);
        for (uint32_t s = 0; s < states; ++s) {
            if (passed[s]) continue;
            const Arrival& a = here[s];
            const uint32_t lo = a.last_off;
            for (uint32_t len = delta_min_match_len(lo); len <= rep_len[s]; ++len)
                offer(p, i + len, a.cost + delta_last_offset_match_bits(len, lo), lo, saves[s], i,
                      static_cast<uint8_t>(s), len, lo);
        }
        // Matches with a new offset from the cheapest arrival (the cost of
        // a new offset does not depend on the state), over the candidates
        // with the recent ones merged in.
        for (uint32_t k = 0; k < MATCH_RECENT; ++k)
            if (recent_len[k] >= 3) found = add_candidate(p.matches, found, recent_len[k], recent_off[k]);
        const Arrival& best = here[b];
        uint32_t shorter = 1;
        for (uint32_t m = 0; m < found; ++m) {
            const uint32_t off = p.matches[m].offset;
            const uint32_t top = p.matches[m].len;
            uint32_t len = shorter + 1;
            shorter = top;
            if (off == best.last_off) continue;
            const uint32_t least = delta_min_match_len(off);
            if (len < least) len = least;
            const uint32_t offset_bits = 10 + delta_offset_prefix_bits(delta_offset_prefix_of(off));
            const uint32_t saves_off = last_offset_saves(off);
            for (; len <= top; ++len)
                offer(p, i + len, best.cost + offset_bits + delta_length_extra_bits(delta_length_code(len, off)), off,
                      saves_off, i, static_cast<uint8_t>(b), len, off);
        }
    }
    emit_path(p, base, chunk, cheapest(p, chunk));
    return base + chunk;
}

}  // namespace

void delta_write_literal(BitWriter* w, uint8_t byte) {
    bits_put(w, 1);
    bits_put_byte(w, byte);
}

void delta_write_literals(BitWriter* w, const uint8_t* bytes, uint32_t count) {
    uint32_t k = 0;
    if (w->word_bits == 8) {
        // Up to the end of the open flag byte one at a time, then eight at
        // a time: a flag byte of eight 1 bits (stored when the next bit
        // comes, as bits_put stores it) and the eight bytes behind it.
        for (; k < count && w->bit_count % 8 != 0; ++k) delta_write_literal(w, bytes[k]);
        for (; k + 8 <= count; k += 8) {
            if (w->bit_count == 8) *w->word_slot = static_cast<uint8_t>(w->bit_acc);
            w->word_slot = w->out_pos;
            memcpy(w->out_pos + 1, bytes + k, 8);
            w->out_pos += 9;
            w->bit_acc = 0xFF;
            w->bit_count = 8;
        }
    }
    for (; k < count; ++k) delta_write_literal(w, bytes[k]);
}

void delta_write_match(BitWriter* w, uint32_t* last_off, uint32_t len, uint32_t off) {
    bits_put(w, 0);
    const uint32_t code = delta_length_code(len, off);
    const uint32_t short_code = code <= SHORT_LENGTH_CODE_MAX ? code : 0;
    if (off == *last_off) {
        bits_put(w, 0);
        bits_put(w, 1);
        bits_put(w, short_code > 1);
    } else {
        delta_put_offset_prefix(w, delta_offset_prefix_of(off));
        bits_put_byte(w, static_cast<uint8_t>(((off - 1) & 0x7F) * 2 + (short_code <= 1 ? 1 : 0)));
    }
    bits_put(w, short_code & 1);
    if (code > SHORT_LENGTH_CODE_MAX) delta_put_gamma(w, code - 2);
    *last_off = off;
}

void optimal_scratch_free(OptimalScratch* scratch) {
    free(scratch->memory);
    *scratch = OptimalScratch{};
}

namespace {

int32_t encode(const uint8_t* in, uint32_t in_len, uint32_t code_from, uint8_t* out, uint32_t* out_len,
               const ProgressHandler* progress, uint32_t threads, OptimalScratch* scratch, bool stepwise) {
    Parser p{};
    p.stepwise = stepwise;
    p.in = in;
    p.n = in_len;
    if (code_from > in_len) code_from = in_len;
    if (threads == 0) {
        threads = platform_processors();
        if (threads == 0) threads = 1;
        if (threads > OPTIMAL_MAX_THREADS) threads = OPTIMAL_MAX_THREADS;
    }
    // A chunk's arrivals reach at most to the end of the input: a short
    // input gets small arrays (few pages to fault in).
    const uint64_t coded = in_len - code_from;
    const size_t span = coded < kSpan ? static_cast<size_t>(coded) + 1 : kSpan;
    const size_t slots_bytes = line_up(span * OPTIMAL_STATES * sizeof(Arrival));
    const size_t counts_bytes = line_up(span);
    const size_t least_bytes = line_up(span * sizeof(uint32_t));
    const size_t parser_bytes = slots_bytes + counts_bytes + least_bytes + line_up(span * sizeof(Item));
    // Up to kOneAllocation, every table in one allocation with large pages:
    // a small input's tables then take a few page faults, not hundreds.
    const uint64_t blocks_bytes = match_blocks_bytes(in_len, code_from);
    const uint64_t all_bytes = blocks_bytes + parser_bytes;
    // The caller's scratch memory serves when it is large enough (its pages
    // are in memory already); else the new allocation is kept there.
    uint8_t* tables = nullptr;   // this call's allocation (to free)
    uint8_t* aligned = nullptr;  // where the tables begin
    if (all_bytes <= kOneAllocation) {
        if (scratch != nullptr && scratch->size >= all_bytes) {
            aligned = scratch->tables;
        } else {
            if (scratch != nullptr) optimal_scratch_free(scratch);
            // The tables begin on a large page of their own (from 1 MiB on):
            // the one that holds the C library's bytes in front of them
            // would have to be made a large page by copying.
            const size_t align = all_bytes < (uint64_t{1} << 20) ? 64 : kLargePage;
            const size_t asked = platform_filled_size(static_cast<size_t>(all_bytes) + align);
            tables = static_cast<uint8_t*>(malloc(asked));
            if (tables == nullptr) return DELTA_NO_MEMORY;
            aligned = tables + (-reinterpret_cast<uintptr_t>(tables) & (align - 1));
            const size_t usable = asked - static_cast<size_t>(aligned - tables);
            platform_advise_filled(aligned, usable);
            if (scratch != nullptr) {
                *scratch = {tables, aligned, usable};
                tables = nullptr;  // the scratch's, not this call's to free
            }
        }
    }
    if (!match_blocks_init(&p.blocks, in, in_len, code_from, threads, aligned)) {
        free(tables);
        return DELTA_NO_MEMORY;
    }
    p.tables = aligned;
    if (aligned != nullptr) {
        uint8_t* at = aligned + blocks_bytes;
        p.slots = reinterpret_cast<Arrival*>(at);
        p.counts = at + slots_bytes;
        p.least = reinterpret_cast<uint32_t*>(p.counts + counts_bytes);
        p.path = reinterpret_cast<Item*>(reinterpret_cast<uint8_t*>(p.least) + least_bytes);
    } else {
        p.slots = static_cast<Arrival*>(malloc(span * OPTIMAL_STATES * sizeof(Arrival)));
        p.counts = static_cast<uint8_t*>(malloc(span));
        p.least = static_cast<uint32_t*>(malloc(span * sizeof(uint32_t)));
        p.path = static_cast<Item*>(malloc(span * sizeof(Item)));
        if (p.slots == nullptr || p.counts == nullptr || p.least == nullptr || p.path == nullptr) {
            free_parser(p);
            match_blocks_free(&p.blocks);
            return DELTA_NO_MEMORY;
        }
    }
    const bool reporting = progress != nullptr && progress->callback != nullptr;
    p.progress = reporting ? progress : nullptr;
    if (reporting) progress->callback(0, 0, PROGRESS_START, progress->user);
    bits_configure(&p.writer, 0, 8);
    p.writer.out_pos = out;
    p.out = out;
    p.last_off = DELTA_INITIAL_LAST_OFFSET;
    p.report_mark = 1;

    // Block after block: the dictionary's are only entered; in the others
    // the parse runs up to the block's end (a long match may jump beyond).
    // The next block is filled on another thread while one is parsed.
    uint64_t pos = code_from;
    uint32_t slot = 0;
    bool ok = match_blocks_fill(&p.blocks, 0, 0);
    for (uint64_t start = 0; ok && start < p.n; slot ^= 1) {
        const uint64_t end = start + p.blocks.blocks[slot].count;
        const bool more = end < p.n;
        bool next_ok = true;
        auto fill_next = [&p, &next_ok, slot, end] { next_ok = match_blocks_fill(&p.blocks, slot ^ 1, end); };
        std::thread filler;
        bool filling = false;
        // A block of new data that a long match already covers is left out
        // of the tree (as the inside of long matches is): later matches
        // find its bytes where the long match copied them from.
        const uint64_t next_end = end + MATCH_BLOCK < p.n ? end + MATCH_BLOCK : p.n;
        const bool skip = more && end >= code_from && pos >= next_end;
        if (skip) {
            match_blocks_skip(&p.blocks, slot ^ 1, end);
        } else if (more && pos < end && threads > 1) {
            try {
                filler = std::thread(fill_next);
                filling = true;
            } catch (...) {
                // no thread: the next block is filled behind the parse
            }
        }
        p.block = &p.blocks.blocks[slot];
        while (pos < end) pos = parse_chunk(p, pos, end);
        if (filling) {
            filler.join();
        } else if (more && !skip) {
            fill_next();
        }
        report(p, end < pos ? end : pos);
        ok = next_ok;
        start = end;
    }
    if (!ok) {
        free_parser(p);
        match_blocks_free(&p.blocks);
        free(tables);
        return DELTA_NO_MEMORY;
    }

    bits_put(&p.writer, 0);
    delta_put_offset_prefix(&p.writer, END_MARKER_PREFIX);
    bits_put_byte(&p.writer, END_MARKER_BYTE);
    bits_flush(&p.writer, 0);
    *out_len = static_cast<uint32_t>(p.writer.out_pos - out);
    if (reporting) progress->callback(in_len, *out_len, PROGRESS_END, progress->user);
    free_parser(p);
    match_blocks_free(&p.blocks);
    free(tables);
    return 0;
}

}  // namespace

int32_t delta_encode_optimal(const uint8_t* in, uint32_t in_len, uint32_t code_from, uint8_t* out,
                             uint32_t* out_len, const ProgressHandler* progress, uint32_t threads,
                             OptimalScratch* scratch) {
    return encode(in, in_len, code_from, out, out_len, progress, threads, scratch, false);
}

int32_t delta_encode_optimal_stepwise(const uint8_t* in, uint32_t in_len, uint32_t code_from, uint8_t* out,
                                      uint32_t* out_len, uint32_t threads) {
    return encode(in, in_len, code_from, out, out_len, nullptr, threads, nullptr, true);
}
